#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

TEST(AudioCodecFind, ExactNamesInTableOrder)
{
    for (int i = 0; i < MF_NUM_AUDIO_CODECS; i++)
        EXPECT_EQ(mf_find_audio_codec(mf_audio_codec_descriptors[i].name), &mf_audio_codec_descriptors[i]);
    EXPECT_EQ(mf_find_audio_codec(nullptr), nullptr);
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
    EXPECT_EQ(sizeof(audio_codec_info_t), 40u);
}

TEST(AudioCodecTable, SupportedCodecTexts)
{
    char buf[256];
    const uint32_t n = audio_decoder_get_supported_codecs(buf, sizeof(buf));
    const std::string dec = "speex_nb speex_wb speex_uwb aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k aac_lc_raw32k cn ";
    EXPECT_EQ(std::string(buf), dec);
    EXPECT_EQ(n, dec.size());
    audio_encoder_get_supported_codecs(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "speex_nb speex_wb speex_uwb aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k he_aac ");
    char small[12];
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
        const audio_codec_fns_t* fns = &ipp_audio_decoder_fns;
        void* ctx = create_decoder(nullptr, mf_find_audio_codec(c.name), &fns, "t", false);
        EXPECT_EQ(fns, c.decoder);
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
    a.stream_type_index = 3;
    const audio_codec_fns_t* fns = nullptr;
    // The assertion text goes to standard output.
    EXPECT_DEATH(create_decoder(nullptr, &a, &fns, "t", false), "");
}
