// Connecting to the resolved candidates in turn until one answers.
#include "common/logging/logging_interface.h"
#include "common/network_connection/network_connection_helper.h"
#include "common/network_socket/network_socket.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_ssl/zq_ssl.h"

#include <openssl/err.h>

namespace
{
// One candidate, taken from either the SRV list or the plain address list.
struct Target
{
    IpAddress address;
    uint32_t port;
};

bool tracing(LoggingInterface* log)
{
    return network_connection_helper_trace_enabled && log != nullptr;
}

// The expected peer name: the given one, else the SNI name without a port.
void expected_host(char* out, uint32_t size, const NetworkConnectionConnectParameters* parameters)
{
    const char* name = parameters->verify_host[0] != '\0' ? parameters->verify_host : parameters->sni_name;
    // verify_host is copied whole, while the SNI name is cut at its first ':', so "localhost:443"
    // checks against "localhost".
    zq_string_copy_until(out, size, name, parameters->verify_host[0] != '\0' ? '\0' : ':');
}

// A context for one TLS attempt: trust from the given file, else from the
// process's trust bundle or the system's paths, and the peer's identity.
// Null when the trust cannot be set up.
SSL_CTX* make_tls_context(const NetworkConnectionConnectParameters* parameters, const IpAddress* target)
{
    SSL_CTX* context = Ssl::createSSL_CTX();
    if (context == nullptr)
        return nullptr;

    // Sized like verify_host; the copy is bounded by this size even when the longer SNI name is
    // the source.
    char host[sizeof(parameters->verify_host)];
    expected_host(host, sizeof(host), parameters);
    Ssl::VerifyParameters identity;
    identity.purpose = 2; // the peer is a TLS server
    // Without any name, the certificate must carry the target's address instead.
    if (host[0] != '\0')
    {
        identity.host_name.pointer = host;
        identity.host_name.length = zq_string_length(host);
    }
    else
        identity.ip_address = *target;

    bool ready;
    // A given file is used with partial chains allowed, and enforcement is added only while
    // verification is on; with no file and verification off nothing is checked; otherwise the
    // process's bundle is used with enforcement.
    if (parameters->trusted_certificate_file[0] != '\0')
    {
        const long flags = parameters->verification_off ? Ssl::VERIFY_FLAG_PARTIAL_CHAIN
                                                        : Ssl::VERIFY_FLAG_ENFORCE | Ssl::VERIFY_FLAG_PARTIAL_CHAIN;
        ready = Ssl::set_verify(context, flags, parameters->trusted_certificate_file, &identity);
    }
    else if (parameters->verification_off)
    {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        ready = true;
    }
    else
        ready = Ssl::set_verify(context, Ssl::VERIFY_FLAG_ENFORCE, Ssl::ca_bundle_path(), &identity);
    // Clears OpenSSL's error queue so that errors raised while loading trust do not surface in
    // later SSL calls on this thread.
    ERR_clear_error();
    if (!ready)
    {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// False when the candidate must be skipped: an SRV entry without addresses, or an invalid address.
// An SRV entry contributes only its first address. A port of 0 falls back to default_port.
bool target_at(Target* target, const NetworkConnectionConnectParameters* parameters, uint32_t index)
{
    if (parameters->is_srv)
    {
        // is_srv selects which union member is valid.
        const Dns::SrvResult& srv = parameters->targets.srv[index];
        if (srv.count == 0)
            return false;
        target->address = srv.addresses[0];
        target->port = srv.port;
    }
    else
    {
        target->address = parameters->targets.addresses[index];
        target->port = parameters->port;
    }
    if (target->port == 0)
        target->port = parameters->default_port;
    return ipAddressIsValid(&target->address);
}
} // namespace

NetworkSocket* NetworkConnectionHelperConnect(const NetworkConnectionConnectParameters* parameters,
                                              LoggingInterface* log, const char* description, IpAddress* connected)
{
    if (parameters == nullptr)
        return nullptr;
    if (description == nullptr)
        description = "";
    const char* kind = parameters->tls ? "TLS" : "TCP";
    // Clamped to the array size, so a larger count cannot index past targets.
    const uint32_t count =
        parameters->count < NETWORK_CONNECTION_MAX_TARGETS ? parameters->count : NETWORK_CONNECTION_MAX_TARGETS;

    for (uint32_t i = 0; i < count; ++i)
    {
        Target target;
        if (!target_at(&target, parameters, i))
            continue;
        // Ports are held as uint32_t; e.g. 0x10000 + 8080 is refused here rather than cut to 8080.
        if (target.port > 0xFFFF)
        {
            if (log != nullptr)
                log->messageError("port %u out of range for %s %s connection to %I", target.port, description, kind,
                                  &target.address);
            continue;
        }
        const uint16_t port = static_cast<uint16_t>(target.port);
        IpAddress local;
        // A local unspecified address of the target's family for the socket to use.
        ipAddressMakeUnspecified(&local, target.address.type == IpAddress::IP_ADDRESS_V6 ? IpAddress::IP_ADDRESS_V6
                                                                                        : IpAddress::IP_ADDRESS_V4);
        SSL_CTX* context = nullptr;
        if (parameters->tls)
        {
            // A context is built for each attempt because the identity may be the target's own
            // address.
            context = make_tls_context(parameters, &target.address);
            // Trust that cannot be set up fails every target alike.
            if (context == nullptr)
            {
                if (log != nullptr)
                    log->messageError("failed to set up verification for %s TLS connection", description);
                return nullptr;
            }
        }
        if (tracing(log))
            log->messageInfo("attempting (%u/%u) %s %s connection to %I:%u", i, count, description, kind,
                             &target.address, target.port);

        NetworkSocketTcp* socket = nullptr;
        if (parameters->tls)
        {
            // On this path the context is freed here, since continue skips the free after connect.
            NetworkSocketTls* tls = NetworkSocket::createTls(0, &local, context);
            if (tls == nullptr)
            {
                SSL_CTX_free(context);
                continue;
            }
            // A failed SNI setting is only logged; the attempt still goes ahead.
            if (parameters->sni_name[0] != '\0' && !tls->set_sni(parameters->sni_name) && log != nullptr)
                log->messageError("failed to set SNI for %s TLS connection to %I:%u", description, &target.address,
                                  target.port);
            socket = tls;
        }
        else
        {
            socket = NetworkSocket::createTcp(0, &local);
            if (socket == nullptr)
                continue;
        }

        // Only the field for the target's family is applied, and 0 leaves the socket default.
        if (target.address.type == IpAddress::IP_ADDRESS_V6)
        {
            if (parameters->ipv6_traffic_class != 0)
                socket->setIPV6tclass(parameters->ipv6_traffic_class);
        }
        else if (parameters->ipv4_dscp != 0)
            socket->setIPV4dscp(parameters->ipv4_dscp);

        const bool up = socket->connect(&target.address, port);
        // The context is freed once connect returns, whether or not it succeeded.
        if (context != nullptr)
            SSL_CTX_free(context);
        if (up)
        {
            if (connected != nullptr)
                *connected = target.address;
            if (tracing(log))
                log->messageInfo("successfully established %s %s connection to %I:%u", description, kind,
                                 &target.address, target.port);
            return socket;
        }
        // A failed socket is destroyed before the next candidate; only a connected one reaches the
        // caller.
        socket->destroy();
        if (tracing(log))
            log->messageInfo("failed to establish %s %s connection to %I:%u", description, kind, &target.address,
                             target.port);
    }
    // Null when no candidate answered, including when count is 0 or every candidate was skipped.
    return nullptr;
}
