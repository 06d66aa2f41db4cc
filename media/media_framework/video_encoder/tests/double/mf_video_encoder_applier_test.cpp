// The video encoder's control texts against a recording stand-in of the
// engine and the real RTP sender: each text gives exactly the engine calls it
// should, in order, and changes the sender as it should; every refusal gives
// an error and changes nothing.
#include <cstring>

#include "media/media_framework/control/mf_debug_switches.h"
#include "media/media_framework/video_encoder/tests/double/mf_video_encoder_double_fixture.h"

namespace mf_video_encoder_double_test {
namespace {

// One table case: the text to send, an optional data block, the engine calls expected after
// "ready", and the number of error statuses expected.
struct row
{
    const char* text;
    // An empty vector sends no block at all, since encoder_object::send passes a null pointer for
    // it.
    std::vector<uint8_t> block;
    std::vector<std::string> calls;  // after the "ready" every message gives first
    // Counted from the MF_STATUS_ERROR statuses taken for the object after the send.
    size_t errors;
};

// The call the first configure of an object adds, even when that configure is refused, which is
// why the refused configure rows still list it.
const char* const kFirstConfigure = "control iframe periodic_gdr=120000";

TEST(VideoEncoderApplier, TextsToEngineCalls)
{
    // Each row gets a fresh object, so every configure row is that object's first configure.
    // "configure h264" with no payload_type gives one error and only kFirstConfigure. The h263 row
    // passes parsing but the engine refuses it, so it shows both calls and one error. Unmatched
    // words such as "medium" and "odd" each give one error and leave the field at 0. "bogus" and
    // the empty text give two errors: one from the parser and one from the applier.
    const row rows[] = {
        {"configure h264\npayload_type 96\nbit_rate 512000",
         {},
         {"configure 96 h264 rate=512000 disc=1 skip=1 rud=0/0 pm=0 align=2/2 flags=00 pass=1/0/0 sw=0 roi=0 "
          "formats=30132",
          kFirstConfigure},
         0},
        {"configure h264\npayload_type 97\nallow_passthrough no\nforce_software_codec yes\nuse_discardable_frames 0\n"
         "packetization_mode 257\nrud_video_refresh_byte yes\nrud_restricted_media maybe\nallow_frame_skipping no\n"
         "disable_hardware_acceleration\nallow_passthrough_sei yes\nallow_passthrough_packetization_mode1 yes\n"
         "allow_roi_coding yes",
         {},
         {"configure 97 h264 rate=1000000 disc=0 skip=0 rud=0/1 pm=1 align=2/2 flags=80 pass=0/1/1 sw=1 roi=1 "
          "formats=30132",
          kFirstConfigure},
         0},
        {"configure h264\npayload_type 96\nforce_software_codec no\nallow_passthrough maybe",
         {},
         {"configure 96 h264 rate=1000000 disc=1 skip=1 rud=0/0 pm=0 align=2/2 flags=00 pass=0/0/0 sw=0 roi=0 "
          "formats=30132",
          kFirstConfigure},
         0},
        {"configure h264", {}, {kFirstConfigure}, 1},
        {"configure vp99\npayload_type 96", {}, {kFirstConfigure}, 1},
        {"configure\npayload_type 96", {}, {kFirstConfigure}, 1},
        // A name the table knows but no engine encodes: the engine's refusal is heard of.
        {"configure h263\npayload_type 34",
         {},
         {"configure 34 h263 rate=384000 disc=0 skip=1 rud=0/0 pm=0 align=16/16 flags=00 pass=1/0/0 sw=0 roi=0 "
          "formats=2",
          kFirstConfigure},
         1},
        {"ratecontrol\nbit_rate 300000\nfixed_qp 30\nmin_qp 10\nmax_qp 40\nidr_quality high\nbuffer_mode relaxed\n"
         "idr_quality_offset 7",
         {},
         {"ratecontrol rate=300000 qp=30 min=10 max=40 idr=1 buffer=1 offset=1/7"},
         0},
        {"ratecontrol\nidr_quality medium\nbuffer_mode odd",
         {},
         {"ratecontrol rate=0 qp=0 min=0 max=0 idr=0 buffer=0 offset=0/0"},
         2},
        {"control\ngdr", {}, {"control gdr"}, 0},
        {"control\niframe\ntimestamp 5\niframe_request_id 6\niframe_sfr 1A2b\nperiodic_gdr 7\ntemporal_layers 259\n"
         "write_relative_nalu_count yes\nperiodic_iframe 8\noptimise_keyframe_size yes\nsharpness_hint 9\n"
         "block_on_source_change no",
         {},
         {"control iframe iframe_request_id=6 sfr=1a2b ts=5 periodic_gdr=7 layers=3 periodic_iframe=8 optimise=1 "
          "relative_nalu=1 sharpness=9 block=0"},
         0},
        {"tune fast please", {}, {"control tune=fast please"}, 0},
        {"rtp_loss_mask\nubase_seq 4\nmask 5", {}, {"control iframe"}, 0},
        {"forward_frame_csrc\nforward_csrc yes", {}, {"set_forward_csrc 1"}, 0},
        {"forward_frame_csrc", {}, {"set_forward_csrc 0"}, 0},
        {"rtp_configure\nssrc abc\nssrc_mode incrementing", {}, {"set_increment_ssrc 1 abc"}, 0},
        {"rtp_configure\nssrc_mode incrementing", {}, {"set_increment_ssrc 0 0"}, 0},
        {"rtp_configure\nssrc abc\nssrc_mode odd", {}, {"set_increment_ssrc 0 0"}, 0},
        {"absolute_sender_time_header_extension\nID 3", {}, {"set_send_time_id 3"}, 0},
        {"zq_media_control", std::vector<uint8_t>(10, 1), {"zq_media_control 10"}, 0},
        {"zq_media_control", {}, {}, 0},
        {"record_input_video clip.yuv", {}, {"record_input_video clip.yuv"}, 0},
        {"record_input_video", {}, {"record_input_video (null)"}, 0},
        {"application_data", std::vector<uint8_t>(250, 1), {"application_data 250"}, 0},
        {"application_data", std::vector<uint8_t>(251, 1), {}, 0},
        {"application_data", {}, {}, 0},
        {"trace\nenabled yes\nmask 1f", {}, {"set_trace on mask=1f"}, 0},
        {"h264uc_stream_layout_control\nmode automatic\ntable_reset\nthis_stream_prid 65537",
         {},
         {"control table_reset prid=1 mode=2"},
         0},
        {"h264uc_stream_layout_control\nmode bogus", {}, {"control mode=0"}, 0},
        {"h264uc_stream_layout_table_add\nprid 1\ncoded_width 640\ncoded_height 360\nlayer_type 2\nbitrate 500000\n"
         "fpsidx 3",
         {},
         {"control entry=1:640x360:640x360:3:2:500000"},
         0},
        {"h264uc_stream_layout_table_add\ncoded_width 640\ncoded_height 360\ndisplay_width 1280\ndisplay_height 720",
         {},
         {"control entry=0:640x360:1280x720:0:0:0"},
         0},
        {"configure_constraints\nmax_mbps 1\nmax_fs 2\nmax_fps 3\npreference fs", {}, {"control"}, 0},
        {"rtp_packet_output\nindex 1", {}, {"configure_rtp_output 1"}, 0},
        {"encoder_hint\nfar_end_has_good_lipsync yes", {}, {"set_good_lipsync 1"}, 0},
        {"encoder_hint\npacket_loss 3", {}, {}, 0},
        {"snapshot\nwidth 320", {}, {}, 0},
        // Unknown message: the parser's error and the applier's.
        {"bogus", {}, {}, 2},
        {"", {}, {}, 2},
        // Refusals: an error and no call.
        {"rtp_configure\nmax_packet_size 399\nssrc_mode static", {}, {}, 1},
        {"rtp_configure\nnum_csrc 9", std::vector<uint8_t>(36, 1), {}, 1},
        {"rtp_configure\nnum_csrc 2", std::vector<uint8_t>(4, 1), {}, 1},
        {"rtp_configure\nnum_csrc 2", {}, {}, 1},
        {"absolute_sender_time_header_extension\nID 15", {}, {}, 1},
        {"record_input_video ../escape.yuv", {}, {}, 1},
        {"record_input_video /tmp/clip.yuv", {}, {}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // The same handle serves every row because each object is destroyed at the end of its
        // iteration and its constructor drains leftover calls and errors.
        encoder_object e(0x7E01);
        e.send(r.text, r.block);
        // Taking drains the recording, so calls never carry over from one row to the next.
        std::vector<std::string> calls = video_encoder_double::take();
        // Asserted first, so front() is never read from an empty vector.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "ready");
        calls.erase(calls.begin());
        EXPECT_EQ(calls, r.calls);
        // errors() takes and clears the statuses, so each row counts only its own.
        EXPECT_EQ(e.errors().size(), r.errors);
    }
}

TEST(VideoEncoderApplier, OnlyTheFirstConfigureAsksForAKeyFrame)
{
    encoder_object e(0x7E02);
    // The key frame request is tied to the first configure message, not to the first one accepted.
    e.send("configure h264");  // refused, yet the first
    e.send("configure h264\npayload_type 96\nbit_rate 512000");
    std::vector<std::string> calls = video_encoder_double::take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(kFirstConfigure)), 1);
    // Counts both configures, the refused one included.
    EXPECT_EQ(e.c()->configure_count, 2u);
    // The sender's bandwidth follows the accepted configure's bit_rate.
    EXPECT_EQ(rtp_packet_builder_get_tx_bandwidth(e.builder()), 512000u);
}

TEST(VideoEncoderApplier, RtpConfigureShapesTheSender)
{
    encoder_object e(0x7E03);
    // The builder's packet size before any rtp_configure.
    EXPECT_EQ(e.builder()->max_size, 1420u);
    const uint32_t csrcs[2] = {0x11111111, 0x22222222};
    std::vector<uint8_t> block(8);
    // The CSRCs are copied in host byte order, four bytes each, so two need 8 bytes.
    memcpy(block.data(), csrcs, 8);
    e.send("rtp_configure\nssrc abc\nmax_packet_size 400\nnum_csrc 2\nsequence_number 77", block);
    EXPECT_TRUE(e.errors().empty());
    EXPECT_EQ(e.builder()->ssrc, 0xABCu);
    // The ssrc reaches both the builder and the RTP sender.
    EXPECT_EQ(e.c()->rtp_tx->ssrc, 0xABCu);
    EXPECT_EQ(e.builder()->max_size, 400u);
    ASSERT_EQ(e.builder()->csrc_count, 2u);
    EXPECT_EQ(e.builder()->csrc[1], 0x22222222u);
    EXPECT_EQ(e.builder()->sequence[0], 77u);

    // A refusal anywhere in the message changes nothing of it.
    e.send("rtp_configure\nssrc 123\nmax_packet_size 300\nnum_csrc 0");
    // The size check fails the whole message, so the ssrc 123 and num_csrc 0 in the same text are
    // never applied.
    EXPECT_EQ(e.errors(), std::vector<std::string>{"video rtp max packet size must be >=400"});
    EXPECT_EQ(e.builder()->ssrc, 0xABCu);
    EXPECT_EQ(e.builder()->csrc_count, 2u);

    // num_csrc 0 needs no block and empties the CSRC list.
    e.send("rtp_configure\nnum_csrc 0");
    EXPECT_EQ(e.builder()->csrc_count, 0u);
}

TEST(VideoEncoderApplier, SenderMessages)
{
    encoder_object e(0x7E04);
    rtp_tx_t* tx = e.c()->rtp_tx;

    e.send("turn_data\nchannel_number 16384");
    EXPECT_EQ(tx->turn_channel, 16384u);
    EXPECT_EQ(e.builder()->prefix_bytes, 4);
    e.send("turn_data\nchannel_number 100");
    // A channel of 100 is not kept, and the prefix bytes go back to 0.
    EXPECT_EQ(tx->turn_channel, 0u);
    EXPECT_EQ(e.builder()->prefix_bytes, 0);

    e.send("fec_configure\nlevel 4");
    EXPECT_EQ(tx->fec_group_size, 4u);

    e.send("srtp_configure\nssrc 1234\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(30, 7));
    EXPECT_EQ(e.builder()->suffix[0], 10u);  // room for the authentication tag
    // Refused: no key material, or an unknown profile; protection stays.
    e.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80");
    e.send("srtp_configure\nprofile SRTP_FANCY", std::vector<uint8_t>(30, 7));
    // Twelve bytes of key material are refused, like no key material at all.
    e.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(12, 7));
    EXPECT_EQ(e.errors().size(), 3u);
    EXPECT_EQ(e.builder()->suffix[0], 10u);
    // A reset drops the authentication tag room.
    e.send("srtp_reset");
    EXPECT_EQ(e.builder()->suffix[0], 0u);

    e.send("dispatch_prefix PFX one\nenabled yes");
    EXPECT_STREQ(e.builder()->dispatch_prefix, "PFX one");
    EXPECT_NE(e.builder()->packet_flags & RTP_PACKET_DISPATCH_PREFIX, 0u);
    e.send("dispatch_prefix\nenabled yes");  // refused: no prefix text
    EXPECT_EQ(e.errors().size(), 1u);
    EXPECT_STREQ(e.builder()->dispatch_prefix, "PFX one");
    // A bare dispatch_prefix clears both the text and the flag.
    e.send("dispatch_prefix");
    EXPECT_STREQ(e.builder()->dispatch_prefix, "");
    EXPECT_EQ(e.builder()->packet_flags & RTP_PACKET_DISPATCH_PREFIX, 0u);

    e.send("packet_pacing\nflow_id 1A2b");
    EXPECT_EQ(e.builder()->flow_id, 0x1A2Bu);
    EXPECT_NE(e.builder()->packet_flags & RTP_PACKET_FLOW_ID, 0u);
    e.send("packet_pacing\nclear_flow_id");
    EXPECT_EQ(e.builder()->packet_flags & RTP_PACKET_FLOW_ID, 0u);

    e.send("encoder_hint\nextra_inter_frame_spacing 5");
    EXPECT_NE(e.builder()->packet_flags & RTP_PACKET_INTER_FRAME_SPACING, 0u);

    e.send("framemarking_extension\nID 5");
    e.send("cascade_framemarking_extension\nID 6");
    EXPECT_EQ(e.builder()->frame_marking_id, 5u);
    EXPECT_EQ(e.builder()->cascade_frame_marking_id, 6u);
    // ID 15 and ID 99 are both refused, and the IDs set earlier stay.
    e.send("framemarking_extension\nID 15");
    e.send("cascade_framemarking_extension\nID 99");
    EXPECT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.builder()->frame_marking_id, 5u);
    EXPECT_EQ(e.builder()->cascade_frame_marking_id, 6u);

    // An absolute path is refused for record_rtp as well, so no capture is opened.
    e.send("record_rtp /tmp/escape.rtp");
    EXPECT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(tx->capture, nullptr);
}

// Scans the builder's elements for the given ID; returns null when none has it.
const rtp_rfc5285_element* element(rtp_packet_builder_t* pb, uint8_t id)
{
    for (const rtp_rfc5285_element& el : pb->elements)
        if (el.id == id)
            return &el;
    return nullptr;
}

TEST(VideoEncoderApplier, HeaderExtensionElements)
{
    encoder_object e(0x7E05);
    e.send("rfc5285_header_extension\nID 3", {0xAA, 0xBB});
    const rtp_rfc5285_element* el = element(e.builder(), 3);
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(el->length, 2u);
    EXPECT_EQ(el->data[1], 0xBBu);
    // Sent again without a block, the element is removed.
    e.send("rfc5285_header_extension\nID 3");
    EXPECT_EQ(element(e.builder(), 3), nullptr);

    // Out of range: IDs 1 to 14, at most 16 bytes; the builder is never reached.
    e.send("rfc5285_header_extension\nID 15", {1});
    e.send("rfc5285_header_extension\nID 0", {1});
    e.send("rfc5285_header_extension\nID 4", std::vector<uint8_t>(17, 1));
    EXPECT_EQ(e.errors().size(), 3u);
    EXPECT_EQ(element(e.builder(), 4), nullptr);

    // The builder holds four elements; a fifth is refused, a known one still changes.
    for (const char* id : {"1", "2", "3", "4"})
        e.send(std::string("rfc5285_header_extension\nID ") + id, {9});
    e.send("rfc5285_header_extension\nID 5", {9});
    EXPECT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(element(e.builder(), 5), nullptr);
    // An existing ID changes in place without a free slot, so no error.
    e.send("rfc5285_header_extension\nID 2", {7, 7, 7});
    EXPECT_TRUE(e.errors().empty());
    EXPECT_EQ(element(e.builder(), 2)->length, 3u);
    // The resilience element needs a slot too.
    e.send("tuln_extension\nID 9");
    EXPECT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.c()->rtp_tx->tuln_extension_id, 0u);
    // Refused for being out of range, with one error of its own.
    e.send("tuln_extension\nID 15");
    EXPECT_EQ(e.errors().size(), 1u);
}

TEST(VideoEncoderApplier, ObjectSettings)
{
    encoder_object e(0x7E06);
    e.send("set_throttle_level\nmin_throttle_level -1\nmax_throttle_level 300");
    EXPECT_EQ(e.o->min_throttle_level, -1);
    // The max of 300 is stored as 44, while the min of -1 is kept.
    EXPECT_EQ(e.o->max_throttle_level, 44);

    e.send("behaviour\njson_reports yes");
    EXPECT_TRUE(e.c()->json_reports);
    e.send("behaviour\njson_reports maybe");
    // A word other than yes reads as not yes and turns reports off.
    EXPECT_FALSE(e.c()->json_reports);
    e.send("behaviour\njson_reports yes");
    // A behaviour message without json_reports leaves the setting as it was.
    e.send("behaviour");
    EXPECT_TRUE(e.c()->json_reports);

    e.send("trace\nenabled yes\nmask 1f");
    e.send("trace\nenabled no");
    EXPECT_EQ(e.c()->trace.fn, nullptr);
    // Turning trace off clears the function but keeps the mask 0x1F in spare.
    EXPECT_EQ(uintptr_t(e.c()->trace.spare), 0x1Fu);
    // Drains the trace calls so they do not reach later checks.
    video_encoder_double::take();

    e.send("rtp_tunnel\ndest_id 42");
    EXPECT_EQ(e.c()->rtp_tunnel_dest_id, 42u);

    e.send("rtp_packet_output\nindex 0");
    EXPECT_TRUE(e.c()->rtp_output_enabled);
    // disable_output_callback is absent here, which in the default-yes encoding means yes.
    EXPECT_TRUE(e.c()->framework_dispatch_disabled);
    e.send("rtp_packet_output\nindex 1\ndisable_output_callback no");
    EXPECT_TRUE(e.c()->rtp_output_enabled);
    EXPECT_FALSE(e.c()->framework_dispatch_disabled);

    // A snapshot is always answered, here without a picture.
    take_data(e.o->handle);
    e.send("snapshot");
    const std::vector<data_item> data = take_data(e.o->handle);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].tag, "Snapshot");
    EXPECT_TRUE(data[0].bytes.empty());
}

TEST(VideoEncoderApplier, PacingBandwidthTuning)
{
    encoder_object e(0x7E07);
    mf_video_encoder_context_t* c = e.c();
    // A first bit_rate sets the floor, the max and the tuned rate all to 1000000.
    e.send("packet_pacing\nbit_rate 1000000");
    EXPECT_EQ(rtp_packet_builder_get_tx_pacing_bandwidth(e.builder()), 1000000u);
    EXPECT_EQ(c->pacing_bit_rate, 1000000u);
    EXPECT_EQ(c->pacing_max_bit_rate, 1000000u);
    EXPECT_EQ(c->pacing_tuned_bit_rate, 1000000u);
    e.send("packet_pacing\nauto_tune yes\nmax_bit_rate 2000000");
    EXPECT_TRUE(c->pacing_auto_tune);
    // Turning auto-tune on does not move the tuned rate until a hint arrives.
    EXPECT_EQ(c->pacing_tuned_bit_rate, 1000000u);
    EXPECT_EQ(c->pacing_max_bit_rate, 2000000u);

    // loss is the packet_loss hint sent; tuned and heavy are the expected tuned rate and
    // heavy-loss count after it.
    struct step
    {
        uint32_t loss;
        uint32_t tuned;
        uint32_t heavy;
    };
    // Traced: 1000000 + 31250 = 1031250. Loss 10 takes two steps down to 968750, which the floor
    // holds at 1000000. Loss 25 resets to the floor and counts once. The next clean hint adds
    // 15625, giving 1015625.
    const step steps[] = {
        {0, 1031250, 0},   // one step of min(31250, 250000)
        {2, 1031250, 0},   // light loss holds
        {10, 1000000, 0},  // two steps down, held at the floor
        {0, 1031250, 0},
        {25, 1000000, 1},  // heavy loss: back to the floor, counted
        {0, 1015625, 1},   // then half a step
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.loss);
        e.send("encoder_hint\npacket_loss " + std::to_string(s.loss));
        EXPECT_EQ(c->pacing_tuned_bit_rate, s.tuned);
        EXPECT_EQ(c->pacing_heavy_loss_count, s.heavy);
        // The builder gets the tuned rate rounded to the nearest 1000: (1031250 + 500) / 1000 *
        // 1000 = 1031000, and 1015625 gives 1016000.
        EXPECT_EQ(rtp_packet_builder_get_tx_pacing_bandwidth(e.builder()), (s.tuned + 500) / 1000 * 1000);
    }

    // The process-wide switch off: hints leave the bandwidth alone.
    packet_packing_auto_tune_enabled = false;
    e.send("encoder_hint\npacket_loss 0");
    // The switch is process-wide, so it is restored before any check can fail and leave it off for
    // later tests.
    packet_packing_auto_tune_enabled = true;
    EXPECT_EQ(c->pacing_tuned_bit_rate, 1015625u);

    // A lower floor while tuning sits above it leaves the builder where it is.
    e.send("packet_pacing\nbit_rate 800000");
    EXPECT_EQ(c->pacing_bit_rate, 800000u);
    EXPECT_EQ(c->pacing_tuned_bit_rate, 1015625u);
    // Still the rounded 1015625, not the new 800000 floor.
    EXPECT_EQ(rtp_packet_builder_get_tx_pacing_bandwidth(e.builder()), 1016000u);

    e.send("packet_pacing\nmax_bit_rate 80000000");
    // The requested 80000000 is stored as 50000000.
    EXPECT_EQ(c->pacing_max_bit_rate, 50000000u);
    e.send("packet_pacing\ndispatch_bit_rate 1000000");
    EXPECT_EQ(c->dispatch_bit_rate, 1000000u);
}

TEST(VideoEncoderApplier, CreateRefusedWhenTheEngineFails)
{
    mf_global_context* ctx = framework();
    auto o = std::make_unique<mf_object_t>();
    o->handle = 0x7E08;
    // Makes the next engine create fail, so the object gets no context.
    video_encoder_double::fail_next_create(true);
    mf_video_encoder_create(ctx, o.get());
    EXPECT_EQ(o->state, nullptr);
    // The failed create reports exactly one error status.
    EXPECT_EQ(take_statuses(0x7E08, MF_STATUS_ERROR).size(), 1u);
    // Every slot copes with the missing context.
    std::string text = "configure h264\npayload_type 96";
    mf_video_encoder_process_message(ctx, o.get(), text.data(), uint32_t(text.size()), nullptr);
    mf_video_encoder_run(ctx, o.get());
    // Even without a context, this returns 9000.
    EXPECT_EQ(mf_video_encoder_periodic_tasks(ctx, o.get(), 0), 9000u);
    EXPECT_EQ(mf_video_encoder_get_rtp_output(ctx, o.get(), 0), nullptr);
    EXPECT_EQ(mf_video_encoder_get_input(ctx, o.get(), 0), nullptr);
    // Destroy must also cope with the null state.
    mf_video_encoder_destroy(ctx, o.get());
}

TEST(VideoEncoderApplier, CallTable)
{
    // Creating the framework registers the object types that the lookup below needs.
    framework();  // registers the types
    const mf_object_call_table_t& t = mf_video_encoder_call_table;
    EXPECT_STREQ(t.name, "video_encoder");
    EXPECT_EQ(t.priority, 2);
    EXPECT_EQ(t.notify_on_run, 1);
    EXPECT_EQ(t.notify_min_interval, 0u);
    EXPECT_EQ(t.media_type, 1u);
    // The object has only two media slots: a video input and an RTP output.
    EXPECT_EQ(t.process_data, nullptr);
    EXPECT_EQ(t.process_rtp, nullptr);
    EXPECT_EQ(t.get_video_output, nullptr);
    EXPECT_EQ(t.get_rtp_input, nullptr);
    EXPECT_NE(t.get_video_input, nullptr);
    EXPECT_NE(t.get_rtp_output, nullptr);
    // The type found by name must create through mf_video_encoder_create.
    EXPECT_EQ(mf_find_object_type("video_encoder")->create, mf_video_encoder_create);
}

} // namespace
} // namespace mf_video_encoder_double_test
