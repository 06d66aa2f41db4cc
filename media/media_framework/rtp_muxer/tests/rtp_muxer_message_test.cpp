// The RTP muxer's control texts: every message's fields and present flags,
// and the error status of each kind of problem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_framework/pipe_sink/tests/pipe_fixture.h"
#include "media/media_framework/rtp_muxer/mf_rtp_muxer_message.h"

using namespace pipe_test;

namespace {

// Result of one parse: the kind the parser returned, the message it filled, the error texts
// reported under this parse's handle, and the text the message may point into.
struct parsed
{
    int kind;
    mf_rtp_muxer_message_t m;
    std::vector<std::string> errors;
    std::string text;  // keeps the counted path alive
};

// Each call takes a fresh handle from a counter that starts at 0x9000, so errors_for returns only
// the errors this one text produced. The text is copied into the result first, and the parser
// reads from that copy.
parsed parse(const std::string& text)
{
    start_frameworks();
    static mf_object_handle_t next = 0x9000;
    const mf_object_handle_t handle = ++next;
    parsed p{};
    p.text = text;
    p.kind = mf_process_rtp_muxer_message(mf_get_global_context(kProducer), handle, &p.m, p.text.data(),
                                          uint32_t(p.text.size()));
    p.errors = errors_for(handle);
    return p;
}

TEST(RtpMuxerMessage, FieldsOfEveryMessage)
{
    // The ssrc value is hex, so 8000abcd reads as 0x8000abcd, and its present flag is set along
    // with the value.
    parsed p = parse("add_substream\nssrc 8000abcd");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_ADD_SUBSTREAM);
    EXPECT_EQ(p.m.ssrc, 0x8000abcdu);
    EXPECT_TRUE(p.m.ssrc_present);

    // Zero is still a value here; only the present flag tells it apart from an ssrc that was left
    // out.
    p = parse("remove_substream\nssrc 0");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_REMOVE_SUBSTREAM);
    EXPECT_TRUE(p.m.ssrc_present);
    EXPECT_EQ(p.m.ssrc, 0u);

    // max_delay_ms takes a signed value, and enabled yes reads as 1.
    p = parse("packet_reordering\nenabled yes\nmax_delay_ms -5\nstream_timeout_ms 250");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_PACKET_REORDERING);
    EXPECT_EQ(p.m.enabled, 1);
    EXPECT_EQ(p.m.max_delay_ms, -5);
    EXPECT_EQ(p.m.stream_timeout_ms, 250);
    EXPECT_TRUE(p.m.max_delay_ms_present && p.m.stream_timeout_ms_present);

    p = parse("packet_reordering\nmax_delay_ms 100");  // no "enabled": off
    EXPECT_EQ(p.m.enabled, 0);

    // auto_tune no reads as 2, since 0 is what an absent word gives, as with enabled above.
    // flow_id takes a full 64-bit hex value, and clear_flow_id is a bare key with no value.
    p = parse("packet_pacing\nbit_rate 2000000\nauto_tune no\nmax_bit_rate 80000000\nflow_id 123456789abcdef0\n"
              "clear_flow_id");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_PACKET_PACING);
    EXPECT_EQ(p.m.bit_rate, 2000000u);
    EXPECT_EQ(p.m.auto_tune, 2);
    EXPECT_EQ(p.m.max_bit_rate, 80000000u);
    EXPECT_EQ(p.m.flow_id, 0x123456789abcdef0u);
    EXPECT_TRUE(p.m.bit_rate_present && p.m.max_bit_rate_present && p.m.flow_id_present && p.m.clear_flow_id);
    EXPECT_TRUE(p.errors.empty());

    // The path comes from the message line itself, as a pointer and length into the text; the next
    // line does not change it.
    p = parse("record_output_rtp capture.rtp\nignored line");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_RECORD_OUTPUT_RTP);
    EXPECT_EQ(std::string(p.m.path, p.m.path_length), "capture.rtp");
    // With no path after the message name, path stays null.
    p = parse("record_output_rtp");
    EXPECT_EQ(p.m.path, nullptr);

    p = parse("encoder_hint\npacket_loss 25\nextra_inter_frame_spacing 3");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_ENCODER_HINT);
    EXPECT_EQ(p.m.packet_loss, 25u);
    EXPECT_EQ(p.m.extra_inter_frame_spacing, 3u);

    // A word other than yes or no reads as 3, and mask accepts hex digits in either case.
    p = parse("trace\nenabled maybe\nmask fF");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_TRACE);
    EXPECT_EQ(p.m.enabled, 3);
    EXPECT_EQ(p.m.mask, 0xffu);

    // ssrc is hex here too, while packet_index is read as a decimal count wider than 32 bits.
    p = parse("srtp_configure\nssrc 1234\nprofile SRTP_AEAD_AES_256_GCM\nroc 7\npacket_index 4294967301");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_SRTP_CONFIGURE);
    EXPECT_EQ(p.m.ssrc, 0x1234u);
    EXPECT_EQ(p.m.profile, MF_RTP_MUXER_SRTP_AEAD_AES_256_GCM);
    EXPECT_EQ(p.m.roc, 7u);
    EXPECT_EQ(p.m.packet_index, 4294967301u);

    p = parse("srtp_reset\nssrc zz");  // later lines are not read
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_SRTP_RESET);
    EXPECT_TRUE(p.errors.empty());

    // channel_number is decimal; 16385 is inside its 16-bit range, while 65536 is refused below.
    p = parse("turn_data\nchannel_number 16385");
    EXPECT_EQ(p.kind, MF_RTP_MUXER_MESSAGE_TURN_DATA);
    EXPECT_EQ(p.m.channel_number, 16385);
    EXPECT_TRUE(p.m.channel_number_present);
}

TEST(RtpMuxerMessage, ProfileWords)
{
    // Each profile word maps to its own value; a word in the wrong case gives OTHER, and an empty
    // word gives NO_VALUE.
    const std::pair<const char*, mf_rtp_muxer_srtp_configure_profile_t> cases[] = {
        {"SRTP_NONE", MF_RTP_MUXER_SRTP_NONE},
        {"SRTP_AES_128_CM_SHA1_80", MF_RTP_MUXER_SRTP_AES_128_CM_SHA1_80},
        {"SRTP_AES_128_CM_SHA1_32", MF_RTP_MUXER_SRTP_AES_128_CM_SHA1_32},
        {"SRTP_AES_256_CM_SHA1_80", MF_RTP_MUXER_SRTP_AES_256_CM_SHA1_80},
        {"SRTP_AES_256_CM_SHA1_32", MF_RTP_MUXER_SRTP_AES_256_CM_SHA1_32},
        {"SRTP_AES_NULL_SHA1_80", MF_RTP_MUXER_SRTP_AES_NULL_SHA1_80},
        {"SRTP_AES_NULL_SHA1_32", MF_RTP_MUXER_SRTP_AES_NULL_SHA1_32},
        {"SRTP_AEAD_AES_128_GCM", MF_RTP_MUXER_SRTP_AEAD_AES_128_GCM},
        {"SRTP_AEAD_AES_256_GCM", MF_RTP_MUXER_SRTP_AEAD_AES_256_GCM},
        {"srtp_aead_aes_256_gcm", MF_RTP_MUXER_SRTP_OTHER},  // keys and words are exact
        {"", MF_RTP_MUXER_SRTP_NO_VALUE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(std::string("srtp_configure\nprofile ") + c.first).m.profile, c.second) << c.first;
}

TEST(RtpMuxerMessage, ErrorsAreReportedAndTheRestIsStillParsed)
{
    struct error_case
    {
        const char* text;
        std::vector<std::string> errors;
    };
    // Each case lists the exact error texts in the order they are reported. The cases cover values
    // too wide for their field (nine hex digits for ssrc, seventeen for flow_id, 2^32 for roc,
    // 65536 for channel_number), wrong signs and number forms, keys in the wrong case, unknown
    // keys and unknown message names.
    const error_case cases[] = {
        {"add_substream\nssrc 1g", {"Unable to parse 1g for parameter add_substream.ssrc"}},
        {"add_substream\nssrc 100000000", {"Unable to parse 100000000 for parameter add_substream.ssrc"}},
        {"remove_substream\nSSRC 1", {"Unrecognised parameter SSRC in remove_substream to rtp_muxer."}},
        {"packet_reordering\nmax_delay_ms x\nstream_timeout_ms 9", {"Unable to parse x for parameter packet_reordering.max_delay_ms"}},
        {"packet_pacing\nbit_rate -1\nflow_id 10000000000000000",
         {"Unable to parse -1 for parameter packet_pacing.bit_rate",
          "Unable to parse 10000000000000000 for parameter packet_pacing.flow_id"}},
        {"encoder_hint\npacket_loss 1.5", {"Unable to parse 1.5 for parameter encoder_hint.packet_loss"}},
        {"trace\nmask q", {"Unable to parse q for parameter trace.mask"}},
        {"srtp_configure\nroc 4294967296\nkey 00", {"Unable to parse 4294967296 for parameter srtp_configure.roc",
                                                   "Unrecognised parameter key in srtp_configure to rtp_muxer."}},
        {"turn_data\nchannel_number 65536", {"Unable to parse 65536 for parameter turn_data.channel_number"}},
        {"mux\nssrc 1", {"Unrecognised message mux to rtp_muxer."}},
    };
    for (const error_case& c : cases)
        EXPECT_EQ(parse(c.text).errors, c.errors) << c.text;

    // A value that fails to parse leaves its present flag clear, and the lines after it are still
    // parsed as normal.
    const parsed p = parse("packet_reordering\nmax_delay_ms x\nstream_timeout_ms 9");
    EXPECT_FALSE(p.m.max_delay_ms_present);
    EXPECT_TRUE(p.m.stream_timeout_ms_present);
    EXPECT_EQ(p.m.stream_timeout_ms, 9);
}

} // namespace
