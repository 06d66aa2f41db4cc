/*
 * Implements SIP transactions: creating them, moving them through the transaction states, and
 * matching incoming messages to them. Create takes memory, timers and one session description from
 * the stack's spare list when it can, and destroy gives them back to that list; this is why
 * destroy is used in place of delete. setState arms the timers named in RFC 3261 for client or
 * server, INVITE or non-INVITE, and reliable or UDP transport. When a timer fires or a DNS update
 * is signalled, the transaction joins its call's pending list under the stack's timer mutex, and
 * the call joins the stack's timer list. setRequest fills a server transaction from a request,
 * while generateRequest builds a client request and queues it by CSeq.
 */
#include "protocols/sip/sip_stack/transaction.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_message/sip_peer_identification.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

uint8_t sip_asserted_identity = 0;
uint8_t sip_support_resource_priority = 0;
uint8_t sip_support_ms_dialog_route_set_update = 0;

const char* transaction_state_to_string(uint32_t state)
{
    static const char* const kNames[] = {"Idle",      "Calling",      "Trying",    "Proceeding",
                                         "Completed", "OKRetransmit", "Confirmed", "Terminated"};
    // Values 0 to 7 index kNames in enum order; anything from 8 up gives "unknown".
    return state < 8 ? kNames[state] : "unknown";
}

// setTimer passes timer_fns[timer], so the entry at index t must be timerFunction<t>. This lets a
// plain void(*)(void*) callback carry which timer fired, so the order must match the
// TransactionTimer enum.
void (*const Transaction::timer_fns[TIMER_COUNT])(void*) = {
    &timerFunction<TIMER_A>, &timerFunction<TIMER_B>, &timerFunction<TIMER_C>, &timerFunction<TIMER_D>,
    &timerFunction<TIMER_E>, &timerFunction<TIMER_F>, &timerFunction<TIMER_G>, &timerFunction<TIMER_H>,
    &timerFunction<TIMER_I>, &timerFunction<TIMER_J>, &timerFunction<TIMER_K>,
    &timerFunction<TIMER_PROCEEDING_NOT_ANSWERED>, &timerFunction<TIMER_NEGOTIATE_CONNECTION_KEEPALIVE>,
};

// Shape that a destroyed call transaction's memory takes on the spare list: a list link, its
// still-live timer objects and one session description, so Create can reuse them without making
// new timers.
struct Transaction::Spare
{
    SipStack::SpareBlock block;
    ZqTimer* timers[TIMER_COUNT];
    SessionDescription* description; // the last description the transaction kept, or null
};
// destroy constructs a Spare in place over a Transaction's memory, so it must not be larger.
static_assert(sizeof(Transaction::Spare) <= sizeof(Transaction), "a spare fits in a transaction's memory");

// Returns null only when no spare exists and allocation fails. Transactions without a call never
// take a spare, so their timers array stays all null.
Transaction* Transaction::Create(SipStack* stack, CallData* call, NetworkProvider* provider,
                                 NetworkConnection* connection)
{
    ZqTimer* timers[TIMER_COUNT] = {};
    SessionDescription* description = nullptr;
    void* memory = nullptr;
    // Only transactions of calls have timers, so only they take a spare.
    if (call != nullptr) {
        // The lock covers only the pop from the list. Construction happens after it is released.
        std::lock_guard<std::mutex> guard(stack->m_spareTransactionsMutex);
        if (SipStack::SpareBlock* block = stack->m_spareTransactions) {
            stack->m_spareTransactions = block->next;
            // block is Spare's first member, so the link's address is the spare's address.
            auto* spare = reinterpret_cast<Spare*>(block);
            memcpy(timers, spare->timers, sizeof(timers));
            description = spare->description;
            // Ends the spare's lifetime before a Transaction is built in the same memory. The
            // timers and description were copied out first.
            spare->~Spare();
            memory = spare;
        }
    }
    if (memory == nullptr)
        memory = stack->getAllocator()->allocateDynamic(sizeof(Transaction), "Sip::Transaction");
    if (memory == nullptr)
        return nullptr;
    // Timers left null here (no spare) are created by the constructor if a timer system exists.
    Transaction* transaction = new (memory) Transaction(stack, call, provider, connection, timers);
    // The reused description is kept as a spare, and destroy later frees it or hands it on.
    transaction->m_spareDescription = description;
    return transaction;
}

// Drains the whole spare list, destroying its timers and descriptions and releasing the memory.
// Transactions created afterwards allocate afresh.
void Transaction::releaseSpares(SipStack* stack)
{
    std::lock_guard<std::mutex> guard(stack->m_spareTransactionsMutex);
    while (SipStack::SpareBlock* block = stack->m_spareTransactions) {
        stack->m_spareTransactions = block->next;
        auto* spare = reinterpret_cast<Spare*>(block);
        for (ZqTimer* timer : spare->timers)
            if (timer != nullptr)
                timer->Destroy();
        SessionDescription::free(spare->description);
        spare->~Spare();
        stack->getAllocator()->releaseDynamic(spare);
    }
}

Transaction::Transaction(SipStack* stack, CallData* call, NetworkProvider* provider, NetworkConnection* connection,
                         ZqTimer* const* timers)
    : m_stack(stack), m_call(call), m_provider(provider)
{
    memset(static_cast<void*>(m_via), 0, sizeof(m_via));
    ipAddressMakeInvalid(&m_remoteAddress);
    ipAddressMakeInvalid(&m_localViaAddress);
    zq_guid_clear(&m_instanceGuid);
    // One bit per timer in m_firedStorage, set by timerFired.
    zq_bit_array_init(&m_fired, m_firedStorage, TIMER_COUNT);
    // Default duration, used unless setMrasRequest copies in a request.
    m_mras.duration = 480;
    if (call != nullptr) {
        // Only call transactions join a call's list and get timer objects. If there is no timer
        // system, a slot stays null and setTimer then ignores that timer.
        m_callLink.addToEnd(&call->m_transactions);
        ZqTimerSystem* system = stack->getTimerSystem();
        for (uint32_t i = 0; i < TIMER_COUNT; ++i) {
            m_timers[i] = timers != nullptr ? timers[i] : nullptr;
            if (m_timers[i] == nullptr && system != nullptr)
                m_timers[i] = system->createTimer();
        }
    }
    // A server transaction answers on the connection its request came over.
    if (connection != nullptr) {
        // destroyRequested is checked under the connections lock, so the connection cannot begin
        // teardown between the check and the attach.
        stack->lockNetworkConnections(__FILE__, __LINE__);
        if (!connection->destroyRequested())
            setNetworkConnection(connection, false);
        stack->unlockNetworkConnections(__FILE__, __LINE__);
    }
}

Transaction::~Transaction()
{
    // Canaries catch corrupted memory. They are overwritten below, so destroying the same memory
    // again fails these asserts.
    ZQ_FATAL_ASSERT(m_canaryStart == 0x12345678);
    ZQ_FATAL_ASSERT(m_canaryEnd == 0x87654321);
    if (m_sessionDescription != nullptr)
        SessionDescription::free(m_sessionDescription);
    m_sessionDescription = nullptr;
    if (m_spareDescription != nullptr)
        SessionDescription::free(m_spareDescription);
    m_spareDescription = nullptr;
    // Off the connection it was using: its user entry must not outlive it.
    if (m_networkConnectionUser != nullptr) {
        // The connections lock is taken only if networkConnectionsHeldHere says it is not already
        // held, so a caller already holding it does not lock it twice.
        bool held = m_stack->networkConnectionsHeldHere();
        if (!held)
            m_stack->lockNetworkConnections(__FILE__, __LINE__);
        m_networkConnectionUser->remove();
        m_networkConnectionUser = nullptr;
        m_networkConnection = nullptr;
        m_connectionStage = 0;
        if (!held)
            m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    }
    // On destroy's reuse path these were already nulled, so the timers survive for the spare.
    for (ZqTimer*& timer : m_timers) {
        if (timer != nullptr)
            timer->Destroy();
        timer = nullptr;
    }
    // timerFired, signalDnsUpdatePending and takeDnsUpdatePending change this list under the timer
    // mutex, so it is unlinked under the same mutex.
    if (m_timerPendingLink.getList() != nullptr) {
        zq_mutex_lock(m_stack->timerMutex(), __FILE__, __LINE__);
        m_timerPendingLink.remove();
        zq_mutex_unlock(m_stack->timerMutex(), __FILE__, __LINE__);
    }
    m_canaryStart = 0xDEADBEEF;
    m_canaryEnd = 0xDEADE995;
    if (m_cseqLink.getList() != nullptr)
        m_cseqLink.remove();
    if (m_callLink.getList() != nullptr)
        m_callLink.remove();
}

// Used in place of delete. Memory is recycled only when the transaction has a call and every timer
// exists; otherwise it is destructed and released.
void Transaction::destroy(const char*, unsigned)
{
    SipStack* stack = m_stack;
    ZqTimer* timers[TIMER_COUNT];
    // A single null timer makes keep false, so the whole record is released rather than kept with
    // holes.
    bool keep = m_call != nullptr;
    for (uint32_t i = 0; i < TIMER_COUNT; ++i) {
        timers[i] = m_timers[i];
        keep = keep && timers[i] != nullptr;
    }
    SessionDescription* description = nullptr;
    if (keep) {
        // Disarmed here (a callback running now has finished when clear returns), so the
        // destructor leaves them be.
        for (uint32_t i = 0; i < TIMER_COUNT; ++i) {
            timers[i]->clear();
            m_timers[i] = nullptr;
        }
        // One description record goes with the spare for the next transaction's copy.
        description = m_sessionDescription != nullptr ? m_sessionDescription : m_spareDescription;
        if (description == m_sessionDescription && m_spareDescription != nullptr)
            SessionDescription::free(m_spareDescription);
        m_sessionDescription = nullptr;
        m_spareDescription = nullptr;
    }
    // The timers and descriptions were nulled above, so the destructor does not free them on the
    // reuse path.
    this->~Transaction();
    if (!keep) {
        stack->getAllocator()->releaseDynamic(this);
        return;
    }
    // The member storage is overwritten from here on, which is why timers and description were
    // first copied into locals.
    auto* spare = new (static_cast<void*>(this)) Spare;
    memcpy(spare->timers, timers, sizeof(timers));
    spare->description = description;
    // The lock is needed only for the push onto the shared list.
    std::lock_guard<std::mutex> guard(stack->m_spareTransactionsMutex);
    spare->block.next = stack->m_spareTransactions;
    stack->m_spareTransactions = &spare->block;
}

uint64_t Transaction::getCallIdentifier() const
{
    // A transaction without a call reports handle 0.
    return m_call != nullptr ? m_call->getHandle() : 0;
}

bool Transaction::reliable() const
{
    // Only UDP counts as unreliable; having no provider counts as reliable.
    return m_provider == nullptr || m_provider->getType() != NetworkProvider::NETWORK_PROVIDER_TYPE_UDP;
}

// Output is truncated to 255 characters, and nothing is traced without a call. The text is passed
// through "%s" so any percent signs in it are not formatted a second time.
void Transaction::traceMessage(const char* format, ...) const
{
    if (m_call == nullptr)
        return;
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    m_call->traceMessage("%s", text);
}

bool Transaction::proxyOrvelNat() const
{
    // True when the call has a non-empty NAT proxy address.
    return m_call != nullptr && m_call->m_natProxyAddress[0] != '\0';
}

void Transaction::setState(TransactionState state, const char* caller, unsigned line)
{
    if (state == m_state)
        return;
    // Moving backwards is allowed but traced as a warning.
    if (state < m_state)
        traceMessage("WARNING transaction moving from state \"%s\" to invalid state \"%s\" (%s, %u)",
                     transaction_state_to_string(m_state), transaction_state_to_string(state), caller, line);
    else
        traceMessage("moving from state \"%s\" to \"%s\" (%s, %u)", transaction_state_to_string(m_state),
                     transaction_state_to_string(state), caller, line);
    m_state = state;
    bool unreliable = m_provider != nullptr && m_provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP;
    bool invite = m_method == METHOD_INVITE;
    traceMessage("set state %u,  server:%u invite:%u", unsigned(state), unsigned(m_server), unsigned(invite));

    // OKRetransmit arms the same timers as Completed.
    bool finished = state == TRANSACTION_STATE_COMPLETED || state == TRANSACTION_STATE_OK_RETRANSMIT;
    // Client INVITE: Calling arms A only over UDP and B always. For example, over TCP only B is
    // set, at 32000. Timers armed earlier are not cleared here.
    if (invite && !m_server) {
        if (state == TRANSACTION_STATE_CALLING) {
            if (unreliable)
                setTimer(TIMER_A, m_timerAInterval);
            setTimer(TIMER_B, 32000);
        } else if (state == TRANSACTION_STATE_PROCEEDING) {
            // The call's proceeding timeout is scaled by 1000; without a call 40000 is used.
            setTimer(TIMER_PROCEEDING_NOT_ANSWERED,
                     m_call != nullptr ? static_cast<unsigned long>(m_call->m_proceedingTimeout) * 1000 : 40000);
        } else if (finished) {
            // A delay of 0 on reliable transport sets expiry to now, so the timer fires at once.
            setTimer(TIMER_D, unreliable ? 32000 : 0);
        }
    } else if (invite && m_server) {
        if (finished) {
            if (unreliable)
                setTimer(TIMER_G, m_timerGInterval);
            setTimer(TIMER_H, 32000);
        } else if (state == TRANSACTION_STATE_CONFIRMED) {
            setTimer(TIMER_I, unreliable ? 5000 : 0);
        }
    } else if (!m_server) {
        if (state == TRANSACTION_STATE_TRYING) {
            if (unreliable)
                setTimer(TIMER_E, 500);
            setTimer(TIMER_F, 32000);
        } else if (finished) {
            setTimer(TIMER_K, unreliable ? 5000 : 0);
        }
    } else if (finished) {
        setTimer(TIMER_J, unreliable ? 32000 : 0);
    }
}

void Transaction::setTimer(TransactionTimer timer, unsigned long delay)
{
    // Call-less transactions have no timer objects, so they never arm a timer.
    if (m_timers[timer] == nullptr)
        return;
    // Expiry is absolute, now plus delay. Re-arming the same timer overwrites both its record and
    // its schedule.
    uint64_t expiry = zq_timer_now() + delay;
    m_timerRecords[timer].expiry = expiry;
    m_timerRecords[timer].armed = true;
    m_timers[timer]->set(expiry, timer_fns[timer], this);
}

// Runs from the timer callback. It holds the timer mutex so the list changes in timerFired are
// serialised with the destructor and the DNS-update methods.
void Transaction::timerCallback(Transaction* transaction, TransactionTimer timer)
{
    ZqMutex* mutex = transaction->m_stack->timerMutex();
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    transaction->timerFired(timer);
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
}

// The caller holds the timer mutex. Each step joins a list only if not already on it, so several
// timers firing queue the transaction and the call once each. Posting the semaphore wakes whatever
// services the stack's timer list.
void Transaction::timerFired(TransactionTimer timer)
{
    m_timerRecords[timer].fired = true;
    zq_bit_array_set(&m_fired, timer);
    // Without a call the fire is recorded but nothing is queued.
    if (m_call == nullptr) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageInfo("$RED$Transaction::timerFired but m_call invalid");
        return;
    }
    if (m_timerPendingLink.getList() != &m_call->m_timerPendingTransactions)
        m_timerPendingLink.addToEnd(&m_call->m_timerPendingTransactions);
    if (m_call->m_stackLink.getList() != m_stack->timerList())
        m_call->m_stackLink.addToEnd(m_stack->timerList());
    m_stack->postCallTimerSemaphore();
}

// Reads and clears the flag and unlinks from the pending list as one step under the timer mutex,
// so a signal arriving in between is not lost.
bool Transaction::takeDnsUpdatePending()
{
    zq_mutex_lock(m_stack->timerMutex(), __FILE__, __LINE__);
    bool pending = m_dnsUpdatePending;
    m_dnsUpdatePending = false;
    if (m_timerPendingLink.getList() != nullptr)
        m_timerPendingLink.remove();
    zq_mutex_unlock(m_stack->timerMutex(), __FILE__, __LINE__);
    return pending;
}

const char* Transaction::getTracingName() const
{
    return m_call != nullptr ? m_call->getTracingName() : "(no call)";
}

// Queues the transaction the same way timerFired does. The semaphore is posted after the mutex is
// released. Without a call the flag is still set but nothing is queued.
void Transaction::signalDnsUpdatePending()
{
    ZqMutex* mutex = m_stack->timerMutex();
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    m_dnsUpdatePending = true;
    if (m_call == nullptr) {
        zq_mutex_unlock(mutex, __FILE__, __LINE__);
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageInfo("$RED$transaction %p signalDnsUpdatePending, but no call",
                                                        static_cast<void*>(this));
        return;
    }
    if (m_timerPendingLink.getList() != &m_call->m_timerPendingTransactions)
        m_timerPendingLink.addToEnd(&m_call->m_timerPendingTransactions);
    if (m_call->m_stackLink.getList() != m_stack->timerList())
        m_call->m_stackLink.addToEnd(m_stack->timerList());
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
    m_stack->postCallTimerSemaphore();
}

// Compares the branch parameters of the top Via only. The result is false if either side has no
// Via or no branch.
bool Transaction::sameBranch(const MessageData* message) const
{
    if (m_viaCount == 0 || message->viaCount == 0)
        return false;
    const char* mine = nullptr;
    const char* theirs = nullptr;
    unsigned long mineLength = 0, theirsLength = 0;
    if (!getBranchFromVia(&mine, &mineLength, &m_via[0]) || !getBranchFromVia(&theirs, &theirsLength, &message->via[0]))
        return false;
    return mineLength == theirsLength && memcmp(mine, theirs, mineLength) == 0;
}

bool Transaction::isThisTransaction(const MessageData* message) const
{
    // A transaction in OKRetransmit never matches.
    if (m_viaCount == 0 || message->viaCount == 0 || m_state == TRANSACTION_STATE_OK_RETRANSMIT)
        return false;
    const char* mine = nullptr;
    const char* theirs = nullptr;
    unsigned long mineLength = 0, theirsLength = 0;
    if (!getBranchFromVia(&mine, &mineLength, &m_via[0]) || !getBranchFromVia(&theirs, &theirsLength, &message->via[0])) {
        printf("Couldn't get branches from via lines\n");
        return false;
    }
    if (mineLength != theirsLength || memcmp(mine, theirs, mineLength) != 0)
        return false;
    // A CANCEL carries the INVITE's branch, so it matches only a CANCEL transaction. Example: a
    // CANCEL with branch x does not match the INVITE transaction with branch x.
    if (message->cseqMethod == METHOD_CANCEL)
        return m_method == METHOD_CANCEL;
    return true;
}

// Turns this into a server transaction filled from the request, then enters the initial server
// state.
void Transaction::setRequest(const MessageData* request)
{
    m_server = true;
    m_method = request->method;
    m_bodyType = request->bodyType;
    zq_string_copy(m_receivedMethod, sizeof(m_receivedMethod), request->methodName,
                   uint32_t(request->methodNameLength));
    m_cseq = request->cseqNumber;
    memcpy(m_requestUri, request->requestUri, sizeof(m_requestUri));
    m_requestUriLength = request->requestUriLength;
    m_requestUriSuffixLength = 0;
    // Vias beyond kMaxVia are dropped.
    m_viaCount = request->viaCount < kMaxVia ? request->viaCount : kMaxVia;
    for (uint32_t i = 0; i < m_viaCount; ++i)
        m_via[i] = request->via[i];
    m_topViaNeedsGenerating = false;

    m_toLength = snprintf(m_to, sizeof(m_to), "<%s>", request->toUri);
    // snprintf returns the length it would have written, so it is clamped to what was stored.
    if (m_toLength >= sizeof(m_to))
        m_toLength = sizeof(m_to) - 1;
    zq_string_copy(m_callId, sizeof(m_callId), request->callId);
    m_unsupportedPresent = request->requireUnsupported;
    zq_string_copy(m_unsupported, sizeof(m_unsupported), request->requireUnsupportedOptions);

    const char* tag = nullptr;
    uint64_t tagLength = 0;
    // A To tag in the request becomes the call's local tag, truncated to its buffer. Without one,
    // the call's existing local tag is used, and with no call there is no tag.
    if (request->toTagLength > 0) {
        tag = request->toTag;
        tagLength = request->toTagLength;
        if (m_call != nullptr) {
            m_call->m_localTagLength = zq_string_copy(m_call->m_localTag, sizeof(m_call->m_localTag), request->toTag,
                                                      uint32_t(request->toTagLength));
            tag = m_call->m_localTag;
            tagLength = m_call->m_localTagLength;
        }
    } else if (m_call != nullptr) {
        tag = m_call->m_localTag;
        tagLength = m_call->m_localTagLength;
    }
    if (m_call != nullptr) {
        m_call->m_remoteTagLength = zq_string_copy(m_call->m_remoteTag, sizeof(m_call->m_remoteTag),
                                                   request->fromTag, uint32_t(request->fromTagLength));
        m_call->m_remoteEpidLength = zq_string_copy(m_call->m_remoteEpid, sizeof(m_call->m_remoteEpid),
                                                    request->fromEpid, uint32_t(request->fromEpidLength));
    }

    m_fromLength = zq_string_copy(m_from, sizeof(m_from), request->fromUntouched,
                                  uint32_t(request->fromUntouchedLength));
    if (request->fromUntouchedLength > m_fromLength)
        printf("From line too long... got truncated!\n");

    if (tag != nullptr && tagLength > 0) {
        // If the tag does not fit, the To line is left without one.
        if (m_toLength + tagLength + 5 > sizeof(m_to)) {
            printf("To line too long to add tag!\n");
        } else {
            memcpy(m_to + m_toLength, ";tag=", 5);
            memcpy(m_to + m_toLength + 5, tag, size_t(tagLength));
            m_toLength += 5 + tagLength;
            m_to[m_toLength] = '\0';
        }
    }
    // Server Proceeding and Trying arm no timers in setState.
    setState(m_method == METHOD_INVITE ? TRANSACTION_STATE_PROCEEDING : TRANSACTION_STATE_TRYING, "setRequest",
             __LINE__);
}

// A 1xx response gives Proceeding, a 2xx to an INVITE gives Terminated, and any other final
// response gives Completed, which arms D or K.
void Transaction::setResponse(const MessageData* response)
{
    m_responseReceived = true;
    m_toLength = zq_string_copy(m_to, sizeof(m_to), response->toUri, uint32_t(response->toUriLength));
    if (response->statusCode < 200)
        setState(TRANSACTION_STATE_PROCEEDING, "setResponse", __LINE__);
    else if (response->statusCode < 300 && m_method == METHOD_INVITE)
        setState(TRANSACTION_STATE_TERMINATED, "setResponse", __LINE__);
    else
        setState(TRANSACTION_STATE_COMPLETED, "setResponse", __LINE__);
}

void Transaction::handleAck(const MessageData*)
{
    // For a server INVITE this arms timer I.
    setState(TRANSACTION_STATE_CONFIRMED, "handleAck", __LINE__);
}

// Needs a call. The remote Contact is preferred; otherwise the URI is taken from the To line,
// leaving one byte for the terminator.
void Transaction::requestUriFromCall()
{
    if (m_call->m_remoteContactUriLength > 0) {
        m_requestUriLength = zq_string_copy(m_requestUri, sizeof(m_requestUri), m_call->m_remoteContactUri,
                                            uint32_t(m_call->m_remoteContactUriLength));
    } else {
        m_requestUriLength =
            getUriFromLine(m_requestUri, sizeof(m_requestUri) - 1, m_to, size_t(m_toLength), m_stack->getLoggingInterface());
        m_requestUri[m_requestUriLength] = '\0';
    }
    m_requestUriSuffixLength = 0;
    m_requestUriSuffix[0] = '\0';
    if (m_call->m_thirdUriLineLength > 0)
        m_requestUriSuffixLength = zq_string_copy(m_requestUriSuffix, sizeof(m_requestUriSuffix), m_call->m_thirdUriLine,
                                                  uint32_t(m_call->m_thirdUriLineLength));
}

// Starts a new client request. It takes the call's next local CSeq and a fresh random branch, and
// the top Via is rebuilt when the request is sent. requestUriFromCall runs after generateToLine
// because it may read m_to.
void Transaction::generateRequest()
{
    ZQ_FATAL_ASSERT(m_call != nullptr);
    m_server = false;
    m_cseq = m_call->m_localCSeq++;
    generateFromLine();
    generateToLine(true);
    generatePAssertedIdentityLine();
    requestUriFromCall();
    ZqRandom::generateBytes(m_branch, sizeof(m_branch));
    m_topViaNeedsGenerating = true;
    if (m_cseqLink.getList() == nullptr)
        ensureOnCseqList(false);
}

// Reuses other's CSeq for a request tied to it. A CANCEL of an INVITE must carry the INVITE's
// branch, so that branch is copied; any other request gets a new one.
void Transaction::generateRequest(const Transaction* other, MESSAGE_METHOD method)
{
    ZQ_FATAL_ASSERT(m_call != nullptr);
    m_method = method;
    m_server = false;
    m_cseq = other->m_cseq;
    generateToLine(method != METHOD_CANCEL);
    if (other != this)
        m_fromLength = zq_string_copy(m_from, sizeof(m_from), other->m_from, uint32_t(other->m_fromLength));
    requestUriFromCall();
    if (method == METHOD_CANCEL && other->m_method == METHOD_INVITE)
        memcpy(m_branch, other->m_branch, sizeof(m_branch));
    else
        ZqRandom::generateBytes(m_branch, sizeof(m_branch));
    m_topViaNeedsGenerating = true;
    // The CSeq is not new, so ordered insertion places the request among earlier ones.
    ensureOnCseqList(true);
}

// Ordered mode inserts before the first queued transaction with a larger CSeq; equal CSeqs go
// after the existing ones. Example: with a queue of 3, 5, 7, a CSeq of 5 goes before 7.
void Transaction::ensureOnCseqList(bool ordered)
{
    if (m_call == nullptr || m_cseqLink.getList() != nullptr)
        return;
    if (ordered) {
        for (Transaction* queued : m_call->m_cseqQueue) {
            if (queued->m_cseq > m_cseq) {
                m_cseqLink.addBefore(&queued->m_cseqLink);
                return;
            }
        }
    }
    m_cseqLink.addToEnd(&m_call->m_cseqQueue);
}

bool Transaction::cSeqOkToSend() const
{
    // A transaction that is not queued may always send.
    if (m_call == nullptr || m_cseqLink.getList() == nullptr)
        return true;
    // Only the head of the queue may send.
    return m_call->m_cseqQueue.getStart() == this;
}

// Takes ownership of the new description and frees the previous one unless it is the same pointer.
void Transaction::setSessionDescription(SessionDescription* description)
{
    if (m_sessionDescription != nullptr && m_sessionDescription != description)
        SessionDescription::free(m_sessionDescription);
    m_sessionDescription = description;
}

void Transaction::setResolvedIp(const IpAddress* address, unsigned short port)
{
    m_remoteAddress = *address;
    m_remotePort = port;
    m_dnsState = 8; // resolved
}

void Transaction::setEvent(const char* event)
{
    zq_string_copy(m_event, sizeof(m_event), event);
}

void Transaction::setEvent(const char* event, size_t length)
{
    zq_string_copy(m_event, sizeof(m_event), event, uint32_t(length));
}

void Transaction::setWarningLine(const char* text)
{
    if (text != nullptr)
        zq_string_copy(m_warning, sizeof(m_warning), text);
}

void Transaction::setReasonLine(const char* text)
{
    if (text != nullptr)
        zq_string_copy(m_reason, sizeof(m_reason), text);
}

void Transaction::setResponseString(const char* text)
{
    if (text != nullptr)
        zq_string_copy(m_responseString, sizeof(m_responseString), text);
}

void Transaction::setC3pMessage(const C3p::Message* message)
{
    // The flag records whether a message was given, so a null pointer clears it.
    m_c3p = message != nullptr;
    if (message != nullptr)
        m_c3pMessage = *message;
}

void Transaction::setInstantMessage(const OutboundInstantMessageData* message)
{
    // Expects a non-null message, and forces the text to end with a terminator.
    m_instantMessage = *message;
    m_instantMessage.text[sizeof(m_instantMessage.text) - 1] = '\0';
}

void Transaction::setPresence(const PresenceMsRtc* presence)
{
    m_presencePresent = presence != nullptr;
    if (presence != nullptr)
        m_presence = *presence;
}

void Transaction::setMrasRequest(const MrasRequestData* request)
{
    m_mrasPresent = request != nullptr;
    if (request != nullptr)
        m_mras = *request;
}

void Transaction::setProvisioningRequest(const MicrosoftProvisioningV2RequestData* request)
{
    m_provisioningPresent = request != nullptr;
    if (request != nullptr)
        m_provisioning = *request;
}

void Transaction::setMsConversationId(const char* text)
{
    zq_string_copy(m_msConversationId, sizeof(m_msConversationId), text);
}

void Transaction::setChallenge(const char* realm, const char* nonce, const char* opaque)
{
    // Each value is truncated to its field's size.
    zq_string_copy(m_challengeRealm, sizeof(m_challengeRealm), realm);
    zq_string_copy(m_challengeNonce, sizeof(m_challengeNonce), nonce);
    zq_string_copy(m_challengeOpaque, sizeof(m_challengeOpaque), opaque);
}

} // namespace Sip
