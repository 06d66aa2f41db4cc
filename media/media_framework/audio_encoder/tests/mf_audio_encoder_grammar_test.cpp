// The audio encoder's vocabulary read by the shared grammar: message
// numbers, defaults, key kinds and the error texts, as one table.
#include <functional>

#include "media/media_framework/audio_encoder/tests/mf_audio_encoder_fixture.h"
#include "media/media_framework/audio_encoder/mf_audio_encoder_message.h"

namespace mf_audio_encoder_test {
namespace {

using M = mf_audio_encoder_message_t;

// Result of one parse: the returned number, the filled record, each error text in order, and the
// text buffer.
struct parsed
{
    uint32_t number = 0;
    M record{};
    std::vector<std::string> errors;
    std::string text;  // owns the words the record points at
};

// Copies the text and appends a terminator, but passes the length without it. Each error the
// grammar raises goes through the sink into p.errors.
parsed parse(const std::string& text)
{
    parsed p;
    p.text = text;
    p.text.push_back('\0');
    mf_grammar_sink_t sink{[](void* user, const char* e) { static_cast<parsed*>(user)->errors.push_back(e); }, &p};
    // The uint32_t length covers the text alone, excluding the added terminator.
    p.number = mf_grammar_parse(&mf_audio_encoder_vocabulary, &p.record, p.text.data(), uint32_t(text.size()), &sink);
    return p;
}

// Names map to numbers 1 to 18 in this order, and matching is case-sensitive, so Configure gives
// 0.
TEST(AudioEncoderGrammar, MessageNamesInOrder)
{
    const char* names[] = {"configure",    "rfc5285_header_extension", "tuln_extension", "rfc6464",
                           "rtp_configure", "send_frame_csrc",          "srtp_configure", "srtp_reset",
                           "record_rtp",   "turn_data",                "dtmf_string",    "encoder_hint",
                           "behaviour",    "trace",                    "rud_configure",  "set_timestamp",
                           "packet_pacing", "rtp_tunnel"};
    for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
        EXPECT_EQ(parse(names[i]).number, i + 1) << names[i];
    EXPECT_EQ(parse("Configure speex_wb").number, 0u);
}

// check runs only when the number matches, since the record's meaning depends on which union
// member was filled.
struct grammar_case
{
    const char* text;
    uint32_t number;
    std::function<void(const M&)> check;
    std::vector<std::string> errors;
};

TEST(AudioEncoderGrammar, KeysDefaultsAndErrors)
{
    // An absent payload_type or rfc2833_payload_type stays 255 and the clock rate 8000, and a bare
    // key counts as given with value 0. 70000 does not fit frame_size_ms and 256 does not fit
    // payload_type, and each is reported. Hex keys reject a 0x prefix, and a blank line between
    // keys is skipped. An unknown key raises an error in dtmf_string but none in srtp_reset. Extra
    // words after yes still give yes, a repeated key keeps the last value, and an empty text is
    // unrecognised with an empty name.
    const std::vector<grammar_case> table = {
        {"configure speex_wb",
         1,
         [](const M& m) {
             EXPECT_STREQ(m.configure.codec, "speex_wb");
             EXPECT_EQ(m.configure.payload_type, 255);
             EXPECT_EQ(m.configure.rfc2833_payload_type, 255);
             EXPECT_FALSE(m.configure.rfc2833_payload_type_present);
             EXPECT_EQ(m.configure.rfc2833_rtp_clock_rate, 8000u);
             EXPECT_FALSE(m.configure.bit_rate_present);
         },
         {}},
        {"configure\npayload_type 97", 1, [](const M& m) { EXPECT_EQ(m.configure.codec, nullptr); }, {}},
        {"configure aac lc\nbit_rate\nframe_size_ms 70000",
         1,
         [](const M& m) {
             EXPECT_STREQ(m.configure.codec, "aac lc");
             EXPECT_TRUE(m.configure.bit_rate_present);
             EXPECT_EQ(m.configure.bit_rate, 0u);
             EXPECT_TRUE(m.configure.frame_size_ms_present);
             EXPECT_EQ(m.configure.frame_size_ms, 0);
         },
         {"Unable to parse 70000 for parameter configure.frame_size_ms"}},
        {"configure speex_wb\npayload_type 256\nmean_square_pow_enabled no\nvad_enabled yes",
         1,
         [](const M& m) {
             EXPECT_EQ(m.configure.payload_type, 255);
             EXPECT_EQ(m.configure.mean_square_pow_enabled, 1u);
             EXPECT_EQ(m.configure.vad_enabled, 1u);
         },
         {"Unable to parse 256 for parameter configure.payload_type"}},
        {"rtp_configure\nssrc 1A2b\nsequence_number 65536",
         5,
         [](const M& m) {
             EXPECT_EQ(m.rtp_configure.ssrc, 0x1A2Bu);
             EXPECT_EQ(m.rtp_configure.sequence_number, 65536u);
             EXPECT_FALSE(m.rtp_configure.num_csrc_present);
         },
         {}},
        {"rtp_configure\nssrc 0x1A",
         5,
         [](const M& m) {
             EXPECT_TRUE(m.rtp_configure.ssrc_present);
             EXPECT_EQ(m.rtp_configure.ssrc, 0u);
         },
         {"Unable to parse 0x1A for parameter rtp_configure.ssrc"}},
        {"srtp_configure\npacket_index 12a\nprofile SRTP_AEAD_AES_128_GCM",
         7,
         [](const M& m) {
             EXPECT_EQ(m.srtp_configure.packet_index, 12u);
             EXPECT_EQ(m.srtp_configure.profile, 8u);
         },
         {"Unable to parse 12a for parameter srtp_configure.packet_index"}},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_8",
         7,
         [](const M& m) { EXPECT_EQ(m.srtp_configure.profile, 10u); },
         {}},
        {"srtp_reset\nnot_a_key 1", 8, [](const M&) {}, {}},
        {"record_rtp my capture.rtp\npath x",
         9,
         [](const M& m) { EXPECT_STREQ(m.record_rtp.path, "my capture.rtp"); },
         {}},
        {"dtmf_string\nmethod both\nchannel aux\n\nrepeats 0",
         11,
         [](const M& m) {
             EXPECT_EQ(m.dtmf_string.method, 3u);
             EXPECT_EQ(m.dtmf_string.channel, 4u);
             EXPECT_TRUE(m.dtmf_string.repeats_present);
             EXPECT_EQ(m.dtmf_string.repeats, 0u);
             EXPECT_FALSE(m.dtmf_string.volume_present);
         },
         {}},
        {"dtmf_string\nmethod Inband\nchannel center\nvolum 3",
         11,
         [](const M& m) {
             EXPECT_EQ(m.dtmf_string.method, 4u);
             EXPECT_EQ(m.dtmf_string.channel, 5u);
         },
         {"Unrecognised parameter volum in dtmf_string to audio_encoder."}},
        {"behaviour\njson_reports yes please", 13, [](const M& m) { EXPECT_EQ(m.behaviour.json_reports, 0u); }, {}},
        {"behaviour\njson_reports",
         13,
         [](const M& m) {
             EXPECT_TRUE(m.behaviour.json_reports_present);
             EXPECT_EQ(m.behaviour.json_reports, 1u);
         },
         {}},
        {"set_timestamp\ntime fFfFfFfF", 16, [](const M& m) { EXPECT_EQ(m.set_timestamp.time, 0xFFFFFFFFu); }, {}},
        {"packet_pacing\nflow_id 12x4\nbit_rate 12x\nclear_flow_id no",
         17,
         [](const M& m) {
             EXPECT_EQ(m.packet_pacing.flow_id, 0x12u);
             EXPECT_TRUE(m.packet_pacing.bit_rate_present);
             EXPECT_EQ(m.packet_pacing.bit_rate, 0u);
             EXPECT_TRUE(m.packet_pacing.clear_flow_id);
             EXPECT_TRUE(m.packet_pacing.clear_flow_id_present);
         },
         {"Unable to parse 12x4 for parameter packet_pacing.flow_id",
          "Unable to parse 12x for parameter packet_pacing.bit_rate"}},
        {"rtp_tunnel\ndest_id 42\ndest_id 43", 18, [](const M& m) { EXPECT_EQ(m.rtp_tunnel.dest_id, 43u); }, {}},
        {"", 0, [](const M&) {}, {"Unrecognised message  to audio_encoder."}},
        {"dtmf\nmethod rfc2833", 0, [](const M&) {}, {"Unrecognised message dtmf to audio_encoder."}},
    };
    // SCOPED_TRACE names the row in each failure inside the loop.
    for (const grammar_case& row : table) {
        SCOPED_TRACE(row.text);
        const parsed p = parse(row.text);
        EXPECT_EQ(p.number, row.number);
        EXPECT_EQ(p.errors, row.errors);
        if (p.number == row.number)
            row.check(p.record);
    }
}

// Through the object: an unknown message gets both error texts and nothing else happens.
TEST(AudioEncoderGrammar, UnknownMessageToTheObject)
{
    scoped_object enc(0xAE10, "audio_encoder");
    // Goes through control directly and waits until two error statuses exist before comparing
    // them.
    driver()->control(enc.handle, "encode_now\nbit_rate 5");
    ASSERT_TRUE(wait_until([&] { return texts(enc.handle, MF_STATUS_ERROR).size() >= 2; }));
    // texts() is used here because errors() drops the second text, Unrecognised audio encoder
    // message.
    EXPECT_EQ(texts(enc.handle, MF_STATUS_ERROR),
              (std::vector<std::string>{"Unrecognised message encode_now to audio_encoder.",
                                        "Unrecognised audio encoder message."}));
}

} // namespace
} // namespace mf_audio_encoder_test
