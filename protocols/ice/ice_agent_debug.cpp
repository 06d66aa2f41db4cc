// The agent's state dump for operators: the agent's timings, then per
// component its TURN server, allocations with their channels, keepalive
// times, local candidates and candidate pairs.
#include "common/text_utils/text_writer.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

namespace Ice {

namespace {

// " <label> <n>ms" for a time that was recorded, " <label> never" otherwise.
void age(TextWriter* out, const char* label, uint64_t now, uint64_t time)
{
    // A zero time means the event was never recorded. Otherwise the age is now minus time, clamped
    // to 0 when time is later than now, so the unsigned subtraction cannot wrap. For example, now
    // 1000 and time 400 prints " sent 600ms".
    if (time == 0)
        out->printf(" %s never", label);
    else
        out->printf(" %s %L64ums", label, now >= time ? now - time : 0);
}

// "<address>:<port>" for a known transport, "none" otherwise.
void transport(TextWriter* out, bool valid, const IpAddress* address, uint16_t port)
{
    // Both the caller's flag and the address must be valid. Callers that keep no separate validity
    // flag (the server and channel peer) pass true, so only the address decides.
    if (valid && ipAddressIsValid(address))
        out->printf("%#I:%u", address, port);
    else
        out->printf("none");
}

// Prints the component's resolved TURN address for one family, or a note that the name was not
// resolved to that family.
void resolved(TextWriter* out, const char* label, const IpAddress* address)
{
    if (ipAddressIsValid(address))
        out->printf(" %s %#I", label, address);
    else
        out->printf(" %s unresolved address", label);
}

char typeLetter(uint32_t type)
{
    // Candidate types 0 to 3 each pick one letter of the four-letter string in order. Any larger
    // value prints 'X' instead of indexing past the string.
    return type < 4 ? "hspr"[type] : 'X';
}

void writeChannel(TextWriter* out, const Channel* channel, uint64_t now)
{
    // Each channel gets one line: its number as four hex digits, the peer transport, a pending
    // mark, then four ages measured against the same now.
    out->printf("        channel %04X peer ", channel->m_number);
    transport(out, true, &channel->m_peer, channel->m_peer_port);
    out->printf("%s", channel->m_pending ? " pending" : "");
    age(out, "created", now, channel->m_created);
    age(out, "request", now, channel->m_last_request);
    age(out, "success", now, channel->m_last_success);
    age(out, "usable", now, channel->m_usable_time);
    out->printf("\n");
}

void writeAllocation(TextWriter* out, uint32_t index, const Allocation* allocation, uint64_t now)
{
    // The header line is printed for every allocation. It includes the TCP mark, which needs both
    // the agent's TURN-over-TCP setting and a nonzero entry transport.
    out->printf("      Allocation %u base %#I:%u%s%s state %s\n", index, &allocation->m_base_address,
                allocation->m_base_port, allocation->isTcpTransport() ? " TCP" : "",
                allocation->m_config.vpn ? " VPN" : "", stateToString(allocation->m_state));
    // An allocation without a TURN server only serves as a base, so it has no server, refresh,
    // relay or channel details to show.
    if (!allocation->usesTurnServer())
        return;
    out->printf("        server ");
    transport(out, true, &allocation->m_server_address, allocation->m_server_port);
    age(out, "allocate first sent", now, allocation->m_first_allocate_time);
    age(out, "response", now, allocation->m_last_allocate_response);
    age(out, "error", now, allocation->m_last_allocate_error);
    // A code of 0 means no error code was stored, so it is left out.
    if (allocation->m_last_allocate_error_code != 0)
        out->printf(" (code %u)", allocation->m_last_allocate_error_code);
    age(out, "stale nonce retry", now, allocation->m_stale_nonce_retry);
    out->printf("\n        refresh");
    age(out, "sent", now, allocation->m_last_refresh_sent);
    age(out, "response", now, allocation->m_last_refresh_response);
    age(out, "success", now, allocation->m_last_refresh_success);
    age(out, "error", now, allocation->m_last_refresh_error);
    // The lifetime in seconds is shown only once it is known.
    if (allocation->m_lifetime_known)
        out->printf(" lifetime %us", allocation->m_lifetime);
    else
        out->printf(" lifetime unknown");
    // Active-destination times exist only for allocations configured as MS edge servers.
    if (allocation->isMsEdgeServer()) {
        out->printf("\n        active destination");
        age(out, "sent", now, allocation->m_set_active_destination_sent);
        age(out, "succeeded", now, allocation->m_set_active_destination_succeeded);
        age(out, "failed", now, allocation->m_set_active_destination_failed);
    }
    if (allocation->m_ms_bandwidth_valid)
        out->printf("\n        MS bandwidth %u", allocation->m_ms_bandwidth);
    else
        out->printf("\n        MS bandwidth none");
    out->printf(" relay ");
    transport(out, allocation->m_relayed_valid, &allocation->m_relayed_address, allocation->m_relayed_port);
    out->printf(" mapped ");
    transport(out, allocation->m_mapped_valid, &allocation->m_mapped_address, allocation->m_mapped_port);
    // The count line comes first, then one line per channel from writeChannel.
    out->printf(" channels %u\n", allocation->m_channels.getLength());
    for (const Channel* channel : allocation->m_channels)
        writeChannel(out, channel, now);
}

void writePair(TextWriter* out, uint32_t index, const CandidatePair* pair, bool selected, uint64_t now)
{
    // The marker column shows "******" only when the caller says this pair is selected. "val" is
    // shown when the pair is on the valid list, and p is the 64-bit pair priority.
    out->printf("  %s  %02u  l:%u %I:%u   r:%u %I:%u  %s  state:%u (p:%L64u) nom:%u res:%u", selected ? "******" : "      ",
                index, pair->m_local.candidate.type, &pair->m_local.candidate.address, pair->m_local.candidate.port,
                pair->m_remote.type, &pair->m_remote.address, pair->m_remote.port, pair->onValidList() ? "val" : "   ",
                pair->m_state, pair->m_priority, pair->m_nominated, pair->m_nomination_answered);
    if (pair->m_channel_in_use)
        out->printf(" ch:%04X", pair->m_channel_number);
    out->printf(" rtt:%L64u\n       ", pair->m_round_trip);
    age(out, "first success", now, pair->m_first_succeeded);
    age(out, "keepalive sent", now, pair->m_last_keepalive_sent);
    age(out, "keepalive failure", now, pair->m_keepalive_failure);
    age(out, "check created", now, pair->m_check_creation);
    age(out, "attempted", now, pair->m_check_attempted);
    age(out, "sent", now, pair->m_check_sent);
    age(out, "success response", now, pair->m_lastCheckSuccessResponseTimestamp);
    age(out, "error response", now, pair->m_check_error_response);
    // A negative code means no error response code was stored. Zero and above are printed.
    if (pair->m_last_error_code >= 0)
        out->printf(" (code %d)", pair->m_last_error_code);
    // This is the source location that created the pair.
    out->printf(" created at %s:%u", pair->m_created_file, pair->m_created_line);
    // For a pruned pair, the local and remote transports and the priority kept in its pruned
    // fields are added.
    if (pair->m_pruned)
        out->printf(" pruned local %I:%u remote %I:%u (p:%L64u)", &pair->m_pruned_local.address,
                    pair->m_pruned_local.port, &pair->m_pruned_remote.address, pair->m_pruned_remote.port,
                    pair->m_pruned_priority);
    out->printf("\n");
}

} // namespace

void Agent::writeDebug(TextWriter* out)
{
    // The agent lock is held for the whole dump, so components, allocations and pairs cannot
    // change between lines. One now is read, so every age is measured from the same instant.
    lock(__FILE__, __LINE__);
    const uint64_t now = zq_timer_now();
    out->printf("ICE Agent '%s' (%u components)", m_configuration.stream_name, m_component_list.getLength());
    // An activation time of zero means activate has not run yet.
    if (m_activation_time == 0)
        out->printf(" not yet activated\n");
    else
        out->printf(" activated %L64ums ago\n", now - m_activation_time);
    out->printf(m_ice_complete_signalled ? " signalled ice complete\n" : " not signalled ice complete\n");
    const struct
    {
        const char* label;
        uint64_t time;
    } ages[] = {{" last nomination", m_nominated_candidate_time},
                {" last significant remote change", m_significant_remote_change_time},
                {" setup timer fired", m_candidate_setup_fired_time}};
    // Same zero-means-never rule and clamp as age(), but with " - never" and " ago" wording and
    // one line per entry.
    for (const auto& a : ages) {
        if (a.time == 0)
            out->printf("%s - never\n", a.label);
        else
            out->printf("%s %L64ums ago\n", a.label, now >= a.time ? now - a.time : 0);
    }
    for (ComponentImplementation* component : m_component_list) {
        // Each component's section covers its TURN host, allocations, keepalive times, local
        // candidates, pairs and outcome.
        out->printf("  ComponentId %u\n", component->m_component_id);
        // Without a host name the TURN address comes with each host entry (see the allocations).
        const char* name = component->m_configuration.turn_server_name;
        // An empty TURN server name prints "none". The resolved IPv4 and IPv6 addresses follow
        // either way.
        if (name[0] != '\0')
            out->printf("    TURN host \"%s\"", name);
        else
            out->printf("    TURN host none");
        resolved(out, "IPv4", &component->m_turn_ipv4);
        resolved(out, "IPv6", &component->m_turn_ipv6);
        out->printf("\n    Trans %u, Candidates %u, Allocations %u\n", component->m_transactions.getLength(),
                    component->m_remote_count, component->m_allocations.getLength());
        // The index counts allocations within this component and is reset at 317 to number the
        // pairs.
        uint32_t index = 0;
        for (const Allocation* allocation : component->m_allocations)
            writeAllocation(out, index++, allocation, now);
        out->printf("    Keepalive");
        age(out, "received", now, component->m_last_keepalive_received);
        age(out, "response received", now, component->m_last_keepalive_response_received);
        out->printf("\n    Local candidates\n");
        ExtendedIceCandidate local[MAX_CANDIDATES];
        // The local candidates are copied into a stack array of MAX_CANDIDATES entries. Only the
        // returned count of entries is printed.
        const uint32_t count = component->getExtendedLocalIceCandidates(local, MAX_CANDIDATES);
        for (uint32_t i = 0; i < count; i++) {
            // The last field: the transport, marked when its base is a VPN's.
            char text[96];
            // The transport is formatted into its own small buffer first, so it can be passed to
            // the line as a single %s.
            TextBuffer<char> where(text, sizeof(text));
            where.printf("%I:%u%s", &local[i].candidate.address, local[i].candidate.port, local[i].vpn ? " VPN" : "");
            out->printf("     %02u. type:%c foundation:\"%s\"  %s \n", i, typeLetter(local[i].candidate.type),
                        local[i].candidate.foundation, text);
        }
        index = 0;
        for (const CandidatePair* pair : component->m_all_pairs)
            writePair(out, index++, pair, m_ice_complete_signalled && pair == component->m_selected_pair, now);
        const CandidatePair* selected = component->m_selected_pair;
        // The remote transport line uses the same rule. A selected pair that exists before ICE
        // complete is signalled still prints "ICE not yet completed".
        if (m_ice_complete_signalled && selected != nullptr) {
            if (selected->m_channel_in_use)
                out->printf("    ICE remote %I:%u type %u channel %04X\n", &selected->m_remote.address,
                            selected->m_remote.port, selected->m_remote.type, selected->m_channel_number);
            else
                out->printf("    ICE remote %I:%u type %u \n", &selected->m_remote.address, selected->m_remote.port,
                            selected->m_remote.type);
        } else {
            out->printf("    ICE not yet completed\n");
        }
    }
    // This releases the lock taken at the top. Nothing in between returns early, so the lock is
    // always released.
    unlock(__FILE__, __LINE__);
}

} // namespace Ice
