// The encoder's frame decisions as ffmpeg's trace_headers filter reads them
// from the stream: where IDR pictures fall (first picture, period, request,
// new size, intra-only), frame_num, picture order counts, idr_pic_id,
// nal_ref_idc of discardable and layered pictures, and the order of the
// units of each picture; the IDR causes of the frame-end records.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;
using h264_proof::field;

struct Traced
{
    std::vector<h264_trace::Nal> first_slices; // the first slice header of each picture
    std::vector<h264_trace::Nal> sps;
    std::vector<h264_trace::Nal> pps;
};

Traced trace_stream(const Bytes& stream)
{
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", stream);
    const std::vector<h264_trace::Nal> nals = h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264"));
    h264_trace::remove_dir(dir);
    Traced t;
    for (const h264_trace::Nal& n : nals) {
        if (n.kind == "Slice Header" && field(n, "first_mb_in_slice") == 0)
            t.first_slices.push_back(n);
        if (n.kind == "Sequence Parameter Set")
            t.sps.push_back(n);
        if (n.kind == "Picture Parameter Set")
            t.pps.push_back(n);
    }
    return t;
}

// Checks every picture's slice header against the counting rules of the
// stream: frame_num restarts at IDR pictures and follows the reference
// pictures, IDR pictures in a row carry different idr_pic_id, picture order
// counts of type 0 grow by 2 a picture, and with type 2 no two
// non-reference pictures follow each other.
void expect_counting(const Traced& t, const std::vector<h264_proof::Picture>& pictures)
{
    ASSERT_FALSE(t.sps.empty());
    ASSERT_EQ(t.first_slices.size(), pictures.size());
    const long long max_frame_num = 1ll << (field(t.sps[0], "log2_max_frame_num_minus4") + 4);
    const long long poc_type = field(t.sps[0], "pic_order_cnt_type");
    const long long max_poc_lsb = 1ll << (field(t.sps[0], "log2_max_pic_order_cnt_lsb_minus4", 0) + 4);
    long long references = 0, since_idr = 0, last_idr_pic_id = -1;
    bool previous_non_reference = false;
    for (size_t i = 0; i < pictures.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const h264_trace::Nal& s = t.first_slices[i];
        const bool idr = field(s, "nal_unit_type") == 5;
        const bool reference = field(s, "nal_ref_idc") != 0;
        EXPECT_EQ(idr, pictures[i].idr);
        EXPECT_EQ(reference, pictures[i].reference);
        if (idr) {
            EXPECT_TRUE(reference);
            references = 0, since_idr = 0;
            EXPECT_NE(field(s, "idr_pic_id"), last_idr_pic_id) << "IDR pictures in a row share their idr_pic_id";
            last_idr_pic_id = field(s, "idr_pic_id");
        }
        EXPECT_EQ(field(s, "frame_num"), references % max_frame_num);
        if (poc_type == 0)
            EXPECT_EQ(field(s, "pic_order_cnt_lsb"), (2 * since_idr) % max_poc_lsb);
        if (poc_type == 2)
            EXPECT_FALSE(previous_non_reference && !reference) << "two non-reference pictures in a row";
        references += reference;
        since_idr++;
        previous_non_reference = !reference;
    }
}

std::vector<size_t> idr_positions(const std::vector<h264_proof::Picture>& pictures)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < pictures.size(); i++)
        if (pictures[i].idr)
            at.push_back(i);
    return at;
}

// The NAL unit types of a picture, "7 8 5 ".
std::string types_of(const Bytes& picture)
{
    std::string t;
    for (const Bytes& nal : h264_trace::split_nals(picture))
        t += std::to_string(nal.empty() ? -1 : nal[0] & 0x1f) + " ";
    return t;
}

struct Scenario
{
    const char* name;
    const char* codec;
    const char* tune;
    int frames;
    uint32_t idr_interval_ms;
    std::vector<int> requests; // pictures before which an IDR is requested
    std::vector<size_t> idrs;
    uint32_t tick = 3000;
};

TEST(H264EncoderDecisions, IdrPicturesFrameNumAndPictureOrder)
{
    const Scenario scenarios[] = {
        // 180000 ticks after each IDR.
        {"period", "h264", nullptr, 125, 2000, {}, {0, 60, 120}},
        {"period uc", "h264uc", nullptr, 65, 2000, {}, {0, 60}},
        // Requests in a row give IDR pictures in a row.
        {"requests", "h264", nullptr, 10, 0, {4, 5, 6}, {0, 4, 5, 6}},
        {"intra only", "h264", "p_frames=0", 5, 0, {}, {0, 1, 2, 3, 4}},
        {"intra only uc", "h264uc", "p_frames=0", 5, 0, {}, {0, 1, 2, 3, 4}},
        {"intra only rud", "h264_rud", "p_frames=0", 3, 0, {}, {0, 1, 2}},
        // frame_num wraps at 64, and at 256 (and the order count lsb too) with rud.
        {"frame_num wrap", "h264", nullptr, 70, 0, {}, {0}},
        {"order count wrap", "h264_rud", nullptr, 135, 0, {}, {0}},
    };
    const int w = 32, h = 32;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", w, h, 135);
    ASSERT_EQ(source.size(), 135u);
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        h264_proof::EncoderOptions o;
        o.codec = sc.codec;
        o.fixed_qp = 30;
        o.tune = sc.tune;
        h264_proof::Encoder enc(o);
        if (sc.idr_interval_ms != 0) {
            video_encoder_control_parameters_t c{};
            c.idr_interval_present = 1;
            c.idr_interval_ms = sc.idr_interval_ms;
            enc.control(&c);
        }
        for (int i = 0; i < sc.frames; i++) {
            for (int r : sc.requests)
                if (r == i) {
                    video_encoder_control_parameters_t c{};
                    c.idr_request = 1;
                    enc.control(&c);
                }
            ASSERT_TRUE(enc.encode(source[size_t(i)], w, h, 90000 + uint64_t(sc.tick) * uint64_t(i)));
        }
        EXPECT_EQ(enc.skip_reasons, std::vector<int>{});
        ASSERT_EQ(enc.pictures.size(), size_t(sc.frames));
        EXPECT_EQ(idr_positions(enc.pictures), sc.idrs);
        expect_counting(trace_stream(enc.stream), enc.pictures);
        std::string errors;
        EXPECT_EQ(h264_proof::ffmpeg_framemd5(enc.stream, &errors).size(), enc.pictures.size());
        EXPECT_EQ(errors, "");
    }
}

// nal_ref_idc of discardable pictures (0, or kept with
// mark_discardable_as_reference) and of temporal layers (the top layer's
// pictures are not references), with frame_num following the references.
// The picture right after the IDR picture is never discardable: it follows
// a frame of intra macroblocks only, which counts as high motion.
TEST(H264EncoderDecisions, ReferenceFlagsOfDiscardableAndLayeredPictures)
{
    const struct
    {
        const char* name;
        const char* codec;
        bool discardable, marked;
        uint8_t layers;
        std::string references; // 1: nal_ref_idc non-zero, per picture
    } cases[] = {
        {"discardable", "h264", true, false, 0, "11010101"},
        {"discardable hp", "h264hp", true, false, 0, "11010101"},
        {"two layers", "h264", false, false, 2, "10101010"},
        {"three layers", "h264hp", false, false, 3, "10101010"},
        {"three layers uc", "h264uc", false, false, 3, "10101010"},
    };
    const int w = 64, h = 48;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", w, h, 8);
    ASSERT_EQ(source.size(), 8u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_proof::EncoderOptions o;
        o.codec = c.codec;
        o.fixed_qp = 28;
        o.allow_discardable = c.discardable;
        o.mark_discardable_as_reference = c.marked;
        h264_proof::Encoder enc(o);
        if (c.layers != 0) {
            video_encoder_control_parameters_t control{};
            control.temporal_layers_present = 1;
            control.temporal_layers = c.layers;
            enc.control(&control);
        }
        for (size_t i = 0; i < source.size(); i++)
            ASSERT_TRUE(enc.encode(source[i], w, h, 90000 + 3000 * i));
        ASSERT_EQ(enc.pictures.size(), source.size());
        const Traced t = trace_stream(enc.stream);
        std::string references;
        for (const h264_trace::Nal& s : t.first_slices)
            references += field(s, "nal_ref_idc") != 0 ? '1' : '0';
        EXPECT_EQ(references, c.references);
        expect_counting(t, enc.pictures);
        std::string errors;
        EXPECT_EQ(h264_proof::ffmpeg_framemd5(enc.stream, &errors).size(), enc.pictures.size());
        EXPECT_EQ(errors, "");
    }
}

// The units of each picture in order, as NAL unit types: parameter sets
// open IDR pictures (after the layer's PACSI unit in h264uc), a predicted
// picture carries only its slices (h264uc: PACSI and PPS first), and a new
// size brings a new IDR with its own parameter sets.
TEST(H264EncoderDecisions, UnitOrderOfEachPicture)
{
    const std::regex idr("7 8 (6 )*((6 )*5 )+"), predicted("((6 )*1 )+");
    const std::regex idr_uc("30 7 8 (6 )*((6 )*5 )+"), predicted_uc("30 8 (6 )*((6 )*1 )+");

    const std::vector<Bytes> small = h264_proof::make_source("testsrc2", 64, 48, 8);
    const std::vector<Bytes> large = h264_proof::make_source("testsrc2", 96, 64, 2);
    ASSERT_EQ(small.size(), 8u);
    ASSERT_EQ(large.size(), 2u);
    for (const char* codec : {"h264", "h264hp", "h264_rud", "h264uc"}) {
        SCOPED_TRACE(codec);
        const bool uc = std::string(codec) == "h264uc";
        h264_proof::EncoderOptions o;
        o.codec = codec;
        o.fixed_qp = 30;
        h264_proof::Encoder enc(o);
        for (size_t i = 0; i < 4; i++)
            ASSERT_TRUE(enc.encode(small[i], 64, 48, 90000 + 3000 * i));
        // A new size.
        ASSERT_TRUE(enc.encode(large[0], 96, 64, 90000 + 3000 * 4));
        ASSERT_TRUE(enc.encode(large[1], 96, 64, 90000 + 3000 * 5));
        ASSERT_EQ(enc.pictures.size(), 6u);
        for (size_t i = 0; i < enc.pictures.size(); i++) {
            const std::string t = types_of(enc.pictures[i].bytes);
            const bool is_idr = i == 0 || i == 4;
            EXPECT_EQ(enc.pictures[i].idr, is_idr) << "picture " << i;
            if (is_idr)
                EXPECT_TRUE(std::regex_match(t, uc ? idr_uc : idr)) << "picture " << i << ": " << t;
            else
                EXPECT_TRUE(std::regex_match(t, uc ? predicted_uc : predicted)) << "picture " << i << ": " << t;
        }
        const Traced traced = trace_stream(enc.stream);
        ASSERT_EQ(traced.sps.size(), 2u);
        EXPECT_EQ(field(traced.sps[1], "pic_width_in_mbs_minus1"), 5);
        expect_counting(traced, enc.pictures);
    }
}

// The picture that starts a requested intra refresh repeats the parameter
// sets; the pictures after it do not.
TEST(H264EncoderDecisions, RefreshStartRepeatsTheParameterSets)
{
    const std::regex predicted("((6 )*1 )+"), refresh_start("7 8 (6 )*((6 )*1 )+");
    const std::vector<Bytes> small = h264_proof::make_source("testsrc2", 64, 48, 6);
    ASSERT_EQ(small.size(), 6u);
    h264_proof::EncoderOptions o;
    o.fixed_qp = 30;
    h264_proof::Encoder enc(o);
    for (size_t i = 0; i < 6; i++) {
        if (i == 3) {
            video_encoder_control_parameters_t control{};
            control.intra_refresh_request = 1;
            enc.control(&control);
        }
        ASSERT_TRUE(enc.encode(small[i], 64, 48, 90000 + 3000 * i));
    }
    ASSERT_EQ(enc.pictures.size(), 6u);
    for (size_t i = 1; i < enc.pictures.size(); i++) {
        const std::string t = types_of(enc.pictures[i].bytes);
        EXPECT_TRUE(std::regex_match(t, i == 3 ? refresh_start : predicted)) << "picture " << i << ": " << t;
    }
}

// A new picture size announces its sequence parameter set under a new id.
TEST(H264EncoderDecisions, NewSizeAdvancesTheSpsId)
{
    const std::vector<Bytes> small = h264_proof::make_source("testsrc2", 64, 48, 1);
    const std::vector<Bytes> large = h264_proof::make_source("testsrc2", 96, 64, 1);
    ASSERT_EQ(small.size() + large.size(), 2u);
    h264_proof::EncoderOptions o;
    o.fixed_qp = 30;
    h264_proof::Encoder enc(o);
    ASSERT_TRUE(enc.encode(small[0], 64, 48, 90000));
    ASSERT_TRUE(enc.encode(large[0], 96, 64, 93000));
    const Traced traced = trace_stream(enc.stream);
    ASSERT_EQ(traced.sps.size(), 2u);
    ASSERT_EQ(traced.pps.size(), 2u);
    EXPECT_NE(field(traced.sps[0], "seq_parameter_set_id"), field(traced.sps[1], "seq_parameter_set_id"));
    EXPECT_EQ(field(traced.pps[1], "seq_parameter_set_id"), field(traced.sps[1], "seq_parameter_set_id"));
}

// With mark_discardable_as_reference the discardable pictures stay
// reference pictures (nal_ref_idc non-zero, frame_num advancing).
TEST(H264EncoderDecisions, MarkedDiscardablePicturesStayReferences)
{
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", 64, 48, 6);
    ASSERT_EQ(source.size(), 6u);
    h264_proof::EncoderOptions o;
    o.fixed_qp = 28;
    o.allow_discardable = true;
    o.mark_discardable_as_reference = true;
    h264_proof::Encoder enc(o);
    for (size_t i = 0; i < source.size(); i++)
        ASSERT_TRUE(enc.encode(source[i], 64, 48, 90000 + 3000 * i));
    ASSERT_EQ(enc.pictures.size(), source.size());
    const Traced t = trace_stream(enc.stream);
    std::string references;
    for (const h264_trace::Nal& s : t.first_slices)
        references += field(s, "nal_ref_idc") != 0 ? '1' : '0';
    EXPECT_EQ(references, "111111");
    expect_counting(t, enc.pictures);
}

// The frame-end record names why a picture is an IDR: the first picture
// has no reference, then the period and a request.
TEST(H264EncoderDecisions, IdrCausesOfTheFrameEndRecord)
{
    struct Ends
    {
        std::vector<video_encoder_output_t> records;
    } ends;
    rtp_tx_t* tx = rtp_tx_create(async_environment(), "idr causes");
    rtp_tx_set_output_callback(tx, nullptr, [](void*, rtp_packet_t*) { return RTP_OUTPUT_OK; });
    rtp_packet_builder_set_payload_type(rtp_tx_get_packet_builder(tx), 96);
    video_encoder_parameters_t p{};
    p.codec_name = "h264";
    p.name = "causes";
    p.output_callback = [](void* user, video_encoder_output_t* out) {
        if (out->data == nullptr)
            static_cast<Ends*>(user)->records.push_back(*out);
    };
    p.output_user_data = &ends;
    p.packet_builder = rtp_tx_get_packet_builder(tx);
    p.packetization_mode = 1;
    p.media_environment = async_environment();
    video_encoder_context_t context = software_h264_encoder_fns.create(&p);
    video_encoder_ratecontrol_parameters_t rc{};
    rc.fixed_qp = 30;
    software_h264_encoder_fns.ratecontrol(context, &rc);
    video_encoder_control_parameters_t period{};
    period.idr_interval_present = 1;
    period.idr_interval_ms = 200; // 18000 ticks: every sixth picture
    software_h264_encoder_fns.control(context, &period);
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", 64, 48, 10);
    ASSERT_EQ(source.size(), 10u);
    for (size_t i = 0; i < source.size(); i++) {
        if (i == 8) {
            video_encoder_control_parameters_t request{};
            request.idr_request = 1;
            software_h264_encoder_fns.control(context, &request);
        }
        auto* y = const_cast<uint8_t*>(source[i].data());
        videosurface_t* surf =
            videosurface_create_from_raw(64, 48, y, y + 64 * 48, y + 64 * 48 * 5 / 4, 64, 32, 32, nullptr, nullptr, false);
        ASSERT_NE(surf, nullptr);
        surf->metadata.timestamp = 90000 + 3000 * i;
        video_encoder_input_t input{surf, 0, 0};
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
    }
    software_h264_encoder_fns.destroy(context);
    rtp_tx_destroy(tx);
    ASSERT_EQ(ends.records.size(), source.size());
    // Counters: SSRC change, no reference, resolution change, request, period.
    std::vector<std::string> causes;
    for (const video_encoder_output_t& r : ends.records) {
        std::string c = r.idr ? "I" : "P";
        for (uint32_t n : r.idr_causes)
            c += std::to_string(n);
        causes.push_back(c);
    }
    EXPECT_EQ(causes, (std::vector<std::string>{"I01000", "P00000", "P00000", "P00000", "P00000", "P00000",
                                                "I00001", "P00000", "I00010", "P00000"}));
}

} // namespace
