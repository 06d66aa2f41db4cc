/*
 * Exercises MediaCodec through its public calls: allocation by static payload type, naming a codec
 * from text, parameters that arrive before the codec is named, cloning, default clock rates, audio
 * and video kinds, the engine name written by toDspCodec, and AV1 level lookup. Codecs are made
 * with allocate or the makeCodec helper and shaped with setCodec, setParameter or applyFmtp. They
 * are checked through their fields or through the fmtp text that fmtpOf renders, and every one is
 * released with MediaCodec::free. Parameters given before a family is named wait in
 * pendingParameters until setCodec names it, so the order setParameter then setCodec is itself
 * under test.
 */
#include "common/session_description/av1_levels.h"
#include "common/session_description/media_codec.h"
#include "common/session_description/media_codec_internal.h"
#include "common/session_description/session_description.h"
#include "fmtp_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MediaCodec, AllocateChoosesTheStaticPayloadType)
{
    // Expected state of a freshly allocated codec for one payload type; the last two rows show
    // that 96 and 255 get the unknown codec with zero rates.
    struct Case
    {
        uint8_t payloadType;
        MediaCodec::MEDIA_CODEC_CODEC codec;
        uint32_t clockRate;
        uint32_t channels;
        const char* name;
    };
    const Case cases[] = {
        {0, MediaCodec::MEDIA_CODEC_PCMU, 8000, 1, "PCMU"},
        {8, MediaCodec::MEDIA_CODEC_PCMA, 8000, 1, "PCMA"},
        {9, MediaCodec::MEDIA_CODEC_G722, 8000, 1, "G722"},
        {4, MediaCodec::MEDIA_CODEC_G723, 8000, 1, "G723"},
        {15, MediaCodec::MEDIA_CODEC_G728, 8000, 1, "G728"},
        {18, MediaCodec::MEDIA_CODEC_G729, 8000, 1, "G729"},
        {31, MediaCodec::MEDIA_CODEC_H261, 90000, 0, "H261"},
        {34, MediaCodec::MEDIA_CODEC_H263, 90000, 0, "H263"},
        {96, MediaCodec::MEDIA_CODEC_UNKNOWN, 0, 0, "unknown"},
        {255, MediaCodec::MEDIA_CODEC_UNKNOWN, 0, 0, "unknown"},
    };
    for (const Case& c : cases)
    {
        MediaCodec* codec = MediaCodec::allocate(c.payloadType);
        // The payload type is streamed as unsigned so a failure prints it as a number, not as a
        // raw uint8_t character.
        EXPECT_EQ(codec->codec, c.codec) << unsigned(c.payloadType);
        EXPECT_EQ(codec->clockRate, c.clockRate) << unsigned(c.payloadType);
        EXPECT_EQ(codec->channels, c.channels) << unsigned(c.payloadType);
        EXPECT_STREQ(codec->getCodecName(), c.name);
        EXPECT_EQ(codec->payloadType, c.payloadType);
        // A new codec is unlinked and has no feedback flags, whatever its type.
        EXPECT_EQ(codec->next, nullptr);
        EXPECT_EQ(codec->feedback, 0u);
        MediaCodec::free(codec);
    }
    // Payload type 18 also sets annexB in the G.729 block, a setting the table above cannot
    // express.
    MediaCodec* g729 = MediaCodec::allocate(18);
    EXPECT_TRUE(g729->g729.annexB);
    MediaCodec::free(g729);
}

TEST(MediaCodec, SetCodecByName)
{
    MediaCodec* codec = MediaCodec::allocate(96);
    // The name is matched over the length passed and without regard to case, so "h264" and "OPUS"
    // both resolve.
    EXPECT_TRUE(codec->setCodec("h264", 4));
    EXPECT_EQ(codec->codec, MediaCodec::MEDIA_CODEC_H264);
    EXPECT_EQ(codec->clockRate, 90000u);
    // A prefix of a known name is no match, yet setCodec still returns true and leaves the codec
    // UNKNOWN, so true means accepted, not recognised.
    EXPECT_TRUE(codec->setCodec("H26", 3));
    EXPECT_EQ(codec->codec, MediaCodec::MEDIA_CODEC_UNKNOWN);
    EXPECT_TRUE(codec->setCodec("OPUS", 4));
    EXPECT_EQ(codec->codec, MediaCodec::MEDIA_CODEC_OPUS);
    EXPECT_EQ(codec->clockRate, 48000u);
    // Codec 0 keeps clock rate and channels.
    codec->clockRate = 12345;
    codec->setCodec(MediaCodec::MEDIA_CODEC_UNKNOWN);
    EXPECT_EQ(codec->clockRate, 12345u);
    // Setting a static payload type derives the codec from it: 8 turns this dynamic codec into
    // PCMA.
    codec->setPayloadType(8);
    EXPECT_EQ(codec->codec, MediaCodec::MEDIA_CODEC_PCMA);
    EXPECT_EQ(codec->payloadType, 8);
    MediaCodec::free(codec);
}

TEST(MediaCodec, ParametersBeforeTheCodecIsNamedAreReplayed)
{
    MediaCodec* codec = MediaCodec::allocate(96);
    // No family is named yet, so neither pair can be parsed; both are queued, which gives a
    // pending count of 2.
    EXPECT_TRUE(codec->setParameter("packetization-mode", 18, "1", 1));
    EXPECT_TRUE(codec->setParameter("profile-level-id", 16, "42e01f", 6));
    EXPECT_EQ(codec->pendingParameters.size(), 2u);

    // A clone does not inherit the queue, so the pairs are applied only once, on the original.
    MediaCodec* copy = codec->clone();
    EXPECT_TRUE(copy->pendingParameters.empty());
    MediaCodec::free(copy);

    // Naming the family replays the queue and empties it.
    codec->setCodec("H264", 4);
    EXPECT_TRUE(codec->pendingParameters.empty());
    EXPECT_EQ(codec->h264.packetizationMode, 1u);
    // Neither pair sets maxFs directly; the test expects it to be derived from the replayed
    // profile-level-id.
    EXPECT_EQ(codec->h264.maxFs, 3600u);
    // profile-level-id is rendered first although it was queued second, so the output order comes
    // from the codec, not from arrival order.
    EXPECT_EQ(fmtpOf(codec), "profile-level-id=42e01f;packetization-mode=1");

    // Pairs kept for a codec that never gains a family are dropped.
    MediaCodec* plain = MediaCodec::allocate(97);
    plain->setParameter("foo", 3, "bar", 3);
    // CN gets no parameter family, so the queued foo=bar is discarded rather than kept, and
    // nothing is rendered.
    plain->setCodec("CN", 2);
    EXPECT_TRUE(plain->pendingParameters.empty());
    EXPECT_EQ(fmtpOf(plain), "");
    MediaCodec::free(plain);
    MediaCodec::free(codec);
}

TEST(MediaCodec, CloneCopiesTheFamilyBlock)
{
    // The test expects makeCodec to give payload type 96; custom, cif and maxbr fill the H.263
    // family block that the clone must carry.
    MediaCodec* codec = makeCodec("H263-1998");
    ASSERT_TRUE(applyFmtp(codec, "custom=800,600,2;cif=1;maxbr=5000"));
    codec->feedback = MediaCodec::FEEDBACK_NACK | MediaCodec::FEEDBACK_CCM_FIR;
    codec->numXCaps = 1;
    codec->xCaps[0] = {1, 2, 3, 29.5f};
    MediaCodec* copy = codec->clone();
    EXPECT_EQ(copy->codec, MediaCodec::MEDIA_CODEC_H263_1998);
    EXPECT_EQ(copy->payloadType, 96);
    EXPECT_EQ(copy->feedback, codec->feedback);
    EXPECT_EQ(copy->numXCaps, 1u);
    EXPECT_FLOAT_EQ(copy->xCaps[0].rate, 29.5f);
    // Comparing the rendered fmtp compares the whole family block without naming each field.
    EXPECT_EQ(fmtpOf(copy), fmtpOf(codec));
    // The copy is not linked into the source's list.
    EXPECT_EQ(copy->next, nullptr);
    MediaCodec::free(copy);
    MediaCodec::free(codec);
}

TEST(MediaCodec, DefaultParametersAndKinds)
{
    // Both outputs start at 1 so that H224 writing 0 channels is visible.
    uint32_t clockRate = 1;
    uint32_t channels = 1;
    EXPECT_TRUE(MediaCodec::getDefaultParameters(MediaCodec::MEDIA_CODEC_H224, &clockRate, &channels));
    EXPECT_EQ(clockRate, 4800u);
    EXPECT_EQ(channels, 0u);
    EXPECT_TRUE(MediaCodec::getDefaultParameters(MediaCodec::MEDIA_CODEC_G722, &clockRate, &channels));
    EXPECT_EQ(clockRate, 8000u);
    clockRate = 7;
    // A refused call leaves the outputs untouched: clockRate was set to 7 and is still 7 after
    // both refusals.
    EXPECT_FALSE(MediaCodec::getDefaultParameters(MediaCodec::MEDIA_CODEC_UNKNOWN, &clockRate, &channels));
    EXPECT_FALSE(MediaCodec::getDefaultParameters(static_cast<MediaCodec::MEDIA_CODEC_CODEC>(34), &clockRate, &channels));
    EXPECT_EQ(clockRate, 7u);

    EXPECT_TRUE(MediaCodec::isAudio(MediaCodec::MEDIA_CODEC_OPUS));
    EXPECT_FALSE(MediaCodec::isVideo(MediaCodec::MEDIA_CODEC_OPUS));
    EXPECT_TRUE(MediaCodec::isVideo(MediaCodec::MEDIA_CODEC_AV1));
    // X_BW is neither audio nor video, and an enum value of 200 is not audio either.
    EXPECT_FALSE(MediaCodec::isAudio(MediaCodec::MEDIA_CODEC_X_BW));
    EXPECT_FALSE(MediaCodec::isVideo(MediaCodec::MEDIA_CODEC_X_BW));
    EXPECT_FALSE(MediaCodec::isAudio(static_cast<MediaCodec::MEDIA_CODEC_CODEC>(200)));
}

namespace
{
struct DspCase
{
    const char* name;
    uint32_t clockRate;  // 0 = the default
    const char* fmtp;
    const char* expected;  // null = refused
};

// Builds the codec, applies the fmtp, asks toDspCodec for its name in a buffer of size bytes, and
// returns that name, or "<refused>" when toDspCodec returns false.
std::string dspName(const DspCase& c, uint32_t size)
{
    MediaCodec* codec = makeCodec(c.name);
    if (c.clockRate != 0)
        codec->clockRate = c.clockRate;
    EXPECT_TRUE(applyFmtp(codec, c.fmtp)) << c.name << " " << c.fmtp;
    char output[32];
    // The 'x' fill makes any byte toDspCodec writes stand apart from untouched memory.
    std::memset(output, 'x', sizeof(output));
    bool ok = codec->toDspCodec(output, size);
    // The codec is freed before the result string is built; the name is read from the local
    // buffer.
    MediaCodec::free(codec);
    return ok ? std::string(output) : std::string("<refused>");
}
}  // namespace

TEST(MediaCodec, EngineNames)
{
    // The name can depend on clock rate (G7221, speex, isac), on fmtp (MP4A-LATM object and sbr,
    // H264 profile) or on both; G723 is refused while G7231 maps.
    const DspCase cases[] = {
        {"PCMU", 0, "", "g711u"},
        {"PCMA", 0, "", "g711a"},
        {"G722", 0, "", "g722"},
        {"G723", 0, "", nullptr},
        {"G7231", 0, "", "g7231"},
        {"G728", 0, "", "g728"},
        {"G729", 0, "", "g729a"},
        {"G7221", 16000, "", "g7221"},
        {"G7221", 32000, "", "g7221c"},
        {"G7221", 48000, "", nullptr},
        {"MP4A-LATM", 0, "object=2", "aac_lc"},
        {"MP4A-LATM", 32000, "object=2", "aac_lc_latm32k"},
        {"MP4A-LATM", 32000, "object=2;profile-level-id=44", "he_aac"},
        {"MP4A-LATM", 0, "object=2;sbr-enabled=1", "he_aac"},
        {"MP4A-LATM", 0, "object=5", "he_aac"},
        {"MP4A-LATM", 0, "object=23", "aac_ld"},
        {"MP4A-LATM", 0, "object=39", "aac_eld"},
        {"MP4A-LATM", 0, "object=3", nullptr},
        {"mpeg4-generic", 0, "", "aac_rud"},
        {"speex", 8000, "", "speex_nb"},
        {"speex", 16000, "", "speex_wb"},
        {"speex", 32000, "", "speex_uwb"},
        {"speex", 44100, "", nullptr},
        {"isac", 16000, "", "isac_wb"},
        {"isac", 32000, "", "isac_swb"},
        {"isac", 8000, "", nullptr},
        {"opus", 0, "", "opus"},
        {"telephone-event", 0, "", "rfc2833"},
        {"CN", 0, "", "cn"},
        {"H261", 0, "", "h261"},
        {"H263", 0, "", "h263"},
        {"H263-1998", 0, "", "h263"},
        {"H263-2000", 0, "", "h263"},
        {"H264", 0, "profile-level-id=42e01f", "h264"},
        {"H264", 0, "profile-level-id=640028", "h264hp"},
        {"H264-SVC", 0, "profile-level-id=640028", "h264hp"},
        {"X-H264UC", 0, "", "h264uc"},
        {"x-ulpfecuc", 0, "", nullptr},
        {"H265", 0, "", "h265"},
        {"VP8", 0, "", "webm"},
        {"VP9", 0, "", "vp9"},
        {"x-rtvc1", 0, "", "rtv"},
        {"AV1", 0, "", "av1"},
        {"X-IO", 0, "", nullptr},
        {"google-data", 0, "", nullptr},
        {"orvel-whiteboard", 0, "", "o-wb"},
        {"X-BW", 0, "", nullptr},
        {"H224", 0, "", nullptr},
        {"nonsense", 0, "", nullptr},
    };
    // Every case uses a 32-byte buffer, larger than the longest expected name.
    for (const DspCase& c : cases)
        EXPECT_EQ(dspName(c, 32), c.expected != nullptr ? c.expected : "<refused>") << c.name << " " << c.fmtp;
}

TEST(MediaCodec, EngineNameNeverOverrunsTheBuffer)
{
    // An 8-byte buffer holds "g7221c"; below 8 bytes everything is refused.
    EXPECT_EQ(dspName({"G7221", 32000, "", nullptr}, 8), "g7221c");
    // "g711u" plus its terminator fits in 7 bytes, yet it is refused there, so the limit is not
    // just the name's length.
    EXPECT_EQ(dspName({"PCMU", 0, "", nullptr}, 7), "<refused>");
    // "aac_lc_latm32k" needs 15 bytes: refused in 14, written in 15.
    EXPECT_EQ(dspName({"MP4A-LATM", 32000, "object=2", nullptr}, 14), "<refused>");
    EXPECT_EQ(dspName({"MP4A-LATM", 32000, "object=2", nullptr}, 15), "aac_lc_latm32k");

    // The same codec built by hand, with the AAC object set directly instead of through fmtp.
    MediaCodec* codec = makeCodec("MP4A-LATM");
    codec->clockRate = 32000;
    codec->aac.object = 2;
    char output[16];
    std::memset(output, 'x', sizeof(output));
    // A size of 10 is below the 15 bytes the name needs while the real buffer is 16, so even a
    // partial write would show.
    EXPECT_FALSE(codec->toDspCodec(output, 10));
    for (char c : output)
        EXPECT_EQ(c, 'x');  // nothing written at all
    // A null output is refused even with a generous size.
    EXPECT_FALSE(codec->toDspCodec(nullptr, 32));
    MediaCodec::free(codec);
}

TEST(MediaCodec, Av1LevelParametersFollowTheSequenceLevelIndex)
{
    MediaCodec* codec = makeCodec("AV1");
    // level-idx carries the seq_level_idx; the level field holds major times ten plus minor, so
    // index 0 gives 20.
    ASSERT_TRUE(applyFmtp(codec, "level-idx=0"));
    const Av1LevelParameters* level = codec->getAv1LevelParameters();
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->level, 20u);
    EXPECT_EQ(level->maxPicSize, 147456u);
    EXPECT_EQ(level->maxHSize, 2048u);
    EXPECT_EQ(level->maxVSize, 1152u);
    EXPECT_EQ(level->maxDisplayRate, 4423680u);
    EXPECT_EQ(level->maxDecodeRate, 5529600u);

    // seq_level_idx 5 is level 3.1, 13 is 5.1, 23 is 7.3 (not in the table).
    ASSERT_TRUE(applyFmtp(codec, "level-idx=5"));
    // Each applyFmtp overwrites the index on the same codec, so the lookup follows the latest
    // value.
    ASSERT_NE(codec->getAv1LevelParameters(), nullptr);
    EXPECT_EQ(codec->getAv1LevelParameters()->level, 31u);
    ASSERT_TRUE(applyFmtp(codec, "level-idx=13"));
    EXPECT_EQ(codec->getAv1LevelParameters()->level, 51u);
    ASSERT_TRUE(applyFmtp(codec, "level-idx=23"));
    // An index with no table entry gives null rather than a nearby level.
    EXPECT_EQ(codec->getAv1LevelParameters(), nullptr);
    MediaCodec::free(codec);

    MediaCodec* vp9 = makeCodec("VP9");
    // A codec of another family has no AV1 level at all.
    EXPECT_EQ(vp9->getAv1LevelParameters(), nullptr);
    MediaCodec::free(vp9);
}
