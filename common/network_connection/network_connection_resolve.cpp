// Host resolution for an outgoing connection: SRV first when a service is
// named, then an address literal, then an address lookup.
#include "common/logging/logging_interface.h"
#include "common/network_connection/network_connection_helper.h"
#include "common/text_utils/zq_string_utils.h"

namespace
{
bool tracing(LoggingInterface* log)
{
    return network_connection_helper_trace_enabled && log != nullptr;
}

// The literal form of a host: without enclosing square brackets.
bool parse_literal(IpAddress* address, const char* host)
{
    uint32_t length = zq_string_length(host);
    // "[::1]" becomes "::1" with length 3; text without both brackets is passed as it stands.
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']')
    {
        ++host;
        length -= 2;
    }
    // The length check rejects "[]", which becomes empty.
    return length != 0 && ipAddressFromString(address, host, length);
}
// Targets are tried in RFC 2782 order: lowest priority first, weighted
// random within a priority, not in the order the answers arrived.
void order_srv_targets(Dns::SrvResult* targets, uint32_t count)
{
    const Dns::SrvResult* order[NETWORK_CONNECTION_MAX_TARGETS];
    Dns::SrvResult sorted[NETWORK_CONNECTION_MAX_TARGETS];
    // order holds pointers into targets, so the results go through sorted first; writing targets
    // in place would overwrite entries still to be read.
    const unsigned ordered = Dns::sortSrvResults(order, targets, count);
    for (unsigned i = 0; i < ordered; ++i)
        sorted[i] = *order[i];
    for (unsigned i = 0; i < ordered; ++i)
        targets[i] = sorted[i];
}
} // namespace

bool NetworkConnectionHelperResolve(NetworkConnectionDnsResult* result, const NetworkConnectionDnsParameters* parameters,
                                    LoggingInterface* log, const char* trace_label)
{
    if (result == nullptr || parameters == nullptr)
        return false;
    // The host as written is what the log lines without a label show.
    const uint32_t written_length = zq_string_nlength(parameters->host, NETWORK_CONNECTION_MAX_HOST_LENGTH);
    char written[NETWORK_CONNECTION_MAX_HOST_LENGTH + 1];
    zq_string_copy(written, sizeof(written), parameters->host, written_length);
    char host[NETWORK_CONNECTION_MAX_HOST_LENGTH + 1];
    zq_string_copy_trim_whitespace(host, sizeof(host), parameters->host, written_length);
    uint32_t port = 0;
    // result->port is written only when the text carries a port; otherwise it keeps the caller's
    // value.
    if (network_connection_helper_extract_port_number_override(&port, host))
        result->port = port;
    // Blank text, or text that is only ":port", leaves nothing to resolve.
    if (host[0] == '\0')
        return false;

    // Labelled lines depend only on a label and a logger; the other lines also need the global
    // switch.
    const bool label = log != nullptr && trace_label != nullptr;
    if (parameters->service[0] != '\0')
    {
        if (label)
            log->messageInfo("DNS trace: resolving \"%s\" (SRV \"%s\") for %s", host, parameters->service,
                             trace_label);
        // Zero results or a failed SRV lookup does not return; resolution falls through to the
        // literal and address steps.
        const int found = Dns::resolveDnsSrv(result->targets.srv, NETWORK_CONNECTION_MAX_TARGETS, parameters->service,
                                             host, parameters->result_type, parameters->timeout_ms);
        if (found > 0)
        {
            order_srv_targets(result->targets.srv, static_cast<uint32_t>(found));
            result->count = static_cast<uint32_t>(found);
            result->is_srv = true;
            if (label)
                log->messageInfo("DNS trace: resolution of \"%s\" (SRV \"%s\") for %s succeeded; results: %d", host,
                                 parameters->service, trace_label, found);
            if (tracing(log))
                log->messageInfo("DNS resolution for \"%s\" (SRV \"%s\") success; results: %d", written,
                                 parameters->service, found);
            return true;
        }
        if (label)
            log->messageInfo("DNS trace: resolution of \"%s\" (SRV \"%s\") for %s failed", host, parameters->service,
                             trace_label);
        if (tracing(log))
            log->messageWarning("DNS resolution for \"%s\" (SRV \"%s\") failed", written, parameters->service);
    }

    IpAddress literal;
    // Checked before the lookup switch, so "[fd00::5]:5061" resolves even when resolve_addresses
    // is false.
    if (parse_literal(&literal, host))
    {
        result->targets.addresses[0] = literal;
        result->count = 1;
        result->is_srv = false;
        if (label)
            log->messageInfo("DNS trace: simple resolution of \"%s\" to %I for %s", host, &literal, trace_label);
        if (tracing(log))
            log->messageInfo("no resolution needed for \"%s\" (%I)", written, &literal);
        return true;
    }

    // A name that is not a literal, with lookups not allowed, cannot be resolved.
    if (!parameters->resolve_addresses)
        return false;

    if (label)
        log->messageInfo("DNS trace: resolving \"%s\" for %s", host, trace_label);
    // Up to NETWORK_CONNECTION_MAX_TARGETS addresses, tried later in the order stored here.
    const int found = Dns::resolveDns(result->targets.addresses, NETWORK_CONNECTION_MAX_TARGETS, host,
                                      parameters->result_type, parameters->timeout_ms);
    if (found <= 0)
    {
        if (label)
            log->messageInfo("DNS trace: resolution of \"%s\" for %s failed", host, trace_label);
        if (tracing(log))
            log->messageWarning("DNS resolution for \"%s\" failed", written);
        return false;
    }
    result->count = static_cast<uint32_t>(found);
    result->is_srv = false;
    if (label)
        log->messageInfo("DNS trace: resolution of \"%s\" for %s succeeded; results: %d", host, trace_label, found);
    if (tracing(log))
        log->messageInfo("DNS resolution for \"%s\" success; results: %d", written, found);
    return true;
}
