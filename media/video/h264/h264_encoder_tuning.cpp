/*
 * Reads tune strings of "name=value" items into an h264_encoder_tuning record, refusing
 * out-of-range values for listed keys. Ten preset strings are built once from a table of
 * per-preset columns followed by preset 5's full text, and each is parsed once into a cached set
 * of present keys. Quality chooses a preset, which is applied over the defaults in
 * h264_encoder_tuning_init and again whenever a tune string sets quality. A tune string can also
 * select a compatibility mode and pacing. The rounding tables come from the rounding keys, and a
 * process-wide default tune string is kept under a mutex.
 */
#include "media/video/h264/h264_encoder_tuning.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/rtp/rtp_packet_builder.h"

namespace {

constexpr int kLogVideo = 4;
constexpr int kLogWarning = 2;

// ---- tune-string items ----

bool is_separator(char c)
{
    return c == ';' || isspace(static_cast<unsigned char>(c));
}

// The value text of the first item "name=value" whose name is exactly name;
// the value ends at the next separator, apostrophe or the end.
bool find_item(const char* text, std::string_view name, std::string_view* value)
{
    if (text == nullptr)
        return false;
    const char* p = text;
    while (*p != '\0') {
        while (*p != '\0' && is_separator(*p))
            p++;
        const char* item = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        const std::string_view whole(item, size_t(p - item));
        const size_t eq = whole.find('=');
        if (eq == std::string_view::npos || whole.substr(0, eq) != name)
            continue;
        std::string_view v = whole.substr(eq + 1);
        const size_t quote = v.find('\'');
        if (quote != std::string_view::npos)
            v = v.substr(0, quote);
        *value = v;
        return true;
    }
    return false;
}

// A base-10 integer read as far as it parses; false when absent or no digit parses.
bool read_integer(const char* text, const char* name, long* out)
{
    // At most 31 characters are copied before strtol, which reads the longest leading number:
    // "12ms" gives 12, while an empty or non-numeric value gives false.
    std::string_view v;
    if (!find_item(text, name, &v))
        return false;
    char buffer[32];
    const size_t n = v.size() < sizeof(buffer) - 1 ? v.size() : sizeof(buffer) - 1;
    memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
    char* end = nullptr;
    const long value = strtol(buffer, &end, 10);
    if (end == buffer)
        return false;
    *out = value;
    return true;
}

struct key_range
{
    const char* name;
    long low;
    long high;
};

// Keys whose out-of-range values would break slicing, the entropy coders or
// the quantiser: a bad value is refused and the field keeps its value.
constexpr long kNoLimit = 0x7fffffffL;
// Only these keys are range-checked. Every other key is converted to its field type as read.
constexpr key_range kRanges[] = {
    {"max_slice_size_bytes", 64, 64511},
    {"superblock_size", 1, 32767},
    {"max_bits_per_macroblock", 1, 0x7fffffffL},
    {"sub_pel_search_scale", 0, 4},
    {"multi_ref_search_scale", 0, 4},
    {"cabac_model_number", 0, 2},
    {"chroma_qp_index_offset", -12, 12},
    {"check_i8_sad_thr_p_mb_hq", 0, kNoLimit},
    {"check_i8_sad_thr_i_mb_hq", 0, kNoLimit},
    {"check_i8_sad_thr_p_mb_lq", 0, kNoLimit},
    {"check_i8_sad_thr_i_mb_lq", 0, kNoLimit},
};

bool value_allowed(const char* key, long value, const char* name)
{
    for (const key_range& r : kRanges) {
        if (strcmp(r.name, key) != 0)
            continue;
        if (value < r.low || value > r.high) {
            zq_media_logf(kLogVideo, kLogWarning, "%s refusing tune value %s=%ld (allowed %ld..%ld)",
                          name != nullptr ? name : "h264", key, value, r.low, r.high);
            return false;
        }
        return true;
    }
    return true;
}

template <typename T>
void read_key(const char* text, const char* key, T* field, const char* name)
{
    long v = 0;
    // Nothing is written when the key is absent, unparsable or refused. A bool field becomes true
    // for any nonzero value.
    if (!read_integer(text, key, &v) || !value_allowed(key, v, name))
        return;
    if constexpr (std::is_same_v<T, bool>)
        *field = v != 0;
    else
        *field = T(v);
}

// ---- presets ----

constexpr const char* kPreset5 =
    "codec=h264;max_ref=1;limit_ref=0;accurate_me=0;cabac=0;i4=1;i8=0;i8_pre_filter=0;tr8x8=0;p_tr8=0;"
    "hq_frame_interval=3;partition_search=1;dbf=1;dbf_lq_disable=0;lambda_hq=120;lambda_mq=98;lambda_lq=93;"
    "global_thr_scale=176;thr_8x8_scale=704;thr_4x4_luma_hq=3296;thr_4x4_luma_mq=3248;thr_4x4_luma_lq=4468;"
    "thr_4x4_chroma_hq=1152;thr_4x4_chroma_mq=2272;thr_4x4_chroma_lq=5306;thr_fast_skip_hq=9600;"
    "thr_fast_skip_mq=8928;thr_fast_skip_lq=13388;thr_fast_skip_min=128;thr_very_fast_skip_hq=4944;"
    "thr_very_fast_skip_mq=4560;thr_very_fast_skip_lq=6678;thr_very_fast_skip_min=120;thr_intra_search_hq=76;"
    "thr_intra_search_lq=36;skip_bias_hq=70;skip_bias_lq=76;i16_bias_offset_lq=25;i16_bias_offset_hq=23;"
    "i8_bias_offset_lq=24;i8_bias_offset_hq=22;i16_bias_multiplier_lq=73;i16_bias_multiplier_hq=81;"
    "i8_bias_multiplier_lq=34;i8_bias_multiplier_hq=34;ph_filter_bias_lq=10;ph_filter_bias_hq=14;"
    "p8_filter_bias_lq=46;p8_filter_bias_hq=60;ph_select_bias_lq=5;ph_select_bias_hq=6;p8_select_bias_lq=17;"
    "p8_select_bias_hq=11;mv_linear_bias=13;early_terminate_max_sad_lq=155;early_terminate_max_sad_hq=135;"
    "check_i4_sad_thr_p_mb_hq=140;check_i4_sad_thr_i_mb_hq=76;check_i4_sad_thr_p_mb_lq=162;"
    "check_i4_sad_thr_i_mb_lq=74;check_i8_sad_thr_p_mb_hq=8;check_i8_sad_thr_i_mb_hq=8;"
    "check_i8_sad_thr_p_mb_lq=8;check_i8_sad_thr_i_mb_lq=8;high_motion_hq=41;high_motion_lq=179;"
    "very_high_motion_hq=157;very_high_motion_lq=274;wide_search_distance=100;medium_search_distance=66;"
    "alpha_c0_offset_div2_lq=2;alpha_c0_offset_div2_hq=1;beta_offset_div2_lq=1;beta_offset_div2_hq=1;"
    "hint_vec_adjacent_window_thr=6;plane16_check_bias_offset=32;plane16_check_bias_multiplier=128;"
    "round_4x4_luma_inter_max=22240;round_4x4_luma_inter_decay=74;round_4x4_luma_intra_max=22840;"
    "round_4x4_luma_intra_decay=78;round_4x4_chroma_inter_max=25040;round_4x4_chroma_inter_decay=102;"
    "round_4x4_chroma_intra_max=22240;round_4x4_chroma_intra_decay=66;round_8x8_luma_inter_max=22640;"
    "round_8x8_luma_inter_decay=81;round_8x8_luma_intra_max=22640;round_8x8_luma_intra_decay=81;"
    "skip_i4_thr_multiplier=160;skip_i8_thr_multiplier=420;i4_thr_mult=20;i8_thr_mult=14;extended_candidates=1;"
    "sub_pel_search_scale=0;multi_ref_search_scale=0;chroma_qp_index_offset=1;full_search=0;";

// The columns in which the presets differ. Every other key of presets 1 to 4
// and 6 to 10 takes preset 5's value: those thresholds, biases and rounding
// parameters are already scaled per preset through global_thr_scale and the
// lambdas, so the quality ladder keeps one shape and only its scale moves.
struct preset_columns
{
    const char* codec;
    int max_ref, accurate_me, cabac, i4, i8, tr8x8, p_tr8, partition_search, dbf_lq_disable;
    int chroma_qp_index_offset, sub_pel_search_scale, lambda_hq, lambda_mq, lambda_lq, global_thr_scale;
};

// Rows are presets 1 to 10. Only rows 1 to 3 enable cabac, and preset_for_quality picks those rows
// only on the high-profile path.
constexpr preset_columns kColumns[10] = {
    {"h264hp", 2, 1, 1, 0, 1, 1, 1, 1, 0, 2, 0, 120, 102, 147, 160},
    {"h264hp", 1, 0, 1, 1, 1, 1, 1, 1, 0, 2, 0, 120, 100, 143, 152},
    {"h264hp", 2, 0, 1, 1, 0, 1, 1, 1, 0, 2, 0, 120, 102, 147, 192},
    {"h264", 1, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 120, 98, 89, 120},
    {"h264", 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 120, 98, 93, 176},
    {"h264", 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 132, 104, 107, 216},
    {"h264", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 124, 100, 101, 224},
    {"h264", 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 142, 106, 163, 280},
    {"h264", 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 172, 100, 185, 368},
    {"h264", 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 298, 108, 185, 376},
};

// Each preset string: its own columns first (the reader takes the first
// item of a name), then preset 5 for everything else.
struct preset_strings
{
    char text[10][2600];
    preset_strings()
    {
        for (int i = 0; i < 10; i++) {
            const preset_columns& c = kColumns[i];
            const int n = snprintf(
                text[i], sizeof(text[i]),
                "codec=%s;max_ref=%d;accurate_me=%d;cabac=%d;i4=%d;i8=%d;tr8x8=%d;p_tr8=%d;partition_search=%d;"
                "dbf_lq_disable=%d;chroma_qp_index_offset=%d;sub_pel_search_scale=%d;lambda_hq=%d;lambda_mq=%d;"
                "lambda_lq=%d;global_thr_scale=%d;",
                c.codec, c.max_ref, c.accurate_me, c.cabac, c.i4, c.i8, c.tr8x8, c.p_tr8, c.partition_search,
                c.dbf_lq_disable, c.chroma_qp_index_offset, c.sub_pel_search_scale, c.lambda_hq, c.lambda_mq,
                c.lambda_lq, c.global_thr_scale);
            // Preset 5 takes kPreset5 whole. The others skip its first 11 characters,
            // "codec=h264;", because their own codec item comes first and the first item of a name
            // is the one read.
            snprintf(text[i] + n, sizeof(text[i]) - size_t(n), "%s", i == 4 ? kPreset5 : kPreset5 + 11);
        }
    }
};

const preset_strings& presets()
{
    // Built on first use; C++ makes the initialisation of a function-local static run once even
    // when several threads call.
    static const preset_strings strings;
    return strings;
}

// ---- default tune string ----

std::mutex g_default_mutex;
char g_default_tune[2048] = "";

} // namespace

void h264_encoder_read_tune(h264_encoder_tuning* tune, const char* text, const char* name)
{
    if (tune == nullptr || text == nullptr)
        return;
#define H264_ENCODER_TUNING_READ(key) read_key(text, #key, &tune->key, name);
    H264_ENCODER_TUNING_S16_KEYS(H264_ENCODER_TUNING_READ)
    H264_ENCODER_TUNING_READ(max_bits_per_macroblock)
    H264_ENCODER_TUNING_READ(max_slice_size_bytes)
    H264_ENCODER_TUNING_BOOL_KEYS(H264_ENCODER_TUNING_READ)
#undef H264_ENCODER_TUNING_READ
}

// Higher q maps to lower preset numbers. Without the high-profile choice, q 200 gives 5, q 80
// gives 7, and anything below 25 gives 10. With it, q 150 gives 3, q 80 falls to the ordinary
// ladder (7), and q 90 to 99 gives 0, which means no preset.
int h264_encoder_preset_for_quality(int q, bool high_profile_choice)
{
    if (high_profile_choice && q >= 90) {
        if (q >= 1000)
            return 1;
        if (q >= 190)
            return 2;
        if (q >= 100)
            return 3;
        return 0;
    }
    if (q >= 1000)
        return 4;
    if (q >= 190)
        return 5;
    if (q >= 100)
        return 6;
    if (q >= 75)
        return 7;
    if (q >= 50)
        return 8;
    if (q >= 25)
        return 9;
    return 10;
}

const char* h264_encoder_preset_string(int preset)
{
    if (preset < 1 || preset > 10)
        return nullptr;
    return presets().text[preset - 1];
}

namespace {

template <typename T> void assign_key(T* field, long v)
{
    if constexpr (std::is_same_v<T, bool>)
        *field = v != 0;
    else
        *field = T(v);
}

// A preset string read once: the keys it sets and their values. The frame
// loop applies a preset to every picture, and reading the text each time
// cost as much as a good part of the macroblock coding.
struct parsed_preset
{
#define H264_ENCODER_TUNING_ITEM(key) \
    bool has_##key = false;           \
    long key = 0;
    H264_ENCODER_TUNING_S16_KEYS(H264_ENCODER_TUNING_ITEM)
    H264_ENCODER_TUNING_ITEM(max_bits_per_macroblock)
    H264_ENCODER_TUNING_ITEM(max_slice_size_bytes)
    H264_ENCODER_TUNING_BOOL_KEYS(H264_ENCODER_TUNING_ITEM)
#undef H264_ENCODER_TUNING_ITEM

    void read(const char* text)
    {
// A key counts as present only if it parses and passes its range check. The nullptr name makes
// refusal messages say "h264".
#define H264_ENCODER_TUNING_ITEM(key) has_##key = read_integer(text, #key, &key) && value_allowed(#key, key, nullptr);
        H264_ENCODER_TUNING_S16_KEYS(H264_ENCODER_TUNING_ITEM)
        H264_ENCODER_TUNING_ITEM(max_bits_per_macroblock)
        H264_ENCODER_TUNING_ITEM(max_slice_size_bytes)
        H264_ENCODER_TUNING_BOOL_KEYS(H264_ENCODER_TUNING_ITEM)
#undef H264_ENCODER_TUNING_ITEM
    }

    // The same as reading the text into the record.
    void apply(h264_encoder_tuning* tune) const
    {
// Only present keys are assigned, so fields the preset does not name keep their values.
#define H264_ENCODER_TUNING_ITEM(key) \
    if (has_##key)                    \
        assign_key(&tune->key, key);
        H264_ENCODER_TUNING_S16_KEYS(H264_ENCODER_TUNING_ITEM)
        H264_ENCODER_TUNING_ITEM(max_bits_per_macroblock)
        H264_ENCODER_TUNING_ITEM(max_slice_size_bytes)
        H264_ENCODER_TUNING_BOOL_KEYS(H264_ENCODER_TUNING_ITEM)
#undef H264_ENCODER_TUNING_ITEM
    }
};

const parsed_preset& preset_items(int preset)
{
    static const struct all_presets
    {
        parsed_preset items[10];
        all_presets()
        {
            for (int i = 0; i < 10; i++)
                items[i].read(presets().text[i]);
        }
    } all;
    // The preset must be 1 to 10; apply_preset returns early for 0, and preset_for_quality never
    // returns more than 10.
    return all.items[preset - 1];
}

} // namespace

void h264_encoder_apply_preset(h264_encoder_tuning* tune, bool high_profile_choice)
{
    const int preset = h264_encoder_preset_for_quality(tune->quality, high_profile_choice);
    if (preset == 0)
        return;
    preset_items(preset).apply(tune);
    // Outside the high-profile choice, chroma_qp_index_offset is forced to 0 whatever the preset
    // set.
    if (!high_profile_choice)
        tune->chroma_qp_index_offset = 0;
}

void h264_encoder_tuning_init(h264_encoder_tuning* tune, bool high_profile_choice)
{
    // Every field is zeroed first, so any key not listed below starts at 0 or false unless the
    // preset names it.
    memset(tune, 0, sizeof(*tune));
    tune->quality = 200;
    tune->autoq = true;
    tune->superblock_size = 26;
    tune->max_slice_size_bytes = 61440;
    tune->max_bits_per_macroblock = 32768;
    tune->discardable_frames = true;
    tune->lq_frames = true;
    tune->max_unequal_frame_delay_ms = 100;
    tune->hq_frame_interval = 3;
    tune->frame_skipping = true;
    tune->wide_hq_strip_activity = 42;
    tune->narrow_hq_strip_activity = 85;
    tune->partition_search = true;
    tune->i4 = true;
    tune->i8 = true;
    tune->i8_pre_filter = true;
    tune->dbf = true;
    tune->dbf_lq_disable = true;
    tune->chroma_i_pred_search = true;
    tune->p_frames = true;
    tune->p_tr8 = true;
    tune->limit_ref = true;
    tune->chroma_correction = true;
    tune->i4_escape_0 = 256;
    tune->i4_escape_1 = 256;
    tune->i4_escape_2 = 256;
    tune->mv_h_range = 96;
    tune->mv_v_range = 48;
    tune->slice_loop_parameter = 80;
    tune->large_motion_threshold = 256;
    tune->passthrough_allowed = true;
    // Quality 200 selects preset 5, or preset 2 with the high-profile choice.
    h264_encoder_apply_preset(tune, high_profile_choice);
    // These thresholds are set after the preset, so they replace the preset's values here (preset
    // 5 has check_i4_sad_thr_p_mb_hq=140, but 128 stays). A later preset applied for a tune
    // string's quality would write the preset values back.
    tune->check_i4_sad_thr_p_mb_hq = 128;
    tune->check_i4_sad_thr_i_mb_hq = 64;
    tune->check_i4_sad_thr_p_mb_lq = 128;
    tune->check_i4_sad_thr_i_mb_lq = 64;
    tune->check_i8_sad_thr_p_mb_hq = 32;
    tune->check_i8_sad_thr_i_mb_hq = 8;
    tune->check_i8_sad_thr_p_mb_lq = 32;
    tune->check_i8_sad_thr_i_mb_lq = 8;
}

void h264_encoder_apply_tune_string(h264_encoder_tune_state* state, const char* text)
{
    if (state == nullptr || text == nullptr)
        return;
    h264_encoder_tuning* tune = &state->tune;
    const char* name = state->name != nullptr ? state->name : "h264";
    // All individual keys are read first, before the mode and quality handling below.
    h264_encoder_read_tune(tune, text, name);

    long pacing_value = 1;
    const bool pacing_present = read_integer(text, "pacing", &pacing_value);
    bool pacing = pacing_value != 0;

    // A mode applies only when this text names it; a name that does not fit
    // the 64-byte field is not taken and matches no mode.
    std::string_view mode;
    bool qtb_sip = false;
    // The name is stored only if it fits the 64-byte field with its terminator. A stored name that
    // matches none of the four modes changes no settings.
    if (find_item(text, "compatibility", &mode) && mode.size() < sizeof(state->compatibility)) {
        memcpy(state->compatibility, mode.data(), mode.size());
        state->compatibility[mode.size()] = '\0';
        if (mode == "basic") {
            zq_media_logf(kLogVideo, kLogWarning, "%s call set to H264 basic mode", name);
            tune->discardable_frames = false;
            tune->lq_frames = false;
            tune->partition_search = false;
            tune->i4 = false;
            tune->dbf = false;
            tune->chroma_i_pred_search = false;
            tune->passthrough_allowed = false;
        } else if (mode == "vsx") {
            zq_media_logf(kLogVideo, kLogWarning, "%s call set to VSX H264 compatibility mode", name);
            tune->discardable_frames = false;
            tune->passthrough_allowed = false;
        } else if (mode == "chp_basic") {
            zq_media_logf(kLogVideo, kLogWarning, "%s call set to H264 CHP basic compatibility mode", name);
            tune->chp_basic = true;
            tune->passthrough_allowed = false;
            state->custom_tune = false;
        } else if (mode == "qtb_sip") {
            zq_media_logf(kLogVideo, kLogWarning, "%s call set to QTB SIP H264 compatibility mode", name);
            tune->discardable_frames = false;
            tune->lq_frames = false;
            tune->passthrough_allowed = false;
            qtb_sip = true;
            pacing = false;
        }
    }

    long quality = 0;
    // quality is taken without a range check, and its preset is applied after the keys read above
    // and after the mode's changes. Any key the preset string also names is therefore overwritten.
    // For example, "compatibility=basic;quality=200" turns i4, dbf and partition_search back on,
    // because every preset string sets them to 1.
    if (read_integer(text, "quality", &quality)) {
        tune->quality = int16_t(quality);
        h264_encoder_apply_preset(tune, state->hp && !tune->chp_basic);
        tune->autoq = false;
        state->custom_tune = false;
    }

    // The packet builder is called only when the text has a parsable pacing item or the qtb_sip
    // mode, which forces pacing off. The value defaults to allowed when no pacing item is given.
    if ((pacing_present || qtb_sip) && state->packet_builder != nullptr)
        rtp_packet_builder_set_tx_pacing_allowed(state->packet_builder, pacing);
}

void h264_encoder_rounding_tables_compute(const h264_encoder_tuning* t, h264_encoder_rounding_tables* out)
{
    // Each entry is ceil(maximum * (decay/100)^(row + column)). With maximum 22240 and decay 74,
    // entry [0][1] is ceil(16457.6) = 16458 and entry [1][1] is ceil(12178.62) = 12179.
    auto fill = [](int32_t* table, int size, int maximum, int decay) {
        const double d = decay / 100.0;
        for (int r = 0; r < size; r++)
            for (int c = 0; c < size; c++)
                // A tune string's decay above 100 grows the entries: held to what the table stores.
                table[r * size + c] = int32_t(std::clamp(std::ceil(double(maximum) * std::pow(d, r + c)),
                                                         double(INT32_MIN), double(INT32_MAX)));
    };
    fill(out->luma_4x4_inter, 4, t->round_4x4_luma_inter_max, t->round_4x4_luma_inter_decay);
    fill(out->luma_4x4_intra, 4, t->round_4x4_luma_intra_max, t->round_4x4_luma_intra_decay);
    fill(out->chroma_4x4_inter, 4, t->round_4x4_chroma_inter_max, t->round_4x4_chroma_inter_decay);
    fill(out->chroma_4x4_intra, 4, t->round_4x4_chroma_intra_max, t->round_4x4_chroma_intra_decay);
    fill(out->luma_8x8_inter, 8, t->round_8x8_luma_inter_max, t->round_8x8_luma_inter_decay);
    fill(out->luma_8x8_intra, 8, t->round_8x8_luma_intra_max, t->round_8x8_luma_intra_decay);
}

void h264_encoder_set_default_tune_string(const char* text)
{
    {
        std::lock_guard<std::mutex> lock(g_default_mutex);
        // A null text stores an empty string.
        zq_string_copy(g_default_tune, sizeof(g_default_tune), text != nullptr ? text : "");
    }
    char copy[sizeof(g_default_tune)];
    // The text is read back under the lock so that the printed text is what was stored.
    h264_encoder_get_default_tune_string(copy, sizeof(copy));
    zq_printf("h264 encoder tune string set to \"%s\"\n", copy);
}

unsigned h264_encoder_get_default_tune_string(char* buffer, unsigned size)
{
    std::lock_guard<std::mutex> lock(g_default_mutex);
    return zq_string_copy(buffer, size, g_default_tune);
}
