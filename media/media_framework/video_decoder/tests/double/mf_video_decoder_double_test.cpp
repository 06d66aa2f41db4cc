// The video decoder's control texts against a recording stand-in of the
// engine: each text gives exactly the engine calls it should, in order, and
// the refusals give an error and no call.
#include <cstring>
#include <memory>

#include "media/media_framework/video_decoder/tests/double/video_decoder_double.h"
#include "media/media_framework/video_decoder/tests/mf_video_decoder_fixture.h"

namespace mf_video_decoder_test {
namespace {

// One case: a control text, the bytes of its optional data block, the engine calls the double
// should record in order, and how many new errors the object gets.
struct row
{
    const char* text;
    // Empty means a null block pointer is passed rather than a zero-length block.
    std::vector<uint8_t> block;
    std::vector<std::string> calls;
    // Measured as the growth of errors_for for the object's handle.
    size_t errors;
};

// One decoder object runs every row in turn, so state from one row can show in the next. The trace
// mask 1f set by one row is still reported by the following row, which gives no mask.
TEST(VideoDecoderApplier, TextsToEngineCalls)
{
    mf_global_context* ctx = framework();
    auto o = std::make_unique<mf_object_t>();
    // This handle shows as "7d01" in the diagnostics and peer_config calls.
    o->handle = 0x7D01;
    mf_video_decoder_create(ctx, o.get());
    auto* c = static_cast<mf_video_decoder_context*>(o->state);
    ASSERT_NE(c, nullptr);
    // Drains the calls recorded during creation, so the first row sees only its own.
    video_decoder_double::take();

    // Worked cases. "configure h264" without payload_type is refused with one error and no call,
    // while payload_type 120 calls the engine and still adds one error. Ten boundaries keep eight.
    // packet_index 4294967301, which is 2^32 + 5, yields roc 5 over the given 3. srtp_configure
    // with a profile but no data block is refused. "frobnicate" adds two errors.
    // webrtc_bandwidth_estimation enabled without an id reaches the engine as 0 0.
    const row rows[] = {
        {"configure h264\npayload_type 96", {}, {"configure 96 255 h264 skip=1 dpb=0 pass=1 sw=0 freeze=0 rud=0 0"}, 0},
        {"configure h264\npayload_type 97\nfec_payload_type 98\ndpb_mode compliant\nstart_in_sync yes\n"
         "allow_passthrough no\nforce_software_codec yes\nforce_freeze_on_csi_change yes\ndisable_frame_skipping yes\n"
         "rud_video_refresh_byte yes\nbit_rate 5",
         {},
         {"configure 97 98 h264 skip=0 dpb=1 pass=0 sw=1 freeze=1 rud=1 1"},
         0},
        {"configure none\npayload_type 96", {}, {"configure 96 255 none 0"}, 0},
        {"configure h264", {}, {}, 1},
        {"configure vp9x\npayload_type 96", {}, {}, 1},
        {"configure h264\npayload_type 120", {}, {"configure 120 255 h264 skip=1 dpb=0 pass=1 sw=0 freeze=0 rud=0 0"}, 1},
        {"ssrc_filter\nmode manual\nssrc abc\nnum_ssrc 2", {}, {"set_ssrc_filter 1 abc 2"}, 0},
        {"ssrc_filter", {}, {"set_ssrc_filter 0 0 0"}, 0},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(30, 1), {"set_srtp 0 1 1 30"}, 0},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80\nssrc 1234", std::vector<uint8_t>(30, 1),
         {"set_srtp 1234 0 1 30"}, 0},
        {"srtp_configure\nssrc 1234\nroc 3", {}, {"set_srtp_roc 1234 3"}, 0},
        {"srtp_configure\nssrc 1234\nroc 3\npacket_index 4294967301", {}, {"set_srtp_roc 1234 5"}, 0},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", {}, {}, 1},
        {"srtp_reset\nanything", {}, {"clear_srtp"}, 0},
        {"roc_retry_enable\nmax_retries 2", {}, {"roc_retry_enable 2 16 5000"}, 0},
        {"tune fast please", {}, {"control text=fast please overlay=0/0"}, 0},
        {"tune", {}, {"control text=(null) overlay=0/0"}, 0},
        {"fec_configure\nenabled yes", {}, {"enable_fec 1"}, 0},
        {"error_behaviour\nconcealment blend\noutput_timeout_ms 5\nmax_packet_arrival_delta_ms 6", {},
         {"set_error_concealment 1", "set_output_timeout 5", "set_max_packet_arrival_delta 6"}, 0},
        {"error_behaviour", {}, {"set_error_concealment 0"}, 0},
        {"report_rtp_loss_mask\nenabled yes", {}, {"set_loss_mask_report on", "set_per_frame_report off"}, 0},
        {"report_rtp_loss_mask\nper_frame_report yes", {}, {"set_loss_mask_report off", "set_per_frame_report on"}, 0},
        {"report_usage_info\nenabled yes", {}, {"set_usage_info_report on"}, 0},
        {"behaviour\ndecode onlyifconnectedoutputs", {}, {"set_decode_behaviour 2"}, 0},
        {"behaviour\ndecode freeze", {}, {"set_decode_behaviour 3"}, 0},
        {"usage_hint\nis_content\ni_frame_suppression 4", {},
         {"set_usage_hint_is_content 1", "set_usage_hint_i_frame_suppression 4"}, 0},
        {"snapshot", {}, {"snapshot 0 0 q=75 aspect=0 crop=0 pending=1 done=1"}, 0},
        {"snapshot\nwidth 320\nheight 180\npreserve_aspect_ratio crop\nquality 300", {},
         {"snapshot 320 180 q=44 aspect=1 crop=1 pending=1 done=1"}, 0},
        {"output_pane\nproducer_index 0\nuid 7\ncontent yes", {}, {"output_pane 0 1 7 8"}, 0},
        {"output_pane\nproducer_index 2\nuid 7\ncentre yes\nleft yes\nright yes", {}, {"output_pane 2 1 7 7"}, 0},
        {"output_pane\nproducer_index 0\ncontent yes", {}, {"output_pane 0 0 0 0"}, 0},
        {"rtcp_lipsync\nntp_time e0000001\nrtp_time ff\nuid 9", {}, {"set_lipsync e0000001 ff 9"}, 0},
        {"lipsync_link\nssrc 99", std::vector<uint8_t>(40, 2), {"lipsync_link 40 1 99"}, 0},
        {"lipsync_link", {}, {}, 0},
        {"trace\nenabled yes\nmask 1f", {}, {"set_trace on mask=1f"}, 0},
        {"trace\nenabled no\noverlay_mvs yes", {}, {"set_trace off mask=1f", "control text=(null) overlay=1/1"}, 0},
        {"diagnostics\nenabled yes", {}, {"set_diagnostics_enabled 1 7d01"}, 0},
        {"force_codec", {}, {"force_codec 0"}, 0},
        {"force_codec\npayload_type 97", {}, {"force_codec 97"}, 0},
        {"webrtc_bandwidth_estimation\nenabled yes\nabsolute_sender_time_id 3", {},
         {"set_webrtc_bandwidth_estimation 1 3"}, 0},
        {"webrtc_bandwidth_estimation\nenabled yes", {}, {"set_webrtc_bandwidth_estimation 0 0"}, 0},
        {"virtual_id_extension\nID 259", {}, {"set_virtual_id_extension 1 3"}, 0},
        {"virtual_id_extension\nID 0", {}, {"set_virtual_id_extension 0 0"}, 0},
        {"data_callback\nforce_furs 500", {}, {"enable_data_callback 500"}, 0},
        {"concealment_duration_intervals\nboundaries 10 20 30", {}, {"set_concealment_duration_intervals 4 10 20 30"}, 0},
        {"concealment_duration_intervals\nboundaries 1 2 3 4 5 6 7 8 9 10", {},
         {"set_concealment_duration_intervals 9 1 2 3 4 5 6 7 8"}, 0},
        {"add_slave_peer\nmf_handle a\nhandle b", {}, {"add_slave_peer a b"}, 0},
        {"remove_slave_peer\nmf_handle a\nhandle b", {}, {"remove_slave_peer a b"}, 0},
        {"scene_analysis\nreframing_enabled yes", {},
         {"configure_scene_analysis 0 reframe=0 inhibit=0 snap=0 dnn=0 2000 144 10 30 1 1.1 4 25"}, 0},
        {"scene_analysis\nenabled yes\nreframing_enabled yes\ndetector_type dnn\nanimation_type snap\n"
         "run_interval_ms 500\nopencv_min_neighbours 6",
         {},
         {"configure_scene_analysis 1 reframe=1 inhibit=0 snap=1 dnn=1 500 144 10 30 1 1.1 6 25"},
         0},
        {"rtp_rx_config\nhigh_latency_threshold_ms 300", {}, {"enable_high_misorder 0", "set_high_latency_threshold 300"}, 0},
        {"superscale\nenabled yes", {}, {"enable_superscale 1"}, 0},
        {"peer_config\nmode slave\nmaster_mf_handle 1", {}, {}, 1},
        {"peer_config\nmode slave\nmaster_mf_handle 1\nmaster_handle 2", {},
         {"set_peer_config 2 1 2 beef0156 7d01"}, 0},
        {"set_throttle_level\nmin_throttle_level 300", {}, {}, 0},
        {"frobnicate", {}, {}, 2},
    };
    // Baseline, so each row counts only the errors it adds.
    size_t errors_before = errors_for(o->handle).size();
    for (const row& r : rows) {
        // Copied because the text is parsed in place, and a string literal must not be written to.
        std::string text = r.text;
        mf_data_block_t block{};
        // Points into the row's vector. When the vector is empty, the call below passes null
        // instead of this block.
        block.data = const_cast<uint8_t*>(r.block.data());
        block.length = uint32_t(r.block.size());
        mf_video_decoder_process_message(ctx, o.get(), text.data(), uint32_t(text.size()),
                                         r.block.empty() ? nullptr : &block);
        // take() returns the recorded calls and clears them, so each comparison covers one row
        // only.
        EXPECT_EQ(video_decoder_double::take(), r.calls) << r.text;
        const size_t errors = errors_for(o->handle).size();
        EXPECT_EQ(errors - errors_before, r.errors) << r.text;
        // Moves the baseline forward for the next row.
        errors_before = errors;
    }
    // Left by the last set_throttle_level row, which asked for 300 with no call and no error; 44
    // is 300 − 256.
    EXPECT_EQ(o->min_throttle_level, 44);
    // The throttle level reaches the engine at each periodic task.
    o->throttle_level = -3;
    // A level of -3 reaches the engine as 253, which is -3 + 256.
    mf_video_decoder_periodic_tasks(ctx, o.get(), 0);
    EXPECT_EQ(video_decoder_double::take(), (std::vector<std::string>{"set_throttle 253"}));
    // Destroys the decoder before the object it hangs on is freed at scope exit.
    mf_video_decoder_destroy(ctx, o.get());
}

} // namespace
} // namespace mf_video_decoder_test
