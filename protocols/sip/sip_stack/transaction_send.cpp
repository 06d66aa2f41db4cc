// The send-state machine of a transaction: next hop, CSeq turn, connection,
// composition and hand-over to the transport; retransmission, restart after a
// closed connection and fall-back between transports.
#include <cstdio>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/orvel_nat/orvel_nat_requests.h"
#include "protocols/sip/sip_message/sip_peer_identification.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// Moves one transaction's outgoing message from choosing a destination to handing bytes to a
// transport. setMessageSendState(START) picks the next hop, either from the top Via for answers or
// through clientGetRemoteAddress, whose DNS look-ups report back through handleDnsResponse.
// refreshSendState then acts on m_messageSendState: messageSendAttempt checks CSeq order, and
// messageSendAttemptUnchecked sends over UDP or reuses or opens a TCP/TLS connection, directly or
// through the NAT proxy, composing into a stack buffer of kComposeSize bytes.
// outgoingConnectionStatus and connectionClosed react to transport events, either by switching
// provider and restarting or by reporting failure and terminating. Connection fields are read and
// changed under the stack's network-connection lock.
constexpr uint32_t kComposeSize = 16384;

// Gives a short transport label for trace lines; a null provider reads "none", and any type other
// than TCP or TLS is reported as UDP.
const char* providerName(const NetworkProvider* provider)
{
    if (provider == nullptr)
        return "none";
    switch (provider->getType()) {
    case NetworkProvider::NETWORK_PROVIDER_TYPE_TCP: return "TCP";
    case NetworkProvider::NETWORK_PROVIDER_TYPE_TLS: return "TLS";
    default: return "UDP";
    }
}
} // namespace

// Names a remote-address result code for warnings. Only codes 2 to 8 have names: code 4 reads
// kNames[2], "failureExpectingUdp", while 0, 1 or 9 give "unknown".
const char* Transaction::remoteAddressResultName(uint32_t code)
{
    static const char* const kNames[] = {"failureDns",          "failureParse",         "failureExpectingUdp",
                                         "failureExpectingTcp", "failureExpectingTls",  "failureUknownProtocol",
                                         "failureDomainsUnsupported"};
    return code >= 2 && code <= 8 ? kNames[code - 2] : "unknown";
}

bool Transaction::isUdp() const
{
    // A missing provider counts as not UDP, so callers that branch on this still check m_provider
    // before treating it as a connection provider.
    return m_provider != nullptr && m_provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP;
}

// Records the destination and marks DNS resolved, so later sends skip the look-up; address is
// dereferenced and must not be null.
void Transaction::takeNextHop(const IpAddress* address, uint16_t port)
{
    m_remoteAddress = *address;
    m_remotePort = port;
    m_dnsState = DNS_STATE_RESOLVED;
}

// Undoes takeNextHop and the hostname look-up's results, putting DNS back to idle so that the next
// START resolves again; connectionClosed uses it when this transaction opened the lost connection.
void Transaction::forgetNextHop()
{
    ipAddressMakeInvalid(&m_remoteAddress);
    m_remotePort = 0;
    m_destinationHostName[0] = '\0';
    m_hostNameValid = false;
    m_destinationIsCallProxy = false;
    m_dnsState = DNS_STATE_IDLE;
}

// Setting FAILED before the rest matters: for a call's initial request, outgoingConnectionStatus
// only restarts with a new provider when the state is CONNECTING or FAILED.
void Transaction::sendFailureSteps()
{
    m_messageSendState = MESSAGE_SEND_STATE_FAILED;
    transmissionTrace("failed to send message");
    if (m_call != nullptr && m_initial)
        outgoingConnectionStatus(false, false);
}

// Public entry to the same failure handling the state machine uses internally.
void Transaction::messageSendFailed()
{
    sendFailureSteps();
}

void Transaction::setMessageSendState(MESSAGE_SEND_STATE value)
{
    // A request for the state already held is ignored, with no trace line.
    if (value == m_messageSendState)
        return;
    transmissionTrace("setMessageSendState moved to state %u", unsigned(value));
    // The application has supplied the first request's parameters. Clearing m_initial stops
    // awaitInitial from parking the send again, and it also keeps later failures from going
    // through outgoingConnectionStatus. The send resumes from RESOLVED, with the hop found before
    // parking.
    if (value == MESSAGE_SEND_STATE_INITIAL_INVITE_READY || value == MESSAGE_SEND_STATE_INITIAL_SUBSCRIBE_READY) {
        m_initial = false;
        m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
        refreshSendState();
        return;
    }
    // Any other value is ignored and leaves the state unchanged; only START begins a send.
    if (value != MESSAGE_SEND_STATE_START)
        return;
    m_dnsHostname.reset();
    IpAddress address{};
    uint16_t port = 0;
    if (!isUdp() && m_server && m_networkConnection == nullptr && m_viaCount > 0 && m_provider != nullptr) {
        // An answer whose connection has gone goes to the top Via, never to
        // the Request-URI (which names us).
        if (getRemoteAddressFromVia(&address, &port, &m_via[0], m_provider->getType()) != VIA_ADDRESS_OK) {
            // With no usable Via address the answer cannot be routed, so the send fails at once.
            sendFailureSteps();
            return;
        }
        takeNextHop(&address, port);
        m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
        refreshSendState();
        return;
    }
    // Client transactions on any transport, and connection-oriented server transactions not caught
    // above, come here.
    if (!isUdp() || !m_server) {
        // An existing connection skips resolution, except at connection stage 1, where
        // clientGetRemoteAddress is asked again with its flag set before the NAT connect request
        // goes out.
        if (m_networkConnection != nullptr && m_connectionStage != 1) {
            m_messageSendState = MESSAGE_SEND_STATE_CONNECTED;
            refreshSendState();
            return;
        }
        RemoteAddressResultCode code = clientGetRemoteAddress(&address, &port, m_connectionStage == 1);
        transmissionTrace("remoteAddressCode is %u", unsigned(code));
        // KNOWN goes straight on to sending. LOOKUP_STARTED parks the transaction in RESOLVING
        // until handleDnsResponse. Any other code fails the send.
        if (code == REMOTE_ADDRESS_KNOWN) {
            takeNextHop(&address, port);
            m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
            refreshSendState();
        } else if (code == REMOTE_ADDRESS_LOOKUP_STARTED) {
            m_messageSendState = MESSAGE_SEND_STATE_RESOLVING;
            m_resolutionStarted = true;
        } else {
            sendFailureSteps();
        }
        return;
    }
    // A UDP server transaction answers to its top Via.
    if (m_viaCount == 0) {
        sendFailureSteps();
        return;
    }
    uint32_t code = getRemoteAddressFromVia(&address, &port, &m_via[0], NetworkProvider::NETWORK_PROVIDER_TYPE_UDP);
    // If the Via cannot be read for UDP and the call carries m_udpTraffic, which connectionClosed
    // sets when an INVITE falls back from TCP, the Via is read again for TCP.
    if (code != VIA_ADDRESS_OK && m_call != nullptr && m_call->m_udpTraffic)
        code = getRemoteAddressFromVia(&address, &port, &m_via[0], NetworkProvider::NETWORK_PROVIDER_TYPE_TCP);
    if (code != VIA_ADDRESS_OK) {
        sendFailureSteps();
        return;
    }
    transmissionTrace("remoteAddressCode is %u", 1u);
    takeNextHop(&address, port);
    m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
    refreshSendState();
}

// Called whenever something may have changed, such as a connection event, a DNS answer, a
// retransmit request or the call's CSeq list. It acts according to m_messageSendState; states not
// listed below are left unchanged.
void Transaction::refreshSendState()
{
    transmissionTrace("refreshSendState in state %u", m_messageSendState);
    switch (m_messageSendState) {
    case MESSAGE_SEND_STATE_RESOLVED:
    case MESSAGE_SEND_STATE_CONNECTED: messageSendAttempt(); break;
    // The connection is checked under the lock. While it is still not connected the state stays
    // CONNECTING, and a later call checks again.
    case MESSAGE_SEND_STATE_CONNECTING: {
        m_stack->lockNetworkConnections(__FILE__, __LINE__);
        bool connected = m_networkConnection != nullptr && m_networkConnection->connected();
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        if (connected) {
            m_messageSendState = MESSAGE_SEND_STATE_CONNECTED;
            messageSendAttempt();
        }
        break;
    }
    // Once the connection to the NAT proxy is up, the send restarts from START. With stage 1 this
    // resolves the destination again and leads to sendOrvelNatConnectRequest.
    case MESSAGE_SEND_STATE_CONNECTING_VIA_PROXY: {
        m_stack->lockNetworkConnections(__FILE__, __LINE__);
        bool connected = m_networkConnection != nullptr && m_networkConnection->connected();
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        if (connected)
            setMessageSendState(MESSAGE_SEND_STATE_START);
        break;
    }
    case MESSAGE_SEND_STATE_SENT:
        // A sent message goes again only when retransmitMessage asked for it; clearing the flag
        // first makes one request give one resend.
        if (m_retransmitRequested) {
            m_retransmitRequested = false;
            messageSendAttempt();
        }
        break;
    default: break;
    }
}

void Transaction::retransmitMessage()
{
    // If the state is not yet SENT, the flag stays set until a refresh finds the state SENT.
    m_retransmitRequested = true;
    refreshSendState();
}

void Transaction::messageSendAttempt()
{
    bool ok = true;
    // Only a transaction still linked in the call's CSeq list asks the call whether its CSeq may
    // go now. If not, nothing is sent and the state is left for a later refresh.
    if (m_call != nullptr && m_cseqLink.getList() != nullptr)
        ok = m_call->cSeqOkToSend(m_cseq);
    transmissionTrace("messageSendAttempt in state %u, isCseqOkToSend:%u", m_messageSendState, unsigned(ok));
    if (ok)
        messageSendAttemptUnchecked();
}

// UDP composes and sends at once. TCP or TLS reuses m_networkConnection or asks the stack for one,
// either directly or through the NAT proxy. When that connection is not yet up, the method records
// a CONNECTING state and a connection stage for outgoingConnectionStatus to continue from.
void Transaction::messageSendAttemptUnchecked()
{
    // The first request of a locally started usage waits for the client's
    // parameters once the local address is known.
    auto awaitInitial = [this]() {
        // Returns true when the send has been parked. An INVITE waits only while it has no session
        // description, and a SUBSCRIBE waits only when it starts an outgoing subscription usage.
        if (!m_initial || m_server)
            return false;
        if (m_method == METHOD_INVITE && m_sessionDescription == nullptr) {
            m_messageSendState = MESSAGE_SEND_STATE_AWAITING_INITIAL_INVITE;
            signalLocalAddressToApplication();
            return true;
        }
        if (m_method == METHOD_SUBSCRIBE && m_call != nullptr && m_call->isCreatedOutgoing() &&
            m_call->getCreatingMethod() == METHOD_SUBSCRIBE) {
            m_messageSendState = MESSAGE_SEND_STATE_AWAITING_INITIAL_SUBSCRIBE;
            signalLocalAddressToApplication();
            return true;
        }
        return false;
    };
    // Completion happens only when the transmit succeeds; a failed compose or write leaves the
    // state CONNECTED, so a later refresh tries again.
    auto sendConnected = [this, &awaitInitial]() {
        m_messageSendState = MESSAGE_SEND_STATE_CONNECTED;
        if (awaitInitial())
            return;
        if (transmitMessageOnNetworkConnection())
            messageSendCompleted();
    };

    // UDP needs no connection. The await check comes before CONNECTED is set, and a failed send
    // also leaves CONNECTED for a later refresh.
    if (isUdp()) {
        if (awaitInitial())
            return;
        m_messageSendState = MESSAGE_SEND_STATE_CONNECTED;
        if (transmitMessageOnDatagramProvider()) {
            transmissionTrace("sent message over UDP");
            messageSendCompleted();
        }
        return;
    }
    if (m_provider == nullptr) {
        // Fall-back left no transport: the transaction's timer ends it.
        m_messageSendState = MESSAGE_SEND_STATE_FAILED;
        transmissionTrace("failed to send message");
        return;
    }

    // The connection pointer and its status are read under the lock; every return below releases
    // it first.
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    if (m_networkConnection != nullptr) {
        bool connected = m_networkConnection->connected();
        if (!connected) {
            m_stack->unlockNetworkConnections(__FILE__, __LINE__);
            // Not connected yet: the send waits in the proxy or direct connecting state, and
            // outgoingConnectionStatus or refreshSendState moves it on.
            m_messageSendState =
                proxyOrvelNat() ? MESSAGE_SEND_STATE_CONNECTING_VIA_PROXY : MESSAGE_SEND_STATE_CONNECTING;
            return;
        }
        if (m_connectionStage == 1) {
            // The NAT proxy is reached: reuse a proxied connection to the
            // destination when one exists.
            bool created = false;
            NetworkConnection* proxied = m_stack->getConnection(
                static_cast<NetworkConnectionProvider*>(m_provider), &m_remoteAddress, m_remotePort, false, &created,
                true, &m_natProxyAddress, m_natProxyPort, nullptr, false, false);
            // The proxy connection is detached before the proxied one is attached. Stage 3 then
            // skips the connect request below.
            if (proxied != nullptr) {
                setNetworkConnection(nullptr, false);
                setNetworkConnection(proxied, false);
                m_connectionStage = 3;
            }
        }
        // The stage is read before unlocking because both paths below take the lock again
        // themselves.
        bool stillProxy = m_connectionStage == 1;
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        if (stillProxy) {
            sendOrvelNatConnectRequest();
            return;
        }
        sendConnected();
        return;
    }

    bool created = false;
    NetworkConnection* connection = nullptr;
    // A call with encrypted media asks the stack for a connection with a local certificate.
    bool localCertificate = m_call != nullptr && m_call->isEncryptedMedia();
    NetworkConnectionProvider* provider = static_cast<NetworkConnectionProvider*>(m_provider);
    // With the NAT proxy in use, the connection goes to the proxy's address. Otherwise it goes to
    // the resolved hop, with the destination hostname passed only when a look-up produced one.
    if (proxyOrvelNat()) {
        connection = m_stack->getConnection(provider, &m_natProxyAddress, m_natProxyPort, localCertificate, &created,
                                            true, nullptr, 0, nullptr, false, false);
    } else if (ipAddressIsValid(&m_remoteAddress) && m_remotePort != 0) {
        connection = m_stack->getConnection(provider, &m_remoteAddress, m_remotePort, localCertificate, &created,
                                            false, nullptr, 0, m_hostNameValid ? m_destinationHostName : nullptr,
                                            m_hostNameValid ? true : m_destinationIsCallProxy,
                                            m_destinationIsCallProxy);
    }
    // An invalid hop, a zero port, or no connection from the stack ends the send as failed.
    if (connection == nullptr) {
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        sendFailureSteps();
        return;
    }
    setNetworkConnection(connection, created);
    // The stage starts at 3 and is lowered only while the connection is pending: 1 on the way to
    // the NAT proxy, 2 for a direct connection.
    m_connectionStage = 3;
    bool connected = connection->connected();
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    if (connected) {
        sendConnected();
    } else if (proxyOrvelNat()) {
        m_messageSendState = MESSAGE_SEND_STATE_CONNECTING_VIA_PROXY;
        m_connectionStage = 1;
    } else {
        m_messageSendState = MESSAGE_SEND_STATE_CONNECTING;
        m_connectionStage = 2;
    }
}

// Builds the proxy's connect request in a 1000-byte stack buffer; a negative length from the
// writer fails the send before anything changes. Otherwise the method sets stage 2, tells the
// connection which destination it is making, and writes the request. The state becomes CONNECTING
// so that the connection's later success resumes the send.
void Transaction::sendOrvelNatConnectRequest()
{
    // The NAT proxy is reached: ask it to connect onward to the destination.
    uint8_t request[1000];
    int length = OrvelNat::writeConnectRequest(request, sizeof(request), &m_remoteAddress, m_remotePort);
    if (length < 0) {
        sendFailureSteps();
        return;
    }
    m_connectionStage = 2;
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    NetworkConnection* connection = m_networkConnection;
    bool started = connection != nullptr && connection->orvelNatMakingConnection(&m_remoteAddress, m_remotePort);
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    transmissionTrace("asking the NAT proxy to connect (%d bytes)", length);
    m_messageSendState = MESSAGE_SEND_STATE_CONNECTING;
    // Either a refused start or a failed write ends in sendFailureSteps.
    if (!started || !connection->sendMessage(reinterpret_cast<const char*>(request), unsigned(length)))
        sendFailureSteps();
}

// Returns false when there is no connected connection, when composition fails, or when the write
// fails. The connection pointer is taken under the lock, and the message is composed after the
// lock is released.
bool Transaction::transmitMessageOnNetworkConnection()
{
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    NetworkConnection* connection = m_networkConnection;
    if (connection == nullptr || !connection->connected()) {
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        return false;
    }
    // The call is given this connection too, unless the connection is being destroyed.
    if (m_call != nullptr && !connection->destroyRequested())
        m_call->setNetworkConnection(connection);
    transmissionTrace("attempting message transmission over %s", providerName(m_provider));
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    char buffer[kComposeSize];
    TextBuffer<char> out(buffer, sizeof(buffer));
    if (!writeTransactionToBuffer(&out))
        return false;
    return connection->sendMessage(buffer, out.getUsed());
}

// Asks the UDP provider which local address to use for this destination, then sends the composed
// text from there.
bool Transaction::transmitMessageOnDatagramProvider()
{
    char buffer[kComposeSize];
    TextBuffer<char> out(buffer, sizeof(buffer));
    if (!writeTransactionToBuffer(&out))
        return false;
    NetworkDatagramProvider* provider = static_cast<NetworkDatagramProvider*>(m_provider);
    IpAddress local{};
    unsigned short localPort = 0;
    provider->getLocalAddress(&local, &localPort, &m_remoteAddress, m_remotePort);
    return provider->sendMessage(&local, &m_remoteAddress, m_remotePort, buffer, out.getUsed());
}

// Makes the same checks as transmitMessageOnNetworkConnection, but for text the caller has already
// composed.
bool Transaction::sendMessageOnNetworkConnection(const char* data, unsigned length)
{
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    NetworkConnection* connection = m_networkConnection;
    if (connection == nullptr || !connection->connected()) {
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        return false;
    }
    if (m_call != nullptr && !connection->destroyRequested())
        m_call->setNetworkConnection(connection);
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    return connection->sendMessage(data, length);
}

bool Transaction::sendMessage(const char* data, unsigned long length)
{
    // While the next hop is being looked up there is nowhere to send: the
    // caller hears so instead of the text being dropped.
    if (dnsStateIsResolving())
        return false;
    return sendMessageInternal(data, length);
}

// Sends caller-supplied text outside the state machine and never changes m_messageSendState.
// TCP/TLS reuses the connection or resolves the hop and takes a connection from the stack; UDP
// resolves the hop, from the top Via for servers or by look-up for clients. A look-up that has
// just started returns false.
bool Transaction::sendMessageInternal(const char* data, unsigned long length)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    IpAddress address{};
    uint16_t port = 0;
    if (m_provider == nullptr)
        return false;
    if (!isUdp()) {
        if (m_networkConnection != nullptr)
            return sendMessageOnNetworkConnection(data, unsigned(length));
        // The hop is resolved once and then reused by later calls through m_dnsState.
        if (m_dnsState != DNS_STATE_RESOLVED) {
            RemoteAddressResultCode code = clientGetRemoteAddress(&address, &port, false);
            if (code == REMOTE_ADDRESS_LOOKUP_STARTED)
                return false;
            if (code != REMOTE_ADDRESS_KNOWN) {
                if (logger)
                    logger->messageWarning("SIP network connection remote address failure (code : %u : %s)",
                                           unsigned(code), remoteAddressResultName(code));
                return false;
            }
            takeNextHop(&address, port);
        }
        // Even with DNS resolved, an invalid address or a zero port stops the send with a warning.
        if (!ipAddressIsValid(&m_remoteAddress) || m_remotePort == 0) {
            if (logger)
                logger->messageWarning("SIP network connection remote address failure (valid IP:%u, port:%u)",
                                       unsigned(ipAddressIsValid(&m_remoteAddress)), unsigned(m_remotePort));
            return false;
        }
        m_stack->lockNetworkConnections(__FILE__, __LINE__);
        bool created = false;
        NetworkConnection* connection = m_stack->getConnection(
            static_cast<NetworkConnectionProvider*>(m_provider), &m_remoteAddress, m_remotePort,
            m_call != nullptr && m_call->isEncryptedMedia(), &created, false, nullptr, 0,
            m_hostNameValid ? m_destinationHostName : nullptr, m_hostNameValid ? true : m_destinationIsCallProxy,
            m_destinationIsCallProxy);
        if (connection == nullptr) {
            m_stack->unlockNetworkConnections(__FILE__, __LINE__);
            return false;
        }
        setNetworkConnection(connection, created);
        // The stage follows the same rule as messageSendAttemptUnchecked: 3 when connected,
        // otherwise 1 with the NAT proxy or 2 direct. A pending connection makes the send below
        // return false.
        m_connectionStage = connection->connected() ? 3 : proxyOrvelNat() ? 1 : 2;
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        return sendMessageOnNetworkConnection(data, unsigned(length));
    }

    // A UDP server answers the top Via, which is read again as TCP when the call carries
    // m_udpTraffic, as in setMessageSendState.
    if (m_dnsState != DNS_STATE_RESOLVED) {
        if (m_server) {
            if (m_viaCount == 0) {
                printf("No via lines!\n");
                return false;
            }
            uint32_t code =
                getRemoteAddressFromVia(&address, &port, &m_via[0], NetworkProvider::NETWORK_PROVIDER_TYPE_UDP);
            if (code != VIA_ADDRESS_OK && m_call != nullptr && m_call->m_udpTraffic)
                code = getRemoteAddressFromVia(&address, &port, &m_via[0], NetworkProvider::NETWORK_PROVIDER_TYPE_TCP);
            if (code != VIA_ADDRESS_OK) {
                printf("Couldn't get remote address from via line (code:%u) \"%*.*s\"\n", code,
                       int(m_via[0].length), int(m_via[0].length), m_via[0].text);
                return false;
            }
        } else {
            RemoteAddressResultCode code = clientGetRemoteAddress(&address, &port, false);
            if (code == REMOTE_ADDRESS_LOOKUP_STARTED)
                return false;
            if (code != REMOTE_ADDRESS_KNOWN) {
                if (logger)
                    logger->messageWarning("SIP datagram remote address failure (code : %u : %s)", unsigned(code),
                                           remoteAddressResultName(code));
                return false;
            }
        }
        takeNextHop(&address, port);
    }
    if (!ipAddressIsValid(&m_remoteAddress) || m_remotePort == 0) {
        if (logger)
            logger->messageWarning("SIP UDP datagram remote address failure (valid IP:%u, port:%u)",
                                   unsigned(ipAddressIsValid(&m_remoteAddress)), unsigned(m_remotePort));
        return false;
    }
    // Mirrors transmitMessageOnDatagramProvider, but sends the caller's bytes.
    NetworkDatagramProvider* provider = static_cast<NetworkDatagramProvider*>(m_provider);
    IpAddress local{};
    unsigned short localPort = 0;
    provider->getLocalAddress(&local, &localPort, &m_remoteAddress, m_remotePort);
    return provider->sendMessage(&local, &m_remoteAddress, m_remotePort, data, length);
}

void Transaction::messageSendCompleted()
{
    m_messageSendState = MESSAGE_SEND_STATE_SENT;
    transmissionTrace("sent message");
    // Leaving the CSeq list lets the call's next queued request go; the call is then asked to
    // refresh that list at the end.
    if (m_cseqLink.getList() != nullptr)
        m_cseqLink.remove();
    if (m_call == nullptr)
        return;
    if (m_method == METHOD_BENOTIFY && !m_server) {
        // The call deletes it on its next clean-up; nothing waits for an answer.
        setState(TRANSACTION_STATE_TERMINATED, "messageSendCompleted", __LINE__);
        return;
    }
    // A client ACK receives no response, so sending it completes it.
    if (m_method == METHOD_ACK && !m_server && m_state != TRANSACTION_STATE_COMPLETED)
        setState(TRANSACTION_STATE_COMPLETED, "messageSendCompleted", __LINE__);
    // A client INVITE moves an idle call to CALLING and a connected call to REINVITING; in any
    // other call state the call's state is unchanged.
    if (m_method == METHOD_INVITE && !m_server) {
        if (m_call->getState() == CALL_STATE_IDLE)
            m_call->setState(CALL_STATE_CALLING);
        else if (m_call->getState() == CALL_STATE_CONNECTED)
            m_call->setState(CALL_STATE_REINVITING);
    }
    m_call->refreshSendStateCseqTransactionList();
}

// On success, the stage becomes 3 unless the NAT proxy is in use and this success is not through
// it, and the send is refreshed. On failure, the connection is dropped, the stage is reset to 0,
// and the provider is replaced when fall-back is allowed. Otherwise the call's provider hears of
// the failure according to how the usage began, and the call and transaction finish.
void Transaction::outgoingConnectionStatus(bool success, bool throughProxy)
{
    if (success) {
        transmissionTrace("outgoing connection status - %s", "success");
        // With the NAT proxy, success of the bare proxy connection keeps stage 1, so the
        // CONNECTING_VIA_PROXY refresh still sends the onward connect request.
        if (!(proxyOrvelNat() && !throughProxy))
            m_connectionStage = 3;
        refreshSendState();
        return;
    }
    transmissionTrace("outgoing connection status - %s", "failed");
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    if (m_networkConnection != nullptr)
        setNetworkConnection(nullptr, false);
    m_connectionStage = 0;
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);

    // The provider is cleared first; if nothing replaces it, messageSendAttemptUnchecked finds no
    // provider and marks the send failed.
    NetworkProvider* old = m_provider;
    m_provider = nullptr;
    NetworkDatagramProvider* datagram = m_stack->udpProvider();
    bool allowed = true;
    // TCP may fall back only when the stack supports UDP fall-back, and TLS only when the call is
    // absent or not encrypted. Any other type, or a null provider, keeps allowed true.
    if (old != nullptr && old->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TCP)
        allowed = m_stack->getUdpFallBackSupport();
    else if (old != nullptr && old->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS)
        allowed = m_call == nullptr || !m_call->isEncrypted();
    if (allowed) {
        // The call picks a provider, and if it picks the failed one again, the stack's UDP
        // provider is used instead. Example: a TCP INVITE whose connection fails, with fall-back
        // supported, gets the call's choice, or UDP if that choice is TCP again.
        NetworkProvider* candidate = m_call != nullptr ? m_call->chooseNetworkProvider() : nullptr;
        if (candidate == old)
            candidate = datagram;
        // A full restart from START happens only while connecting or after a failure, and only
        // when the failed provider was not the UDP one. Otherwise the new provider, possibly null,
        // is used from the current state.
        if (candidate != nullptr &&
            (m_messageSendState == MESSAGE_SEND_STATE_CONNECTING || m_messageSendState == MESSAGE_SEND_STATE_FAILED) &&
            old != datagram) {
            m_provider = candidate;
            setMessageSendState(MESSAGE_SEND_STATE_START);
            return;
        }
        m_provider = candidate;
        if (!(proxyOrvelNat() && !throughProxy))
            m_connectionStage = 3;
        refreshSendState();
        return;
    }

    // No fall-back: one report is chosen by how the usage began, and then the call and transaction
    // end.
    if (m_call != nullptr) {
        CallControlProvider* provider = m_call->getProvider();
        uint64_t user = m_call->getUserPointer();
        MESSAGE_METHOD creating = m_call->getCreatingMethod();
        if (m_call->isCreatedOutgoing() && creating == METHOD_REGISTER && m_call->getEndRequested())
            provider->registerEnded(user); // the un-registration could not go: ended all the same
        else if (m_call->isCreatedOutgoing() && creating == METHOD_REGISTER)
            provider->registerFailure(user, static_cast<RegistrationFailureReason>(8));
        else if (m_call->isCreatedOutgoing() && creating == METHOD_SUBSCRIBE)
            provider->outboundSubscriptionFailure(user, static_cast<SubscriptionFailureReason>(5));
        else if (m_method == METHOD_SERVICE)
            provider->serviceRequestFailure(user);
        else if (m_call->getEndReported())
            // The application heard of the end already (the session timer's
            // BYE, say); the usage goes once this transaction is done.
            transmissionTrace("connection failed after the call was reported ended");
        else
            m_call->reportCallEnded(CALL_DISCONNECT_REASON_CONNECTION_FAILED);
        m_call->setState(CALL_STATE_FINISHED);
        setState(TRANSACTION_STATE_TERMINATED, "outgoingConnectionStatus", __LINE__);
    }
    // The initial request of a call takes the call's provider choice again; any other transaction
    // keeps a null provider.
    m_messageSendState = MESSAGE_SEND_STATE_FAILED;
    transmissionTrace("failed to send message");
    if (m_initial && m_call != nullptr)
        m_provider = m_call->chooseNetworkProvider();
}

// Detaches the lost connection, and if this transaction opened it, also forgets the hop. A
// connection it did not open leads to a resend from the Via or from the known hop. One it opened
// leads to an INVITE's TCP-to-UDP fall-back or to a failure report, followed by the end of the
// call.
void Transaction::connectionClosed()
{
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    bool hadUser = m_networkConnectionUser != nullptr;
    // flag() on the connection user tells whether this transaction initiated the connection, and
    // it is passed back when detaching.
    bool initiated = hadUser && m_networkConnectionUser->flag();
    if (hadUser)
        setNetworkConnection(nullptr, initiated);
    if (initiated)
        forgetNextHop();
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    transmissionTrace("connection closed (initiatedConnection:%u, resolvedPort:%u)", unsigned(initiated),
                      unsigned(m_remotePort));
    // A finished transaction has nothing left to send on another connection.
    if (m_state == TRANSACTION_STATE_TERMINATED)
        return;

    if (hadUser && !initiated) {
        // With no hop recorded, the send restarts from START, which resolves one.
        if (m_remotePort == 0) {
            transmissionTrace("restarting send as did not initiate previous connection");
            setMessageSendState(MESSAGE_SEND_STATE_START);
            return;
        }
        // A server with no other connection to the recorded hop answers the top Via instead, read
        // for the current provider; if that fails, the send is marked failed without the other
        // failure steps.
        if (m_server && !proxyOrvelNat() && m_provider != nullptr &&
            !m_stack->hasExistingConnection(&m_remoteAddress, m_remotePort)) {
            IpAddress address{};
            unsigned short port = 0;
            if (m_viaCount > 0 &&
                getRemoteAddressFromVia(&address, &port, &m_via[0], m_provider->getType()) == VIA_ADDRESS_OK) {
                takeNextHop(&address, port);
                m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
                refreshSendState();
            } else {
                m_messageSendState = MESSAGE_SEND_STATE_FAILED;
            }
            return;
        }
        char text[64];
        const size_t length = ipAddressToString(text, sizeof(text), &m_remoteAddress);
        transmissionTrace("restarting send with %.*s:%u, as did not initiate previous connection", int(length), text,
                          unsigned(m_remotePort));
        // Otherwise the known hop is kept, and the send goes again from RESOLVED, which finds or
        // opens a connection to it.
        m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
        refreshSendState();
        return;
    }

    // From here on, the lost connection was either opened by this transaction or there was none to
    // detach.
    if (m_call == nullptr)
        return;
    CallControlProvider* provider = m_call->getProvider();
    uint64_t user = m_call->getUserPointer();
    MESSAGE_METHOD creating = m_call->getCreatingMethod();
    bool invite = m_method == METHOD_INVITE;
    bool ends = true;
    // A usage that already ended (a refused REGISTER, say) was reported once.
    bool over = m_call->getState() == CALL_STATE_FINISHED;
    if (!invite && m_call->isCreatedOutgoing() && creating == METHOD_REGISTER) {
        if (!over)
            provider->registerFailure(user, static_cast<RegistrationFailureReason>(7));
    } else if (!invite && m_call->isCreatedOutgoing() && creating == METHOD_SUBSCRIBE) {
        if (!over)
            provider->outboundSubscriptionFailure(user, static_cast<SubscriptionFailureReason>(4));
    } else if (m_method == METHOD_SERVICE) {
        if (!over)
            provider->serviceRequestFailure(user);
    } else if (invite) {
        // Only an unencrypted INVITE on TCP, with a UDP provider and fall-back support, moves the
        // call to UDP and restarts; m_udpTraffic then lets Via reading retry as TCP.
        NetworkDatagramProvider* datagram = m_stack->udpProvider();
        if (m_provider != nullptr && m_provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TCP &&
            !m_call->isEncrypted() && datagram != nullptr && m_stack->getUdpFallBackSupport()) {
            transmissionTrace("selecting UDP transport - previously used TCP transport");
            m_call->m_udpTraffic = true;
            m_provider = datagram;
            setMessageSendState(MESSAGE_SEND_STATE_START);
            return;
        }
        if (!over)
            m_call->reportCallEnded(CALL_DISCONNECT_REASON_CONNECTION_CLOSED);
    } else {
        // Any other request, for example one on a usage that began with INVITE, leaves the call
        // and the transaction as they are.
        ends = false;
    }
    if (ends) {
        m_call->setState(CALL_STATE_FINISHED);
        setState(TRANSACTION_STATE_TERMINATED, "connectionClosed", __LINE__);
    }
}

// Only logs; the send state does not change when the connection reports data written.
void Transaction::connectionDataTransmitted()
{
    if (m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageInfo("$GREEN$transaction:%p connectionDataTransmitted",
                                                    static_cast<void*>(this));
}

// A DNS answer for this transaction resumes the send through refreshSendStateAfterResolution.
void Transaction::handleDnsResponse()
{
    refreshSendStateAfterResolution();
}

// Reads the result of the look-up named by m_dnsState. A found address becomes the hop and sending
// resumes. Otherwise clientGetRemoteAddress starts the next look-up in its sequence, until it
// reports none and the send fails.
void Transaction::refreshSendStateAfterResolution()
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    // A transaction in another state is only logged; the answer is still processed.
    if (m_messageSendState != MESSAGE_SEND_STATE_RESOLVING && logger != nullptr)
        logger->messageInfo("$RED$refreshSendStateAfterResolution not in resolving state");
    IpAddress address{};
    uint16_t port = 0;
    bool resolved = false;
    bool proxyBookkeepingOnly = false;
    switch (m_dnsState) {
    case DNS_STATE_RESOLVING_SIPINTERNALTLS_TCP:
    case DNS_STATE_RESOLVING_SIPS_TCP:
    case DNS_STATE_RESOLVING_SIP_TLS:
    case DNS_STATE_RESOLVING_SIP_TCP:
    // The SRV look-ups for these transport variants share one client, chosen by dnsClient from the
    // DNS state.
    case DNS_STATE_RESOLVING_SIP_UDP: resolved = dnsClient(m_dnsState)->getSrvRecordAddressPort(&address, &port); break;
    case DNS_STATE_RESOLVING_SIPFEDERATIONTLS_TCP:
        // A federation answer marks the call's asserted verification header once, on the first
        // success.
        resolved = m_dnsFederationTls.getSrvRecordAddressPort(&address, &port);
        if (resolved && m_call != nullptr && !m_call->m_assertedVerificationHeader) {
            m_call->setAssertedVerificationHeader(true);
            if (logger != nullptr) {
                logger->messageInfo("%s: using federation address %I:%u", getTracingName(), &address, unsigned(port));
            }
        }
        break;
    case DNS_STATE_RESOLVING_HOSTNAME:
        // A hostname answer also fills m_destinationHostName, which counts as valid only when
        // non-empty.
        resolved = m_dnsHostname.getHostnameAddressPort(&address, &port, m_destinationHostName,
                                                        sizeof(m_destinationHostName));
        if (resolved)
            m_hostNameValid = m_destinationHostName[0] != '\0';
        break;
    // If the state is still FAILED after the failure steps, the check below stops any further
    // look-up.
    case DNS_STATE_FAILED: sendFailureSteps(); break;
    case DNS_STATE_IDLE:
        if (logger != nullptr)
            logger->messageInfo("$RED$DNS_LOOKUP_STATE_IDLE");
        break;
    case DNS_STATE_RESOLVED:
        if (logger != nullptr)
            logger->messageInfo("$RED$DNS_LOOKUP_STATE_RESOLVED");
        // Already resolved: no new hop is taken, but the proxy bookkeeping below still runs and
        // the send is refreshed.
        proxyBookkeepingOnly = true;
        break;
    default: break;
    }

    if (resolved || proxyBookkeepingOnly) {
        if (resolved) {
            m_resolvedByLookup = true;
            takeNextHop(&address, port);
            m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
        }
        if (m_call != nullptr) {
            // For a NAT-proxied call, the first resolved hop becomes the proxy's address, which
            // later connections are opened to.
            if (proxyOrvelNat() && m_natProxyPort == 0 && m_remotePort != 0) {
                m_natProxyAddress = m_remoteAddress;
                m_natProxyPort = m_remotePort;
            } else if (m_call->m_proxyAddress[0] != '\0') {
                m_call->traceMessage("$GREEN$call proxy is %s", m_call->m_proxyAddress);
                if (m_call->m_resolvedProxyPort == 0 && m_remotePort != 0) {
                    char text[64];
                    const size_t length = ipAddressToString(text, sizeof(text), &m_remoteAddress);
                    m_call->traceMessage("$GREEN$setting resolved proxy address to %.*s:%u", int(length), text,
                                         unsigned(m_remotePort));
                    m_call->m_resolvedProxy = m_remoteAddress;
                    m_call->m_resolvedProxyPort = m_remotePort;
                    if (m_destinationHostName[0] != '\0')
                        m_hostNameValid = true;
                }
            }
        }
        refreshSendState();
        return;
    }
    if (m_messageSendState == MESSAGE_SEND_STATE_FAILED && m_dnsState == DNS_STATE_FAILED)
        return;
    // The next look-up of the sequence, or the end of it.
    RemoteAddressResultCode code = clientGetRemoteAddress(&address, &port, m_connectionStage == 1);
    if (code == REMOTE_ADDRESS_LOOKUP_STARTED)
        return;
    if (code == REMOTE_ADDRESS_KNOWN) {
        takeNextHop(&address, port);
        m_messageSendState = MESSAGE_SEND_STATE_RESOLVED;
        refreshSendState();
        return;
    }
    // With no further look-up and no address, DNS is marked failed before the failure steps.
    m_dnsState = DNS_STATE_FAILED;
    sendFailureSteps();
}

} // namespace Sip
