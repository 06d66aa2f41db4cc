// The resilience encoder object against a recording stand-in of the
// library: each control message as the library calls it makes, error texts
// included, and the JSON report callback once registered.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "media/media_framework/audio_file/tests/mf_audio_file_fixture.h"
#include "media/media_framework/tuln_encoder/mf_tuln_encoder.h"
#include "media/media_framework/tuln_encoder/tests/double/tuln_encoder_double.h"

namespace mf_audio_file_test {
namespace {

// Handle of the single encoder object; every create, control, send, text lookup and state read in
// this file goes through it.
constexpr mf_object_handle_t kEncoder = 0x7E01;
// The applier's answer to a message it has no action for (the markers of
// send() get it too, so it is counted apart).
const std::string kAnswer = "Unrecognised tuln encoder message.\n";

// Counts the kAnswer texts among all error texts kept so far for the encoder, so the result only
// grows and callers compare it with an earlier count.
size_t answers()
{
    const std::vector<std::string> t = texts(kEncoder, MF_STATUS_ERROR);
    return size_t(std::count(t.begin(), t.end(), kAnswer));
}

// Drops the sync markers and kAnswer, leaving the errors that a case itself provokes; the list is
// cumulative, so each case removes the prefix it saw before it ran.
std::vector<std::string> encoder_errors()
{
    std::vector<std::string> out;
    for (const std::string& t : texts(kEncoder, MF_STATUS_ERROR))
        if (t.find("zz_applied_") == std::string::npos && t != kAnswer)
            out.push_back(t);
    return out;
}

// One encoder object per process (each test may run in a process of its own).
struct TulnEncoderDouble : ::testing::Test
{
    // Runs once for the suite, so both tests share the one object and its pacing and callback
    // state.
    static void SetUpTestSuite() { ASSERT_TRUE(driver()->create(kEncoder, "tuln_encoder")); }
};

TEST_F(TulnEncoderDouble, EachMessageMakesItsLibraryCallsAndErrors)
{
    // These 28 bytes are sent as the data block only for cases with with_key set; the double
    // records just their length, as in "set_srtp 7 key 28 00000abc".
    std::vector<uint8_t> key(28, 0x33);
    const std::string unsupported = "Tuln RTX mode not supported. Disabling.\n";
    const std::string mismatch = "tuln_encoder rtp_packet_input.ssrc_mode not match with ssrc_intial.\n";
    // Each case gives the control text, whether the key rides along, the exact library calls
    // expected in order, and the error texts it must add. Cases run in order and share state, so
    // the pacing cases depend on the rates set before them.
    const struct
    {
        const char* text;
        bool with_key;
        std::vector<std::string> calls;
        std::vector<std::string> errors;
    } cases[] = {
        {"packet_pacing\nbit_rate 800000", false, {"set_packet_pacing 800000"}, {}},
        {"packet_pacing\nauto_tune yes\nbit_rate 500000", false, {}, {}},  // auto-tune only rises
        {"packet_pacing\nbit_rate 900000", false, {"set_packet_pacing 900000"}, {}},
        {"packet_pacing\nauto_tune no\nbit_rate 500000", false, {"set_packet_pacing 500000"}, {}},
        {"packet_pacing\nbit_rate 500000", false, {}, {}},  // unchanged
        {"packet_pacing\nmax_bit_rate 1\nflow_id ab\nclear_flow_id\ndispatch_bit_rate 7",
         false,
         {"set_dispatch_bit_rate 7"},
         {}},
        {"rtp_destroy\nvirtual_id 3", false, {}, {}},  // answered only (counted below)
        {"srtp_configure\nprofile SRTP_AEAD_AES_128_GCM\nssrc abc", true, {"set_srtp 7 key 28 00000abc"}, {}},
        {"srtp_configure\nssrc 1\npacket_index 9", false, {"set_srtp_packet_index 00000001 9"}, {}},
        {"srtp_configure\nprofile SRTP_ROT13\nssrc 1\npacket_index 9",
         true,
         {},
         {"srtp_configure: unknown SRTP profile, keys unchanged."}},
        {"srtp_reset", false, {"clear_srtp"}, {}},
        {"fec_enable\nfec_payload_type 100", false, {"fec_enable 100 none"}, {}},
        {"fec_enable\nfec_payload_type 100\nfec_ssrc ab", false, {"fec_enable 100 000000ab"}, {}},
        {"fec_toggle_multissrc\nenable yes", false, {"fec_multissrc 1"}, {}},
        {"fec_toggle_multissrc\nenable maybe", false, {"fec_multissrc 0"}, {}},
        {"fec_configure\nmax_k 8\ntarget_r -3\nfec_budget_bps 1000\nmedia_budget_bps 2000\ncontrol_type dynamic\n"
         "optimised_mode yes",
         false,
         {"fec_configure 8 -3 1000 2000 0 70 1 1"},
         {}},
        {"fec_configure\nprobe_rate_bps 5\ndelay_budget_ms 40\ncontrol_type static\noptimised_mode no",
         false,
         {"fec_configure 0 0 0 0 5 40 0 0"},
         {}},
        {"fec_configure\ncontrol_type adaptive", false, {"fec_configure 0 0 0 0 0 70 0 0"}, {}},
        {"fec_disable", false, {"fec_disable"}, {}},
        {"generic_nack\nssrc ff\npid 10\nblp 3", false, {"generic_nack 000000ff 10 3"}, {}},
        {"rtx_enable", false, {"rtx_disable"}, {unsupported}},
        {"rtx_enable\nmode naked", false, {"rtx_enable 255 00000000"}, {}},
        {"rtx_enable\nrtx_payload_type 96\nrtx_ssrc 1234\nassociated_payload_type 97",
         false,
         {"rtx_enable 96 00001234"},
         {}},
        {"rtx_enable\nmode rfc4588\nrtx_payload_type 255\nrtx_ssrc 1234", false, {"rtx_disable"}, {unsupported}},
        {"rtx_enable\nmode tuln\nrtx_payload_type 96\nrtx_ssrc 1234", false, {"rtx_disable"}, {unsupported}},
        {"rtx_disable", false, {"rtx_disable"}, {}},
        {"tuln_extension\nID 5\nID_new 7", false, {"timestamp_enable 7 1"}, {}},
        {"tuln_extension\nID 4\nversion 2", false, {"timestamp_enable 4 2"}, {}},
        {"tuln_extension\nID 5\nID_new 0", false, {"timestamp_disable"}, {}},
        {"tuln_extension", false, {}, {}},
        {"virtual_id_extension\nID 3", false, {"vid_extension 3"}, {}},
        {"virtual_id_extension\nID 0", false, {}, {}},
        {"video_framemarking_extension\nID 2\nID_new 9", false, {"framemarking_extension 9"}, {}},
        {"audio_level_extension\nID 2", false, {"audio_level_extension 2"}, {}},
        {"payload_type_configure\npt_in 96\npt_out 100", false, {"configure_pt 96 100"}, {}},
        {"rtp_packet_input\ninput_index 2\nvirtual_id 5\nssrc_mode static",
         false,
         {"configure_rtp_input 2 dup=0 vids=[5] mode=1 initial=0/0"},
         {mismatch}},
        {"rtp_packet_input\ninput_index 2\nssrc_mode static\nduplicate yes",
         false,
         {"configure_rtp_input 2 dup=1 vids=[] mode=1 initial=0/0"},
         {}},
        {"rtp_packet_input\nvirtual_id 5\nvirtual_id 6\nduplicate perhaps",
         false,
         {"configure_rtp_input 0 dup=0 vids=[6] mode=0 initial=0/0"},
         {}},
        {"rtp_packet_input\nssrc_mode incrementing\nssrc_initial 77",
         false,
         {"configure_rtp_input 0 dup=0 vids=[] mode=2 initial=1/77"},
         {}},
        {"rtp_packet_input\nssrc_mode sideways",
         false,
         {"configure_rtp_input 0 dup=0 vids=[] mode=0 initial=0/0"},
         {"Unrecognised rtp_packet_input.ssrc_mode tuln encoder message.\n"}},
        {"turn_data\nchannel_number 16384", false, {"set_turn_channel_number 16384"}, {}},
        {"fec_configure\ntarget_r minus", false, {"fec_configure 0 0 0 0 0 70 0 0"},
         {"Unable to parse minus for parameter fec_configure.target_r"}},
        {"fec_configure\nk 3", false, {"fec_configure 0 0 0 0 0 70 0 0"},
         {"Unrecognised parameter k in fec_configure to tuln_encoder."}},
        {"fec_reconfigure", false, {},
         {"Unrecognised message fec_reconfigure to tuln_encoder."}},
    };
    // Earlier tests in the same process may already have produced answers, so counting starts from
    // here.
    const size_t answers_before = answers();
    for (const auto& c : cases) {
        const size_t errors_before = encoder_errors().size();
        // Calls are cleared for each case so that each comparison covers only that case's calls.
        tuln_encoder_double::clear_calls();
        driver()->control(kEncoder, c.text, c.with_key ? key : std::vector<uint8_t>{});
        send(kEncoder, "zz_applied_sync", "tuln_encoder");
        EXPECT_EQ(tuln_encoder_double::calls(), c.calls) << c.text;
        std::vector<std::string> e = encoder_errors();
        // Removes the errors seen before this case; the count is cast to long to serve as the
        // iterator offset.
        e.erase(e.begin(), e.begin() + long(errors_before));
        EXPECT_EQ(e, c.errors) << c.text;
    }
    // Two answers per case for the sync texts of send(), and one each for
    // "rtp_destroy" and the unknown message.
    const size_t expected = answers_before + 2 * (sizeof(cases) / sizeof(cases[0])) + 2;
    // Answers are awaited rather than read at once; after the count is reached, a short pause and
    // an exact check catch any extra answers that arrive late.
    EXPECT_TRUE(wait_until([&] { return answers() >= expected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answers(), expected);
    // Traced through the pacing cases: 800000, then 900000, then "auto_tune no" with 500000 sets
    // the rate and clears auto-tune, and no later case changes either, so the state ends at 500000
    // with auto_tune false.
    auto* state = static_cast<mf_tuln_encoder_context_t*>(object_of(kEncoder)->state);
    EXPECT_EQ(state->pacing_bit_rate, 500000u);
    EXPECT_FALSE(state->auto_tune);
}

TEST_F(TulnEncoderDouble, JsonReportsGoThroughTheRegisteredCallback)
{
    tuln_encoder_double::clear_calls();
    // Enabling reports makes the object call the library's enable and then register its JSON
    // callback, in that order.
    send(kEncoder, "json_report_enable", "tuln_encoder");
    EXPECT_EQ(tuln_encoder_double::calls(),
              (std::vector<std::string>{"json_report_enable", "set_json_report_callback"}));
    const tuln_encoder_double::given g = tuln_encoder_double::callbacks();
    EXPECT_EQ(g.json_context, object_of(kEncoder)->state);
    EXPECT_EQ(g.output_context, object_of(kEncoder)->state);
    tuln_encoder_double::queue([g] { g.json(g.json_context, "BandwidthEvent", nlohmann::json{{"bps", 64000}}); });
    // The object is expected to wrap the event name and the report into one JSON object with
    // "event" and "report" fields, and to send it as a JSON report text for the encoder.
    ASSERT_TRUE(wait_until([] {
        const std::vector<std::string> j = texts(kEncoder, MF_STATUS_JSON_REPORT);
        return std::find(j.begin(), j.end(), "{\"event\":\"BandwidthEvent\",\"report\":{\"bps\":64000}}") != j.end();
    }));
}

} // namespace
} // namespace mf_audio_file_test
