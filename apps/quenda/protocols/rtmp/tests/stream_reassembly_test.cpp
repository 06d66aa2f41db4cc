// RTP payloads of H.264 and MP4A-LATM into RTMP bodies.

#include <gtest/gtest.h>

#include <cstring>

#include "apps/quenda/protocols/rtmp/stream_reassembly.h"
#include "common/logging/tests/capture_logger.h"

using namespace Quenda::Cmgr;

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent
{
    bool video;
    Bytes body;
    uint64_t time;
};

class Sink final : public StreamReassemblyOwner
{
public:
    // Both send callbacks share take, so accept refuses audio and video alike.
    bool reassembly_sendVideo(QuendaByteBuffer* b, uint32_t n, uint64_t t) override { return take(true, b, n, t); }
    bool reassembly_sendAudio(QuendaByteBuffer* b, uint32_t n, uint64_t t) override { return take(false, b, n, t); }
    // A fixed clock makes expected times computable. For example, video at ts 12000 maps to 1000 +
    // 133 = 1133, and audio at 4800 maps to 2000 + 100 = 2100.
    uint64_t reassembly_videoTime(uint32_t ts) override { return 1000 + ts / 90; }
    uint64_t reassembly_audioTime(uint32_t ts) override { return 2000 + ts / 48; }
    void reassembly_requestKeyframe() override { ++key_frame_requests; }

    bool take(bool video, QuendaByteBuffer* b, uint32_t n, uint64_t t)
    {
        // Returning false makes the reassembly see a refused send, which
        // RefusedSequenceHeaderStaysPending relies on.
        if (!accept)
            return false;
        sent.push_back({video, Bytes(b->data(), b->data() + n), t});
        b->allocate(n);
        return true;
    }
    std::vector<Sent> sent;
    bool accept = true;
    int key_frame_requests = 0;
};

struct Fixture
{
    CaptureLogger logger;
    Sink sink;
    StreamReassembly r{&sink, &logger, "s:"};

    void video(const Bytes& payload, uint32_t ts = 9000, bool marker = false)
    {
        // The fields are payload, length, RTP timestamp, marker and an error flag. Video defaults
        // to ts 9000 without the marker, so only calls that pass true end an access unit.
        r.processVideoPacket({payload.data(), uint32_t(payload.size()), ts, marker, false});
    }
    void audio(const Bytes& payload, uint32_t ts = 4800)
    {
        r.processAudioPacket({payload.data(), uint32_t(payload.size()), ts, false, false});
    }
};

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40};  // level 31
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01, 0x02};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x03};

// Each NAL unit gets a 4-byte big-endian length. For example, the 5-byte kIdr is prefixed by 00 00
// 00 05.
Bytes lengthPrefixed(std::initializer_list<Bytes> nals)
{
    Bytes out;
    for (const Bytes& n : nals) {
        uint32_t l = uint32_t(n.size());
        out.insert(out.end(), {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

Bytes withHeader(Bytes head, const Bytes& rest)
{
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// Each NAL unit gets a 2-byte big-endian length after the one leading byte 0x18.
Bytes stapA(std::initializer_list<Bytes> nals)
{
    Bytes out = {0x18};
    for (const Bytes& n : nals) {
        out.push_back(uint8_t(n.size() >> 8));
        out.push_back(uint8_t(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// MSB-first bit writer for LATM payloads.
class Bits
{
public:
    void put(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bits.push_back((value >> i) & 1);
    }
    Bytes bytes() const
    {
        // (bits + 7) / 8 rounds up to whole bytes, and one extra zero byte follows.
        Bytes out((bits.size() + 7) / 8 + 1, 0);  // one spare byte after the end
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i])
                out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    }
    std::vector<bool> bits;
};

// A StreamMuxConfig packet with the given AudioSpecificConfig and sub-frames.
Bytes latm(uint32_t object_type, const std::vector<Bytes>& frames, uint32_t gas_bits = 0)
{
    Bits b;
    b.put(0, 1);                           // useSameStreamMux
    b.put(0, 1);                           // audioMuxVersion
    b.put(1, 1);                           // allStreamsSameTimeFraming
    // Six bits hold the count minus one, so frames must not be empty.
    b.put(uint32_t(frames.size() - 1), 6); // numSubFrames
    b.put(0, 4);                           // numProgram
    b.put(0, 3);                           // numLayer
    b.put(object_type, 5);
    b.put(3, 4);  // 48 kHz
    b.put(1, 4);  // mono
    // These three bits are where RefusedConfigurations puts 2 (refused) and 4 (accepted).
    b.put(gas_bits, 3);
    b.put(0, 3);     // frameLengthType
    b.put(0xFF, 8);  // latmBufferFullness
    b.put(0, 1);     // otherDataPresent
    b.put(0, 1);     // crcCheckPresent
    for (const Bytes& f : frames) {
        size_t n = f.size();
        // A length is written as runs of 255 followed by the remainder. For example, 265 becomes
        // 255 then 10, which LongFramesAndTheSameStreamMux reads back as 265.
        while (n >= 255) {
            b.put(255, 8);
            n -= 255;
        }
        b.put(uint32_t(n), 8);
        for (uint8_t byte : f)
            b.put(byte, 8);
    }
    return b.bytes();
}

Bytes frame(size_t n, uint8_t seed)
{
    Bytes f(n);
    // The bytes follow seed + 3·i, wrapping modulo 256, so frames with different seeds differ.
    for (size_t i = 0; i < n; ++i)
        f[i] = uint8_t(seed + i * 3);
    return f;
}

}  // namespace

TEST(StreamReassemblyVideo, KeyFrameWithTheSequenceHeaderFirst)
{
    Fixture f;
    f.video(kSps);
    f.video(kPps);
    EXPECT_TRUE(f.r.videoConfigurationPending());
    f.video(kSei);
    f.video(kIdr, 9000, true);
    // The marker on the IDR releases two messages: the sequence header built from the SPS and PPS,
    // then the key picture holding SEI and IDR.
    ASSERT_EQ(f.sink.sent.size(), 2u);
    const Bytes& header = f.sink.sent[0].body;
    // The header is 7 + 4 + 16 = 27 bytes.
    ASSERT_EQ(header.size(), kSps.size() + kPps.size() + 16);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 11), (Bytes{0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 32, 0xFF, 0xE1}));
    // The embedded SPS carries the adjusted level too.
    EXPECT_EQ(header[13 + 3], 32);
    EXPECT_EQ(f.sink.sent[0].time, f.sink.sent[1].time);
    EXPECT_EQ(f.sink.sent[1].body, withHeader({0x17, 1, 0, 0, 0}, lengthPrefixed({kSei, kIdr})));
    EXPECT_FALSE(f.r.videoConfigurationPending());
    // Then an inter frame.
    f.video(kSlice, 12000, true);
    ASSERT_EQ(f.sink.sent.size(), 3u);
    EXPECT_EQ(f.sink.sent[2].body, withHeader({0x27, 1, 0, 0, 0}, lengthPrefixed({kSlice})));
    EXPECT_EQ(f.sink.sent[2].time, 1000u + 12000 / 90);
}

TEST(StreamReassemblyVideo, InterFramesBeforeTheFirstKeyFrameAreNotSent)
{
    Fixture f;
    f.video(kSlice, 9000, true);
    f.video(kSlice, 12000, true);
    EXPECT_TRUE(f.sink.sent.empty());
    f.video(kIdr, 15000, true);
    EXPECT_EQ(f.sink.sent.size(), 1u);
}

TEST(StreamReassemblyVideo, StapAAndFuACarryTheSameNalUnits)
{
    Fixture f;
    f.video(stapA({kSps, kPps, kSei}));
    // The IDR in three fragments.
    Bytes big = kIdr;
    for (int i = 0; i < 3000; ++i)
        big.push_back(uint8_t(i));
    // The FU-A indicator keeps the top three bits of the NAL header and sets type 28. The second
    // byte carries the NAL type, plus 0x80 on the first fragment and 0x40 on the last.
    const uint8_t indicator = uint8_t((big[0] & 0xE0) | 28);
    const uint8_t nal_type = big[0] & 0x1F;
    f.video(withHeader({indicator, uint8_t(0x80 | nal_type)}, Bytes(big.begin() + 1, big.begin() + 1000)));
    f.video(withHeader({indicator, nal_type}, Bytes(big.begin() + 1000, big.begin() + 2000)));
    f.video(withHeader({indicator, uint8_t(0x40 | nal_type)}, Bytes(big.begin() + 2000, big.end())), 9000, true);
    ASSERT_EQ(f.sink.sent.size(), 2u);
    // The reassembled IDR must match the original 3005 bytes, including its restored header byte.
    EXPECT_EQ(f.sink.sent[1].body, withHeader({0x17, 1, 0, 0, 0}, lengthPrefixed({kSei, big})));
}

// An encoder with sliced threads sends each picture as one aggregate of its
// slices with the marker set: one RTMP message per picture, all slices in it.
TEST(StreamReassemblyVideo, SlicesAggregatedWithTheMarkerAreOnePicture)
{
    Fixture f;
    const Bytes slice2 = {0x41, 0x9B, 0x04}, slice3 = {0x41, 0x9C, 0x05};
    f.video(stapA({kSps, kPps, kIdr}), 9000, true);
    f.video(stapA({kSlice, slice2, slice3}), 12000, true);
    ASSERT_EQ(f.sink.sent.size(), 3u);  // sequence header, key picture, picture
    EXPECT_EQ(f.sink.sent[1].body, withHeader({0x17, 1, 0, 0, 0}, lengthPrefixed({kIdr})));
    EXPECT_EQ(f.sink.sent[2].body, withHeader({0x27, 1, 0, 0, 0}, lengthPrefixed({kSlice, slice2, slice3})));
    EXPECT_EQ(f.sink.sent[2].time, 1000u + 12000 / 90);
}

TEST(StreamReassemblyVideo, BrokenFragmentsAreDropped)
{
    Fixture f;
    const uint8_t fu = 0x7C;  // NRI 3, type 28
    // A middle fragment without a start.
    f.video({fu, 0x05, 1, 2, 3});
    // The number in parentheses in these messages goes up with each case here: 3 for bad fragments
    // and 1 for another NAL unit arriving while a fragment is open.
    EXPECT_TRUE(f.logger.contains("s: Got incomplete FU-A NAL(3)"));
    // A start while another is in progress drops both.
    f.video({fu, 0x85, 1, 2});
    f.video({fu, 0x85, 3, 4});
    f.video({fu, 0x45, 5, 6}, 9000, true);
    // One log for the missing start, and then three more expected in total: two starts in a row,
    // then the end of the dropped unit.
    EXPECT_EQ(f.logger.count("Got incomplete FU-A NAL(3)"), 3u);
    EXPECT_TRUE(f.sink.sent.empty());
    // Another NAL unit while a fragment is open.
    f.video({fu, 0x85, 1, 2});
    f.video(kIdr, 9000, true);
    EXPECT_TRUE(f.logger.contains("s: Got incomplete FU-A NAL(1)"));
    ASSERT_EQ(f.sink.sent.size(), 1u);
    EXPECT_EQ(f.sink.sent[0].body, withHeader({0x17, 1, 0, 0, 0}, lengthPrefixed({kIdr})));
}

TEST(StreamReassemblyVideo, ParameterSetChanges)
{
    Fixture f;
    f.video(kSps);
    f.video(kPps);
    f.video(kIdr, 9000, true);
    ASSERT_EQ(f.sink.sent.size(), 2u);
    f.video(kSps);  // the same again
    EXPECT_FALSE(f.r.videoConfigurationPending());
    Bytes level40 = kSps;
    // Changing this byte of the SPS makes it a new parameter set, so the configuration becomes
    // pending again. A repeat of the same SPS does not.
    level40[3] = 40;
    f.video(level40);
    EXPECT_TRUE(f.r.videoConfigurationPending());
    f.video(kIdr, 12000, true);
    ASSERT_EQ(f.sink.sent.size(), 4u);
    // The resent header's level byte is expected to be 42 for the input 40, just as 31 became 32
    // in the first test.
    EXPECT_EQ(f.sink.sent[2].body[8], 42);
    // A new connection sends it again before the next key frame.
    f.r.connected();
    // After connected, an SPS that is too short is logged and the configuration is still pending.
    f.video({0x67, 0x42, 0x00});
    EXPECT_TRUE(f.r.videoConfigurationPending());
    EXPECT_TRUE(f.logger.contains("s: Received incomplete SPS of length 3"));
}

TEST(StreamReassemblyVideo, RefusedSequenceHeaderStaysPending)
{
    Fixture f;
    f.sink.accept = false;
    f.video(kSps);
    f.video(kPps);
    f.video(kIdr, 9000, true);
    // The header was refused, so it stays pending and goes out ahead of the next key frame once
    // sends are accepted.
    EXPECT_TRUE(f.r.videoConfigurationPending());
    f.sink.accept = true;
    f.video(kIdr, 12000, true);
    ASSERT_EQ(f.sink.sent.size(), 2u);
    EXPECT_EQ(f.sink.sent[0].body[0], 0x17);
    EXPECT_EQ(f.sink.sent[0].body[1], 0x00);
}

TEST(StreamReassemblyVideo, OversizedUnitsAreDroppedWithAKeyFrameRequest)
{
    Fixture f;
    Bytes chunk(60000, 0x11);
    chunk[0] = 0x41;
    // Each chunk counts 60000 bytes plus its 4-byte length. The loop stops only after the total
    // passes STREAM_MAX_UNIT_SIZE, so the last chunk overflows the unit.
    for (uint32_t sent = 0; sent <= STREAM_MAX_UNIT_SIZE; sent += uint32_t(chunk.size()) + 4)
        f.video(chunk);
    EXPECT_EQ(f.sink.key_frame_requests, 1);
    EXPECT_TRUE(f.logger.contains("s: Discarding access unit over"));
    // The next access unit starts clean.
    f.video(kIdr, 9000, true);
    ASSERT_EQ(f.sink.sent.size(), 1u);
    // 5 header bytes + 4 length bytes + 5 IDR bytes = 14: nothing from the dropped chunks remains.
    EXPECT_EQ(f.sink.sent[0].body.size(), 5 + 4 + kIdr.size());
}

TEST(StreamReassemblyVideo, SequenceHeaderOverItsSizeIsNotSent)
{
    Fixture f;
    Bytes sps(40000, 0x11);
    sps[0] = 0x67;
    Bytes pps(30000, 0x22);
    pps[0] = 0x68;
    f.video(sps);
    f.video(pps);
    f.video(kIdr, 9000, true);
    // A 40000-byte SPS and a 30000-byte PPS make a header that is not sent. Only the key picture
    // goes out, with second byte 1 rather than 0.
    EXPECT_TRUE(f.logger.contains("s: We've seen misformed video packets"));
    ASSERT_EQ(f.sink.sent.size(), 1u);
    EXPECT_EQ(f.sink.sent[0].body[1], 0x01);
}

TEST(StreamReassemblyVideo, ErrorRecordsAndOddPackets)
{
    Fixture f;
    f.video(kSei);
    // A packet whose last field is true is a drop record. It empties the pending SEI, so the next
    // picture holds the IDR alone.
    f.r.processVideoPacket({nullptr, 0, 0, false, true});
    EXPECT_TRUE(f.logger.contains("s: Clearing video buffer due to drop packets"));
    f.video(kIdr, 9000, true);
    ASSERT_EQ(f.sink.sent.size(), 1u);
    EXPECT_EQ(f.sink.sent[0].body, withHeader({0x17, 1, 0, 0, 0}, lengthPrefixed({kIdr})));
    // 0x1D & 0x1F gives type 29, which is logged as unknown.
    f.video({0x1D, 0});
    EXPECT_TRUE(f.logger.contains("s: Streamer received unknown video packet(1)"));
    f.video({0x41});
    EXPECT_TRUE(f.logger.contains("s: Discarding incomplete video frame(1)"));
    // An aggregate claiming a 9-byte unit but holding 1 byte.
    f.video({0x18, 0x00, 0x09, 0x41});
    EXPECT_TRUE(f.logger.contains("s: Discarding incomplete video frame(2)"));
    f.video({0x06, 0x01}, 9000, true);
    EXPECT_TRUE(f.logger.contains("s: Discarding unknown video frame(2)"));
}

TEST(StreamReassemblyAudio, SequenceHeaderThenFrames)
{
    Fixture f;
    f.audio(latm(2, {frame(20, 1), frame(30, 2)}), 4800);
    // One LATM packet with two sub-frames gives three messages: the header and one per sub-frame.
    ASSERT_EQ(f.sink.sent.size(), 3u);
    EXPECT_EQ(f.sink.sent[0].body, (Bytes{0xAF, 0x00, 0x11, 0x88}));
    EXPECT_EQ(f.sink.sent[1].body, withHeader({0xAF, 0x01}, frame(20, 1)));
    EXPECT_EQ(f.sink.sent[2].body, withHeader({0xAF, 0x01}, frame(30, 2)));
    // The first sub-frame takes the packet time 2000 + 4800 / 48 = 2100, and the second is
    // expected one millisecond later.
    EXPECT_EQ(f.sink.sent[1].time, 2100u);
    EXPECT_EQ(f.sink.sent[2].time, 2101u);
    // The same configuration again: no new header.
    f.audio(latm(2, {frame(10, 3)}), 9600);
    ASSERT_EQ(f.sink.sent.size(), 4u);
    EXPECT_EQ(f.sink.sent[3].body[1], 0x01);
}

TEST(StreamReassemblyAudio, LongFramesAndTheSameStreamMux)
{
    Fixture f;
    f.audio(latm(2, {frame(265, 9)}));
    ASSERT_EQ(f.sink.sent.size(), 2u);
    // 2 header bytes plus the 265 frame bytes.
    EXPECT_EQ(f.sink.sent[1].body.size(), 267u);
    EXPECT_EQ(f.sink.sent[1].body, withHeader({0xAF, 0x01}, frame(265, 9)));
    // useSameStreamMux: the frame follows bit 1.
    Bits b;
    // A leading 1 bit reuses the stored configuration, so an 8-bit length and the frame follow
    // straight away.
    b.put(1, 1);
    b.put(5, 8);
    for (uint8_t byte : frame(5, 7))
        b.put(byte, 8);
    f.audio(b.bytes());
    ASSERT_EQ(f.sink.sent.size(), 3u);
    EXPECT_EQ(f.sink.sent[2].body, withHeader({0xAF, 0x01}, frame(5, 7)));
    // A new connection: the header goes out again with the next packet.
    f.r.connected();
    f.audio(b.bytes());
    ASSERT_EQ(f.sink.sent.size(), 5u);
    // After connected, the header (second byte 0) comes before the frame again, making two more
    // messages.
    EXPECT_EQ(f.sink.sent[3].body[1], 0x00);
}

TEST(StreamReassemblyAudio, RefusedConfigurations)
{
    struct Case
    {
        Bytes packet;
        const char* message;
    } cases[] = {
        {latm(5, {frame(4, 1)}), "s: audio stream not supported (2)"},
        {latm(2, {frame(4, 1)}, 2), "s: audio stream not supported (2)"},
        {Bytes{0x00, 0x00, 0x11, 0x88, 0x1F, 0xE0, 0}, "s: audio stream not supported (1)"},
        {Bytes{0x20, 0x00, 0x11, 0x88, 0x3F, 0xE0, 0}, "s: audio stream not supported (3)"},
        {Bytes{0x20, 0x00, 0x11}, "s: Discarding incomplete audio frame"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.audio(c.packet);
        EXPECT_TRUE(f.logger.contains(c.message)) << c.message;
        EXPECT_TRUE(f.sink.sent.empty()) << c.message;
    }
    // Only frameLengthFlag set among the three bits is accepted.
    Fixture f;
    f.audio(latm(2, {frame(4, 1)}, 4));
    EXPECT_EQ(f.sink.sent.size(), 2u);
    // A frame that runs past the packet is not sent.
    Fixture g;
    Bytes cut = latm(2, {frame(40, 1)});
    // Cutting 10 bytes leaves the header to be sent but not the 40-byte frame.
    cut.resize(cut.size() - 10);
    g.audio(cut);
    EXPECT_EQ(g.sink.sent.size(), 1u);
    EXPECT_TRUE(g.logger.contains("s: Discarding incomplete audio frame"));
    // useSameStreamMux before any configuration is dropped silently.
    Fixture h;
    // The top bit set means the stored configuration should be reused, but none exists yet, so
    // nothing is sent.
    h.audio({0x80, 0x02, 0x00});
    EXPECT_TRUE(h.sink.sent.empty());
}
