// RTP packetisation of the encoder's NAL units through a real packet
// builder: single NAL unit packets, STAP-A, FU-A and the aggregation that
// ends with a fragment, markers, trailing bytes and the repaired faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_output.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One packet as the builder emitted it. The payload has the RTP header and any trailing bytes
// stripped. The marker comes from the RTP header. trailing is the final trailing byte, or -1 when
// there are none. fec is the builder's FEC value for the packet.
struct Packet
{
    Bytes payload;
    bool marker;
    int trailing;
    uint16_t fec;
};

// Output callback of the packet builder. user is the fixture's vector<Packet>. It slices
// header_length bytes off the front and trailing_bytes off the end of the packet's bytes.
rtp_output_errorcode_t collect(void* user, rtp_packet_t* p)
{
    auto* out = static_cast<std::vector<Packet>*>(user);
    const Bytes b = packet_bytes(p);
    const int header = p->header_length;
    const int trailing = p->trailing_bytes;
    // Using -1 for "no trailing bytes" keeps that case apart from a trailing byte whose value is
    // 0. The marker is bit 0x80 of the second header byte.
    out->push_back({Bytes(b.begin() + header, b.end() - trailing), (b[1] & 0x80) != 0,
                    trailing > 0 ? b.back() : -1, p->fec_value});
    return RTP_OUTPUT_OK;
}

// Payload room of 1200 bytes: 12 header bytes.
constexpr int kPacketSize = 1212;

// Test fixture that wires an encoder to a real packet builder. Every packet reaches packets
// through collect, capped at kPacketSize. The geometry is fixed at 1280x720 with one reference
// frame.
struct Encoder
{
    h264_encoder* enc;
    rtp_packet_builder_t* pb;
    std::vector<Packet> packets;
    // Owned by the fixture and pointed to by enc->frame. The destructor clears that pointer before
    // destroying the encoder, and destroys the encoder before the builder it was created with.
    h264_encoder_frame frame{};
    Encoder(uint8_t packetization_mode, uint32_t remote_features, uint8_t trailing_byte = 0, const char* codec = "h264")
    {
        pb = rtp_packet_builder_create(async_environment(), "h264 test");
        rtp_packet_builder_set_output_callback(pb, &packets, collect);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_max_size(pb, kPacketSize);
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = "enc";
        p.packet_builder = pb;
        p.packetization_mode = packetization_mode;
        p.trailing_byte = trailing_byte;
        p.media_environment = async_environment();
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        // Must be set before h264_encoder_frame_permissions. The tests read stap_allowed,
        // fua_allowed and aggfrag_allowed afterwards and expect them to follow these features and
        // the packetization mode.
        enc->remote_features = remote_features;
        enc->width = 1280;
        enc->height = 720;
        enc->padded_width = 1280;
        enc->padded_height = 720;
        enc->num_ref_frames = 1;
        h264_encoder_frame_permissions(enc, &frame);
        frame.quality = 100;
        enc->frame = &frame;
    }
    ~Encoder()
    {
        enc->frame = nullptr;
        h264_encoder_destroy(enc);
        rtp_packet_builder_destroy(pb);
    }
    h264_encoder* operator->() { return enc; }
    // Hands over one NAL unit, with its header byte apart from the payload. last marks the frame's
    // final unit, whose packet the tests expect to carry the RTP marker.
    void unit(uint8_t header, const Bytes& payload, bool last)
    {
        h264_encoder_output_slice_bytes(enc, header, payload.data(), int(payload.size()), last, false);
    }
};

// Deterministic payload. OR-ing 0x10 makes every byte nonzero, so no 00 00 pair can appear and the
// packetised bytes equal the input. For seed 1 the bytes are 0x12, 0x19, 0x10|0x10 and so on.
Bytes unit_of(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7 + 1) | 0x10; // no emulation prevention needed
    return b;
}

// Rebuilds NAL units (header byte included) from the payloads; an STAP-A
// may end with an FU-A start fragment behind a length.
std::vector<Bytes> depacketize(const std::vector<Packet>& packets)
{
    std::vector<Bytes> units;
    // Collects FU-A fragments across packets until one carries the end bit.
    Bytes fu;
    for (const Packet& p : packets) {
        const Bytes& b = p.payload;
        // The low five bits give the NAL type: 24 is STAP-A, 28 is FU-A, and anything else is a
        // single NAL unit packet.
        const int type = b[0] & 31;
        size_t at = 0;
        // from is the offset of the FU indicator, and the FU header follows it. The start bit 0x80
        // begins a new unit whose header takes F and NRI from the indicator and the type from the
        // header. For example, 0x7C with 0x85 gives 0x65. The end bit 0x40 completes the unit.
        auto fragment = [&](size_t from) {
            const uint8_t indicator = b[from], header = b[from + 1];
            if (header & 0x80)
                fu = {uint8_t((indicator & 0xE0) | (header & 0x1F))};
            fu.insert(fu.end(), b.begin() + long(from) + 2, b.end());
            if (header & 0x40)
                units.push_back(fu);
        };
        if (type == 24) {
            at = 1;
            // Each aggregated unit is a 16-bit big-endian length followed by the unit. The loop
            // stops once a length field no longer fits.
            while (at + 2 <= b.size()) {
                const size_t n = size_t(b[at] << 8 | b[at + 1]);
                at += 2;
                // An FU-A whose length runs past the payload's end is the closing start fragment.
                // It is read up to the end of the payload instead of as a whole unit.
                if ((b[at] & 31) == 28 && at + n > b.size()) {
                    fragment(at);
                    break;
                }
                units.emplace_back(b.begin() + long(at), b.begin() + long(at + n));
                at += n;
            }
        } else if (type == 28) {
            fragment(0);
        } else {
            units.push_back(b);
        }
    }
    return units;
}

// Compact packet sequence. It writes "A" for STAP-A, "F" plus s/e for the start and end bits, and
// the NAL type otherwise, adding "M" for the marker. For example, "A F FeM " is a STAP-A, a middle
// fragment, then a marked end fragment.
std::string shape(const std::vector<Packet>& packets)
{
    std::string s;
    for (const Packet& p : packets) {
        const int type = p.payload[0] & 31;
        if (type == 28)
            s += std::string("F") + ((p.payload[1] & 0x80) ? "s" : "") + ((p.payload[1] & 0x40) ? "e" : "");
        else if (type == 24)
            s += "A";
        else
            s += std::to_string(type);
        if (p.marker)
            s += "M";
        s += " ";
    }
    return s;
}

struct Frame
{
    std::vector<std::pair<uint8_t, Bytes>> units;
};

// SPS (type 7, 14 payload bytes), PPS (type 8, 4 bytes), then an IDR slice of the given size.
Frame typical_frame(size_t slice)
{
    return {{{0x67, unit_of(14, 1)}, {0x68, unit_of(4, 2)}, {0x65, unit_of(slice, 3)}}};
}

// Sends the units with last set only on the final one. It returns each unit with its header byte
// prepended, the form depacketize rebuilds.
std::vector<Bytes> send(Encoder& e, const Frame& f)
{
    std::vector<Bytes> expected;
    for (size_t i = 0; i < f.units.size(); i++) {
        e.unit(f.units[i].first, f.units[i].second, i + 1 == f.units.size());
        Bytes u = {f.units[i].first};
        u.insert(u.end(), f.units[i].second.begin(), f.units[i].second.end());
        expected.push_back(u);
    }
    return expected;
}

TEST(H264EncoderPacketize, FragThenStapEndsWithTheFirstFragment)
{
    Encoder e(0, MEDIA_CONTROL_FEATURE_FRAG | MEDIA_CONTROL_FEATURE_HLLO);
    ASSERT_TRUE(e.frame.aggfrag_allowed);
    const std::vector<Bytes> expected = send(e, typical_frame(3000));
    EXPECT_EQ(depacketize(e.packets), expected);
    ASSERT_GE(e.packets.size(), 3u);
    // STAP-A: SPS, PPS, then the slice's length and its first fragment.
    const Bytes& first = e.packets[0].payload;
    EXPECT_EQ(first[0], 0x78);
    // The STAP-A is filled to the 1200-byte room: 1 + (2+15) + (2+5) + 2, then the FU indicator
    // and header (2), leaving 1171 slice bytes. The remaining 1829 bytes split into 1198 and 631.
    EXPECT_EQ(first.size(), 1200u);
    EXPECT_EQ(shape(e.packets), "A F FeM ");
    // The middle fragment has neither bit, and the last has the end bit only. The start bit sits
    // on the fragment inside the STAP-A.
    EXPECT_EQ(e.packets[1].payload[1] & 0xC0, 0x00);
    EXPECT_EQ(e.packets[2].payload[1] & 0xC0, 0x40);
    EXPECT_TRUE(e.packets.back().marker);
    EXPECT_FALSE(e.packets[0].marker);
    EXPECT_EQ(e->internal_errors, 0u);
    EXPECT_EQ(e->p_buf_through, 0);
}

TEST(H264EncoderPacketize, WithoutFragTheStapClosesBeforeTheSlice)
{
    Encoder e(1, MEDIA_CONTROL_FEATURE_HLLO);
    ASSERT_FALSE(e.frame.aggfrag_allowed);
    ASSERT_TRUE(e.frame.fua_allowed);
    const std::vector<Bytes> expected = send(e, typical_frame(3000));
    EXPECT_EQ(depacketize(e.packets), expected);
    EXPECT_EQ(shape(e.packets), "A Fs F FeM ");
    // Without aggregation-then-fragment, the STAP-A holds only SPS and PPS: 1 + 17 + 7 = 25 bytes.
    // The 3000 slice bytes then go out as 1198 + 1198 + 604.
    EXPECT_EQ(e.packets[0].payload.size(), 1u + 2 + 15 + 2 + 5);
}

TEST(H264EncoderPacketize, ModeZeroSendsEveryUnitAloneAndDropsOversizedOnes)
{
    Encoder e(0, 0);
    EXPECT_FALSE(e.frame.stap_allowed);
    EXPECT_FALSE(e.frame.fua_allowed);
    Frame f = typical_frame(1000);
    // A 5001-byte type 1 unit cannot fit 1200 bytes without FU-A. It is dropped and flagged in bit
    // 6 of internal_errors.
    f.units.insert(f.units.begin() + 2, {0x61, unit_of(5000, 9)});
    std::vector<Bytes> expected = send(e, f);
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(depacketize(e.packets), expected);
    EXPECT_EQ(shape(e.packets), "7 8 5M ");
    EXPECT_EQ(e->internal_errors, 1u << 6);
}

TEST(H264EncoderPacketize, ManySmallUnitsShareStapsButTheLastUnitNeverOpensOne)
{
    Encoder e(1, 0);
    Frame f;
    // Forty SEI units of 5 to 122 payload bytes. Many fit in each STAP-A, and exactly one marker
    // may appear, on the final packet.
    for (int i = 0; i < 40; i++)
        f.units.push_back({0x06, unit_of(size_t(5 + i * 3), uint8_t(i))});
    const std::vector<Bytes> expected = send(e, f);
    EXPECT_EQ(depacketize(e.packets), expected);
    for (const Packet& p : e.packets)
        EXPECT_LE(p.payload.size(), 1200u);
    EXPECT_TRUE(e.packets.back().marker);
    int markers = 0;
    for (const Packet& p : e.packets)
        markers += p.marker;
    EXPECT_EQ(markers, 1);

    // A frame of one small unit: a single NAL unit packet.
    Encoder g(1, 0);
    g.unit(0x65, unit_of(30, 1), true);
    ASSERT_EQ(g.packets.size(), 1u);
    EXPECT_EQ(g.packets[0].payload[0], 0x65);
    EXPECT_TRUE(g.packets[0].marker);
}

TEST(H264EncoderPacketize, UnitsFrom5To60000Bytes)
{
    for (uint32_t features : {0u, MEDIA_CONTROL_FEATURE_FRAG | MEDIA_CONTROL_FEATURE_HLLO}) {
        Encoder e(1, features);
        Frame f;
        // Sizes straddle the room. A payload of 1199 makes a 1200-byte unit that fits, while 1200
        // makes 1201 bytes and must be split.
        for (size_t n : {5, 17, 400, 1150, 1197, 1198, 1199, 1200, 1201, 2399, 9000, 60000, 3})
            f.units.push_back({0x41, unit_of(n, uint8_t(n))});
        const std::vector<Bytes> expected = send(e, f);
        EXPECT_EQ(depacketize(e.packets), expected) << features;
        for (const Packet& p : e.packets)
            EXPECT_LE(p.payload.size(), 1200u);
        EXPECT_EQ(e->internal_errors, 0u);
    }
}

TEST(H264EncoderPacketize, TrailingByteMarksThePacketAfterAnSps)
{
    Encoder e(0, 0, 1);
    e->sps_in_frame = 1; // set by the frame encoder as the SPS is handed over
    send(e, typical_frame(100));
    ASSERT_EQ(e.packets.size(), 3u);
    // Packets 1 and 2 expect 0 rather than -1, so they still carry a trailing byte. Only the
    // packet carrying the SPS has value 1.
    EXPECT_EQ(e.packets[0].trailing, 1);
    EXPECT_EQ(e.packets[1].trailing, 0);
    EXPECT_EQ(e.packets[2].trailing, 0);
}

// The FEC mask each packet carries, by mode and acknowledgement history.
TEST(H264EncoderPacketize, FecProtection)
{
    // mode goes to fec_mode, ack_history to the encoder, and enabled to the global
    // debug_tx_fec_enabled. masks holds the expected fec value of each of the seven packets.
    struct Case
    {
        uint8_t mode;
        uint32_t ack_history;
        uint8_t enabled;
        std::vector<uint16_t> masks;
    };
    const Case cases[] = {
        // Mode 2, every acknowledgement: protect after more than 4 packets and at the end.
        {2, 0xffff, 1, {0, 0, 0, 0, 31, 0, 3}},
        // Modes 0 and 1 with a clean history and every acknowledgement: nothing.
        {1, 0xffff, 1, {0, 0, 0, 0, 0, 0, 0}},
        // A loss in the history: the end limit 3 protects the frame's 7 packets at its end.
        {1, 0xfffe, 1, {0, 0, 0, 0, 0, 0, 127}},
        // The process switch off.
        {2, 0xffff, 0, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A fresh encoder for each case keeps one case's FEC state out of the next. With mode 0,
        // each 101-byte unit is its own packet.
        Encoder e(0, 0);
        e->fec_mode = c.mode;
        e->ack_history = c.ack_history;
        debug_tx_fec_enabled = c.enabled;
        Frame f;
        for (int i = 0; i < 7; i++)
            f.units.push_back({0x41, unit_of(100, uint8_t(i))});
        send(e, f);
        // The global is restored before the assertions, so a failed case cannot leave FEC disabled
        // for later tests.
        debug_tx_fec_enabled = 1;
        ASSERT_EQ(e.packets.size(), 7u);
        std::vector<uint16_t> masks;
        for (const Packet& p : e.packets)
            masks.push_back(p.fec);
        EXPECT_EQ(masks, c.masks) << int(c.mode) << " " << std::hex << c.ack_history;
    }
}

TEST(H264EncoderPacketize, RepairedFaults)
{
    {
        // Output without a frame is dropped.
        Encoder e(1, 0);
        e->frame = nullptr;
        e.unit(0x65, unit_of(10, 1), true);
        EXPECT_TRUE(e.packets.empty());
        e->frame = &e.frame;
    }
    {
        // A bad length inside the buffer: resynchronised at its end.
        Encoder e(1, 0);
        const Bytes bad = {0, 0, 0x7f, 0xff, 0x65, 1, 2};
        // The first non-final unit must leave p_buf non-null with its bytes counted by
        // p_buf_through. The bad bytes are appended right behind them.
        e->p_buf = nullptr;
        e.unit(0x06, unit_of(10, 1), false);
        ASSERT_NE(e->p_buf, nullptr);
        memcpy(e->p_buf + e->p_buf_through, bad.data(), bad.size());
        frag_context_t fc{};
        fc.data = e->p_buf;
        fc.size = e->p_buf_through + int(bad.size());
        // The flush consumes the whole span, resynchronising at its end, and reports the fault in
        // bit 3.
        EXPECT_EQ(h264_encoder_try_flush_pbuf(e.enc, &fc, true), fc.size);
        EXPECT_EQ(e->internal_errors & (1u << 3), 1u << 3);
    }
    {
        // A STAP-A whose packet went away is corrected.
        Encoder e(1, 0);
        e.unit(0x06, unit_of(10, 1), false);
        ASSERT_EQ(e.frame.frag.state, 3);
        // Removes the packet that the pending STAP-A was being built in. The final unit then sets
        // bit 2 and still produces a marked packet.
        rtp_packet_builder_check_no_packet(e.pb);
        e.unit(0x65, unit_of(10, 2), true);
        EXPECT_EQ(e->internal_errors & (1u << 2), 1u << 2);
        ASSERT_FALSE(e.packets.empty());
        EXPECT_TRUE(e.packets.back().marker);
    }
}

TEST(H264EncoderPacketize, MultiLayerFramePatchesItsDeferredPacsi)
{
    Encoder e(1, 0, 0, "h264uc");
    // Deferred packets let the PACSI, written ahead of the slice, be patched once the frame's
    // uc_patch_value is known.
    rtp_packet_builder_start_deferring_packets(e.pb);
    e.frame.uc_patch_value = 2;
    h264_encoder_write_PACSI(e.enc, 1280, 720, 1e6f, true, 1, false, 0, 1, false, 3000);
    e.unit(0x65, unit_of(100, 1), true);
    ASSERT_FALSE(e.packets.empty());
    const Bytes& p = e.packets[0].payload;
    const uint8_t* id = h264_sei_id_pacsi_counter;
    // Finds the 16-byte SEI identifier. The byte 17 positions after its start must hold the patch
    // value 2.
    auto at = std::search(p.begin(), p.end(), id, id + 16);
    ASSERT_NE(at, p.end());
    EXPECT_EQ(*(at + 17), 2);
}

} // namespace
