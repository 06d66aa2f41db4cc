// The decoder object against a scripted codec in place of the H.264 table:
// payload-type binding, hellos, sync, key-frame back-off, outputs and usage
// feedback, reports, peers and scene analysis, on a clock the test moves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/layout/layout.h"
#include "media/video/video_decoder/tests/video_decoder_test_util.h"
#include "media/video/video_decoder/video_decoder.h"

namespace {

// The scripted codec: remembers its parameters, packets and control records.
struct FakeCodec
{
    // Copy of the parameters the decoder passed to fake_create. Checks read the names and callback
    // context from it, and fake_decode calls its output_callback as a real codec would.
    video_decoder_parameters_t params{};
    // Sequence numbers of the packets handed to fake_decode, in the order the decoder passed them.
    std::vector<uint16_t> decoded;
    // Every control record the decoder sent to the codec, copied by value, so later changes on the
    // decoder side do not alter them.
    std::vector<struct video_decoder_control> controls;
    // Counts of instance creations and destructions; they show when the decoder builds a codec
    // lazily or replaces one on a payload-type switch.
    int created = 0, destroyed = 0;
    // Compared with decoded.size() after each push, so 1 means the very first packet.
    size_t sync_at_packet = 0;  // the packet that completes a key frame; 0 = none
};
// Points at the fixture's codec from SetUp until TearDown. The fake functions ignore the instance
// pointer they are given and reach the state through this.
FakeCodec* g_codec = nullptr;

// Returns the shared FakeCodec as the instance, so every instance the decoder creates is the same
// object and creation only bumps the counter.
void* fake_create(video_decoder_parameters_t* p)
{
    g_codec->params = *p;
    g_codec->created++;
    return g_codec;
}
void fake_destroy(void*) { g_codec->destroyed++; }
// Records the packet and, at the configured count, answers with a record that has no picture but
// says intra and resynchronised, stamped with the packet's RTP timestamp.
void fake_decode(void*, video_decoder_input_t* in)
{
    g_codec->decoded.push_back(in->packet->sequence_number);
    // With sync_at_packet 0 this never matches, because the size is at least 1 after the push.
    if (g_codec->decoded.size() == g_codec->sync_at_packet) {
        video_decoder_output_t r{};
        r.no_picture = 1;
        r.resynchronised = 1;
        r.intra = 1;
        r.rtp_timestamp = in->packet->timestamp;
        g_codec->params.output_callback(g_codec->params.callback_context, &r);
    }
}
void fake_control(void*, struct video_decoder_control* c) { g_codec->controls.push_back(*c); }

// A message from the send callback, with the media-clock millisecond at which it arrived; timing
// checks compare gaps between these values.
struct Sent
{
    std::vector<uint8_t> bytes;
    uint64_t ms;
};

// Fixture that swaps the H.264 function table for the fake one. It drives a decoder on a media
// clock that moves only when advance_ms is called. It records key-frame requests, sent messages
// and peer messages, each stamped by that clock.
struct DecoderObject : ::testing::Test
{
    static void SetUpTestSuite()
    {
        // The work queue is set up once per suite, before any decoder is created.
        work_queue_init(nullptr);
    }
    void SetUp() override
    {
        // The real table is kept and put back in TearDown, so code outside these fixtures still
        // gets the real codec.
        saved = h264_decoder_fns;
        h264_decoder_fns = {fake_create, fake_destroy, fake_decode, fake_control};
        g_codec = &codec;
        // A copy of the default environment, so its clock can be replaced without touching the
        // shared default.
        env = *zq_media_get_default_media_environment();
        // Static, so it is created once and reused by every SetUp; its time therefore only grows
        // across tests, and checks use differences rather than absolute values.
        static media_clock* shared = media_clock_create(env.block_allocator, 0, -1);
        env.clock = shared;
        clock = shared;
        // 10,000,000 µs is 10 s, since advance_ms multiplies milliseconds by 1000.
        media_clock_asynchronous_mode_advance(clock, 10000000);
        d = make("object");
        // The H.264 codec description used for binding; tests that need another name copy it and
        // change the copy.
        info = *mf_find_video_codec("h264");
    }
    void TearDown() override
    {
        // Disconnects any of the first eight outputs still connected before destroying the
        // decoder, because many tests leave their stack consumers connected.
        for (int i = 0; i < 8; ++i) {
            video_output_t* o = video_decoder_get_output(d, i);
            if (o != nullptr && o->connected_to != nullptr)
                video_disconnect(o);
        }
        video_decoder_destroy(d);
        h264_decoder_fns = saved;
        g_codec = nullptr;
    }

    // Creates a decoder on the test environment with the request, send and peer-send callbacks
    // aimed at this fixture. Tests needing a second decoder swap it into d so the helpers act on
    // it.
    video_decoder_t* make(const char* name)
    {
        return video_decoder_create(&env, on_request, this, on_send, this, nullptr, nullptr, name, nullptr, nullptr,
                                    on_peer_send, this, nullptr);
    }
    // Keeps only the media-clock time of each key-frame request; the back-off checks work on the
    // gaps between these times.
    static void on_request(void* c, uint8_t, uint32_t, uint32_t, bool, uint32_t)
    {
        DecoderObject* t = static_cast<DecoderObject*>(c);
        t->requests.push_back(media_clock_millisecond(t->clock));
    }
    static void on_send(void* c, const uint8_t* b, int n, uint32_t)
    {
        DecoderObject* t = static_cast<DecoderObject*>(c);
        t->sent.push_back({std::vector<uint8_t>(b, b + n), media_clock_millisecond(t->clock)});
    }
    static void on_peer_send(void* c, uint64_t, uint64_t, const uint8_t* b, int n)
    {
        static_cast<DecoderObject*>(c)->peer_sent.emplace_back(b, b + n);
    }

    // The clock takes microseconds, so 10 ms becomes 10,000.
    void advance_ms(uint64_t ms) { media_clock_asynchronous_mode_advance(clock, ms * 1000); }

    // One packet through the receiver and a decoding pass.
    void packet(uint8_t pt, uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 0x1234)
    {
        const uint8_t payload[] = {0x65, 1, 2, 3};
        // A zero ts means seq * 3000, so seq 2 gets 6000, one 90 kHz frame at 30 a second per
        // step.
        video_decoder_packet_rx(d, rtp_packet_create(nullptr, pt, 1, seq, ts ? ts : seq * 3000u, ssrc, payload,
                                                     sizeof payload, nullptr, 0));
        // Steps 10 ms and processes until the receiver releases the packet, at most 20 times (200
        // ms), then makes one more pass. Each call therefore moves the clock by at least 10 ms.
        for (int i = 0; i < 20 && video_decoder_num_packets(d) > 0; ++i) {
            advance_ms(10);
            video_decoder_process(d);
        }
        video_decoder_process(d);
    }

    // A codec output record, with a fresh picture when w is non-zero.
    void output(uint32_t ts, int w = 0, int h = 0, uint32_t error = 0, bool gained = false, uint32_t flags = 0,
                uint32_t remote = 0, bool intra = false, uint32_t bytes = 0)
    {
        // Feeds the record straight to video_decoder_callback, bypassing the receiver and the
        // codec, as if the codec had produced it.
        video_decoder_output_t r{};
        videosurface* s = nullptr;
        if (w != 0) {
            s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
            // Luma is filled with 100 and the timestamp is stored in the surface metadata as well
            // as the record.
            memset(s->y, 100, size_t(s->stride_y) * size_t(h));
            s->metadata.producer_u64[0] = ts;
        }
        r.no_picture = s ? 0 : 1;
        r.picture = s;
        r.error = video_decoder_error_t(error);
        r.resynchronised = gained;
        r.intra = intra;
        // Callers give the local flags once; they go into slots 0, 2 and 3, and the far end's
        // flags go into slot 1.
        r.feature_flags[0] = flags;
        r.feature_flags[1] = remote;
        r.feature_flags[2] = flags;
        r.feature_flags[3] = flags;
        r.rtp_timestamp = ts;
        // A byte count becomes coded bits, so 4096 bytes are 32,768 bits.
        r.coded_bits = bytes * 8;
        video_decoder_callback(d, &r);
        // The test owns the surface and frees it as soon as the callback returns.
        if (s != nullptr)
            videosurface_destroy(s);
    }

    // The end of a frame whose picture could not be shown.
    void frame_end(uint32_t ts, uint32_t error, uint32_t flags = 0, uint32_t remote = 0)
    {
        // Unlike output, no_picture stays 0 with a null picture, which marks the end of a frame
        // whose picture is not shown.
        video_decoder_output_t r{};
        r.error = video_decoder_error_t(error);
        r.rtp_timestamp = ts;
        r.feature_flags[0] = r.feature_flags[2] = r.feature_flags[3] = flags;
        r.feature_flags[1] = remote;
        video_decoder_callback(d, &r);
    }

    // With reset true, the period counters are cleared after the text is written, as the reset
    // test shows.
    std::string report(bool reset = false)
    {
        char text[8192];
        video_decoder_get_report(d, text, sizeof text, reset);
        return text;
    }

    // Byte 1 of a media-control message is its type; anything shorter than 8 bytes is skipped.
    std::vector<Sent> of_type(uint8_t type)
    {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.bytes.size() >= 8 && s.bytes[1] == type)
                out.push_back(s);
        return out;
    }

    video_decoder_fns saved{};
    FakeCodec codec;
    media_environment env{};
    media_clock* clock = nullptr;
    video_decoder_t* d = nullptr;
    video_codec_info_t info{};
    std::vector<uint64_t> requests;
    std::vector<Sent> sent;
    std::vector<std::vector<uint8_t>> peer_sent;
};

// Substring test used to find report lines; callers include the trailing newline where an exact
// value matters.
bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// ---- codec table and binding ----

TEST(CodecTable, NamesMatchExactlyAndOnlyFilledTablesAreFound)
{
    struct Case
    {
        const char* name;
        bool found;
    } cases[] = {{"h264", true},  {"h264hp", true}, {"h264uc", true}, {"h264_rud", true}, {"h264 ", false},
                 {"H264", false}, {"vp9", false},   {"x264", false},  {"h265", false},    {"rtv", false}};
    // Only names with a filled function table are found. The match is exact, so case or a trailing
    // space makes it fail.
    for (const Case& c : cases)
        EXPECT_EQ(video_codec_lookup_decoder_fns(c.name, 0) != nullptr, c.found) << c.name;
    EXPECT_EQ(video_codec_lookup_decoder_fns("h264", 0), &h264_decoder_fns);
    char text[64];
    // The return value is the length of the list: "h264 " (5) + "h264hp " (7) + "h264uc " (7) +
    // "h264_rud " (9) = 28.
    EXPECT_EQ(video_decoder_get_supported_codecs(text, sizeof text), 28u);
    EXPECT_STREQ(text, "h264 h264hp h264uc h264_rud ");
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the list is cut inside a name.
    video_decoder_get_supported_codecs(small, sizeof small);
    EXPECT_STREQ(small, "h264 h2");
}

// The key-frame request is the one callback every decoder needs.
TEST_F(DecoderObject, CreateWithoutAKeyFrameRequestIsRefused)
{
    EXPECT_EQ(video_decoder_create(&env, nullptr, this, on_send, this, nullptr, nullptr, "no fir", nullptr, nullptr,
                                   on_peer_send, this, nullptr),
              nullptr);
}

TEST_F(DecoderObject, NameIsCutAndDefaultsShowInTheFirstReport)
{
    const std::string long_name(80, 'n');
    video_decoder_t* named = make(long_name.c_str());
    // An 80-character name is cut to 63 characters.
    EXPECT_EQ(strlen(named->name), 63u);
    video_decoder_destroy(named);
    video_decoder_t* unnamed = make(nullptr);
    EXPECT_STREQ(unnamed->name, "unnamed");
    video_decoder_destroy(unnamed);
    // The report is taken from d, the fixture's decoder, which has had no packets yet.
    const std::string r = report();
    EXPECT_TRUE(has(r, "PayloadType 255\nDecoderOctetsReceived 0\nFramesDecoded 0\nFrameErrors 0\n")) << r;
    EXPECT_TRUE(has(r, "DecodedWidth 0\nDecodedHeight 0\n")) << r;
    EXPECT_TRUE(has(r, "SharpnessHint 255\n")) << r;
    EXPECT_TRUE(has(r, "NumConnections 0\n")) << r;
    EXPECT_TRUE(has(r, "PacketsReceived")) << r;  // the receiver's report follows
}

TEST_F(DecoderObject, BoundPayloadTypesCreateTheCodecOnTheFirstPacket)
{
    // Without this, packets are dropped before the codec while no output is connected, as the
    // no-output test shows.
    video_decoder_set_decode_behavour(d, VIDEO_DECODER_DECODE_ALWAYS);
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    // Binding the same type again succeeds but takes no second slot, so slot 1 stays 255.
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));  // same slot again
    EXPECT_EQ(d->pt_table[0], 96);
    EXPECT_EQ(d->pt_table[1], 255);
    // Binding alone creates no codec; the first packet of a bound type does.
    EXPECT_EQ(codec.created, 0);
    packet(96, 1);
    packet(96, 2);
    EXPECT_EQ(codec.created, 1);
    EXPECT_EQ(codec.decoded, (std::vector<uint16_t>{1, 2}));
    EXPECT_STREQ(codec.params.codec_name, "h264");
    EXPECT_STREQ(codec.params.decoder_name, "object");
    EXPECT_EQ(codec.params.callback_context, d);
    // The decoder hands the codec the same output callback that the unit-test accessor returns.
    EXPECT_EQ(video_decoder_get_output_callback_unit_test(), codec.params.output_callback);
    EXPECT_TRUE(has(report(), "PayloadType 96\n"));
    // Unbinding the current payload type: its next packet is only counted.
    video_decoder_configure(d, 96, 255, nullptr, false);
    EXPECT_EQ(d->current_pt, 255);
    packet(96, 3);
    EXPECT_EQ(codec.decoded.size(), 2u);
}

TEST_F(DecoderObject, CodecsWithoutDecoderAndA17thPayloadTypeAreRefused)
{
    video_decoder_set_decode_behavour(d, VIDEO_DECODER_DECODE_ALWAYS);
    for (const char* name : {"vp8", "x264", "webm", "h265", "nonsense"}) {
        video_codec_info_t other = info;
        other.name = name;
        // Names without a decoder table are refused and leave every slot empty (255).
        EXPECT_FALSE(video_decoder_configure(d, 100, 255, &other, false)) << name;
    }
    for (uint8_t pt : d->pt_table)
        EXPECT_EQ(pt, 255);
    packet(100, 1);  // refused by the receiver: nothing reaches a codec
    EXPECT_EQ(codec.created, 0);
    // Types 96 to 111 fill all 16 slots.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(video_decoder_configure(d, uint8_t(96 + i), 255, &info, false));
    // A 17th type is refused and is not registered with the receiver either, so its packets never
    // reach a codec.
    EXPECT_FALSE(video_decoder_configure(d, 120, 255, &info, false));
    for (uint8_t pt : d->pt_table)
        EXPECT_NE(pt, 120);
    EXPECT_FALSE(rtp_rx_has_configured_payload_type(120, d->receiver));
    packet(120, 2);
    EXPECT_EQ(codec.created, 0);
    // 111 is the last of the bound types; its packet creates the one codec instance.
    packet(111, 3);
    EXPECT_EQ(codec.created, 1);
}

TEST_F(DecoderObject, ForcedCodecAndBehaviourResetGoThroughTheCodec)
{
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    ASSERT_TRUE(video_decoder_configure(d, 97, 255, &info, false));
    // With 96 and 97 bound, forcing 0 selects 96 and creates the codec at once, without waiting
    // for a packet.
    video_decoder_force_codec(d, 0);
    EXPECT_EQ(d->current_pt, 96);
    EXPECT_EQ(codec.created, 1);
    video_decoder_force_codec(d, 96);  // already current
    video_decoder_force_codec(d, 98);  // not bound
    EXPECT_EQ(codec.created, 1);
    // Switching to another bound type destroys the old instance and creates a new one.
    video_decoder_force_codec(d, 97);
    EXPECT_EQ(codec.created, 2);
    EXPECT_EQ(codec.destroyed, 1);
    // The new instance's first control record carries the stored settings.
    ASSERT_FALSE(codec.controls.empty());
    // The new instance's latest control record carries the stored overlay, throttle and peer
    // settings.
    EXPECT_TRUE(codec.controls.back().set_overlay);
    EXPECT_TRUE(codec.controls.back().set_throttle);
    EXPECT_TRUE(codec.controls.back().set_peer_mode);
    codec.controls.clear();
    // A behaviour change reaches the codec as a single control record asking for a stream reset.
    video_decoder_set_decode_behavour(d, VIDEO_DECODER_FREEZE);
    ASSERT_EQ(codec.controls.size(), 1u);
    EXPECT_TRUE(codec.controls[0].reset_stream);
}

TEST_F(DecoderObject, FreezeLeavesPacketsInTheReceiver)
{
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    video_decoder_set_decode_behavour(d, VIDEO_DECODER_FREEZE);
    const uint8_t payload[] = {1, 2, 3};
    for (uint16_t seq = 1; seq <= 3; ++seq)
        video_decoder_packet_rx(d, rtp_packet_create(nullptr, 96, 1, seq, seq * 3000u, 7, payload, 3, nullptr, 0));
    advance_ms(200);
    // In freeze mode processing does no work and returns false, and all three packets stay queued.
    EXPECT_FALSE(video_decoder_process(d));
    EXPECT_EQ(video_decoder_num_packets(d), 3u);
    EXPECT_TRUE(codec.decoded.empty());
}

// ---- hellos, sync and key-frame requests ----

TEST_F(DecoderObject, HellosGoOutAt100msUntilReflectedThenEverySecond)
{
    video_decoder_set_decode_behavour(d, VIDEO_DECODER_DECODE_ALWAYS);
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    packet(96, 1);
    d->local_flags = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_RPS;  // as a codec record would set them
    // Zeroing the counter restarts the hello schedule at its fast phase with the flags just set.
    d->hellos_sent = 0;
    sent.clear();
    // 398 packets at about 10 ms each span roughly four seconds of media clock.
    for (uint16_t seq = 2; seq < 400; ++seq) {
        packet(96, seq);  // about 10 ms apart
    }
    const std::vector<Sent> hellos = of_type(ZQ_MEDIA_CONTROL_HELLO);
    ASSERT_GE(hellos.size(), 6u);
    EXPECT_EQ(hellos[0].bytes.size(), 24u);
    uint32_t flags;
    // The flags sit at bytes 16 to 19 of the 24-byte hello and are compared in host byte order.
    memcpy(&flags, hellos[0].bytes.data() + 16, 4);
    EXPECT_EQ(flags, (d->local_flags & 0x0FFF7FFFu) | 0x60008000u);
    // The first five hellos come 100 to 150 ms apart; from the sixth on, each gap is over a
    // second.
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_GT(hellos[i].ms - hellos[i - 1].ms, 100u);
        EXPECT_LT(hellos[i].ms - hellos[i - 1].ms, 150u);
    }
    for (size_t i = 5; i < hellos.size(); ++i)
        EXPECT_GT(hellos[i].ms - hellos[i - 1].ms, 1000u);
}

TEST_F(DecoderObject, KeyFrameRequestsBackOffFrom250msTo5sAndRestartAfterRegain)
{
    // An error record with no picture leaves the decoder out of sync before the timed loop begins.
    output(3000, 0, 0, VIDEO_DECODER_ERROR_DROPPED_PACKET);
    requests.clear();
    // Out of sync for 100 s: a frame-end record every 10 ms.
    for (int i = 0; i < 10000; ++i) {
        advance_ms(10);
        video_decoder_output_t r{};
        r.no_picture = 0;
        r.error = VIDEO_DECODER_ERROR_DROPPED_PACKET;
        r.rtp_timestamp = uint32_t(i * 900);
        video_decoder_callback(d, &r);
    }
    // The first 40 gaps add up to about 61.75 s (7×250 + 8×500 + 8×1000 + 8×2000 + 8×4000 ms). The
    // last 38 s at 5 s each add about 7 more, so at least 45 requests are expected.
    ASSERT_GE(requests.size(), 45u);
    // The first request goes out at once; each step holds 8 requests.
    const uint64_t steps[] = {250, 500, 1000, 2000, 4000, 5000};
    for (size_t i = 1; i < requests.size(); ++i) {
        const uint64_t gap = requests[i] - requests[i - 1];
        // Gap i uses step i/8, capped at the last step. For example, gap 9 expects 500 ms and gap
        // 40 on expects 5000 ms. Each gap is over the step and at most one 10 ms record later.
        const uint64_t want = steps[std::min<size_t>(i / 8, 5)];
        EXPECT_GT(gap, want) << i;
        EXPECT_LE(gap, want + 10) << i;
    }
    // Regained, then lost again: the sequence restarts at 250 ms.
    output(1000000, 0, 0, 0, true);
    frame_end(1003000, 0);  // a frame in sync
    requests.clear();
    for (int i = 0; i < 100; ++i) {
        advance_ms(10);
        frame_end(uint32_t(2000000 + i * 900), VIDEO_DECODER_ERROR_DROPPED_PACKET);
    }
    ASSERT_GE(requests.size(), 3u);
    // After losing sync again, the second request comes within 260 ms of the first: the 250 ms
    // step plus one record.
    EXPECT_LE(requests[1] - requests[0], 260u);
}

// At the start of a stream the decoder is out of sync and has never asked:
// the check after its first decoded packet asks at once unless that packet
// completed a key frame. A key frame spread over several packets is asked
// for once before it completes; none at all gets the 250 ms back-off.
TEST_F(DecoderObject, StreamStartAsksUnlessTheFirstPacketCompletesAKeyFrame)
{
    struct Case
    {
        size_t sync_at_packet;
        size_t requests;
    };
    // Sync at packet 1 gives no request. Sync at packet 3 gives one request, at the first packet.
    // No sync gives that request plus one after the 250 ms back-off; a third would need 500 ms
    // more than the run lasts.
    const Case cases[] = {{1, 0}, {3, 1}, {0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sync_at_packet);
        video_decoder_t* fresh = make("start");
        // The fresh decoder goes into d so the helpers use it; codec state is cleared for each
        // case.
        std::swap(d, fresh);
        codec = FakeCodec{};
        codec.sync_at_packet = c.sync_at_packet;
        requests.clear();
        video_decoder_set_decode_behavour(d, VIDEO_DECODER_DECODE_ALWAYS);
        ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
        const uint64_t start = media_clock_millisecond(clock);
        for (uint16_t seq = 1; seq <= 40; ++seq)
            packet(96, seq, 3000u * (1u + (seq - 1u) / 3u));  // three packets a frame
        const uint64_t span = media_clock_millisecond(clock) - start;
        // 40 packets at about 10 ms each must span 300 to 500 ms, which bounds how many back-off
        // steps can pass.
        ASSERT_GT(span, 300u);
        ASSERT_LT(span, 500u);
        EXPECT_EQ(requests.size(), c.requests);
        if (!requests.empty())
            EXPECT_LE(requests[0] - start, 30u);  // at the first packet
        if (requests.size() > 1)
            EXPECT_GT(requests[1] - requests[0], 250u);
        // Swapped back so the fixture's decoder is the one destroyed in TearDown.
        std::swap(d, fresh);
        video_decoder_destroy(fresh);
    }
}

TEST_F(DecoderObject, NegotiatedFeedbackTurnsRequestsIntoOutOfSyncMessages)
{
    // With hello and RPS flags set on both sides, out-of-sync frames send an RPB message instead
    // of calling the request callback.
    const uint32_t both = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_RPS;
    for (uint32_t ts : {3000u, 6000u}) {
        advance_ms(300);
        frame_end(ts, VIDEO_DECODER_ERROR_DROPPED_PACKET, both, both);
    }
    EXPECT_TRUE(requests.empty());
    const std::vector<Sent> m = of_type(ZQ_MEDIA_CONTROL_RPB);
    ASSERT_GE(m.size(), 1u);
    const uint8_t want[24] = {18, 3, 0, 16, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(m[0].bytes, std::vector<uint8_t>(want, want + 24));
    // The request is still counted in the report even though it left as a message.
    EXPECT_TRUE(has(report(), "RequestFir "));
}

TEST_F(DecoderObject, SyncCountsFollowTheRecords)
{
    TestConsumer c;
    c.want(64, 64);
    video_connect(video_decoder_get_output(d, 0), &c.input);
    output(3000, 64, 64, 0, true);
    output(3000, 64, 64);  // same timestamp: one more frame, no new unique frame
    advance_ms(100);
    // The first error after sync loses it; the second, while already out, counts as an error but
    // not as a second loss.
    output(6000, 0, 0, VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS);
    output(9000, 0, 0, VIDEO_DECODER_ERROR_BAD_SLICE_HEADER);  // already out of sync
    const std::string r = report();
    // Only records with pictures count as decoded frames. LastFrameError holds the later error's
    // code and PrevFrameError the earlier one's.
    EXPECT_TRUE(has(r, "FramesDecoded 2\nFrameErrors 2\nLastFrameError 68\nPrevFrameError 6\n")) << r;
    EXPECT_TRUE(has(r, "LostSync 1\nGainedSync 1\n")) << r;
    EXPECT_TRUE(has(r, "UniqueFrames 1\n")) << r;
    // Both pictures reach the consumer, including the one whose timestamp repeats.
    EXPECT_EQ(c.sizes.size(), 2u);
}

// ---- outputs and usage feedback ----

TEST_F(DecoderObject, ScalingHalvesFirstThenScalesToTheAskedSize)
{
    struct Case
    {
        int w, h;
        std::pair<int, int> got;
    } cases[] = {{640, 360, {640, 360}}, {961, 540, {961, 540}}, {1920, 1080, {1920, 1080}}, {4096, 4096, {1920, 1080}}};
    for (const Case& k : cases) {
        advance_ms(600);  // no re-delivery of the last picture on connecting
        TestConsumer c;
        c.want(k.w, k.h);
        video_connect(video_decoder_get_output(d, 0), &c.input);
        output(3000, 1920, 1080, 0, true);
        video_disconnect(video_decoder_get_output(d, 0));
        ASSERT_EQ(c.sizes.size(), 1u);
        EXPECT_EQ(c.sizes[0], k.got) << k.w << "x" << k.h;
    }
    // The switch is global, not per decoder, so it is turned back on before the checks to leave
    // later tests with scaling.
    video_decoder_enable_output_scaling(false);
    advance_ms(600);
    TestConsumer c;
    c.want(640, 360);
    video_connect(video_decoder_get_output(d, 0), &c.input);
    output(6000, 1920, 1080);
    video_disconnect(video_decoder_get_output(d, 0));
    video_decoder_enable_output_scaling(true);
    EXPECT_EQ(c.sizes[0], std::make_pair(1920, 1080));
}

TEST_F(DecoderObject, UsageHintFollowsTheConsumersAnswers)
{
    const uint32_t flags = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_USGE;
    TestConsumer a, b;
    a.want(1280, 720);
    video_connect(video_decoder_get_output(d, 0), &a.input);
    frame_end(0, 0, flags, flags);  // the far end's flags arrive with a record
    auto last_hint = [&] {
        const std::vector<Sent> m = of_type(ZQ_MEDIA_CONTROL_DECODER_USAGE_INFO);
        zq_media_control_decoder_usage_info_v3 u{};
        if (!m.empty())
            memcpy(&u, m.back().bytes.data(), sizeof u);
        return u;
    };
    // The hint carries the consumer's asked 1280x720, not the 320x180 picture, with a 28-byte
    // payload.
    output(3000, 320, 180, 0, true, flags, flags);
    zq_media_control_decoder_usage_info_v3 u = last_hint();
    EXPECT_EQ(u.width, 1280);
    EXPECT_EQ(u.height, 720);
    EXPECT_EQ(zq_media_control_payload_length(&u.header), 28);
    struct Step
    {
        int w, h, want_w, want_h;
    } steps[] = {{1276, 716, 1280, 720}, {1273, 720, 1273, 720}, {1280, 720, 1280, 720}};
    uint32_t ts = 6000;
    for (const Step& s : steps) {
        a.want(s.w, s.h);
        // 600 ms between pictures gives each change its own hint before the next check.
        advance_ms(600);
        output(ts += 3000, 320, 180, 0, false, flags, flags);
        u = last_hint();
        EXPECT_EQ(u.width, s.want_w) << s.w;
        EXPECT_EQ(u.height, s.want_h) << s.h;
    }
    a.answer.max_bit_rate_present = 1;
    a.answer.max_bit_rate = 200000;
    b.want(320, 180);
    b.answer.max_bit_rate_present = 1;
    b.answer.max_bit_rate = 900000;
    video_connect(video_decoder_get_output(d, 1), &b.input);
    advance_ms(600);
    output(ts += 3000, 320, 180, 0, false, flags, flags);
    // Of two consumers asking 200,000 and 900,000, the hint carries the larger, 900,000.
    EXPECT_EQ(last_hint().bit_rate, 900000u);
    EXPECT_EQ(last_hint().bit_rate_valid, 1);
    b.answer.max_bit_rate = 10000;
    a.answer.max_bit_rate = 10000;
    advance_ms(600);
    output(ts += 3000, 320, 180, 0, false, flags, flags);
    // With both at 10,000, the hint carries 64,000, the same rate as the default hint in the
    // no-output test.
    EXPECT_EQ(last_hint().bit_rate, 64000u);
    video_disconnect(video_decoder_get_output(d, 1));
}

TEST_F(DecoderObject, ALateConsumerGetsTheLastPictureOnlyWithinTheTimeout)
{
    TestConsumer first;
    video_connect(video_decoder_get_output(d, 0), &first.input);
    output(3000, 64, 64, 0, true);
    TestConsumer early, late;
    // 400 ms after the last picture, a newly connected consumer still gets it; at 600 ms it does
    // not, so the timeout lies between the two.
    advance_ms(400);
    video_connect(video_decoder_get_output(d, 1), &early.input);
    EXPECT_EQ(early.sizes.size(), 1u);
    advance_ms(200);
    video_connect(video_decoder_get_output(d, 2), &late.input);
    EXPECT_TRUE(late.sizes.empty());
    video_disconnect(video_decoder_get_output(d, 1));
    video_disconnect(video_decoder_get_output(d, 2));
}

TEST_F(DecoderObject, SmallContentIPicturesAreHeldBackForTheSuppressionLevel)
{
    video_decoder_set_usage_hint_is_content(d, true);
    video_decoder_set_usage_hint_i_frame_suppression(d, 3);
    TestConsumer c;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    output(3000, 64, 64, 0, true, 0, 0, true, 4096);
    advance_ms(1000);
    // A small I picture (under 0.2 bytes per pixel) 1 s later, then P pictures.
    output(93000, 64, 64, 0, false, 0, 0, true, 100);
    output(96000, 64, 64);
    output(99000, 64, 64);
    EXPECT_EQ(c.sizes.size(), 1u);
    output(102000, 64, 64);
    ASSERT_EQ(c.timestamps.size(), 2u);
    EXPECT_EQ(c.timestamps[1], 102000u);
}

TEST_F(DecoderObject, PaneOutputsGetTheirCropAndSendPaneUsage)
{
    const uint32_t flags = MEDIA_CONTROL_FEATURE_HLLO | MEDIA_CONTROL_FEATURE_PANE;
    TestConsumer pane;
    pane.want(160, 90);
    // Output 0 is tied to the pane with uid 42, so it gets that pane's area instead of the whole
    // picture.
    video_decoder_output_pane(d, 0, true, 42, 0);
    video_connect(video_decoder_get_output(d, 0), &pane.input);
    frame_end(0, 0, flags, flags);
    video_decoder_t* dd = d;
    video_decoder_output_t r{};
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 360, 0);
    s->layout = layout_info_create(2);
    s->layout->num_panes = 1;
    s->layout->panes[0].uid = 42;
    s->layout->panes[0].x = 320;
    s->layout->panes[0].y = 0;
    s->layout->panes[0].w = 320;
    // The 320x180 pane at the right half of the 640x360 picture is scaled to the consumer's
    // 160x90.
    s->layout->panes[0].h = 180;
    r.picture = s;
    r.resynchronised = 1;
    r.feature_flags[0] = r.feature_flags[1] = flags;
    video_decoder_callback(dd, &r);
    videosurface_destroy(s);
    ASSERT_EQ(pane.sizes.size(), 1u);
    EXPECT_EQ(pane.sizes[0], std::make_pair(160, 90));
    const std::vector<Sent> m = of_type(ZQ_MEDIA_CONTROL_LAYOUT_PANE_USAGE);
    ASSERT_EQ(m.size(), 1u);
    // One pane-usage message goes out. Its first byte is 18, the same value as the header version
    // the usage-hint checks expect.
    EXPECT_EQ(m[0].bytes[0], 18);
}

// ---- reports ----

TEST_F(DecoderObject, ClockRateFixupFollowsTheSmoothedMeasurement)
{
    output(3000, 0, 0, 0, true);
    // The record above has no picture, so picture_seen is set by hand for the rate check to run.
    d->picture_seen = true;
    struct Case
    {
        uint32_t measured;
        std::vector<uint32_t> smoothed;
        std::vector<bool> fixup;
    } cases[] = {
        {180000, {90000, 90000}, {false, false}},
        {100000, {92500, 94375, 95781}, {false, false, false}},
        {110000, {95000, 98750, 101563}, {false, false, true}},
    };
    for (const Case& c : cases) {
        d->smoothed_clock_rate = 90000;
        d->fixup_active = false;
        for (size_t i = 0; i < c.smoothed.size(); ++i) {
            d->receiver->measured_clock_rate = c.measured;
            video_decoder_check_clock_rate(d);
            EXPECT_EQ(d->smoothed_clock_rate, c.smoothed[i]) << c.measured << " " << i;
            EXPECT_EQ(d->fixup_active, c.fixup[i]) << c.measured << " " << i;
        }
    }
    d->smoothed_clock_rate = 90000;
    d->fixup_active = false;
    for (int i = 0; i < 200; ++i) {
        d->receiver->measured_clock_rate = 100000;
        video_decoder_check_clock_rate(d);
    }
    // After 200 steps toward 100,000 the rate stalls at 99,999, because a quarter of the last 1
    // rounds away. That is still below the point where the fixup turns on.
    EXPECT_EQ(d->smoothed_clock_rate, 99999u);
    EXPECT_FALSE(d->fixup_active);
}

TEST_F(DecoderObject, JsonTotalsTakeEachPeriodOnce)
{
    output(3000, 32, 32, 0, true);
    output(6000, 32, 32);
    nlohmann::json a, b, c;
    video_decoder_get_json_report(d, a, false);
    // Two reports without reset both show 2 frames, so repeating a period does not add it twice;
    // the second shows reportCount 1.
    video_decoder_get_json_report(d, b, false);
    EXPECT_EQ(a["event"], "VideoStreamIngressReport");
    EXPECT_EQ(a["report"]["framesReceived"], 2u);
    EXPECT_EQ(b["report"]["framesReceived"], 2u);
    EXPECT_EQ(b["report"]["reportCount"], 1u);
    output(9000, 32, 32);
    // A reset ends the period, but the total keeps its frames and goes on to 4.
    video_decoder_get_json_report(d, c, true);
    EXPECT_EQ(c["report"]["framesReceived"], 3u);
    output(12000, 32, 32);
    nlohmann::json e;
    video_decoder_get_json_report(d, e, false);
    EXPECT_EQ(e["report"]["framesReceived"], 4u);
}

TEST_F(DecoderObject, ResetLogsAPeriodWithOnlyErrorsAndClearsIt)
{
    output(3000, 0, 0, VIDEO_DECODER_ERROR_BAD_SPS);
    // A reset clears the error count, but the last error code stays for later reports.
    EXPECT_TRUE(has(report(true), "FrameErrors 1\n"));
    EXPECT_TRUE(has(report(), "FrameErrors 0\n"));
    EXPECT_TRUE(has(report(), "LastFrameError 2\n"));  // kept across resets
}

TEST_F(DecoderObject, LipSyncLinkRecordsOfOtherLengthsAreIgnored)
{
    TestConsumer c;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    uint8_t record[41] = {};
    ls_ts_t target{};
    target.ntp = uint64_t(1000) << 32;
    target.rtp = 3000;
    target.clock_rate = 90000;
    memcpy(record, &target, sizeof target);
    // Link records of 39 and 41 bytes are ignored; only a 40-byte record gives pictures a render
    // time.
    video_decoder_lipsync_link(d, record, 39, false, 0);
    video_decoder_lipsync_link(d, record, 41, false, 0);
    output(3000, 32, 32, 0, true);
    video_decoder_lipsync_link(d, record, 40, false, 0);
    output(93000, 32, 32);
    // The sender pair is NTP 5000 s at RTP 3000. The picture at 183000 is 180,000 ticks, or 2 s at
    // 90 kHz, later, so its NTP is 5002 s.
    video_decoder_set_lipsync(d, uint64_t(5000) << 32, 3000, 0);
    output(183000, 32, 32);
    ASSERT_EQ(c.flags.size(), 3u);
    EXPECT_EQ(c.flags[0] & VIDEO_DECODER_PICTURE_RENDER_TIME, 0u);
    EXPECT_NE(c.flags[1] & VIDEO_DECODER_PICTURE_RENDER_TIME, 0u);
    EXPECT_EQ(c.flags[1] & VIDEO_DECODER_PICTURE_SENDER_TIME, 0u);
    EXPECT_NE(c.flags[2] & VIDEO_DECODER_PICTURE_SENDER_TIME, 0u);
    EXPECT_EQ(c.ntp[2], (uint64_t(5000) << 32) + (uint64_t(2) << 32));  // 180000 ticks later
}

// ---- scene analysis ----

TEST_F(DecoderObject, EmptyAnalysersReportNoFacesAndAWholePicture)
{
    video_decoder_scene_analysis_config config = video_decoder_scene_analysis_default_config();
    video_decoder_configure_scene_analysis(d, true, &config);
    SceneAnalyser* first = d->scene.analyser;
    ASSERT_NE(first, nullptr);
    // Turning on the detector reuses the existing analyser instead of creating a new one.
    config.use_dnn = 1;  // the detector alone keeps the analyser
    video_decoder_configure_scene_analysis(d, true, &config);
    EXPECT_EQ(d->scene.analyser, first);
    TestConsumer c;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    for (int i = 0; i < 4; ++i)
        output(uint32_t(3000 * (i + 1)), 64, 48, 0, i == 0);
    const std::string r = report();
    // With no faces found, the region of interest is the whole 64x48 picture.
    EXPECT_TRUE(has(r, "SceneAnalysisEnabled\nSceneAnalysisNumFaces 0\nSceneAnalysisRoiX 0\nSceneAnalysisRoiY 0\n"
                       "SceneAnalysisRoiW 64\nSceneAnalysisRoiH 48\n")) << r;
    EXPECT_TRUE(has(r, "SceneAnalysisCount 4\nSceneAnalysisNumFacesZeroCount 4\nSceneAnalysisHeatmapZeroCount 0\n"))
        << r;
    EXPECT_EQ(c.sizes.size(), 4u);
}

} // namespace

namespace {

// ---- peers: a master and two slaves in one process ----

struct Peers : DecoderObject
{
    // d is the master; two slaves with ids 20 and 21 are created and registered with it.
    void SetUp() override
    {
        DecoderObject::SetUp();
        video_decoder_set_peer_config(d, sync_master, 0, 0, 1, 10);
        for (int i = 0; i < 2; ++i) {
            slaves[i] = video_decoder_create(&env, on_request, this, nullptr, nullptr, nullptr, nullptr, "slave",
                                             nullptr, nullptr, forward, this, nullptr);
            video_decoder_set_peer_config(slaves[i], sync_slave, 1, 10, 2, uint64_t(20 + i));
            ASSERT_TRUE(video_decoder_add_slave_peer(d, 2, uint64_t(20 + i)));
        }
    }
    void TearDown() override
    {
        for (video_decoder_t* s : slaves)
            video_decoder_destroy(s);
        DecoderObject::TearDown();
    }
    // Peer sends of the slaves reach the master as framework data would.
    static void forward(void* c, uint64_t, uint64_t, const uint8_t* b, int n)
    {
        Peers* t = static_cast<Peers*>(c);
        t->peer_sent.emplace_back(b, b + n);
        video_decoder_process_peer_message(t->d, b, n);
    }
    // A slave's status made consuming and in sync (or not) with given flags.
    void slave_state(int i, bool in_sync, uint32_t flags)
    {
        slaves[i]->behaviour = VIDEO_DECODER_DECODE_ALWAYS;
        slaves[i]->in_sync = in_sync;
        slaves[i]->ideal_flags = flags;
        video_decoder_send_slave_peer_report(slaves[i]);
    }
    video_decoder_t* slaves[2] = {};
};

TEST_F(Peers, SlaveStatusesSetTheFlagLimitAndTheSyncOfRequests)
{
    EXPECT_EQ(video_decoder_get_active_slave_count(d), 2u);
    // With no slave reports yet, the limit is all ones.
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0xFFFFFFFFu);
    slave_state(0, true, 0x1403);
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0x1403u);
    slave_state(1, true, 0xFFFFFFFF);
    // The expected value, 0x1403 & 0xF000F603, works out to 0x1403, so the all-ones slave does not
    // lower it.
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0x1403u & 0xF000F603u);
    // The master in sync asks for nothing while its slaves are; a slave out
    // of sync makes it ask.
    output(3000, 0, 0, 0, true);
    frame_end(3000, 0);
    requests.clear();
    advance_ms(300);
    frame_end(6000, 0);
    // Master and slaves are in sync and the clean frame asks for nothing; one slave out of sync
    // leads to one request.
    EXPECT_TRUE(requests.empty());
    slave_state(1, false, 0xFFFFFFFF);
    advance_ms(300);
    frame_end(9000, 0);
    EXPECT_EQ(requests.size(), 1u);
    // Silent for 6 s: the slave no longer counts.
    advance_ms(6000);
    slave_state(0, true, 0x1403);
    video_decoder_check_slave_peers(d);
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0x1403u);
    advance_ms(300);
    requests.clear();
    frame_end(12000, 0);
    EXPECT_TRUE(requests.empty());
    char text[2048];
    video_decoder_get_peer_report(d, text, sizeof text);
    // Peers are listed as 2/ followed by the id in hex: 20 is 0x14 and 21 is 0x15.
    EXPECT_TRUE(has(text, "SlavePeer 2/14\n")) << text;
    EXPECT_TRUE(has(text, "ConsumingStream 1\nInSync 1\nMediaControlFeatureFlagsLocalIdeal 1403\n")) << text;
    EXPECT_TRUE(has(text, "SlavePeer 2/15\nTimeSinceLastReportMs ")) << text;
}

TEST_F(Peers, AnUnchangedSlaveReportsEvery500ms)
{
    slave_state(0, true, 0x1403);
    peer_sent.clear();
    // 200 steps of 10 ms is 2 s. An unchanged status goes out only once its 500 ms interval has
    // passed, so 3 reports are sent.
    for (int i = 0; i < 200; ++i) {
        advance_ms(10);
        video_decoder_send_slave_peer_report(slaves[0]);
    }
    EXPECT_EQ(peer_sent.size(), 3u);  // 2 s: one every 500 ms or slightly more
    ASSERT_FALSE(peer_sent.empty());
    EXPECT_EQ(peer_sent[0].size(), 480u);
}

TEST_F(Peers, MalformedBlocksAreDroppedAndTwoMessagesUpdateTwoSlots)
{
    slave_state(0, true, 0x1);
    slave_state(1, true, 0x2);
    ASSERT_GE(peer_sent.size(), 2u);
    std::vector<uint8_t> a = peer_sent[peer_sent.size() - 2], b = peer_sent.back();
    // Both slots forgotten, then one block with both messages.
    advance_ms(6000);
    video_decoder_check_slave_peers(d);
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0xFFFFFFFFu);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    video_decoder_process_peer_message(d, both.data(), int(both.size()));
    // Both messages in one block update both slots, so the limit is 0x1 & 0x2 = 0.
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0u);
    testing::internal::CaptureStdout();
    // Without its 32-byte header, 479 bytes leave a 447-byte payload, one short of the 448
    // required.
    video_decoder_process_peer_message(d, a.data(), 479);
    std::vector<uint8_t> bad = a;
    // Flipping one bit after the header breaks the checksum.
    bad[40] ^= 1;
    video_decoder_process_peer_message(d, bad.data(), int(bad.size()));
    // A status claiming more than 32 panes is dropped whole.
    std::vector<uint8_t> panes = a;
    panes[32 + 25] = 33;
    // The hash over everything after the first 4 bytes is stored in those bytes, so only the pane
    // count of 33 fails.
    const uint32_t sum = zq_media_util_block_hash(panes.data() + 4, uint32_t(panes.size() - 4));
    memcpy(panes.data(), &sum, 4);
    video_decoder_process_peer_message(d, panes.data(), int(panes.size()));
    video_decoder_process_peer_message(slaves[0], a.data(), int(a.size()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, "video decoder object peer message payload too short 448/447\n")) << out;
    EXPECT_TRUE(has(out, "video decoder object peer message bad checksum ")) << out;
    EXPECT_TRUE(has(out, "video decoder object slave status bad pane count 33/32\n")) << out;
    // None of the malformed messages changed the limit.
    EXPECT_EQ(video_decoder_get_peer_media_control_flag_limit(d), 0u);
}

TEST_F(Peers, SlotsAndMessageSizesHaveTheirLimits)
{
    testing::internal::CaptureStdout();
    // Id 20 is already a slave, so adding it again is refused.
    EXPECT_FALSE(video_decoder_add_slave_peer(d, 2, 20));  // duplicate
    for (int i = 2; i < 16; ++i)
        EXPECT_TRUE(video_decoder_add_slave_peer(d, 3, uint64_t(i)));
    // 2 slaves plus 14 added fill 16 slots; a 17th is refused.
    EXPECT_FALSE(video_decoder_add_slave_peer(d, 3, 99));
    // Removing a peer that is not registered returns false.
    EXPECT_FALSE(video_decoder_remove_slave_peer(d, 4, 4));
    EXPECT_TRUE(video_decoder_remove_slave_peer(d, 3, 2));
    EXPECT_EQ(video_decoder_get_active_slave_count(d), 15u);
    std::vector<uint8_t> payload(2017, 7);
    // A 2017-byte payload plus 32 header bytes exceeds 2048 and is refused; 2016 makes a message
    // of exactly 2048.
    EXPECT_FALSE(video_decoder_send_peer_message(slaves[0], payload.data(), 2017, 1));
    peer_sent.clear();
    EXPECT_TRUE(video_decoder_send_peer_message(slaves[0], payload.data(), 2016, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, "adding duplicate slave peer 2/14\n")) << out;
    EXPECT_TRUE(has(out, "peer message too long 2017+32/2048\n")) << out;
    ASSERT_EQ(peer_sent.size(), 1u);
    EXPECT_EQ(peer_sent[0].size(), 2048u);
}

} // namespace

namespace {

TEST_F(DecoderObject, WithoutAConnectedOutputPacketsAreDroppedUnlessFeedbackCanGo)
{
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    packet(96, 1);
    packet(96, 2);
    // With no connected output and no usage report, packets are dropped before the codec and
    // counted.
    EXPECT_TRUE(codec.decoded.empty());
    EXPECT_TRUE(has(report(), "PacketsDroppedNoOutput 2\n"));
    // A usage report to give: the default hint goes there and packets decode.
    struct Usage
    {
        int calls = 0;
        uint32_t width = 0, height = 0, rate = 0;
    } usage;
    // Setting a usage report gives feedback somewhere to go. The next packet is then decoded and a
    // default hint of 320x180 at 64,000 is reported.
    video_decoder_set_usage_info_report(
        d,
        [](void* c, bool, uint32_t rate, bool, uint32_t, bool, uint32_t w, uint32_t h) {
            Usage* u = static_cast<Usage*>(c);
            u->calls++;
            u->width = w, u->height = h, u->rate = rate;
        },
        &usage);
    packet(96, 3);
    EXPECT_EQ(codec.decoded, std::vector<uint16_t>{3});
    EXPECT_EQ(usage.calls, 1);
    EXPECT_EQ(usage.width, 320u);
    EXPECT_EQ(usage.height, 180u);
    EXPECT_EQ(usage.rate, 64000u);
}

TEST_F(DecoderObject, DataCallbackModeHandsOverPayloadsWithoutDecoding)
{
    struct Seen
    {
        int packets = 0;
    } seen;
    video_decoder_t* v = video_decoder_create(&env, on_request, this, nullptr, nullptr, nullptr, nullptr, "data",
                                              nullptr, &seen, nullptr, nullptr,
                                              [](void* c, const uint8_t*, int) { static_cast<Seen*>(c)->packets++; });
    std::swap(v, d);
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    // In data-callback mode, payloads are handed to the callback and the codec gets nothing.
    video_decoder_enable_data_callback(d, 1000);
    packet(96, 1);
    packet(96, 2);
    EXPECT_EQ(seen.packets, 2);
    EXPECT_TRUE(codec.decoded.empty());
    EXPECT_EQ(requests.size(), 1u);  // forced requests while nothing is in sync
    std::swap(v, d);
    video_decoder_destroy(v);
}

TEST_F(DecoderObject, SnapshotsTakeTheNextPictureOrNone)
{
    struct Taken
    {
        std::vector<int> widths;
    };
    // Static, because a captureless lambda is needed where a function pointer is expected.
    static Taken taken;
    taken.widths.clear();
    snapshot_data request{};
    request.pending = true;
    request.completion = [](snapshot_data* r, videosurface_t* s) {
        taken.widths.push_back(s ? s->width : 0);
        if (s != nullptr)
            r->pending = false;
    };
    video_decoder_snaphot(d, &request);
    // A second request completes the pending one with no picture, so pending stays set and the
    // first picture is what completes it.
    video_decoder_snaphot(d, &request);  // the first completes with no picture
    output(3000, 48, 32, 0, true);
    output(6000, 48, 32);
    EXPECT_EQ(taken.widths, (std::vector<int>{0, 48}));
    video_decoder_snaphot(d, &request);
    // Destroying the decoder completes the pending request with no picture; a new decoder is made
    // for TearDown.
    video_decoder_destroy(d);  // a pending request is answered at destruction
    d = make("again");
    EXPECT_EQ(taken.widths, (std::vector<int>{0, 48, 0}));
}

TEST_F(DecoderObject, OutOfSyncRunsFillTheConcealmentHistogram)
{
    const uint32_t bounds[] = {100, 1000};
    video_decoder_set_concealment_duration_intervals(d, 3, bounds);
    struct Run
    {
        int frames;  // 30 ms each
    } runs[] = {{2}, {10}, {60}};
    uint32_t ts = 3000;
    for (const Run& run : runs) {
        // Runs are measured by RTP timestamp, since the clock is not advanced here. Steps of 2700
        // ticks are 30 ms, so the runs last 90, 330 and 1830 ms, one in each bin of 100 and 1000
        // ms.
        output(ts += 2700, 16, 16, VIDEO_DECODER_ERROR_DROPPED_PACKET);
        for (int i = 0; i < run.frames; ++i)
            output(ts += 2700, 16, 16, VIDEO_DECODER_ERROR_DROPPED_PACKET);
        output(ts += 2700, 16, 16, 0, true);
    }
    const std::string r = report();
    EXPECT_TRUE(has(r, "ConcealmentDurations 1 1 1\n")) << r;
    EXPECT_TRUE(has(r, "GainedSync 3\n")) << r;
}

TEST_F(DecoderObject, ChecksumAndFecFiguresOfTheRecordsAreCounted)
{
    video_decoder_output_t r{};
    r.checksum_present = 1;
    r.checksum_pixels_d256 = 3600;
    r.fec_packets = 2;
    video_decoder_callback(d, &r);
    r.checksum_failed = 1;
    video_decoder_callback(d, &r);
    const std::string text = report();
    // Both records count as carrying a checksum and only the second as failed; the pixel figures
    // add up to 3600 + 3600 = 7200.
    EXPECT_TRUE(has(text, "FramesChecksumPresent 2\nFramesChecksumFailure 1\nPixelsWithChecksumD256 7200\n")) << text;
}

} // namespace

namespace {

TEST_F(DecoderObject, PaneServerNamesAreWrittenIntoACopyOfThePicture)
{
    d->overlay_server_name = true;
    uint8_t message[8 + 6] = {18, ZQ_MEDIA_CONTROL_PANE_SERVER_NAME, 0, 6};
    const uint32_t uid = 5;
    memcpy(message + 4, &uid, 4);
    memcpy(message + 8, "\x01" "alpha", 6);
    // The message is 14 bytes: a 4-byte header, uid 5 at bytes 4 to 7, and a 6-byte name. The
    // callback returns 1 for it.
    EXPECT_EQ(decoder_change_codec_callback(d, ZQ_MEDIA_CONTROL_PANE_SERVER_NAME, message, sizeof message), 1);
    TestConsumer c;
    c.keep_planes = true;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 128, 64, 0);
    memset(s->y, 16, size_t(s->stride_y) * 64);
    memset(s->u, 128, size_t(s->stride_uv) * 32);
    memset(s->v, 128, size_t(s->stride_uv) * 32);
    s->layout = layout_info_create(1);
    s->layout->num_panes = 1;
    s->layout->panes[0].uid = uid;
    s->layout->panes[0].w = 128;
    s->layout->panes[0].h = 64;
    video_decoder_output_t r{};
    r.picture = s;
    video_decoder_callback(d, &r);
    ASSERT_EQ(c.pictures.size(), 1u);
    size_t drawn = 0;
    for (size_t i = 0; i < 128u * 64u; ++i)
        drawn += c.pictures[0][i] != 16;
    // More than 20 luma samples differ from 16 in the delivered picture, while the codec's surface
    // keeps its plain value.
    EXPECT_GT(drawn, 20u);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(s->y[y * s->stride_y + x], 16) << "the decoded picture was written to";
    videosurface_destroy(s);
}

} // namespace

namespace {

// The report's keys in their order, for a decoder that decoded one picture
// and lost sync once.
TEST_F(DecoderObject, ReportKeysComeInTheirOrder)
{
    TestConsumer c;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    ASSERT_TRUE(video_decoder_configure(d, 96, 255, &info, false));
    packet(96, 1);
    output(3000, 64, 32, 0, true, 0x2, 0x2, true);
    advance_ms(100);
    frame_end(6000, VIDEO_DECODER_ERROR_FRAME_NUM_GAP, 0x2, 0x2);
    video_decoder_process(d);  // counts the connected output
    const std::string r = report();
    struct Key
    {
        const char* line;
    } keys[] = {
        {"PayloadType 96\n"}, {"DecoderOctetsReceived "}, {"FramesDecoded 1\n"}, {"FrameErrors 1\n"},
        {"LastFrameError 19\n"}, {"IFrames 1\n"}, {"DecodedWidth 64\n"}, {"DecodedHeight 32\n"},
        {"SharpnessHint 255\n"}, {"SharpnessHintTransitionCount 0\n"}, {"RecoverySequenceStart 0\n"},
        {"LostSync 1\n"}, {"GainedSync 1\n"}, {"OutOfSyncMs "}, {"RequestFir 1\n"}, {"UniqueFrames 1\n"},
        {"IntraFrames 1\n"}, {"ZqMediaControlFeatures "}, {"DecodedTime90khz "}, {"ConcealedTime90khz "},
        {"MaxFrameSizeInPackets "}, {"MaxFrameSizeInOctets "}, {"LastDecodedCSI 0\n"}, {"TimeSinceInSyncMs "},
        {"TimeSinceOutOfSyncMs 0\n"}, {"NumConnections 1\n"}, {"PacketsReceived "},
    };
    size_t at = 0;
    // Each key is searched from where the previous one was found, so the keys must come in this
    // order.
    for (const Key& k : keys) {
        const size_t found = r.find(k.line, at);
        ASSERT_NE(found, std::string::npos) << k.line << " after " << at << "\n" << r;
        at = found;
    }
    // None of these keys appears in the report for this decoder.
    for (const char* absent : {"CodecChangeCount", "PacketsDroppedNoOutput", "PrevFrameError", "DecodedOptimisedWidth",
                               "RtpTimestampFixup", "ConcealmentDurations", "SceneAnalysisEnabled", "ProfileLevel",
                               "FramesChecksumPresent"})
        EXPECT_EQ(r.find(absent), std::string::npos) << absent;
    nlohmann::json j;
    video_decoder_get_json_report(d, j, false);
    for (const char* key : {"reportCount", "payloadType", "maxPacketSizeInOctets", "maxFrameSizeInOctets",
                            "maxFrameSizeInPackets", "idrFrames", "discardableFrames", "framesReceived", "csi",
                            "numConnections"})
        EXPECT_TRUE(j["report"].contains(key)) << key;
    EXPECT_EQ(j["report"]["numConnections"], 1u);
}

} // namespace

namespace {

// Records from a codec thread wait in the queue until the decoder's own
// thread drains them, in their order; behaviour 0 drops them with their
// pictures.
TEST_F(DecoderObject, AsynchronousOutputsAreHandledInOrderOnTheDecodersThread)
{
    TestConsumer c;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    auto produce = [&](int count, uint32_t first) {
        // Records are handed over from another thread, and each surface is freed there right after
        // the call.
        std::thread codec_thread([&] {
            for (int i = 0; i < count; ++i) {
                videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
                s->metadata.producer_u64[0] = first + uint32_t(i) * 3000;
                video_decoder_output_t r{};
                r.picture = s;
                r.resynchronised = i == 0;
                r.rtp_timestamp = first + uint32_t(i) * 3000;
                decoder_async_output_callback(d, &r);
                videosurface_destroy(s);
            }
        });
        codec_thread.join();
    };
    produce(100, 3000);
    // Nothing reaches the consumer until the decoder's own thread processes the queue; then all
    // 100 arrive in order.
    EXPECT_TRUE(c.timestamps.empty());
    video_decoder_process(d);
    ASSERT_EQ(c.timestamps.size(), 100u);
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(c.timestamps[i], 3000 + i * 3000);
    EXPECT_TRUE(has(report(), "FramesDecoded 100\n"));
    video_decoder_set_decode_behavour(d, VIDEO_DECODER_DISCARD);
    produce(10, 900000);
    video_decoder_process(d);
    // Records queued under DISCARD are dropped when processed, so the count stays at 100.
    EXPECT_EQ(c.timestamps.size(), 100u);
}

} // namespace

namespace {

TEST_F(DecoderObject, ContentPicturesGoOnAtSquarePixels)
{
    video_decoder_set_usage_hint_is_content(d, true);
    TestConsumer c;
    video_connect(video_decoder_get_output(d, 0), &c.input);
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 32, 0);
    // A guessed 4:3 pixel aspect is delivered as square with the guess flag cleared, while the
    // codec's surface keeps its 4:3.
    s->metadata.flags |= VIDEOSURFACE_METADATA_PAR_GUESSED;
    s->metadata.par = {4, 3};
    video_decoder_output_t r{};
    r.picture = s;
    video_decoder_callback(d, &r);
    ASSERT_EQ(c.flags.size(), 1u);
    EXPECT_EQ(c.flags[0] & VIDEOSURFACE_METADATA_PAR_GUESSED, 0u);
    EXPECT_EQ(s->metadata.par.num, 4u);  // the codec's picture is left alone
    EXPECT_TRUE(has(report(), "DecodedPar 1 1  \n"));
    videosurface_destroy(s);
}

} // namespace
