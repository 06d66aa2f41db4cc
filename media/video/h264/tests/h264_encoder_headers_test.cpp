// Parameter sets, SEI messages and PACSI units written by the encoder, read
// back by ffmpeg's trace_headers filter and decoded by ffmpeg behind a
// hand-made gray picture; the media-control SEI as bytes; Annex B output.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/tests/h264_trace_av.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gathers what the encoder's output callback reports, so a test can check the whole byte stream
// and also each unit on its own.
struct Collected
{
    Bytes stream; // every Annex B unit as reported
    // One entry per callback with data, in write order. Each entry starts with the 4-byte start
    // code, so byte 4 is the NAL header.
    std::vector<Bytes> units;
};

// Output callback given to the encoder. A report with no data adds nothing, so `stream` and
// `units` always hold the same bytes.
void collect(void* user, video_encoder_output_t* out)
{
    auto* c = static_cast<Collected*>(user);
    if (out->data == nullptr)
        return;
    c->stream.insert(c->stream.end(), out->data, out->data + out->length);
    c->units.emplace_back(out->data, out->data + out->length);
}

// Creates an encoder whose callback writes into this object's own `out`. The encoder keeps `&out`,
// so an Encoder must stay where it was built; it is never copied or moved here.
struct Encoder
{
    h264_encoder* enc;
    Collected out;
    Encoder(const char* codec, int width, int height)
    {
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = "enc";
        p.output_callback = collect;
        p.output_user_data = &out;
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        enc->width = int16_t(width);
        enc->height = int16_t(height);
        // Rounds each side up to whole macroblocks: 1366 becomes 1376 and 1080 becomes 1088. The
        // SPS cropping tested below removes the difference again.
        enc->padded_width = int16_t((width + 15) & ~15);
        enc->padded_height = int16_t((height + 15) & ~15);
        // A default; the parameter-set test sets its own count before writing the SPS.
        enc->num_ref_frames = 1;
    }
    ~Encoder() { h264_encoder_destroy(enc); }
    h264_encoder* operator->() { return enc; }
};

// An IDR picture (CAVLC) of Intra16x16 DC macroblocks without residual:
// a decoder needs the parameter sets exactly as written to read it.
void write_gray_idr(h264_encoder* enc)
{
    // Macroblock count of the padded picture, for example 4 × 4 = 16 at 64×64 or 120 × 68 = 8160
    // at 1920×1080.
    const int mbs = (enc->padded_width / 16) * (enc->padded_height / 16);
    // Each macroblock below takes exactly 8 bits (ue 3 is 5 bits, then three single bits), so one
    // byte per macroblock is enough. The extra 256 bytes hold the slice header and the trailing
    // bits.
    std::vector<uint8_t> buffer(size_t(mbs) + 256);
    bs_wr_t w;
    bs_wr_init(&w, buffer.data(), int(buffer.size()));
    bs_wr_write_ue(&w, 0); // first_mb_in_slice
    bs_wr_write_ue(&w, 7); // I, all slices
    bs_wr_write_ue(&w, enc->pps_id);
    // frame_num 0, written in as many bits as the SPS declares, so the two must agree.
    bs_wr_write(&w, 0, enc->log2_max_frame_num);
    bs_wr_write_ue(&w, 0); // idr_pic_id
    // pic_order_cnt_lsb is present only for POC type 0, with the width taken from the same field
    // the SPS writes.
    if (enc->poc_type == 0)
        bs_wr_write(&w, 0, enc->log2_max_poc_lsb_minus4 + 4);
    bs_wr_write(&w, 0, 1); // no_output_of_prior_pics_flag
    bs_wr_write(&w, 0, 1); // long_term_reference_flag
    // slice_qp_delta 0.
    bs_wr_write_se(&w, 0);
    // disable_deblocking_filter_idc 1 is only readable because the PPS sets
    // deblocking_filter_control_present_flag, which the first test checks is 1.
    bs_wr_write_ue(&w, 1); // deblocking off
    for (int m = 0; m < mbs; m++) {
        // With a coded block pattern of zero, only the Intra16x16 luma DC block is coded, and it
        // is empty.
        bs_wr_write_ue(&w, 3); // I_16x16_2_0_0
        bs_wr_write_ue(&w, 0); // intra_chroma_pred_mode DC
        bs_wr_write_se(&w, 0); // mb_qp_delta
        bs_wr_write(&w, 1, 1); // DC levels: coeff_token of no coefficients
    }
    // rbsp_stop_one_bit. Zero bits then pad the slice to a byte boundary.
    bs_wr_write(&w, 1, 1);
    bs_wr_byte_align(&w, 0);
    // NAL header 0x65 has nal_ref_idc 3 and type 5 (IDR slice).
    h264_encoder_output_slice(enc, 0x65, &w, true, true);
}

// Turns a traced unit into a name→value map. emplace keeps the first value of a repeated name. A
// name that is absent reads as 0 through operator[] in the checks below.
std::map<std::string, long long> fields_of(const h264_trace::Nal& nal)
{
    std::map<std::string, long long> f;
    for (const auto& field : nal.fields)
        f.emplace(field.name, field.value);
    return f;
}

struct Traced
{
    std::vector<h264_trace::Nal> nals;
    std::string framemd5;
    std::string decode_errors;
};

// Writes the stream to a temporary file and parses ffmpeg's header trace. It then decodes the file
// twice: once with strict error detection to collect only error text, and once to get the
// per-frame checksums.
Traced trace_and_decode(const Bytes& stream)
{
    Traced t;
    const std::string dir = h264_trace::make_temp_dir();
    const std::string file = dir + "/x.264";
    h264_trace::write_file(file, stream);
    // The raw format is named: a stream this small is not recognised by probing.
    t.nals = h264_trace::parse_trace(h264_trace::trace_file(file));
    // `2>&1 >/dev/null` points stderr at the capture pipe before stdout is discarded. An empty
    // result therefore means the strict decode reported nothing.
    t.decode_errors = h264_trace::run_capture("ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i " +
                                              file + " -f framemd5 - 2>&1 >/dev/null");
    t.framemd5 = h264_trace::run_capture("ffmpeg -nostdin -v error -f h264 -i " + file + " -f framemd5 - 2>/dev/null");
    h264_trace::remove_dir(dir);
    return t;
}

// Returns the index-th unit of the given kind, or nullptr if there are fewer. The `&&` means
// `index` is counted down only on matching units.
const h264_trace::Nal* find(const Traced& t, const char* kind, int index = 0)
{
    for (const auto& nal : t.nals)
        if (nal.kind == kind && index-- == 0)
            return &nal;
    return nullptr;
}

TEST(H264EncoderHeaders, SequenceAndPictureParameterSetsOfTheFourVariants)
{
    struct Case
    {
        const char* codec;
        int width, height;
        uint32_t bitrate;
        aspect_ratio par;
        int profile, constraint0, constraint1, constraint4, level, poc_type, frame_num_bits, refs;
        int crop_right, crop_bottom;
        int sar_idc; // -1: no VUI
        uint8_t cabac, chroma_offset, tr8x8, layers;
        // Expected num_ref_idx_l0_default_active_minus1 in the PPS.
        int default_refs_minus1;
    };
    // Cropping is counted in 4:2:0 chroma units of two pixels. 1376−1366 = 10 gives a right offset
    // of 5, 1088−1080 = 8 gives a bottom offset of 4, and 368−360 = 8 also gives 4. SAR 1:1 is
    // aspect_ratio_idc 1, 4:3 is idc 14, and 7:5 is not in the table, so it uses idc 255 with an
    // explicit width and height. The chroma offset −3 is stored as a byte.
    const Case cases[] = {
        {"h264", 1280, 720, 2000000, {1, 1}, 66, 0, 0, 0, 31, 2, 6, 1, 0, 0, 1, 0, 0, 0, 1, 0},
        {"h264", 1366, 768, 2000000, {1, 1}, 66, 0, 0, 0, 32, 2, 6, 1, 5, 0, 1, 0, 0, 0, 1, 0},
        {"h264hp", 1920, 1080, 4000000, {4, 3}, 100, 0, 0, 1, 40, 2, 6, 2, 0, 4, 14, 1, 2, 1, 1, 1},
        {"h264uc", 640, 360, 500000, {7, 5}, 66, 0, 1, 0, 40, 2, 8, 1, 0, 4, 255, 0, (uint8_t)-3, 0, 2, 0},
        {"h264_rud", 352, 288, 300000, {1, 1}, 66, 1, 0, 0, 12, 0, 8, 1, 0, 0, -1, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        Encoder e(c.codec, c.width, c.height);
        // For these sizes and bitrates the expected level equals what h264_encoder_level_idc
        // returns in LevelChoice.
        h264_encoder_ratecontrol_set_bitrate(e->ratecontrol, c.bitrate, 0);
        h264_encoder_ratecontrol_add_bits(e->ratecontrol, 0.0333, 0, false, 0);
        e->pps_cabac = 0; // the picture below is CAVLC
        e->pps_chroma_qp_offset = c.chroma_offset;
        e->using_8x8_transforms = c.tr8x8;
        e->temporal_layers = c.layers;
        e->num_ref_frames = uint8_t(c.refs);
        // Non-zero ids show that both ids are really written and that the slice's pps_id reaches
        // the PPS, which in turn refers to SPS 1.
        e->sps_id = 1;
        e->pps_id = 2;
        h264_encoder_write_sps(e.enc, c.par, false);
        h264_encoder_write_pps(e.enc);
        write_gray_idr(e.enc);
        const Traced t = trace_and_decode(e.out.stream);
        EXPECT_EQ(t.decode_errors, "");
        // One picture, shown at the cropped size.
        EXPECT_NE(t.framemd5.find("#dimensions 0: " + std::to_string(c.width) + "x" + std::to_string(c.height)),
                  std::string::npos)
            << t.framemd5;
        // A frame line for stream 0 at timestamp 0 shows the picture was decoded, not only parsed.
        EXPECT_NE(t.framemd5.find("\n0,          0,"), std::string::npos) << t.framemd5;
        const h264_trace::Nal* sps = find(t, "Sequence Parameter Set");
        const h264_trace::Nal* pps = find(t, "Picture Parameter Set");
        ASSERT_NE(sps, nullptr);
        ASSERT_NE(pps, nullptr);
        auto s = fields_of(*sps);
        EXPECT_EQ(s["profile_idc"], c.profile);
        EXPECT_EQ(s["constraint_set0_flag"], c.constraint0);
        EXPECT_EQ(s["constraint_set1_flag"], c.constraint1);
        EXPECT_EQ(s["constraint_set4_flag"], c.constraint4);
        // The case table has no column of its own for constraint_set5, so it is expected to match
        // constraint_set4.
        EXPECT_EQ(s["constraint_set5_flag"], c.constraint4);
        EXPECT_EQ(s["level_idc"], c.level);
        EXPECT_EQ(s["seq_parameter_set_id"], 1);
        EXPECT_EQ(s["pic_order_cnt_type"], c.poc_type);
        EXPECT_EQ(s["log2_max_frame_num_minus4"], c.frame_num_bits - 4);
        EXPECT_EQ(s["max_num_ref_frames"], c.codec == std::string("h264hp") ? 2 : 1);
        EXPECT_EQ(s["gaps_in_frame_num_allowed_flag"], c.codec == std::string("h264uc") ? 1 : 0);
        // For example, for 1366 wide: (1366+15)/16 = 86 macroblocks, so the field is 85.
        EXPECT_EQ(s["pic_width_in_mbs_minus1"], (c.width + 15) / 16 - 1);
        EXPECT_EQ(s["pic_height_in_map_units_minus1"], (c.height + 15) / 16 - 1);
        EXPECT_EQ(s["frame_cropping_flag"], (c.crop_right || c.crop_bottom) ? 1 : 0);
        if (c.crop_right || c.crop_bottom) {
            EXPECT_EQ(s["frame_crop_right_offset"], c.crop_right);
            EXPECT_EQ(s["frame_crop_bottom_offset"], c.crop_bottom);
        }
        // Field value 4 means 8-bit POC LSBs, the width write_gray_idr uses.
        if (c.poc_type == 0)
            EXPECT_EQ(s["log2_max_pic_order_cnt_lsb_minus4"], 4);
        if (c.sar_idc < 0) {
            EXPECT_EQ(s["vui_parameters_present_flag"], 0);
        } else {
            EXPECT_EQ(s["vui_parameters_present_flag"], 1);
            EXPECT_EQ(s["aspect_ratio_info_present_flag"], 1);
            EXPECT_EQ(s["aspect_ratio_idc"], c.sar_idc);
            if (c.sar_idc == 255) {
                EXPECT_EQ(s["sar_width"], c.par.num);
                EXPECT_EQ(s["sar_height"], c.par.den);
            }
            // The VUI carries the aspect ratio only: no timing or bitstream restrictions.
            EXPECT_EQ(s["timing_info_present_flag"], 0);
            EXPECT_EQ(s["bitstream_restriction_flag"], 0);
        }
        auto p = fields_of(*pps);
        EXPECT_EQ(p["pic_parameter_set_id"], 2);
        EXPECT_EQ(p["seq_parameter_set_id"], 1);
        EXPECT_EQ(p["num_ref_idx_l0_default_active_minus1"], c.default_refs_minus1);
        // The byte is cast back to signed, so 253 compares as −3.
        EXPECT_EQ(p["chroma_qp_index_offset"], int8_t(c.chroma_offset));
        EXPECT_EQ(p["deblocking_filter_control_present_flag"], 1);
        if (c.tr8x8) {
            EXPECT_EQ(p["transform_8x8_mode_flag"], 1);
            EXPECT_EQ(p["second_chroma_qp_index_offset"], int8_t(c.chroma_offset));
        }
    }
}

TEST(H264EncoderHeaders, LevelChoice)
{
    struct Case
    {
        int width, height;
        double bitrate;
        int level;
    };
    // The cases sit on the edges of the level limits. At 176×144, 64000 bit/s is still level 10,
    // and one more bit per second gives 11. 4096×2304 is level 51 even at a low bitrate. A
    // fraction above 2000000 still gives level 20 at 320×240.
    const Case cases[] = {{1280, 720, 2e6, 31},   {1920, 1080, 4e6, 40}, {1366, 768, 1e6, 32},
                          {176, 144, 64000, 10},  {176, 144, 64001, 11}, {352, 288, 1e6, 20},   {352, 288, 768000, 13},
                          {1280, 720, 15e6, 32},  {4096, 2304, 1e6, 51}, {1920, 1080, 200e6, 51},
                          {320, 240, 2000000.9, 20}};
    for (const Case& c : cases)
        EXPECT_EQ(h264_encoder_level_idc(c.width, c.height, c.bitrate), c.level)
            << c.width << "x" << c.height << " " << c.bitrate;
}

// The SEI payload sizes as ffmpeg reads them, across the 255 boundary.
TEST(H264EncoderHeaders, SeiSizesIdentifiersAndDecodability)
{
    Encoder e("h264", 64, 64);
    h264_encoder_write_sps(e.enc, {1, 1}, false);
    h264_encoder_write_pps(e.enc);
    // recovery_frame_cnt is the macroblock column count divided by the refresh width, rounded up.
    // Here 64/16 = 4 columns and a width of 3 give 2.
    e->refresh_width = 3;
    h264_encoder_write_recovery_point_sei(e.enc);
    EXPECT_TRUE(e->recovery_point_written || e.out.units.size() > 0);
    e->sharpness = 0x5a;
    h264_encoder_write_sharpness_hint_sei(e.enc);
    // A null encoder is accepted and writes nothing: only six SEIs appear below.
    h264_encoder_write_sharpness_hint_sei(nullptr);
    for (int payload : {254, 255, 256, 600}) {
        // A media-control SEI of the given payload size: the identifier and one message.
        const int message = payload - 16;
        // The message has an 8-byte header: 18, 5, a big-endian body length (the message size
        // minus 8) and four zero bytes. With the 16-byte identifier it fills the payload exactly,
        // for example payload 254 → message 238 → length 230.
        Bytes m = {18, 5, uint8_t((message - 8) >> 8), uint8_t(message - 8), 0, 0, 0, 0};
        m.resize(size_t(message), 0x42);
        ASSERT_TRUE(h264_encoder_enqueue_media_control(e.enc, m.data(), int(m.size()), "test"));
        ASSERT_TRUE(h264_encoder_write_zq_media_control_sei(e.enc));
    }
    write_gray_idr(e.enc);

    // The size bytes themselves: 254 as FE, 255 as FF 00.
    std::vector<Bytes> sei;
    // 0x66 is nal_ref_idc 3 with type 6 (SEI).
    for (const Bytes& u : e.out.units)
        if (u[4] == 0x66)
            sei.push_back(u);
    ASSERT_EQ(sei.size(), 6u);
    // Byte 6 is the first payload-size byte, after the start code, the NAL header and the one
    // payload-type byte. Index 2 is the first media-control SEI, after the recovery-point and
    // sharpness SEIs.
    EXPECT_EQ(sei[2][6], 0xfe);
    EXPECT_EQ(sei[3][6], 0xff);
    EXPECT_EQ(sei[3][7], 0x00);
    EXPECT_EQ(sei[4][6], 0xff);
    EXPECT_EQ(sei[4][7], 0x01);

    const Traced t = trace_and_decode(e.out.stream);
    EXPECT_EQ(t.decode_errors, "");
    std::vector<std::map<std::string, long long>> seis;
    for (const auto& nal : t.nals)
        if (nal.kind == "Supplemental Enhancement Information")
            seis.push_back(fields_of(nal));
    ASSERT_EQ(seis.size(), 6u);
    EXPECT_EQ(seis[0]["last_payload_type_byte"], 6);
    EXPECT_EQ(seis[0]["recovery_frame_cnt"], 2); // 4 columns, refresh width 3
    EXPECT_EQ(seis[0]["exact_match_flag"], 0);
    EXPECT_EQ(seis[1]["last_payload_type_byte"], 5);
    EXPECT_EQ(seis[1]["last_payload_size_byte"], 18);
    const int sizes[4] = {254, 255, 256, 600};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(seis[2 + i]["last_payload_type_byte"], 5);
        // ffmpeg reports only the last size byte, so 254 stays 254, 255 → 0, 256 → 1 and 600 → 90
        // (after FF FF).
        EXPECT_EQ(seis[2 + i]["last_payload_size_byte"], sizes[i] % 255) << sizes[i];
    }
}

TEST(H264EncoderHeaders, SeiPayloadBytes)
{
    Encoder e("h264", 1280, 720);
    // 1280/16 = 80 columns over a refresh width of 8 gives recovery_frame_cnt 10.
    e->refresh_width = 8;
    h264_encoder_write_recovery_point_sei(e.enc);
    EXPECT_TRUE(e->recovery_point_written);
    // recovery_frame_cnt 10 = ue 0001011, flags 0 0, idc 00, the payload's own
    // 1 bit and alignment, then the stop bit.
    ASSERT_EQ(e.out.units.size(), 1u);
    // The 6 is the payload type and the 2 is the payload size in bytes.
    EXPECT_EQ(e.out.units[0], (Bytes{0, 0, 0, 1, 0x66, 6, 2, 0x16, 0x10, 0x80}));
    // Cleared so that units[0] below is the sharpness SEI.
    e.out.units.clear();
    e->sharpness = 0xab;
    h264_encoder_write_sharpness_hint_sei(e.enc);
    // Payload type 5 (user data unregistered) with 18 payload bytes: the 16-byte identifier and
    // two bytes carrying the sharpness value.
    Bytes expected = {0, 0, 0, 1, 0x66, 5, 18};
    expected.insert(expected.end(), h264_sei_id_sharpness, h264_sei_id_sharpness + 16);
    expected.insert(expected.end(), {0x1a, 0xb8, 0x80});
    EXPECT_EQ(e.out.units[0], expected);
}

TEST(H264EncoderHeaders, MediaControlSeiCarriesQueuedMessagesAndDropsOversizedOnes)
{
    Encoder e("h264", 64, 64);
    // An empty queue writes no SEI and returns false.
    EXPECT_FALSE(h264_encoder_write_zq_media_control_sei(e.enc)) << "nothing queued";
    EXPECT_TRUE(e.out.units.empty());

    const Bytes data = {1, 2, 3};
    // Queued as one message of 8 header bytes plus the 3 data bytes, checked at offset 19 below.
    h264_encoder_application_data(e.enc, data.data(), 3);
    e->remote_features = MEDIA_CONTROL_FEATURE_HLLO;
    e->hello_id = 9;
    // With the remote side's hello feature set, this queues a 24-byte message, starting 18, 2,
    // whose ninth byte is the hello id 9.
    h264_encoder_send_hello_ack(e.enc, true);
    ASSERT_TRUE(h264_encoder_write_zq_media_control_sei(e.enc));
    ASSERT_EQ(e.out.units.size(), 1u);
    // The 4-byte start code is dropped first, so u[0] is the NAL header, u[1] the payload type and
    // u[2] the size.
    const Bytes u = h264_trace::unescape(Bytes(e.out.units[0].begin() + 4, e.out.units[0].end()));
    // Header, type 5, size 16 + 11 + 24, the identifier, the two messages, stop bit.
    ASSERT_EQ(u.size(), 1 + 2 + 51 + 1u);
    // 1 header + 1 type + 1 size + 51 payload + 1 stop byte = 55 bytes.
    EXPECT_EQ(u[1], 5);
    EXPECT_EQ(u[2], 51);
    EXPECT_TRUE(std::equal(zq_media_control_sei_uuid, zq_media_control_sei_uuid + 16, u.begin() + 3));
    EXPECT_EQ(Bytes(u.begin() + 19, u.begin() + 30), (Bytes{18, 5, 0, 3, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(u[30], 18);
    EXPECT_EQ(u[31], 2);
    EXPECT_EQ(u[38], 9);
    EXPECT_EQ(u.back(), 0x80);
    // Writing the SEI empties the outgoing queue.
    EXPECT_TRUE(zq_media_control_container_empty(e->mc_out));

    // A message larger than the 768-byte room is dropped with internal error 5;
    // the message behind it goes out with the next SEI.
    e.out.units.clear();
    // The body length field 0x300 = 768 plus the 8 header bytes makes 776 bytes, more than the
    // room.
    Bytes big = {18, 5, 0x03, 0x00, 0, 0, 0, 0};
    big.resize(8 + 0x300, 7);
    ASSERT_TRUE(h264_encoder_enqueue_media_control(e.enc, big.data(), int(big.size()), "big"));
    h264_encoder_application_data(e.enc, data.data(), 3);
    // The first write meets the oversized message, drops it and writes nothing, even though a
    // small message waits behind it.
    EXPECT_FALSE(h264_encoder_write_zq_media_control_sei(e.enc));
    EXPECT_TRUE(e.out.units.empty());
    // Bit 5 of the error mask.
    EXPECT_EQ(e->internal_errors, 1u << 5);
    ASSERT_TRUE(h264_encoder_write_zq_media_control_sei(e.enc));
    // Size byte 27 is the identifier plus the 11-byte application message. The error mask is not
    // raised again.
    EXPECT_EQ(e.out.units[0][6], 16 + 11);
    EXPECT_EQ(e->internal_errors, 1u << 5);

    // A multi-layer stream discards its messages.
    Encoder uc("h264uc", 64, 64);
    // For h264uc no outgoing queue exists (mc_out stays null), so the data has nowhere to go and
    // no SEI is written.
    h264_encoder_application_data(uc.enc, data.data(), 3);
    EXPECT_FALSE(h264_encoder_write_zq_media_control_sei(uc.enc));
    EXPECT_EQ(uc->mc_out, nullptr);
    EXPECT_TRUE(uc.out.units.empty());
}

TEST(H264EncoderHeaders, UsageDataMessage)
{
    Encoder e("h264", 64, 64);
    h264_encoder_ratecontrol_set_bitrate(e->ratecontrol, 750000, 0);
    h264_encoder_ratecontrol_add_bits(e->ratecontrol, 0.0333, 0, false, 0);
    videosurface_t* surf = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    surf->metadata.original_width = 1280;
    surf->metadata.original_height = 720;
    h264_encoder_write_usage_data(e.enc, surf);
    // A null surface or a null encoder adds nothing: the queue holds exactly the one expected
    // message.
    h264_encoder_write_usage_data(e.enc, nullptr);
    h264_encoder_write_usage_data(nullptr, surf);
    videosurface_destroy(surf);
    ASSERT_NE(e->mc_out, nullptr);
    const Bytes got(e->mc_out->buffer, e->mc_out->buffer + e->mc_out->used);
    // A message with type 10 and a 16-byte body. Its fields come from the surface's original size
    // and the bitrate given to rate control.
    const Bytes expected = {18, 10, 0, 16, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x05, 0xd0, 0x02,
                            0,  0,  0, 0,  0xb0, 0x71, 0x0b, 0x00};
    EXPECT_EQ(got, expected);
}

// PACSI units read back with RFC 6190's layout.
struct Pacsi
{
    // Fields as laid out in an RFC 6190 PACSI unit: the NAL header byte, the SVC extension bits,
    // the flag byte, DONC, then the contained units.
    int nal_header;
    int r, i, prid, n, did, qid, tid, u, d, o, rr;
    int flags;
    int donc;
    // One payload per contained SEI unit, without its identifier stripped.
    std::vector<Bytes> seis; // payloads
    // Two-byte size of each contained unit, as written before it.
    std::vector<int> nal_sizes;
};

// The unit as sent over RTP: behind its start code, without the byte
// stream's emulation prevention.
Bytes unescaped(const Bytes& unit)
{
    // The start code is copied as is. After two zero bytes, a 3 is dropped and the zero count
    // restarts, so a kept 00 00 03 is never left behind.
    Bytes out(unit.begin(), unit.begin() + 4);
    int zeros = 0;
    for (size_t i = 4; i < unit.size(); i++) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        out.push_back(unit[i]);
    }
    return out;
}

Pacsi read_pacsi(const Bytes& escaped)
{
    // RFC 6190 fields are read from the RTP form, so the byte stream's emulation prevention is
    // removed first.
    const Bytes unit = unescaped(escaped);
    Pacsi p{};
    const uint8_t* b = unit.data() + 4; // behind the start code
    p.nal_header = b[0];
    p.r = b[1] >> 7;
    p.i = (b[1] >> 6) & 1;
    p.prid = b[1] & 63;
    p.n = b[2] >> 7;
    p.did = (b[2] >> 4) & 7;
    p.qid = b[2] & 15;
    p.tid = b[3] >> 5;
    p.u = (b[3] >> 4) & 1;
    p.d = (b[3] >> 3) & 1;
    p.o = (b[3] >> 2) & 1;
    p.rr = b[3] & 3;
    p.flags = b[4];
    p.donc = (b[5] << 8) | b[6];
    // 4 start-code bytes, then the NAL header, three SVC extension bytes, the flag byte and two
    // DONC bytes.
    size_t at = 7 + 4;
    while (at + 2 <= unit.size()) {
        // Each contained unit is a NAL header (0x06), payload type 5 and a one-byte payload size.
        // Its stated size is three bytes more than the payload, for example 77 for a 74-byte
        // layout payload.
        const int size = (unit[at] << 8) | unit[at + 1];
        p.nal_sizes.push_back(size);
        const size_t payload = unit[at + 4];
        EXPECT_EQ(unit[at + 2], 0x06);
        EXPECT_EQ(unit[at + 3], 5);
        p.seis.emplace_back(unit.begin() + long(at) + 5, unit.begin() + long(at + 5 + payload));
        at += 2 + size_t(size);
    }
    // The contained units must fill the PACSI exactly, with nothing left over.
    EXPECT_EQ(at, unit.size());
    return p;
}

TEST(H264EncoderHeaders, PacsiWithTheLayersTable)
{
    Encoder e("h264uc", 1280, 720);
    e->uc_stuff.this_stream_prid = 16;
    // Writing a PACSI must leave the NAL counter untouched.
    const int nal_count = e->nal_count;
    // Here the fifth argument true gives NAL header 0x7E (nal_ref_idc 3, type 30) and I = 1. The
    // value 65537 wraps to a DONC of 1 in 16 bits.
    h264_encoder_write_PACSI(e.enc, 1280, 720, 1e6f, true, 65537, true, 0, 3, false, 3000);
    EXPECT_EQ(e->nal_count, nal_count) << "the PACSI is not counted";
    ASSERT_EQ(e.out.units.size(), 1u);
    const Pacsi p = read_pacsi(e.out.units[0]);
    EXPECT_EQ(p.nal_header, 0x7E);
    EXPECT_EQ(p.r, 1);
    EXPECT_EQ(p.i, 1);
    EXPECT_EQ(p.prid, 16);
    EXPECT_EQ(p.n, 1);
    EXPECT_EQ(p.did, 0);
    EXPECT_EQ(p.qid, 0);
    EXPECT_EQ(p.tid, 0);
    EXPECT_EQ(p.u, 0);
    EXPECT_EQ(p.d, 1);
    EXPECT_EQ(p.o, 1);
    EXPECT_EQ(p.rr, 3);
    EXPECT_EQ(p.flags, 0x22);
    EXPECT_EQ(p.donc, 1);
    ASSERT_EQ(p.seis.size(), 3u);
    // A 26-byte layout header plus 16 bytes per layer, 3 layers, plus 3 bytes gives 77.
    EXPECT_EQ(p.nal_sizes, (std::vector<int>{16 * 3 + 29, 30, 21}));
    const Bytes& layout = p.seis[0];
    EXPECT_TRUE(std::equal(h264_sei_id_stream_layout, h264_sei_id_stream_layout + 16, layout.begin()));
    EXPECT_EQ(Bytes(layout.begin() + 16, layout.begin() + 26), (Bytes{0, 0, 0x07, 0, 0, 0, 0, 0, 0x01, 0x10}));
    // The 1e6 bitrate split across the three temporal layers, 50%, 35% and 15% in order.
    const uint32_t rates[3] = {500000, 350000, 150000};
    const int fps[3] = {0, 0, 4};
    for (int i = 0; i < 3; i++) {
        const uint8_t* x = layout.data() + 26 + 16 * i;
        EXPECT_EQ((x[0] << 8) | x[1], 1280);
        EXPECT_EQ((x[2] << 8) | x[3], 720);
        EXPECT_EQ((x[4] << 8) | x[5], 1280);
        EXPECT_EQ((x[6] << 8) | x[7], 720);
        EXPECT_EQ(uint32_t((x[8] << 24) | (x[9] << 16) | (x[10] << 8) | x[11]), rates[i]);
        EXPECT_EQ(x[12] >> 3, fps[i]) << i;
        EXPECT_EQ(x[12] & 7, i == 0 ? 0 : 1);
        // Each layer's PRID is the stream's base PRID 16 plus its index.
        EXPECT_EQ(x[13] >> 2, 16 + i);
        EXPECT_EQ(x[13] & 3, 2);
        EXPECT_EQ(x[14], 0);
        EXPECT_EQ(x[15], 0);
    }
    Bytes second(h264_sei_id_pacsi_second, h264_sei_id_pacsi_second + 16);
    second.insert(second.end(), {1, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(p.seis[1], second);
    Bytes counter(h264_sei_id_pacsi_counter, h264_sei_id_pacsi_counter + 16);
    counter.insert(counter.end(), {1, 3});
    EXPECT_EQ(p.seis[2], counter);

    // Above a frame period of 3500 ticks the top layer's index is 2.
    e.out.units.clear();
    h264_encoder_write_PACSI(e.enc, 1280, 720, 1e6f, false, 7, true, 2, 3, true, 6000);
    const Pacsi q = read_pacsi(e.out.units[0]);
    // With the fifth argument false: nal_ref_idc 2 (0x5E). The PRID is 16 plus temporal id 2,
    // giving 18.
    EXPECT_EQ(q.nal_header, 0x5E);
    EXPECT_EQ(q.prid, 18);
    EXPECT_EQ(q.tid, 2);
    // Layer 2's entry starts at 26 + 2 × 16. Its frame-rate index moves to 2 at a period of 6000.
    EXPECT_EQ(q.seis[0][26 + 32 + 12] >> 3, 2);
    EXPECT_EQ(q.seis[2][16], 1) << "a top-layer picture does not count";
    EXPECT_EQ(q.seis[2][17], 2);
}

// The same PACSI units read by an independent reader of RFC 6190's layout
// (NAL header, SVC extension, PACSI flags, DONC, then the contained units).
TEST(H264EncoderHeaders, PacsiReadByAPythonReader)
{
    Encoder e("h264uc", 640, 360);
    // DONC 70000 wraps to 4464 and 70001 to 4465. The second call leaves out the layout flag, so
    // only the counter SEI goes.
    h264_encoder_write_PACSI(e.enc, 640, 360, 2e6f, true, 70000, true, 0, 2, false, 3000);
    h264_encoder_write_PACSI(e.enc, 640, 360, 2e6f, false, 70001, false, 1, 2, true, 3000);
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // Length-prefixed units as RTP carries them: a PACSI unit there has no
    // emulation prevention.
    Bytes file;
    // Each unit gets a 4-byte big-endian length in place of its start code.
    for (const Bytes& escaped : e.out.units) {
        const Bytes u = unescaped(escaped);
        const uint32_t n = uint32_t(u.size() - 4);
        file.insert(file.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        file.insert(file.end(), u.begin() + 4, u.end());
    }
    h264_trace::write_file(dir + "/pacsi.264", file);
    std::ofstream(dir + "/pacsi.py") << R"(import sys
data = open(sys.argv[1], 'rb').read()
units, at = [], 0
while at < len(data):
    n = int.from_bytes(data[at:at + 4], 'big')
    units.append(data[at + 4:at + 4 + n])
    at += 4 + n
for u in units:
    if u[0] & 0x1f != 30:
        continue
    r, i, prid = u[1] >> 7, (u[1] >> 6) & 1, u[1] & 0x3f
    n, did, qid = u[2] >> 7, (u[2] >> 4) & 7, u[2] & 15
    tid, uu, d, o, rr = u[3] >> 5, (u[3] >> 4) & 1, (u[3] >> 3) & 1, (u[3] >> 2) & 1, u[3] & 3
    x, y, t, a, p, c, s, e = [(u[4] >> (7 - k)) & 1 for k in range(8)]
    donc = (u[5] << 8) | u[6]
    at, nals = 7, []
    while at < len(u):
        size = (u[at] << 8) | u[at + 1]
        nal = u[at + 2:at + 2 + size]
        nals.append('%d:%d:%d:%s' % (nal[0] & 0x1f, nal[1], nal[2], nal[3:19].hex()))
        at += 2 + size
    print(u[0] >> 5, r, i, prid, n, did, qid, tid, uu, d, o, rr, x, y, t, a, p, c, s, e, donc, ' '.join(nals))
)";
    // The script prints nal_ref_idc, the SVC extension fields, the eight flag bits, DONC, and for
    // each contained unit its type, payload type, payload size and 16-byte identifier.
    const std::string out = h264_trace::run_capture("/usr/bin/python3 " + dir + "/pacsi.py " + dir + "/pacsi.264 2>&1");
    const std::string layout = "6:5:58:139fb1a9446a4dec8cbf65b1e12d2cfd";
    const std::string second = "6:5:27:bb7fc1a06986405290f00929217539cf";
    const std::string counter = "6:5:18:05fbc6b95a8040e5a22aab4020267e26";
    EXPECT_EQ(out, "3 1 1 16 1 0 0 0 0 1 1 3 0 0 1 0 0 0 1 0 4464 " + layout + " " + second + " " + counter + "\n" +
                       "2 1 0 17 1 0 0 1 0 1 1 3 0 0 1 0 0 0 1 0 4465 " + counter + "\n");
    h264_trace::remove_dir(dir);
}

TEST(H264EncoderHeaders, PacsiWithTheStoredTableOrNone)
{
    Encoder e("h264uc", 640, 360);
    h264_encoder_set_stream_layout_table_mode(e.enc, 1);
    // Without entries in use the stream-layout SEI is left out.
    h264_encoder_write_PACSI(e.enc, 640, 360, 5e5f, false, 3, true, 0, 1, false, 3000);
    // Only the second SEI (30) and the counter (21) remain.
    EXPECT_EQ(read_pacsi(e.out.units.back()).nal_sizes, (std::vector<int>{30, 21}));
    h264uc_stream_layout_entry a = {63, 320, 180, 320, 180, 4, 0, 123456};
    h264uc_stream_layout_entry b = {2, 640, 360, 640, 360, 8, 1, 654321};
    h264_encoder_add_stream_layout_entry(e.enc, &a);
    h264_encoder_add_stream_layout_entry(e.enc, &b);
    h264_encoder_write_PACSI(e.enc, 640, 360, 5e5f, false, 4, true, 0, 1, false, 3000);
    const Pacsi p = read_pacsi(e.out.units.back());
    // Two stored entries give 16 × 2 + 29 = 61.
    ASSERT_EQ(p.nal_sizes, (std::vector<int>{16 * 2 + 29, 30, 21}));
    EXPECT_EQ(Bytes(p.seis[0].begin() + 16, p.seis[0].begin() + 24), (Bytes{0x04, 0, 0, 0, 0, 0, 0, 0x80}));
    // Byte 13 of the first entry holds the PRID 63 in its top six bits.
    EXPECT_EQ(p.seis[0][26 + 13] >> 2, 63);
    EXPECT_EQ(p.seis[0][26 + 16 + 12] >> 3, 8);
    // A full stored table is cut to what the one-byte SEI size can carry.
    for (uint16_t id = 10; id < 24; id++) {
        // With the earlier two, 16 entries are stored. 14 entries give a payload of 26 + 224 =
        // 250, which fits the one-byte size; 15 would need 266.
        h264uc_stream_layout_entry x = {id, 16, 16, 16, 16, 0, 0, 1};
        h264_encoder_add_stream_layout_entry(e.enc, &x);
    }
    h264_encoder_write_PACSI(e.enc, 640, 360, 5e5f, false, 5, true, 0, 1, false, 3000);
    EXPECT_EQ(read_pacsi(e.out.units.back()).nal_sizes[0], 16 * 14 + 29);
    // Mode 0 sends no stream layout, and without the layout flag only the counter goes.
    h264_encoder_set_stream_layout_table_mode(e.enc, 0);
    // With mode 0 the layout SEI is missing even though the layout flag is set.
    h264_encoder_write_PACSI(e.enc, 640, 360, 5e5f, false, 6, true, 0, 1, false, 3000);
    EXPECT_EQ(read_pacsi(e.out.units.back()).nal_sizes, (std::vector<int>{30, 21}));
    h264_encoder_write_PACSI(e.enc, 640, 360, 5e5f, false, 6, false, 0, 1, false, 3000);
    // Without the layout flag, the second SEI is left out as well.
    EXPECT_EQ(read_pacsi(e.out.units.back()).nal_sizes, (std::vector<int>{21}));
}

TEST(H264EncoderOutput, AnnexBUnitsAndEmulationPrevention)
{
    Encoder e("h264", 64, 64);
    // Escaping, traced: 00 00 01 becomes 00 00 03 01. The run of five zeros becomes 00 00 03 00 00
    // 03 00. The 03 after it stays as is because only one zero precedes it. 00 00 04 and the
    // trailing 00 00 are copied unchanged.
    const Bytes payload = {0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 4, 0, 0};
    const double before = e->ratecontrol->buffer_fullness;
    h264_encoder_output_slice_bytes(e.enc, 0x06, payload.data(), int(payload.size()), false, true);
    ASSERT_EQ(e.out.units.size(), 1u);
    const Bytes expected = {0, 0, 0, 1, 6, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 3, 0, 0, 4, 0, 0};
    EXPECT_EQ(e.out.units[0], expected);
    // Rate control is charged 8 bits for each byte written, start code included: 22 bytes cost
    // 176.
    EXPECT_EQ(e->ratecontrol->buffer_fullness, before - 8.0 * expected.size());
    EXPECT_EQ(e->nal_count, 1);
    // Four 0xFF bytes follow the unit in the buffer, outside its length.
    EXPECT_EQ(Bytes(e->annexb_buf + expected.size(), e->annexb_buf + expected.size() + 4),
              (Bytes{0xff, 0xff, 0xff, 0xff}));
    // A unit that goes unescaped over RTP (PACSI) is escaped in the byte stream all the same.
    h264_encoder_output_slice_bytes(e.enc, 0x06, payload.data(), int(payload.size()), false, false);
    // The byte stream gets the same escaped bytes whichever way the last argument is set.
    EXPECT_EQ(e.out.units[1], expected);
    h264_encoder_output_slice_bytes(e.enc, 0x09, nullptr, 0, false, true);
    // An empty payload yields only the start code and the NAL header.
    EXPECT_EQ(e.out.units[2], (Bytes{0, 0, 0, 1, 9}));

    // A unit larger than the first buffer grows it; one beyond the largest
    // buffer is dropped with internal error 6.
    const Bytes large(200000, 0x55);
    // This unit takes 5 + 200000 bytes, and the buffer grows to 532480 bytes.
    h264_encoder_output_slice_bytes(e.enc, 0x01, large.data(), int(large.size()), false, true);
    EXPECT_EQ(e.out.units[3].size(), 5 + large.size());
    EXPECT_EQ(e->annexb_size, 4 * 133120);
    const Bytes too_large(400000, 0x55);
    // A 400000-byte unit exceeds the largest buffer. It is not reported, and bit 6 of the error
    // mask is set.
    h264_encoder_output_slice_bytes(e.enc, 0x01, too_large.data(), int(too_large.size()), false, true);
    EXPECT_EQ(e.out.units.size(), 4u);
    EXPECT_EQ(e->internal_errors, 1u << 6);
}

} // namespace
