/*
 * Implements the record the SIP stack keeps for one usage: its dialog identity and tags, routing
 * and proxy details, session and refresh timer state, authentication data, and the transactions
 * and subscriptions it owns. The constructor creates the per-object timers once, and reset()
 * returns every other field to its pool state so the object can be reused. assign() then gives a
 * reused object a handle, Call-ID and creating method. Received messages are matched to the usage
 * through messageForCall. Connection events arrive through the NetworkConnection_ callbacks and
 * are forwarded only to transactions still in m_transactions. safeToDestroy,
 * destroyAllTransactions and reset decide when owned transactions and subscriptions go away, and
 * reset also unlinks the object from the stack's list under the stack's timer mutex.
 */
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_subscription.h"

#include "common/session_description/session_description.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{

enum TimerIndex
{
    TIMER_TARGET_REFRESH = 0,
    TIMER_SESSION = 1,
    TIMER_REGISTRATION = 2,
    TIMER_SUBSCRIPTION = 3,
};

// Milliseconds left until an absolute zq_timer_now() time, floored at zero so a past expiry never
// wraps the unsigned subtraction: expiry 5000 with now 5200 gives 0, not a value near 2^64.
uint64_t msUntil(uint64_t expiry)
{
    uint64_t now = zq_timer_now();
    return expiry > now ? expiry - now : 0;
}

} // namespace

// Timers are created once for the object's whole pooled life; when the stack has no timer system
// each slot stays null, and every later use checks for null. reset() runs last, so a new object
// starts in the same state as a returned one.
CallData::CallData(SipStack* stack, CallControlProvider* provider) : m_stack(stack), m_provider(provider)
{
    ipAddressMakeInvalid(&m_resolvedProxy);
    ipAddressMakeInvalid(&m_localSignallingAddress);
    ZqTimerSystem* timers = stack->getTimerSystem();
    for (ZqTimer*& timer : m_timers)
        timer = timers != nullptr ? timers->createTimer() : nullptr;
    reset();
}

// Transactions and subscriptions are destroyed before the timers, then each timer slot is
// destroyed and nulled.
CallData::~CallData()
{
    destroyAllTransactions();
    destroyTlsDskSecurityAssociation();
    for (ZqTimer*& timer : m_timers) {
        if (timer != nullptr)
            timer->Destroy();
        timer = nullptr;
    }
    m_routeSet.clear();
}

// Called when the stack hands out a pooled object. Clearing m_nextFree unlinks it from the free
// chain. The Call-ID copy is bounded by the buffer size.
void CallData::assign(uint64_t handle, const char* callId, MESSAGE_METHOD method, bool locallyCreated)
{
    m_handle = handle;
    m_nextFree = nullptr;
    zq_string_copy(m_callId, sizeof(m_callId), callId);
    m_creatingMethod = method;
    m_createdOutgoing = locallyCreated;
}

// Returns the object to its pool state while keeping the timers it owns. Transactions that are not
// yet safe to destroy survive the reset and are only counted in the error log.
void CallData::reset()
{
    m_handle = 0;
    m_callId[0] = '\0';
    m_state = CALL_STATE_IDLE;
    m_byeOnAck = false;
    m_ringingReported = false;
    // The pending offer is freed before the struct is overwritten; otherwise the only pointer to
    // it would be lost.
    SessionDescription::free(m_incomingCall.offer);
    m_incomingCall = IncomingCallInformation{};
    m_incomingInvite = nullptr;

    m_callInformation.clear();

    m_remoteDisplayNamePending = true;
    m_localContactUriLength = m_remoteContactUriLength = 0;
    m_localContactUri[0] = m_remoteContactUri[0] = '\0';
    m_localUriLineLength = m_remoteUriLineLength = m_thirdUriLineLength = 0;
    m_localUriLine[0] = m_remoteUriLine[0] = m_thirdUriLine[0] = '\0';
    m_registrationDomainLength = 0;
    m_registrationDomain[0] = '\0';
    m_localContactParameters = ContactLineParameters{};
    m_remoteContactParameters = ContactLineParameters{};
    m_userPointer = 0;
    m_endRequested = m_endReported = m_rudEndpoint = m_morvatchTeEndpoint = m_traversal = false;
    ipAddressMakeInvalid(&m_localSignallingAddress);
    m_localSignallingPort = 0;
    m_microsoftSrvLookups = false;
    m_dnsRule = DNS_RESOLUTION_RULE_DEFAULT;
    m_traceEnabled = false;
    m_routeSetStored = false;
    m_routeSet.clear();
    m_flowFailureSignalled = false;
    m_encrypted = m_encryptedMedia = m_udpTraffic = false;
    m_createdOutgoing = false;
    m_proceedingTimeout = 40;
    // Each reuse starts its local CSeq sequence at a fresh random value.
    m_localCSeq = uint32_t(rand());

    m_sessionExpiry = 0;
    m_remoteSupportsTimers = false;
    // Session timer defaults restored here: 1800 seconds interval and 90 seconds minimum, local
    // support on and no refresher chosen.
    m_localSupportsTimers = true;
    m_minSe = 90;
    m_sessionInterval = 1800;
    m_refresherSet = m_refresher = false;
    m_updateNotAllowed = m_retryWithReinvite = false;
    for (bool& fired : m_timerFired)
        fired = false;
    m_registrationExpiry = m_subscriptionExpiry = 0;
    m_everSet = m_everReceived = false;
    m_peerSupportsReplaces = false;

    m_proxyAddress[0] = '\0';
    ipAddressMakeInvalid(&m_resolvedProxy);
    m_resolvedProxyPort = 0;
    m_proxyInUse = false;
    m_natProxyAddress[0] = '\0';
    m_displayName[0] = m_tracingName[0] = m_globalSessionId[0] = '\0';
    m_msConversationId[0] = m_generatedConversationId[0] = m_resourcePriority[0] = '\0';
    m_avGlobalSessionId[0] = m_acceptedContent[0] = '\0';
    m_replacesCallId[0] = m_replacesToTag[0] = m_replacesFromTag[0] = '\0';
    m_msClientDiagnosticsReason[0] = m_msDiagnosticsReason[0] = '\0';
    m_msClientDiagnosticsCode = m_msDiagnosticsCode = 0;
    m_assertedVerificationHeader = false;
    m_referResponseCode = 0;
    m_pastAddressCount = 0;
    m_vexinCallInfoSupported = true;
    m_localSecurityStatus = VEXIN_CALL_SECURITY_NONE;

    m_authentication = AuthenticationState{};
    m_authentication.word = 0xFFFFFFFF;

    uint32_t remaining = 0;
    // The iterator is advanced before destroy() so that the loop never steps from a node that has
    // just been destroyed.
    for (auto it = m_transactions.begin(); it != m_transactions.end();) {
        Transaction* transaction = *it;
        ++it;
        if (transaction->safeToDestroy())
            transaction->destroy(__FILE__, __LINE__);
        else
            ++remaining;
    }
    if (remaining > 0 && m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageError("Resetting call with %u active transactions", remaining);

    // Pending expiries are cleared but the timers themselves are kept for the next use of the
    // object.
    for (ZqTimer* timer : m_timers) {
        if (timer != nullptr)
            timer->clear();
    }
    // A subscription left here would keep a timer on a pooled object.
    destroyAllSubscriptions();
    destroyTlsDskSecurityAssociation();

    // Lock order: m_callMutex (held by deleteCall) before m_timer_mutex.
    if (m_stackLink.getList() != nullptr) {
        // The object is removed from the stack's list only if it is linked into one. The removal
        // happens under the stack's timer mutex, in the lock order stated above.
        ZqMutex* timerMutex = m_stack->timerMutex();
        zq_mutex_lock(timerMutex, __FILE__, __LINE__);
        m_stackLink.remove();
        zq_mutex_unlock(timerMutex, __FILE__, __LINE__);
    }

    // A fresh local tag is made from 8 random bytes written as hex. The returned length becomes
    // m_localTagLength, and one byte of the buffer is kept back for the terminator written at that
    // index.
    uint8_t random[8];
    ZqRandom::generateBytes(random, sizeof(random));
    m_localTagLength = writeHexByteArray(m_localTag, sizeof(m_localTag) - 1, random, sizeof(random));
    m_localTag[m_localTagLength] = '\0';
    m_localEpidLength = m_remoteTagLength = m_remoteEpidLength = 0;
    m_localEpid[0] = m_remoteTag[0] = m_remoteEpid[0] = '\0';
}

// Media only counts as encrypted when signalling is encrypted too: (true, true) sets both, while
// (false, true) sets neither.
void CallData::setEncrypted(bool encrypted, bool media)
{
    m_encrypted = encrypted;
    m_encryptedMedia = encrypted && media;
}

// The proxy counts as in use only when the copied text is non-empty, so an empty address or a zero
// length turns the proxy off.
void CallData::setProxyAddress(const char* address, uint32_t length)
{
    zq_string_copy(m_proxyAddress, sizeof(m_proxyAddress), address, length);
    m_proxyInUse = m_proxyAddress[0] != '\0';
}

void CallData::setProxyOrvelNat(const char* address, uint32_t length)
{
    zq_string_copy(m_natProxyAddress, sizeof(m_natProxyAddress), address, length);
}

// Drops the resolved address and port along with the proxy text, so writeDebug no longer reports a
// resolution.
void CallData::resetProxyAddress()
{
    m_proxyAddress[0] = '\0';
    m_proxyInUse = false;
    ipAddressMakeInvalid(&m_resolvedProxy);
    m_resolvedProxyPort = 0;
}

void CallData::setDisplayName(const char* name)
{
    // Quotes and backslashes are escaped so the name can sit inside a quoted string.
    size_t out = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        bool escape = *p == '"' || *p == '\\';
        // The room check counts both characters of an escape pair so a pair is never split. With
        // 127 usable bytes and out at 126, a quote needs 2 more bytes, 128 > 127, so copying stops
        // and the name ends after 126 characters.
        if (out + (escape ? 2 : 1) > sizeof(m_displayName) - 1)
            break;
        if (escape)
            m_displayName[out++] = '\\';
        m_displayName[out++] = *p;
    }
    m_displayName[out] = '\0';
}

void CallData::setTracingName(const char* name)
{
    zq_string_copy(m_tracingName, sizeof(m_tracingName), name);
}

void CallData::setGlobalSessionId(const char* id)
{
    zq_string_copy(m_globalSessionId, sizeof(m_globalSessionId), id);
}

void CallData::setMsConversationId(const char* id)
{
    zq_string_copy(m_msConversationId, sizeof(m_msConversationId), id);
}

void CallData::setResourcePriority(const char* priority)
{
    zq_string_copy(m_resourcePriority, sizeof(m_resourcePriority), priority);
}

void CallData::setContactUri(const char* uri)
{
    m_localContactUriLength = zq_string_copy(m_localContactUri, sizeof(m_localContactUri), uri);
}

void CallData::setContactParameters(const ContactLineParameters* parameters)
{
    m_localContactParameters = *parameters;
}

void CallData::getRemoteContactParameters(ContactLineParameters* parameters) const
{
    *parameters = m_remoteContactParameters;
}

void CallData::setLocalEpid(const char* epid)
{
    m_localEpidLength = zq_string_copy(m_localEpid, sizeof(m_localEpid), epid);
}

// Once an end has been requested the rule is frozen. A later call is logged and ignored.
void CallData::setDnsResolutionRule(DnsResolutionRule rule)
{
    if (m_endRequested) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError("trying to set DNS resolution rule after requesting call end");
        return;
    }
    m_dnsRule = rule;
}

void CallData::getSipCallId(char* out, uint64_t size) const
{
    // The copy takes a 32-bit size, so sizes above 0xFFFFFFFF are clamped rather than truncated to
    // their low bits.
    zq_string_copy(out, uint32_t(size > 0xffffffffu ? 0xffffffffu : size), m_callId);
}

// Starts from the stored snapshot and then overlays the dialog identity kept in this object. The
// tags and the remote contact are copied by their stored lengths.
void CallData::getCallInfo(CallInformation* out) const
{
    out->copyFrom(m_callInformation);
    zq_string_copy(out->callId, sizeof(out->callId), m_callId);
    zq_string_copy(out->localTag, sizeof(out->localTag), m_localTag, uint32_t(m_localTagLength));
    zq_string_copy(out->remoteTag, sizeof(out->remoteTag), m_remoteTag, uint32_t(m_remoteTagLength));
    zq_string_copy(out->remoteContactUri, sizeof(out->remoteContactUri), m_remoteContactUri,
                   uint32_t(m_remoteContactUriLength));
    out->peerSupportsReplaces = m_peerSupportsReplaces;
    // Route entries are appended only after setRouteSet has run, even if the set it stored was
    // empty.
    if (m_routeSetStored) {
        for (uint32_t i = 0; i < m_routeSet.size(); ++i)
            out->routeSet.append(m_routeSet[i].line, m_routeSet[i].lineLength, m_routeSet[i].lr);
    }
    // A diagnostics code of 0 means none was received, so the reason text and code in *out are
    // left as copyFrom set them.
    if (m_msClientDiagnosticsCode != 0) {
        zq_string_copy(out->msClientDiagnosticsReason, sizeof(out->msClientDiagnosticsReason),
                       m_msClientDiagnosticsReason);
        out->msClientDiagnosticsCode = m_msClientDiagnosticsCode;
    }
    if (m_msDiagnosticsCode != 0) {
        zq_string_copy(out->msDiagnosticsReason, sizeof(out->msDiagnosticsReason), m_msDiagnosticsReason);
        out->msDiagnosticsCode = m_msDiagnosticsCode;
    }
}

// Requests belong to this usage when their To tag equals the local tag in both length and bytes,
// so an empty To tag never matches the 16-character tag that reset() makes. Responses belong to it
// when a live client transaction recognises them.
bool CallData::messageForCall(const MessageData* message) const
{
    if (messageIsRequest(message->method))
        return message->toTagLength == m_localTagLength &&
               memcmp(message->toTag, m_localTag, size_t(m_localTagLength)) == 0;
    for (Transaction* transaction : m_transactions) {
        if (!transaction->isServer() && !transaction->safeToDestroy() && transaction->isThisTransaction(message))
            return true;
    }
    return false;
}

// Duplicates are skipped, and the list holds at most kMaxPastAddresses (8) entries; a ninth
// distinct address is dropped without notice.
void CallData::storePastRemoteIpAddress(const IpAddress* address)
{
    if (isPastRemoteIpAddress(address) || m_pastAddressCount >= kMaxPastAddresses)
        return;
    m_pastAddresses[m_pastAddressCount++] = *address;
}

bool CallData::isPastRemoteIpAddress(const IpAddress* address) const
{
    for (uint32_t i = 0; i < m_pastAddressCount; ++i) {
        if (ipAddressesEqual(&m_pastAddresses[i], address))
            return true;
    }
    return false;
}

// The stack's map counts how many calls share a generated conversation id. This call drops its
// reference under the map's mutex and erases the entry when the count reaches zero. A missing
// entry is only warned about.
void CallData::removeFromConversationIdMapIfApplicable()
{
    if (m_generatedConversationId[0] == '\0')
        return;
    ZqMutex* mutex = m_stack->conversationIdMapMutex();
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    auto* map = m_stack->conversationIdMap();
    auto it = map->find(m_generatedConversationId);
    if (it == map->end()) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageWarning(
                "SIP: generated conversation id not found in interop map - continuing...");
    } else {
        traceMessage("dereferencing generated conv-id '%s'", m_generatedConversationId);
        if (--it->second.references == 0) {
            traceMessage("removing generated conv-id '%s' from m_conversationIdMap", m_generatedConversationId);
            map->erase(it);
        }
    }
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
}

// Nothing is formatted unless this call's tracing is on and a logger exists. Text longer than
// kMessageSize is truncated, and it is passed on through "%s" so any '%' it contains is not read
// as a format again.
void CallData::traceMessage(const char* format, ...) const
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    if (!m_traceEnabled || logger == nullptr)
        return;
    char text[LoggingInterface::kMessageSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    logger->messageLog(LOG_LEVEL_TRACE, "%s", text);
}

void CallData::reportCallEnded(CALL_DISCONNECT_REASON reason)
{
    // The flag is set before the provider callback, so getEndReported() is already true while the
    // callback runs.
    m_endReported = true;
    m_provider->callEnded(m_userPointer, reason);
}

// All four conditions must hold: every subscription reports safe, the state is
// CALL_STATE_FINISHED, the client asked for the end, and every transaction reports safe. The trace
// lines are written before the subscription check and so appear even when that check fails.
bool CallData::safeToDestroy() const
{
    unsigned safe = 0;
    for (const Transaction* transaction : m_transactions)
        safe += transaction->safeToDestroy() ? 1 : 0;
    traceMessage("Can we destroy the call...");
    traceMessage("Call state %u; %u transactions (%u safe to destroy)", m_state, unsigned(m_transactions.getLength()),
                 safe);
    traceMessage(" user ended call %u", unsigned(m_endRequested));
    for (const Subscription* subscription : m_subscriptions)
        if (!subscription->safeToDestroy())
            return false;
    return m_state == CALL_STATE_FINISHED && m_endRequested && safe == m_transactions.getLength();
}

void CallData::setGeneratedConversationId(const char* id)
{
    zq_string_copy(m_generatedConversationId, sizeof(m_generatedConversationId), id);
}

void CallData::destroyAllTransactions()
{
    // The loop ends only because destroy() takes the transaction out of m_transactions; getStart()
    // would otherwise keep returning the same one.
    while (Transaction* transaction = m_transactions.getStart())
        transaction->destroy(__FILE__, __LINE__);
    destroyAllSubscriptions();
}

void CallData::setLocalUriLine(const char* line)
{
    m_localUriLineLength = zq_string_copy(m_localUriLine, sizeof(m_localUriLine), line);
}

void CallData::setRemoteUriLine(const char* line)
{
    m_remoteUriLineLength = zq_string_copy(m_remoteUriLine, sizeof(m_remoteUriLine), line);
}

void CallData::setThirdUriLine(const char* line)
{
    m_thirdUriLineLength = zq_string_copy(m_thirdUriLine, sizeof(m_thirdUriLine), line);
}

void CallData::setRemoteContactUri(const char* uri)
{
    m_remoteContactUriLength = zq_string_copy(m_remoteContactUri, sizeof(m_remoteContactUri), uri);
}

void CallData::setRemoteTag(const char* tag, const char* epid)
{
    m_remoteTagLength = zq_string_copy(m_remoteTag, sizeof(m_remoteTag), tag);
    m_remoteEpidLength = zq_string_copy(m_remoteEpid, sizeof(m_remoteEpid), epid);
}

void CallData::setRouteSet(const RecordRouteList* routes)
{
    // The stored set is replaced, not merged. Even an empty input marks it as stored, so
    // getCallInfo then reports an empty route set.
    m_routeSet.clear();
    for (uint32_t i = 0; i < routes->size(); ++i)
        m_routeSet.append((*routes)[i].line, (*routes)[i].lineLength, (*routes)[i].lr);
    m_routeSetStored = true;
}

void CallData::setReplaces(const char* callId, const char* toTag, const char* fromTag)
{
    zq_string_copy(m_replacesCallId, sizeof(m_replacesCallId), callId);
    zq_string_copy(m_replacesToTag, sizeof(m_replacesToTag), toTag);
    zq_string_copy(m_replacesFromTag, sizeof(m_replacesFromTag), fromTag);
}

void CallData::setSessionTimer(uint32_t interval, uint32_t minSe, bool refresherSet, bool localRefresher,
                               bool remoteSupports)
{
    // Values are stored as given; no check ties the interval to minSe.
    m_sessionInterval = interval;
    m_minSe = minSe;
    m_refresherSet = refresherSet;
    m_refresher = localRefresher;
    m_remoteSupportsTimers = remoteSupports;
}

void CallData::setRegistrationDomain(const char* domain)
{
    m_registrationDomainLength = zq_string_copy(m_registrationDomain, sizeof(m_registrationDomain), domain);
}

void CallData::setAcceptedContent(const char* accept)
{
    zq_string_copy(m_acceptedContent, sizeof(m_acceptedContent), accept);
}

void CallData::detachNetworkConnectionLocked()
{
    // The connection pointer is kept before setNetworkConnection(nullptr) clears the member, so it
    // can still be released afterwards.
    NetworkConnection* connection = m_networkConnection;
    if (connection == nullptr)
        return;
    setNetworkConnection(nullptr);
    // The last call of a dialog keeps a connection that the peer probes with OPTIONS.
    connection->release(true);
}

void CallData::setNetworkConnection(NetworkConnection* connection)
{
    // Callers must hold the stack's network-connection lock. Attaching the connection already held
    // does nothing.
    ZQ_FATAL_ASSERT(m_stack->networkConnectionsHeldHere());
    if (connection == m_networkConnection)
        return;
    // The old user registration is removed before a new one is added, so the call is never a user
    // of two connections at once.
    if (m_networkConnection != nullptr) {
        ZQ_FATAL_ASSERT(m_networkConnectionUser);
        m_networkConnectionUser->remove();
        m_networkConnectionUser = nullptr;
        m_networkConnection = nullptr;
    }
    if (connection != nullptr) {
        ZQ_FATAL_ASSERT(!m_networkConnectionUser);
        // addUser may return null. The call is then left with no connection rather than a
        // connection that does not list it as a user.
        m_networkConnectionUser = connection->addUser(this);
        if (m_networkConnectionUser != nullptr)
            m_networkConnection = connection;
    }
}

// A linear scan that guards the connection callbacks against transaction pointers that are no
// longer owned by this call.
bool CallData::hasLiveTransaction(const Transaction* transaction) const
{
    for (const Transaction* t : m_transactions)
        if (t == transaction)
            return true;
    return false;
}

void CallData::NetworkConnection_outgoingConnectionStatus(Transaction* transaction, bool success, bool flag)
{
    // Transaction events go only to a transaction still in this call's list. A stale pointer is
    // dropped without notice.
    if (transaction != nullptr) {
        if (hasLiveTransaction(transaction))
            transaction->outgoingConnectionStatus(success, flag);
        return;
    }
    // A failed connect for the call as a whole detaches it. The lock is taken here because
    // setNetworkConnection asserts it is held.
    if (!success) {
        m_stack->lockNetworkConnections(__FILE__, __LINE__);
        setNetworkConnection(nullptr);
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    }
}

void CallData::NetworkConnection_connectionClosed(Transaction* transaction, uint32_t cseq)
{
    if (transaction != nullptr) {
        // The close reaches the transaction only if its CSeq still equals the one the event was
        // raised for.
        if (hasLiveTransaction(transaction) && transaction->getCSeq() == cseq)
            transaction->connectionClosed();
        return;
    }
    // The dialog's next request finds or opens a connection again.
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    setNetworkConnection(nullptr);
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
}

void CallData::NetworkConnection_connectionDataTransmitted(Transaction* transaction)
{
    if (transaction != nullptr && hasLiveTransaction(transaction))
        transaction->connectionDataTransmitted();
}

// Dumps one call's state for diagnostics. Expiry fields of 0 print as 0 ms instead of being passed
// to msUntil.
void CallData::writeDebug(TextBuffer<char>* out) const
{
    out->printf("    Call ID: %s; identifier %p (created by %s)\n", m_callId, reinterpret_cast<void*>(m_handle),
                getMethodName(m_creatingMethod));
    out->printf("    State: %u   Descriptions: everSet:%u everReceived:%u\n", m_state, unsigned(m_everSet),
                unsigned(m_everReceived));
    out->printf("    Created outgoing: %u\n", unsigned(m_createdOutgoing));
    out->printf("    Endpoint Type: %u\n", m_callInformation.endpointType);
    if (m_callInformation.remoteUserAgent[0] != '\0')
        out->printf("    User agent : \"%s\"\n", m_callInformation.remoteUserAgent);
    out->printf("    Network traffic UDP : %u\n", unsigned(m_udpTraffic));
    out->printf("    Past communication addresses : %u\n", m_pastAddressCount);
    for (uint32_t i = 0; i < m_pastAddressCount; ++i)
        out->printf("      %u. address %#I\n", i + 1, &m_pastAddresses[i]);
    out->printf("\n");
    out->printf("    Dns rule : %u\n", unsigned(m_dnsRule));
    if (m_creatingMethod == METHOD_INVITE) {
        out->printf("    Timer: refresher:%u set:%u secs:%u supported:true remoteSupperted:%u\n",
                    unsigned(m_refresher), unsigned(m_refresherSet), m_sessionInterval,
                    unsigned(m_remoteSupportsTimers));
        out->printf("    ms_to_expiry:%L64u", m_sessionExpiry != 0 ? msUntil(m_sessionExpiry) : 0);
    } else {
        out->printf("    Not using session timers\n");
    }
    if (m_creatingMethod == METHOD_REGISTER)
        out->printf("    REGISTRATION - ms until refresh:%L64u\n",
                    m_registrationExpiry != 0 ? msUntil(m_registrationExpiry) : 0);
    if (m_creatingMethod == METHOD_SUBSCRIBE && m_createdOutgoing)
        out->printf("    SUBSCRIPTION - ms until outgoing refresh:%L64u\n",
                    m_subscriptionExpiry != 0 ? msUntil(m_subscriptionExpiry) : 0);
    // Width and precision are both set to the stored length, so exactly that many characters
    // print, padded, without depending on the terminator.
    out->printf("    Local URI: %*.*s; contact URI: %*.*s\n", int(m_localUriLineLength), int(m_localUriLineLength),
                m_localUriLine, int(m_localContactUriLength), int(m_localContactUriLength), m_localContactUri);
    out->printf("    Remote URI: %*.*s; contact URI: %*.*s\n", int(m_remoteUriLineLength),
                int(m_remoteUriLineLength), m_remoteUriLine, int(m_remoteContactUriLength),
                int(m_remoteContactUriLength), m_remoteContactUri);
    if (m_proxyInUse) {
        out->printf("    Proxy address in use: %s", m_proxyAddress);
        if (m_resolvedProxyPort != 0)
            out->printf(", resolved %#I:%u", &m_resolvedProxy, unsigned(m_resolvedProxyPort));
        out->printf("\n");
    }
    if (m_transactions.getLength() > 0) {
        // Letter t labels transaction timer t in the listing below.
        static const char kTimerLetters[TIMER_COUNT + 1] = "ABCDEFGHIJKLM";
        out->printf("    Open transactions:\n");
        for (const Transaction* transaction : m_transactions) {
            out->printf("      %p %s %s in %s state\n", static_cast<const void*>(transaction),
                        transaction->isServer() ? "server" : "client", getMethodName(transaction->getMethod()),
                        transaction_state_to_string(transaction->getState()));
            for (uint32_t t = 0; t < TIMER_COUNT; ++t) {
                const Transaction::TimerRecord& record = transaction->timerRecord(TransactionTimer(t));
                // Only timers that are armed and have not yet fired are listed, with the remaining
                // time floored at zero the same way msUntil does.
                if (record.armed && !record.fired) {
                    uint64_t now = zq_timer_now();
                    out->printf("        %c will fire in %L64ums  (%L64u, %L64u)\n", kTimerLetters[t],
                                record.expiry > now ? record.expiry - now : 0, record.expiry, now);
                }
            }
        }
    }
}

} // namespace Sip
