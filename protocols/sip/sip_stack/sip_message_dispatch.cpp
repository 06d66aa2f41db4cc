// Entry of every complete received message: routing to the registrar, to a
// call, or an answer without any call; the datagram receive path; the
// registrar's answers and its checks of incoming INVITEs.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_message/sip_message_checks.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/registrar_provider.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// Size of the two stack scratch buffers in dataReceived, one for the SIP parser and one for the
// SDP parser.
constexpr size_t kDatagramScratchSize = 512;

// The first 8 characters and "..." when the text is longer than that.
void shortened(char* out, size_t size, const char* text, bool atEight)
{
    // With atEight set, text of exactly 8 characters also gets the suffix. The callers' 16-byte
    // buffers hold the 11 characters plus the terminator. Example: a 12-character Call-ID becomes
    // its first 8 characters followed by "...".
    size_t length = strlen(text);
    if (length > 8 || (atEight && length == 8))
        snprintf(out, size, "%.8s...", text);
    else
        snprintf(out, size, "%s", text);
}
} // namespace

// Answers through a one-off transaction that no call owns, destroyed right after the send. A
// failed Create sends nothing. The codes 422, 200 and 401 each have their own sender on
// Transaction; any other code goes through sendResponse.
void SipStack::answerWithoutCall(const MessageData* message, unsigned short code, const char* phrase)
{
    Transaction* transaction = Transaction::Create(this, nullptr, message->provider, message->connection);
    if (transaction == nullptr)
        return;
    transaction->setRequest(message);
    // A null phrase leaves the transaction's own phrase for the code.
    if (phrase != nullptr)
        transaction->setResponseString(phrase);
    if (code == 422)
        transaction->sendSessionIntervalTooSmall422();
    else if (code == 200)
        transaction->sendOk200(nullptr);
    else if (code == 401)
        transaction->sendUnauthorized();
    else
        transaction->sendResponse(code);
    transaction->destroy(__FILE__, __LINE__);
}

// Ends this code's use of a call: deleted when safeToDestroy allows it, released otherwise. Every
// place in these files that obtains a call ends through this.
void SipStack::finishWithCall(CallData* call)
{
    if (call->safeToDestroy())
        deleteCall(call);
    else
        releaseCall(call);
}

void SipStack::describeReceivedMessage(const MessageData* message, char* out, size_t size)
{
    // Only stream messages carry a connection, and dataReceived sets it to null, so datagrams read
    // as UDP; a stream reads as TLS when its provider's type says so and as TCP otherwise.
    const char* transport = "UDP";
    if (message->provider != nullptr && message->connection != nullptr)
        transport = message->provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS ? "TLS" : "TCP";
    char what[96];
    if (message->method == METHOD_RESPONSE && message->checks.statusBad)
        snprintf(what, sizeof(what), "malformed response");
    else if (message->method == METHOD_RESPONSE)
        snprintf(what, sizeof(what), "%u response", unsigned(message->statusCode));
    else
        snprintf(what, sizeof(what), "%.63s request", message->methodName[0] ? message->methodName : "empty");
    // The address is written here: loggers format with the C library.
    char peer[64];
    zq_sprintf(peer, sizeof(peer), "%#I:%u", &message->remoteAddress, unsigned(message->remotePort));
    snprintf(out, size, "%s from %s over %s, Call-ID '%.127s'", what, peer, transport,
             message->callId[0] ? message->callId : "-");
}

// Nothing is logged without a logger. Status 0 reads as "dropped"; any other value as "answered
// <status>".
void SipStack::logReceivedMessageRefusal(const MessageData* message, LOG_LEVEL level, unsigned status,
                                         const char* reason)
{
    if (m_logger == nullptr)
        return;
    char answer[24];
    if (status != 0)
        snprintf(answer, sizeof(answer), "answered %u", status);
    else
        snprintf(answer, sizeof(answer), "dropped");
    char description[320];
    describeReceivedMessage(message, description, sizeof(description));
    m_logger->messageLog(level, "SIP: %s %s: %s", answer, description, reason);
}

void SipStack::refuseWithoutCall(const MessageData* message, unsigned short code, const char* reason)
{
    logReceivedMessageRefusal(message, LOG_LEVEL_INFO, code, reason);
    // The reason goes only to the log; the answer carries the code's default phrase.
    answerWithoutCall(message, code, nullptr);
}

// Returns true and writes a Warning value such as 399 <host> "empty SDP body" when the offer is
// refused. It returns false with nothing written when no check is installed, reasonSize is 0, the
// check accepts the parsed description, or the body is neither parsed SDP nor declared SDP. A
// declared SDP body that failed to parse is refused without calling the check.
bool SipStack::offerRefusal(const MessageData* message, char* warning, size_t size, char* reason, size_t reasonSize)
{
    if (m_offerCheck == nullptr || reasonSize == 0)
        return false;
    reason[0] = '\0';
    if (message->sessionDescription != nullptr) {
        if (m_offerCheck(m_offerCheckUser, message->sessionDescription, reason, reasonSize))
            return false;
    } else if (message->bodyType == BODY_SDP) {
        snprintf(reason, reasonSize, message->contentLength == 0 ? "empty SDP body" : "SDP does not parse");
    } else {
        return false; // no offer: the answer will carry ours
    }
    // The reason goes into a quoted string.
    for (char* p = reason; *p != '\0'; ++p)
        if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20)
            *p = '\'';
    char host[64];
    // The warn-agent is the local address the message arrived on, bracketed for IPv6, with a fixed
    // name for any other address type.
    if (message->localAddress.type == IpAddress::IP_ADDRESS_V6)
        zq_sprintf(host, sizeof(host), "[%#I]", &message->localAddress);
    else if (message->localAddress.type == IpAddress::IP_ADDRESS_V4)
        zq_sprintf(host, sizeof(host), "%#I", &message->localAddress);
    else
        snprintf(host, sizeof(host), "quenda");
    snprintf(warning, size, "399 %s \"%s\"", host, reason);
    return true;
}

// The order decides the answer: failed checks, then unserved methods, then presence SUBSCRIBE
// while presence is off, then REGISTER to the registrar, then a call found or created for the
// message, and only otherwise the out-of-call answers.
void SipStack::handleCompleteMessage(MessageData* message)
{
    // The observer sees every message, including those refused below.
    if (m_messageObserver != nullptr)
        m_messageObserver(m_messageObserverContext, message);
    const MessageCheck check = checkReceivedMessage(*message);
    if (check.verdict != MESSAGE_SOUND) {
        logReceivedMessageRefusal(message, LOG_LEVEL_INFO, check.status, check.reason);
        // Only MESSAGE_ANSWER refusals get an answer, with the check's reason as the phrase; any
        // other unsound verdict is logged and dropped.
        if (check.verdict == MESSAGE_ANSWER)
            answerWithoutCall(message, check.status, check.reason);
    } else if (message->method == METHOD_NONE) {
        refuseWithoutCall(message, 405, "method not served");
    } else if (message->method == METHOD_SUBSCRIBE && !m_presenceSupport &&
               strncasecmp(message->event, "presence", sizeof(message->event)) == 0) {
        refuseWithoutCall(message, 405, "presence not served");
    } else if (message->method == METHOD_REGISTER) {
        handleRegisterMessage(message);
    } else if (CallData* call = findOrCreateCall(message)) {
        call->handleMessage(message);
        finishWithCall(call);
    } else {
        handleOutOfCallMessage(message);
    }
    // A description nobody took goes with the message.
    SessionDescription::free(message->sessionDescription);
    message->sessionDescription = nullptr;
}

void SipStack::handleOutOfCallMessage(MessageData* message)
{
    switch (message->method) {
    // From handleCompleteMessage, an INVITE arrives here when findOrCreateCall gave no call. The
    // answer is 486 with the count in the phrase, e.g. "maximum number of SIP calls reached: 200".
    case METHOD_INVITE: {
        char phrase[64];
        snprintf(phrase, sizeof(phrase), "maximum number of SIP calls reached: %u", m_callCount);
        logReceivedMessageRefusal(message, LOG_LEVEL_INFO, 486, phrase);
        answerWithoutCall(message, 486, phrase);
        return;
    }
    case METHOD_ACK:
    case METHOD_RESPONSE:
        // Never answered: neither has a transaction here. The line says what came and from where.
        if (m_logger != nullptr) {
            char description[320];
            describeReceivedMessage(message, description, sizeof(description));
            m_logger->messageInfo("Received unexpected response/ACK for unknown call: %s", description);
        }
        return;
    case METHOD_OPTIONS: {
        // A too-low Session-Expires wins even in quiescent mode and gets 422. Otherwise quiescent
        // mode answers 503 and normal service 200.
        unsigned short code = sessionExpiresIntervalTooLow(message) ? 422 : m_quiescentMode ? 503 : 200;
        answerWithoutCall(message, code, nullptr);
        if (m_logOptionsAnswers && m_logger != nullptr)
            m_logger->messageInfo("SIP OPTIONS response %u", unsigned(code));
        return;
    }
    case METHOD_NEGOTIATE: refuseWithoutCall(message, 488, "no call to negotiate"); return;
    default: {
        if (m_logger != nullptr) {
            char callId[16];
            char uri[16];
            // The Call-ID is cut after 8 characters and the Request-URI at 8 or more; an empty
            // Request-URI logs as ''.
            shortened(callId, sizeof(callId), message->callId, false);
            if (message->requestUriLength > 0)
                shortened(uri, sizeof(uri), message->requestUri, true);
            else
                uri[0] = '\0';
            char peer[64];
            zq_sprintf(peer, sizeof(peer), "%#I:%u", &message->remoteAddress, unsigned(message->remotePort));
            m_logger->messageInfo("Received '%s' SIP request for unknown call id '%s' - '%s' from %s",
                                  getMethodName(message->method), callId, uri, peer);
        }
        // 481 tells the peer that the call or transaction it names does not exist here.
        answerWithoutCall(message, 481, nullptr);
        return;
    }
    }
}

void SipStack::handleRegisterMessage(MessageData* message)
{
    // REGISTER is refused with 405 unless a registrar is installed and claims the request.
    if (m_registrarProvider == nullptr || !m_registrarProvider->coversRequest(message)) {
        refuseWithoutCall(message, 405, "no registrar serves it");
        return;
    }
    // An unsupported Require extension gets 420 before the registrar sees the request.
    if (message->requireUnsupported) {
        refuseWithoutCall(message, 420, "Bad Extension");
        return;
    }
    passRegisterMessageToRegistrar(message);
}

void SipStack::passRegisterMessageToRegistrar(MessageData* message)
{
    // Without an Authorization response the request is challenged with 401 at once, and the
    // registrar is not consulted.
    if (message->authorization.response[0] == '\0') {
        if (m_logger != nullptr)
            m_logger->messageInfo("reject REGISTER message since no authorization header was supplied");
        answerWithoutCall(message, 401, nullptr);
        return;
    }
    Transaction* transaction = Transaction::Create(this, nullptr, message->provider, message->connection);
    if (transaction == nullptr)
        return;
    transaction->setRequest(message);
    // The registrar gets copies of the fields it needs; on the datagram path the message itself is
    // freed as soon as dispatch returns.
    RegistrationRequest* request = new (std::nothrow) RegistrationRequest();
    if (request == nullptr) {
        transaction->sendResponse(500);
        transaction->destroy(__FILE__, __LINE__);
        return;
    }
    zq_string_copy(request->requestUri, sizeof(request->requestUri), message->requestUri);
    zq_string_copy(request->toUri, sizeof(request->toUri), message->toUri);
    request->authorization = message->authorization;
    // At most four contacts pass: a REGISTER with six Contact headers passes its first four.
    request->contactCount = message->contactCount < 4 ? message->contactCount : 4;
    for (uint16_t i = 0; i < request->contactCount; ++i)
        request->contacts[i] = message->contacts[i];
    zq_string_copy(request->callId, sizeof(request->callId), message->callId);
    request->cseq = message->cseqNumber;
    request->expiresPresent = message->expiresPresent;
    request->expires = message->expires;
    request->transaction = transaction;
    // On the list before the registrar sees it: its answer may come at once.
    {
        std::lock_guard<std::mutex> guard(m_pendingRegistrationsMutex);
        m_pendingRegistrations.push_back(transaction);
    }
    // True means the registrar took the request and will answer through sendResponse, which
    // removes the transaction from the list.
    if (m_registrarProvider->passRegistration(request))
        return;
    // The refusal path takes the transaction back off the list. If sendResponse already removed
    // it, that path answered and destroyed it, so only the request is freed here.
    bool stillPending = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingRegistrationsMutex);
        for (auto it = m_pendingRegistrations.begin(); it != m_pendingRegistrations.end();) {
            if (*it == transaction) {
                it = m_pendingRegistrations.erase(it);
                stillPending = true;
            } else {
                ++it;
            }
        }
    }
    delete request;
    if (stillPending) {
        transaction->sendResponse(500);
        transaction->destroy(__FILE__, __LINE__);
    }
}

void SipStack::sendResponse(RegistrationResponse* response)
{
    if (response == nullptr) {
        if (m_logger != nullptr)
            m_logger->messageError("callback from registrar without response");
        return;
    }
    // Only a transaction still on the pending list is answered. Removing it under the mutex makes
    // exactly one of this method and the refusal path answer and destroy it.
    Transaction* transaction = response->transaction;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingRegistrationsMutex);
        for (auto it = m_pendingRegistrations.begin(); it != m_pendingRegistrations.end();) {
            if (*it == transaction) {
                it = m_pendingRegistrations.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
    }
    if (!found) {
        if (m_logger != nullptr)
            m_logger->messageError("callback from registrar without invalid transaction reference");
        // The response goes back to its owner whether or not a transaction was found.
        if (response->owner != nullptr)
            response->owner->responseUsed(response);
        return;
    }
    // 200 carries the registered contact and expiry, 401 becomes a challenge, and 423 carries the
    // minimum expiry. Any unlisted code sends nothing, but the transaction is still destroyed.
    switch (response->statusCode) {
    case 200:
        transaction->setRegisteredContact(response->registeredContact);
        transaction->setRegisteredExpiresValue(response->expires);
        transaction->sendResponse(200);
        break;
    case 400:
    case 403:
    case 404:
    case 500: transaction->sendResponse(uint16_t(response->statusCode)); break;
    case 401: transaction->sendUnauthorized(); break;
    case 423: transaction->sendIntervalTooBrief(response->minExpires); break;
    default: break;
    }
    transaction->destroy(__FILE__, __LINE__);
    if (response->owner != nullptr)
        response->owner->responseUsed(response);
}

// The identifier is a transaction's address. It is echoed back while that transaction is pending
// and 0 once it has been answered or taken back.
uint64_t SipStack::registerTransactionForIdentifier(uint64_t identifier)
{
    std::lock_guard<std::mutex> guard(m_pendingRegistrationsMutex);
    for (Transaction* transaction : m_pendingRegistrations)
        if (reinterpret_cast<uint64_t>(transaction) == identifier)
            return identifier;
    return 0;
}

size_t SipStack::pendingRegistrations()
{
    std::lock_guard<std::mutex> guard(m_pendingRegistrationsMutex);
    return m_pendingRegistrations.size();
}

// Finds the call again by its handle, and a call that has ended meanwhile is ignored. Success
// continues the INVITE with true; failure challenges it.
void SipStack::registrarAuthenticationDone(SipStack* stack, uint64_t handle, bool authenticated)
{
    LoggingInterface* logger = stack->m_logger;
    if (logger != nullptr) {
        if (authenticated)
            logger->messageInfo("Device authenticated successfully");
        else
            logger->messageWarning("Device could not authenticate");
    }
    CallData* call = stack->getCall(handle);
    if (call == nullptr)
        return;
    if (authenticated)
        call->continueIncomingInvite(true);
    else
        call->challengeIncomingInvite();
    stack->finishWithCall(call);
}

// mustAuthenticate challenges the INVITE; otherwise it continues with false, whereas a completed
// authentication passes true.
void SipStack::registrarLookUpDone(SipStack* stack, uint64_t handle, bool mustAuthenticate)
{
    if (mustAuthenticate && stack->m_logger != nullptr)
        stack->m_logger->messageInfo("Device has to authenticate");
    CallData* call = stack->getCall(handle);
    if (call == nullptr)
        return;
    if (mustAuthenticate)
        call->challengeIncomingInvite();
    else
        call->continueIncomingInvite(false);
    stack->finishWithCall(call);
}

void SipStack::dataReceived(NetworkDatagramProvider* provider, const IpAddress* remote, unsigned short remotePort,
                            const IpAddress* local, unsigned short localPort, const char* data, unsigned long length)
{
    // The record is large: one per datagram from the heap rather than the stack frame.
    std::unique_ptr<MessageData> message(new (std::nothrow) MessageData());
    if (!message)
        return;
    char scratch[kDatagramScratchSize];
    SipParser parser(this, scratch, sizeof(scratch), message.get());
    size_t consumed = 0;
    bool complete = false;
    bool parsed = parser.parse(data, length, &consumed, &complete);
    // A parse failure, an incomplete message or an empty Call-ID drops the datagram without any
    // answer.
    if (!parsed || !complete || message->callId[0] == '\0') {
        printf("Rx datagram parsing failed\n");
        return;
    }

    // consumed covers the start line and headers, so the body is what follows. held may exceed
    // Content-Length, and only contentLength bytes are parsed.
    const char* body = data + consumed;
    size_t held = length - consumed;
    uint32_t contentLength = message->contentLength;
    if (message->bodyType == BODY_SDP && contentLength > 0) {
        // Example: consumed 400, Content-Length 300 and length 600 leave held 200 < 300, so the
        // SDP is marked truncated and not parsed.
        if (held < contentLength) {
            if (m_logger)
                m_logger->messageError("truncated SDP received in UDP SIP message (%u+%u > %u)",
                                       static_cast<unsigned>(consumed), contentLength,
                                       static_cast<unsigned>(length));
            message->bodyTruncated = true;
        } else {
            char sdpScratch[kDatagramScratchSize];
            SdpParser sdp(sdpScratch, sizeof(sdpScratch), m_sdpParserLogger);
            if (sdp.writeData(body, contentLength))
                message->sessionDescription = sdp.getSessionDescription();
            else if (m_logger)
                m_logger->messageError("failed to parse SDP received in UDP SIP message");
        }
    } else if (message->bodyType == BODY_MEDIA_CONTROL && contentLength > 0) {
        MediaControlParser mediaControl;
        bool whole = held >= contentLength;
        // A partial media-control body is still fed, with final false, but its data is read only
        // when all Content-Length bytes arrived.
        mediaControl.processData(body, whole ? contentLength : held, whole);
        if (whole)
            message->mediaControlValid = mediaControl.getMediaControlData(&message->mediaControl);
    }

    message->provider = provider;
    // A null connection marks datagram delivery, and describeReceivedMessage reports it as UDP.
    message->connection = nullptr;
    if (local)
        message->localAddress = *local;
    message->localPort = localPort;
    if (remote)
        message->remoteAddress = *remote;
    message->remotePort = remotePort;
    handleCompleteMessage(message.get());
    // Whatever the handler left attached goes with the record.
    SessionDescription::free(message->sessionDescription);
    message->sessionDescription = nullptr;
}

} // namespace Sip
