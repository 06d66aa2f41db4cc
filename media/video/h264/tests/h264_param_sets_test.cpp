/*
 * Checks the SPS, PPS and SEI readers. Streams from x264 and the libopenh264 encoder API are
 * decoded and compared field by field with ffmpeg's header trace, and x264 streams outside the
 * accepted subset must give no SPS. Synthetic payloads come from from_writer, which turns (value,
 * width) lists into an Rbsp; sps_fields supplies a minimal SPS list that tests edit. Further tests
 * cover value ranges, scaling lists, PPS trailing bits, the least-recently-used table, SEI
 * dispatch and the dump output.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/zq_environment/zq_environment.h"
#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/tests/h264_trace_av.h"

#include <wels/codec_api.h>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_param_sets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A reader over an RBSP with the 8 bytes of padding the reader may touch.
struct Rbsp
{
    // Owned copy of the payload; the reader r points into this vector's storage.
    Bytes bytes;
    bs_rd_t r{};
    // skip defaults to 1 to drop the NAL header byte of a real NAL; from_writer passes 0 because
    // its buffer holds only the payload.
    explicit Rbsp(const Bytes& rbsp, size_t skip = 1) : bytes(rbsp.begin() + long(skip), rbsp.end())
    {
        // The bit limit is taken before padding, so a 19-byte payload gives 152 bits and the 16
        // zero bytes after it stay outside the limit.
        const int bits = int(bytes.size()) * 8;
        bytes.resize(bytes.size() + 16, 0);
        bs_rd_init(&r, bytes.data(), bits);
    }
};

// Each field is a value and a width: a positive width writes that many bits, UE writes Exp-Golomb
// unsigned and SE writes signed. With trailing set, a stop bit is written before zero alignment,
// as in rbsp_trailing_bits. The 256-byte buffer bounds the total size.
Rbsp from_writer(const std::vector<std::pair<uint32_t, int>>& fields, bool trailing = true)
{
    Bytes buffer(256, 0);
    bs_wr_t w{};
    bs_wr_init(&w, buffer.data(), int(buffer.size()));
    for (const auto& [value, n] : fields) {
        if (n == -1)
            bs_wr_write_ue(&w, value);
        else if (n == -2)
            bs_wr_write_se(&w, int32_t(value));
        else
            bs_wr_write(&w, value, n);
    }
    if (trailing)
        bs_wr_write(&w, 1, 1);
    bs_wr_byte_align(&w, 0);
    bs_wr_flush(&w);
    // The size rounds up to whole bytes; 13 bits give 2 bytes.
    buffer.resize(size_t((bs_wr_num_bits(&w) + 7) / 8));
    return Rbsp(buffer, 0);
}

// Width markers for from_writer: UE and SE select Exp-Golomb coding instead of a fixed bit count.
const int UE = -1, SE = -2;

// A minimal SPS: profile, constraint flags, level, then the rest by argument.
std::vector<std::pair<uint32_t, int>> sps_fields(int profile, int width_mbs_minus1, int height_minus1, int frame_mbs_only,
                                                 bool crop = false, uint32_t crop_right = 0)
{
    // profile_idc (8 bits), six constraint flags, two reserved bits, level_idc 30, and
    // seq_parameter_set_id 0.
    std::vector<std::pair<uint32_t, int>> f = {{uint32_t(profile), 8}, {0, 6}, {0, 2}, {30, 8}, {0, UE}};
    // High profile adds chroma_format_idc 1, both bit-depth offsets 0, transform bypass 0 and
    // seq_scaling_matrix_present_flag 0.
    if (profile == 100)
        f.insert(f.end(), {{1, UE}, {0, UE}, {0, UE}, {0, 1}, {0, 1}});
    // log2_max_frame_num_minus4 0 and pic_order_cnt_type 2, which carries no further POC fields.
    // Then one reference frame, no gaps, the size, frame_mbs_only, direct_8x8_inference 1 and the
    // cropping flag.
    f.insert(f.end(), {{0, UE}, {2, UE}, {1, UE}, {0, 1}, {uint32_t(width_mbs_minus1), UE},
                       {uint32_t(height_minus1), UE}, {uint32_t(frame_mbs_only), 1}, {1, 1}, {crop ? 1u : 0u, 1}});
    // Crop offsets in left, right, top, bottom order; only the right one varies.
    if (crop)
        f.insert(f.end(), {{0, UE}, {crop_right, UE}, {0, UE}, {0, UE}});
    f.push_back({0, 1});  // no VUI
    return f;
}

// Keys are the field names used in ffmpeg's trace, so compare_with_trace can look each traced
// field up by name.
std::map<std::string, long long> sps_values(const h264_sps_t* s)
{
    std::map<std::string, long long> v = {
        {"profile_idc", s->profile_idc},
        {"level_idc", s->level_idc},
        {"seq_parameter_set_id", s->seq_parameter_set_id},
        {"seq_scaling_matrix_present_flag", s->seq_scaling_matrix_present_flag},
        {"log2_max_frame_num_minus4", s->log2_max_frame_num_minus4},
        {"pic_order_cnt_type", s->pic_order_cnt_type},
        {"max_num_ref_frames", s->max_num_ref_frames},
        {"gaps_in_frame_num_allowed_flag", s->gaps_in_frame_num_value_allowed_flag},
        {"pic_width_in_mbs_minus1", s->pic_width_in_mbs_minus1},
        {"pic_height_in_map_units_minus1", s->pic_height_in_map_units_minus1},
        {"frame_mbs_only_flag", s->frame_mbs_only_flag},
        {"direct_8x8_inference_flag", s->direct_8x8_inference_flag},
        {"frame_cropping_flag", s->frame_cropping_flag},
        {"vui_parameters_present_flag", s->vui_parameters_present_flag},
        {"overscan_info_present_flag", s->overscan_info_present_flag},
        {"video_signal_type_present_flag", s->video_signal_type_present_flag},
        {"chroma_loc_info_present_flag", s->chroma_loc_info_present_flag},
        {"timing_info_present_flag", s->timing_info_present_flag},
        {"num_units_in_tick", s->num_units_in_tick},
        {"time_scale", s->time_scale},
        {"fixed_frame_rate_flag", s->fixed_frame_rate_flag},
        {"nal_hrd_parameters_present_flag", s->nal_hrd_parameters_present_flag},
        {"vcl_hrd_parameters_present_flag", s->vcl_hrd_parameters_present_flag},
        {"pic_struct_present_flag", s->pic_struct_present_flag},
        {"bitstream_restriction_flag", s->bitstream_restriction_flag},
        {"motion_vectors_over_pic_boundaries_flag", s->motion_vectors_over_pic_boundaries_flag},
        {"max_bytes_per_pic_denom", s->max_bytes_per_pic_denom},
        {"max_bits_per_mb_denom", s->max_bits_per_mb_denom},
        {"log2_max_mv_length_horizontal", s->log2_max_mv_length_horizontal},
        {"log2_max_mv_length_vertical", s->log2_max_mv_length_vertical},
        {"max_num_reorder_frames", s->max_num_reorder_frames},
        {"max_dec_frame_buffering", s->max_dec_frame_buffering},
        {"frame_crop_left_offset", s->crop_left / 2},
        {"frame_crop_right_offset", s->crop_right / 2},
        {"frame_crop_top_offset", s->crop_top / 2},
        {"frame_crop_bottom_offset", s->crop_bottom / 2},
        {"video_format", s->video_format},
        {"video_full_range_flag", s->video_full_range_flag},
        {"colour_description_present_flag", s->colour_description_present_flag},
        {"colour_primaries", s->colour_primaries},
        {"transfer_characteristics", s->transfer_characteristics},
        {"matrix_coefficients", s->matrix_coefficients},
        {"sar_width", s->sar_width},
        {"sar_height", s->sar_height},
    };
    // The syntax carries this field only for pic_order_cnt_type 0, so no key is added for other
    // types.
    if (s->pic_order_cnt_type == 0)
        v["log2_max_pic_order_cnt_lsb_minus4"] = s->log2_max_pic_order_cnt_lsb_minus4;
    // constraint_flags keeps the six flags with constraint_set0 in bit 5; a value of 0b100000
    // gives set0 = 1 and the others 0.
    for (int i = 0; i < 6; i++)
        v["constraint_set" + std::to_string(i) + "_flag"] = (s->constraint_flags >> (5 - i)) & 1;
    return v;
}

// Only the present flags of lists 0, 3, 6 and 7 are exposed for comparison.
std::map<std::string, long long> pps_values(const h264_pps_t* p)
{
    return {{"pic_parameter_set_id", p->pic_parameter_set_id},
            {"seq_parameter_set_id", p->seq_parameter_set_id},
            {"entropy_coding_mode_flag", p->entropy_coding_mode_flag},
            {"bottom_field_pic_order_in_frame_present_flag", p->bottom_field_pic_order_in_frame_present_flag},
            {"num_slice_groups_minus1", p->num_slice_groups_minus1},
            {"num_ref_idx_l0_default_active_minus1", p->num_ref_idx_l0_default_active_minus1},
            {"num_ref_idx_l1_default_active_minus1", p->num_ref_idx_l1_default_active_minus1},
            {"weighted_pred_flag", p->weighted_pred_flag},
            {"weighted_bipred_idc", p->weighted_bipred_idc},
            {"pic_init_qp_minus26", p->pic_init_qp_minus26},
            {"pic_init_qs_minus26", p->pic_init_qs_minus26},
            {"chroma_qp_index_offset", p->chroma_qp_index_offset},
            {"deblocking_filter_control_present_flag", p->deblocking_filter_control_present_flag},
            {"constrained_intra_pred_flag", p->constrained_intra_pred_flag},
            {"transform_8x8_mode_flag", p->transform_8x8_mode_flag},
            {"pic_scaling_matrix_present_flag", p->pic_scaling_matrix_present_flag},
            {"second_chroma_qp_index_offset", p->second_chroma_qp_index_offset},
            {"pic_scaling_list_present_flag[0]", p->scaling_list_present_flag[0]},
            {"pic_scaling_list_present_flag[3]", p->scaling_list_present_flag[3]},
            {"pic_scaling_list_present_flag[6]", p->scaling_list_present_flag[6]},
            {"pic_scaling_list_present_flag[7]", p->scaling_list_present_flag[7]}};
}

// size is the WxH of the generated test source; options go to x264, with the token CQM replaced by
// the matrix file path.
struct X264Case
{
    const char* name;
    const char* size;
    const char* options;
};

// Reads every SPS and PPS of an Annex B file and compares the kept fields
// with ffmpeg's header trace; returns the number of fields compared.
int compare_with_trace(const std::string& out)
{
    // NALs come from the Annex B file itself, and the parsed fields come from ffmpeg's trace of
    // the same file.
    const auto nals = h264_trace::split_nals(h264_trace::read_file(out));
    const auto traced = h264_trace::parse_trace(h264_trace::trace_file(out));
    std::vector<const h264_trace::Nal*> sps_traces, pps_traces;
    for (const auto& t : traced) {
        if (t.kind == "Sequence Parameter Set")
            sps_traces.push_back(&t);
        if (t.kind == "Picture Parameter Set")
            pps_traces.push_back(&t);
    }
    // si and pi pair the n-th SPS or PPS NAL with the n-th traced one. Running out of traces
    // returns 0, which fails the caller's check that more than 30 fields were compared.
    size_t si = 0, pi = 0;
    int compared = 0;
    for (const auto& nal : nals) {
        // The NAL type is the low five bits of the header: 7 is an SPS, 8 a PPS.
        const int type = nal[0] & 31;
        if (type != 7 && type != 8)
            continue;
        Rbsp rb(h264_trace::unescape(nal));
        std::map<std::string, long long> values;
        const h264_trace::Nal* t = nullptr;
        if (type == 7) {
            // The raw NAL is passed so the record keeps its own copy, which is then checked byte
            // for byte against the input.
            h264_sps_t* s = h264_decode_sps(&rb.r, nal.data(), int(nal.size()));
            EXPECT_NE(s, nullptr);
            if (!s || si >= sps_traces.size())
                return 0;
            EXPECT_EQ(s->raw_length, int(nal.size()));
            EXPECT_EQ(memcmp(h264_sps_raw(s), nal.data(), nal.size()), 0);
            values = sps_values(s);
            t = sps_traces[si++];
            h264_destroy_sps(s);
        } else {
            // PPS decoding is given no raw bytes.
            h264_pps_t* p = h264_decode_pps(&rb.r, nullptr, 0);
            EXPECT_NE(p, nullptr);
            if (!p || pi >= pps_traces.size())
                return 0;
            values = pps_values(p);
            t = pps_traces[pi++];
            h264_destroy_pps(p);
        }
        // Trace fields the reader does not keep have no key and are skipped; compared counts only
        // real matches.
        for (const auto& f : t->fields) {
            auto it = values.find(f.name);
            if (it == values.end())
                continue;
            EXPECT_EQ(it->second, f.value) << f.name;
            compared++;
        }
    }
    return compared;
}

} // namespace

// Streams made by x264 with various options: every field the reader keeps
// equals what ffmpeg's header trace reports.
TEST(H264ParamSets, X264StreamsMatchTheHeaderTrace)
{
    const X264Case cases[] = {
        {"baseline", "320x240", "--profile baseline"},
        {"main", "320x240", "--profile main"},
        {"high", "320x240", "--profile high"},
        {"cqm", "320x240", "--profile high --cqm jvt"},
        {"sar_crop", "320x240", "--profile high --sar 4:3 --crop-rect 8,8,8,8"},
        {"hrd", "320x240", "--profile main --nal-hrd vbr --vbv-maxrate 2000 --vbv-bufsize 2000"},
        {"hd", "1920x1080", "--profile high"},
        {"cqmfile", "320x240", "--profile high --cqmfile CQM"},
    };
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // A custom matrix file: every list present with its own values.
    std::string cqm;
    // All eight lists get entries, 16 for the six 4x4 lists and 64 for the two 8x8 lists. The
    // formula keeps each value in 6..55; for list 1, entry 2: 6 + (14 + 11) % 50 = 31.
    const char* lists[] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV", "INTER4X4_LUMA",
                           "INTER4X4_CHROMAU", "INTER4X4_CHROMAV", "INTRA8X8_LUMA", "INTER8X8_LUMA"};
    for (int l = 0; l < 8; l++) {
        cqm += std::string(lists[l]) + " =\n";
        for (int i = 0; i < (l < 6 ? 16 : 64); i++)
            cqm += std::to_string(6 + (i * 7 + l * 11) % 50) + (i + 1 < (l < 6 ? 16 : 64) ? "," : "\n");
    }
    h264_trace::write_file(dir + "/q.cqm", Bytes(cqm.begin(), cqm.end()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string y4m = dir + "/" + c.size + ".y4m", out = dir + "/" + c.name + ".264";
        // The two-frame source is made only when no file of that size exists yet, so cases of the
        // same size share it.
        h264_trace::run_capture(std::string("test -f ") + y4m + " || ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                                c.size + " -frames:v 2 -f yuv4mpegpipe " + y4m);
        std::string options = c.options;
        if (const size_t at = options.find("CQM"); at != std::string::npos)
            options.replace(at, 3, dir + "/q.cqm");
        // One thread and no B-frames; stderr is folded into stdout for the capture.
        h264_trace::run_capture("x264 --quiet --threads 1 --bframes 0 " + options + " -o " + out + " " + y4m + " 2>&1");
        EXPECT_GT(compare_with_trace(out), 30);
    }
    h264_trace::remove_dir(dir);
}

// Streams made through the libopenh264 encoder API compare the same way.
TEST(H264ParamSets, OpenH264StreamMatchesTheHeaderTrace)
{
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const int w = 320, h = 240;
    ISVCEncoder* encoder = nullptr;
    ASSERT_EQ(WelsCreateSVCEncoder(&encoder), 0);
    // Base encoder parameters only: real-time camera usage at 30 fps and 500 kbit/s.
    SEncParamBase param{};
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.fMaxFrameRate = 30;
    param.iPicWidth = w;
    param.iPicHeight = h;
    param.iTargetBitrate = 500000;
    ASSERT_EQ(encoder->Initialize(&param), 0);
    // One I420 frame of 320x240 is 115200 bytes: Y at 0, U at w*h = 76800, V at w*h*5/4 = 96000.
    std::vector<uint8_t> yuv(size_t(w * h * 3 / 2));
    Bytes stream;
    for (int frame = 0; frame < 3; frame++) {
        // The pattern shifts with the frame number so each of the three frames differs.
        for (size_t i = 0; i < yuv.size(); i++)
            yuv[i] = uint8_t(i * 7 + size_t(frame) * 13);
        SSourcePicture pic{};
        pic.iPicWidth = w;
        pic.iPicHeight = h;
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        pic.pData[0] = yuv.data();
        pic.pData[1] = yuv.data() + w * h;
        pic.pData[2] = yuv.data() + w * h * 5 / 4;
        SFrameBSInfo info{};
        ASSERT_EQ(encoder->EncodeFrame(&pic, &info), 0);
        // A layer's NALs lie back to back in pBsBuf, so the sum of their lengths gives the layer's
        // bytes, which are appended in order. The whole stream is then written to one file for the
        // trace.
        for (int l = 0; l < info.iLayerNum; l++) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            int size = 0;
            for (int n = 0; n < layer.iNalCount; n++)
                size += layer.pNalLengthInByte[n];
            stream.insert(stream.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    const std::string out = dir + "/openh264.264";
    h264_trace::write_file(out, stream);
    EXPECT_GT(compare_with_trace(out), 30);
    h264_trace::remove_dir(dir);
}

// Interlaced, 10-bit, 4:4:4 and lossless streams are outside the accepted subset.
TEST(H264ParamSets, X264StreamsOutsideTheSubsetGiveNoRecord)
{
    // Interlaced, fake-interlaced, 10-bit, 4:4:4 and lossless (QP 0) encodes, each expected to
    // fall outside the subset.
    const char* options[] = {"--tff", "--fake-interlaced", "--output-depth 10", "--output-csp i444", "--qp 0"};
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string y4m = dir + "/in.y4m";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240 -frames:v 2 -f "
                            "yuv4mpegpipe " + y4m);
    for (const char* option : options) {
        SCOPED_TRACE(option);
        const std::string out = dir + "/out.264";
        // The old output is removed first, so a failed encode leaves no file and seen stays 0,
        // failing the check.
        h264_trace::run_capture(std::string("rm -f ") + out + "; x264 --quiet --threads 1 --bframes 0 " + option +
                                " -o " + out + " " + y4m + " 2>&1");
        int seen = 0;
        for (const auto& nal : h264_trace::split_nals(h264_trace::read_file(out))) {
            if ((nal[0] & 31) != 7)
                continue;
            Rbsp rb(h264_trace::unescape(nal));
            // Every SPS in these streams must be rejected.
            EXPECT_EQ(h264_decode_sps(&rb.r, nullptr, 0), nullptr);
            seen++;
        }
        EXPECT_GT(seen, 0);
    }
    h264_trace::remove_dir(dir);
}

TEST(H264ParamSets, AcceptedSubsetOfSps)
{
    // Width and height are minus-one macroblock counts, so 3 means 64 pixels and 255 means 4096.
    // Widths 2 and 256 are rejected, as are profiles 110 and 244 and frame_mbs_only 0.
    struct Case
    {
        int profile, w, h, frame_mbs_only;
        bool crop;
        uint32_t crop_right;
        bool accepted;
    } cases[] = {
        {100, 19, 14, 1, false, 0, true},  {77, 19, 14, 1, false, 0, true},   {110, 19, 14, 1, false, 0, false},
        {244, 19, 14, 1, false, 0, false}, {66, 2, 14, 1, false, 0, false},   {66, 256, 14, 1, false, 0, false},
        {66, 3, 3, 1, false, 0, true},     {66, 255, 255, 1, false, 0, true}, {66, 19, 14, 0, false, 0, false},
        // 64 wide: a crop of 48 leaves 16 (rejected), 47 is not even: 46 leaves 18.
        {66, 3, 3, 1, true, 24, false},    {66, 3, 3, 1, true, 23, true},
    };
    for (const auto& c : cases) {
        Rbsp rb = from_writer(sps_fields(c.profile, c.w, c.h, c.frame_mbs_only, c.crop, c.crop_right));
        h264_sps_t* s = h264_decode_sps(&rb.r, nullptr, 0);
        // Any accepted SPS must carry the live marker.
        EXPECT_EQ(s != nullptr, c.accepted) << c.profile << " " << c.w << " " << c.crop_right;
        if (s) {
            EXPECT_EQ(s->marker, H264_SPS_MARKER_ALIVE);
            h264_destroy_sps(s);
        }
    }
}

TEST(H264ParamSets, HighProfileScalingLists)
{
    // Indices 0..8 of f run up to the transform-bypass flag; index 9 is the scaling flag that gets
    // replaced.
    auto f = sps_fields(100, 19, 14, 1);
    // Replace seq_scaling_matrix_present_flag (the 10th field) by lists: list 0 present with
    // deltas 8 then -16 (all 16), list 6 present with delta -8 (use default), others absent.
    std::vector<std::pair<uint32_t, int>> g(f.begin(), f.begin() + 9);
    g.push_back({1, 1});
    g.push_back({1, 1});
    // List 0 starts from 8: delta 8 gives 16, then delta -16 gives a next scale of 0, so 16
    // repeats through all 16 entries.
    g.push_back({8, SE});
    g.push_back({uint32_t(-16), SE});
    for (int i = 1; i < 6; i++)
        g.push_back({0, 1});
    g.push_back({1, 1});
    // For list 6, a delta of -8 at the first entry gives a next scale of 0 there, which selects
    // the default matrix.
    g.push_back({uint32_t(-8), SE});
    g.push_back({0, 1});
    g.insert(g.end(), f.begin() + 10, f.end());
    Rbsp rb = from_writer(g);
    h264_sps_t* s = h264_decode_sps(&rb.r, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seq_scaling_matrix_present_flag, 1);
    EXPECT_EQ(s->scaling_list_present_flag[0], 1);
    EXPECT_EQ(s->scaling_list_4x4[0][0], 16);
    EXPECT_EQ(s->scaling_list_4x4[0][15], 16);
    EXPECT_EQ(s->use_default_scaling_matrix_flag[0], 0);
    EXPECT_EQ(s->scaling_list_present_flag[6], 1);
    EXPECT_EQ(s->use_default_scaling_matrix_flag[6], 1);
    EXPECT_EQ(s->pic_width_in_mbs_minus1, 19);
    h264_destroy_sps(s);
}

TEST(H264ParamSets, PpsRangesExtensionAndTrailingBits)
{
    // PPS id 3 on SPS 0, CABAC, one slice group and two l0 references. It ends with
    // pic_init_qp_minus26 = qp, pic_init_qs_minus26 = 0, chroma_qp_index_offset = cqp, deblocking
    // control 1, constrained intra 0 and redundant_pic_cnt_present 0.
    auto base = [](int qp, int cqp) {
        return std::vector<std::pair<uint32_t, int>>{{3, UE},        {0, UE},         {1, 1},  {0, 1}, {0, UE},
                                                     {2, UE},        {0, UE},         {0, 1},  {0, 2}, {uint32_t(qp), SE},
                                                     {0, SE},        {uint32_t(cqp), SE}, {1, 1}, {0, 1}, {0, 1}};
    };
    {
        Rbsp rb = from_writer(base(-3, -2));
        h264_pps_t* p = h264_decode_pps(&rb.r, nullptr, 0);
        ASSERT_NE(p, nullptr);
        // With no optional tail, the second offset takes the value of chroma_qp_index_offset.
        EXPECT_EQ(p->second_chroma_qp_index_offset, -2);
        EXPECT_EQ(p->transform_8x8_mode_flag, 0);
        EXPECT_EQ(p->pic_parameter_set_id, 3);
        h264_destroy_pps(p);
    }
    {
        Rbsp rb = from_writer(base(26, 0));
        // pic_init_qp_minus26 = 26 means QP 52, above the allowed 0..51, so the PPS is refused.
        EXPECT_EQ(h264_decode_pps(&rb.r, nullptr, 0), nullptr);
    }
    {
        auto f = base(0, 5);
        // Optional tail: transform_8x8_mode 1, no picture scaling matrix, second offset -4.
        f.insert(f.end(), {{1, 1}, {0, 1}, {uint32_t(-4), SE}});
        Rbsp rb = from_writer(f);
        h264_pps_t* p = h264_decode_pps(&rb.r, nullptr, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->transform_8x8_mode_flag, 1);
        EXPECT_EQ(p->second_chroma_qp_index_offset, -4);
        h264_destroy_pps(p);
        // Twelve extra bits before the trailing bits must make the PPS invalid.
        f.push_back({0x5a5, 12});  // garbage after the last field
        Rbsp bad = from_writer(f);
        EXPECT_EQ(h264_decode_pps(&bad.r, nullptr, 0), nullptr);
    }
    {
        auto f = base(0, 0);
        // Setting num_slice_groups_minus1 to 1 must be refused.
        f[4] = {1, UE};  // slice groups
        Rbsp rb = from_writer(f);
        EXPECT_EQ(h264_decode_pps(&rb.r, nullptr, 0), nullptr);
    }
}

TEST(H264ParamSets, TableIsLeastRecentlyUsed)
{
    media_environment_t* env = nullptr;
    // The table takes a media clock, and the pauses between stores and lookups give each use a
    // later time.
    ensure_media_environment(&env);
    media_clock_t* clock = get_default_media_clock();
    h264_parameter_sets_t table;
    h264_init_parameter_sets(&table, clock);
    auto make = [](int id) {
        Rbsp rb = from_writer(sps_fields(66, 19, 14, 1));
        h264_sps_t* s = h264_decode_sps(&rb.r, nullptr, 0);
        s->seq_parameter_set_id = id;
        return s;
    };
    for (int id = 0; id < 32; id++) {
        h264_store_sps(&table, make(id));
        zq_sleep(2);
    }
    // After 32 stores, looking up id 0 makes it the newest, so storing id 100 evicts id 1, the
    // oldest untouched record.
    ASSERT_NE(h264_lookup_sps(&table, 0), nullptr);  // refreshes id 0
    zq_sleep(2);
    h264_store_sps(&table, make(100));
    EXPECT_NE(h264_lookup_sps(&table, 0), nullptr);
    EXPECT_EQ(h264_lookup_sps(&table, 1), nullptr);  // the least recently used went
    EXPECT_NE(h264_lookup_sps(&table, 100), nullptr);
    // Same id replaces in place and releases the old record.
    h264_sps_t* old = h264_reference_sps(h264_lookup_sps(&table, 5));
    h264_sps_t* fresh = make(5);
    h264_store_sps(&table, fresh);
    EXPECT_EQ(h264_lookup_sps(&table, 5), fresh);
    EXPECT_EQ(old->reference_count, 1);
    EXPECT_TRUE(h264_sps_same(old, fresh));
    h264_destroy_sps(old);
    h264_destroy_parameter_sets(&table);
    // Once the table is destroyed, lookups find nothing.
    EXPECT_EQ(h264_lookup_sps(&table, 5), nullptr);
}

namespace {

// The -1 defaults show that a handler was never called.
struct SeiLog
{
    int recovery = 0;
    int sharpness = -1;
    int media_control_length = -1;
    int hint_first = -1, hint_second = -1;
};

h264_sei_callbacks callbacks(SeiLog* log)
{
    h264_sei_callbacks cb{};
    cb.context = log;
    cb.recovery_point = [](void* c, int16_t) { static_cast<SeiLog*>(c)->recovery++; };
    cb.sharpness = [](void* c, int v) { static_cast<SeiLog*>(c)->sharpness = v; };
    cb.media_control = [](void* c, bs_rd_t*, int n) { static_cast<SeiLog*>(c)->media_control_length = n; };
    cb.usage_hint = [](void* c, int a, int b) {
        static_cast<SeiLog*>(c)->hint_first = a;
        static_cast<SeiLog*>(c)->hint_second = b;
    };
    return cb;
}

// A user-data-unregistered message: payload type 5, then one size byte covering the 16-byte UUID
// plus the body, then the body.
Bytes user_data(const uint8_t* uuid, const Bytes& body)
{
    Bytes m = {5, uint8_t(16 + body.size())};
    m.insert(m.end(), uuid, uuid + 16);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

} // namespace

TEST(H264Sei, MessagesReachTheirHandlers)
{
    SeiLog log;
    auto cb = callbacks(&log);
    Bytes nal;
    // Twenty one-byte recovery-point messages are sent, but the reader calls the handler 16 times
    // and then prints that it stopped.
    for (int i = 0; i < 20; i++)
        nal.insert(nal.end(), {6, 1, 0x80 | 0x40});  // recovery_frame_cnt 0, then bits
    // RBSP stop bit closing the SEI payload.
    nal.push_back(0x80);
    Rbsp rb(nal, 0);
    testing::internal::CaptureStdout();
    h264_decode_sei(cb, &rb.r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.recovery, 16);
    EXPECT_EQ(out, "Stopped parsing SEI messages after 16 messages\n");

    // Each body goes in a separate SEI, and the sharpness handler must report the expected value;
    // log.sharpness is reset before each one.
    for (const auto& [body, expected] : std::vector<std::pair<Bytes, int>>{
             {{0x19, 0x60}, 100},  // version 1, value 150
             {{0x29, 0x60}, 100},  // version 2
             {{0x12}, 100},        // one byte
             {{0x14, 0x20}, 66}}) {
        Bytes m = user_data(h264_sei_uuid_sharpness, body);
        m.push_back(0x80);
        Rbsp r(m, 0);
        log.sharpness = -1;
        h264_decode_sei(cb, &r.r);
        EXPECT_EQ(log.sharpness, expected);
    }

    // Two user-data messages in one SEI must each reach their own handler, and media control must
    // receive its 5-byte body length.
    Bytes m = user_data(h264_sei_uuid_usage_hint, {0x40});
    Bytes mc = user_data(h264_sei_uuid_media_control, {1, 2, 3, 4, 5});
    m.insert(m.end(), mc.begin(), mc.end());
    m.push_back(0x80);
    Rbsp r(m, 0);
    h264_decode_sei(cb, &r.r);
    EXPECT_EQ(log.hint_first, 1);
    EXPECT_EQ(log.hint_second, 1);
    EXPECT_EQ(log.media_control_length, 5);
}

TEST(H264Sei, MediaControlRecognition)
{
    Bytes m = user_data(h264_sei_uuid_media_control, {9});
    // Two header bytes, a 16-byte UUID and a one-byte body make 19.
    ASSERT_EQ(m.size(), 19u);
    bool well_formed = false;
    EXPECT_TRUE(is_media_control_sei(m.data(), int(m.size()), well_formed));
    EXPECT_TRUE(well_formed);
    // A size byte of 16 disagrees with the 19 bytes present: the message is not recognised and
    // well_formed is cleared.
    m[1] = 16;
    EXPECT_FALSE(is_media_control_sei(m.data(), int(m.size()), well_formed));
    EXPECT_FALSE(well_formed);
    // Payload type 4 is not recognised, but well_formed is set.
    m[0] = 4;
    EXPECT_FALSE(is_media_control_sei(m.data(), int(m.size()), well_formed));
    EXPECT_TRUE(well_formed);
    Bytes other = user_data(h264_sei_uuid_sharpness, {9});
    EXPECT_FALSE(is_media_control_sei(other.data(), int(other.size()), well_formed));
}

TEST(H264ParamSets, DumpsPrintTheRecords)
{
    // 20 x 15 macroblocks give 320 x 240, and a syntax right crop of 2 is printed as 4; null
    // records print their own lines.
    Rbsp rb = from_writer(sps_fields(66, 19, 14, 1, true, 2));
    h264_sps_t* s = h264_decode_sps(&rb.r, nullptr, 0);
    ASSERT_NE(s, nullptr);
    testing::internal::CaptureStdout();
    h264_dump_sps(s);
    h264_dump_sps(nullptr);
    h264_dump_pps(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sps: size 320 x 240\n"), std::string::npos);
    EXPECT_NE(out.find("sps: crop 0 4 0 0\n"), std::string::npos);
    EXPECT_NE(out.find("null SPS\nnull PPS\n"), std::string::npos);
    h264_destroy_sps(s);
}
