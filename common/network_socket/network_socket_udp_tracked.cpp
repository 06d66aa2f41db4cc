// Tracked UDP ports: RTP/RTCP pairs and single ports taken round robin from two ranges.
// The port-usage mutex is never held while a socket is created, bound or destroyed.
#include <cstdio>

#include "common/network_socket/network_socket_udp.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

namespace {

// Both bounds are inclusive. The cursor is where the next search starts, and it is changed only
// under the port-usage mutex.
struct TrackedRange
{
    uint32_t first;
    uint32_t last;
    uint32_t cursor;
};

// Both ranges start at 32768..65535 with the cursor at the bottom until
// configureUdpPairTrackedRange replaces them.
TrackedRange g_ranges[NETWORK_SOCKET_NUM_UDP_TRACKED_RANGES] = {{32768, 65535, 32768}, {32768, 65535, 32768}};

void network_socket_udp_lock_usage()
{
    // Every access to g_ranges and to the usage bit array goes through this lock, so the mutex
    // must exist before any tracked call.
    ZQ_FATAL_ASSERT(network_socket_udp_port_usage_mutex != nullptr);
    zq_mutex_lock(network_socket_udp_port_usage_mutex, __FILE__, __LINE__);
}

void network_socket_udp_unlock_usage()
{
    zq_mutex_unlock(network_socket_udp_port_usage_mutex, __FILE__, __LINE__);
}

// The cursor wraps to first itself, not to first plus the overshoot. With 40001..40011 and the
// cursor at 40011, a step of 2 gives 40013, so the cursor returns to 40001. An odd first therefore
// comes back as an odd cursor, which the pair search rounds up.
void network_socket_udp_range_advance(TrackedRange& range, uint32_t step)
{
    range.cursor += step;
    if (range.cursor > range.last)
        range.cursor = range.first;
}

} // namespace

// Returns whether the bit was set, so a second release, or a port never claimed, gives false. A
// port of 65536 or more returns false without taking the lock.
bool NetworkSocketReleaseTrackedUdpPortNumber(uint32_t port)
{
    if (port >= 65536)
        return false;
    network_socket_udp_lock_usage();
    const bool was_set = zq_bit_array_check_and_clear(&network_socket_udp_port_usage, port);
    network_socket_udp_unlock_usage();
    return was_set;
}

// Tells whether this module has claimed the port, not whether the system has it bound.
bool network_socket_udp_port_tracked(uint32_t port)
{
    if (port >= 65536)
        return false;
    network_socket_udp_lock_usage();
    const bool set = zq_bit_array_check(&network_socket_udp_port_usage, port);
    network_socket_udp_unlock_usage();
    return set;
}

// Null outputs are skipped. All three values are read under one lock, so they agree with each
// other.
void network_socket_udp_get_range(uint32_t range_id, uint32_t* first, uint32_t* last, uint32_t* cursor)
{
    ZQ_FATAL_ASSERT(range_id < NETWORK_SOCKET_NUM_UDP_TRACKED_RANGES);
    network_socket_udp_lock_usage();
    if (first)
        *first = g_ranges[range_id].first;
    if (last)
        *last = g_ranges[range_id].last;
    if (cursor)
        *cursor = g_ranges[range_id].cursor;
    network_socket_udp_unlock_usage();
}

// The bounds are stored unchecked. A range with last below first gives the allocators zero
// attempts.
void NetworkSocket::configureUdpPairTrackedRange(uint32_t first, uint32_t last, bool random_start, uint32_t range_id)
{
    ZQ_FATAL_ASSERT(range_id < NETWORK_SOCKET_NUM_UDP_TRACKED_RANGES);
    network_socket_udp_lock_usage();
    TrackedRange& range = g_ranges[range_id];
    range.first = first;
    range.last = last;
    // Offsets are even steps from first. For 32768..65535 there are (65535-32768)/2 = 16383
    // choices, so the cursor lands from 32768 to 65532. A range of fewer than three ports, such as
    // 32768..32769, starts at first.
    if (last >= first && last - first >= 2 && random_start)
        range.cursor = first + 2 * (ZqRandom::generateU32() % ((last - first) / 2));
    else
        range.cursor = first;
    network_socket_udp_unlock_usage();
}

bool NetworkSocket::createUdpPairTracked(NetworkSocketUdp** rtp, NetworkSocketUdp** rtcp, const IpAddress* address,
                                         uint32_t range_id)
{
    ZQ_FATAL_ASSERT(range_id < NETWORK_SOCKET_NUM_UDP_TRACKED_RANGES);
    network_socket_udp_lock_usage();
    // The attempt count comes from a snapshot, so one pass tries each pair slot about once.
    // first..first+7 gives 8/2 = 4 attempts; a one-port range gives 0.
    const TrackedRange snapshot = g_ranges[range_id];
    network_socket_udp_unlock_usage();
    const uint32_t attempts = snapshot.last >= snapshot.first ? (snapshot.last + 1 - snapshot.first) / 2 : 0;

    for (uint32_t attempt = 0; attempt < attempts; attempt++) {
        network_socket_udp_lock_usage();
        TrackedRange& range = g_ranges[range_id];
        uint32_t candidate = range.cursor;
        // An odd cursor is rounded up: 40001 becomes 40002.
        if (candidate & 1)
            candidate++;
        // Both ports must lie within the range, be below 65536 and be unclaimed. With
        // 65534..65535, the pair 65534/65535 fits.
        const bool usable = candidate + 1 <= range.last && candidate + 1 < 65536 &&
                            !zq_bit_array_check(&network_socket_udp_port_usage, candidate) &&
                            !zq_bit_array_check(&network_socket_udp_port_usage, candidate + 1);
        // The cursor moves on whether or not the candidate is usable.
        network_socket_udp_range_advance(range, 2);
        if (usable) {
            // The pair is claimed before unlocking, so no other thread picks it while the sockets
            // are bound without the lock.
            zq_bit_array_set(&network_socket_udp_port_usage, candidate);
            zq_bit_array_set(&network_socket_udp_port_usage, candidate + 1);
        }
        network_socket_udp_unlock_usage();
        if (!usable)
            continue;

        // The odd port is tried only if the even one bound. A port held by another program shows
        // up only here, as a failed bind, and it costs this one attempt.
        NetworkSocketUdp* even = createUdp(candidate, address);
        NetworkSocketUdp* odd = even ? createUdp(candidate + 1, address) : nullptr;
        if (even && odd) {
            // Recording the port lets destroy() give its bit back later.
            even->setTrackedPortNumber(static_cast<int>(candidate));
            odd->setTrackedPortNumber(static_cast<int>(candidate + 1));
            *rtp = even;
            *rtcp = odd;
            // *rtp and *rtcp are written only here, so a false return leaves them as they were.
            return true;
        }
        // Untracked still: destroying them releases nothing.
        if (even)
            even->destroy();
        if (odd)
            odd->destroy();
        network_socket_udp_lock_usage();
        // The bits are cleared after the sockets are gone, so the pair can be picked again once
        // the cursor comes round.
        zq_bit_array_clear(&network_socket_udp_port_usage, candidate);
        zq_bit_array_clear(&network_socket_udp_port_usage, candidate + 1);
        network_socket_udp_unlock_usage();
    }
    return false;
}

NetworkSocketUdp* NetworkSocket::createUdpTracked(const IpAddress* address, uint32_t range_id)
{
    ZQ_FATAL_ASSERT(range_id < NETWORK_SOCKET_NUM_UDP_TRACKED_RANGES);
    network_socket_udp_lock_usage();
    const TrackedRange snapshot = g_ranges[range_id];
    network_socket_udp_unlock_usage();
    // One attempt per port: first..first+2 gives 3.
    const uint32_t attempts = snapshot.last >= snapshot.first ? snapshot.last + 1 - snapshot.first : 0;

    for (uint32_t attempt = 0; attempt < attempts; attempt++) {
        network_socket_udp_lock_usage();
        TrackedRange& range = g_ranges[range_id];
        const uint32_t candidate = range.cursor;
        // The bounds are never checked against 65535, so a cursor from 65536 up is skipped here.
        const bool usable = candidate < 65536 && !zq_bit_array_check(&network_socket_udp_port_usage, candidate);
        if (usable)
            zq_bit_array_set(&network_socket_udp_port_usage, candidate);
        network_socket_udp_range_advance(range, 1);
        network_socket_udp_unlock_usage();
        if (!usable)
            continue;
        // A failed bind gives the claimed bit back and moves on to the next port.
        NetworkSocketUdp* socket = createUdp(candidate, address);
        if (socket) {
            socket->setTrackedPortNumber(static_cast<int>(candidate));
            return socket;
        }
        network_socket_udp_lock_usage();
        zq_bit_array_clear(&network_socket_udp_port_usage, candidate);
        network_socket_udp_unlock_usage();
    }
    return nullptr;
}
