// The resilience decoder object against a recording stand-in of the
// library: each control message as the library calls it makes, error
// texts included; and the stand-in calling back on the object's worker:
// tunnel dispatch, drop destinations, RTCP, reports, JSON events and
// key-frame pleas.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "media/media_framework/audio_file/tests/mf_audio_file_fixture.h"
#include "media/media_framework/tuln_decoder/mf_tuln_decoder.h"
#include "media/media_framework/tuln_decoder/tests/double/tuln_decoder_double.h"

namespace mf_audio_file_test {
namespace {

// One object serves the whole suite, so destinations, errors and data entries carry over from test
// to test.
constexpr mf_object_handle_t kDecoder = 0x7D01;

// The calls a message made, without the periodic work's.
std::vector<std::string> message_calls()
{
    std::vector<std::string> out;
    for (const std::string& c : tuln_double::calls())
        if (c != "produce_rsfec_feedback" && c != "finalise_incremental_report" && c != "packet_rx")
            out.push_back(c);
    return out;
}

// Drops the errors that the zz_applied_ sync messages raise and apply's generic unrecognised text.
// What remains are the grammar and srtp_configure errors, in order.
std::vector<std::string> decoder_errors()
{
    std::vector<std::string> out;
    for (const std::string& t : texts(kDecoder, MF_STATUS_ERROR))
        if (t.find("zz_applied_") == std::string::npos && t != "Unrecognised tuln decoder message.\n")
            out.push_back(t);
    return out;
}

struct TulnDecoderDouble : ::testing::Test
{
    // Runs once before all tests; port is the object's listening port, used by run_once.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(driver()->create(kDecoder, "tuln_decoder"));
        port = driver()->listen(kDecoder);
        ASSERT_NE(port, 0);
    }
    // One datagram to the object: its packet is handed to the library and a
    // run follows, in which the stand-in replays what was queued.
    static void run_once()
    {
        // Cleared first so the wait below can only see this datagram's packet_rx.
        tuln_double::clear_calls();
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t rtp[16] = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4};
        sendto(fd, rtp, sizeof(rtp), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(fd);
        // packet_rx shows the library got the packet; the queued replays run afterwards, in the
        // run.
        ASSERT_TRUE(wait_until([] {
            const std::vector<std::string> c = tuln_double::calls();
            return std::find(c.begin(), c.end(), "packet_rx") != c.end();
        }));
        send(kDecoder, "srtp_reset", "tuln_decoder");  // the run has finished once this is applied
    }
    // Every data entry the driver holds for this object, earlier tests' entries included.
    static std::vector<mf_testing::data_entry> data()
    {
        std::vector<mf_testing::data_entry> out;
        for (const mf_testing::data_entry& d : driver()->data())
            if (d.object == kDecoder)
                out.push_back(d);
        return out;
    }
    static uint16_t port;
};
uint16_t TulnDecoderDouble::port = 0;

TEST_F(TulnDecoderDouble, EachMessageMakesItsLibraryCalls)
{
    const tuln_double::given g = tuln_double::callbacks();
    // The library's callbacks get the object's state as context, the same context the messages
    // change.
    EXPECT_EQ(g.context, object_of(kDecoder)->state);
    // Before any "rtp_tunnel" nothing the library outputs goes up.
    const std::vector<uint8_t> packet = {0x80, 0x60, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2};
    // Queues one RTP and one non-RTP output with virtual id -1. Neither reaches data, because no
    // rtp_tunnel has been applied yet.
    tuln_double::queue([g, packet] { g.rtp(g.context, packet.data(), int32_t(packet.size()), true, -1); });
    tuln_double::queue([g, packet] { g.rtp(g.context, packet.data(), int32_t(packet.size()), false, -1); });
    run_once();
    EXPECT_TRUE(data().empty());
    // 30 bytes of key, seen in the calls as "key 30" when with_key is set and a profile is given.
    std::vector<uint8_t> key(30, 0x5A);
    // Each case gives the message text, whether the key block goes with it, and the library calls
    // expected in order. An empty list means no call. That is the result for SRTP_FANCY (refused
    // even though a key was sent), ID 0 on the framemarking and audio level extensions,
    // rtp_tunnel, and an unknown message.
    const struct
    {
        const char* text;
        bool with_key;
        std::vector<std::string> calls;
    } cases[] = {
        {"roc_retry_enable", false, {"roc_retry_enable 0 16 5000"}},
        {"roc_retry_enable\nmax_retries 4\nmax_ssrcs 2\ngrace_time_ms 9", false, {"roc_retry_enable 4 2 9"}},
        {"fec_enable\nfec_payload_type 120", false, {"fec_enable 120"}},
        {"fec_disable", false, {"fec_disable"}},
        {"rtx_enable\nrtx_payload_type 97", false, {"rtx_enable 97 255"}},
        {"rtx_enable\nrtx_payload_type 97\nassociated_payload_type 96", false, {"rtx_enable 97 96"}},
        {"rtx_configure\nfeedback_interval_ms 20\nmax_retry 3\nexpiration_ms 500\nout_of_order_wait_ms 30\n"
         "max_nack_packets 17\nrtx_ssrc 1a2b",
         false,
         {"rtx_min_feedback_interval 20", "rtx_max_retry 3", "rtx_expiration 500", "rtx_out_of_order_wait 30",
          "rtx_max_nack_packets 17"}},
        {"rtx_configure\nrtx_ssrc 1a2b\norig_ssrc 3C4D", false, {"rtx_ssrc_association 00001a2b 00003c4d"}},
        {"rtx_disable", false, {"rtx_disable"}},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", true, {"set_srtp 1 key 30 none"}},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80\nssrc 12345678\npacket_index 99",
         true,
         {"set_srtp 1 key 30 12345678", "set_srtp_packet_index 12345678 99"}},
        {"srtp_configure\nssrc 1\npacket_index 5", false, {"set_srtp_packet_index 00000001 5"}},
        {"srtp_configure\nprofile SRTP_NONE", false, {"set_srtp 0 nokey 0 none"}},
        {"srtp_configure\nprofile SRTP_FANCY\nssrc 1\npacket_index 5", true, {}},  // refused whole
        {"srtp_reset", false, {"clear_srtp"}},
        {"virtual_id_extension\nID 4", false, {"virtual_id_enable 4"}},
        {"virtual_id_extension", false, {"virtual_id_disable"}},
        {"rud_demux\nenabled yes", false, {"rud_demux_enable 1"}},
        {"rud_demux\nenabled maybe", false, {"rud_demux_enable 0"}},
        {"rud_demux", false, {"rud_demux_enable 0"}},
        {"tuln_extension\nID 3", false, {"timestamp_enable 3 1"}},
        {"tuln_extension\nID 3\nversion 2", false, {"timestamp_enable 3 2"}},
        {"tuln_extension\nID 0", false, {"timestamp_disable"}},
        {"video_framemarking_extension\nID 0", false, {}},
        {"video_framemarking_extension\nID 6", false, {"video_framemarking_enable 6"}},
        {"audio_level_extension\nID 0", false, {}},
        {"audio_level_extension\nID 1", false, {"audio_level_enable 1"}},
        {"rtp_output_configure\noutput_index 70000", false, {"configure_output_with_index 4464 256"}},
        {"rtp_output_configure\noutput_index 2\nvirtual_id 9", false, {"configure_output_with_index 2 9"}},
        {"initiate_keyframe_request\nvid 5", false, {"initiate_keyframe_request 5"}},
        {"rtp_tunnel", false, {}},
        {"no_such_message", false, {}},
    };
    for (const auto& c : cases) {
        tuln_double::clear_calls();
        driver()->control(kDecoder, c.text, c.with_key ? key : std::vector<uint8_t>{});
        // A message with no row, sent after each case so the case's calls are recorded before they
        // are read; decoder_errors ignores its error.
        send(kDecoder, "zz_applied_sync", "tuln_decoder");
        EXPECT_EQ(message_calls(), c.calls) << c.text;
    }
    // Only two errors so far, so an unknown rud_demux word raised none. The plea check after this
    // relies on nlohmann::json keeping object keys sorted, so reason precedes vid even though the
    // library builds vid first.
    EXPECT_EQ(decoder_errors(), (std::vector<std::string>{"srtp_configure: unknown SRTP profile, keys unchanged.",
                                                          "Unrecognised message no_such_message to tuln_decoder."}));
    // The plea: the stand-in's key-frame request as compact JSON, UTF-8 kept.
    EXPECT_EQ(texts(kDecoder, MF_STATUS_PLEA), std::vector<std::string>{"{\"reason\":\"caf\xc3\xa9\",\"vid\":5}"});

    // version v2 is not a number, and max_retries is not an rtx_configure key (max_retry is). So
    // e[2] and e[3] follow the two earlier errors.
    driver()->control(kDecoder, "tuln_extension\nID 3\nversion v2");
    driver()->control(kDecoder, "rtx_configure\nmax_retries 3");
    send(kDecoder, "zz_applied_sync", "tuln_decoder");
    const std::vector<std::string> e = decoder_errors();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[2], "Unable to parse v2 for parameter tuln_extension.version");
    EXPECT_EQ(e[3], "Unrecognised parameter max_retries in rtx_configure to tuln_decoder.");
}

TEST_F(TulnDecoderDouble, TunnelDispatchFollowsTheDestinations)
{
    // A 100-byte packet whose bytes count up from 0 after a set first byte.
    std::vector<uint8_t> prefixed(100);
    for (size_t i = 0; i < prefixed.size(); i++)
        prefixed[i] = uint8_t(i);
    prefixed[0] = 0xE0;
    std::vector<uint8_t> rtcp = {0x80, 200, 0, 6, 1, 2, 3, 4};
    const tuln_double::given g = tuln_double::callbacks();
    // Captures the packet by value so each replay owns its bytes.
    auto rtp = [g](const std::vector<uint8_t>& p, int32_t vid) {
        return [g, p, vid] { g.rtp(g.context, p.data(), int32_t(p.size()), true, vid); };
    };
    // Sets the generic slot to 0, tunnels virtual id 7 to 4660, and gives virtual id 8 UINT64_MAX,
    // the drop value.
    send(kDecoder, "rtp_tunnel", "tuln_decoder");
    send(kDecoder, "rtp_tunnel\nvirtual_id 7\ndest_id 4660", "tuln_decoder");
    send(kDecoder, "rtp_tunnel\nvirtual_id 8\ndest_id 18446744073709551615", "tuln_decoder");
    // Earlier tests' entries stay in data(), so only entries after this count are checked.
    const size_t before = data().size();
    tuln_double::queue(rtp(prefixed, VID_GENERIC_STREAM));
    tuln_double::queue(rtp(prefixed, 7));
    tuln_double::queue(rtp(prefixed, 8));
    // RTCP, passed with is_rtp false, on the dropped virtual id 8.
    tuln_double::queue([g, rtcp] { g.rtp(g.context, rtcp.data(), int32_t(rtcp.size()), false, 8); });
    run_once();
    ASSERT_TRUE(wait_until([&] { return data().size() >= before + 3; }));
    std::vector<mf_testing::data_entry> d = data();
    d.erase(d.begin(), d.begin() + long(before));
    // Three entries, not four, because virtual id 8's RTP was dropped.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].tag, "TULN_DEC_RTP");
    // The generic slot's entry lacks the packet's first five bytes, while the tunnelled copy in
    // d[1] is whole.
    EXPECT_EQ(d[0].bytes, std::vector<uint8_t>(prefixed.begin() + 5, prefixed.end()));
    EXPECT_EQ(d[1].tag, "RTP_TUNNEL 4660");
    EXPECT_EQ(d[1].bytes, prefixed);
    EXPECT_EQ(d[2].tag, "TULN_DEC_RTCP");  // virtual id 8 dropped, its RTCP still goes
    EXPECT_EQ(d[2].bytes, rtcp);

    // A later "rtp_tunnel" without "dest_id" clears the destination.
    send(kDecoder, "rtp_tunnel\nvirtual_id 7", "tuln_decoder");
    std::vector<uint8_t> plain = {0x80, 0x60, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2};
    tuln_double::queue(rtp(plain, 7));
    run_once();
    ASSERT_TRUE(wait_until([&] { return data().size() >= before + 4; }));
    // With virtual id 7's destination back at 0, its packet arrives whole as the object's own RTP.
    EXPECT_EQ(data().back().tag, "TULN_DEC_RTP");
    EXPECT_EQ(data().back().bytes, plain);
}

TEST_F(TulnDecoderDouble, ReportsAndJsonEventsGoUp)
{
    const tuln_double::given g = tuln_double::callbacks();
    // Longer than the 16383 characters the expectation below says a report text keeps.
    const std::string big(20000, 'a');
    // 16 is the length of "SmallReport\nA 1\n".
    tuln_double::queue([g] { g.report(g.context, "SmallReport", "SmallReport\nA 1\n", 16); });
    tuln_double::queue([g, big] { g.report(g.context, "BigReport", big.c_str(), int32_t(big.size())); });
    tuln_double::queue([g] { g.json(g.context, "CustomEvent", nlohmann::json{{"a", 1}}); });
    run_once();
    ASSERT_TRUE(wait_until([] { return texts(kDecoder, MF_STATUS_JSON_REPORT).size() >= 1; }));
    const std::vector<std::string> r = texts(kDecoder, MF_STATUS_REPORT);
    ASSERT_GE(r.size(), 2u);
    EXPECT_NE(std::find(r.begin(), r.end(), "SmallReport\nA 1\n"), r.end());
    // The big report is cut to its first 16383 characters, and object 0 logs the overflow with
    // both lengths.
    EXPECT_NE(std::find(r.begin(), r.end(), std::string(16383, 'a')), r.end());
    EXPECT_EQ(texts(0, MF_STATUS_ERROR).back(), "mf report overflow BigReport (20000/16383)");
    // A JSON event goes up wrapped as event and report fields.
    EXPECT_EQ(texts(kDecoder, MF_STATUS_JSON_REPORT)[0], "{\"event\":\"CustomEvent\",\"report\":{\"a\":1}}");

    // The periodic decoder report carries what the library writes.
    tuln_double::set_report_text("Lost 3\n");
    // The periodic report's text is the report name, a newline, and what get_report wrote into its
    // buffer. The wait is given a longer limit for the periodic schedule.
    ASSERT_TRUE(wait_until([] { return !reports(kDecoder, "TulnDecoderReport").empty(); }, 20000));
    EXPECT_EQ(reports(kDecoder, "TulnDecoderReport")[0], "TulnDecoderReport\nLost 3\n");
}

} // namespace
} // namespace mf_audio_file_test
