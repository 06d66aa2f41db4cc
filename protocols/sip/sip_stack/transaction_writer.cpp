// Composing a transaction's message: the dispatcher, the generated Via, From,
// To and P-Asserted-Identity texts, the header-line writers, the request
// layouts with their bodies and the response layouts.
#include <cctype>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sdp/sdp_writer.h"
#include "protocols/sip/sip_message/sip_message_checks.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/tls_dsk_security_association.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{

// Capacity in bytes of each kind of body buffer. Each body is composed in its own buffer and then
// copied into the message after its Content-Length.
constexpr uint32_t kSdpBodySize = 10240;
constexpr uint32_t kC3pBodySize = 2048;
constexpr uint32_t kMediaControlBodySize = 2048;
constexpr uint32_t kXmlServiceBodySize = 4096;
constexpr uint32_t kPresenceBodySize = 1024;
constexpr uint32_t kSipfragBodySize = 64;
// Only a threshold for an information log in writeContactLine; nothing written is limited by it.
constexpr uint32_t kContactLineReportLength = 256;

const char* const kMicrosoftSchemaHost = "http://schemas.microsoft.com";
const char* const kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

const char* requestMethodName(MESSAGE_METHOD method)
{
    // The method value indexes the table directly, so each name must sit at the index equal to its
    // method's value. Values outside REGISTER..SERVICE give nullptr.
    static const char* const kNames[] = {"",        "REGISTER", "INVITE",    "ACK",    "CANCEL", "BYE",
                                         "INFO",    "OPTIONS",  "UPDATE",    "SUBSCRIBE", "NOTIFY", "BENOTIFY",
                                         "REFER",   "PRACK",    "NEGOTIATE", "MESSAGE", "SERVICE"};
    return method >= METHOD_REGISTER && method <= METHOD_SERVICE ? kNames[method] : nullptr;
}

const char* reasonPhrase(uint32_t code, bool intervalTooBrief)
{
    switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 183: return "Session in Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Not allowed";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 417: return "Unknown Resource-Priority";
    case 420: return "Bad Extension";
    case 422: return "Session Interval Too Small";
    // A 423 takes its phrase from the flag set by sendIntervalTooBrief.
    case 423: return intervalTooBrief ? "Interval Too Brief" : "Subscription Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 500: return "Server Internal Error";
    case 503: return "Service Unavailable";
    case 505: return "Version Not Supported";
    // Unknown codes give nullptr, and writeResponseLine then writes an empty phrase.
    default: return nullptr;
    }
}

SessionDescriptionWriterParams sipSdpWriterParams()
{
    SessionDescriptionWriterParams params{};
    // Both flags are passed to writeSdp for every SDP body this file writes.
    params.hoistSetupAndFingerprint = true;
    params.tcpTypeCandidates = true;
    return params;
}

} // namespace

// --- the dispatcher ---

bool Transaction::writeTransactionToBuffer(TextBuffer<char>* out)
{
    // The top Via is generated before any layout runs, because every layout writes its Via lines
    // from m_via.
    if (m_topViaNeedsGenerating)
        generateTopViaLine();
    LoggingInterface* logger = m_stack->getLoggingInterface();
    // A server transaction writes the response chosen by m_responseCode. Codes 200, 401, 422 and
    // 423-with-flag have their own layouts; 403, 486, 503 or a 423 without the flag all use the
    // generic one.
    if (m_server) {
        if (m_responseCode == 200)
            writeOk200ToBuffer(out);
        else if (m_responseCode == 401)
            writeUnauthorizedToBuffer(out);
        else if (m_responseCode == 422)
            writeSessionIntervalTooSmall422ToBuffer(out);
        else if (m_responseCode == 423 && m_intervalTooBrief)
            writeIntervalTooBriefToBuffer(out);
        else
            writeGenericResponseToBuffer(out);
        // getRequested counts what the layout tried to write and getCapacity what fits. A
        // truncated response is logged with both numbers and never sent.
        if (out->truncated()) {
            if (logger != nullptr)
                logger->messageError("$RED$attempted to send truncated response (%u) (%u/%u)", m_responseCode,
                                     out->getRequested(), out->getCapacity());
            messageSendFailed();
            return false;
        }
    } else {
        // A client transaction writes the request of m_method. A method with no writer returns
        // false without calling messageSendFailed.
        switch (m_method) {
        case METHOD_REGISTER: writeRegisterToBuffer(out); break;
        case METHOD_INVITE: writeInviteToBuffer(out); break;
        case METHOD_ACK: writeAckToBuffer(out); break;
        case METHOD_CANCEL: writeCancelToBuffer(out); break;
        case METHOD_BYE: writeByeToBuffer(out); break;
        case METHOD_INFO: writeInfoToBuffer(out); break;
        case METHOD_OPTIONS: writeOptionsToBuffer(out); break;
        case METHOD_UPDATE: writeUpdateToBuffer(out); break;
        case METHOD_SUBSCRIBE: writeSubscribeToBuffer(out); break;
        case METHOD_NOTIFY: writeNotifyToBuffer(out); break;
        case METHOD_BENOTIFY: writeBenotifyToBuffer(out); break;
        case METHOD_PRACK: writePrackToBuffer(out); break;
        case METHOD_MESSAGE: writeInstantMessageToBuffer(out); break;
        case METHOD_SERVICE: writeServiceToBuffer(out); break;
        default: return false; // REFER, NEGOTIATE and anything else have no writer
        }
        if (out->truncated()) {
            if (logger != nullptr)
                logger->messageError("$RED$attempted to send truncated %s (%u/%u)", getMethodName(m_method),
                                     out->getRequested(), out->getCapacity());
            messageSendFailed();
            return false;
        }
    }
    // This check of the send state is how a failure recorded during composition, without
    // truncation, turns into false.
    return m_messageSendState != MESSAGE_SEND_STATE_FAILED;
}

// --- generated texts ---

void Transaction::generateTopViaLineIfNecessary()
{
    if (m_topViaNeedsGenerating)
        generateTopViaLine();
}

void Transaction::generateTopViaLine()
{
    // The starting address for the Via. It is kept when the provider type is unknown, and for TCP
    // or TLS when there is neither a call signalling address nor a connection.
    IpAddress local = m_localViaAddress;
    // With no provider the type is 0xffffffff, which matches no transport, so the Via gets an
    // empty transport and port 0.
    uint32_t type = m_provider != nullptr ? m_provider->getType() : 0xffffffffu;
    unsigned short datagramPort = 0;
    if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_TCP || type == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS) {
        if (m_call != nullptr && ipAddressIsValid(&m_call->m_localSignallingAddress)) {
            local = m_call->m_localSignallingAddress;
        } else if (m_networkConnection != nullptr) {
            // The address this connection leaves from.
            bool held = m_stack->networkConnectionsHeldHere();
            // The connection lock is taken only when this thread does not already hold it, so this
            // works both inside and outside a locked section.
            if (!held)
                m_stack->lockNetworkConnections(__FILE__, __LINE__);
            m_networkConnection->getLocalAddress(&local);
            if (!held)
                m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        }
    } else if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP) {
        // For UDP, the datagram provider fills in both the local address and the port it would
        // send from toward the remote address and port.
        static_cast<NetworkDatagramProvider*>(m_provider)->getLocalAddress(&local, &datagramPort, &m_remoteAddress,
                                                                            m_remotePort);
    }
    const char* transport = "";
    unsigned port = 0;
    if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_TCP) {
        transport = "TCP";
        // Stream transports advertise the stack's listening port, not the connection's own local
        // port.
        port = m_stack->getListenPortTcp();
    } else if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS) {
        transport = "TLS";
        port = m_stack->getListenPortTls();
    } else if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP) {
        transport = "UDP";
        port = datagramPort;
    }
    TextBuffer<char> line(m_via[0].text, sizeof(m_via[0].text));
    // The branch starts with the z9hG4bK cookie, followed by m_branch written as hex.
    line.printf("SIP/2.0/%s %#I:%u;branch=z9hG4bK", transport, &local, port);
    char hex[33];
    size_t written = writeHexByteArray(hex, sizeof(hex), m_branch, sizeof(m_branch));
    line.stringCopy(hex, uint32_t(written));
    m_via[0].length = line.getUsed();
    // The generated Via replaces the whole list; only m_via[0] is written by writeViaLines
    // afterwards.
    m_viaCount = 1;
}

void Transaction::generateFromLine()
{
    if (m_call == nullptr)
        return;
    TextBuffer<char> text(m_from, sizeof(m_from));
    // The From value is the quoted display name if any, then the local URI in angle brackets, then
    // whichever of tag and epid are set, e.g. "name" <uri>;tag=t;epid=e.
    if (m_call->m_displayName[0] != '\0')
        text.printf("\"%s\" ", m_call->m_displayName);
    text.printf("<%*.*s>", int(m_call->m_localUriLineLength), int(m_call->m_localUriLineLength),
                m_call->m_localUriLine);
    if (m_call->m_localTagLength > 0)
        text.printf(";tag=%s", m_call->m_localTag);
    if (m_call->m_localEpidLength > 0)
        text.printf(";epid=%s", m_call->m_localEpid);
    m_fromLength = text.getUsed();
}

void Transaction::generateToLine(bool withTag)
{
    if (m_call == nullptr)
        return;
    TextBuffer<char> text(m_to, sizeof(m_to));
    text.printf("<%*.*s>", int(m_call->m_remoteUriLineLength), int(m_call->m_remoteUriLineLength),
                m_call->m_remoteUriLine);
    // withTag false leaves both the tag and the epid out, giving just <uri>.
    if (withTag && m_call->m_remoteTagLength > 0)
        text.printf(";tag=%s", m_call->m_remoteTag);
    if (withTag && m_call->m_remoteEpidLength > 0)
        text.printf(";epid=%s", m_call->m_remoteEpid);
    m_toLength = text.getUsed();
}

void Transaction::generatePAssertedIdentityLine()
{
    if (m_call == nullptr)
        return;
    // Same form as From but without tag or epid. It is written only when sip_asserted_identity is
    // set.
    TextBuffer<char> text(m_pAssertedIdentity, sizeof(m_pAssertedIdentity));
    if (m_call->m_displayName[0] != '\0')
        text.printf("\"%s\" ", m_call->m_displayName);
    text.printf("<%*.*s>", int(m_call->m_localUriLineLength), int(m_call->m_localUriLineLength),
                m_call->m_localUriLine);
    m_pAssertedIdentityLength = text.getUsed();
}

// --- header lines ---

void Transaction::writeMethod(TextBuffer<char>* out, MESSAGE_METHOD method)
{
    const char* name = requestMethodName(method);
    // Known request methods print their name, and a server with METHOD_NONE echoes the method text
    // it received. Anything else writes nothing.
    if (name != nullptr)
        out->stringCopyTerminated(name);
    else if (method == METHOD_NONE && m_server)
        out->stringCopyTerminated(m_receivedMethod);
}

void Transaction::writeRequestUri(TextBuffer<char>* out, MESSAGE_METHOD method)
{
    writeMethod(out, method);
    out->write(' ');
    // Strict routing: when the stored first route has no lr flag, its line becomes the Request-URI
    // in place of m_requestUri. writeRouteHeaderOrRouteSet then leaves that entry out.
    bool strict = m_call != nullptr && m_call->m_routeSetStored && !m_call->m_routeSet.empty() &&
                  !m_call->m_routeSet[0].lr;
    if (strict)
        out->stringCopy(m_call->m_routeSet[0].line, uint32_t(m_call->m_routeSet[0].lineLength));
    else
        out->stringCopyTerminated(m_requestUri);
    // The suffix is appended whichever URI was written.
    if (m_requestUriSuffixLength > 0)
        out->stringCopy(m_requestUriSuffix, uint32_t(m_requestUriSuffixLength));
    out->printf(" SIP/2.0\r\n");
}

void Transaction::writeViaLines(TextBuffer<char>* out)
{
    // Vias are written in stored order, top Via first.
    for (uint32_t i = 0; i < m_viaCount; ++i)
        out->printf("Via: %*.*s\r\n", int(m_via[i].length), int(m_via[i].length), m_via[i].text);
}

void Transaction::writeRouteHeaderOrRouteSet(TextBuffer<char>* out)
{
    if (m_call == nullptr || !m_call->m_routeSetStored || m_call->m_routeSet.empty())
        return;
    // Starts at index 1 under strict routing, because entry 0 is already the Request-URI. With lr
    // set on entry 0, every entry becomes a Route line.
    uint32_t first = m_call->m_routeSet[0].lr ? 0 : 1;
    for (uint32_t i = first; i < m_call->m_routeSet.size(); ++i)
        out->printf("Route: %s\r\n", m_call->m_routeSet[i].line);
}

void Transaction::writeRecordRouteLines(TextBuffer<char>* out)
{
    // Echoes the whole stored route set as Record-Route lines, in stored order; the 200 OK layout
    // uses it.
    if (m_call == nullptr || !m_call->m_routeSetStored)
        return;
    for (uint32_t i = 0; i < m_call->m_routeSet.size(); ++i)
        out->printf("Record-Route: %s\r\n", m_call->m_routeSet[i].line);
}

void Transaction::writeCallIdLine(TextBuffer<char>* out)
{
    // When a call is attached, its Call-ID is used instead of the transaction's own copy.
    out->printf("Call-ID: %s\r\n", m_call != nullptr ? m_call->m_callId : m_callId);
}

void Transaction::writeToAndFrom(TextBuffer<char>* out)
{
    out->printf("To: %*.*s\r\n", int(m_toLength), int(m_toLength), m_to);
    out->printf("From: %*.*s\r\n", int(m_fromLength), int(m_fromLength), m_from);
}

void Transaction::writeReplaces(TextBuffer<char>* out)
{
    // Replaces is added only while the call has no remote tag and a call ID to replace is set.
    // Each tag parameter is written only when present.
    if (m_call == nullptr || m_call->m_remoteTagLength != 0 || m_call->m_replacesCallId[0] == '\0')
        return;
    out->printf("Replaces: %s", m_call->m_replacesCallId);
    if (m_call->m_replacesToTag[0] != '\0')
        out->printf(";to-tag=%s", m_call->m_replacesToTag);
    if (m_call->m_replacesFromTag[0] != '\0')
        out->printf(";from-tag=%s", m_call->m_replacesFromTag);
    out->printf("\r\n");
}

void Transaction::writeCSeqLine(TextBuffer<char>* out)
{
    out->printf("CSeq: %u ", m_cseq);
    // A client INVITE past CALLING writes ACK with the same number, e.g. CSeq: 5 ACK after CSeq: 5
    // INVITE. Every other case names m_method.
    if (m_method == METHOD_INVITE && !m_server && m_state != TRANSACTION_STATE_CALLING)
        writeMethod(out, METHOD_ACK);
    else
        writeMethod(out, m_method);
    out->printf("\r\n");
}

void Transaction::writeMaxForwardsLine(TextBuffer<char>* out)
{
    out->printf("Max-Forwards: %u\r\n", m_maxForwards);
}

void Transaction::writeContactLine(TextBuffer<char>* out)
{
    // The start is taken with getRequested, so the length measured below includes characters that
    // did not fit.
    uint32_t start = out->getRequested();
    out->printf("Contact: <");
    if (m_call != nullptr)
        out->stringCopy(m_call->m_localContactUri, uint32_t(m_call->m_localContactUriLength));
    uint32_t type = m_provider != nullptr ? m_provider->getType() : 0xffffffffu;
    // tls is chosen for a TLS provider, or when the call asks for secure signalling over another
    // provider. tcp is chosen only for a TCP provider; UDP gets no transport parameter.
    if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS ||
        (m_call != nullptr && m_call->m_callInformation.secureSignalling))
        out->printf(";transport=tls");
    else if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_TCP)
        out->printf(";transport=tcp");
    out->printf(">");
    // The instance GUID comes first from the TLS-DSK association, otherwise from m_instanceGuid
    // written in upper case. Only when neither exists do RUD endpoints get their feature
    // parameters.
    if (m_call != nullptr && m_call->tlsDskSecurityAssociation() != nullptr) {
        char guid[40];
        zq_guid_to_string(guid, sizeof(guid), &m_call->tlsDskSecurityAssociation()->getGuid());
        out->printf(";+sip.instance=\"<urn:uuid:%s>\"", guid);
    } else if (!zq_guid_null(&m_instanceGuid)) {
        char guid[40];
        zq_guid_to_string(guid, sizeof(guid), &m_instanceGuid);
        for (char* p = guid; *p != '\0'; ++p)
            *p = char(toupper(static_cast<unsigned char>(*p)));
        out->printf(";+sip.instance=\"<urn:uuid:%s>\"", guid);
    } else if (m_call != nullptr && m_call->m_rudEndpoint) {
        out->printf(";audio;video;x-vexin-rud;x-vexin-multiple-screen=3");
    }
    if (m_call != nullptr) {
        const ContactLineParameters& parameters = m_call->m_localContactParameters;
        if (parameters.isFocus)
            out->printf(";isFocus");
        // Recording parameters win over streaming ones, so at most one of the two is written.
        if (parameters.recordingParameters[0] != '\0')
            out->printf(";%s%s%s", "x-vexin-rec=\"", parameters.recordingParameters, "\"");
        else if (parameters.streamingParameters[0] != '\0')
            out->printf(";%s%s%s", "x-vexin-stream=\"", parameters.streamingParameters, "\"");
    }
    uint32_t length = out->getRequested() - start;
    // Over 256 characters only an information message is logged; the line is still written in
    // full.
    if (length > kContactLineReportLength && m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageInfo(
            "%s: Contact line length > %u (%u), truncation may occur",
            m_call != nullptr ? m_call->m_tracingName : "(no call)",
            kContactLineReportLength, length);
    out->printf("\r\n");
}

void Transaction::writeRegisteredContactLine(TextBuffer<char>* out)
{
    // No registered URI means no Contact line.
    if (m_registeredContact.uri[0] == '\0')
        return;
    out->printf("Contact: <%s>;expires=%u\r\n", m_registeredContact.uri, m_registeredExpires);
}

void Transaction::writeAllowLine(TextBuffer<char>* out)
{
    out->printf("Allow: INVITE,ACK,CANCEL,OPTIONS,INFO,BYE,UPDATE,REFER,SUBSCRIBE,NOTIFY,MESSAGE\r\n");
}

void Transaction::writeSupportedLine(TextBuffer<char>* out)
{
    out->printf("Supported: timer");
    // timer is always listed. resource-priority follows the global switch, and X-vexin-callinfo
    // follows the call's flag.
    if (sip_support_resource_priority)
        out->printf(",resource-priority");
    if (m_call != nullptr && m_call->m_vexinCallInfoSupported)
        out->printf(",X-vexin-callinfo");
    out->printf("\r\n");
}

void Transaction::writeMsDialogRouteSetUpdateLine(TextBuffer<char>* out)
{
    // Written only when the global switch is on and the call's endpoint type is 1.
    if (sip_support_ms_dialog_route_set_update && m_call != nullptr && m_call->m_callInformation.endpointType == 1)
        out->printf("Supported: ms-dialog-route-set-update\r\n");
}

void Transaction::writeRequireLine(TextBuffer<char>* out)
{
    out->printf("Require: timer\r\n");
}

void Transaction::writeSessionExpiresLine(TextBuffer<char>* out, uint32_t seconds, bool withRefresher,
                                          bool localRefresher)
{
    out->printf("Session-Expires: %u", seconds);
    // localRefresher true writes uac and false writes uas. Without withRefresher, no refresher
    // parameter appears.
    if (withRefresher)
        out->printf(";refresher=%s", localRefresher ? "uac" : "uas");
    out->printf("\r\n");
}

void Transaction::writeMinSELine(TextBuffer<char>* out)
{
    if (m_call != nullptr)
        out->printf("Min-SE: %u\r\n", m_call->m_minSe);
}

void Transaction::writeExpiresLine(TextBuffer<char>* out, uint32_t seconds)
{
    out->printf("Expires: %u\r\n", seconds);
}

void Transaction::writeEventLine(TextBuffer<char>* out)
{
    if (m_event[0] != '\0')
        out->printf("Event: %s\r\n", m_event);
}

void Transaction::writeSubscriptionState(TextBuffer<char>* out)
{
    // The value text comes from writeSubscriptionStateValue, using the call, the event and the
    // stored state.
    if (!m_subscriptionStatePresent)
        return;
    out->printf("Subscription-State: ");
    writeSubscriptionStateValue(out, m_call, m_event, m_subscriptionState);
    out->printf("\r\n");
}

void Transaction::writePAssertedIdentityLine(TextBuffer<char>* out)
{
    // Needs both the global switch and an identity built by generatePAssertedIdentityLine.
    if (sip_asserted_identity && m_pAssertedIdentityLength > 0)
        out->printf("P-Asserted-Identity: %*.*s\r\n", int(m_pAssertedIdentityLength), int(m_pAssertedIdentityLength),
                    m_pAssertedIdentity);
}

void Transaction::writeMsAssertedVerificationLine(TextBuffer<char>* out)
{
    if (m_call != nullptr && m_call->m_assertedVerificationHeader)
        out->printf("ms-asserted-verification-level: ms-source-verified-user=verified\r\n");
}

void Transaction::writeGlobalSessionIdLine(TextBuffer<char>* out)
{
    if (m_call != nullptr && m_call->m_globalSessionId[0] != '\0')
        out->printf("Session-ID: %s\r\n", m_call->m_globalSessionId);
}

void Transaction::writeResourcePriorityLine(TextBuffer<char>* out)
{
    if (m_call != nullptr && m_call->m_resourcePriority[0] != '\0')
        out->printf("Resource-Priority: %s\r\n", m_call->m_resourcePriority);
}

void Transaction::writeMsConversationIdLine(TextBuffer<char>* out)
{
    if (m_msConversationId[0] != '\0')
        out->printf("Ms-Conversation-ID: %s\r\n", m_msConversationId);
}

void Transaction::writeCallInfoLine(TextBuffer<char>* out)
{
    // Only for a peer that supports the vendor call info and a call whose security status is not
    // none. A status of 3 or more prints unknown.
    if (m_call == nullptr || !m_call->m_callInformation.peerSupportsVendorCallInfo ||
        m_call->m_localSecurityStatus == VEXIN_CALL_SECURITY_NONE)
        return;
    static const char* const kSecurity[] = {"NotAuthenticated", "Authenticated", "Encrypted"};
    uint32_t status = m_call->m_localSecurityStatus;
    out->printf("Call-Info: <urn:X-vexin-remotecc:callinfo>;security=%s\r\n", status < 3 ? kSecurity[status] : "unknown");
}

void Transaction::writeAuthorizationLine(TextBuffer<char>* out)
{
    // Only INVITEs on a call whose authentication scheme is 2 (written NTLM) or 4 (written
    // TLS-DSK) carry Authorization.
    if (m_method != METHOD_INVITE || m_call == nullptr)
        return;
    const AuthenticationState& auth = m_call->m_authentication;
    if (auth.scheme != 2 && auth.scheme != 4)
        return;
    // signWithTlsDsk runs before any authentication field is read.
    signWithTlsDsk();
    char buffer[4096];
    // The line is composed in a 4096-byte buffer and then copied into out. Each optional field is
    // written only when present, and version is always 4.
    TextBuffer<char> line(buffer, sizeof(buffer));
    line.printf("Authorization: %s ", auth.scheme == 2 ? "NTLM" : "TLS-DSK");
    if (auth.opaqueLength > 0)
        line.printf("opaque=\"%*.*s\", ", int(auth.opaqueLength), int(auth.opaqueLength), auth.opaque);
    line.printf("qop=\"auth\"");
    if (auth.realm[0] != '\0')
        line.printf(", realm=\"%s\"", auth.realm);
    if (auth.targetName[0] != '\0')
        line.printf(", targetname=\"%s\"", auth.targetName);
    line.printf(", version=%d", 4);
    if (auth.gssapiDataPresent)
        line.printf(", gssapi-data=\"%*.*s\"", int(auth.gssapiDataLength), int(auth.gssapiDataLength), auth.gssapiData);
    if (auth.clientRandom[0] != '\0')
        line.printf(", crand=\"%s\"", auth.clientRandom);
    if (auth.clientNumber[0] != '\0')
        line.printf(", cnum=\"%s\"", auth.clientNumber);
    if (auth.responseLength > 0)
        line.printf(", response=\"%*.*s\"", int(auth.responseLength), int(auth.responseLength), auth.response);
    out->stringCopy(buffer, line.getUsed());
    out->printf("\r\n");
}

void Transaction::writeUserAgentLine(TextBuffer<char>* out)
{
    // Requests carry User-Agent and responses carry Server, both from the stack's agent string. An
    // empty string omits the header.
    if (m_stack->getUserAgent()[0] != '\0')
        out->printf("User-Agent: %s\r\n", m_stack->getUserAgent());
}

void Transaction::writeServerLine(TextBuffer<char>* out)
{
    if (m_stack->getUserAgent()[0] != '\0')
        out->printf("Server: %s\r\n", m_stack->getUserAgent());
}

void Transaction::writeWarningLine(TextBuffer<char>* out)
{
    if (m_warning[0] != '\0')
        out->printf("Warning: %s\r\n", m_warning);
}

void Transaction::writeReasonLine(TextBuffer<char>* out)
{
    if (m_reason[0] != '\0')
        out->printf("Reason: %s\r\n", m_reason);
}

void Transaction::writeUnsupportedLine(TextBuffer<char>* out)
{
    if (m_unsupportedPresent)
        out->printf("Unsupported: %s\r\n", m_unsupported);
}

void Transaction::writeMinExpiresLine(TextBuffer<char>* out)
{
    if (m_intervalTooBrief)
        out->printf("Min-Expires: %u\r\n", m_minExpires);
}

void Transaction::writeWwwAuthenticateLine(TextBuffer<char>* out)
{
    // Prints the realm, nonce and opaque stored by setChallenge in sendUnauthorized.
    out->printf("WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", opaque=\"%s\", stale=FALSE, algorithm=MD5, "
                "qop=\"auth\"\r\n",
                m_challengeRealm, m_challengeNonce, m_challengeOpaque);
}

void Transaction::writeContentLengthZero(TextBuffer<char>* out)
{
    // Ends the headers: the blank line follows the zero length.
    out->printf("Content-Length: 0\r\n\r\n");
}

void Transaction::writeBody(TextBuffer<char>* out, const char* contentType, const TextBuffer<char>& body)
{
    // Content-Length is the number of bytes used in the body buffer, and those same bytes are
    // copied after the blank line.
    out->printf("Content-Type: %s\r\nContent-Length: %u\r\n\r\n", contentType, body.getUsed());
    out->stringCopy(body.getBuffer(), body.getUsed());
}

// The session description body; false (the message failed) when it did not fit.
bool Transaction::writeSdpBody(TextBuffer<char>* out, const char* what)
{
    // One buffer per thread, kept off the stack because of its 10240 bytes. Its contents last only
    // until the next SDP body on the same thread.
    static thread_local char sdp[kSdpBodySize];
    TextBuffer<char> body(sdp, sizeof(sdp));
    SessionDescriptionWriterParams params = sipSdpWriterParams();
    uint32_t written = writeSdp(&body, m_sessionDescription, &params);
    // A writer result of 0 counts as failure, just as truncation does.
    if (written == 0 || body.truncated()) {
        // A cut description is never sent.
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError("SIP %s session description truncated to %u (from %u)", what,
                                                         body.getUsed(), body.getRequested());
        messageSendFailed();
        return false;
    }
    // A server INVITE answer also carries ms-accepted-content-id when the description has one.
    if (m_method == METHOD_INVITE && m_server && m_sessionDescription->msAcceptedContentId[0] != '\0')
        out->printf("ms-accepted-content-id: %s\r\n", m_sessionDescription->msAcceptedContentId);
    writeBody(out, "application/sdp", body);
    return true;
}

bool Transaction::writeC3pBody(TextBuffer<char>* out, const char* what)
{
    char c3p[kC3pBodySize];
    TextBuffer<char> body(c3p, sizeof(c3p));
    bool ok = C3p::writeMessage(&body, &m_c3pMessage);
    if (!ok || body.truncated()) {
        // A failed SERVICE body is also reported to the call's provider as a failed service
        // request.
        if (m_method == METHOD_SERVICE && m_call != nullptr && m_call->m_provider != nullptr)
            m_call->m_provider->serviceRequestFailure(m_call->m_userPointer);
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError("$RED$failed to write c3p message into %s body%s", what,
                                                         body.truncated() ? " (truncated)" : "");
        messageSendFailed();
        return false;
    }
    writeBody(out, "application/cccp+xml", body);
    return true;
}

// --- responses ---

uint32_t Transaction::writeResponseLine(TextBuffer<char>* out, uint32_t code)
{
    // The length is measured with getRequested, so the returned count includes characters that did
    // not fit.
    uint32_t start = out->getRequested();
    out->printf("SIP/2.0 %u ", code);
    // A stored response string overrides the standard phrase for any code.
    if (m_responseString[0] != '\0') {
        out->printf("%s\r\n", m_responseString);
    } else {
        const char* phrase = reasonPhrase(code, m_intervalTooBrief);
        if (phrase == nullptr)
            printf("Trying to send unknown response code %u\n", m_responseCode);
        out->printf("%s\r\n", phrase != nullptr ? phrase : "");
    }
    return out->getRequested() - start;
}

void Transaction::writeOk200ToBuffer(TextBuffer<char>* out)
{
    writeResponseLine(out, 200);
    writeViaLines(out);
    writeRecordRouteLines(out);
    writeCallIdLine(out);
    writeGlobalSessionIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeWarningLine(out);
    writeServerLine(out);
    writeMsDialogRouteSetUpdateLine(out);
    // Answers to INVITE and UPDATE carry Call-Info and Contact. A REGISTER answer lists the
    // registered contact instead, and a SUBSCRIBE answer the Expires value when one is set.
    if (m_method == METHOD_INVITE || m_method == METHOD_UPDATE) {
        writeCallInfoLine(out);
        writeContactLine(out);
    } else if (m_method == METHOD_REGISTER) {
        writeRegisteredContactLine(out);
    } else if (m_method == METHOD_SUBSCRIBE && m_expiresPresent) {
        writeExpiresLine(out, m_expires);
    }
    // While the call is still offered and has a display name, the To value is prefixed with that
    // quoted name.
    if (m_call != nullptr && m_call->m_displayName[0] != '\0' && m_call->m_state == CALL_STATE_OFFERED) {
        out->printf("To: \"%s\" %*.*s\r\n", m_call->m_displayName, int(m_toLength), int(m_toLength), m_to);
        out->printf("From: %*.*s\r\n", int(m_fromLength), int(m_fromLength), m_from);
    } else {
        writeToAndFrom(out);
    }
    writeAllowLine(out);
    if (m_call != nullptr && m_call->useSessionTimers()) {
        writeSupportedLine(out);
        if (m_method == METHOD_INVITE || m_method == METHOD_UPDATE) {
            // Require: timer is written only when both sides support session timers. The refresher
            // flag passed is the negation of m_refresher.
            if (m_call->m_localSupportsTimers && m_call->m_remoteSupportsTimers)
                writeRequireLine(out);
            writeSessionExpiresLine(out, m_call->m_sessionInterval, m_call->m_refresherSet, !m_call->m_refresher);
            writeMinSELine(out);
        }
    }
    // No description, as when sendOk200 got null, means Content-Length 0.
    if (m_sessionDescription != nullptr) {
        writeSdpBody(out, "OK");
    } else {
        writeContentLengthZero(out);
    }
}

void Transaction::writeUnauthorizedToBuffer(TextBuffer<char>* out)
{
    writeResponseLine(out, m_responseCode);
    writeViaLines(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writeAllowLine(out);
    writeEventLine(out);
    writeWarningLine(out);
    writeReasonLine(out);
    writeServerLine(out);
    // The challenge is the last header before the zero-length body.
    writeWwwAuthenticateLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeSessionIntervalTooSmall422ToBuffer(TextBuffer<char>* out)
{
    writeResponseLine(out, 422);
    writeViaLines(out);
    // Min-SE tells the peer the smallest session interval accepted.
    writeMinSELine(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writeAllowLine(out);
    writeWarningLine(out);
    writeServerLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeIntervalTooBriefToBuffer(TextBuffer<char>* out)
{
    writeResponseLine(out, m_responseCode);
    writeViaLines(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    // Min-Expires appears because m_intervalTooBrief is always set on this path.
    writeMinExpiresLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writeAllowLine(out);
    writeEventLine(out);
    writeWarningLine(out);
    writeReasonLine(out);
    writeServerLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeGenericResponseToBuffer(TextBuffer<char>* out)
{
    writeResponseLine(out, m_responseCode);
    writeViaLines(out);
    writeCallIdLine(out);
    writeGlobalSessionIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writeAllowLine(out);
    writeEventLine(out);
    writeWarningLine(out);
    writeReasonLine(out);
    writeUnsupportedLine(out);
    // A 415 lists the accepted body types and a 503 a nonzero Retry-After; other codes carry
    // neither.
    if (m_responseCode == 415)
        out->printf("Accept: %s\r\n", kSessionBodyTypes);
    if (m_responseCode == 503 && m_retryAfter != 0)
        out->printf("Retry-After: %u\r\n", m_retryAfter);
    writeServerLine(out);
    writeContentLengthZero(out);
}

// --- requests ---

void Transaction::writeInviteToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_INVITE);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeGlobalSessionIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeContactLine(out);
    writeMsConversationIdLine(out);
    writeResourcePriorityLine(out);
    writeCallInfoLine(out);
    writeToAndFrom(out);
    // Replaces appears only while the call has no remote tag, as writeReplaces checks.
    writeReplaces(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeAllowLine(out);
    writeSupportedLine(out);
    writeMsDialogRouteSetUpdateLine(out);
    // Without a call, the Session-Expires value is 1800 and no refresher is named.
    writeSessionExpiresLine(out, m_call != nullptr ? m_call->m_sessionInterval : 1800, false, false);
    writeMinSELine(out);
    writeUserAgentLine(out);
    writeAuthorizationLine(out);
    // Body precedence: a C3P message first, then the session description, then no body.
    if (m_c3p)
        writeC3pBody(out, "INVITE");
    else if (m_sessionDescription != nullptr)
        writeSdpBody(out, "INVITE");
    else
        writeContentLengthZero(out);
}

void Transaction::writeAckToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_ACK);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeGlobalSessionIdLine(out);
    writeCSeqLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeResourcePriorityLine(out);
    writeMaxForwardsLine(out);
    writeUserAgentLine(out);
    // An ACK carries SDP only when a description was given to sendAck.
    if (m_sessionDescription != nullptr)
        writeSdpBody(out, "ACK");
    else
        writeContentLengthZero(out);
}

void Transaction::writeCancelToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_CANCEL);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeAllowLine(out);
    writeUserAgentLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeByeToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_BYE);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeGlobalSessionIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeAllowLine(out);
    writeUserAgentLine(out);
    writeMsDialogRouteSetUpdateLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeRegisterToBuffer(TextBuffer<char>* out)
{
    // The Request-URI is sip: plus the registration domain; m_requestUri and strict routing play
    // no part here.
    uint32_t domainLength = m_call != nullptr ? uint32_t(m_call->m_registrationDomainLength) : 0;
    out->printf("REGISTER sip:%*.*s SIP/2.0\r\n", int(domainLength), int(domainLength),
                m_call != nullptr ? m_call->m_registrationDomain : "");
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeToAndFrom(out);
    writeMaxForwardsLine(out);
    writeEventLine(out);
    if (m_expiresPresent)
        writeExpiresLine(out, m_expires);
    out->printf("Supported: ms-userservices-state-notification\r\n");
    writeContactLine(out);
    writeUserAgentLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeOptionsToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_OPTIONS);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeToAndFrom(out);
    writeMaxForwardsLine(out);
    writeUserAgentLine(out);
    writeResourcePriorityLine(out);
    writeContentLengthZero(out);
}

void Transaction::writeSubscribeToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_SUBSCRIBE);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeContactLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeMaxForwardsLine(out);
    writeUserAgentLine(out);
    writeResourcePriorityLine(out);
    if (m_expiresPresent)
        writeExpiresLine(out, m_expires);
    // The body buffer exists for every SUBSCRIBE but is written only for provisioning, so other
    // SUBSCRIBEs get Content-Length 0.
    char xml[kXmlServiceBodySize];
    TextBuffer<char> body(xml, sizeof(xml));
    if (m_provisioningPresent) {
        writeAllowLine(out);
        writeSupportedLine(out);
        // A provisioning SUBSCRIBE writes Expires: 0 as part of its fixed header block.
        out->printf("Event: vnd-microsoft-provisioning-v2\r\n"
                    "Accept: application/vnd-microsoft-roaming-provisioning-v2+xml\r\n"
                    "Expires: 0\r\n"
                    "Supported: ms-piggyback-first-notify\r\n"
                    "Content-Type: application/vnd-microsoft-roaming-provisioning-v2+xml\r\n");
        body.printf("<provisioningGroupList xmlns=\"%s/2006/09/sip/provisioninggrouplist\" subnet=\"",
                    kMicrosoftSchemaHost);
        // An invalid subnet is written as 0.0.0.0.
        if (ipAddressIsValid(&m_provisioning.subnet))
            body.printf("%I", &m_provisioning.subnet);
        else
            body.printf("0.0.0.0");
        body.printf("\">\r\n");
        static const char* const kGroups[] = {"endpointConfiguration", "locationPolicy",     "mediaConfiguration",
                                              "meetingPolicy",         "presencePolicyV2",   "privacyPublicationGrammar",
                                              "publicationGrammar",    "ServerConfiguration", "ucPolicy",
                                              "userSetting",           "publicProviders"};
        // One provisioningGroup element per fixed name, in the listed order.
        for (const char* group : kGroups)
            body.printf("<provisioningGroup name=\"%s\" />\r\n", group);
        body.printf("</provisioningGroupList>");
    } else if (m_conferenceSubscription) {
        // A conference subscription adds its fixed headers and no body.
        out->printf("Supported: ms-dialog-route-set-update\r\n"
                    "Event: conference\r\n"
                    "Accept: application/conference-info+xml\r\n"
                    "Supported: com.microsoft.autoextend\r\n"
                    "Supported: ms-piggyback-first-notify\r\n"
                    "Supported: ms-benotify\r\n"
                    "Proxy-Require: ms-benotify\r\n");
    }
    out->printf("Content-Length: %u\r\n\r\n", body.getUsed());
    out->stringCopy(xml, body.getUsed());
}

void Transaction::writeServiceToBuffer(TextBuffer<char>* out)
{
    // The Request-URI is the remote URI line as stored on the call, and is empty without a call.
    out->printf("SERVICE %*.*s SIP/2.0\r\n", int(m_call != nullptr ? m_call->m_remoteUriLineLength : 0),
                int(m_call != nullptr ? m_call->m_remoteUriLineLength : 0),
                m_call != nullptr ? m_call->m_remoteUriLine : "");
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeContactLine(out);
    writeCSeqLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeMaxForwardsLine(out);
    writeUserAgentLine(out);
    if (m_mrasPresent) {
        // The location must be set before an MRAS request is composed; a zero location stops the
        // process.
        ZQ_FATAL_ASSERT(m_mras.location != 0);
        char xml[kXmlServiceBodySize];
        TextBuffer<char> body(xml, sizeof(xml));
        // The same ID is used for both the request and its credentialsRequest element.
        uint32_t id = m_stack->nextMrasRequestId();
        body.printf("<request requestID=\"%u\" version=\"2.0\" to=\"", id);
        if (m_call != nullptr)
            body.writeAsEscapedXml(m_call->m_remoteUriLine);
        body.printf("\" from=\"");
        if (m_call != nullptr)
            body.writeAsEscapedXml(m_call->m_localUriLine);
        body.printf("\" xmlns=\"%s/2006/09/sip/mrasp\" xmlns:xsi=\"%s\" >", kMicrosoftSchemaHost, kXsiNamespace);
        body.printf("<credentialsRequest credentialsRequestID=\"%u\">", id);
        body.printf("<identity>");
        body.writeAsEscapedXml(m_mras.identity);
        body.printf("</identity><location>");
        // A location other than internet or intranet leaves the element empty.
        if (m_mras.location == MRAS_LOCATION_INTERNET)
            body.printf("internet");
        else if (m_mras.location == MRAS_LOCATION_INTRANET)
            body.printf("intranet");
        body.printf("</location><duration>%u</duration></credentialsRequest></request>", m_mras.duration);
        writeBody(out, "application/msrtc-media-relay-auth+xml", body);
    } else if (m_c3p) {
        writeC3pBody(out, "SERVICE");
    } else {
        out->printf("Content-Length: %u\r\n\r\n", 0u);
    }
}

void Transaction::writeInstantMessageToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_MESSAGE);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeMaxForwardsLine(out);
    writeUserAgentLine(out);
    writeResourcePriorityLine(out);
    // The text length is bounded by the field size, so text without a terminator stops at the
    // field's end.
    uint32_t length = uint32_t(strnlen(m_instantMessage.text, sizeof(m_instantMessage.text)));
    // html selects text/html; otherwise text/plain.
    out->printf("Content-Type: %s\r\nContent-Length: %u\r\n\r\n", m_instantMessage.html ? "text/html" : "text/plain",
                length);
    out->stringCopy(m_instantMessage.text, length);
}

void Transaction::writeNotifyToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_NOTIFY);
    writeViaLines(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writeAllowLine(out);
    writePAssertedIdentityLine(out);
    writeUserAgentLine(out);
    writeResourcePriorityLine(out);
    writeEventLine(out);
    writeSubscriptionState(out);
    // Body precedence: presence first, then conference information (a content type with zero
    // length), then a sipfrag of m_responseCode when it is nonzero, then no body.
    if (m_presencePresent) {
        char xml[kPresenceBodySize];
        TextBuffer<char> body(xml, sizeof(xml));
        // The msrtc presentity format is chosen when the call's accepted content mentions
        // msrtc.pidf; otherwise PIDF is written.
        bool msrtc = m_call != nullptr && strstr(m_call->m_acceptedContent, "msrtc.pidf") != nullptr;
        body.printf("<?xml version='1.0' encoding='UTF-8'?>");
        if (msrtc) {
            body.printf("<presentity uri=\"");
            body.writeAsEscapedXml(m_presence.entityUri);
            body.printf("\" xmlns=\"%s/2002/09/sip/presence\" xmlns:xsi=\"%s\" >", kMicrosoftSchemaHost,
                        kXsiNamespace);
            body.printf("<activity aggregate=\"%u\"/><availability aggregate=\"%u\"/>", m_presence.activityAggregate,
                        m_presence.availabilityAggregate);
            const struct
            {
                const char* open;
                const char* value;
            } optional[] = {{"<displayName displayName=\"", m_presence.displayName},
                            {"<email email=\"", m_presence.email},
                            {"<phoneNumber number=\"", m_presence.phoneNumber}};
            // Each of display name, email and phone number is written only when non-empty.
            for (const auto& item : optional) {
                if (item.value[0] == '\0')
                    continue;
                body.printf("%s", item.open);
                body.writeAsEscapedXml(item.value);
                body.printf("\"/>");
            }
            body.printf("</presentity>");
        } else {
            const char* activity = "unknown";
            // Activity values 100, 150, 200 and 300 give away, and 500 and 600 give busy. 400
            // gives no activity element, and anything else gives unknown.
            switch (m_presence.activityAggregate) {
            case 100: case 150: case 200: case 300: activity = "away"; break;
            case 400: activity = ""; break;
            case 500: case 600: activity = "busy"; break;
            default: break;
            }
            ZqGuid tuple;
            // A fresh GUID names the tuple on every NOTIFY.
            zq_guid_generate(&tuple);
            body.printf("<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                        "xmlns:ep=\"urn:ietf:params:xml:ns:pidf:status:rpid-status\" "
                        "xmlns:ci=\"urn:ietf:params:xml:ns:pidf:status:cipid\" entity=\"");
            body.writeAsEscapedXml(m_presence.entityUri);
            body.printf("\"><tuple id=\"%G\"><status><basic>open</basic>", &tuple);
            if (activity[0] != '\0')
                body.printf("<ep:activities><ep:activity>%s</ep:activity></ep:activities>", activity);
            body.printf("</status>");
            if (m_presence.note[0] != '\0') {
                body.printf("<note>");
                body.writeAsEscapedXml(m_presence.note);
                body.printf("</note>");
            }
            body.printf("</tuple>");
            if (m_presence.displayName[0] != '\0') {
                body.printf("<ci:display-name>");
                body.writeAsEscapedXml(m_presence.displayName);
                body.printf("</ci:display-name>");
            }
            body.printf("</presence>");
        }
        writeBody(out, msrtc ? "text/xml+msrtc.pidf" : "application/pidf+xml", body);
    } else if (m_conferenceInformation) {
        out->printf("Content-Type: application/conference-info+xml\r\n");
        writeContentLengthZero(out);
    } else if (m_responseCode != 0) {
        char frag[kSipfragBodySize];
        TextBuffer<char> body(frag, sizeof(frag));
        // The sipfrag is just a status line: 200 gives SIP/2.0 200 OK plus CRLF, 16 of the 64
        // bytes available.
        writeResponseLine(&body, m_responseCode);
        writeBody(out, "message/sipfrag", body);
    } else {
        writeContentLengthZero(out);
    }
}

void Transaction::writeBenotifyToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_BENOTIFY);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeAllowLine(out);
    writeUserAgentLine(out);
    writeEventLine(out);
    writeSubscriptionState(out);
    // Unlike NOTIFY, a BENOTIFY with conference information sends only the Content-Type and a zero
    // length.
    if (m_conferenceInformation)
        out->printf("Content-Type: application/conference-info+xml\r\n");
    writeContentLengthZero(out);
}

void Transaction::writeInfoToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_INFO);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeContactLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeAllowLine(out);
    writeSupportedLine(out);
    writeMsDialogRouteSetUpdateLine(out);
    writeMaxForwardsLine(out);
    writeUserAgentLine(out);
    writeResourcePriorityLine(out);
    // Body precedence: C3P first, then the fixed picture-fast-update XML, then no body.
    if (m_c3p) {
        writeC3pBody(out, "INFO");
    } else if (m_pictureFastUpdate) {
        char xml[kMediaControlBodySize];
        TextBuffer<char> body(xml, sizeof(xml));
        body.printf("<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder>"
                    "<picture_fast_update></picture_fast_update></to_encoder></vc_primitive></media_control>");
        // On truncation the send is marked failed and the message ends here, without a
        // Content-Length.
        if (body.truncated()) {
            if (m_stack->getLoggingInterface() != nullptr)
                m_stack->getLoggingInterface()->messageError("$RED$attempted to send truncated xml in INFO (%u/%u)",
                                                             body.getRequested(), kMediaControlBodySize);
            messageSendFailed();
            return;
        }
        writeBody(out, "application/media_control+xml", body);
    } else {
        writeContentLengthZero(out);
    }
}

void Transaction::writeUpdateToBuffer(TextBuffer<char>* out)
{
    writeRequestUri(out, METHOD_UPDATE);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeGlobalSessionIdLine(out);
    writeCSeqLine(out);
    writeContactLine(out);
    writeToAndFrom(out);
    writePAssertedIdentityLine(out);
    writeMsAssertedVerificationLine(out);
    writeMaxForwardsLine(out);
    writeAllowLine(out);
    writeResourcePriorityLine(out);
    writeMsDialogRouteSetUpdateLine(out);
    writeSupportedLine(out);
    // Without a call no Session-Expires is written, and the UPDATE always ends with a zero-length
    // body.
    if (m_call != nullptr)
        writeSessionExpiresLine(out, m_call->m_sessionInterval, m_call->m_refresherSet, m_call->m_refresher);
    writeCallInfoLine(out);
    writeMinSELine(out);
    writeUserAgentLine(out);
    writeContentLengthZero(out);
}

void Transaction::writePrackToBuffer(TextBuffer<char>* out)
{
    // Same header set as CANCEL minus the two identity lines, and never a body.
    writeRequestUri(out, METHOD_PRACK);
    writeViaLines(out);
    writeRouteHeaderOrRouteSet(out);
    writeCallIdLine(out);
    writeCSeqLine(out);
    writeMaxForwardsLine(out);
    writeToAndFrom(out);
    writeAllowLine(out);
    writeUserAgentLine(out);
    writeContentLengthZero(out);
}

} // namespace Sip
