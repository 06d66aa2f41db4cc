// What each control message makes of the encoder, sender and packet
// builder: a real object whose engine calls go to a recording stand-in, one
// table row per message form with the calls and errors it must give.
#include <cstring>

#include "media/media_framework/audio_encoder/tests/mf_audio_encoder_fixture.h"

namespace mf_audio_encoder_test {
namespace {

// Copies text into block bytes with no terminator, which is how the DTMF rows attach their digits.
std::vector<uint8_t> bytes_of(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Packs each word as 4 bytes in host order, so reading the block back as uint32_t gives the same
// values: {7, 0x12345678} makes 8 bytes that read as 7 and 305419896.
std::vector<uint8_t> host_words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
        memcpy(out.data() + at, &w, 4);
        at += 4;
    }
    return out;
}

struct apply_case
{
    const char* text;
    std::vector<uint8_t> block;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
};

const std::string kSpeexWb = "configure 97 speex_wb rate=16000 bit_rate=16800 frame_ms=20 frames=1 vad=0 channels=1";

const std::vector<apply_case>& cases()
{
    // Built once on first use. Rows run in order against one object, so state left by one row
    // carries into the next. A row with no calls and no errors asserts the message was ignored, as
    // with srtp_configure without an ssrc or with SRTP_NONE. Values the engine receives can differ
    // from the record: hex fields print back in hex, SRTP_AEAD_AES_256_GCM (9 in the record)
    // arrives as profile 8, and packet_index 196613 is passed in place of roc 3.
    static const std::vector<apply_case> table = {
        // configure: payload type, codec copy with its key overrides, then the later steps.
        {"configure speex_wb\npayload_type 97", {}, {"set_payload_type 97", kSpeexWb}, {}},
        {"configure aac_lc\npayload_type 96\nbit_rate 32000\nframe_size_ms 40\nframes_per_rtp_packet 2\n"
         "vad_enabled yes\nmax_channels 258",
         {},
         {"set_payload_type 96",
          "configure 96 aac_lc rate=48000 bit_rate=32000 frame_ms=40 frames=2 vad=1 channels=2"},
         {}},
        {"configure speex_wb\npayload_type 97\nvad_enabled", {}, {"set_payload_type 97", kSpeexWb}, {}},
        {"configure speex_wb\npayload_type 97\nvad_enabled maybe", {}, {"set_payload_type 97", kSpeexWb}, {}},
        {"configure speex_wb\nrfc2833_payload_type 101\nrud_audio_activity_byte no\nmean_square_pow_enabled yes",
         {},
         {"rud_configure 0 0 0", "enable_mean_square_pow 1"},
         {"Payload load type not set in audio encoder configure."}},
        {"configure speex_wb\npayload_type 255\nrfc2833_payload_type 101",
         {},
         {},
         {"Payload load type not set in audio encoder configure."}},
        {"configure nocodec\npayload_type 96\nrfc2833_payload_type 101",
         {},
         {"configure_rfc2833 101 8000"},
         {"Unknown codec nocodec in audio encoder."}},
        {"configure\npayload_type 96", {}, {}, {"Unknown codec (null) in audio encoder."}},
        {"configure speex_wb\npayload_type 97\nrfc2833_payload_type 101\nrfc2833_rtp_clock_rate 16000\n"
         "rud_audio_activity_byte yes",
         {},
         {"set_payload_type 97", kSpeexWb, "configure_rfc2833 101 16000", "rud_configure 1 0 0"},
         {}},
        {"configure speex_wb\npayload_type 97\nmean_square_pow_enabled no",
         {},
         {"set_payload_type 97", kSpeexWb, "enable_mean_square_pow 0"},
         {}},
        {"configure speex_wb\npayload_type 97\nmean_square_pow_enabled maybe",
         {},
         {"set_payload_type 97", kSpeexWb, "enable_mean_square_pow 1"},
         {}},
        {"configure speex_wb\npayload_type 97\nmean_square_pow_enabled",
         {},
         {"set_payload_type 97", kSpeexWb, "enable_mean_square_pow 1"},
         {}},
        // An unparsable number still counts as given, with the field's default.
        {"configure speex_wb\npayload_type 97\nmax_channels x",
         {},
         {"set_payload_type 97",
          "configure 97 speex_wb rate=16000 bit_rate=16800 frame_ms=20 frames=1 vad=0 channels=0"},
         {"Unable to parse x for parameter configure.max_channels"}},
        // Header extensions: IDs 1 to 14, at most 16 data bytes, else refused.
        {"rfc5285_header_extension\nID 3", {1, 2, 0xff}, {"configure_rfc5285 3 0102ff"}, {}},
        {"rfc5285_header_extension\nID 14", {}, {"configure_rfc5285 14 none"}, {}},
        {"rfc5285_header_extension", {1}, {}, {"rfc5285_header_extension: ID 0 outside 1 to 14, refused."}},
        {"rfc5285_header_extension\nID 15", {1}, {}, {"rfc5285_header_extension: ID 15 outside 1 to 14, refused."}},
        {"rfc5285_header_extension\nID 2",
         std::vector<uint8_t>(17, 7),
         {},
         {"rfc5285_header_extension: 17 data bytes, at most 16, refused."}},
        {"tuln_extension\nID 4", {}, {"configure_tuln 4 1"}, {}},
        {"tuln_extension\nID 4\nversion 2", {}, {"configure_tuln 4 2"}, {}},
        {"tuln_extension\nID 4\nversion x",
         {},
         {"configure_tuln 4 0"},
         {"Unable to parse x for parameter tuln_extension.version"}},
        {"tuln_extension\nID 15", {}, {}, {"tuln_extension: ID 15 above 14, refused."}},
        {"rfc6464\nID 5", {}, {"set_rfc6464_id 5"}, {}},
        // RTP header fields: a CSRC list switches the frames' CSRCs off; a bad list refuses the whole message.
        {"rtp_configure\nssrc 1A2b\nnum_csrc 2\nsequence_number 100",
         host_words({7, 0x12345678}),
         {"set_ssrc 1a2b", "set_send_csrc 0", "set_csrc 2 7 305419896", "set_sequence_number 100"},
         {}},
        {"rtp_configure\nnum_csrc 0", {}, {"set_csrc 0"}, {}},
        {"rtp_configure\nssrc 5\nnum_csrc 9",
         std::vector<uint8_t>(36, 1),
         {},
         {"rtp_configure: num_csrc 9 above 8, refused."}},
        {"rtp_configure\nssrc 5\nnum_csrc 2",
         host_words({1}),
         {},
         {"rtp_configure: 2 CSRCs need 8 bytes, 4 given, refused."}},
        {"rtp_configure\nnum_csrc 1", {}, {}, {"rtp_configure: 1 CSRCs need 4 bytes, 0 given, refused."}},
        {"rtp_configure\nssrc 0x10", {}, {"set_ssrc 0"}, {"Unable to parse 0x10 for parameter rtp_configure.ssrc"}},
        {"send_frame_csrc\nsend_csrc yes", {}, {"set_send_csrc 1"}, {}},
        {"send_frame_csrc", {}, {"set_send_csrc 0"}, {}},
        // SRTP: keys by block, ssrc or any, the packet index winning over the roc.
        {"srtp_configure\nssrc 1234\nprofile SRTP_AES_128_CM_SHA1_80",
         std::vector<uint8_t>(30, 3),
         {"set_srtp 1234 any=0 profile=1 key=30"},
         {}},
        {"srtp_configure\nprofile SRTP_AEAD_AES_256_GCM",
         std::vector<uint8_t>(44, 3),
         {"set_srtp 0 any=1 profile=8 key=44"},
         {}},
        {"srtp_configure\nssrc 10\nroc 3\npacket_index 196613", {}, {"set_srtp_roc 10 196613"}, {}},
        {"srtp_configure\nssrc 10\nroc 3", {}, {"set_srtp_roc 10 3"}, {}},
        {"srtp_configure\nroc 3\npacket_index 5", {}, {}, {}},
        {"srtp_configure\nprofile SRTP_NONE", {}, {}, {}},
        {"srtp_configure\nssrc 10\nprofile SRTP_AES_128_CM_SHA1_8\nroc 3",
         std::vector<uint8_t>(30, 3),
         {},
         {"srtp_configure: unknown SRTP profile, keys unchanged."}},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", {}, {}, {"srtp_configure: no key material, keys unchanged."}},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80",
         std::vector<uint8_t>(12, 3),
         {},
         {"srtp_configure: 12 bytes of key material for a profile of 30, keys unchanged."}},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80",
         std::vector<uint8_t>(64, 3),
         {},
         {"srtp_configure: 64 bytes of key material for a profile of 30, keys unchanged."}},
        {"srtp_reset\nprofile SRTP_NONE", {}, {"clear_srtp"}, {}},
        {"record_rtp enc.rtp", {}, {"record_rtp enc.rtp"}, {}},
        {"record_rtp", {}, {"record_rtp none"}, {}},
        {"turn_data\nchannel_number 16384", {}, {"set_turn_channel_number 16384"}, {}},
        {"turn_data", {}, {"set_turn_channel_number 0"}, {}},
        // DTMF: the defaults, the method switches and the tone settings as passed on.
        {"dtmf_string\nmethod rfc2833\nrepeats 0\ncharacter_duration 0",
         bytes_of("1234#"),
         {"dtmf_string 1234# 150 50 1950 inband=0 rfc2833=1 repeats=0 peaks=3000,3000 freq=1000,1000 channel=0"},
         {}},
        {"dtmf_string",
         bytes_of("9"),
         {"dtmf_string 9 150 50 1950 inband=1 rfc2833=0 repeats=4 peaks=3000,3000 freq=1000,1000 channel=0"},
         {}},
        {"dtmf_string\nmethod both\ncharacter_duration 80\ncharacter_gap 70\nvolume 9",
         bytes_of("*,A"),
         {"dtmf_string *,A 80 70 1950 inband=1 rfc2833=1 repeats=4 peaks=3000,3000 freq=1000,1000 channel=0"},
         {}},
        {"dtmf_string\nmethod loud\nfrequency_modifier_b 1100\npeak_a 100\nchannel right",
         bytes_of("5"),
         {"dtmf_string 5 150 50 1950 inband=1 rfc2833=0 repeats=4 peaks=100,3000 freq=1000,1100 channel=3"},
         {}},
        {"dtmf_string\nchannel middle\npeak_b 7\nfrequency_modifier_a 900",
         bytes_of("5"),
         {"dtmf_string 5 150 50 1950 inband=1 rfc2833=0 repeats=4 peaks=3000,7 freq=900,1000 channel=0"},
         {}},
        {"dtmf_string\nmethod rfc2833", {}, {}, {"dtmf_string: no digits attached, refused."}},
        {"dtmf_string\nloudness 3",
         bytes_of("1"),
         {"dtmf_string 1 150 50 1950 inband=1 rfc2833=0 repeats=4 peaks=3000,3000 freq=1000,1000 channel=0"},
         {"Unrecognised parameter loudness in dtmf_string to audio_encoder."}},
        {"encoder_hint\npacket_loss 10\nfar_end_has_good_lipsync yes", {}, {"set_packet_loss_hint 10"}, {}},
        {"encoder_hint\nfar_end_has_good_lipsync yes", {}, {}, {}},
        {"rud_configure", {}, {"rud_configure 1 0 0"}, {}},
        {"rud_configure\naudio_activity_byte_value_override 7", {}, {"rud_configure 1 1 7"}, {}},
        {"rud_configure\naudio_activity_byte_value_override x",
         {},
         {"rud_configure 1 1 0"},
         {"Unable to parse x for parameter rud_configure.audio_activity_byte_value_override"}},
        {"set_timestamp\ntime 1A", {}, {"set_timestamp 1a"}, {}},
        {"set_timestamp", {}, {"set_timestamp 0"}, {}},
        {"packet_pacing\nbit_rate 1000\nflow_id ff\nclear_flow_id",
         {},
         {"set_pacing_bandwidth 1000", "set_flow_id 1 ff", "set_flow_id 0 0"},
         {}},
        {"packet_pacing\nflow_id 1234abcd5678", {}, {"set_flow_id 1 1234abcd5678"}, {}},
    };
    return table;
}

TEST(AudioEncoderApply, EachMessageMakesItsCalls)
{
    scoped_object enc(0xAE01, "audio_encoder");
    mf_audio_encoder_context_t* c = context_of(enc.handle);
    ASSERT_NE(c, nullptr);
    // An atomic release store publishes the pointer swap as a whole to whichever thread applies
    // the messages. It must happen before the first send, or that message reaches the real engine.
    __atomic_store_n(&c->calls, &recording_calls(), __ATOMIC_RELEASE);
    double_has_codec() = true;
    for (const apply_case& row : cases()) {
        // Drops calls left by object creation or by the previous row, so only this row's calls are
        // compared.
        take_calls();
        // Errors accumulate on the object across rows; the count taken here is cut off below so
        // each row sees only its own.
        const size_t errors_before = errors(enc.handle).size();
        send(enc.handle, row.text, row.block);
        std::vector<std::string> got_errors = errors(enc.handle);
        got_errors.erase(got_errors.begin(), got_errors.begin() + long(errors_before));
        EXPECT_EQ(take_calls(), row.calls) << row.text;
        EXPECT_EQ(got_errors, row.errors) << row.text;
    }
    // Puts the real engine table back before the object is destroyed at scope end.
    __atomic_store_n(&c->calls, &mf_audio_encoder_engine_calls, __ATOMIC_RELEASE);
}

// A description without an encoder adapter is refused; the codec in use stays.
TEST(AudioEncoderApply, CodecWithoutAdapterIsRefused)
{
    scoped_object enc(0xAE02, "audio_encoder");
    mf_audio_encoder_context_t* c = context_of(enc.handle);
    ASSERT_NE(c, nullptr);
    __atomic_store_n(&c->calls, &recording_calls(), __ATOMIC_RELEASE);
    double_has_codec() = false;
    take_calls();
    send(enc.handle, "configure opus\npayload_type 111\nrfc2833_payload_type 101");
    // Restored right after the send, before any assertion, so later tests start from the default.
    double_has_codec() = true;
    EXPECT_EQ(take_calls(), std::vector<std::string>{"configure_rfc2833 101 8000"});
    EXPECT_EQ(errors(enc.handle),
              std::vector<std::string>{"No encoder for codec opus in audio encoder, payload type 111 not bound."});
    // From here the real engine table is used. Opus adds one error, bringing the count to 2;
    // speex_wb adds none and gives the encoder a context.
    __atomic_store_n(&c->calls, &mf_audio_encoder_engine_calls, __ATOMIC_RELEASE);

    // The real adapters: opus has none, Speex has one.
    send(enc.handle, "configure opus\npayload_type 111");
    EXPECT_EQ(errors(enc.handle).size(), 2u);
    send(enc.handle, "configure speex_wb\npayload_type 97");
    EXPECT_EQ(errors(enc.handle).size(), 2u);
    EXPECT_NE(c->encoder->context, nullptr);
}

// Messages that only change the object's own state.
TEST(AudioEncoderApply, ContextSettings)
{
    scoped_object enc(0xAE03, "audio_encoder");
    mf_audio_encoder_context_t* c = context_of(enc.handle);
    ASSERT_NE(c, nullptr);

    struct row
    {
        const char* text;
        bool json;
    };
    // Alternating with yes shows that maybe, a bare key and no each clear the flag, since only an
    // explicit yes parses to the value that sets it.
    for (const row& r : {row{"behaviour\njson_reports yes", true}, row{"behaviour\njson_reports maybe", false},
                         row{"behaviour\njson_reports yes", true}, row{"behaviour\njson_reports", false},
                         row{"behaviour\njson_reports yes", true}, row{"behaviour\njson_reports no", false}}) {
        send(enc.handle, r.text);
        EXPECT_EQ(c->json_reports, r.json) << r.text;
    }
    // A behaviour message without the key leaves the flag as the previous message set it.
    send(enc.handle, "behaviour\njson_reports yes");
    send(enc.handle, "behaviour");
    EXPECT_TRUE(c->json_reports) << "the key not given changes nothing";

    // A mask alone installs no trace function. enabled yes installs one bound to this handle and
    // reads the mask as hex (1f is 0x1f); any other enabled value removes it.
    send(enc.handle, "trace\nmask 1f");
    EXPECT_EQ(c->trace_function, nullptr);
    send(enc.handle, "trace\nenabled yes\nmask 1f");
    EXPECT_EQ(c->trace_mask, 0x1fu);
    EXPECT_EQ(c->trace_handle, enc.handle);
    EXPECT_NE(c->trace_function, nullptr);
    send(enc.handle, "trace\nenabled perhaps");
    EXPECT_EQ(c->trace_function, nullptr);

    // dest_id takes the full 64-bit decimal range, and leaving it out resets it to 0 because the
    // field has no present flag.
    send(enc.handle, "rtp_tunnel\ndest_id 18446744073709551615");
    EXPECT_EQ(c->tunnel_dest_id, UINT64_MAX);
    send(enc.handle, "rtp_tunnel");
    EXPECT_EQ(c->tunnel_dest_id, 0u);
    // None of the messages since the object was created raised an error.
    EXPECT_TRUE(errors(enc.handle).empty());

    // A capture name that leaves the debug directory makes no file and says so.
    send(enc.handle, "record_rtp ../escape.rtp");
    EXPECT_EQ(errors(enc.handle), std::vector<std::string>{"record_rtp: capture not started."});
    // A bare record_rtp adds no error, so the count stays at the one from the refused name.
    send(enc.handle, "record_rtp");
    EXPECT_EQ(errors(enc.handle).size(), 1u);
}

} // namespace
} // namespace mf_audio_encoder_test
