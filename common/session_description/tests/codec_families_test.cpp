/*
 * Table-driven tests of each codec family's fmtp handling. Each row builds a fresh codec by name
 * with makeCodec, applies an fmtp line with applyFmtp and compares both the success flag and the
 * text fmtpOf writes back, so a row also shows what survives a refused line. Other tests set the
 * codec's fields directly to check what the writer derives, or reach the family object through
 * MediaCodecInternal::getCodec for offer/answer matching and answer shaping. Tests that check
 * printed warnings redirect stdout around the call and compare the text.
 */
#include "common/session_description/h264_levels.h"
#include "common/session_description/h265_levels.h"
#include "common/session_description/media_codec.h"
#include "common/session_description/media_codec_internal.h"
#include "fmtp_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
// One row: the codec name, the fmtp items, whether applyFmtp reported success for them, and
// fmtpOf's text afterwards, which is checked even when the line was refused.
struct FamilyCase
{
    const char* codec;
    const char* input;     // fmtp items, applied in order
    bool accepted;         // every item accepted
    const char* expected;  // getParameters afterwards
};

// A new codec per row, so no parameter carries over from one row to the next; the codec name and
// input are streamed into each failure so a failing row can be found.
void runCases(const FamilyCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const FamilyCase& c = cases[i];
        MediaCodec* codec = makeCodec(c.codec);
        EXPECT_EQ(applyFmtp(codec, c.input), c.accepted) << c.codec << " '" << c.input << "'";
        EXPECT_EQ(fmtpOf(codec), c.expected) << c.codec << " '" << c.input << "'";
        MediaCodec::free(codec);
    }
}

// Takes a plain function pointer, so callers pass captureless lambdas and reach their codec
// through a static variable.
std::string captureStdout(void (*action)())
{
    testing::internal::CaptureStdout();
    action();
    // Flushes before reading the capture so text still in the stdio buffer is counted.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Both codecs come from the same name with their own fmtp lines; a refused line fails the test
// through EXPECT_TRUE, but matching still runs on what was kept.
bool matches(const char* name, const char* localFmtp, const char* remoteFmtp)
{
    MediaCodec* local = makeCodec(name);
    MediaCodec* remote = makeCodec(name);
    EXPECT_TRUE(applyFmtp(local, localFmtp));
    EXPECT_TRUE(applyFmtp(remote, remoteFmtp));
    // The local codec's family decides, chosen by its codec field.
    bool result = MediaCodecInternal::getCodec(local->codec)->matchesForOfferAnswer(local, remote);
    MediaCodec::free(local);
    MediaCodec::free(remote);
    return result;
}

// Returns the local codec's fmtp text after its family has changed it in place to answer the
// offered codec.
std::string answered(const char* name, const char* localFmtp, const char* offeredFmtp)
{
    MediaCodec* local = makeCodec(name);
    MediaCodec* offered = makeCodec(name);
    EXPECT_TRUE(applyFmtp(local, localFmtp));
    EXPECT_TRUE(applyFmtp(offered, offeredFmtp));
    // Only the local codec is changed; the offered one is just read and then freed.
    MediaCodecInternal::getCodec(local->codec)->modifyToAnswerOffer(local, offered);
    std::string result = fmtpOf(local);
    MediaCodec::free(local);
    MediaCodec::free(offered);
    return result;
}
}  // namespace

// The name and its length are given for each side. "SizeLength" and "sizelength" both have length
// 10 and are equal ignoring case. A 9-character name never equals a 10-character one, and equal
// lengths with a different last letter differ.
TEST(CodecFamilies, ParameterNamesIgnoreCaseButNotLength)
{
    EXPECT_TRUE(MediaCodecInternal::testParameter("SizeLength", 10, "sizelength", 10));
    EXPECT_FALSE(MediaCodecInternal::testParameter("sizelengt", 9, "sizelength", 10));
    EXPECT_FALSE(MediaCodecInternal::testParameter("sizelength", 10, "sizelengtx", 10));
}

// A refused item leaves the family default in place, as the G729 rows show with "annexb=yes".
// mpeg4-generic refuses "mode=aac-hbr" but takes "MODE=AAC-hbr", so names ignore case while values
// keep it. Opus accepts maxaveragebitrate 5000 and 510001 but writes neither, while 6000 is kept.
TEST(CodecFamilies, Audio)
{
    // telephone-event rows: "0-15,16" and "0-255" are accepted but write only "0-15", while a lone
    // 17 and the range "0-256" are refused. A reversed range such as "5-3" is accepted and leaves
    // no events. Speex "cng=on;cng=off" ends empty because the later item wins.
    const FamilyCase cases[] = {
        // G.729
        {"G729", "", true, "annexb=yes"},
        {"G729", "annexb=no", true, "annexb=no"},
        {"G729", "ANNEXB=yes", true, "annexb=yes"},
        {"G729", "annexb=maybe", false, "annexb=yes"},
        {"G729", "annexc=yes", false, "annexb=yes"},
        // G.722.1
        {"G7221", "", true, "bitrate=0"},
        {"G7221", "bitrate=24000", true, "bitrate=24000"},
        {"G7221", "bitrate=24k", false, "bitrate=0"},
        // AAC, MP4A-LATM
        {"MP4A-LATM", "", true, "profile-level-id=30;object=0"},
        {"MP4A-LATM", "profile-level-id=24;object=2;cpresent=0;config=400026103fc0", true,
         "profile-level-id=24;config=400026103fc0;object=2;cpresent=0"},
        {"MP4A-LATM", "cpresent=2", false, "profile-level-id=30;object=0"},
        {"MP4A-LATM", "cpresent=00", false, "profile-level-id=30;object=0"},
        {"MP4A-LATM", "sbr-enabled=1;bitrate=64000;ptime=20", true,
         "profile-level-id=30;bitrate=64000;ptime=20;object=0;SBR-enabled=1"},
        {"MP4A-LATM", "streamtype=5", false, "profile-level-id=30;object=0"},
        {"MP4A-LATM", "config=4000261", false, "profile-level-id=30;object=0"},
        {"MP4A-LATM", "config=00112233445566778899aabbcc", false, "profile-level-id=30;object=0"},
        // AAC, mpeg4-generic
        {"mpeg4-generic",
         "streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1190;SizeLength=13;IndexLength=3;"
         "indexDeltaLength=3;constantDuration=1024",
         true,
         "profile-level-id=15;config=1190;streamtype=5;mode=AAC-hbr;sizeLength=13;indexLength=3;"
         "indexDeltaLength=3;constantDuration=1024"},
        {"mpeg4-generic", "mode=aac-hbr", false, "profile-level-id=30"},
        {"mpeg4-generic", "MODE=AAC-hbr", true, "profile-level-id=30;mode=AAC-hbr"},
        {"mpeg4-generic", "sizelength=13", true, "profile-level-id=30;sizeLength=13"},
        {"mpeg4-generic", "sizeLength=13", true, "profile-level-id=30;sizeLength=13"},
        {"mpeg4-generic", "object=2;whatever=1", true, "profile-level-id=30"},
        // Speex
        {"speex", "", true, ""},
        {"speex", "vbr=on;cng=on;mode=any", true, "vbr=on;cng=on"},
        {"speex", "vbr=vad", true, "vbr=vad"},
        {"speex", "vbr=on;vbr=maybe", false, "vbr=on"},
        {"speex", "cng=on;cng=perhaps", true, "cng=on"},
        {"speex", "cng=on;cng=off", true, ""},
        // iSAC: the peer's rates are not kept
        {"isac", "maxbitrate=32000;ibitrate=20000", true, ""},
        {"isac", "bitrate=1", false, ""},
        // Opus
        {"opus", "", true, ""},
        {"opus", "maxaveragebitrate=5000", true, ""},
        {"opus", "maxaveragebitrate=6000", true, "maxaveragebitrate=6000"},
        {"opus", "maxaveragebitrate=510001", true, ""},
        {"opus", "stereo=true", true, ""},
        {"opus", "stereo=1;sprop-stereo=1;useinbandfec=1;usedtx=1;cbr=1", true,
         "stereo=1;sprop-stereo=1;cbr=1;useinbandfec=1;usedtx=1"},
        // Parameters of other stacks are skipped and the rest of the line still counts.
        {"opus", "minptime=10", true, ""},
        {"opus", "minptime=10;useinbandfec=1", true, "useinbandfec=1"},
        {"opus", "useinbandfec=1;x-other=7;usedtx=1", true, "useinbandfec=1;usedtx=1"},
        {"opus", "maxplaybackrate=16000;sprop-maxcapturerate=16000", true,
         "maxplaybackrate=16000;sprop-maxcapturerate=16000"},
        // telephone-event: any name, the value is the event list
        {"telephone-event", "", true, "0-15"},
        {"telephone-event", "0-15", true, "0-15"},
        {"telephone-event", "0-15,16", true, "0-15"},
        {"telephone-event", "0-255", true, "0-15"},
        {"telephone-event", "events=0,2,15", true, "0,2,15"},
        {"telephone-event", "0-4,10", true, "0-4,10"},
        {"telephone-event", "0,,1", true, "0-1"},
        {"telephone-event", "5-3", true, ""},
        {"telephone-event", "17", false, ""},
        {"telephone-event", "0-256", false, ""},
        {"telephone-event", "a", false, ""},
        // An empty number in a range reads as 0.
        {"telephone-event", "1-", true, ""},
        {"telephone-event", "-3", true, "0-3"},
    };
    // The array size divided by one row's size gives the row count.
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The default mask 0xFFFF has one bit for each event 0 to 15. A null value clears the mask to 0
// but leaves hasEvents true. The writer prints nothing only once hasEvents is cleared by hand.
TEST(CodecFamilies, DtmfMaskAndMissingValue)
{
    MediaCodec* codec = makeCodec("telephone-event");
    EXPECT_EQ(codec->dtmf.eventMask, 0xFFFF);
    // An empty name of length 0 is accepted, because telephone-event takes any name and reads only
    // the value.
    EXPECT_TRUE(codec->setParameter("", 0, "0-15", 4));
    EXPECT_EQ(codec->dtmf.eventMask, 0xFFFF);
    EXPECT_TRUE(codec->setParameter("", 0, nullptr, 0));
    EXPECT_EQ(codec->dtmf.eventMask, 0);
    EXPECT_TRUE(codec->dtmf.hasEvents);
    codec->dtmf.hasEvents = false;
    // With hasEvents false the writer writes no event list, whatever the mask holds.
    EXPECT_EQ(fmtpOf(codec), "");
    MediaCodec::free(codec);
}

// H.261 accepts "d=1" but does not write it back. H263-2000 refuses a custom size with two numbers
// instead of three. X-BW accepts "mtu=ENABLED" but reads it as disabled, so only the exact
// lower-case value enables. X-H264UC accepts packetization-mode 2 yet writes mode 1, and refuses
// 3. H.265 refuses level-id 94, which is not three times a table level, and its writer prints
// "max-lsr=0;max-lps=0" when no level was read.
TEST(CodecFamilies, Video)
{
    const FamilyCase cases[] = {
        // H.261
        {"H261", "qcif=1;cif=2;d=1;maxbr=3000", true, "qcif=1;cif=2;maxbr=3000"},
        {"H261", "qcif=256", false, ""},
        {"H261", "sqcif=1", false, ""},
        // H.263
        {"H263", "", true, ""},
        {"H263-1998", "sqcif=1;qcif=1;cif=2;cif4=3;cif16=4;custom=640,480,1;maxbr=1000", true,
         "sqcif=1;qcif=1;cif=2;cif4=3;cif16=4;custom=640,480,1;maxBr=1000"},
        {"H263-2000", "custom=640,480", false, ""},
        {"H263", "custom=640,x,1", false, ""},
        {"H263", "profile=0", false, ""},
        // VP8, VP9, AV1
        {"VP8", "max-fs=3600;max-fr=30", true, "max-fs=3600;max-fr=30"},
        {"VP8", "profile-id=0", false, ""},
        {"VP9", "", true, "profile-id=0"},
        {"VP9", "profile-id=2;max-fr=60", true, "profile-id=2;max-fr=60"},
        {"VP9", "profile-id=4", false, "profile-id=0"},
        {"AV1", "", true, "profile=0;level-idx=0"},
        {"AV1", "profile=1;level-idx=8;tier=1", true, "profile=1;level-idx=8;tier=1"},
        {"AV1", "level-idx=64", false, "profile=0;level-idx=0"},
        {"AV1", "profile=4", false, "profile=0;level-idx=0"},
        // x-ulpfecuc
        {"x-ulpfecuc", "", true, "feedback=0"},
        {"x-ulpfecuc", "max_esel=1400;max_n=255;m=8;multi_ssrc=1;fec_order=srtp_fec;non_seq=1;feedback=1", true,
         "feedback=1;max_esel=1400;max_n=255;m=8;multi_ssrc=1;FEC_ORDER=SRTP_FEC;non_seq=1"},
        {"x-ulpfecuc", "FEC_ORDER=FEC_SRTP", true, "feedback=0;FEC_ORDER=FEC_SRTP"},
        {"x-ulpfecuc", "fec_order=OTHER", false, "feedback=0"},
        {"x-ulpfecuc", "unknown=1", false, "feedback=0"},
        // X-BW
        {"X-BW", "", true, "mtu=disabled"},
        {"X-BW", "mtu=enabled", true, "mtu=enabled"},
        {"X-BW", "mtu=ENABLED", true, "mtu=disabled"},
        {"X-BW", "other=1", false, "mtu=disabled"},
        // H.264 UC: always mode 1 and NI-TC
        {"X-H264UC", "packetization-mode=2;anything=1", true, "packetization-mode=1;mst-mode=NI-TC"},
        {"X-H264UC", "packetization-mode=3", false, "packetization-mode=1;mst-mode=NI-TC"},
        // H.265
        {"H265", "level-id=93", true, "level-id=93"},
        {"H265", "level-id=94", false, "max-lsr=0;max-lps=0"},
        {"H265", "level-id=93;max-lsr=40000000", true, "level-id=93;max-lsr=40000000"},
        {"H265", "level-id=186;max-br=50000;max-lps=35651585;packetization-mode=1;profile-space=1", true,
         "level-id=186;max-lps=35651585;max-br=50000;profile-space=1;packetization-mode=1"},
        {"H265", "max-lps=1000;max-lsr=1000", true, "max-lsr=1000;max-lps=1000"},
        {"H265", "max-fps=30", false, "max-lsr=0;max-lps=0"},
        {"H265", "max-br=4294968", false, "max-lsr=0;max-lps=0"},
    };
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// max-br=14000 is dropped and 14001 kept under 42e01f, so for that level a max-br is written only
// above 14000. Parameters such as sprop-parameter-sets are accepted but never written back. In
// "packetization-mode=1;packetization-mode=3" the first item is kept and the second refused, so
// items apply in order and a refusal does not undo earlier ones.
TEST(CodecFamilies, H264)
{
    const FamilyCase cases[] = {
        // profile_idc is a hexadecimal byte: either case is read and written back as it came.
        {"H264", "profile-level-id=42e01f", true, "profile-level-id=42e01f"},
        {"H264", "profile-level-id=42E01F", true, "profile-level-id=42E01F"},
        {"H264", "profile-level-id=4d001f", true, "profile-level-id=4d001f"},
        {"H264", "profile-level-id=64001f", true, "profile-level-id=64001f"},
        {"H264", "profile-level-id=f4001F", true, "profile-level-id=f4001F"},
        {"H264", "profile-level-id=7a0028;max-br=60001", true, "profile-level-id=7a0028;max-br=60001"},
        // Without a profile-level-id read (or refused) none is invented.
        {"H264", "profile-level-id=42e01", false, ""},
        {"H264", "profile-level-id=42e00b", true, "profile-level-id=42e00b"},
        {"H264", "profile-level-id=42e00e", false, ""},
        {"H264", "profile-level-id=64g01f", false, ""},
        {"H264", "profile-level-id=65001f", false, ""},
        {"H264", "profile-level-id=640034", true, "profile-level-id=640034"},
        {"H264", "profile-level-id=42e01f;max-br=14000", true, "profile-level-id=42e01f"},
        {"H264", "profile-level-id=42e01f;max-br=14001", true, "profile-level-id=42e01f;max-br=14001"},
        {"H264", "profile-level-id=42e01f;max-mbps=245760;max-fs=8192", true,
         "profile-level-id=42e01f;max-mbps=245760;max-fs=8192"},
        {"H264",
         "profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1;max-smbps=1;max-fps=3000;"
         "uc-mode=1;mst-mode=ni-tc;sar-supported=16;x-google-start-bitrate=800;x-google-max-bitrate=2000",
         true,
         "profile-level-id=42e01f;level-asymmetry-allowed=1;max-smbps=1;max-fps=3000;packetization-mode=1;"
         "uc-mode=1;mst-mode=NI-TC;sar-supported=16;x-google-start-bitrate=800;x-google-max-bitrate=2000"},
        {"H264", "sprop-parameter-sets=Z0IACpZTBYmI,aMljiA==;redundant-pic-cap=0;parameter-add=1", true, ""},
        {"H264", "sprop-interleaving-depth=1;sprop-deint-buf-req=1;dein-buf-cap=1;sprop-init-buf-time=1;"
                 "sprop-max-don-diff=1;sif=1;cif=1;qcif=1;bitrate=1",
         true, ""},
        {"H264", "max-rcmd-nalu-size=abc;sar-supported=x", true, ""},
        {"H264", "level-asymmetry-allowed=2", false, ""},
        {"H264", "packetization-mode=1;packetization-mode=3", false, "packetization-mode=1"},
        {"H264", "uc-mode=2", false, ""},
        {"H264", "mst-mode=XX", false, ""},
        {"H264", "max-br=3579140", false, ""},
        {"H264", "max-fs=-1", false, ""},
        {"H264", "unknown=1", false, ""},
        // Limits without a profile-level-id are measured against level 1, the default a peer assumes.
        {"H264", "max-mbps=40500;max-fs=1620", true, "max-mbps=40500;max-fs=1620"},
    };
    runCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(CodecFamilies, H264LevelIsDerivedFromTheLimits)
{
    MediaCodec* codec = makeCodec("H264");
    codec->h264.profile = MediaCodecH264Params::PROFILE_BASELINE;
    codec->h264.constraints = 0x80;
    codec->h264.maxMbps = 248280;
    codec->h264.maxFs = 8276;
    codec->h264.maxCpb = 4000;
    codec->h264.maxDpb = 4752;
    codec->h264.maxBr = 4000000;
    EXPECT_EQ(fmtpOf(codec),
              "profile-level-id=428014;max-mbps=248280;max-fs=8276;max-cpb=4000;max-dpb=4752;max-br=3333");

    // Every limit at or above level 5.2.
    codec->h264.maxMbps = 3000000;
    codec->h264.maxFs = 36864;
    codec->h264.maxDpb = 184320;
    codec->h264.maxBr = 240000 * 1200u;
    codec->h264.maxCpb = 240000;
    EXPECT_EQ(fmtpOf(codec), "profile-level-id=428034;max-mbps=3000000");

    // A profile the writer does not know prints "XX" in place of the profile byte, while the
    // constraint and level bytes are still written.
    codec->h264.profile = 9;
    EXPECT_EQ(fmtpOf(codec).substr(0, 23), "profile-level-id=XX8034");
    // An unknown mstMode value still produces a mst-mode item.
    codec->h264.mstMode = 7;
    EXPECT_NE(fmtpOf(codec).find(";mst-mode="), std::string::npos);
    MediaCodec::free(codec);
}

// Row 0 is level 10 and row 12 is level 62. A level-id of three times a row's level is accepted
// and written back unchanged, so level 10 gives "level-id=30". Reading level-id=93 also fills
// maxLps and maxLsr with that level's limits.
TEST(CodecFamilies, H265LevelTable)
{
    const H265LevelRow* table = h265_level_table();
    EXPECT_EQ(table[0].level, 10u);
    EXPECT_EQ(table[0].maxLumaPs, 36864u);
    EXPECT_EQ(table[0].maxLumaSr, 552960u);
    EXPECT_EQ(table[12].level, 62u);
    EXPECT_EQ(table[12].maxLumaPs, 35651584u);
    EXPECT_EQ(table[12].maxLumaSr, 4278190080u);
    for (uint32_t i = 0; i < H265_LEVEL_COUNT; ++i)
    {
        MediaCodec* codec = makeCodec("H265");
        std::string levelId = std::to_string(table[i].level * 3);
        ASSERT_TRUE(codec->setParameter("level-id", 8, levelId.data(), levelId.size()));
        EXPECT_EQ(fmtpOf(codec), "level-id=" + levelId);
        MediaCodec::free(codec);
    }
    MediaCodec* codec = makeCodec("H265");
    ASSERT_TRUE(applyFmtp(codec, "level-id=93"));
    EXPECT_EQ(codec->h265.maxLps, 983040u);
    EXPECT_EQ(codec->h265.maxLsr, 33177600u);
    MediaCodec::free(codec);
}

// G.722.1 bitrates and MP4A-LATM objects must be equal to match, while mpeg4-generic matches
// despite different streamtypes. H.264 matches across levels of one profile, but not across
// packetization modes or profiles. An X-H264UC codec with no fmtp matches a peer in mode 1 only.
// Opus matches whatever the parameters.
TEST(CodecFamilies, OfferAnswerMatching)
{
    EXPECT_TRUE(matches("G7221", "bitrate=24000", "bitrate=24000"));
    EXPECT_FALSE(matches("G7221", "bitrate=24000", "bitrate=32000"));
    EXPECT_TRUE(matches("MP4A-LATM", "object=2", "object=2"));
    EXPECT_FALSE(matches("MP4A-LATM", "object=2", "object=5"));
    EXPECT_TRUE(matches("mpeg4-generic", "streamtype=5", "streamtype=4"));
    EXPECT_TRUE(matches("H264", "profile-level-id=42e01f;packetization-mode=1",
                        "profile-level-id=42e028;packetization-mode=1"));
    EXPECT_FALSE(matches("H264", "packetization-mode=1", "packetization-mode=0"));
    EXPECT_FALSE(matches("H264", "profile-level-id=42e01f", "profile-level-id=64001f"));
    EXPECT_TRUE(matches("X-H264UC", "", "packetization-mode=1"));
    EXPECT_FALSE(matches("X-H264UC", "", "packetization-mode=0"));
    EXPECT_FALSE(matches("H265", "packetization-mode=1", ""));
    EXPECT_TRUE(matches("opus", "stereo=1", ""));  // the base always matches

    // In the answer G.729 Annex B stays on only if both sides say yes. X-BW mtu is enabled only
    // when both the local codec and the offer enable it.
    EXPECT_EQ(answered("G729", "annexb=yes", "annexb=no"), "annexb=no");
    EXPECT_EQ(answered("G729", "annexb=no", "annexb=yes"), "annexb=no");
    EXPECT_EQ(answered("X-BW", "mtu=enabled", "mtu=disabled"), "mtu=disabled");
    EXPECT_EQ(answered("X-BW", "mtu=enabled", "mtu=enabled"), "mtu=enabled");
    EXPECT_EQ(answered("X-BW", "mtu=disabled", "mtu=enabled"), "mtu=disabled");
}

// An unknown name makes each family print its own warning naming the parameter. mpeg4-generic,
// x-ulpfecuc and X-H264UC print nothing: per the earlier rows, mpeg4-generic and X-H264UC accept
// unknown names, and x-ulpfecuc refuses them without printing.
TEST(CodecFamilies, UnknownNamesArePrintedByEachFamily)
{
    struct Case
    {
        const char* codec;
        const char* message;  // empty: refused silently or accepted
    };
    const Case cases[] = {
        {"G729", "Unknown g.729 FMTP parameter 'zz'\n"},
        {"G7221", "Unknown g.722.1 FMTP parameter 'zz'\n"},
        {"MP4A-LATM", "Unknown AAC FMTP parameter 'zz'\n"},
        {"mpeg4-generic", ""},
        {"speex", "Unknown Speex FMTP parameter 'zz'\n"},
        {"isac", "Unknown ISAC FMTP parameter 'zz'\n"},
        {"opus", "Unknown Opus FMTP parameter 'zz'\n"},
        {"H261", "Unknown H.261 FMTP parameter 'zz'\n"},
        {"H263", "Unknown H.263 FMTP parameter 'zz'\n"},
        {"H264", "Unknown H.264 parameter 'zz'\n"},
        {"H265", "Unknown H.265 parameter 'zz'\n"},
        {"VP8", "Unknown vp8 parameter 'zz'\n"},
        {"VP9", "Unknown vp9 parameter 'zz'\n"},
        {"AV1", "Unknown AV1 parameter 'zz'\n"},
        {"X-BW", "Unknown Bandwidth estimation FMTP parameter 'zz'\n"},
        {"x-ulpfecuc", ""},
        {"X-H264UC", ""},
    };
    for (const Case& c : cases)
    {
        // Static so the captureless lambda passed to captureStdout can reach it.
        static MediaCodec* codec;
        codec = makeCodec(c.codec);
        std::string printed = captureStdout([] { codec->setParameter("zz", 2, "1", 1); });
        EXPECT_EQ(printed, c.message) << c.codec;
        MediaCodec::free(codec);
    }
}

// Eleven custom sizes are given; the call still returns true for the eleventh, but only a warning
// is printed. customs[9] holding width 109 (100 + 9) shows the first ten are kept and the last is
// dropped.
TEST(CodecFamilies, H263KeepsTenCustomSizes)
{
    static MediaCodec* codec;
    codec = makeCodec("H263");
    std::string printed = captureStdout([] {
        for (uint32_t i = 0; i < 11; ++i)
        {
            std::string value = std::to_string(100 + i) + ",80,1";
            EXPECT_TRUE(codec->setParameter("custom", 6, value.data(), value.size()));
        }
    });
    EXPECT_EQ(printed, "Run out of custom resolution space for H.263\n");
    EXPECT_EQ(codec->h263.numCustoms, 10u);
    EXPECT_EQ(codec->h263.customs[9].width, 109u);
    MediaCodec::free(codec);
}
