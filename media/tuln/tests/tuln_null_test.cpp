// The null resilience library: no instance, harmless operations on none,
// empty texts, zeroed records, and a stream JSON report always due.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "media/tuln/tuln_decoder.h"
#include "media/tuln/tuln_encoder.h"

namespace {

// Every test lambda increments this; it must still be 0 at the end, which shows the null decoder
// called none of the callbacks handed to it. The lambdas capture nothing, so they convert to the
// plain function-pointer types.
int g_callbacks = 0;

TEST(TulnNull, DecoderDoesNothingAndCallsNothingBack)
{
    tuln_decoder* d = tuln_decoder_create(nullptr, "dec");
    EXPECT_EQ(d, nullptr);
    // Callbacks, a packet, processing and a keyframe request all go to the null handle from
    // create, and each call must simply return.
    tuln_decoder_set_callbacks(
        d, nullptr, [](void*, const uint8_t*, int32_t, bool, int32_t) { g_callbacks++; },
        [](void*, const char*, const char*, int32_t) { g_callbacks++; },
        [](void*, const std::string&, const nlohmann::json&) { g_callbacks++; });
    tuln_decoder_packet_rx(d, nullptr);
    tuln_decoder_process(d);
    tuln_decoder_initiate_keyframe_request(d, nullptr, 3, [](void*, const nlohmann::json&) { g_callbacks++; });
    EXPECT_EQ(tuln_decoder_get_rtp_output(d, 0), nullptr);

    char text[8] = "xxxxxxx";
    EXPECT_EQ(tuln_decoder_get_report(d, text, sizeof(text)), 0);
    TulnDecoderSrtpReport srtp;
    memset(&srtp, 0, sizeof(srtp));
    EXPECT_FALSE(tuln_decoder_get_srtp_report(d, &srtp));
    nlohmann::json session;
    tuln_decoder_get_session_json_report(d, session);
    EXPECT_TRUE(session.is_null());
    nlohmann::json stream;
    // The stream report is the one call here that reports success, yet the value stays a
    // default-constructed, null json.
    EXPECT_TRUE(tuln_decoder_get_stream_json_report(d, stream));
    EXPECT_TRUE(stream.is_null());
    EXPECT_FALSE(tuln_decoder_is_video_session(d));
    EXPECT_EQ(tuln_decoder_get_fifo_length(d), 0);

    // The one-argument overload returns a record by value; adding its counters checks all of them
    // against 0 in one comparison.
    const TulnDecoderReport r = tuln_decoder_get_report(static_cast<const tuln_decoder*>(d));
    EXPECT_EQ(r.packets_received + r.packets_recovered + r.packets_lost + r.packets_output, 0u);
    EXPECT_EQ(r.rtx.requests_sent + r.rtx.packets_recovered, 0u);
    tuln_decoder_destroy(d);
    EXPECT_EQ(g_callbacks, 0);
}

TEST(TulnNull, EncoderDoesNothingAndReportsZeroes)
{
    tuln_encoder* e = tuln_encoder_create(nullptr, "enc");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(tuln_encoder_get_rtp_input(e, 0), nullptr);
    // The configure call takes a non-const reference, so the settings need a named object; the
    // values themselves are arbitrary and go nowhere.
    TulnEncoderRtpInputConfig config{true, {1, 2}, 2, true, 7};
    tuln_encoder_configure_rtp_input(e, 0, config);
    tuln_encoder_fec_configure(e, FecConfigParams{4, -1, 1, 2, 3, 70, true, true});
    const TulnEncoderReport r = tuln_encoder_get_report(e, 1000);
    EXPECT_EQ(r.packets_in + r.packets_out + r.fec_packets + r.retransmissions, 0u);
    EXPECT_FALSE(tuln_encoder_fec_stats_ready(e));
    char text[4] = "abc";
    EXPECT_EQ(tuln_encoder_fec_stats_report(e, text, sizeof(text)), 0);
    nlohmann::json v;
    tuln_encoder_fec_stats_report(e, v);
    EXPECT_TRUE(v.is_null());
    // v is still null from the call above, and the stream report again returns true.
    EXPECT_TRUE(tuln_encoder_get_stream_json_report(e, v, 1000));
    EXPECT_FALSE(tuln_encoder_is_video_session(e));
    tuln_encoder_destroy(e);
}

TEST(TulnNull, RecordTextsAreEmptyAndJsonUntouched)
{
    char text[4] = "abc";
    const TulnEncoderReport e{};
    EXPECT_EQ(e.to_string(text, sizeof(text)), 0);
    // With room for 4 bytes, only the terminator at index 0 is written; index 1 keeps its 'b'.
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'b');
    text[0] = 'a';
    EXPECT_EQ(e.to_string(text, 0), 0);  // no room: nothing written
    EXPECT_EQ(text[0], 'a');
    // A null buffer with a non-zero size gets no write and still gives 0.
    EXPECT_EQ(e.to_string(nullptr, 10), 0);
    const TulnDecoderSrtpReport s{};
    const TulnDecoderLostPacketsReport l{};
    const TulnDecoderReport d{};
    EXPECT_EQ(s.to_string(text, 4) + l.to_string(text, 4) + d.to_string(text, 4) + d.rtx.to_string(text, 4) +
                  s.streams[0].to_string(text, 4),
              0);
    nlohmann::json v = {{"kept", 1}};
    e.to_json(v);
    s.to_json(v);
    l.to_json(v);
    d.to_json(v);
    // The compact dump shows that the prefilled key survives all four to_json writers and that
    // nothing was added.
    EXPECT_EQ(v.dump(), "{\"kept\":1}");
}

} // namespace
