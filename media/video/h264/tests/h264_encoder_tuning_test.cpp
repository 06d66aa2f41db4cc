// Tuning record of the encoder: creation values, presets by quality, the
// tune-string reader with its range checks, compatibility modes, pacing and
// the rounding tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/video/h264/h264_encoder_tuning.h"

namespace {

// Returns the tune state by value after clearing it whole, so every field not set here starts at
// zero or null. That includes custom_tune, the compatibility text and packet_builder. The
// builder-less pacing case relies on packet_builder being null.
h264_encoder_tune_state make_state(bool hp)
{
    h264_encoder_tune_state s;
    // The memset also zeroes padding bytes. The memcmp comparisons of whole tuning records later
    // depend on that.
    memset(&s, 0, sizeof(s));
    h264_encoder_tuning_init(&s.tune, hp);
    s.hp = hp;
    // The name is the prefix of every log line the state prints. The compatibility and range
    // checks look for lines that begin with "enc".
    s.name = "enc";
    return s;
}

// Media log lines printed while the block runs.
struct log_capture
{
    // The media log writes into this anonymous temporary file while the object lives. text() reads
    // the file back.
    FILE* file = tmpfile();
    log_capture()
    {
        // Logging is switched on before its printf output is pointed at the file, so lines printed
        // during the block land in the file.
        zq_media_log_enable(4, 4);
        zq_media_log_set_printf(true, file);
    }
    ~log_capture()
    {
        // Printing is turned off before the file is closed, so later log calls cannot write to a
        // closed FILE.
        zq_media_log_set_printf(false, nullptr);
        fclose(file);
    }
    std::string text()
    {
        // The flush pushes buffered lines into the file before rewind. The loop then gathers the
        // whole file in 512-byte chunks until fread returns 0.
        fflush(file);
        std::string out;
        rewind(file);
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
            out.append(buffer, n);
        return out;
    }
};

TEST(H264EncoderTuning, BaselineCreationIsPresetFiveWithOffsetZeroAndCheckThresholds)
{
    h264_encoder_tuning t;
    h264_encoder_tuning_init(&t, false);
    EXPECT_EQ(t.quality, 200);
    EXPECT_TRUE(t.autoq);
    EXPECT_EQ(t.superblock_size, 26);
    EXPECT_EQ(t.max_slice_size_bytes, 61440);
    EXPECT_EQ(t.max_bits_per_macroblock, 32768);
    EXPECT_EQ(t.lambda_lq, 93);
    EXPECT_EQ(t.global_thr_scale, 176);
    EXPECT_EQ(t.thr_4x4_chroma_lq, 5306);
    // Names that also occur inside longer names must still be found.
    EXPECT_EQ(t.i4_thr_mult, 20);
    EXPECT_EQ(t.i8_thr_mult, 14);
    EXPECT_EQ(t.skip_i4_thr_multiplier, 160);
    EXPECT_EQ(t.skip_i8_thr_multiplier, 420);
    EXPECT_TRUE(t.i4);
    EXPECT_FALSE(t.i8);
    EXPECT_FALSE(t.i8_pre_filter);
    EXPECT_FALSE(t.limit_ref);
    EXPECT_TRUE(t.chroma_correction);
    EXPECT_TRUE(t.chroma_i_pred_search);
    EXPECT_EQ(t.chroma_qp_index_offset, 0); // forced without the high-profile choice
    const int16_t checks[8] = {t.check_i4_sad_thr_p_mb_hq, t.check_i4_sad_thr_i_mb_hq, t.check_i4_sad_thr_p_mb_lq,
                               t.check_i4_sad_thr_i_mb_lq, t.check_i8_sad_thr_p_mb_hq, t.check_i8_sad_thr_i_mb_hq,
                               t.check_i8_sad_thr_p_mb_lq, t.check_i8_sad_thr_i_mb_lq};
    const int16_t expected[8] = {128, 64, 128, 64, 32, 8, 32, 8};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(checks[i], expected[i]) << i;
    EXPECT_EQ(t.mv_h_range, 96);
    EXPECT_EQ(t.mv_v_range, 48);
    EXPECT_EQ(t.slice_loop_parameter, 80);
    EXPECT_EQ(t.large_motion_threshold, 256);
    EXPECT_TRUE(t.passthrough_allowed);
    EXPECT_FALSE(t.chp_basic);
}

TEST(H264EncoderTuning, HighProfileCreationIsPresetTwo)
{
    h264_encoder_tuning t;
    h264_encoder_tuning_init(&t, true);
    EXPECT_TRUE(t.cabac);
    EXPECT_TRUE(t.i8);
    EXPECT_TRUE(t.tr8x8);
    EXPECT_EQ(t.chroma_qp_index_offset, 2);
    EXPECT_EQ(t.lambda_lq, 143);
    EXPECT_EQ(t.global_thr_scale, 152);
}

TEST(H264EncoderTuning, PresetChoiceByQuality)
{
    struct Case
    {
        int quality;
        bool hp;
        int preset;
    };
    // Read from the table, high profile gives preset 1 at 1000 and above, 2 from 190 to 999 and 3
    // from 100 to 189. It gives no preset (0) from 90 to 99 and preset 7 below 90. Baseline gives
    // 4 at 1200, 5 at 190, 6 from 100 to 189, 7 from 75 to 99, 8 from 50 to 74, 9 from 25 to 49,
    // and 10 below 25, negatives included.
    const Case cases[] = {
        {1000, true, 1}, {999, true, 2}, {190, true, 2}, {189, true, 3}, {100, true, 3}, {99, true, 0},
        {90, true, 0},   {89, true, 7},  {1200, false, 4}, {190, false, 5}, {189, false, 6}, {100, false, 6},
        {99, false, 7},  {75, false, 7}, {74, false, 8},  {50, false, 8},  {49, false, 9},  {25, false, 9},
        {24, false, 10}, {-5, false, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(h264_encoder_preset_for_quality(c.quality, c.hp), c.preset) << c.quality << " hp " << c.hp;
}

TEST(H264EncoderTuning, EveryPresetCarriesItsColumns)
{
    // lambda_hq, global_thr_scale and max_ref of each preset, read back.
    const int columns[10][3] = {{120, 160, 2}, {120, 152, 1}, {120, 192, 2}, {120, 120, 1}, {120, 176, 1},
                                {132, 216, 1}, {124, 224, 1}, {142, 280, 1}, {172, 368, 1}, {298, 376, 1}};
    // Presets are numbered 1 to 10. Each string is read into a zeroed record, so a key the string
    // does not carry reads back as 0. That is how the left-out keys are checked.
    for (int p = 1; p <= 10; p++) {
        h264_encoder_tuning t;
        memset(&t, 0, sizeof(t));
        h264_encoder_read_tune(&t, h264_encoder_preset_string(p));
        EXPECT_EQ(t.lambda_hq, columns[p - 1][0]) << p;
        EXPECT_EQ(t.global_thr_scale, columns[p - 1][1]) << p;
        EXPECT_EQ(t.max_ref, columns[p - 1][2]) << p;
        // Keys shared by all presets.
        EXPECT_EQ(t.thr_8x8_scale, 704) << p;
        EXPECT_EQ(t.skip_bias_lq, 76) << p;
        EXPECT_EQ(t.hq_frame_interval, 3) << p;
        EXPECT_TRUE(t.dbf) << p;
        // Keys the presets leave out.
        EXPECT_EQ(t.superblock_size, 0) << p;
        EXPECT_EQ(t.quality, 0) << p;
        EXPECT_EQ(t.max_slice_size_bytes, 0) << p;
    }
    EXPECT_EQ(h264_encoder_preset_string(0), nullptr);
    EXPECT_EQ(h264_encoder_preset_string(11), nullptr);
}

TEST(H264EncoderTuning, AppliedPresetEqualsReadingItsString)
{
    // The frame loop applies presets from values read once; every key of the
    // string must land, and nothing else may change. Two fills of every key
    // show a key that is missed as well as one written that should not be.
    for (const bool hp : {false, true})
        for (const int fill : {-7, 1})
            for (const int quality : {10, 30, 60, 80, 95, 120, 150, 500, 1500}) {
                h264_encoder_tuning base;
                memset(&base, 0, sizeof(base));
                h264_encoder_tuning_init(&base, hp);
// The two key lists expand these macros once per key. Every int16 key gets the fill and every bool
// gets fill > 0. With fills of -7 and 1, a key the preset should write but misses differs from the
// read copy in at least one of the two runs.
#define FILL_S16(key) base.key = int16_t(fill);
#define FILL_BOOL(key) base.key = fill > 0;
                H264_ENCODER_TUNING_S16_KEYS(FILL_S16)
                H264_ENCODER_TUNING_BOOL_KEYS(FILL_BOOL)
#undef FILL_S16
#undef FILL_BOOL
                base.max_bits_per_macroblock = fill;
                base.max_slice_size_bytes = fill;
                // Quality is assigned after the fill so the fill cannot overwrite it. Quality is
                // what selects the preset.
                base.quality = int16_t(quality);
                h264_encoder_tuning applied, read;
                // Both copies are byte copies of one memset-cleared record, so their padding
                // matches too. The memcmp below then compares only the effect of applying against
                // reading.
                memcpy(&applied, &base, sizeof(base));
                memcpy(&read, &base, sizeof(base));
                h264_encoder_apply_preset(&applied, hp);
                const int preset = h264_encoder_preset_for_quality(quality, hp);
                // Preset 0 means the quality chooses no preset, as high profile does from 90 to
                // 99. The read copy then stays equal to base, and applying must change nothing
                // either.
                if (preset != 0) {
                    h264_encoder_read_tune(&read, h264_encoder_preset_string(preset));
                    // Without high profile the applied preset forces chroma_qp_index_offset to 0,
                    // as the creation test expects. The read copy mirrors that step.
                    if (!hp)
                        read.chroma_qp_index_offset = 0;
                }
                EXPECT_EQ(memcmp(&applied, &read, sizeof(read)), 0) << "quality " << quality << " hp " << hp;
            }
}

TEST(H264EncoderTuning, QualityKeyAppliesPresetAndClearsAutomaticQuality)
{
    h264_encoder_tune_state s = make_state(false);
    s.custom_tune = true;
    // Baseline quality 60 falls in 50 to 74, so preset 8 applies after the items are read. That
    // clears custom_tune and automatic quality.
    h264_encoder_apply_tune_string(&s, "lambda_hq=5;quality=60");
    EXPECT_EQ(s.tune.quality, 60);
    EXPECT_EQ(s.tune.lambda_hq, 142); // preset 8 overrides the string's own key
    EXPECT_TRUE(s.tune.dbf_lq_disable);
    EXPECT_FALSE(s.tune.autoq);
    EXPECT_FALSE(s.custom_tune);

    h264_encoder_tune_state hp = make_state(true);
    const h264_encoder_tuning before = hp.tune;
    // Quality 95 in high profile chooses no preset, so only quality and autoq may differ from the
    // state before.
    h264_encoder_apply_tune_string(&hp, "quality=95");
    h264_encoder_tuning expected = before;
    expected.quality = 95;
    expected.autoq = false;
    EXPECT_EQ(memcmp(&hp.tune, &expected, sizeof(expected)), 0) << "95 in high profile chooses no preset";
    // High-profile quality 80 is below 90, so preset 7 applies. Its lambda_hq is 124 in the column
    // table, and the test expects it to leave CABAC off and the chroma offset at 0.
    h264_encoder_apply_tune_string(&hp, "quality=80");
    EXPECT_EQ(hp.tune.lambda_hq, 124);
    EXPECT_EQ(hp.tune.chroma_qp_index_offset, 0);
    EXPECT_FALSE(hp.tune.cabac);

    h264_encoder_tune_state base = make_state(false);
    // Baseline quality 1200 chooses preset 4.
    h264_encoder_apply_tune_string(&base, "quality=1200");
    EXPECT_TRUE(base.tune.accurate_me);
    EXPECT_EQ(base.tune.sub_pel_search_scale, 1);
    EXPECT_EQ(base.tune.chroma_qp_index_offset, 0);
}

TEST(H264EncoderTuning, ChpBasicStopsHighProfilePresets)
{
    h264_encoder_tune_state s = make_state(true);
    s.custom_tune = true;
    // The compatibility item comes before quality in the string. With chp_basic set, quality 200
    // picks the baseline preset 5 instead of high-profile preset 2.
    h264_encoder_apply_tune_string(&s, "compatibility=chp_basic;quality=200");
    EXPECT_TRUE(s.tune.chp_basic);
    EXPECT_FALSE(s.tune.passthrough_allowed);
    EXPECT_FALSE(s.custom_tune);
    EXPECT_FALSE(s.tune.cabac) << "preset 5, not 2";
    EXPECT_EQ(s.tune.chroma_qp_index_offset, 0) << "no high-profile choice: offset forced to 0";
}

TEST(H264EncoderTuning, CompatibilityModes)
{
    struct Case
    {
        const char* mode;
        const char* line;
        bool discardable, lq, partition, i4, dbf, chroma_search;
    };
    const Case cases[] = {
        {"basic", "enc call set to H264 basic mode", false, false, false, false, false, false},
        {"vsx", "enc call set to VSX H264 compatibility mode", false, true, true, true, true, true},
        {"qtb_sip", "enc call set to QTB SIP H264 compatibility mode", false, false, true, true, true, true},
    };
    // A fresh capture per case means each case's log text holds only the lines of that mode.
    for (const Case& c : cases) {
        log_capture log;
        h264_encoder_tune_state s = make_state(false);
        h264_encoder_apply_tune_string(&s, (std::string("compatibility=") + c.mode).c_str());
        EXPECT_STREQ(s.compatibility, c.mode);
        EXPECT_EQ(s.tune.discardable_frames, c.discardable) << c.mode;
        EXPECT_EQ(s.tune.lq_frames, c.lq) << c.mode;
        EXPECT_EQ(s.tune.partition_search, c.partition) << c.mode;
        EXPECT_EQ(s.tune.i4, c.i4) << c.mode;
        EXPECT_EQ(s.tune.dbf, c.dbf) << c.mode;
        EXPECT_EQ(s.tune.chroma_i_pred_search, c.chroma_search) << c.mode;
        EXPECT_FALSE(s.tune.passthrough_allowed) << c.mode;
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }

    // An unknown name and a name too long for the field change nothing.
    h264_encoder_tune_state s = make_state(false);
    const std::string long_name(64, 'b');
    // Sixty-four characters do not fit the compatibility field. Afterwards the field reads
    // "basicx", and passthrough and i4 keep their creation values, because neither name is a known
    // mode.
    h264_encoder_apply_tune_string(&s, ("compatibility=" + long_name).c_str());
    h264_encoder_apply_tune_string(&s, "compatibility=basicx");
    EXPECT_TRUE(s.tune.passthrough_allowed);
    EXPECT_TRUE(s.tune.i4);
    EXPECT_STREQ(s.compatibility, "basicx");
}

TEST(H264EncoderTuning, PacingPermission)
{
    struct Case
    {
        const char* text;
        bool initially;
        bool after;
    };
    // The pacing key sets the builder's permission either way. A qtb_sip mode leaves it false even
    // when pacing=1 follows in the same string, and a string without the key leaves it unchanged.
    const Case cases[] = {
        {"pacing=0", true, false},
        {"pacing=1", false, true},
        {"compatibility=qtb_sip;pacing=1", true, false},
        {"compatibility=qtb_sip", true, false},
        {"i4=1", false, false}, // no pacing key: left as it is
        {"i4=1", true, true},
    };
    for (const Case& c : cases) {
        // Only pacing_allowed of the builder is used here; the rest stays zero.
        rtp_packet_builder_t pb;
        memset(&pb, 0, sizeof(pb));
        pb.pacing_allowed = c.initially;
        h264_encoder_tune_state s = make_state(false);
        s.packet_builder = &pb;
        h264_encoder_apply_tune_string(&s, c.text);
        EXPECT_EQ(pb.pacing_allowed, c.after) << c.text;
    }
    h264_encoder_tune_state s = make_state(false);
    h264_encoder_apply_tune_string(&s, "pacing=0"); // no builder: nothing to touch
}

TEST(H264EncoderTuning, ReaderFindsExactNamesAndReadsIntegersAsFarAsTheyParse)
{
    h264_encoder_tuning t;
    memset(&t, 0, sizeof(t));
    // Items are split at spaces, tabs and semicolons. i4_thr_mult must not match inside
    // skip_i4_thr_multiplier. Digits are read up to the first non-digit, so "12abc" gives 12 and
    // "9'junk" gives 9. A value without leading digits leaves the field alone. quality=70000 lands
    // in the signed 16-bit field as 70000 − 65536 = 4464.
    h264_encoder_read_tune(&t, "skip_i4_thr_multiplier=7 i4_thr_mult=3\ti4=1;dbf_lq_disable=1;dbf=0;"
                               "lambda_hq=12abc;lambda_lq=x;codec=h264;nokey=4;p_tr8=2;tr8x8='1';"
                               "lambda_mq=9'junk;quality=70000");
    EXPECT_EQ(t.skip_i4_thr_multiplier, 7);
    EXPECT_EQ(t.i4_thr_mult, 3);
    EXPECT_TRUE(t.i4);
    EXPECT_TRUE(t.dbf_lq_disable);
    EXPECT_FALSE(t.dbf);
    EXPECT_EQ(t.lambda_hq, 12);
    EXPECT_EQ(t.lambda_lq, 0) << "no digits: left";
    EXPECT_TRUE(t.p_tr8) << "non-zero is true";
    EXPECT_FALSE(t.tr8x8) << "value ends at the apostrophe";
    EXPECT_EQ(t.lambda_mq, 9);
    EXPECT_EQ(t.quality, int16_t(70000)) << "signed 16-bit field";
    // The first item of a name wins.
    h264_encoder_read_tune(&t, "lambda_hq=1;lambda_hq=2");
    EXPECT_EQ(t.lambda_hq, 1);
    // A null string, an empty string, empty items, a bare name and an empty value all leave
    // lambda_hq at 1.
    h264_encoder_read_tune(&t, nullptr);
    h264_encoder_read_tune(&t, "");
    h264_encoder_read_tune(&t, ";;=;==;lambda_hq;lambda_hq=");
    EXPECT_EQ(t.lambda_hq, 1);
}

TEST(H264EncoderTuning, RangeCheckedKeysRefuseBadValuesWithALogLine)
{
    struct Case
    {
        const char* key;
        long bad_low;
        long bad_high;
        long good_low;
        long good_high;
    };
    // Each row holds two values just outside the accepted range and its two edges.
    // max_bits_per_macroblock accepts 1 to 2147483647, so -1 is refused. superblock_size refuses
    // 40000 but keeps 32767.
    const Case cases[] = {
        {"max_slice_size_bytes", 63, 64512, 64, 64511},
        {"superblock_size", 0, 40000, 1, 32767},
        {"max_bits_per_macroblock", 0, -1, 1, 2147483647},
        {"sub_pel_search_scale", -1, 5, 0, 4},
        {"multi_ref_search_scale", -1, 5, 0, 4},
        {"cabac_model_number", -1, 3, 0, 2},
        {"chroma_qp_index_offset", -13, 13, -12, 12},
        {"check_i8_sad_thr_p_mb_hq", -1, -100, 0, 32767},
        {"check_i8_sad_thr_i_mb_lq", -1, -100, 0, 32767},
    };
    // Maps a key name to its field and widens it to long, so int16 and int fields compare alike.
    auto read_field = [](const h264_encoder_tuning& t, const char* key) -> long {
        if (!strcmp(key, "max_slice_size_bytes"))
            return t.max_slice_size_bytes;
        if (!strcmp(key, "superblock_size"))
            return t.superblock_size;
        if (!strcmp(key, "max_bits_per_macroblock"))
            return t.max_bits_per_macroblock;
        if (!strcmp(key, "sub_pel_search_scale"))
            return t.sub_pel_search_scale;
        if (!strcmp(key, "multi_ref_search_scale"))
            return t.multi_ref_search_scale;
        if (!strcmp(key, "cabac_model_number"))
            return t.cabac_model_number;
        if (!strcmp(key, "chroma_qp_index_offset"))
            return t.chroma_qp_index_offset;
        if (!strcmp(key, "check_i8_sad_thr_p_mb_hq"))
            return t.check_i8_sad_thr_p_mb_hq;
        return t.check_i8_sad_thr_i_mb_lq;
    };
    for (const Case& c : cases) {
        h264_encoder_tuning t;
        // A fresh creation record per key makes "before" the creation value that refused values
        // must leave in place.
        h264_encoder_tuning_init(&t, false);
        const long before = read_field(t, c.key);
        for (long bad : {c.bad_low, c.bad_high}) {
            log_capture log;
            // The third argument is the name that prefixes the refusal line looked for below.
            h264_encoder_read_tune(&t, (std::string(c.key) + "=" + std::to_string(bad)).c_str(), "enc");
            EXPECT_EQ(read_field(t, c.key), before) << c.key << "=" << bad;
            EXPECT_NE(log.text().find(std::string("enc refusing tune value ") + c.key), std::string::npos)
                << log.text();
        }
        // After the refusals, both edge values must be stored exactly.
        for (long good : {c.good_low, c.good_high}) {
            h264_encoder_read_tune(&t, (std::string(c.key) + "=" + std::to_string(good)).c_str(), "enc");
            EXPECT_EQ(read_field(t, c.key), good) << c.key;
        }
    }
}

TEST(H264EncoderTuning, RoundingTables)
{
    h264_encoder_tuning t;
    h264_encoder_tuning_init(&t, false);
    h264_encoder_rounding_tables r;
    h264_encoder_rounding_tables_compute(&t, &r);
    // Entry i of a 4x4 table is ceil(max × (decay/100)^(row + column)), with row = i / 4 and
    // column = i % 4. Entry 0 is the max itself, and 8x8 entry 63 has exponent 7 + 7 = 14.
    EXPECT_EQ(r.luma_4x4_inter[0], 22240);
    EXPECT_EQ(r.luma_8x8_intra[0], 22640);
    EXPECT_EQ(r.luma_8x8_inter[63], int32_t(std::ceil(22640 * std::pow(0.81, 14))));
    EXPECT_EQ(r.luma_4x4_intra[4 * 1 + 2], int32_t(std::ceil(22840 * std::pow(0.78, 3))));
    EXPECT_EQ(r.luma_4x4_inter[1], r.luma_4x4_inter[4]) << "depends on r + c only";
    EXPECT_GT(r.chroma_4x4_inter[15], 25040) << "a decay above 100 grows";
    EXPECT_EQ(r.chroma_4x4_intra[15], int32_t(std::ceil(22240 * std::pow(0.66, 6))));
    // Rounded upwards: 1000 * 0.5^1 is exact, 1000 * 0.33 is not.
    t.round_4x4_luma_inter_max = 1000;
    t.round_4x4_luma_inter_decay = 33;
    h264_encoder_rounding_tables_compute(&t, &r);
    EXPECT_EQ(r.luma_4x4_inter[1], 330);
    EXPECT_EQ(r.luma_4x4_inter[2], 109); // 108.9
    // A decay a tune string may carry that grows past what an entry holds: held there, not wrapped.
    t.round_8x8_luma_intra_max = 22640;
    // 22640 × 6.02^14 is far beyond int32, so the 8x8 entry 63 holds at INT32_MAX. −22240 × 9.99^6
    // holds at INT32_MIN for 4x4 entry 15.
    t.round_8x8_luma_intra_decay = 602;
    t.round_4x4_luma_inter_max = -22240;
    t.round_4x4_luma_inter_decay = 999;
    h264_encoder_rounding_tables_compute(&t, &r);
    EXPECT_EQ(r.luma_8x8_intra[0], 22640);
    EXPECT_EQ(r.luma_8x8_intra[63], INT32_MAX);
    EXPECT_EQ(r.luma_4x4_inter[15], INT32_MIN);
}

TEST(H264EncoderTuning, DefaultTuneStringKeepsAtMost2047Characters)
{
    // The default tune string is process-wide, and the getter returns its stored length. The test
    // ends by clearing it with nullptr, which leaves length 0.
    h264_encoder_set_default_tune_string("i4=0;quality=60");
    char buffer[4096];
    EXPECT_EQ(h264_encoder_get_default_tune_string(buffer, sizeof(buffer)), 15u);
    EXPECT_STREQ(buffer, "i4=0;quality=60");
    const std::string longer(3000, 'a');
    h264_encoder_set_default_tune_string(longer.c_str());
    // Three thousand characters are cut to 2047, which fits with its terminator in 2048 bytes.
    EXPECT_EQ(h264_encoder_get_default_tune_string(buffer, sizeof(buffer)), 2047u);
    h264_encoder_set_default_tune_string(nullptr);
    EXPECT_EQ(h264_encoder_get_default_tune_string(buffer, sizeof(buffer)), 0u);
}

} // namespace
