#pragma once
// Test support for the receiver, builder, pacer and sender: an environment
// whose media clock moves only when the test advances it, and packets made
// from plain bytes.
#include <cstdint>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

// One asynchronous clock and RTP context for the program (neither is ever
// freed), inside a copy of the default environment.
inline media_environment_t* async_environment()
{
    static media_environment_t env = [] {
        media_environment_t e = *zq_media_get_default_media_environment();
        e.clock = media_clock_create(zq_media_get_default_block_allocator(), 1000, -1);
        e.rtp = rtp_init(e.allocator, e.clock, "async test rtp context", 0);
        return e;
    }();
    return &env;
}

inline void advance_us(uint64_t us)
{
    media_clock_asynchronous_mode_advance(async_environment()->clock, us);
}

inline void advance_ms(uint64_t ms)
{
    advance_us(ms * 1000);
}

inline rtp_packet_t* make_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload = 20,
                                 bool marker = false)
{
    std::vector<uint8_t> p(payload);
    for (size_t i = 0; i < payload; ++i)
        p[i] = uint8_t(seq + i);
    const std::vector<uint8_t> b = rtp_bytes(pt, seq, ts, ssrc, p, marker);
    return rtp_packet_create_copy(async_environment()->rtp, b.data(), int32_t(b.size()), "test", false);
}
