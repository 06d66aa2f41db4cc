// The video decoder's control texts through a running framework: the record
// the parser fills, what the applier leaves in the engine and the context,
// and the refusals that change nothing.
#include <cstring>

#include "media/media_framework/video_decoder/mf_video_decoder_message.h"
#include "media/media_framework/video_decoder/tests/mf_video_decoder_fixture.h"

namespace mf_video_decoder_test {
namespace {

using M = mf_video_decoder_message_t;

// Parses one control text with the video decoder's vocabulary and returns the filled record;
// *number gets the message number, 0 when the message is not recognised.
M parse(const std::string& text, int32_t* number, std::vector<std::string>* errors = nullptr)
{
    // The parser takes a writable buffer, so it is handed a copy and the caller's text stays as it
    // was.
    std::string copy = text;
    M m;
    std::vector<std::string> seen;
    // A lambda with no captures converts to a plain function pointer; each error the parser
    // reports is appended to seen through the user pointer.
    const mf_grammar_sink_t sink{[](void* u, const char* t) { static_cast<std::vector<std::string>*>(u)->push_back(t); },
                                 &seen};
    *number = int32_t(mf_grammar_parse(&mf_video_decoder_vocabulary, &m, copy.data(), uint32_t(copy.size()), &sink));
    // Errors are handed back only when the caller asks for them; they are collected either way.
    if (errors != nullptr)
        *errors = seen;
    return m;
}

// Checks the defaults the parser fills for absent fields, and that each message name maps to its
// number.
TEST(VideoDecoderGrammar, DefaultsAndNumbers)
{
    int32_t n = 0;
    M m = parse("configure h264", &n);
    EXPECT_EQ(n, MF_VIDEO_DECODER_CONFIGURE);
    EXPECT_STREQ(m.configure.codec, "h264");
    // With no payload_type line the field holds 255.
    EXPECT_EQ(m.configure.payload_type, 255);
    EXPECT_EQ(m.configure.dpb_mode, 1u);
    EXPECT_EQ(m.configure.start_in_sync, 1u);
    EXPECT_EQ(m.configure.allow_passthrough, 0u);
    EXPECT_EQ(m.configure.force_freeze_on_csi_change, 1u);
    EXPECT_EQ(m.configure.force_software_codec, 1u);
    EXPECT_FALSE(m.configure.fec_payload_type_present);

    m = parse("roc_retry_enable", &n);
    EXPECT_EQ(n, MF_VIDEO_DECODER_ROC_RETRY_ENABLE);
    EXPECT_EQ(m.roc_retry_enable.max_ssrcs, 16u);
    EXPECT_EQ(m.roc_retry_enable.grace_time_ms, 5000u);
    m = parse("snapshot", &n);
    EXPECT_EQ(m.snapshot.quality, 75u);
    m = parse("tune a b c", &n);
    EXPECT_EQ(n, MF_VIDEO_DECODER_TUNE);
    EXPECT_STREQ(m.tune.text, "a b c");
    // The presence flag is set by the field name alone, whatever value follows it.
    m = parse("usage_hint\nis_content whatever", &n);
    EXPECT_TRUE(m.usage_hint.is_content_present);
    m = parse("set_throttle_level\nmin_throttle_level -3\nmax_throttle_level 300", &n);
    EXPECT_EQ(m.set_throttle_level.min_throttle_level, -3);
    EXPECT_EQ(m.set_throttle_level.max_throttle_level, 300);
    // Ten boundaries are given but only eight are kept: count 8, and the last one kept is 8.
    m = parse("concealment_duration_intervals\nboundaries 1 2 3 4 5 6 7 8 9 10", &n);
    EXPECT_EQ(m.concealment_duration_intervals.count, 8u);
    EXPECT_EQ(m.concealment_duration_intervals.boundaries[7], 8u);
    // A repeated boundaries line replaces the earlier list rather than extending it, leaving count
    // 1 and the value 9.
    m = parse("concealment_duration_intervals\nboundaries 1 2 3\nboundaries 9", &n);
    EXPECT_EQ(m.concealment_duration_intervals.count, 1u);
    EXPECT_EQ(m.concealment_duration_intervals.boundaries[0], 9u);

    // The names are listed in message-number order, so the name at index i must parse to number i
    // + 1.
    const char* names[] = {"configure", "ssrc_filter", "srtp_configure", "srtp_reset", "roc_retry_enable", "tune",
                           "fec_configure", "error_behaviour", "report_rtp_loss_mask", "report_usage_info",
                           "behaviour", "usage_hint", "snapshot", "output_pane", "rtcp_lipsync", "lipsync_link",
                           "trace", "diagnostics", "force_codec", "webrtc_bandwidth_estimation",
                           "set_throttle_level", "virtual_id_extension", "data_callback",
                           "concealment_duration_intervals", "peer_config", "add_slave_peer", "remove_slave_peer",
                           "scene_analysis", "rtp_rx_config", "superscale"};
    // 30 is the number of names in the table above.
    for (int i = 0; i < 30; i++) {
        parse(names[i], &n);
        EXPECT_EQ(n, i + 1) << names[i];
    }
    std::vector<std::string> errors;
    // An unknown message gives number 0 and exactly one parser error naming it.
    parse("frobnicate\nx 1", &n, &errors);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(errors, (std::vector<std::string>{"Unrecognised message frobnicate to video_decoder."}));
}

// The binding of a payload type in the engine, or null.
const video_codec_info_t* bound(object& d, uint8_t pt)
{
    // Scans every payload-type slot and returns the info of the first slot whose type matches pt.
    video_decoder_t* e = d.context()->decoder;
    for (int i = 0; i < VIDEO_DECODER_PAYLOAD_TYPES; i++)
        if (e->pt_table[i] == pt)
            return &e->pt_info[i];
    return nullptr;
}

// Covers binding a codec to a payload type, what the applier changes in the stored copy, each
// refusal of configure, and unbinding with "none".
TEST(VideoDecoderMessages, ConfigureBindsAdjustedCopiesAndRefuses)
{
    object d(0x5E01);
    d.send("configure h264\npayload_type 96");
    const video_codec_info_t* h264 = bound(d, 96);
    ASSERT_NE(h264, nullptr);
    EXPECT_STREQ(h264->name, "h264");
    // These engine values differ from the parser defaults checked earlier (passthrough 0, software
    // 1, freeze 1, dpb_mode 1), so the binding is not a plain copy of the record.
    EXPECT_EQ(h264->allow_passthrough, 1);
    EXPECT_EQ(h264->allow_frame_skipping, mf_find_video_codec("h264")->allow_frame_skipping);
    EXPECT_EQ(h264->compliant_dpb, 0u);  // custom
    EXPECT_EQ(h264->force_software_codec, 0);
    EXPECT_EQ(h264->freeze_on_csi_change, 0);
    EXPECT_FALSE(d.context()->decoder->in_sync);
    EXPECT_TRUE(errors_for(d.handle).empty());

    // Every option is set away from its default here, so each field checked below shows that its
    // line reached the engine.
    d.send("configure h264\npayload_type 97\ndpb_mode compliant\nallow_passthrough no\ndisable_frame_skipping yes\n"
           "force_freeze_on_csi_change yes\nstart_in_sync yes");
    const video_codec_info_t* c = bound(d, 97);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->compliant_dpb, 1u);
    EXPECT_EQ(c->allow_passthrough, 0);
    EXPECT_EQ(c->allow_frame_skipping, 0);
    EXPECT_EQ(c->freeze_on_csi_change, 1);
    EXPECT_TRUE(d.context()->decoder->in_sync);

    d.send("configure h264");                       // no payload type
    d.send("configure\npayload_type 98");           // no codec
    d.send("configure nonsense\npayload_type 98");  // unknown codec
    d.send("configure vp8\npayload_type 98");       // no decoder in the engine
    const std::vector<std::string> errors = errors_for(d.handle);
    // The four refused texts give exactly one error each, and none of them binds 98.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "Payload load type not set in video decoder configure.");
    EXPECT_EQ(errors[1], "Unknown codec (null) in video decoder.");
    EXPECT_EQ(errors[2], "Unknown codec nonsense in video decoder.");
    EXPECT_NE(errors[3].find("vp8"), std::string::npos);
    EXPECT_EQ(bound(d, 98), nullptr);

    // A 17th payload type is refused; the 16 bindings stay.
    for (int pt = 100; pt < 114; pt++)
        d.send("configure h264\npayload_type " + std::to_string(pt));
    // Types 100 to 113 are fourteen more bindings; with 96 and 97 they fill sixteen slots without
    // a new error.
    EXPECT_EQ(errors_for(d.handle).size(), 4u);
    // A seventeenth type is refused with one error, and the sixteen earlier bindings are left in
    // place.
    d.send("configure h264\npayload_type 120");
    EXPECT_EQ(errors_for(d.handle).size(), 5u);
    EXPECT_EQ(bound(d, 120), nullptr);
    EXPECT_NE(bound(d, 113), nullptr);

    // Codec "none" removes only the binding of its own payload type; 97 stays bound.
    d.send("configure none\npayload_type 96");
    EXPECT_EQ(bound(d, 96), nullptr);
    EXPECT_NE(bound(d, 97), nullptr);
}

// An unknown message is reported twice, once by the parser and once by the applier, and nothing
// else happens.
TEST(VideoDecoderMessages, UnknownMessageGivesTwoErrorsAndChangesNothing)
{
    object d(0x5E02);
    d.send("frobnicate\nmode x");
    EXPECT_EQ(errors_for(d.handle), (std::vector<std::string>{"Unrecognised message frobnicate to video_decoder.",
                                                              "Unrecognised video decoder message.\n"}));
}

// Sends each control text in turn to one object and checks what it leaves in the engine or the
// context.
TEST(VideoDecoderMessages, EngineSettingsFromTexts)
{
    object d(0x5E03);
    video_decoder_t* e = d.context()->decoder;
    struct step
    {
        const char* text;
        std::function<bool()> holds;
    };
    // The steps run in order on the same object, so later checks rely on earlier ones; e.g. the
    // timeout 700 from the first error_behaviour step must survive the second, while concealment,
    // which that step leaves out, goes back to 0.
    const step steps[] = {
        {"behaviour\ndecode yes", [&] { return e->behaviour == VIDEO_DECODER_DECODE_ALWAYS; }},
        {"behaviour\ndecode freeze", [&] { return e->behaviour == VIDEO_DECODER_FREEZE; }},
        {"behaviour\ndecode no", [&] { return e->behaviour == VIDEO_DECODER_DISCARD; }},
        {"behaviour\ndecode sometimes", [&] { return e->behaviour == VIDEO_DECODER_DECODE_IF_CONNECTED; }},
        {"behaviour\nextended_fir_plea yes\njson_reports no", [&] { return d.context()->extended_fir_plea; }},
        {"error_behaviour\nconcealment blend\noutput_timeout_ms 700",
         [&] { return e->concealment == 1 && e->output_timeout_ms == 700; }},
        {"error_behaviour\nmax_packet_arrival_delta_ms 90",
         [&] { return e->concealment == 0 && e->max_arrival_delta_ms == 90 && e->output_timeout_ms == 700; }},
        {"error_behaviour\nconcealment freeze", [&] { return e->concealment == 2; }},
        {"usage_hint\nis_content\ni_frame_suppression 3", [&] { return e->is_content && e->i_frame_suppression == 3; }},
        {"superscale\nenabled yes", [&] { return e->superscale; }},
        {"superscale\nenabled maybe", [&] { return !e->superscale; }},
        {"diagnostics\nenabled yes", [&] { return d.context()->diagnostics && e->diagnostics; }},
        {"trace\noverlay_mvs yes", [&] { return e->overlay_mvs; }},
        {"tune fast please", [&] { return strcmp(e->tuning, "fast please") == 0; }},
        {"set_throttle_level\nmin_throttle_level -2\nmax_throttle_level 300",
         [&] { return d.o->min_throttle_level == -2 && d.o->max_throttle_level == 44; }},
        {"output_pane\nproducer_index 0\nuid 7\ncontent yes",
         [&] {
             // The first output node after the list head is the one the pane text made; content
             // yes gives stream mask 8.
             video_decoder_output_node* n = e->head.next;
             return n != nullptr && n->index == 0 && n->pane_enabled && n->pane_uid == 7 && n->stream_mask == 8;
         }},
        {"output_pane\nproducer_index 0",
         [&] {
             // Sending the same producer index without uid or content disables the pane and clears
             // its mask on the same node.
             video_decoder_output_node* n = e->head.next;
             return n != nullptr && !n->pane_enabled && n->stream_mask == 0;
         }},
        {"peer_config\nmode master", [&] { return d.context()->peer_mode == sync_master && e->peer_mode == sync_master; }},
    };
    // A failed check names the text that caused it, and no step may produce an error.
    for (const step& s : steps) {
        d.send(s.text);
        EXPECT_TRUE(s.holds()) << s.text;
    }
    EXPECT_TRUE(errors_for(d.handle).empty());
}

// Refused peer texts keep the object standalone; becoming master sends a report at once, and later
// reports add a peer report.
TEST(VideoDecoderMessages, PeerConfigRefusalsKeepTheMode)
{
    object d(0x5E04);
    // In order: no mode, an unknown mode, a slave with no master framework handle, and a slave
    // with no master handle.
    const char* refused[] = {"peer_config", "peer_config\nmode boss", "peer_config\nmode slave\nmaster_handle 5",
                             "peer_config\nmode slave\nmaster_mf_handle 5"};
    for (const char* text : refused) {
        d.send(text);
        EXPECT_EQ(d.context()->peer_mode, standalone) << text;
    }
    EXPECT_EQ(errors_for(d.handle).size(), 4u);
    // Becoming master reports first (under the old mode), then the reports carry a peer report.
    const size_t before = reports_named(d.handle, "DecoderReport").size();
    d.send("peer_config\nmode master");
    EXPECT_EQ(reports_named(d.handle, "DecoderReport").size(), before + 1);
    EXPECT_TRUE(reports_named(d.handle, "DecoderPeerReport").empty());
    d.send("behaviour\nsend_reports no");
    // The last report sent by send_reports no comes with one peer report, now that the object is
    // master.
    EXPECT_EQ(reports_named(d.handle, "DecoderPeerReport").size(), 1u);
}

// Refused SRTP setups each give one error, while a full key and a roc-only update give none.
TEST(VideoDecoderMessages, SrtpRefusalsNameTheFault)
{
    object d(0x5E05);
    // No data block goes with the text, so there is no key material at all; 30 bytes are accepted
    // below and 10 are refused.
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80");  // no key material
    d.send("srtp_configure\nprofile SRTP_FANCY", std::vector<uint8_t>(30, 1));
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(10, 1));
    EXPECT_EQ(errors_for(d.handle).size(), 3u);
    d.send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", std::vector<uint8_t>(30, 1));
    // An ssrc with a roc and no profile or key is accepted, and the error count stays at 3.
    d.send("srtp_configure\nssrc 1234\nroc 3");
    EXPECT_EQ(errors_for(d.handle).size(), 3u);
}

} // namespace
} // namespace mf_video_decoder_test
