// Requests and responses that reach a call: new INVITEs and their registrar
// check, re-INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, UPDATE and the responses
// of the call's client transactions.
#include <cstring>

#include <openssl/evp.h>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_message/sip_peer_identification.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/registrar_provider.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// Counts a message as UDP only when it has a provider and that provider reports the UDP type, so a
// message with no provider is treated as not UDP. The result decides whether an INVITE may be a
// retransmission and sets m_udpTraffic for a new call.
bool arrivedOverUdp(const MessageData* message)
{
    return message->provider != nullptr &&
           message->provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP;
}

// Copies a length-counted text from the parsed message into a fixed buffer of size bytes via
// zq_string_copy, narrowing the message's 64-bit length to the 32-bit length that call takes.
void copyText(char* out, size_t size, const char* text, uint64_t length)
{
    zq_string_copy(out, size, text, uint32_t(length));
}

// A text without its leading "sip:".
const char* withoutSipScheme(const char* text)
{
    // The test ignores case, so "SIP:bob@host" becomes "bob@host"; "sips:bob@host" is left whole,
    // because its fourth character is 's' rather than ':'.
    return strncasecmp(text, "sip:", 4) == 0 ? text + 4 : text;
}
} // namespace

// A new INVITE is refused as too short only when the peer lists timer support and sent a
// Session-Expires value. The floor is Min-SE when present, otherwise 90. Example: Session-Expires
// 60 with no Min-SE gives 60 < 90, so true; Session-Expires 120 with Min-SE 180 gives 120 < 180,
// also true; Session-Expires 1800 alone gives false.
bool sessionExpiresIntervalTooLow(const MessageData* message)
{
    if (!message->supportedTimer || !message->sessionExpiresPresent)
        return false;
    uint32_t floor = message->minSePresent ? message->minSe : 90;
    return message->sessionExpires < floor;
}

// Creates a server transaction tied to this call and to the request's provider and connection,
// then gives it the request. The result may be null, so every caller tests it before responding.
Transaction* CallData::newServerTransaction(const MessageData* request)
{
    Transaction* transaction = Transaction::Create(m_stack, this, request->provider, request->connection);
    if (transaction != nullptr)
        transaction->setRequest(request);
    return transaction;
}

// Sends one final response and destroys the transaction straight away, so it never stays in
// m_transactions. It is used to answer a conflicting INVITE or OPTIONS while another INVITE is
// pending. If creation fails, no response is sent.
void CallData::answerWithTemporaryTransaction(const MessageData* request, unsigned short code)
{
    // Not kept by the call: it must not take over the dialog's tags.
    Transaction* transaction = Transaction::Create(m_stack, nullptr, request->provider, request->connection);
    if (transaction == nullptr)
        return;
    transaction->setRequest(request);
    transaction->sendResponse(code);
    transaction->destroy(__FILE__, __LINE__);
}

// Linear scan that returns the first server transaction whose method and CSeq number match and
// which is not terminated. ACK and CANCEL use it to find their INVITE, and UDP INVITE
// retransmissions are detected with it.
Transaction* CallData::liveServerTransaction(MESSAGE_METHOD method, uint32_t cseq) const
{
    for (Transaction* transaction : m_transactions) {
        if (transaction->isServer() && transaction->getMethod() == method && transaction->getCSeq() == cseq &&
            transaction->getState() != TRANSACTION_STATE_TERMINATED)
            return transaction;
    }
    return nullptr;
}

// Matches on the Via branch rather than on the CSeq, and only against server INVITE transactions
// that are still alive.
bool CallData::isRetransmittedInvite(const MessageData* message) const
{
    for (const Transaction* transaction : m_transactions) {
        if (transaction->isServer() && transaction->getMethod() == METHOD_INVITE &&
            transaction->getState() != TRANSACTION_STATE_TERMINATED && transaction->sameBranch(message))
            return true;
    }
    return false;
}

// Only client transactions that are not terminated are considered. Transaction::isThisTransaction
// decides whether the response belongs to one of them, and the first match wins.
Transaction* CallData::getTransactionForResponse(const MessageData* response) const
{
    for (Transaction* transaction : m_transactions) {
        if (!transaction->isServer() && transaction->getState() != TRANSACTION_STATE_TERMINATED &&
            transaction->isThisTransaction(response))
            return transaction;
    }
    return nullptr;
}

// Single entry point for everything routed to this call. It records the sender's address, warns
// about duplicates, updates the security flag and logs Record-Route overflow. It then dispatches
// on the method and finally offers any conference information to the provider.
void CallData::handleMessage(MessageData* message)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    storePastRemoteIpAddress(&message->remoteAddress);
    // The duplicate test only logs: a repeated INVITE or INFO is still dispatched below. The break
    // limits it to one warning per message.
    if (message->method == METHOD_INVITE || message->method == METHOD_INFO) {
        for (const Transaction* transaction : m_transactions) {
            if (transaction->isThisTransaction(message)) {
                if (logger != nullptr)
                    logger->messageWarning("SIP: Duplicate request (%u, %u)", unsigned(transaction->isServer()),
                                           unsigned(m_transactions.getLength()));
                break;
            }
        }
    }
    // One message that arrived neither over TLS nor flagged secure marks the whole call's
    // signalling as not secure. Here the flag can only be lowered, never raised back.
    bool overTls = message->provider != nullptr &&
                   message->provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS;
    if (!overTls && !message->secure)
        m_callInformation.secureSignalling = false;
    // The limit reported as max is the literal 32, while seen is the number of Record-Route lines
    // the parser counted.
    if (message->recordRouteOverflow && logger != nullptr)
        logger->messageError("$RED$unable to successfully parse all record-route lines (seen:%u, max:%u)",
                             message->recordRouteSeen, 32u);

    switch (message->method) {
    case METHOD_INVITE: handleInvite(message); break;
    case METHOD_ACK: handleAck(message); break;
    case METHOD_CANCEL: handleCancel(message); break;
    case METHOD_BYE: handleBye(message); break;
    case METHOD_INFO: handleInfo(message); break;
    case METHOD_OPTIONS: handleOptions(message); break;
    case METHOD_UPDATE: handleUpdate(message); break;
    case METHOD_RESPONSE: handleResponse(message); break;
    case METHOD_NEGOTIATE: {
        // Answered 405; the answer keeps the usage (and its connection) for a while.
        if (Transaction* transaction = newServerTransaction(message)) {
            transaction->setResponseCode(405);
            // The keepalive timer is armed before the 405 goes out, with 10000 as the timer value.
            transaction->setTimer(TIMER_NEGOTIATE_CONNECTION_KEEPALIVE, 10000);
            transaction->transmitGenericResponse();
        }
        break;
    }
    // The 200 is sent before the provider sees the message, so the response never depends on the
    // provider. Delivery happens only when the parser found an instant message in it.
    case METHOD_MESSAGE:
        if (Transaction* transaction = newServerTransaction(message))
            transaction->sendOk200(nullptr);
        if (message->instantMessage.present)
            m_provider->instantMessageReceived(m_userPointer, &message->instantMessage);
        break;
    // The server transaction is created first so that the 501 at the end can use it. When the
    // provider accepts a valid C3P body, the branch leaves without sending any response from here.
    case METHOD_SERVICE: {
        Transaction* transaction = newServerTransaction(message);
        if (message->bodyType == BODY_C3P && message->c3pMessageValid &&
            m_provider->c3pServiceMessageReceived(m_handle, &m_userPointer, &message->c3pMessage))
            break;
        // A call that was created for SERVICE and is still idle has nothing else to do, so it is
        // marked finished along with the 501.
        if (m_creatingMethod == METHOD_SERVICE && m_state == CALL_STATE_IDLE) {
            m_endRequested = true;
            m_state = CALL_STATE_FINISHED;
        }
        if (transaction != nullptr)
            transaction->sendResponse(501);
        break;
    }
    case METHOD_SUBSCRIBE: handleSubscribe(message); break;
    case METHOD_REFER: handleRefer(message); break;
    case METHOD_NOTIFY: handleNotify(message); break;
    default: break; // REGISTER, PRACK, BENOTIFY get no response
    }

    // Conference information from any method other than NOTIFY goes to the provider only for a
    // connected call that is not ending. A true return sets the message's pointer to null.
    if (message->method != METHOD_NOTIFY && message->conferenceInfo != nullptr && !m_endRequested &&
        m_state == CALL_STATE_CONNECTED &&
        m_provider->rfc4575conferenceInformationReceived(m_userPointer, message->conferenceInfo))
        message->conferenceInfo = nullptr;
}

// Returns true when the request has already been answered here or must be dropped, and false when
// the caller should go on. A UDP INVITE whose CSeq matches a live server INVITE is a
// retransmission and is dropped with no reply. Otherwise, an INVITE transaction still in progress
// makes this request answered at once: 500 when that pending INVITE is one we received, 491 when
// it is one we sent. Example: we sent a re-INVITE that is still Proceeding and the peer's INVITE
// crosses it, so the peer gets 491. OPTIONS passes through the same test.
bool CallData::handleInviteOrOptions(const MessageData* message)
{
    if (message->method == METHOD_INVITE && arrivedOverUdp(message) &&
        liveServerTransaction(METHOD_INVITE, message->cseqNumber) != nullptr)
        return true;
    for (const Transaction* transaction : m_transactions) {
        if (transaction->getMethod() != METHOD_INVITE)
            continue;
        TransactionState state = transaction->getState();
        if (state == TRANSACTION_STATE_TERMINATED)
            continue;
        // Relies on the order of TransactionState: every state up to and including PROCEEDING
        // counts as in progress. A server INVITE still retransmitting its 200 also counts.
        bool inProgress = state <= TRANSACTION_STATE_PROCEEDING ||
                          (transaction->isServer() && state == TRANSACTION_STATE_OK_RETRANSMIT);
        if (!inProgress)
            continue;
        answerWithTemporaryTransaction(message, transaction->isServer() ? 500 : 491);
        return true;
    }
    return false;
}

// Once handleInviteOrOptions has answered, the offer is freed and the message's pointer nulled, so
// nothing downstream sees a freed description. The call state then chooses the path: idle means a
// new call, connected means a re-INVITE, and any other state only refreshes the call information.
void CallData::handleInvite(MessageData* message)
{
    if (handleInviteOrOptions(message)) {
        SessionDescription::free(message->sessionDescription);
        message->sessionDescription = nullptr;
        return;
    }
    if (m_state == CALL_STATE_IDLE) {
        handleNewIncomingCall(message);
    } else if (m_state == CALL_STATE_CONNECTED) {
        handleReceivedReinvite(message);
    } else {
        fillInCallInformation(message);
        m_provider->callInformationChanged(m_userPointer);
    }
}

// Runs the checks on a new INVITE in order: transaction creation, session interval, offer
// usability, then the dialog setup. Any refusal marks the call ending and returns before the
// connection, URIs or route set are stored. If no transaction can be made, the call finishes
// without any response.
void CallData::handleNewIncomingCall(MessageData* message)
{
    Transaction* transaction = newServerTransaction(message);
    if (transaction == nullptr) {
        m_endRequested = true;
        m_state = CALL_STATE_FINISHED;
        return;
    }
    if (sessionExpiresIntervalTooLow(message)) {
        // The 422 is final: the INVITE ends here and the call goes back to
        // the pool once its ACK (or Timer H) closes the transaction.
        transaction->setState(TRANSACTION_STATE_COMPLETED, "sendResponse", __LINE__);
        transaction->sendSessionIntervalTooSmall422();
        m_endRequested = true;
        m_state = CALL_STATE_REJECTED;
        return;
    }
    // On a true return refuseUnusableOffer has already sent 488 and freed the offer, so only the
    // state changes remain.
    if (refuseUnusableOffer(message, transaction)) {
        m_endRequested = true;
        m_state = CALL_STATE_REJECTED;
        return;
    }

    // The connection is checked for a pending destroy and attached under the same lock, so the two
    // steps see the same state.
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    if (message->connection != nullptr && !message->connection->destroyRequested())
        setNetworkConnection(message->connection);
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);

    // For an incoming call the To URI is both our Contact and the local URI, and the From URI is
    // the remote one. Record-Route becomes the dialog's route set in the order received.
    setContactUri(message->toUri);
    setLocalUriLine(message->toUri);
    setRemoteUriLine(message->fromUri);
    setRouteSet(&message->recordRoute);

    CallEndpointType type = CALL_ENDPOINT_TYPE_OTHER;
    // identifyEndpoint fills the user-agent text and the endpoint type from the INVITE. The type
    // stays CALL_ENDPOINT_TYPE_OTHER when it recognises nothing.
    identifyEndpoint(message, true, m_callInformation.remoteUserAgent, sizeof(m_callInformation.remoteUserAgent),
                     &type, message->method);
    m_callInformation.endpointType = type;
    // Both case-insensitive substring tests must hit for m_morvatchTeEndpoint to be set; it is
    // never cleared here.
    if (zq_string_find_insensitive(m_callInformation.remoteUserAgent, "MORVATCH") != nullptr &&
        zq_string_find_insensitive(m_callInformation.remoteUserAgent, "(TE") != nullptr)
        m_morvatchTeEndpoint = true;
    if (type == CALL_ENDPOINT_TYPE_MICROSOFT)
        setEncrypted(true, true);
    else if (type == CALL_ENDPOINT_TYPE_QTB)
        m_rudEndpoint = true;

    // Only these identified peers get a conversation id computed and registered in the stack's
    // shared map.
    if (messageIdentifiedAsSkype(message) || messageIdentifiedAsLync(message, true))
        takeConversationId(message, transaction);

    // The A/V global session id is kept twice: once in the call information reported to the
    // provider, and once in m_avGlobalSessionId.
    copyText(m_callInformation.sessionId, sizeof(m_callInformation.sessionId), message->sessionId,
             message->sessionIdLength);
    copyText(m_callInformation.msFocusUri, sizeof(m_callInformation.msFocusUri), message->msFocusUri,
             message->msFocusUriLength);
    copyText(m_callInformation.avGlobalSessionId, sizeof(m_callInformation.avGlobalSessionId),
             message->avGlobalSessionId, message->avGlobalSessionIdLength);
    copyText(m_avGlobalSessionId, sizeof(m_avGlobalSessionId), message->avGlobalSessionId,
             message->avGlobalSessionIdLength);
    // Peer text 1 loses a leading "sip:" before it is stored, while peer text 2 is stored
    // unchanged.
    zq_string_copy(m_callInformation.peerIdentityUri, sizeof(m_callInformation.peerIdentityUri),
                   withoutSipScheme(message->peerTexts[1]));
    zq_string_copy(m_callInformation.peerIdentityMsFe, sizeof(m_callInformation.peerIdentityMsFe),
                   message->peerTexts[2]);
    // The From display name is taken only when the INVITE carries P-Asserted-Identity. The pending
    // flag is cleared only for a non-empty name, so an empty one can still be filled later by
    // fillInCallInformation or a 200.
    if (message->pAssertedIdentityCount > 0) {
        copyText(m_callInformation.remoteDisplayName, sizeof(m_callInformation.remoteDisplayName),
                 message->fromDisplayName, message->fromDisplayNameLength);
        if (m_callInformation.remoteDisplayName[0] != '\0')
            m_remoteDisplayNamePending = false;
    }

    handleSessionRefreshParameters(message);
    updateRemoteContactInformation(message);
    if (message->sessionDescription != nullptr)
        m_everReceived = true;
    if (arrivedOverUdp(message))
        m_udpTraffic = true;
    // Only an Allow header that is present and lacks UPDATE sets m_updateNotAllowed. A missing
    // Allow leaves it as it was.
    if (message->allowPresent && !message->allow[METHOD_UPDATE])
        m_updateNotAllowed = true;
    m_peerSupportsReplaces = message->supportedReplaces;

    // An accepted C3P INVITE becomes OFFERED straight away. It skips the registrar check, and no
    // 100 is sent from here. A C3P body that is not accepted falls through to the 486 below.
    if (message->bodyType == BODY_C3P) {
        if (message->c3pMessageValid &&
            m_provider->c3pInviteMessageReceived(m_handle, &m_userPointer, &message->c3pMessage)) {
            m_state = CALL_STATE_OFFERED;
            zq_string_copy(m_callInformation.requestUri, sizeof(m_callInformation.requestUri), message->requestUri);
            fillInCallInformation(message);
            m_provider->callInformationChanged(m_userPointer);
            return;
        }
    }
    // Builds the conference invitation for the provider. Peer identities 0 and 1 lose "sip:" and
    // identity 2 is kept as is. The domain is whatever follows the first '@' of the request URI;
    // with no '@' it stays empty, because the struct was value-initialised. Acceptance sends 100
    // and leaves the call OFFERED.
    if (message->bodyType == BODY_MS_CONF_INVITE && message->msConfInviteValid) {
        InboundMsConfInviteData invitation{};
        invitation.invitation = message->msConfInvite;
        copyText(invitation.fromDisplayName, sizeof(invitation.fromDisplayName), message->fromDisplayName,
                 message->fromDisplayNameLength);
        copyText(invitation.from, sizeof(invitation.from), message->fromUntouched, message->fromUntouchedLength);
        for (int i = 0; i < 3; ++i)
            zq_string_copy(invitation.peerIdentities[i], sizeof(invitation.peerIdentities[i]),
                           i < 2 ? withoutSipScheme(message->peerTexts[i]) : message->peerTexts[i]);
        zq_string_copy(invitation.requestUri, sizeof(invitation.requestUri), message->requestUri);
        if (const char* at = strchr(message->requestUri, '@'))
            zq_string_copy(invitation.requestUriDomain, sizeof(invitation.requestUriDomain), at + 1);
        invitation.traversal = message->traversal;
        if (m_provider->msConferenceInviteReceived(m_handle, &m_userPointer, &invitation)) {
            transaction->sendResponse(100);
            m_state = CALL_STATE_OFFERED;
            zq_string_copy(m_callInformation.requestUri, sizeof(m_callInformation.requestUri), message->requestUri);
            return;
        }
    }
    // Reached only when a C3P or conference body was refused or failed to parse. Such INVITEs
    // never go on to the ordinary offer path.
    if (message->bodyType == BODY_C3P || message->bodyType == BODY_MS_CONF_INVITE) {
        // Refused, or a body that did not parse.
        m_endRequested = true;
        m_state = CALL_STATE_REJECTED;
        transaction->sendResponse(486);
        SessionDescription::free(message->sessionDescription);
        message->sessionDescription = nullptr;
        return;
    }

    // The offer waits with the call for the registrar's verdict.
    m_incomingCall = IncomingCallInformation{};
    // The security flag is copied here, so a later plain message that lowers
    // m_callInformation.secureSignalling does not change what the incoming call reports.
    m_incomingCall.secureSignalling = m_callInformation.secureSignalling;
    m_incomingCall.localAddress = message->localAddress;
    m_incomingCall.localPort = message->localPort;
    m_incomingCall.traversal = message->traversal;
    // Ownership of the offer moves into m_incomingCall, and the message's pointer is nulled so the
    // message cannot free it as well.
    m_incomingCall.offer = message->sessionDescription;
    message->sessionDescription = nullptr;
    m_incomingCall.cseq = message->cseqNumber;
    // Clamps the number of resource priorities to the array size. Example: if the message carries
    // more than kMaxResourcePriorities, only the first kMaxResourcePriorities are copied, and the
    // count reports that many.
    uint32_t priorities = message->resourcePriorityCount < IncomingCallInformation::kMaxResourcePriorities
                              ? message->resourcePriorityCount
                              : IncomingCallInformation::kMaxResourcePriorities;
    for (uint32_t i = 0; i < priorities; ++i)
        m_incomingCall.resourcePriorities[i] = message->resourcePriority[i];
    m_incomingCall.resourcePriorityCount = uint16_t(priorities);
    m_incomingCall.requiresResourcePriority = message->requireResourcePriority;
    // The transaction is remembered so that continueIncomingInvite or challengeIncomingInvite can
    // answer it once the registrar decides. That may be now or from a later callback.
    m_incomingInvite = transaction;
    zq_string_copy(m_callInformation.requestUri, sizeof(m_callInformation.requestUri), message->requestUri);
    fillInCallInformation(message);
    checkForAuthenticationIfRegistrarIsPresent(message);
}

// Builds a conversation id from the SHA-1 of the To URI bytes followed by the From URI bytes.
// Swapping the two parties therefore gives a different id. If any hashing step fails, nothing is
// traced, stored or changed.
void CallData::takeConversationId(const MessageData* message, Transaction* transaction)
{
    transaction->transmissionTrace("new incoming call detected as lync or skype");
    transaction->transmissionTrace("    to is '%*.*s'", int(message->toUriLength), int(message->toUriLength),
                                   message->toUri);
    transaction->transmissionTrace("  from is '%*.*s'", int(message->fromUriLength), int(message->fromUriLength),
                                   message->fromUri);
    // Every leg of one conversation (the same two parties, whatever their
    // tags) produces the same id.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool hashed = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, message->toUri, size_t(message->toUriLength)) == 1 &&
                  EVP_DigestUpdate(context, message->fromUri, size_t(message->fromUriLength)) == 1 &&
                  EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
    EVP_MD_CTX_free(context);
    if (!hashed)
        return;
    // 41 bytes holds 40 hex digits for a 20-byte SHA-1 digest plus the terminator.
    char generated[41] = {};
    // Each snprintf writes two hex digits and a terminator that the next pass overwrites. Example:
    // digest byte 0x0a at i = 3 fills positions 6 and 7 with "0a". The loop stops after 20 bytes
    // whatever digestLength says.
    for (unsigned i = 0; i < digestLength && i < 20; ++i)
        snprintf(generated + 2 * i, 3, "%02x", digest[i]);
    transaction->transmissionTrace("generated conv-id is '%s'", generated);

    std::string original(message->msConversationId, size_t(message->msConversationIdLength));
    ZqMutex* mutex = m_stack->conversationIdMapMutex();
    // The mutex covers the lookup, the insert or count increment, and the copy out of the entry's
    // value. Another thread cannot change the entry between those steps.
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    auto* map = m_stack->conversationIdMap();
    transaction->transmissionTrace("consulting conv-id map (size : %u)", unsigned(map->size()));
    auto it = map->find(generated);
    bool mismatch = false;
    // The first leg stores the peer's own conversation id, or the generated id when the peer sent
    // none, with a count of 1. Later legs add a reference and adopt the stored value. A different
    // non-empty id from a later leg is only reported as a mismatch after the unlock.
    if (it == map->end()) {
        if (!original.empty())
            transaction->transmissionTrace("inserting into conversation id map (original '%s')", original.c_str());
        else
            transaction->transmissionTrace("inserting into conversation id map (original empty)");
        it = map->emplace(generated, SipStack::ConversationIdEntry{original.empty() ? generated : original, 1}).first;
    } else {
        transaction->transmissionTrace("found in conversation id map (original '%s')", it->second.value.c_str());
        ++it->second.references;
        mismatch = !original.empty() && original != it->second.value;
    }
    zq_string_copy(m_callInformation.conversationId, sizeof(m_callInformation.conversationId),
                   it->second.value.c_str());
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
    setGeneratedConversationId(generated);
    if (mismatch && m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageInfo("SIP: ms-conversation-id mismatch detected, attempting resolve...");
}

// Resumes a new INVITE after the registrar step. m_incomingInvite is cleared first, so a second
// call finds nothing to answer. If the transaction no longer exists, only the held offer is freed.
// Otherwise the offer is taken out of m_incomingCall before any branch, so each branch frees it or
// hands it on exactly once.
void CallData::continueIncomingInvite(bool authenticated)
{
    Transaction* transaction = m_incomingInvite;
    m_incomingInvite = nullptr;
    if (transaction == nullptr || !hasLiveTransaction(transaction)) {
        SessionDescription::free(m_incomingCall.offer);
        m_incomingCall.offer = nullptr;
        return;
    }
    m_incomingCall.authenticated = authenticated;
    SessionDescription* offer = m_incomingCall.offer;
    m_incomingCall.offer = nullptr;
    // A nonzero retry-after value from the provider refuses the call before the application is
    // asked, and passes that value to sendServiceUnavailable.
    if (const uint32_t retryAfter = m_provider->incomingCallRetryAfter()) {
        m_endRequested = true;
        m_state = CALL_STATE_REJECTED;
        transaction->sendServiceUnavailable(retryAfter);
        SessionDescription::free(offer);
        return;
    }
    IncomingCallInformation information = m_incomingCall;
    information.offer = offer;
    // The provider receives a copy of m_incomingCall that carries the offer. On refusal the call
    // is rejected with 486 and the stack frees the offer itself.
    if (m_provider->incomingCall(m_handle, &m_userPointer, &information)) {
        // The offer now belongs to the application.
        m_state = CALL_STATE_OFFERED;
        transaction->sendResponse(100);
        m_provider->callInformationChanged(m_userPointer);
        return;
    }
    m_endRequested = true;
    m_state = CALL_STATE_REJECTED;
    transaction->sendResponse(486);
    SessionDescription::free(offer);
}

// Used when the registrar wants credentials. The held offer is freed, a still-live INVITE gets
// sendUnauthorized, and the call is rejected whether or not a response could be sent.
void CallData::challengeIncomingInvite()
{
    Transaction* transaction = m_incomingInvite;
    m_incomingInvite = nullptr;
    SessionDescription::free(m_incomingCall.offer);
    m_incomingCall.offer = nullptr;
    if (transaction != nullptr && hasLiveTransaction(transaction))
        transaction->sendUnauthorized();
    m_endRequested = true;
    m_state = CALL_STATE_REJECTED;
}

// Requests the registrar does not cover, or a stack with no registrar, continue at once as
// unauthenticated. Otherwise the request starts an asynchronous check whose result comes back
// through a SipStack callback keyed by m_handle. If the check cannot even be started, the INVITE
// continues as unauthenticated here and now.
void CallData::checkForAuthenticationIfRegistrarIsPresent(const MessageData* message)
{
    RegistrarProvider* registrar = m_stack->getRegistrarProvider();
    if (registrar == nullptr || !registrar->coversRequest(message)) {
        continueIncomingInvite(false);
        return;
    }
    LoggingInterface* logger = m_stack->getLoggingInterface();
    // Credentials count as present only when the Authorization response field is non-empty. A
    // header with an empty response is looked up as if it had none.
    bool credentials = message->authorization.response[0] != '\0';
    if (credentials) {
        if (!registrar->authenticateDevice(message->fromUri, &message->authorization,
                                           &SipStack::registrarAuthenticationDone, m_handle)) {
            if (logger != nullptr)
                logger->messageWarning("Failed to look up SIP device auth in registrar - letting INVITE through as "
                                       "unauthenticated");
            continueIncomingInvite(false);
        }
        return;
    }
    if (!registrar->lookUpDevice(message->fromUri, &SipStack::registrarLookUpDone, m_handle)) {
        if (logger != nullptr)
            logger->messageWarning("Failed to look up SIP device in registrar - letting INVITE through as "
                                   "unauthenticated");
        continueIncomingInvite(false);
    }
}

// Returns false and does nothing when the stack finds the offer usable. Otherwise it logs the
// refusal, sends 488 with a Warning line when there is a transaction, and frees the offer. It
// returns true even when no transaction exists to carry the 488.
bool CallData::refuseUnusableOffer(MessageData* message, Transaction* transaction)
{
    char warning[384];
    char reason[256];
    if (!m_stack->offerRefusal(message, warning, sizeof(warning), reason, sizeof(reason)))
        return false;
    m_stack->logReceivedMessageRefusal(message, LOG_LEVEL_INFO, 488, reason);
    if (transaction != nullptr) {
        transaction->setWarningLine(warning);
        transaction->sendResponse(488);
    }
    SessionDescription::free(message->sessionDescription);
    message->sessionDescription = nullptr;
    return true;
}

// A refused re-INVITE leaves the state CONNECTED and the old session in place. An accepted one
// switches to REINVITE_RECEIVED and sends 100, then hands the new description to the provider. The
// route set is replaced only when the peer supports both the dialog route-set update and timers.
void CallData::handleReceivedReinvite(MessageData* message)
{
    Transaction* transaction = newServerTransaction(message);
    // A refused offer leaves the session as it was.
    if (refuseUnusableOffer(message, transaction))
        return;
    m_state = CALL_STATE_REINVITE_RECEIVED;
    if (message->supportedMsDialogRouteSetUpdate && message->supportedTimer)
        setRouteSet(&message->recordRoute);
    handleSessionRefreshParameters(message);
    updateRemoteContactInformation(message);
    if (message->sessionDescription != nullptr)
        m_everReceived = true;
    if (transaction != nullptr)
        transaction->sendResponse(100);
    SessionDescription* description = message->sessionDescription;
    message->sessionDescription = nullptr;
    NewSessionDescriptionParameters parameters{true, message->cseqNumber, METHOD_INVITE};
    // The overload with parameters is tried first. When it returns false, the same description is
    // passed to the overload that takes only the CSeq.
    if (!m_provider->newSessionDescription(m_userPointer, description, &parameters))
        m_provider->newSessionDescription(m_userPointer, description, message->cseqNumber);
    fillInCallInformation(message);
    m_provider->callInformationChanged(m_userPointer);
}

// Finds the INVITE by CSeq, then lets the call state decide what the ACK completes. A pending end
// sends BYE once the ACK is taken. In CONNECTED the ACK completes our 200 and may carry the
// answer. In REJECTED it closes a refused INVITE. After a re-INVITE answer it returns the call to
// CONNECTED.
void CallData::handleAck(MessageData* message)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    Transaction* transaction = liveServerTransaction(METHOD_INVITE, message->cseqNumber);
    if (transaction == nullptr) {
        if (logger != nullptr)
            logger->messageError("ACK received for unknown transaction");
        return;
    }
    if (m_byeOnAck) {
        m_byeOnAck = false;
        transaction->handleAck(message);
        m_endRequested = true;
        m_state = CALL_STATE_FINISHED;
        sendBye();
    } else if (m_state == CALL_STATE_CONNECTED) {
        // Late offer: when the INVITE had no description, our 200 carried the offer and the ACK
        // must carry the answer. An ACK without one, when nothing was ever received, ends the call
        // with the late-offer reason. That return skips the transaction cleanup at the end.
        if (message->sessionDescription != nullptr) {
            m_everReceived = true;
        } else if (!m_everReceived) {
            if (logger != nullptr)
                logger->messageError("ACK received with no session description late media call - ending call");
            m_state = CALL_STATE_FINISHED;
            transaction->setState(TRANSACTION_STATE_TERMINATED, "handleAck", __LINE__);
            reportCallEnded(CALL_DISCONNECT_REASON_LATE_OFFER_ACK_WITHOUT_SDP);
            return;
        }
        if (message->sessionIdLength > 0)
            copyText(m_callInformation.sessionId, sizeof(m_callInformation.sessionId), message->sessionId,
                     message->sessionIdLength);
        transaction->handleAck(message);
        SessionDescription* description = message->sessionDescription;
        message->sessionDescription = nullptr;
        m_provider->callAccepted(m_userPointer, description);
    } else if (m_state == CALL_STATE_REJECTED) {
        m_state = CALL_STATE_FINISHED;
        transaction->setState(TRANSACTION_STATE_TERMINATED, "handleAck", __LINE__);
    } else if (m_state == CALL_STATE_REINVITE_ANSWERED) {
        transaction->setState(TRANSACTION_STATE_TERMINATED, "handleAck", __LINE__);
        m_state = CALL_STATE_CONNECTED;
        SessionDescription* description = message->sessionDescription;
        message->sessionDescription = nullptr;
        m_provider->sessionDescriptionAccepted(m_userPointer, message->cseqNumber, description);
    } else {
        transaction->handleAck(message);
    }
    deleteTransactionsIfPossibleReal(__FILE__, __LINE__);
}

// A CANCEL with no matching live INVITE gets 481. A CANCEL that arrives after our 200 to the
// INVITE was fully sent still gets 200 but leaves the call up. Otherwise the INVITE is answered
// 487 and the CANCEL 200.
void CallData::handleCancel(const MessageData* message)
{
    Transaction* invite = liveServerTransaction(METHOD_INVITE, message->cseqNumber);
    if (invite == nullptr) {
        traceMessage(m_transactions.getLength() > 0 ? "Not cancelling a valid transaction"
                                                    : "Got a cancel with no transactions");
        if (Transaction* transaction = newServerTransaction(message))
            transaction->sendResponse(481);
        return;
    }
    if (invite->getState() == TRANSACTION_STATE_OK_RETRANSMIT && invite->responseCompletelySent()) {
        if (Transaction* transaction = newServerTransaction(message))
            transaction->sendOk200(nullptr);
        return;
    }
    invite->sendResponse(487);
    if (Transaction* transaction = newServerTransaction(message))
        transaction->sendOk200(nullptr);
    // An OFFERED call is reported as cancelled and a CONNECTED one as ended by BYE. In other
    // states, such as waiting on the registrar, the call is not reported here.
    if (m_state == CALL_STATE_OFFERED || m_state == CALL_STATE_CONNECTED) {
        CALL_DISCONNECT_REASON reason =
            m_state == CALL_STATE_OFFERED ? CALL_DISCONNECT_REASON_REMOTE_CANCEL : CALL_DISCONNECT_REASON_REMOTE_BYE;
        m_state = CALL_STATE_FINISHED;
        reportCallEnded(reason);
    }
}

// A C3P body is delivered before the 200. The call then finishes and is reported as ended by the
// remote side, whatever its state was.
void CallData::handleBye(const MessageData* message)
{
    if (message->bodyType == BODY_C3P && message->c3pMessageValid)
        m_provider->c3pMessageReceived(m_userPointer, &message->c3pMessage);
    if (Transaction* transaction = newServerTransaction(message))
        transaction->sendOk200(nullptr);
    m_state = CALL_STATE_FINISHED;
    reportCallEnded(CALL_DISCONNECT_REASON_REMOTE_BYE);
}

// An OFFERS request answered 500 or 491 by handleInviteOrOptions still attaches its connection to
// an idle call. Any other OPTIONS gets 200.
void CallData::handleOptions(const MessageData* message)
{
    if (handleInviteOrOptions(message)) {
        if (m_state == CALL_STATE_IDLE) {
            m_stack->lockNetworkConnections(__FILE__, __LINE__);
            if (message->connection != nullptr && !message->connection->destroyRequested())
                setNetworkConnection(message->connection);
            m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        }
        return;
    }
    if (Transaction* transaction = newServerTransaction(message))
        transaction->sendOk200(nullptr);
}

// Media-control bodies reach the provider and get 200. Valid C3P bodies get 202 and return early.
// Every other body is simply answered 200.
void CallData::handleInfo(const MessageData* message)
{
    Transaction* transaction = newServerTransaction(message);
    if (message->bodyType == BODY_MEDIA_CONTROL) {
        InboundMediaControlData data{message->mediaControl.pictureFastUpdate, message->mediaControl.pictureFreeze};
        m_provider->mediaControlDataReceived(m_userPointer, &data);
    } else if (message->bodyType == BODY_C3P && message->c3pMessageValid) {
        m_provider->c3pMessageReceived(m_userPointer, &message->c3pMessage);
        if (transaction != nullptr)
            transaction->sendResponse(202);
        return;
    }
    if (transaction != nullptr)
        transaction->sendOk200(nullptr);
}

// The session refresh parameters are applied before the body is examined. An UPDATE with a
// description, in a state past REJECTED by enum order, goes to the provider and no response is
// sent here. Otherwise the UPDATE is answered 200 at once and the session timer is refreshed when
// a refresher is known.
void CallData::handleUpdate(MessageData* message)
{
    Transaction* transaction = newServerTransaction(message);
    handleSessionRefreshParameters(message);
    if (message->sessionDescription != nullptr && m_state > CALL_STATE_REJECTED) {
        m_everReceived = true;
        m_state = CALL_STATE_UPDATE_RECEIVED;
        SessionDescription* description = message->sessionDescription;
        message->sessionDescription = nullptr;
        NewSessionDescriptionParameters parameters{true, message->cseqNumber, METHOD_UPDATE};
        if (!m_provider->newSessionDescription(m_userPointer, description, &parameters))
            m_provider->newSessionDescription(m_userPointer, description, message->cseqNumber);
    } else {
        if (transaction != nullptr)
            transaction->sendOk200(nullptr);
        if (useSessionTimers() && m_refresherSet)
            refreshSessionTimerExpiry();
    }
    fillInCallInformation(message);
    m_provider->callInformationChanged(m_userPointer);
}

// Sorts the response by status class. Example: 183 goes to handleProvisional, 486 to
// handleFailure, and 299 to handleSuccess plus the dialog update for a calling, connected or
// re-inviting call. Codes below 100 or from 700 up are only logged. Transactions that can be
// removed are cleaned up on every path except the unmatched one.
void CallData::handleResponse(MessageData* message)
{
    Transaction* transaction = getTransactionForResponse(message);
    traceMessage("handle response %u transaction:%p responseCode:%u", unsigned(message->statusCode),
                 static_cast<void*>(transaction), unsigned(message->statusCode));
    if (transaction == nullptr) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageWarning("Received unexpected response/ACK for existing call");
        return;
    }
    if (message->bodyType == BODY_C3P && message->c3pMessageValid)
        m_provider->c3pMessageReceived(m_userPointer, &message->c3pMessage);
    uint32_t status = message->statusCode;
    if (status >= 100 && status < 200) {
        transaction->handleProvisional(message);
    } else if (status >= 200 && status < 300) {
        transaction->handleSuccess(message);
        if (m_state == CALL_STATE_CALLING || m_state == CALL_STATE_CONNECTED || m_state == CALL_STATE_REINVITING)
            handleDialogSuccessResponse(message);
    } else if (status >= 300 && status < 400) {
        transaction->handleRedirect(message);
    } else if (status >= 400 && status < 700) {
        transaction->handleFailure(message);
    } else if (m_stack->getLoggingInterface() != nullptr) {
        m_stack->getLoggingInterface()->messageError("Bad response code %u", status);
    }
    deleteTransactionsIfPossibleReal(__FILE__, __LINE__);
}

// The proxy address is reset for every 2xx, but the dialog data is taken only from exactly 200. As
// the side that sent the request, we read the local URI from From and the remote URI from To.
void CallData::handleDialogSuccessResponse(const MessageData* response)
{
    resetProxyAddress();
    if (response->statusCode != 200)
        return;
    copyText(m_callInformation.localUri, sizeof(m_callInformation.localUri), response->fromUri,
             response->fromUriLength);
    copyText(m_callInformation.remoteUri, sizeof(m_callInformation.remoteUri), response->toUri, response->toUriLength);
    // A 200 to INVITE replaces the peer's Replaces support outright. A 200 to any other request
    // can only turn it on.
    if (response->cseqMethod == METHOD_INVITE)
        m_peerSupportsReplaces = response->supportedReplaces;
    else if (response->supportedReplaces)
        m_peerSupportsReplaces = true;
    if (m_callInformation.remoteUserAgent[0] == '\0') {
        CallEndpointType type = CALL_ENDPOINT_TYPE_OTHER;
        identifyEndpoint(response, false, m_callInformation.remoteUserAgent,
                         sizeof(m_callInformation.remoteUserAgent), &type, response->cseqMethod);
        m_callInformation.endpointType = type;
    }
    // The To display name is preferred. Failing that, the first Contact's display name is used,
    // and the pending flag is cleared only once something non-empty is stored.
    if (m_remoteDisplayNamePending) {
        if (response->toDisplayNameLength > 0)
            copyText(m_callInformation.remoteDisplayName, sizeof(m_callInformation.remoteDisplayName),
                     response->toDisplayName, response->toDisplayNameLength);
        else if (response->contactCount > 0)
            zq_string_copy(m_callInformation.remoteDisplayName, sizeof(m_callInformation.remoteDisplayName),
                           response->contacts[0].displayName);
        if (m_callInformation.remoteDisplayName[0] != '\0')
            m_remoteDisplayNamePending = false;
    }
    if (response->remotePartyIdUriLength > 0) {
        copyText(m_callInformation.rpidUri, sizeof(m_callInformation.rpidUri), response->remotePartyIdUri,
                 response->remotePartyIdUriLength);
        copyText(m_callInformation.rpidDisplayName, sizeof(m_callInformation.rpidDisplayName),
                 response->remotePartyIdDisplayName, response->remotePartyIdDisplayNameLength);
    }
    if (response->sessionIdLength > 0)
        copyText(m_callInformation.sessionId, sizeof(m_callInformation.sessionId), response->sessionId,
                 response->sessionIdLength);
    if (response->locusLength > 0)
        copyText(m_callInformation.locus, sizeof(m_callInformation.locus), response->locus, response->locusLength);
    // INVITE and UPDATE answers overwrite the vendor call-info state. Other answers can only
    // switch support on, and change the security status only when it is not NONE.
    bool supportedBefore = m_callInformation.peerSupportsVendorCallInfo;
    if (response->cseqMethod == METHOD_INVITE || response->cseqMethod == METHOD_UPDATE) {
        m_callInformation.peerSupportsVendorCallInfo = response->vexinCallInfo;
        m_callInformation.peerSecurityStatus = response->vexinCallSecurity;
    } else if (response->vexinCallInfo) {
        m_callInformation.peerSupportsVendorCallInfo = true;
        if (response->vexinCallSecurity != VEXIN_CALL_SECURITY_NONE)
            m_callInformation.peerSecurityStatus = response->vexinCallSecurity;
    }
    m_provider->callInformationChanged(m_userPointer);
    // A peer that has just begun to understand our security status hears it.
    if (!supportedBefore && m_callInformation.peerSupportsVendorCallInfo &&
        m_localSecurityStatus != VEXIN_CALL_SECURITY_NONE) {
        // A re-INVITE is chosen only when UPDATE is not allowed and the provider agrees to perform
        // one. In every other case an UPDATE is created and sent.
        bool reinvite = m_updateNotAllowed &&
                        m_provider->callShouldPerformReinvite(m_userPointer, CALL_REINVITE_REASON_SECURITY_STATUS);
        if (!reinvite) {
            if (Transaction* update = createTransaction()) {
                update->generateRequest();
                update->sendUpdate();
            }
        }
    }
    // Session-timer parameters from INVITE or UPDATE answers are applied first. The expiry is
    // refreshed only when timers are in use, a refresher is set and the interval is nonzero.
    if (response->cseqMethod == METHOD_INVITE || response->cseqMethod == METHOD_UPDATE) {
        handleSessionRefreshParameters(response);
        if (response->allowPresent && !response->allow[METHOD_UPDATE])
            m_updateNotAllowed = true;
        traceMessage("timer state 200OK: m_refresherSet:%u m_refresher:%u refresher_uac:%u", unsigned(m_refresherSet),
                     unsigned(m_refresher), unsigned(response->refresherUac));
        if (useSessionTimers() && m_refresherSet && m_sessionInterval != 0)
            refreshSessionTimerExpiry();
    }
}

// Signals a flow failure to the provider at most once per call. The flag is set only when the
// provider agrees to re-INVITE, so after a refusal a later failure asks again.
void CallData::handleFlowFailedResponse()
{
    if (m_flowFailureSignalled)
        return;
    if (m_provider->callShouldPerformReinvite(m_userPointer, CALL_REINVITE_REASON_FLOW_FAILED)) {
        m_flowFailureSignalled = true;
        m_routeSetStored = false;
    } else if (m_stack->getLoggingInterface() != nullptr) {
        m_stack->getLoggingInterface()->messageWarning("unable to signal flow failure to application");
    }
}

// Seen from the receiving side, To gives the local URI and From the remote one. The From display
// name is used only while the name is still pending and non-empty.
void CallData::fillInCallInformation(const MessageData* message)
{
    copyText(m_callInformation.localUri, sizeof(m_callInformation.localUri), message->toUri, message->toUriLength);
    copyText(m_callInformation.remoteUri, sizeof(m_callInformation.remoteUri), message->fromUri,
             message->fromUriLength);
    if (m_remoteDisplayNamePending && message->fromDisplayNameLength > 0) {
        copyText(m_callInformation.remoteDisplayName, sizeof(m_callInformation.remoteDisplayName),
                 message->fromDisplayName, message->fromDisplayNameLength);
        m_remoteDisplayNamePending = false;
    }
    if (message->remotePartyIdUriLength > 0) {
        copyText(m_callInformation.rpidUri, sizeof(m_callInformation.rpidUri), message->remotePartyIdUri,
                 message->remotePartyIdUriLength);
        copyText(m_callInformation.rpidDisplayName, sizeof(m_callInformation.rpidDisplayName),
                 message->remotePartyIdDisplayName, message->remotePartyIdDisplayNameLength);
    }
    bool indication = message->vexinCallInfo;
    // INVITE and UPDATE messages overwrite the vendor call-info state. Other methods can only
    // switch support on and change the security status.
    if (message->cseqMethod == METHOD_INVITE || message->cseqMethod == METHOD_UPDATE) {
        m_callInformation.peerSupportsVendorCallInfo = indication;
        m_callInformation.peerSecurityStatus = message->vexinCallSecurity;
    } else if (indication) {
        m_callInformation.peerSupportsVendorCallInfo = true;
        if (message->vexinCallSecurity != 3)
            m_callInformation.peerSecurityStatus = message->vexinCallSecurity;
    }
}

// The first Contact URI is used when present and non-empty, otherwise the To URI. The contact
// parameters are replaced every time, even when no Contact was present.
void CallData::updateRemoteContactInformation(const MessageData* message)
{
    if (message->contactCount > 0 && message->contacts[0].uri[0] != '\0')
        setRemoteContactUri(message->contacts[0].uri);
    else
        setRemoteContactUri(message->toUri);
    m_remoteContactParameters = message->contactParameters;
}

} // namespace Sip
