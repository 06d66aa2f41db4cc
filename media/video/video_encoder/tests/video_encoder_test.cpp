// The encoder object's own rules over a recording stand-in codec table: the
// picture queue, the encoding pass, codec lookup, the RTP outputs, the
// back-channel answer and the text and JSON reports.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/video_encoder/video_encoder.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// What the stand-in codec saw and what it answers per encoded picture.
struct StandIn
{
    // Copy of the parameters from the latest create call. sc_encode answers through the callbacks
    // in this copy, so a create must happen before any encode.
    video_encoder_parameters_t params{};
    // Call counts for the create, destroy and ready entries. Tests compare them to check when the
    // encoder makes, replaces or prepares the codec.
    int creates = 0, destroys = 0, readies = 0;
    std::vector<uint32_t> encoded_formats;
    // One entry per encode call: the throttle argument and the number of pictures still queued
    // when that picture was taken.
    std::vector<uint32_t> args, queued;
    std::vector<uint64_t> timestamps;
    // Each control and ratecontrol record the codec received, copied in call order so tests can
    // check which present-flags each caller set.
    std::vector<video_encoder_control_parameters_t> controls;
    std::vector<video_encoder_ratecontrol_parameters_t> ratecontrols;
    std::vector<uint32_t> media_control_lengths;
    // The output record returned for each encoded picture that is not skipped. SetUp sets quality
    // 40, and tests add fields before encoding.
    video_encoder_output_t answer{};
    // When zero or more, sc_encode reports a skip event whose first byte is this value instead of
    // an output. A negative value means answer normally.
    int skip_reason = -1;
};
// The one record shared by every sc_ entry, reset by SetUp. sc_create hands out its address as the
// codec handle, which satisfies the encoder's non-null codec checks.
StandIn g;

video_encoder_context_t sc_create(video_encoder_parameters_t* p)
{
    g.params = *p;
    g.creates++;
    return &g;
}
void sc_destroy(video_encoder_context_t) { g.destroys++; }
// Logs the picture's format, throttle argument, remaining queue length and timestamp. It then
// answers synchronously from inside encode, so the encoder's counters have changed before encode
// returns.
void sc_encode(video_encoder_context_t, video_encoder_input_t* in)
{
    g.encoded_formats.push_back(in->surf->fmt);
    g.args.push_back(in->throttle_level);
    g.queued.push_back(in->queued_frames);
    g.timestamps.push_back(in->surf->metadata.timestamp);
    if (g.skip_reason >= 0) {
        // The encoder's event handler reads only the first byte as the skip reason; the other
        // fifteen bytes stay zero.
        uint8_t event[16] = {uint8_t(g.skip_reason)};
        g.params.event_callback(g.params.event_user_data, event, sizeof(event));
        return;
    }
    // A copy is handed to the callback, so g.answer stays as the test set it for later pictures.
    video_encoder_output_t out = g.answer;
    g.params.output_callback(g.params.output_user_data, &out);
}
void sc_ratecontrol(video_encoder_context_t, video_encoder_ratecontrol_parameters_t* p) { g.ratecontrols.push_back(*p); }
void sc_control(video_encoder_context_t, video_encoder_control_parameters_t* p) { g.controls.push_back(*p); }
void sc_media_control(video_encoder_context_t, const uint8_t*, uint32_t length) { g.media_control_lengths.push_back(length); }
// Fills the whole buffer the encoder offers with 0x5a, so BackChannelAnswer can see that the last
// client-info byte arrived.
bool sc_backchannel(video_encoder_context_t, uint8_t* buffer, uint32_t size)
{
    memset(buffer, 0x5a, size);
    return true;
}
void sc_ready(video_encoder_context_t) { g.readies++; }
// Writes fixed size and timing values into the record the encoder passes in. ReportKeys expects
// them as EncodedWidth 352, EncodedHeight 288 and AvgEncodeTimeUs 1234.
void sc_size(video_encoder_context_t, const video_encoder_size_report_t* r)
{
    auto* out = const_cast<video_encoder_size_report_t*>(r);
    out->width = 352;
    out->height = 288;
    out->average_encode_time = 1234;
}

// Positional initialiser: the entries must follow the field order of video_encoder_functions_t.
// The null slot leaves one operation absent, so the encoder's forwarder for it does nothing.
const video_encoder_functions_t kStandIn = {sc_create, sc_destroy, sc_encode, sc_ratecontrol, sc_control,
                                            sc_media_control, nullptr, sc_backchannel, sc_ready, sc_size};

// Builds a 64x48 picture whose three planes all point into one buffer of bytes valued 128, with
// luma stride 64 and chroma strides 32. The caller owns the returned surface.
videosurface_t* picture(uint64_t ts, videosurface_pixel_format_t fmt = VIDEOSURFACE_PIXEL_FORMAT_YUV420)
{
    // Static so that the pixel memory outlives every surface made from it.
    static std::vector<uint8_t> plane(64 * 48, 128);
    videosurface_t* s = videosurface_create_from_raw(64, 48, plane.data(), plane.data(), plane.data(), 64, 32, 32,
                                                     nullptr, nullptr, false);
    if (fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        // Other formats are made by converting the YUV420 picture; the source is then released and
        // only the converted surface is returned.
        videosurface_t* c = videosurface_convert(s, fmt);
        videosurface_destroy(s);
        s = c;
    }
    // The timestamp is the value the tests trace through the queue into sc_encode and the latency
    // sums.
    s->metadata.timestamp = ts;
    return s;
}

// An environment copied from the default but with its own media clock. The tests use it as the
// real-time case, next to async_environment().
media_environment* realtime_environment()
{
    // Built once per process, so every encoder made with it shares one clock.
    static media_environment env = [] {
        media_environment e = *zq_media_get_default_media_environment();
        e.clock = media_clock_create(zq_media_get_default_block_allocator(), 1000, 0);
        return e;
    }();
    return &env;
}

class VideoEncoderObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears every record and counter left by the previous test before the answer is set up.
        g = StandIn{};
        g.answer.quality = 40;
        // The stand-in takes the place of the H.264 table for these tests.
        saved = h264_encoder_fns;
        h264_encoder_fns = kStandIn;
        // The switch is process-wide, so each test starts with skipping allowed, whatever the
        // previous test left.
        video_encoder_enable_frame_skipping(true);
    }
    void TearDown() override
    {
        // Encoders are destroyed before the table is restored. Each holds a pointer to
        // h264_encoder_fns, and its destroy goes through whatever that table contains at the time.
        for (video_encoder_t* e : made)
            video_encoder_destroy(e);
        h264_encoder_fns = saved;
        video_encoder_enable_frame_skipping(true);
    }
    // Every encoder made here is destroyed in TearDown. A test that destroys one itself clears
    // this list to avoid a second destroy.
    video_encoder_t* make(media_environment* env, rtp_packet_builder* pb = nullptr, const char* name = "call 17 enc")
    {
        video_encoder_t* e = video_encoder_create(env, pb, name);
        made.push_back(e);
        return e;
    }
    // Describes a codec that accepts YUV420 by default, allows frame skipping and carries hints 7
    // and 9. BackChannelAnswer expects those hints back as hint_1 and hint_2.
    static video_codec_info info(const char* name, uint32_t mask = 1u << VIDEOSURFACE_PIXEL_FORMAT_YUV420)
    {
        video_codec_info i{};
        snprintf(i.name, sizeof(i.name), "%s", name);
        i.format_mask = mask;
        i.allow_frame_skipping = 1;
        i.hint_a = 7;
        i.hint_b = 9;
        return i;
    }
    // Feeds a picture through the encoder's video input, as a producer would. The encoder takes
    // its own reference, so the local one is released right after.
    void add(video_encoder_t* e, uint64_t ts, videosurface_pixel_format_t fmt = VIDEOSURFACE_PIXEL_FORMAT_YUV420)
    {
        videosurface_t* s = picture(ts, fmt);
        e->input.add_surface(e->input.context, s);
        videosurface_destroy(s);
    }
    // Fetches the text report, optionally resetting its period, and checks that the returned
    // length matches the string written.
    std::string report(video_encoder_t* e, bool reset = false)
    {
        char buffer[2048];
        const uint32_t n = video_encoder_get_report(e, buffer, sizeof(buffer), reset);
        EXPECT_EQ(n, strlen(buffer));
        return buffer;
    }
    video_encoder_functions_t saved{};
    std::vector<video_encoder_t*> made;
};

TEST_F(VideoEncoderObject, CreationParsesTheCallNumberAndConfigurationFillsTheCodecParameters)
{
    // The call number is parsed from a name of the form call N, so "call 17 enc" gives 17 and
    // "camera 3" gives 0.
    video_encoder_t* e = make(async_environment());
    EXPECT_EQ(e->call_number, 17u);
    video_encoder_t* other = make(async_environment(), nullptr, "camera 3");
    EXPECT_EQ(other->call_number, 0u);

    video_codec_info i = info("h264");
    i.bit_rate = 512000;
    i.packetization_mode = 1;
    i.allow_passthrough = 1;
    i.allow_roi_coding = 1;
    zq_trace_stuff trace{};
    trace.context1 = e;
    video_encoder_set_trace(e, &trace); // before any codec: kept for the configuration
    // Configuring runs send_trace after the codec is created. That delivers the trace stored
    // earlier as the single control call checked below.
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    EXPECT_EQ(g.creates, 1);
    EXPECT_EQ(g.params.call_number, 17u);
    EXPECT_EQ(g.params.packetization_mode, 1);
    EXPECT_EQ(g.params.allow_passthrough, 1);
    EXPECT_EQ(g.params.roi_enable, 1);
    // Skipping is on because info() allows it and SetUp enabled the process switch; both are
    // needed.
    EXPECT_EQ(g.params.frame_skipping, 1);
    EXPECT_STREQ(g.params.codec_name, "h264");
    ASSERT_EQ(g.ratecontrols.size(), 1u);
    // The bit rate is nonzero, so configure passes it on through exactly one ratecontrol call.
    EXPECT_EQ(g.ratecontrols[0].target_bitrate, 512000u);
    ASSERT_EQ(g.controls.size(), 1u);
    EXPECT_EQ(g.controls[0].trace_present, 1);
    EXPECT_EQ(g.controls[0].trace.word0, e);

    // The process switch off takes frame skipping away from the next codec.
    video_encoder_enable_frame_skipping(false);
    // Reconfiguring destroys the current codec before creating the next one, and g.params now
    // holds the second creation's values.
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    EXPECT_EQ(g.destroys, 1) << "a new configuration replaces the codec";
    EXPECT_EQ(g.params.frame_skipping, 0);
}

TEST_F(VideoEncoderObject, CodecNamesAndTheOfferedList)
{
    struct Case
    {
        const char* name;
        uint8_t flags;
        const video_encoder_functions_t* table;
    };
    // The lookup matches names exactly, so "H264" fails. "h264_rud" with flags 0x80 selects the
    // software table, and unknown or empty names give null.
    const Case cases[] = {
        {"h264", 0, &h264_encoder_fns},     {"h264hp", 0, &h264_encoder_fns},
        {"h264uc", 0, &h264_encoder_fns},   {"h264_rud", 0x80, &software_h264_encoder_fns},
        {"H264", 0, nullptr},               {"vp8", 0, nullptr},
        {"h265", 0, nullptr},               {"rtv", 0, nullptr},
        {"o264", 0, nullptr},               {"", 0, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_codec_lookup_encoder_fns(c.name, c.flags), c.table) << c.name;

    char buffer[64];
    // Each offered name is followed by a space, and the return value is the written length without
    // the terminator.
    EXPECT_EQ(video_encoder_get_supported_codecs(buffer, sizeof(buffer)), strlen("h264 h264uc h264hp h264_rud "));
    EXPECT_STREQ(buffer, "h264 h264uc h264hp h264_rud ");
    char small[6];
    // The test expects that a six-byte buffer holds only the first name and its space beside the
    // terminator, with 5 returned.
    EXPECT_EQ(video_encoder_get_supported_codecs(small, sizeof(small)), 5u);
    EXPECT_STREQ(small, "h264 ");

    video_encoder_t* e = make(async_environment());
    video_codec_info vp8 = info("vp8");
    testing::internal::CaptureStdout();
    // Configure destroys any existing codec before checking the lookup result, then prints the
    // message checked below and fails.
    EXPECT_FALSE(video_encoder_configure(e, 96, &vp8));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("video encoder could not find codec vp8"),
              std::string::npos);
    add(e, 1000);
    // With a picture queued but no codec, the pass returns false because the queue is not empty.
    EXPECT_FALSE(video_encoder_process(e, 0)) << "nothing encoded without a codec";
    EXPECT_TRUE(g.encoded_formats.empty());
}

TEST_F(VideoEncoderObject, QueueLimitsInRealTimeAndAsynchronousMode)
{
    // {environment async, pictures taken before, pictures added, queued after, dropped}
    struct Case
    {
        bool async;
        int before;
        int added;
        int queued;
        uint32_t dropped;
        uint64_t first_left;
    };
    // In real time the limit is 2 plus the low bit of frames_in. With no earlier pictures the adds
    // see frames_in 1, 2, 3 and limits 3, 2, 3, so all three stay. With one earlier picture they
    // see 2, 3, 4, and the last add, at limit 2 with two queued, drops timestamp 1.
    const Case cases[] = {
        {false, 0, 3, 3, 0, 1}, // third picture with frames_in 3 (odd): limit 3, simply queued
        {false, 1, 3, 2, 1, 2}, // third picture with frames_in 4 (even): limit 2, the oldest goes
        {true, 0, 3, 3, 0, 1},
        {true, 0, 4, 3, 1, 2},
        {true, 1, 4, 3, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.async << " " << c.before << " " << c.added);
        // A fresh encoder per case starts with frames_in 0; TearDown destroys all of them.
        video_encoder_t* e = make(c.async ? async_environment() : realtime_environment());
        // Each earlier picture raises frames_in through a normal add and is then removed by hand,
        // which shifts the parity without leaving anything queued.
        for (int i = 0; i < c.before; i++) {
            add(e, 0);
            e->queued--;
            videosurface_destroy(e->queue[0]);
        }
        // Drops in asynchronous mode print a line, which is captured and checked; real-time drops
        // print nothing.
        if (c.async)
            testing::internal::CaptureStdout();
        for (int i = 1; i <= c.added; i++)
            add(e, uint64_t(i));
        if (c.async) {
            const std::string out = testing::internal::GetCapturedStdout();
            // The cases expect the asynchronous queue to hold three pictures, so a fourth add
            // drops the oldest.
            EXPECT_EQ(out.find("dropped frame in asynchronous mode") != std::string::npos, c.dropped != 0) << out;
        }
        EXPECT_EQ(e->queued, c.queued);
        EXPECT_EQ(e->frames_dropped, c.dropped);
        EXPECT_EQ(e->queue[0]->metadata.timestamp, c.first_left);
        EXPECT_EQ(e->queue[e->queued - 1]->metadata.timestamp, uint64_t(c.added)) << "the newest is always kept";
    }
}

TEST_F(VideoEncoderObject, EncodingPassTakesPicturesOldestFirstAndConvertsUnacceptedFormats)
{
    video_encoder_t* e = make(realtime_environment());
    // Without a codec, an empty queue still counts as finished.
    EXPECT_TRUE(video_encoder_process(e, 0)) << "empty queue, no codec";
    video_codec_info i = info("h264");
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    EXPECT_TRUE(video_encoder_process(e, 0));
    EXPECT_EQ(g.readies, 1);
    EXPECT_TRUE(g.encoded_formats.empty()) << "an empty queue calls only the ready entry";

    // NV12 is not in the YUV420 mask, so the pass converts this picture to YUV420 before encoding.
    add(e, 100, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
    add(e, 200);
    // In real time with skipping on, one picture is encoded per pass. The first pass leaves
    // timestamp 200 queued and returns false.
    EXPECT_FALSE(video_encoder_process(e, 5)) << "real time: one picture a pass";
    EXPECT_TRUE(video_encoder_process(e, 6));
    ASSERT_EQ(g.timestamps, (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(g.encoded_formats, (std::vector<uint32_t>{VIDEOSURFACE_PIXEL_FORMAT_YUV420, VIDEOSURFACE_PIXEL_FORMAT_YUV420}));
    // The pass argument arrives as throttle_level, and queued_frames is the count left after
    // taking the picture: 1, then 0.
    EXPECT_EQ(g.args, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(g.queued, (std::vector<uint32_t>{1, 0}));

    // Frame skipping off: two queued pictures go in one real-time pass.
    video_encoder_enable_frame_skipping(false);
    add(e, 300);
    add(e, 400);
    // With skipping off and exactly two pictures queued, the real-time pass count rises to two.
    EXPECT_TRUE(video_encoder_process(e, 0));
    EXPECT_EQ(g.timestamps.size(), 4u);

    // A codec taking only NV12 gets NV12.
    video_encoder_t* nv12 = make(async_environment());
    // The NV12 GPU bit is removed from the mask before matching, leaving NV12 alone. YUV420 is
    // then not accepted, so pictures convert to the lowest set bit, NV12.
    i = info("h264", 1u << VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 | 1u << VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU);
    ASSERT_TRUE(video_encoder_configure(nv12, 96, &i));
    add(nv12, 1);
    add(nv12, 2);
    add(nv12, 3);
    EXPECT_TRUE(video_encoder_process(nv12, 0)) << "asynchronous mode: three pictures a pass";
    // Seven encodes in total: two from the first passes, two with skipping off, and three here.
    ASSERT_EQ(g.encoded_formats.size(), 7u);
    EXPECT_EQ(g.encoded_formats.back(), uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12));
}

TEST_F(VideoEncoderObject, RtpOutputsAreConfiguredOnceAndGetEveryPacket)
{
    video_encoder_t* e = make(async_environment());
    testing::internal::CaptureStdout();
    // Index 2 is out of range and the second setup of index 0 is refused; both only print an
    // error.
    video_encoder_configure_rtp_output(e, 2);
    video_encoder_configure_rtp_output(e, 0);
    video_encoder_configure_rtp_output(e, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR video_encoder call 17 enc tried to set up output with index 2\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR video_encoder call 17 enc tried to configure already existing output with index 0\n"),
              std::string::npos);
    // An out-of-range index and a null encoder both give no output.
    EXPECT_EQ(video_encoder_get_rtp_output(e, 2), nullptr);
    EXPECT_EQ(video_encoder_get_rtp_output(nullptr, 0), nullptr);
    video_encoder_configure_rtp_output(e, 1);
    ASSERT_NE(video_encoder_get_rtp_output(e, 0), nullptr);
    ASSERT_NE(video_encoder_get_rtp_output(e, 1), nullptr);

    struct Sink
    {
        rtp_input in;
        std::vector<uint16_t> seqs;
    } sinks[2];
    // Each sink records the sequence numbers of the packets delivered to it.
    for (Sink& s : sinks) {
        rtp_input_init(&s.in);
        s.in.user_data = &s;
        s.in.packet = [](void* user, const rtp_packet* p) { static_cast<Sink*>(user)->seqs.push_back(p->sequence_number); };
    }
    rtp_connect(video_encoder_get_rtp_output(e, 0), &sinks[0].in);
    rtp_connect(video_encoder_get_rtp_output(e, 1), &sinks[1].in);
    rtp_sidechannel_data side{};
    video_codec_info i = info("h264");
    // Configured after connecting, so the side-channel query on output 1 shows the new payload
    // type 97 and the 90 kHz clock.
    ASSERT_TRUE(video_encoder_configure(e, 97, &i));
    sinks[1].in.sidechannel(sinks[1].in.sidechannel_user_data, side);
    EXPECT_TRUE(side.valid);
    EXPECT_EQ(side.payload_type, 97);
    EXPECT_EQ(side.clock_rate, 90000u);

    rtp_packet_t* p = make_packet(97, 4711, 0, 1);
    // The packet goes to every output that currently exists.
    video_encoder_dispatch_packet_via_rtp_output(e, p);
    EXPECT_EQ(sinks[0].seqs, std::vector<uint16_t>{4711});
    EXPECT_EQ(sinks[1].seqs, std::vector<uint16_t>{4711});

    // A finished disconnection frees the output; it is configured again for the next connection.
    rtp_disconnect(video_encoder_get_rtp_output(e, 0));
    EXPECT_EQ(video_encoder_get_rtp_output(e, 0), nullptr);
    // Only the remaining output still receives packets.
    video_encoder_dispatch_packet_via_rtp_output(e, p);
    EXPECT_EQ(sinks[0].seqs.size(), 1u);
    EXPECT_EQ(sinks[1].seqs.size(), 2u);
    // The test releases its own packet after both sends. Output 1 is disconnected here so that its
    // record is freed while no connection remains.
    rtp_packet_destroy(p);
    rtp_disconnect(video_encoder_get_rtp_output(e, 1));
    rtp_input_destroy(&sinks[0].in);
    rtp_input_destroy(&sinks[1].in);
}

TEST_F(VideoEncoderObject, ReportKeys)
{
    video_encoder_t* e = make(async_environment());
    video_codec_info i = info("h264");
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    std::string r = report(e);
    EXPECT_NE(r.find("EncoderMode Normal\n"), std::string::npos);
    EXPECT_NE(r.find("EncoderAvgQuality 100\n"), std::string::npos) << "no frame encoded";
    // These three values come from sc_size.
    EXPECT_NE(r.find("EncodedWidth 352\nEncodedHeight 288\nAvgEncodeTimeUs 1234\n"), std::string::npos);
    // Before any I-frame or skip, the report has no lines for them.
    EXPECT_EQ(r.find("IFrames"), std::string::npos);
    EXPECT_EQ(r.find("CodecFrameSkips"), std::string::npos);

    // {output fields set by the codec, lines expected in the report}
    struct Case
    {
        const char* what;
        void (*set)(video_encoder_output_t*);
        std::vector<std::string> lines;
    };
    // Each case resets the answer, encodes one picture and reads a resetting report, so the lines
    // reflect that picture alone. I-frame causes at index 1 and 3 add to start-up and FUR, giving
    // 1 and 2. 0x30008000 has bit 15 set and 3 in its top four bits.
    const Case cases[] = {
        {"I-frame with reasons",
         [](video_encoder_output_t* o) {
             o->idr = 1;
             o->idr_causes[1] = 1;
             o->idr_causes[3] = 2;
             o->recovery_point = 1;
         },
         {"IFrames 1\n", "IFrameReasonFur 2\nIFrameReasonStartup 1\n", "RecoverySequenceStart 1\n",
          "EncoderAvgQuality 40\n"}},
        {"passthrough refused",
         [](video_encoder_output_t* o) { o->passthrough_flags = 0x5; },
         {"PassthroughFailureReason [0x5],Disabled,Ifr\nPassthroughFlags 0x5\n", "EncoderMode Normal\n"}},
        {"passthrough active",
         [](video_encoder_output_t* o) {
             o->passthrough_active = 1;
             o->passthrough_flags = 0x5;
             o->passthrough_stats[0] = 640;
             o->passthrough_stats[1] = 360;
             o->passthrough_stats[2] = 3000;
             o->passthrough_state = 4;
             o->passthrough_frames = 57;
             o->passthrough_joins = 2;
         },
         {"EncoderMode Passthrough\n", "PassthroughFrameWidth 640\nPassthroughFrameHeight 360\n"
                                       "PassthroughFramePeriod 3000\nPassthroughFrameCount 57\n"
                                       "PassthroughJoinCount 2\nPassthroughState 4\n"}},
        {"remote layout version",
         [](video_encoder_output_t* o) { o->remote_features = 0x30008000u; },
         {"RemoteLayoutInfoVersion 3\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g.answer = video_encoder_output_t{};
        g.answer.quality = 40;
        c.set(&g.answer);
        add(e, 10);
        video_encoder_process(e, 0);
        r = report(e, true);
        for (const std::string& line : c.lines)
            EXPECT_NE(r.find(line), std::string::npos) << line << " in\n" << r;
        // The failure-reason line is expected only when passthrough is inactive with flags set,
        // because the output handler clears the failure flags while passthrough is active.
        EXPECT_EQ(r.find("PassthroughFailureReason") != std::string::npos, g.answer.passthrough_active == 0 &&
                                                                                 g.answer.passthrough_flags != 0)
            << r;
    }

    // Skips by reason, with their names.
    g.skip_reason = 5;
    add(e, 20);
    video_encoder_process(e, 0);
    g.skip_reason = 0;
    add(e, 21);
    video_encoder_process(e, 0);
    add(e, 22);
    video_encoder_process(e, 0);
    // Read without reset, so the three pictures since the last reset are counted.
    r = report(e);
    EXPECT_NE(r.find("CodecFrameSkips 3\nCodecFrameSkipsRcBufferLow 2\nCodecFrameSkipsPelkBlockOnSourceChange 1\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(std::string(video_encoder_skip_reason_to_string(3)), "BadFrameDelta");
    EXPECT_NE(r.find("EncoderFramesIn 3\n"), std::string::npos) << "the period began at the last reset";
}

TEST_F(VideoEncoderObject, OverloadFollowsDroppedPicturesOncePastFiveIn)
{
    video_encoder_t* e = make(async_environment());
    // The asynchronous queue keeps three pictures, so these five adds drop two.
    for (int i = 0; i < 5; i++)
        add(e, uint64_t(i));
    // Captured because each asynchronous drop prints a line.
    testing::internal::CaptureStdout();
    report(e);
    EXPECT_EQ(video_encoder_get_overload(e), 0u) << "five pictures are too few";
    add(e, 5);
    add(e, 6);
    add(e, 7);
    testing::internal::GetCapturedStdout();
    report(e, true);
    // Eight pictures in and five dropped gives 5 * 100 / 8, which is 62 in integer arithmetic,
    // once the resetting report has seen more than five pictures.
    EXPECT_EQ(video_encoder_get_overload(e), 5u * 100 / 8);
    report(e);
    EXPECT_EQ(video_encoder_get_overload(e), 5u * 100 / 8) << "kept while too few came in";
}

TEST_F(VideoEncoderObject, JsonReportAddsEachPeriodsIFramesOnce)
{
    video_encoder_t* e = make(async_environment());
    video_codec_info i = info("h264");
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    // Every encoded picture now reports an I-frame.
    g.answer.idr = 1;
    for (int n = 0; n < 2; n++) {
        add(e, uint64_t(n));
        video_encoder_process(e, 0);
    }
    nlohmann::json j;
    video_encoder_get_json_report(e, j, false);
    // The JSON report is expected to add each period's count to a running total once, even when
    // read twice without a reset.
    EXPECT_EQ(j["idrFrames"], 2u);
    video_encoder_get_json_report(e, j, false);
    EXPECT_EQ(j["idrFrames"], 2u) << "the same period counts once";
    EXPECT_NE(report(e).find("IFrames 2\n"), std::string::npos) << "the text report still has the period's count";
    add(e, 3);
    video_encoder_process(e, 0);
    // Reading with a reset closes the period that holds the third I-frame.
    video_encoder_get_json_report(e, j, true);
    EXPECT_EQ(j["idrFrames"], 3u);
    add(e, 4);
    video_encoder_process(e, 0);
    nlohmann::json fresh;
    video_encoder_get_json_report(e, fresh, false);
    EXPECT_EQ(fresh["idrFrames"], 4u) << "the total survives resets";
    nlohmann::json array = nlohmann::json::array();
    // The report writes keys into the object, so nlohmann::json throws type_error on an array
    // target.
    EXPECT_THROW(video_encoder_get_json_report(e, array, false), nlohmann::json::type_error);
}

TEST_F(VideoEncoderObject, BackChannelAnswer)
{
    video_encoder_t* e = make(async_environment());
    video_backchannel_data_t b;
    // Filled with 0xff so that any field the encoder leaves unwritten would show.
    memset(&b, 0xff, sizeof(b));
    video_encoder_set_receiver_has_known_good_lipsync(e, true);
    // A null encoder is ignored. The flag set on e survives configuration, because configure does
    // not touch it.
    video_encoder_set_receiver_has_known_good_lipsync(nullptr, true);
    video_codec_info i = info("h264");
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    // The encoder's far-end record is still zero, so the consumer count defaults to one and no
    // maximum size is present. Client info comes from sc_backchannel.
    e->input.get_backchannel(e->input.context, &b);
    EXPECT_EQ(b.encoder_answered, 1);
    EXPECT_EQ(b.consumer_count_present, 1);
    EXPECT_EQ(b.num_consumers, 1);
    EXPECT_EQ(b.hint_1, 7);
    EXPECT_EQ(b.hint_2, 9);
    EXPECT_EQ(b.known_good_lipsync, 1);
    EXPECT_EQ(b.max_size_present, 0);
    EXPECT_EQ(b.client_info_present, 1);
    EXPECT_EQ(b.client_info[63], 0x5a);
    EXPECT_EQ(b.layout_version_present, 0);

    // Bit 9 set both locally and remotely gives receiver_layout. Bit 15 marks the layout version
    // as present, and the version is taken from the top four bits, here 5.
    g.answer.local_features = 1u << 9;
    g.answer.remote_features = (1u << 9) | (1u << 15) | (5u << 28);
    add(e, 1);
    // Feature flags are stored only when an output callback runs, so a picture must be encoded
    // first.
    video_encoder_process(e, 0);
    e->input.get_backchannel(e->input.context, &b);
    EXPECT_EQ(b.receiver_layout, 1);
    EXPECT_EQ(b.layout_version_present, 1);
    EXPECT_EQ(b.layout_version, 5u);
    uint32_t local = 0, remote = 0;
    // Either pointer may be null; only the non-null one is written.
    video_encoder_get_media_control_feature_flags(e, &local, nullptr);
    video_encoder_get_media_control_feature_flags(e, nullptr, &remote);
    EXPECT_EQ(local, 1u << 9);
    EXPECT_EQ(remote, g.answer.remote_features);
}

TEST_F(VideoEncoderObject, ForwardersAndControlRequests)
{
    video_encoder_t* e = make(async_environment());
    const uint8_t message[16] = {};
    video_encoder_zq_media_control(e, message, 16); // no codec: nothing happens
    video_codec_info i = info("h264");
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    // Seven bytes is below the eight-byte minimum, so this message is dropped.
    video_encoder_zq_media_control(e, message, 7);
    video_encoder_zq_media_control(e, message, 8);
    EXPECT_EQ(g.media_control_lengths, std::vector<uint32_t>{8}) << "shorter than the header is dropped";
    video_encoder_application_data(e, message, 4); // empty entry
    // Cleared to remove the trace control sent during configuration.
    g.controls.clear();
    video_encoder_set_forward_csrc(e, true);
    // Each setter sends its own control record with only its own field marked present.
    video_encoder_set_increment_ssrc_with_source(e, true, 0x1234);
    ASSERT_EQ(g.controls.size(), 2u);
    EXPECT_EQ(g.controls[0].forward_csrc_present, 1);
    EXPECT_EQ(g.controls[0].forward_csrc, 1);
    EXPECT_EQ(g.controls[0].increment_ssrc_present, 0);
    EXPECT_EQ(g.controls[1].increment_ssrc_present, 1);
    EXPECT_EQ(g.controls[1].ssrc_base, 0x1234u);
    EXPECT_EQ(g.controls[1].forward_csrc_present, 0);
}

TEST_F(VideoEncoderObject, SendTimeExtensionIdsAboveFourteenAreRefused)
{
    // The packet builder belongs to tx, so the encoder must be destroyed before tx.
    rtp_tx_t* tx = rtp_tx_create(async_environment(), "send time");
    rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
    video_encoder_t* e = make(async_environment(), pb);
    video_codec_info i = info("h264");
    ASSERT_TRUE(video_encoder_configure(e, 96, &i));
    // 15 is above the accepted limit and a null encoder is refused, so the id stays 0.
    EXPECT_FALSE(video_encoder_set_send_time_header_extension_id(e, 15));
    EXPECT_FALSE(video_encoder_set_send_time_header_extension_id(nullptr, 3));
    EXPECT_EQ(e->send_time_extension_id, 0);
    // Reads back the extension the builder holds for id, returning the byte length it reports.
    auto configured = [&](uint16_t id) {
        uint8_t out[16];
        uint32_t length = sizeof(out);
        rtp_packet_builder_get_rfc5285_header_extension(pb, id, out, length);
        return length;
    };
    add(e, 1);
    video_encoder_process(e, 0);
    for (uint16_t id = 1; id <= 14; id++)
        EXPECT_EQ(configured(id), 0u) << "id 0 adds no extension";
    // The next pass stores a three-byte send time under id 14.
    EXPECT_TRUE(video_encoder_set_send_time_header_extension_id(e, 14));
    add(e, 2);
    video_encoder_process(e, 0);
    EXPECT_EQ(configured(14), 3u);
    // Destroyed here, while tx still exists, and removed from made so that TearDown does not
    // destroy it a second time.
    video_encoder_destroy(e);
    made.clear();
    rtp_tx_destroy(tx);
}

TEST_F(VideoEncoderObject, RecordsItsInputToANewFileInTheDebugDirectory)
{
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    media_set_debug_file_path((dir + "/").c_str());
    video_encoder_t* e = make(async_environment());
    // Every picture added from now on is written to the file.
    ASSERT_TRUE(video_encoder_record_input_video(e, "enc_64x48_30.yuv"));
    add(e, 1);
    add(e, 2);
    EXPECT_TRUE(video_encoder_record_input_video(e, "")) << "an empty name ends the recording";
    add(e, 3);
    // Two 64x48 YUV420 pictures at 1.5 bytes per pixel: 2 * 64 * 48 * 3 / 2 = 9216 bytes, all 128.
    // The third picture came after the recording ended.
    EXPECT_EQ(h264_trace::read_file(dir + "/enc_64x48_30.yuv"), std::vector<uint8_t>(2 * 64 * 48 * 3 / 2, 128));
    EXPECT_FALSE(video_encoder_record_input_video(e, "enc_64x48_30.yuv")) << "an existing file is not overwritten";
    // A name that leaves the debug directory is refused as well.
    EXPECT_FALSE(video_encoder_record_input_video(e, "../enc_64x48_30.yuv"));
    // A failed open leaves no recording, because the old file is closed before each open.
    EXPECT_EQ(e->recording, nullptr);
    media_set_debug_file_path("");
    h264_trace::remove_dir(dir);
}

// Collects everything the debug command prints.
std::string g_printed;
// Each print is formatted into a 256-byte line and appended, so longer output is cut.
void print_to_string(unsigned long, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_printed += line;
}

TEST_F(VideoEncoderObject, StatusCommandCountsCreatedAndDestroyedObjects)
{
    video_encoder_t* e = make(async_environment());
    // Runs the command and parses its created/destroyed pair. The counts are process-wide, so the
    // test compares differences instead of absolute values.
    auto status = [](int* created, int* destroyed) {
        g_printed.clear();
        media_debug_command(0, "video_encoder_status", print_to_string);
        const size_t at = g_printed.find("video_encoder_status: ");
        return at != std::string::npos &&
               sscanf(g_printed.c_str() + at, "video_encoder_status: %d/%d", created, destroyed) == 2;
    };
    int created = 0, destroyed = 0;
    ASSERT_TRUE(status(&created, &destroyed)) << g_printed;
    EXPECT_EQ(created - destroyed, 1);
    video_encoder_destroy(e);
    made.clear();
    int created2 = 0, destroyed2 = 0;
    ASSERT_TRUE(status(&created2, &destroyed2)) << g_printed;
    EXPECT_EQ(created2, created);
    EXPECT_EQ(destroyed2, destroyed + 1);
}

} // namespace
