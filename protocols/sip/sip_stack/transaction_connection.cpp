// A transaction's hold on a network connection, and the report of the local
// address it sends from.
#include <cstdarg>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

void Transaction::transmissionTrace(const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    m_stack->transmissionTrace(m_requestUri, static_cast<unsigned>(strlen(m_requestUri)), m_cseq, format, arguments);
    va_end(arguments);
}

void Transaction::setNetworkConnection(NetworkConnection* connection, bool initiated)
{
    // The caller must hold the stack's connection lock.
    ZQ_FATAL_ASSERT(m_stack->networkConnectionsHeldHere());
    // Passing the same connection again, or null when none is attached, does nothing, so addUser
    // is never asked twice for one pair.
    if (connection == m_networkConnection)
        return;
    if (connection != nullptr) {
        ZQ_FATAL_ASSERT(!m_networkConnectionUser);
        ZQ_FATAL_ASSERT(!m_networkConnection);
        m_networkConnectionUser = connection->addUser(this, initiated);
        // If the connection refuses the user, nothing is attached and the transaction keeps no
        // connection or remote address from it.
        if (m_networkConnectionUser == nullptr)
            return;
        m_networkConnection = connection;
        m_remoteAddress = *connection->remoteAddress();
        m_remotePort = connection->remotePort();
        char text[64];
        const size_t length = ipAddressToString(text, sizeof(text), &m_remoteAddress);
        transmissionTrace("using connection with %.*s:%u %s", int(length), text, unsigned(m_remotePort),
                          initiated ? "(initiated)" : "");
        // The next hop is now the connection's far end, so no look-up runs for it.
        m_dnsState = DNS_STATE_RESOLVED;
        return;
    }
    ZQ_FATAL_ASSERT(m_networkConnectionUser);
    m_networkConnectionUser->remove();
    m_networkConnectionUser = nullptr;
    m_networkConnection = nullptr;
    // The connection stage goes back to 0, so a later connection starts its stages afresh.
    m_connectionStage = 0;
    // A connection this transaction did not initiate leaves the remote address, port and DNS state
    // in place.
    if (initiated) {
        // The next hop came with the connection: forget it.
        ipAddressMakeInvalid(&m_remoteAddress);
        m_remotePort = 0;
        m_dnsState = DNS_STATE_IDLE;
    }
}

void Transaction::signalLocalAddressToApplication()
{
    // Without a call or a provider there is no one to tell, and the method returns without
    // tracing.
    if (m_call == nullptr || m_provider == nullptr)
        return;
    IpAddress local{};
    // The address starts invalid, so whatever getLocalAddress does not fill reaches the
    // application as an invalid address.
    ipAddressMakeInvalid(&local);
    NetworkProvider::NETWORK_PROVIDER_TYPE type = m_provider->getType();
    if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP) {
        uint16_t localPort = 0;
        // Over UDP there is no connection, so the datagram provider is asked which local address
        // it uses toward the current remote address and port.
        static_cast<NetworkDatagramProvider*>(m_provider)->getLocalAddress(&local, &localPort, &m_remoteAddress,
                                                                            m_remotePort);
    } else {
        m_stack->lockNetworkConnections(__FILE__, __LINE__);
        // Over a connection-based provider, a connection must be attached, and it is read under
        // the connection lock.
        ZQ_FATAL_ASSERT(m_networkConnection);
        m_networkConnection->getLocalAddress(&local);
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    }
    char text[64];
    const size_t length = ipAddressToString(text, sizeof(text), &local);
    transmissionTrace("signalling local IP as %.*s on provider %u", int(length), text, unsigned(type));
    if (m_call->m_provider != nullptr)
        m_call->m_provider->informLocalAddress(m_call->getUserPointer(), &local, type);
}

} // namespace Sip
