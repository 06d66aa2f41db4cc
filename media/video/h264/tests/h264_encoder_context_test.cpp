// Encoder context: variants chosen by codec name, the function table, the
// control and rate-control entries, the stream-layout table, internal errors
// and the "min_qp" command.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

#include "common/zq_media_log/zq_media_log.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_mem.h"

namespace {

// Creates and destroys an encoder through the function table. allow_discardable and frame_skipping
// are set to 1 so that the tests can see which variants clear them.
struct Encoder
{
    h264_encoder* enc;
    explicit Encoder(const char* codec, uint8_t rud_restricted = 0, uint8_t roi = 0)
    {
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = "enc";
        p.rud_restricted_slices = rud_restricted;
        p.roi_enable = roi;
        p.allow_discardable = 1;
        p.frame_skipping = 1;
        enc = static_cast<h264_encoder*>(h264_encoder_fns.create(&p));
    }
    ~Encoder() { h264_encoder_fns.destroy(enc); }
    h264_encoder* operator->() { return enc; }
    void control(video_encoder_control_parameters_t& c) { h264_encoder_fns.control(enc, &c); }
};

// Points the media log at a temporary file at level 4, runs the body, restores printing and
// returns everything the body logged.
std::string capture_video_log(const std::function<void()>& body)
{
    FILE* f = tmpfile();
    zq_media_log_enable(4, 4);
    zq_media_log_set_printf(true, f);
    body();
    zq_media_log_set_printf(false, nullptr);
    rewind(f);
    std::string out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        out.append(buffer, n);
    fclose(f);
    return out;
}

TEST(H264EncoderContext, VariantsByCodecName)
{
    struct Case
    {
        const char* codec;
        uint8_t rud_restricted;
        bool hp, uc, rud;
        int log2_max_frame_num, poc_type, max_num_ref_frames;
        uint64_t min_interval;
        int superblock, max_slice, max_bits;
        bool cabac;
    };
    // Codec names are matched case-sensitively, so "H264HP" and a null name get the plain h264
    // settings. rud_restricted is kept only by h264_rud, which then uses superblock 8.
    const Case cases[] = {
        {"h264", 0, false, false, false, 6, 2, 1, 1000, 26, 61440, 32768, false},
        {"h264hp", 0, true, false, false, 6, 2, 2, 1000, 26, 61440, 32768, true},
        {"h264uc", 0, false, true, false, 8, 2, 1, 3000, 26, 61440, 32768, false},
        {"h264_rud", 0, false, false, true, 8, 0, 1, 1000, 26, 3200, 1000, false},
        {"h264_rud", 1, false, false, true, 8, 0, 1, 1000, 8, 3200, 1000, false},
        {"h264", 1, false, false, false, 6, 2, 1, 1000, 26, 61440, 32768, false},
        {"H264HP", 0, false, false, false, 6, 2, 1, 1000, 26, 61440, 32768, false},
        {nullptr, 0, false, false, false, 6, 2, 1, 1000, 26, 61440, 32768, false},
    };
    for (const Case& c : cases) {
        Encoder e(c.codec, c.rud_restricted);
        const std::string label = c.codec != nullptr ? c.codec : "(null)";
        EXPECT_EQ(e->marker, H264_ENCODER_MARKER_ALIVE);
        EXPECT_EQ(bool(e->hp), c.hp) << label;
        EXPECT_EQ(bool(e->uc), c.uc) << label;
        EXPECT_EQ(bool(e->rud), c.rud) << label;
        EXPECT_EQ(e->rud_restricted, c.rud ? c.rud_restricted : 0) << label;
        EXPECT_EQ(e->log2_max_frame_num, c.log2_max_frame_num) << label;
        EXPECT_EQ(e->poc_type, c.poc_type) << label;
        EXPECT_EQ(e->log2_max_poc_lsb_minus4, 4);
        EXPECT_EQ(e->max_num_ref_frames, c.max_num_ref_frames) << label;
        EXPECT_EQ(e->min_frame_interval, c.min_interval) << label;
        EXPECT_EQ(e->temporal_layers, 1);
        EXPECT_EQ(e->tuning.tune.superblock_size, c.superblock) << label;
        EXPECT_EQ(e->tuning.tune.max_slice_size_bytes, c.max_slice) << label;
        EXPECT_EQ(e->tuning.tune.max_bits_per_macroblock, c.max_bits) << label;
        EXPECT_EQ(e->tuning.tune.cabac, c.cabac) << label;
        // The rud variant clears both flags that the wrapper set to 1.
        EXPECT_EQ(bool(e->param.allow_discardable), !c.rud) << label;
        EXPECT_EQ(bool(e->param.frame_skipping), !c.rud) << label;
        EXPECT_EQ(e->local_features, 0xf000fef7u);
        EXPECT_EQ(e->ack_history, 0xffffu);
        EXPECT_EQ(e->last_idr_request_id, -1);
        EXPECT_EQ(e->qp_floor, 2.0f);
        EXPECT_EQ(e->autoq_level, 100.0f);
        EXPECT_EQ(e->activity, 0.5f);
        EXPECT_EQ(e->sharpness, 50);
        EXPECT_EQ(e->uc_stuff.this_stream_prid, 16);
        EXPECT_EQ(e->uc_stuff.table_mode, 2);
        EXPECT_NE(e->ratecontrol, nullptr);
    }
    // Enabling ROI raises max_ref to 2.
    Encoder roi("h264", 0, 1);
    EXPECT_EQ(roi->tuning.tune.max_ref, 2);
}

TEST(H264EncoderContext, FunctionTableAndStatusCounters)
{
    EXPECT_EQ(h264_encoder_fns.create, software_h264_encoder_fns.create);
    EXPECT_EQ(software_h264_encoder_fns.create, &h264_encoder_create);
    EXPECT_EQ(software_h264_encoder_fns.destroy, &h264_encoder_destroy);
    EXPECT_EQ(software_h264_encoder_fns.ratecontrol, &h264_encoder_ratecontrol);
    EXPECT_EQ(software_h264_encoder_fns.control, &h264_encoder_control);
    for (auto* slot : {(void*)h264_encoder_fns.encode, (void*)h264_encoder_fns.media_control,
                       (void*)h264_encoder_fns.application_data, (void*)h264_encoder_fns.get_client_backchannel_data,
                       (void*)h264_encoder_fns.ready, (void*)h264_encoder_fns.size_report})
        EXPECT_NE(slot, nullptr);
    // The status counters are shared by all encoders, so the test compares deltas against values
    // read before it starts.
    const uint32_t created = __atomic_load_n(&h264_status.encoders_created, __ATOMIC_RELAXED);
    const uint32_t destroyed = __atomic_load_n(&h264_status.encoders_destroyed, __ATOMIC_RELAXED);
    {
        Encoder e("h264");
        EXPECT_EQ(h264_status.encoders_created, created + 1);
        uint8_t buffer[64];
        // A fresh encoder has no backchannel data to give.
        EXPECT_FALSE(h264_encoder_fns.get_client_backchannel_data(e.enc, buffer, sizeof(buffer)));
    }
    EXPECT_EQ(h264_status.encoders_destroyed, destroyed + 1);
}

TEST(H264EncoderContext, DefaultTuneStringAppliesToLaterEncoders)
{
    // The default string applies to encoders created afterwards. compatibility=vsx also turns off
    // discardable frames and passthrough, and a default string does not count as a custom tune.
    h264_encoder_set_default_tune_string("lambda_hq=77;compatibility=vsx");
    {
        Encoder e("h264");
        EXPECT_EQ(e->tuning.tune.lambda_hq, 77);
        EXPECT_FALSE(e->tuning.tune.discardable_frames);
        EXPECT_FALSE(e->tuning.tune.passthrough_allowed);
        EXPECT_STREQ(e->tuning.compatibility, "vsx");
        EXPECT_FALSE(e->tuning.custom_tune);
    }
    // Resetting the default gives later encoders the built-in values, such as lambda_hq 120.
    h264_encoder_set_default_tune_string("");
    Encoder e("h264");
    EXPECT_EQ(e->tuning.tune.lambda_hq, 120);
    EXPECT_TRUE(e->tuning.tune.passthrough_allowed);
}

TEST(H264EncoderContext, TemporalLayersControl)
{
    // Counts of 0 and 5 are ignored: the count stays 1 and no IDR is requested.
    for (uint8_t layers : {0, 5}) {
        Encoder e("h264");
        video_encoder_control_parameters_t c{};
        c.temporal_layers_present = 1;
        c.temporal_layers = layers;
        e.control(c);
        EXPECT_EQ(e->temporal_layers, 1);
        EXPECT_FALSE(e->idr_requested);
        EXPECT_FALSE(e->tuning.custom_tune);
    }
    Encoder e("h264");
    video_encoder_control_parameters_t c{};
    c.temporal_layers_present = 1;
    c.temporal_layers = 2;
    // Going to 2 layers requests an IDR and keeps max_ref 1. Three layers set custom_tune and
    // max_ref 2.
    e.control(c);
    EXPECT_TRUE(e->idr_requested);
    EXPECT_FALSE(e->tuning.custom_tune);
    EXPECT_EQ(e->tuning.tune.max_ref, 1);
    c.temporal_layers = 3;
    e.control(c);
    EXPECT_EQ(e->temporal_layers, 3);
    EXPECT_TRUE(e->tuning.custom_tune);
    EXPECT_EQ(e->tuning.tune.max_ref, 2);
}

TEST(H264EncoderContext, IdrRequests)
{
    {
        // The same id counts once; its time stamp is taken with it.
        Encoder e("h264");
        video_encoder_control_parameters_t c{};
        c.idr_request = 1;
        c.idr_request_id_present = 1;
        c.idr_request_id = 7;
        c.idr_request_ts_present = 1;
        c.idr_request_ts = 1234;
        e.control(c);
        EXPECT_TRUE(e->idr_requested);
        EXPECT_TRUE(e->idr_request_ts_valid);
        EXPECT_EQ(e->idr_request_ts, 1234u);
        e->idr_requested = 0;
        e->idr_request_ts_valid = 0;
        // Repeating id 7 is ignored entirely: it neither requests an IDR nor stores its time
        // stamp.
        e.control(c);
        EXPECT_FALSE(e->idr_requested);
        EXPECT_FALSE(e->idr_request_ts_valid);
        c.idr_request_id = 8;
        e.control(c);
        EXPECT_TRUE(e->idr_requested);
        EXPECT_EQ(e->last_idr_request_id, 8);
    }
    struct Case
    {
        uint64_t mask;
        bool counts;
    };
    // this_stream_prid 16 with three layers: ids 16, 17, 18.
    const Case cases[] = {{1ull << 17, false}, {1ull << 18, false}, {1ull << 16, true},
                          {(1ull << 17) | (1ull << 16), true}, {1ull << 19, true}, {0, true}};
    // The request counts when the mask includes this stream's base id 16, or when it names none of
    // 16..18 (19, or 0). A mask naming only higher layers (17 or 18) is ignored.
    for (const Case& k : cases) {
        Encoder e("h264uc");
        e->temporal_layers = 3;
        video_encoder_control_parameters_t c{};
        c.idr_request = 1;
        c.prid_mask_present = 1;
        c.prid_mask = k.mask;
        e.control(c);
        EXPECT_EQ(bool(e->idr_requested), k.counts) << std::hex << k.mask;
    }
}

TEST(H264EncoderContext, OtherControlItems)
{
    Encoder e("h264");
    video_encoder_control_parameters_t c{};
    c.intra_refresh_request = 1;
    c.intra_refresh_period_present = 1;
    c.intra_refresh_period_ms = 4000;
    c.ack_history_present = 1;
    c.ack_received = 0;
    c.idr_interval_present = 1;
    c.idr_interval_ms = 10000;
    c.idr_hq_aligned_present = 1;
    c.idr_hq_aligned = 1;
    c.sharpness_present = 1;
    c.sharpness = 250;
    c.increment_ssrc_present = 1;
    c.increment_ssrc = 1;
    c.ssrc_base = 0x1000;
    c.uc_patch_layer_present = 1;
    c.uc_patch_layer = 1;
    e.control(c);
    // A refresh request starts at column 0 with width 15.
    EXPECT_EQ(e->refresh_width, 15);
    EXPECT_EQ(e->refresh_column, 0);
    EXPECT_EQ(e->refresh_period_ms, 4000u);
    // An ack_received of 0 shifts a 1 into the history, 0xffff → 0x1ffff. Later, ack_received 3
    // shifts in a 0, 0x1ffff → 0x3fffe.
    EXPECT_EQ(e->ack_history, 0x1ffffu);
    EXPECT_EQ(e->idr_interval_ms, 10000u);
    EXPECT_EQ(e->idr_hq_aligned, 1);
    // A sharpness of 250 is stored as 100.
    EXPECT_EQ(e->sharpness, 100);
    EXPECT_TRUE(e->sharpness_enabled);
    // The SSRC counter starts from ssrc_base.
    EXPECT_EQ(e->ssrc_counter, 0x1000u);
    EXPECT_EQ(e->uc_patch_layer, 1);

    // A running refresh is not restarted; an acknowledgement shifts in a 0.
    e->refresh_column = 30;
    video_encoder_control_parameters_t d{};
    d.intra_refresh_request = 1;
    d.ack_history_present = 1;
    d.ack_received = 3;
    e.control(d);
    EXPECT_EQ(e->refresh_column, 30);
    EXPECT_EQ(e->ack_history, 0x3fffeu);

    // Without an HQ cycle the alignment is not stored.
    Encoder f("h264");
    f->tuning.tune.hq_frame_interval = 0;
    video_encoder_control_parameters_t g{};
    g.idr_hq_aligned_present = 1;
    g.idr_hq_aligned = 1;
    f.control(g);
    EXPECT_EQ(f->idr_hq_aligned, 0);
}

TEST(H264EncoderContext, TuneControlSetsCustomTuneUnlessQualityIsGiven)
{
    Encoder e("h264");
    video_encoder_control_parameters_t c{};
    c.tune = "i4=0;lambda_hq=99";
    e.control(c);
    // Any tune string other than one giving quality marks the tune as custom.
    EXPECT_TRUE(e->tuning.custom_tune);
    EXPECT_FALSE(e->tuning.tune.i4);
    EXPECT_EQ(e->tuning.tune.lambda_hq, 99);
    c.tune = "quality=60";
    e.control(c);
    // quality=60 clears custom_tune and derives lambda_hq 142.
    EXPECT_FALSE(e->tuning.custom_tune);
    EXPECT_EQ(e->tuning.tune.lambda_hq, 142);
}

TEST(H264EncoderContext, QpOverrides)
{
    struct Case
    {
        uint32_t min, max;
        bool valid;
    };
    // Overrides are refused when max is 51 or min exceeds max, as in 10/8 and 5/0. A refused pair
    // keeps the old 3/45 and is logged; 0/0 is accepted.
    const Case cases[] = {{0, 51, false}, {10, 8, false}, {51, 51, false}, {5, 0, false},
                          {0, 0, true},   {10, 40, true}, {1, 50, true},   {0, 30, true}};
    for (const Case& k : cases) {
        Encoder e("h264");
        e->min_qp_override = 3;
        e->max_qp_override = 45;
        video_encoder_ratecontrol_parameters_t p{};
        p.min_qp = k.min;
        p.max_qp = k.max;
        p.target_bitrate = 700000;
        const std::string log = capture_video_log([&] { h264_encoder_fns.ratecontrol(e.enc, &p); });
        // The rate-control record is applied even when the override is refused.
        EXPECT_EQ(e->ratecontrol->configured_target_bitrate, 700000) << "rate control sees the record first";
        if (k.valid) {
            EXPECT_EQ(e->min_qp_override, k.min);
            EXPECT_EQ(e->max_qp_override, k.max);
        } else {
            EXPECT_EQ(e->min_qp_override, 3);
            EXPECT_EQ(e->max_qp_override, 45);
            const std::string line = "enc ignoring invalid qp override : min " + std::to_string(k.min) + " max " +
                                     std::to_string(k.max);
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
    }
}

TEST(H264EncoderContext, StreamLayoutTable)
{
    Encoder e("h264uc");
    video_encoder_control_parameters_t c{};
    c.stream_layout_entry_present = 1;
    c.stream_layout_entry = {5, 640, 360, 640, 360, 4, 0, 300000};
    // The first free slots fill in order. A second entry with id 5 replaces slot 0 in place,
    // leaving slot 2 free.
    e.control(c);
    c.stream_layout_entry = {6, 1280, 720, 1280, 720, 4, 1, 900000};
    e.control(c);
    c.stream_layout_entry = {5, 320, 180, 320, 180, 2, 0, 100000};
    e.control(c);
    EXPECT_EQ(e->uc_stuff.entries[0].prid, 5);
    EXPECT_EQ(e->uc_stuff.entries[0].coded_width, 320) << "same id replaced";
    EXPECT_EQ(e->uc_stuff.entries[1].prid, 6);
    EXPECT_EQ(e->uc_stuff.entries[2].prid, H264_UC_PRID_FREE);

    // Ids of 64 and more do not fit the 6-bit fields: refused.
    c.stream_layout_entry = {64, 1, 1, 1, 1, 0, 0, 0};
    std::string log = capture_video_log([&] { e.control(c); });
    EXPECT_NE(log.find("enc add_stream_layout_entry failed"), std::string::npos) << log;
    for (const auto& entry : e->uc_stuff.entries)
        EXPECT_NE(entry.prid, 64);

    // A full table refuses a new id.
    for (uint16_t id = 10; id < 24; id++) {
        c.stream_layout_entry = {id, 1, 1, 1, 1, 0, 0, 0};
        e.control(c);
    }
    c.stream_layout_entry = {40, 1, 1, 1, 1, 0, 0, 0};
    log = capture_video_log([&] { e.control(c); });
    EXPECT_NE(log.find("enc add_stream_layout_entry failed"), std::string::npos);

    // Reset frees every entry; then this stream's id and the mode.
    video_encoder_control_parameters_t r{};
    r.stream_layout_reset = 1;
    r.this_stream_prid_present = 1;
    r.this_stream_prid = 40;
    r.stream_layout_table_mode_present = 1;
    r.table_mode = 1;
    // The reset frees every entry before the new prid and mode are stored.
    e.control(r);
    for (const auto& entry : e->uc_stuff.entries)
        EXPECT_EQ(entry.prid, H264_UC_PRID_FREE);
    EXPECT_EQ(e->uc_stuff.this_stream_prid, 40);
    EXPECT_EQ(e->uc_stuff.table_mode, 1);
}

TEST(H264EncoderContext, ThisStreamPridWithItsLayersStaysBelow64)
{
    struct Case
    {
        uint8_t layers;
        uint16_t prid;
        uint16_t stored;
    };
    // A multi-layer stream counts four layers as three.
    const Case cases[] = {{1, 63, 63}, {1, 64, 16}, {3, 61, 61}, {3, 62, 16}, {4, 61, 61}, {2, 62, 62}};
    for (const Case& k : cases) {
        Encoder e("h264uc");
        e->temporal_layers = k.layers;
        h264_encoder_set_this_stream_prid(e.enc, k.prid);
        EXPECT_EQ(e->uc_stuff.this_stream_prid, k.stored) << int(k.layers) << " " << k.prid;
    }
    Encoder e("h264uc");
    e->temporal_layers = 4;
    h264_encoder_set_this_stream_prid(e.enc, 20);
    // With prid 20 and four layers, id 23 maps to no layer and gives −1, while id 22 maps to layer
    // 2.
    EXPECT_EQ(h264_encoder_prid_mask_to_lowest_temporal_layer(e.enc, 1ull << 23), -1) << "fourth layer not carried";
    EXPECT_EQ(h264_encoder_prid_mask_to_lowest_temporal_layer(e.enc, 1ull << 22), 2);
}

TEST(H264EncoderContext, InternalErrors)
{
    // Codes 0..10 have texts; anything outside that range, including negative codes, reads
    // "Unknown".
    EXPECT_STREQ(h264_internal_error_text(0), "PT FU-A in STAP");
    EXPECT_STREQ(h264_internal_error_text(5), "Enqueue media control");
    EXPECT_STREQ(h264_internal_error_text(10), "Failed to make encoded frame fit");
    EXPECT_STREQ(h264_internal_error_text(11), "Unknown");
    EXPECT_STREQ(h264_internal_error_text(-1), "Unknown");
    Encoder e("h264");
    h264_encoder_internal_error(e.enc, H264_ERR_ENQUEUE_MEDIA_CONTROL);
    // Each code sets its own bit in internal_errors. Code 37 changes nothing.
    h264_encoder_internal_error(e.enc, 37);
    EXPECT_EQ(e->internal_errors, (1u << 5));
    h264_encoder_internal_error(e.enc, 9);
    EXPECT_EQ(e->internal_errors, (1u << 5) | (1u << 9));
}

std::string g_printed;
// Printf-style sink for the command output. Each call is formatted into 256 bytes and appended to
// g_printed.
void collect(unsigned long, const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    g_printed += buffer;
}

TEST(H264EncoderContext, MinQpCommand)
{
    struct Case
    {
        std::vector<const char*> argv;
        int intra, inter;
        const char* printed;
    };
    // A single value sets both offsets. With no value, nothing is printed and the previous case's
    // 4/4 stays, so the cases depend on their order. Negative offsets are accepted.
    const Case cases[] = {
        {{"min_qp", "3", "5"}, 3, 5, "setting min_qp offsets to intra 3 inter 5\n"},
        {{"min_qp", "4"}, 4, 4, "setting min_qp offsets to intra 4 inter 4\n"},
        {{"min_qp"}, 4, 4, ""},
        {{"min_qp", "-2", "0"}, -2, 0, "setting min_qp offsets to intra -2 inter 0\n"},
    };
    for (const Case& c : cases) {
        g_printed.clear();
        std::vector<const char*> argv = c.argv;
        EXPECT_TRUE(h264_encoder_min_qp_command(0, collect, int(argv.size()), argv.data(), nullptr));
        EXPECT_EQ(h264_intra_min_qp_offset, c.intra);
        EXPECT_EQ(h264_inter_min_qp_offset, c.inter);
        EXPECT_EQ(g_printed, c.printed);
    }
    // The offsets are global, so they are reset to keep other tests unaffected.
    h264_intra_min_qp_offset = 0;
    h264_inter_min_qp_offset = 0;
}

TEST(H264EncoderContextDeathTest, EntriesCheckTheHandle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // destroy checks for a null handle, and control checks the alive marker, which a zeroed struct
    // lacks. stdout is again pointed at stderr so the assertion text can be matched.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            h264_encoder_fns.destroy(nullptr);
        },
        "enc!=0");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            h264_encoder fake{};
            video_encoder_control_parameters_t c{};
            h264_encoder_fns.control(&fake, &c);
        },
        "H264_ENCODER_MARKER_ALIVE==enc->marker");
}

} // namespace
