/*
 * Builds and runs the SIP stack's core: allocator memory holds fixed pools of calls, Call-ID tree
 * items and per-thread semaphore records, each chained into a free list, plus a handle table that
 * turns call handles into calls. Create runs the constructor, initialise and startThreads in that
 * order. Destroy stops both threads, ends every transaction, empties the timer list and then runs
 * the destructor, whose releaseResources frees whatever was built. Incoming messages find their
 * call through the Call-ID tree, which holds up to two handles per Call-ID. A call taken by
 * getCall or createCall must be given back by releaseCall or deleteCall. Two threads run: one
 * drains the call timer list, the other sweeps network connections every 30 seconds.
 */
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_stack/call_data.h"

namespace Sip
{

namespace
{

// Pause before a thread that found no room in a busy call's waiter queue tries again.
constexpr uint32_t kFullQueueRetryMs = 2;
// Sweep period; the clean-up thread also wakes early when m_cleanUpWake is posted on stopping.
constexpr uint32_t kNetworkCleanUpPeriodMs = 30000;

} // namespace

// Logger-only construction leaves the pools, mutexes and semaphores unset; releaseResources skips
// the null ones.
SipStack::SipStack(LoggingInterface* logger) : m_logger(logger) {}

// Copies the parameters; the remaining set-up is done by initialise, which Create calls next.
SipStack::SipStack(CallControlProvider* provider, const SipStackParameters* parameters)
    : m_allocator(parameters->allocator),
      m_logger(parameters->logger),
      m_callControlProvider(provider),
      m_timerSystem(parameters->timerSystem),
      m_callCount(parameters->callCount),
      m_semaphoreCount(parameters->semaphoreCount),
      m_udpFallBack(parameters->udpFallBack),
      m_presenceSupport(parameters->presenceSupport),
      m_printReceivedData(parameters->printReceivedData),
      m_logOptionsAnswers(parameters->logOptionsAnswers),
      m_outgoingTlsVerification(parameters->outgoingTlsVerification)
{
    m_presenceExpiry[0] = parameters->presenceExpiry[0];
    m_presenceExpiry[1] = parameters->presenceExpiry[1];
    // The handle table is part of the stack itself: without it nothing works.
    ZQ_FATAL_ASSERT(m_handleTable.initialise(m_allocator, m_callCount));
}

SipStack::~SipStack()
{
    releaseResources();
}

// Rejects a null provider, parameters or allocator and a zero call count. Any failure after the
// stack has been constructed runs the destructor, whose releaseResources frees whatever initialise
// had built before the memory itself is released.
SipStack* SipStack::Create(CallControlProvider* provider, const SipStackParameters* parameters)
{
    if (provider == nullptr || parameters == nullptr || parameters->allocator == nullptr ||
        parameters->callCount == 0)
        return nullptr;
    Rfc4575::initialise(parameters->allocator, parameters->logger);
    void* memory = parameters->allocator->allocateDynamic(sizeof(SipStack), "Sip::SipStack");
    if (memory == nullptr)
        return nullptr;
    SipStack* stack = new (memory) SipStack(provider, parameters);
    if (!stack->initialise(parameters) || !stack->startThreads()) {
        // Saved first: m_allocator is gone once the destructor has run, and it is needed to free
        // the memory.
        MemoryAllocator* allocator = stack->m_allocator;
        stack->~SipStack();
        allocator->releaseDynamic(memory);
        return nullptr;
    }
    return stack;
}

bool SipStack::initialise(const SipStackParameters* parameters)
{
    // A stack given no timer system creates its own and records ownership, so releaseResources
    // destroys only a timer system it made.
    if (m_timerSystem == nullptr) {
        m_timerSystem = ZqTimerSystem::Create(m_allocator);
        if (m_timerSystem == nullptr) {
            if (m_logger != nullptr)
                m_logger->messageError("unable to create m_timerSystem");
            return false;
        }
        m_ownsTimerSystem = true;
    }

    // Lock order, the only nestings of these five:
    //   m_callMutex -> m_conversationIdMapMutex  (deleteCall: the call leaves the map)
    //   m_callMutex -> m_timer_mutex             (deleteCall: the reset call leaves the timer list,
    //                                             and its finished transactions leave theirs)
    //   m_callMutex -> m_networkConnectionMutex, m_dns_mutex
    //                                            (a reset destroying transactions detaches their
    //                                             connections and cancels their look-ups)
    // None of them is held while a thread waits for a busy call.
    m_timer_mutex = zq_mutex_create("sipStack->m_timer_mutex", __FILE__, __LINE__);
    m_dns_mutex = zq_mutex_create("sipStack->m_dns_mutex", __FILE__, __LINE__);
    m_networkConnectionMutex = zq_mutex_create("sipStack->m_networkConnectionMutex", __FILE__, __LINE__);
    m_conversationIdMapMutex = zq_mutex_create("sipStack->m_conversationIdMapMutex", __FILE__, __LINE__);
    m_callMutex = zq_mutex_create("sipStack->m_callMutex", __FILE__, __LINE__);
    m_callTimerSemaphore = zq_native_semaphore_create(0);
    m_cleanUpWake = zq_native_semaphore_create(0);
    m_threadExited = zq_native_semaphore_create(0);
    // Any creation failure returns false; the ones already made are destroyed later by
    // releaseResources, which skips null members.
    if (m_timer_mutex == nullptr || m_dns_mutex == nullptr || m_networkConnectionMutex == nullptr ||
        m_conversationIdMapMutex == nullptr || m_callMutex == nullptr || m_callTimerSemaphore == nullptr ||
        m_cleanUpWake == nullptr || m_threadExited == nullptr)
        return false;

    // One block holds every call, each constructed in place.
    void* calls = m_allocator->allocateDynamic(uint32_t(sizeof(CallData) * m_callCount), "SIP call data");
    if (calls == nullptr)
        return false;
    m_callPool = static_cast<CallData*>(calls);
    for (uint32_t i = 0; i < m_callCount; ++i)
        new (&m_callPool[i]) CallData(this, m_callControlProvider);
    // Counting down and pushing each call onto the head leaves the list in index order: with three
    // calls, m_freeCalls is call 0, then 1, then 2.
    for (uint32_t i = m_callCount; i-- > 0;) {
        m_callPool[i].m_nextFree = m_freeCalls;
        m_freeCalls = &m_callPool[i];
    }

    void* items = m_allocator->allocateDynamic(uint32_t(sizeof(CallIdTreeItem) * m_callCount), "SIP call id tree");
    if (items == nullptr)
        return false;
    m_callIdItems = static_cast<CallIdTreeItem*>(items);
    // Zeroing leaves every item with no handles and an empty key before it joins the free list,
    // which is built in index order as for the calls.
    memset(items, 0, sizeof(CallIdTreeItem) * m_callCount);
    for (uint32_t i = m_callCount; i-- > 0;) {
        m_callIdItems[i].nextFree = m_freeCallIdItems;
        m_freeCallIdItems = &m_callIdItems[i];
    }

    // With no semaphore records, getCall resolves a handle once and never waits for a busy call.
    if (m_semaphoreCount > 0) {
        void* records =
            m_allocator->allocateDynamic(uint32_t(sizeof(PerThreadSemaphore) * m_semaphoreCount),
                                         "SIP per-thread semaphore");
        if (records == nullptr)
            return false;
        m_semaphores = static_cast<PerThreadSemaphore*>(records);
        memset(records, 0, sizeof(PerThreadSemaphore) * m_semaphoreCount);
        // The block was zeroed, so a failure partway leaves the remaining semaphores null and
        // releaseResources destroys only the ones created.
        for (uint32_t i = m_semaphoreCount; i-- > 0;) {
            m_semaphores[i].semaphore = zq_native_semaphore_create(0);
            if (m_semaphores[i].semaphore == nullptr)
                return false;
            m_semaphores[i].next = m_freeSemaphores;
            m_freeSemaphores = &m_semaphores[i];
        }
    }
    (void)parameters;
    return true;
}

void SipStack::releaseResources()
{
    // No call may still be queued on the timer list here; Destroy empties it before calling the
    // destructor.
    ZQ_FATAL_ASSERT(m_timerList.getLength() == 0);
    if (m_callPool != nullptr) {
        for (uint32_t i = 0; i < m_callCount; ++i)
            m_callPool[i].~CallData();
        m_allocator->releaseDynamic(m_callPool);
        m_callPool = nullptr;
    }
    if (m_callIdItems != nullptr) {
        m_allocator->releaseDynamic(m_callIdItems);
        m_callIdItems = nullptr;
    }
    if (m_semaphores != nullptr) {
        for (uint32_t i = 0; i < m_semaphoreCount; ++i) {
            if (m_semaphores[i].semaphore != nullptr)
                zq_native_semaphore_destroy(m_semaphores[i].semaphore);
        }
        m_allocator->releaseDynamic(m_semaphores);
        m_semaphores = nullptr;
    }
    m_handleTable.release();
    for (ZqNativeSemaphore** semaphore : {&m_callTimerSemaphore, &m_cleanUpWake, &m_threadExited}) {
        if (*semaphore != nullptr)
            zq_native_semaphore_destroy(*semaphore);
        *semaphore = nullptr;
    }
    for (ZqMutex** mutex :
         {&m_callMutex, &m_conversationIdMapMutex, &m_networkConnectionMutex, &m_dns_mutex, &m_timer_mutex}) {
        if (*mutex != nullptr)
            zq_mutex_destroy(*mutex, __FILE__, __LINE__);
        *mutex = nullptr;
    }
    // Spares hold timers of the service: they go first.
    Transaction::releaseSpares(this);
    NetworkConnectionUser::releaseSpares(this);
    if (m_ownsTimerSystem && m_timerSystem != nullptr)
        m_timerSystem->Destroy();
    m_timerSystem = nullptr;
    m_ownsTimerSystem = false;
}

void SipStack::Destroy()
{
    // The threads are stopped first, so neither drains the timer list or sweeps connections while
    // the stack is taken apart.
    if (m_threadsStarted)
        stopThreadsForTest();
    // Transactions still armed keep timers that could queue their call again:
    // end them first, then nothing is waiting on the timer list.
    for (uint32_t i = 0; m_callPool != nullptr && i < m_callCount; ++i)
        m_callPool[i].destroyAllTransactions();
    // Only unlinks the calls, which stay in the pool; this keeps the empty-list assertion in
    // releaseResources true.
    zq_mutex_lock(m_timer_mutex, __FILE__, __LINE__);
    while (CallData* call = m_timerList.getStart())
        call->m_stackLink.remove();
    zq_mutex_unlock(m_timer_mutex, __FILE__, __LINE__);
    MemoryAllocator* allocator = m_allocator;
    this->~SipStack();
    allocator->releaseDynamic(this);
}

// Repeated calls succeed without starting more threads.
bool SipStack::startThreads()
{
    if (m_threadsStarted)
        return true;
    if (!zq_thread_start_impl(callTimerThread, this, nullptr, __FILE__, __LINE__, __func__))
        return false;
    if (!zq_thread_start_impl(networkCleanUpThread, this, nullptr, __FILE__, __LINE__, __func__)) {
        // The call-timer thread is running: stop it before the stack goes.
        m_stopping = true;
        zq_native_semaphore_post(m_callTimerSemaphore);
        zq_native_semaphore_wait(m_threadExited);
        // The flag is cleared again after the call-timer thread has posted its exit.
        m_stopping = false;
        return false;
    }
    m_threadsStarted = true;
    return true;
}

void SipStack::stopThreadsForTest()
{
    if (!m_threadsStarted)
        return;
    // Each thread posts m_threadExited once as it leaves, so two waits mean both threads have
    // finished; both wake-ups are posted so that neither stays blocked.
    m_stopping = true;
    zq_native_semaphore_post(m_callTimerSemaphore);
    zq_native_semaphore_post(m_cleanUpWake);
    zq_native_semaphore_wait(m_threadExited);
    zq_native_semaphore_wait(m_threadExited);
    m_threadsStarted = false;
}

void SipStack::callTimerThread(void* argument)
{
    static_cast<SipStack*>(argument)->runCallTimer();
}

void SipStack::networkCleanUpThread(void* argument)
{
    static_cast<SipStack*>(argument)->runNetworkCleanUp();
}

void SipStack::postCallTimerSemaphore()
{
    zq_native_semaphore_post(m_callTimerSemaphore);
}

// Each wake-up drains the whole timer list. The call is unlinked and its handle copied under
// m_timer_mutex, and the mutex is released before getCall, because getCall can block on a busy
// call and no stack mutex may be held while waiting.
void SipStack::runCallTimer()
{
    for (;;) {
        // Several posts for one drained list just cause passes that find the list empty and go
        // back to waiting.
        zq_native_semaphore_wait(m_callTimerSemaphore);
        if (m_stopping)
            break;
        for (;;) {
            zq_mutex_lock(m_timer_mutex, __FILE__, __LINE__);
            CallData* queued = m_timerList.getStart();
            if (queued == nullptr) {
                zq_mutex_unlock(m_timer_mutex, __FILE__, __LINE__);
                break;
            }
            queued->m_stackLink.remove();
            uint64_t handle = queued->getHandle();
            zq_mutex_unlock(m_timer_mutex, __FILE__, __LINE__);

            CallData* call = getCall(handle);
            // The call was deleted or its handle retired after it was queued; nothing remains to
            // do for it.
            if (call == nullptr)
                continue;
            call->handleTimers();
            // The use taken by getCall ends either way: deleteCall returns the call to the pool,
            // releaseCall keeps it.
            if (call->safeToDestroy())
                deleteCall(call);
            else
                releaseCall(call);
        }
    }
    zq_native_semaphore_post(m_threadExited);
}

void SipStack::runNetworkCleanUp()
{
    while (!m_stopping) {
        // Returns on a post or after the period, whichever comes first; m_stopping is checked
        // again before sweeping.
        zq_native_semaphore_timed_wait(m_cleanUpWake, kNetworkCleanUpPeriodMs);
        if (m_stopping)
            break;
        sweepNetworkConnections(zq_timer_now());
    }
    zq_native_semaphore_post(m_threadExited);
}

void SipStack::configureUserAgent(const char* userAgent)
{
    // A null user agent is stored as an empty string; the copy is bounded by the buffer size.
    zq_string_copy(m_userAgent, sizeof(m_userAgent), userAgent != nullptr ? userAgent : "");
}

void SipStack::setNetworkProviders(NetworkConnectionProvider* tcp, NetworkDatagramProvider* udp,
                                   NetworkConnectionProvider* tls)
{
    m_tcpProvider = tcp;
    m_udpProvider = udp;
    m_tlsProvider = tls;
}

void SipStack::setListenPorts(unsigned short tcp, unsigned short tls)
{
    m_listenPortTcp = tcp;
    m_listenPortTls = tls;
}

void SipStack::getStats(Stats* stats)
{
    // Only the free-list count is read under m_callMutex. The in-use figure is derived from it:
    // 100 calls with 97 free gives 3 in use.
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    uint32_t free = 0;
    for (CallData* call = m_freeCalls; call != nullptr; call = call->m_nextFree)
        ++free;
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
    stats->callsFree = free;
    stats->callsInUse = m_callCount - free;
}

// --- calls and handles ---

CallData* SipStack::createCall(MESSAGE_METHOD method)
{
    // A freshly generated GUID in text form, written into a 40-byte buffer, becomes the Call-ID of
    // a locally created call.
    ZqGuid guid;
    zq_guid_generate(&guid);
    char callId[40];
    zq_guid_to_string(callId, sizeof(callId), &guid);
    return createCall(callId, method, true);
}

CallData* SipStack::createCall(const char* callId, MESSAGE_METHOD method, bool locallyCreated)
{
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    CallData* call = m_freeCalls;
    if (call == nullptr) {
        zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
        return nullptr;
    }
    // The call leaves the free list and gets a handle inside one critical section, so no other
    // thread can take the same call.
    m_freeCalls = call->m_nextFree;
    uint64_t handle = m_handleTable.allocateHeld(call);
    // A failed insertion is only logged: the call still exists, but lookups by Call-ID will not
    // find it.
    if (!insertCallIdentifier(callId, handle) && m_logger != nullptr)
        m_logger->messageError("Inserting call identifier failed");
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);

    // Runs outside m_callMutex; the call is already off the free list and its handle is held.
    call->assign(handle, callId, method, locallyCreated);
    call->traceMessage("Creating call %p", static_cast<void*>(call));
    return call;
}

// Callback given to the handle table together with a waiter's semaphore; posting it ends that
// thread's wait in getCall. The handle is not used.
void SipStack::wakeWaiter(uint64_t, void* argument)
{
    zq_native_semaphore_post(static_cast<ZqNativeSemaphore*>(argument));
}

// A per-thread semaphore record is borrowed under m_callMutex for the whole lookup and is returned
// before the function exits.
CallData* SipStack::getCall(uint64_t handle)
{
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    PerThreadSemaphore* record = m_freeSemaphores;
    if (record != nullptr)
        m_freeSemaphores = record->next;
    CallData* call = nullptr;
    if (record == nullptr) {
        // Without a record nobody can wait, so a single resolve is made, and a busy call is logged
        // as running out of semaphores.
        if (m_handleTable.resolve(handle, &call, nullptr, nullptr) == CallHandleTable::RESOLVE_BUSY &&
            m_logger != nullptr)
            m_logger->messageError("Out of per-thread semaphores");
        zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
        return call;
    }
    // TAKEN returns the call in use, and INVALID ends with whatever resolve left in call. QUEUED
    // waits on the record's semaphore after dropping the mutex so that the holder can release the
    // call. A full waiter queue sleeps 2 ms and counts a retry. After each wake the handle is
    // resolved again, because the call may have been taken again or deleted in the meantime.
    for (;;) {
        auto result = m_handleTable.resolve(handle, &call, wakeWaiter, record->semaphore);
        if (result == CallHandleTable::RESOLVE_TAKEN || result == CallHandleTable::RESOLVE_INVALID)
            break;
        zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
        if (result == CallHandleTable::RESOLVE_QUEUED) {
            zq_native_semaphore_wait(record->semaphore);
        } else {
            ++m_fullQueueRetries;
            zq_sleep(kFullQueueRetryMs); // no room in the queue: try again shortly
        }
        zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    }
    record->next = m_freeSemaphores;
    m_freeSemaphores = record;
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
    return call;
}

void SipStack::releaseCall(CallData* call)
{
    // Null is accepted, which lets findOrCreateCall release the result of a failed getCall without
    // checking it.
    if (call == nullptr)
        return;
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    m_handleTable.releaseUse(call->getHandle());
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
}

void SipStack::deleteCall(CallData* call)
{
    // The call leaves its connection under the connection mutex alone, and that mutex is released
    // before m_callMutex is taken, so the two are not nested here.
    lockNetworkConnections(__FILE__, __LINE__);
    call->detachNetworkConnectionLocked();
    unlockNetworkConnections(__FILE__, __LINE__);

    call->traceMessage("Deleting call %p", static_cast<void*>(call));

    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    // Besides updating the tree, this retires the call's handle, so later getCall calls with it
    // find no call. The conversation map removal nests m_conversationIdMapMutex inside
    // m_callMutex, following the documented lock order.
    removeCallIdentifierLocked(call->getCallId(), call->getHandle());
    call->removeFromConversationIdMapIfApplicable();
    call->reset();
    call->m_nextFree = m_freeCalls;
    m_freeCalls = call;
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
}

CallData* SipStack::findOrCreateCall(MessageData* message)
{
    // Secure or TLS arrival is noted before any lookup; only a call created here is marked
    // encrypted from it.
    bool overTls = message->provider != nullptr &&
                   message->provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS;
    bool secure = message->secure;
    bool dialogCreating = messageIsDialogCreating(message->method);
    bool request = messageIsRequest(message->method);

    CallIdLookupInfo key;
    zq_string_copy(key.callId, sizeof(key.callId), message->callId);
    uint64_t handles[2] = {};
    uint32_t count = 0;
    // The handles are copied under m_callMutex, and the calls are resolved after it is released,
    // because getCall may wait.
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    if (CallIdTree::Item* node = m_callIdTree.find(&key)) {
        handles[0] = node->object->handles[0];
        handles[1] = node->object->handles[1];
        count = node->object->handleCount;
    }
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);

    if (count == 1) {
        CallData* call = getCall(handles[0]);
        // Responses, CANCEL and requests carrying a To tag belong to the existing call. When that
        // call is gone, only a dialog-creating message goes on to create a new one.
        if (!request || message->method == METHOD_CANCEL || message->toTagLength > 0) {
            if (call != nullptr || !dialogCreating)
                return call;
        } else {
            // A UDP retransmission of the INVITE that created the call goes
            // to that call, which absorbs it.
            if (call != nullptr && message->method == METHOD_INVITE && message->provider != nullptr &&
                message->provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP &&
                call->isRetransmittedInvite(message))
                return call;
            // Computed before releaseCall, after which the call must not be read. A
            // dialog-creating request is refused when the existing call was not created outgoing;
            // when it was, the request goes on to create a second call with the same Call-ID.
            bool refuse = call != nullptr && !call->isCreatedOutgoing() && dialogCreating;
            releaseCall(call);
            if (refuse)
                return nullptr;
        }
    } else if (count == 2) {
        // Handle [1] is the later of two calls with this Call-ID and is tried first; handle [0]
        // takes what [1] does not claim.
        CallData* call = getCall(handles[1]);
        if (call != nullptr && call->messageForCall(message))
            return call;
        releaseCall(call);
        call = getCall(handles[0]);
        if (call != nullptr || !dialogCreating)
            return call;
    }

    // Only dialog-creating requests create a call; anything else with no matching call returns
    // null.
    if (!request || !dialogCreating)
        return nullptr;
    CallData* call = createCall(message->callId, message->method, false);
    if (call == nullptr)
        return nullptr;
    call->traceMessage("Created call data %p", static_cast<void*>(call));
    call->setTraversal(message->traversal);
    if (overTls || secure)
        call->setEncrypted(true, true);
    return call;
}

// The capacity argument is unused: when the Call-ID is found, two handles are always written, the
// second being 0 if only one exists. When it is not found, nothing is written and the result is 0.
unsigned int SipStack::findCallIdentifiers(const MessageData* message, uint64_t* handles, unsigned int)
{
    CallIdLookupInfo key;
    zq_string_copy(key.callId, sizeof(key.callId), message->callId);
    unsigned int count = 0;
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    if (CallIdTree::Item* node = m_callIdTree.find(&key)) {
        handles[0] = node->object->handles[0];
        handles[1] = node->object->handleCount == 2 ? node->object->handles[1] : 0;
        count = node->object->handleCount;
    }
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
    return count;
}

bool SipStack::insertCallIdentifier(const char* callId, uint64_t handle)
{
    // Called with m_callMutex held (createCall).
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_callMutex) != ZqMutexStatus_DefinitelyNotLocked);
    CallIdLookupInfo key;
    zq_string_copy(key.callId, sizeof(key.callId), callId);
    if (CallIdTree::Item* node = m_callIdTree.find(&key)) {
        // A Call-ID with one call gets the new handle in slot [1], so findOrCreateCall tries the
        // newer call first.
        if (node->object->handleCount == 1) {
            node->object->handles[1] = handle;
            node->object->handleCount = 2;
            return true;
        }
    }
    CallIdTreeItem* item = m_freeCallIdItems;
    if (item == nullptr)
        return false;
    zq_string_copy(item->key.callId, sizeof(item->key.callId), callId);
    item->handles[0] = handle;
    item->handleCount = 1;
    item->node.key = &item->key;
    item->node.object = item;
    // When the tree refuses the item, its fields are cleared; it was never unlinked, so it stays
    // first on the free list.
    if (!m_callIdTree.insert(&item->node)) {
        item->handles[0] = 0;
        item->handleCount = 0;
        memset(&item->key, 0, sizeof(item->key));
        item->node = {};
        return false;
    }
    // The item leaves the free list only once the tree holds it.
    m_freeCallIdItems = item->nextFree;
    item->nextFree = nullptr;
    return true;
}

void SipStack::removeCallIdentifier(const char* callId, uint64_t handle)
{
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    removeCallIdentifierLocked(callId, handle);
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);
}

// Removing [0] moves [1] down, so [0] always holds the remaining handle: {A, B} minus A leaves {B,
// 0} with a count of one. A handle not held by the item is logged and the count stays unchanged.
void SipStack::removeCallIdentifierLocked(const char* callId, uint64_t handle)
{
    CallIdLookupInfo key;
    zq_string_copy(key.callId, sizeof(key.callId), callId);
    CallIdTree::Item* node = m_callIdTree.find(&key);
    if (node == nullptr) {
        printf("Couldn't find call ID %s to remove\n", key.callId);
    } else {
        CallIdTreeItem* item = node->object;
        bool known = true;
        if (item->handleCount >= 1 && item->handles[0] == handle) {
            item->handles[0] = item->handles[1];
            item->handles[1] = 0;
            --item->handleCount;
        } else if (item->handleCount == 2 && item->handles[1] == handle) {
            item->handles[1] = 0;
            --item->handleCount;
        } else {
            known = false;
            if (m_logger != nullptr)
                m_logger->messageError("$RED$tried to remove unknown call identifier %p",
                                       reinterpret_cast<void*>(handle));
        }
        (void)known;
        // An item left with no handles leaves the tree and is zeroed, which clears its node and
        // key, before returning to the free list.
        if (item->handleCount == 0) {
            m_callIdTree.remove(&item->node);
            memset(static_cast<void*>(item), 0, sizeof(*item));
            item->nextFree = m_freeCallIdItems;
            m_freeCallIdItems = item;
        }
    }
    // The handle is retired even when the Call-ID or the handle was not found in the tree.
    m_handleTable.retire64(handle);
}

// --- traces ---

void SipStack::transmissionTrace(const char* text, unsigned int width, unsigned int cseq, const char* format,
                                 va_list arguments)
{
    // Returns before any formatting when logging is off or there is no logger. The output is built
    // in a 256-byte buffer.
    if (!m_transmissionLogging || m_logger == nullptr)
        return;
    char buffer[256];
    TextBuffer<char> out(buffer, sizeof(buffer));
    // Width serves as both field width and precision, so the text shows at most width characters,
    // padded when it is shorter.
    out.printf("SIP transmission (cseq %u): \"%*.*s\", ", cseq, int(width), int(width), text);
    out.vprintf(format, arguments);
    m_logger->messageInfo("%s", buffer);
}

void SipStack::dnsTrace(const char* format, ...)
{
    // Same pattern as the transmission trace, with the variadic list opened and closed here.
    if (!m_dnsLogging || m_logger == nullptr)
        return;
    char buffer[256];
    TextBuffer<char> out(buffer, sizeof(buffer));
    out.printf("DNS trace: ");
    va_list arguments;
    va_start(arguments, format);
    out.vprintf(format, arguments);
    va_end(arguments);
    m_logger->messageInfo("%s", buffer);
}

// --- the operator's dump ---

class SipStack::DebugEnumerator : public CallIdTreeEnumerator
{
public:
    // Runs under m_callMutex from writeDebug. Resolving without a waiter never blocks: a call that
    // is taken is released at once, a busy one is only reported.
    DebugEnumerator(SipStack* stack, TextBuffer<char>* out) : m_stack(stack), m_out(out) {}

    void item(const CallIdTreeItem* item) override
    {
        if (!m_anyItem)
            m_out->printf("In use:\n");
        m_anyItem = true;
        // removeCallIdentifierLocked takes an item out of the tree when its last handle goes, so
        // an item found here with none leads to a dump of the slot table.
        if (item->handleCount == 0) {
            m_out->printf("\t\tNo call!\n");
            m_stack->dumpSlots();
            return;
        }
        for (uint32_t i = 0; i < item->handleCount; ++i) {
            uint64_t handle = item->handles[i];
            m_out->printf("\tID %s: call identifier %p\n", item->key.callId, reinterpret_cast<void*>(handle));
            CallData* call = nullptr;
            auto result = m_stack->m_handleTable.resolve(handle, &call, nullptr, nullptr);
            if (result == CallHandleTable::RESOLVE_TAKEN) {
                m_out->printf("\t\tCall %p\n", static_cast<void*>(call));
                m_stack->m_handleTable.releaseUse(handle);
            } else if (result == CallHandleTable::RESOLVE_BUSY) {
                m_out->printf("\t\tCall exists, but currently busy\n");
            } else {
                m_out->printf("\t\tNo call! (%u)\n", i);
                m_stack->dumpSlots();
            }
        }
    }

private:
    SipStack* m_stack;
    TextBuffer<char>* m_out;
    bool m_anyItem = false;
};

void SipStack::dumpSlots()
{
    // Prints each handle-table slot to standard output, with the index padded to three digits.
    for (uint32_t i = 0; i < m_callCount; ++i) {
        const CallHandleTable::StoredPointer* slot = m_handleTable.slotAt(i);
        printf("%03u  obj:%p  gen:%u  pos:%u  inUse:%u\n", i, static_cast<void*>(slot->pointer),
               unsigned(slot->generation), unsigned(slot->index), unsigned(slot->inUse));
    }
}

// The Call-ID and call sections are all written under m_callMutex, and the conversation map under
// its own mutex afterwards, so the two are never nested.
void SipStack::writeDebug(TextBuffer<char>* out)
{
    out->printf("--= Call IDs =--\n");
    zq_mutex_lock(m_callMutex, __FILE__, __LINE__);
    DebugEnumerator enumerator(this, out);
    m_callIdTree.enumerateDescending(&enumerator);

    uint32_t freeItems = 0;
    for (CallIdTreeItem* item = m_freeCallIdItems; item != nullptr; item = item->nextFree)
        ++freeItems;
    out->printf("Free call ID objects: %u\n", freeItems);
    bool lostHeader = false;
    // An item is lost when the tree does not hold its own node and it is not on the free list;
    // each item is checked against the whole free list.
    for (uint32_t i = 0; i < m_callCount; ++i) {
        CallIdTreeItem* item = &m_callIdItems[i];
        // find must return this item's own node; an item whose key matches some other node counts
        // as not in the tree.
        bool inTree = item->handleCount != 0 && m_callIdTree.find(&item->key) == &item->node;
        bool isFree = false;
        for (CallIdTreeItem* f = m_freeCallIdItems; f != nullptr && !isFree; f = f->nextFree)
            isFree = f == item;
        if (!inTree && !isFree) {
            if (!lostHeader)
                out->printf("Lost call ID objects:\n");
            lostHeader = true;
            out->printf("\t%p\n", static_cast<void*>(item));
        }
    }

    out->printf("--=   Calls  =--\n");
    bool inUseHeader = false;
    uint32_t freeCalls = 0;
    for (CallData* call = m_freeCalls; call != nullptr; call = call->m_nextFree)
        ++freeCalls;
    // Calls reached from the tree, in the tree's descending order.
    class CallLister : public CallIdTreeEnumerator
    {
    public:
        CallLister(SipStack* stack, TextBuffer<char>* out, bool* header) : m_stack(stack), m_out(out), m_header(header)
        {
        }
        void item(const CallIdTreeItem* item) override
        {
            for (uint32_t i = 0; i < item->handleCount; ++i) {
                // No releaseUse follows get64, unlike the resolve path in DebugEnumerator.
                CallData* call = m_stack->m_handleTable.get64(item->handles[i]);
                if (call == nullptr)
                    continue;
                if (!*m_header)
                    m_out->printf("In use:\n");
                *m_header = true;
                m_out->printf("\t%p\n", static_cast<void*>(call));
                // Each call writes its own dump while m_callMutex is held.
                call->writeDebug(m_out);
            }
        }

    private:
        SipStack* m_stack;
        TextBuffer<char>* m_out;
        bool* m_header;
    } lister(this, out, &inUseHeader);
    m_callIdTree.enumerateDescending(&lister);
    out->printf("Free calls: %u\n", freeCalls);
    bool lostCalls = false;
    // A call is lost when it is not on the free list and no handle under its Call-ID leads back to
    // it. A non-free call with an empty Call-ID is always reported.
    for (uint32_t i = 0; i < m_callCount; ++i) {
        CallData* call = &m_callPool[i];
        bool isFree = false;
        for (CallData* f = m_freeCalls; f != nullptr && !isFree; f = f->m_nextFree)
            isFree = f == call;
        bool reached = false;
        if (!isFree && call->getCallId()[0] != '\0') {
            CallIdLookupInfo key;
            zq_string_copy(key.callId, sizeof(key.callId), call->getCallId());
            if (CallIdTree::Item* node = m_callIdTree.find(&key)) {
                for (uint32_t h = 0; h < node->object->handleCount; ++h)
                    reached = reached || m_handleTable.get64(node->object->handles[h]) == call;
            }
        }
        if (!isFree && !reached) {
            if (!lostCalls)
                out->printf("Lost calls:\n");
            lostCalls = true;
            call->writeDebug(out);
        }
    }
    zq_mutex_unlock(m_callMutex, __FILE__, __LINE__);

    // Taken only after m_callMutex is released.
    zq_mutex_lock(m_conversationIdMapMutex, __FILE__, __LINE__);
    out->printf("--= Ms-Conversation-Id map (%u) =--\n", unsigned(m_conversationIdMap.size()));
    unsigned index = 0;
    for (const auto& entry : m_conversationIdMap) {
        out->printf("Entry %u\n", index++);
        out->printf("  Key '%s'\n", entry.first.c_str());
        out->printf("  Value '%s'\n", entry.second.value.c_str());
        out->printf("  Reference '%u'\n", entry.second.references);
    }
    out->printf("\n");
    zq_mutex_unlock(m_conversationIdMapMutex, __FILE__, __LINE__);
}

} // namespace Sip
