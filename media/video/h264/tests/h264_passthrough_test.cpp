// Forwarding received payloads through the encoder's packetiser: the units
// of the encoder's packets (single units, STAP-A and FU-A taken apart) are
// the received units; malformed aggregations stop with their internal
// errors; FU-A fragments go out unchanged when mode-1 forwarding is allowed.
#include <gtest/gtest.h>

#include <vector>

#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_passthrough.h"
#include "media/video/video_passthrough/video_passthrough.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Output callback given to rtp_tx. It copies each finished RTP packet's bytes into the vector
// passed as user, so the tests can inspect exactly what was sent, and it always reports success.
rtp_output_errorcode_t collect(void* user, rtp_packet_t* p)
{
    static_cast<std::vector<Bytes>*>(user)->emplace_back(p->data, p->data + p->length);
    return RTP_OUTPUT_OK;
}

// Test harness: an RTP sender whose packets are captured into packets, and an h264 encoder that
// forwards through that sender's packet builder with passthrough allowed. The constructor flags
// toggle mode-1 forwarding, SEI passing and whether the builder is handed over at all.
struct Forwarder
{
    rtp_tx_t* tx = nullptr;
    std::vector<Bytes> packets;
    h264_encoder* enc = nullptr;
    h264_encoder_frame frame{};

    explicit Forwarder(bool mode1 = false, bool sei = false, bool builder = true)
    {
        tx = rtp_tx_create(async_environment(), "passthrough test");
        rtp_tx_set_output_callback(tx, &packets, collect);
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        // The 1212-byte packet limit forces the 3000-byte IDR unit in the forwarding test to be
        // split into FU-A fragments.
        rtp_packet_builder_set_max_size(pb, 1212);
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "pt";
        // Leaving out the builder is one of the refusal cases, which the permission test expects
        // to report as flag 0x8.
        p.packet_builder = builder ? pb : nullptr;
        p.packetization_mode = 1;
        p.allow_passthrough = 1;
        p.allow_passthrough_packetization_mode1 = mode1 ? 1 : 0;
        p.allow_passthrough_sei = sei ? 1 : 0;
        p.media_environment = async_environment();
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        h264_encoder_frame_permissions(enc, &frame);
        // The encoder keeps a pointer to this struct's own frame, so the destructor clears that
        // pointer before destroying the encoder.
        enc->frame = &frame;
    }
    ~Forwarder()
    {
        enc->frame = nullptr;
        h264_encoder_destroy(enc);
        rtp_tx_destroy(tx);
    }
    // Hands one received RTP payload to the encoder; marker says whether this payload ends the
    // frame.
    void forward(const Bytes& payload, bool marker) { h264_encoder_forward_payload(enc, payload.data(), int(payload.size()), 0, marker); }

    // The NAL units of the sent packets, FU-A fragments joined, and the marker count.
    std::vector<Bytes> units(int* markers = nullptr) const
    {
        std::vector<Bytes> out;
        int m = 0;
        for (const Bytes& p : packets) {
            m += (p[1] & 0x80) != 0;
            // The header is the fixed 12 bytes, plus 4 per CSRC (the low nibble of byte 0), plus,
            // when the extension bit 0x10 is set, 4 bytes of extension header and 4 times its
            // length word read just after the CSRCs. For example, no CSRC and an extension of
            // length 1 gives 12 + 4 + 4 = 20.
            const size_t header = 12 + 4 * (p[0] & 0x0f) + ((p[0] & 0x10) != 0 ? 4 + 4 * ((p[14 + 4 * (p[0] & 0x0f)] << 8) | p[15 + 4 * (p[0] & 0x0f)]) : 0);
            const Bytes pl(p.begin() + long(header), p.end());
            const uint8_t type = pl[0] & 0x1f;
            // A STAP-A (type 24) holds, after its one-byte header, a 16-bit big-endian size and
            // then the unit itself, repeated. Sizes 11 and 5 put the units at offsets 3 and 16.
            if (type == 24) {
                for (size_t at = 1; at + 2 <= pl.size();) {
                    const size_t n = size_t((pl[at] << 8) | pl[at + 1]);
                    out.emplace_back(pl.begin() + long(at + 2), pl.begin() + long(at + 2 + n));
                    at += 2 + n;
                }
            } else if (type == 28) {
                if ((pl[1] & 0x80) != 0)
                    out.push_back({uint8_t((pl[0] & 0xe0) | (pl[1] & 0x1f))});
                out.back().insert(out.back().end(), pl.begin() + 2, pl.end());
            } else {
                out.push_back(pl);
            }
        }
        if (markers != nullptr)
            *markers = m;
        return out;
    }
};

// Payload bytes depend on the seed and the position, so units of equal size and header still
// differ. With seed 1 the bytes run 3, 9, 17 and so on.
Bytes unit(uint8_t header, size_t n, uint8_t seed)
{
    Bytes u = {header};
    for (size_t i = 0; i < n; i++)
        u.push_back(uint8_t(seed + i * 7 + 1) | 0x01); // no zero bytes: nothing to escape
    return u;
}

// Aggregates the units into a STAP-A. The header 0x78 is type 24 with NRI 0x60, and each unit is
// preceded by its 16-bit big-endian length.
Bytes stap(const std::vector<Bytes>& units)
{
    Bytes s = {0x78};
    for (const Bytes& u : units) {
        s.push_back(uint8_t(u.size() >> 8));
        s.push_back(uint8_t(u.size()));
        s.insert(s.end(), u.begin(), u.end());
    }
    return s;
}

// Each case breaks one condition and checks which flag is reported. flags starts at 0xffff to show
// the call overwrites it rather than adding bits. In "switch first" every condition fails, yet
// only 0x1 comes back.
TEST(H264Passthrough, AllowedOnlyWithSwitchBuilderOneLayerAndSingleLayerMode)
{
    struct Case
    {
        const char* what;
        bool builder;
        bool switch_on;
        uint8_t temporal_layers;
        uint8_t uc;
        uint8_t allowed;
        uint32_t flags;
    };
    const Case cases[] = {
        {"possible", true, true, 1, 0, 1, 0},
        {"switched off", true, false, 1, 0, 0, 0x1},
        {"no builder", false, true, 1, 0, 0, 0x8},
        {"temporal layers", true, true, 2, 0, 0, 0x10},
        {"multi-layer", true, true, 1, 1, 0, 0x20},
        {"switch first", false, false, 2, 1, 0, 0x1},
    };
    for (const Case& c : cases) {
        Forwarder f(false, false, c.builder);
        f.enc->temporal_layers = c.temporal_layers;
        f.enc->uc = c.uc;
        // The switch is process-wide, so each case restores it to true for the tests that follow.
        encoded_video_passthrough_enable = c.switch_on;
        uint32_t flags = 0xffff;
        EXPECT_EQ(h264_encoder_allow_passthrough(f.enc, &flags), c.allowed) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
        encoded_video_passthrough_enable = true;
    }
    Forwarder f;
    f.enc->param.allow_passthrough = 0;
    uint32_t flags = 0;
    EXPECT_EQ(h264_encoder_allow_passthrough(f.enc, &flags), 0);
    EXPECT_EQ(flags, 0x1u);
    EXPECT_TRUE(encoded_video_forward_enable);
}

TEST(H264Passthrough, ForwardedUnitsAreTheReceivedUnits)
{
    Forwarder f;
    // The 3000-byte IDR exceeds the 1212-byte limit, so it goes out fragmented and units() rejoins
    // it.
    const Bytes sps = unit(0x67, 10, 1), pps = unit(0x68, 4, 2), idr = unit(0x65, 3000, 3), p = unit(0x41, 200, 4);
    f.forward(stap({sps, pps}), false);
    f.forward(idr, false);
    f.forward(unit(0x7e, 20, 5), false); // type 30: dropped
    f.forward(p, true);
    f.forward({}, true);                    // empty: ignored
    int markers = 0;
    const std::vector<Bytes> got = f.units(&markers);
    EXPECT_EQ(got, (std::vector<Bytes>{sps, pps, idr, p}));
    EXPECT_EQ(markers, 1);
    // Only the last packet carries the marker, which matches the single marker counted above.
    EXPECT_EQ(f.packets.back()[1] & 0x80, 0x80) << "the marker ends the frame";
    EXPECT_EQ(f.enc->internal_errors, 0u);
}

TEST(H264Passthrough, MalformedAggregationsStopWithTheirInternalErrors)
{
    const Bytes a = unit(0x67, 10, 1), b = unit(0x68, 6, 2);
    {
        Forwarder f;
        Bytes s = stap({a, b});
        // The index skips the STAP header (1 byte), the first size (2 bytes), the unit a and the
        // high byte of the second size, landing on that size's low byte. With a of 11 bytes this
        // is index 15, and the new value claims 5 more bytes than follow.
        s[1 + 2 + a.size() + 1] = uint8_t(b.size() + 5); // the second unit claims more than remains
        f.forward(s, true);
        f.forward(unit(0x41, 5, 3), true); // the frame's end sends what is pending
        const std::vector<Bytes> got = f.units();
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0], a);
        // The second unit is the 0x41 slice that closed the frame.
        EXPECT_EQ(got.size(), 2u) << "the overlong unit is not forwarded";
        EXPECT_EQ(f.enc->internal_errors, 1u << H264_ERR_PT_TOO_LONG_STAP);
    }
    {
        Forwarder f;
        // An FU-A start fragment placed inside a STAP, which the encoder reports with its own
        // error bit. The unit ahead of it still goes out.
        const Bytes fu = {0x7c, 0x85, 1, 2, 3, 4};
        f.forward(stap({a, fu}), true);
        EXPECT_EQ(f.enc->internal_errors, 1u << H264_ERR_PT_FUA_IN_STAP);
        const std::vector<Bytes> got = f.units();
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0], a);
    }
}

TEST(H264Passthrough, FragmentsPassUnchangedWithModeOneForwarding)
{
    Forwarder f(true);
    // 0x45 is the end bit 0x40 together with type 5.
    const Bytes start = {0x7c, 0x85, 9, 8, 7}, end = {0x7c, 0x45, 6, 5};
    f.forward(start, false);
    f.forward(end, true);
    ASSERT_EQ(f.packets.size(), 2u);
    // The packet tails are compared because in mode-1 forwarding the fragment, including its FU
    // indicator and header, follows the RTP header byte for byte.
    EXPECT_EQ(Bytes(f.packets[0].end() - 5, f.packets[0].end()), start);
    EXPECT_EQ(Bytes(f.packets[1].end() - 4, f.packets[1].end()), end);
    EXPECT_EQ(f.packets[1][1] & 0x80, 0x80);
}

TEST(H264Passthrough, SeiPassesOnlyWhenAllowed)
{
    // A type-6 unit. With SEI forwarding off, only the following slice remains among the sent
    // units.
    const Bytes sei = {0x06, 0x05, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xaa, 0x80};
    for (bool allowed : {false, true}) {
        Forwarder f(false, allowed);
        f.forward(sei, false);
        f.forward(unit(0x41, 5, 3), true);
        const std::vector<Bytes> got = f.units();
        EXPECT_EQ(got.size(), allowed ? 2u : 1u);
        if (allowed)
            EXPECT_EQ(got[0], sei);
    }
}

} // namespace
