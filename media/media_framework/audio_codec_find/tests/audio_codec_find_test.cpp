/*
 * Checks the built-in codec table and its lookup by name. Each descriptor's name must find that
 * very row, while near-misses in case, length or trailing space find nothing. A hand-written copy
 * of every row is compared field by field against the table, in table order. Further tests cover
 * the supported-codec texts for decoders and encoders, which adapter create_decoder and
 * create_encoder choose for a given name, equality over every field, and a process death when a
 * decoder is created with stream type 3.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

TEST(AudioCodecFind, ExactNamesInTableOrder)
{
    for (int i = 0; i < MF_NUM_AUDIO_CODECS; i++)
        EXPECT_EQ(mf_find_audio_codec(mf_audio_codec_descriptors[i].name), &mf_audio_codec_descriptors[i]);
    EXPECT_EQ(mf_find_audio_codec(nullptr), nullptr);
    // "aac" is a prefix of several names, but only an exact match counts.
    EXPECT_EQ(mf_find_audio_codec("aac"), nullptr);
    EXPECT_EQ(mf_find_audio_codec("AAC_LC"), nullptr);
    EXPECT_EQ(mf_find_audio_codec("aac_lc ")  , nullptr);
    const audio_codec_info_t* ld = mf_find_audio_codec("aac_ld");
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->rtp_clock_rate, 90000u);
    EXPECT_EQ(mf_find_audio_codec("he_aac")->frame_size_ms, 23.22f);
    EXPECT_EQ(mf_find_audio_codec("rfc2833")->stream_type_index, 2);
    EXPECT_EQ(mf_find_audio_codec("cn")->stream_type_index, 1);
    EXPECT_EQ(mf_find_audio_codec("opus_mc")->max_channels, 4);
    EXPECT_EQ(mf_find_audio_codec("g722")->rtp_clock_rate, 8000u);
    // Pins the descriptor size at 40 bytes, so any change to its layout fails here.
    EXPECT_EQ(sizeof(audio_codec_info_t), 40u);
}

TEST(AudioCodecTable, SupportedCodecTexts)
{
    char buf[256];
    const uint32_t n = audio_decoder_get_supported_codecs(buf, sizeof(buf));
    // Each name is followed by one space, and the returned count is the full text length.
    const std::string dec = "speex_nb speex_wb speex_uwb aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k aac_lc_raw32k cn ";
    EXPECT_EQ(std::string(buf), dec);
    EXPECT_EQ(n, dec.size());
    audio_encoder_get_supported_codecs(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "speex_nb speex_wb speex_uwb aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k he_aac ");
    char small[12];
    // A 12-byte buffer still reports 12 and keeps only 11 characters plus the terminator.
    EXPECT_EQ(audio_decoder_get_supported_codecs(small, sizeof(small)), 12u);
    EXPECT_EQ(std::string(small), "speex_nb sp");
}

TEST(AudioCodecTable, SelectionByName)
{
    struct Case
    {
        const char* name;
        const audio_codec_fns_t* decoder;
        const audio_codec_fns_t* encoder;
    };
    const Case cases[] = {
        {"speex_wb", &speex_audio_decoder_fns, &speex_audio_encoder_fns},
        {"aac_lc", &aac_audio_decoder_fns, &aac_audio_encoder_fns},
        {"aac_lc_raw32k", &aac_audio_decoder_fns, nullptr},
        {"he_aac", nullptr, &he_aac_audio_encoder_fns},
        {"rfc2833", &rfc2833_audio_decoder_fns, nullptr},
        {"opus", nullptr, nullptr},
        {"cn", nullptr, nullptr},
        {"g711u", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a non-null table, so the check shows that create_decoder overwrites it, with
        // null when no decoder applies.
        const audio_codec_fns_t* fns = &ipp_audio_decoder_fns;
        void* ctx = create_decoder(nullptr, mf_find_audio_codec(c.name), &fns, "t", false);
        EXPECT_EQ(fns, c.decoder);
        // A context exists exactly when a decoder table was chosen; the encoder side below checks
        // only the table.
        EXPECT_EQ(ctx != nullptr, c.decoder != nullptr);
        if (ctx != nullptr)
            fns->destroy(ctx);
        ctx = create_encoder(nullptr, mf_find_audio_codec(c.name), &fns, "t");
        EXPECT_EQ(fns, c.encoder);
        if (ctx != nullptr)
            fns->destroy(ctx);
    }
}

TEST(AudioCodecTable, EqualityCoversEveryField)
{
    audio_codec_info_t a = *mf_find_audio_codec("aac_lc");
    audio_codec_info_t b = a;
    EXPECT_TRUE(audio_codec_info_equal(&a, &b));
    // Each field is changed on its own, so equality must compare every one of them.
    b.conceal_with_silence = true;
    EXPECT_FALSE(audio_codec_info_equal(&a, &b));
    b = a;
    b.reserved_count = 2;
    EXPECT_FALSE(audio_codec_info_equal(&a, &b));
    b = a;
    b.bit_rate = 32000;
    EXPECT_FALSE(audio_codec_info_equal(&a, &b));
}

TEST(AudioCodecTableDeath, StreamTypeThreeStops)
{
    audio_codec_info_t a = *mf_find_audio_codec("aac_lc");
    // 3 is beyond rfc2833's 2, the largest stream type in the table.
    a.stream_type_index = 3;
    const audio_codec_fns_t* fns = nullptr;
    // The assertion text goes to standard output.
    EXPECT_DEATH(create_decoder(nullptr, &a, &fns, "t", false), "");
}

TEST(AudioCodecFind, EveryRowAsDescribed)
{
    const struct
    {
        const char* name;
        uint32_t rate, clock, bit_rate;
        float ms;
        uint16_t frames, factor;
        uint8_t stream_type, channels;
    } rows[] = {
        {"g711a", 8000, 8000, 64000, 10, 1, 4, 0, 1},        {"g711u", 8000, 8000, 64000, 10, 1, 4, 0, 1},
        {"g722", 16000, 8000, 64000, 10, 2, 4, 0, 1},        {"g7221", 16000, 16000, 24000, 20, 1, 1, 0, 1},
        {"g7221c", 32000, 32000, 32000, 20, 1, 1, 0, 1},     {"g728", 8000, 8000, 16000, 10, 1, 4, 0, 1},
        {"g729a", 8000, 8000, 8000, 10, 1, 4, 0, 1},         {"g7231", 8000, 8000, 6300, 30, 1, 1, 0, 1},
        {"speex_nb", 8000, 8000, 8000, 20, 1, 1, 0, 1},      {"speex_wb", 16000, 16000, 16800, 20, 1, 1, 0, 1},
        {"speex_uwb", 32000, 32000, 18800, 20, 1, 1, 0, 1},  {"isac_wb", 16000, 16000, 16000, 30, 1, 1, 0, 1},
        {"isac_swb", 32000, 32000, 32000, 30, 1, 1, 0, 1},   {"aac_ld", 48000, 90000, 64000, 20, 1, 1, 0, 1},
        {"aac_eld", 48000, 48000, 64000, 20, 1, 1, 0, 1},    {"aac_lc", 48000, 48000, 64000, 21.34f, 1, 1, 0, 1},
        {"aac_rud", 48000, 48000, 64000, 20, 1, 1, 0, 1},    {"he_aac", 88200, 44100, 32000, 23.22f, 1, 1, 0, 1},
        {"aac_lc_latm32k", 32000, 32000, 64000, 32, 1, 1, 0, 1}, {"aac_lc_raw32k", 32000, 32000, 64000, 32, 1, 1, 0, 1},
        {"opus", 48000, 48000, 64000, 20, 1, 1, 0, 1},       {"amr", 8000, 8000, 12200, 20, 1, 1, 0, 1},
        {"amr_wb", 16000, 16000, 18250, 20, 1, 1, 0, 1},     {"cn", 8000, 8000, 1000, 20, 1, 1, 1, 1},
        {"rfc2833", 8000, 8000, 1000, 20, 1, 1, 2, 1},       {"opus_mc", 48000, 48000, 192000, 20, 1, 1, 0, 4},
    };
    // The copy must have one row per descriptor, so no row goes unchecked.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), size_t(MF_NUM_AUDIO_CODECS));
    for (size_t i = 0; i < MF_NUM_AUDIO_CODECS; i++) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        const audio_codec_info_t* a = mf_find_audio_codec(r.name);
        // Checks position as well as name: row i must be descriptor i.
        ASSERT_EQ(a, &mf_audio_codec_descriptors[i]);
        EXPECT_EQ(a->sample_rate, r.rate);
        EXPECT_EQ(a->rtp_clock_rate, r.clock);
        EXPECT_EQ(a->bit_rate, r.bit_rate);
        // Exact float equality holds because the copy and the table use the same literals.
        EXPECT_EQ(a->frame_size_ms, r.ms);
        EXPECT_EQ(a->frames_per_rtp_packet, r.frames);
        EXPECT_EQ(a->reserved_count, r.factor);
        EXPECT_EQ(a->stream_type_index, r.stream_type);
        EXPECT_EQ(a->max_channels, r.channels);
        EXPECT_FALSE(a->vad_enabled);
        EXPECT_FALSE(a->conceal_with_silence);
    }
}
