// Motion hints of a source picture steer the mode decision: the rule a
// hint record gives, and what it makes of a picture whose content moved.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/motion_vector.h>
}

#include "media/video/h264/h264_encoder_inter.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/mhint/mhint.h"

namespace {

using h264_proof::Bytes;

constexpr int kW = 96, kH = 48, kColumns = kW / 16, kRows = kH / 16;
constexpr int kQp = 26;

mhint_mb_t record(uint8_t flags, uint8_t mode, uint8_t qp, int mv_x = 0, int mv_y = 0)
{
    return mhint_mb_t{flags, mode, qp, 0, int16_t(mv_x), int16_t(mv_y)};
}

TEST(H264EncoderMotionHint, RuleOfAHintRecord)
{
    using S = h264_encoder_hint_search;
    const struct
    {
        const char* name;
        mhint_mb_t hint;
        bool intra_slice;
        bool skip_zero;
        S search;
        bool trials, intra16, force_skip;
    } cases[] = {
        // Without the described flag only 0x01 and 0x40 count, in P slices.
        {"undescribed", record(0, 3, 30), false, true, H264_HINT_FULL_SEARCH, true, true, false},
        {"undescribed 0x40", record(0x40, 3, 30), false, true, H264_HINT_FULL_SEARCH, false, false, false},
        {"undescribed 0x01 skip 0", record(0x01, 3, 30), false, true, H264_HINT_CANDIDATES_ONLY, false, false, true},
        {"undescribed 0x01 skip moved", record(0x01, 3, 30), false, false, H264_HINT_FULL_SEARCH, false, false,
         false},
        {"undescribed 0x41 intra slice", record(0x41, 3, 30), true, true, H264_HINT_FULL_SEARCH, true, true, false},
        // Intra4x4 and Intra8x8 sources.
        {"i4 finer", record(0x10, 4, 26), false, false, H264_HINT_NO_SEARCH, true, true, false},
        {"i8 coarser", record(0x10, 10, 25), false, false, H264_HINT_CANDIDATES_ONLY, true, true, false},
        // Intra16x16 sources: no trials when it was coded finely.
        {"i16 finer", record(0x10, 5, 30), false, false, H264_HINT_NO_SEARCH, false, true, false},
        {"i16 coarser", record(0x10, 5, 20), false, false, H264_HINT_CANDIDATES_ONLY, true, true, false},
        // Skipped and predicted sources.
        {"p16x16 finer", record(0x10, 3, 26), false, false, H264_HINT_VECTOR_ONLY, false, false, false},
        {"skip coarser", record(0x10, 1, 20), false, false, H264_HINT_CANDIDATES_ONLY, false, true, false},
        {"p8x8 finer intra slice", record(0x10, 8, 30), true, false, H264_HINT_NO_SEARCH, true, true, false},
        {"described 0x01 skip 0", record(0x11, 7, 20), false, true, H264_HINT_CANDIDATES_ONLY, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const h264_encoder_hint_rule r = h264_encoder_hint_rule_of(&c.hint, c.intra_slice, kQp, c.skip_zero);
        EXPECT_EQ(r.search, c.search);
        EXPECT_EQ(r.trials, c.trials);
        EXPECT_EQ(r.intra16_allowed, c.intra16);
        EXPECT_EQ(r.force_skip, c.force_skip);
    }
    const mhint_mb_t moved = record(0x10, 3, 30, -8, 12);
    const h264_encoder_hint_rule r = h264_encoder_hint_rule_of(&moved, false, kQp, false);
    EXPECT_EQ(r.hint_x, -8);
    EXPECT_EQ(r.hint_y, 12);
    const h264_encoder_hint_rule none = h264_encoder_hint_rule_of(nullptr, false, kQp, true);
    EXPECT_EQ(none.search, H264_HINT_FULL_SEARCH);
    EXPECT_TRUE(none.trials && none.intra16_allowed && !none.force_skip);
    EXPECT_EQ(none.hint_x | none.hint_y, 0);
}

// Noise that no prediction but the exact vector fits.
Bytes noise(uint32_t seed) { return h264_proof::luma_noise(kW, kH, seed); }

// The picture with its content moved right by two samples (the left
// columns repeat the edge): predicted by vector (-8, 0).
Bytes moved_right(const Bytes& b)
{
    Bytes out = b;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            out[size_t(y * kW + x)] = b[size_t(y * kW + std::max(x - 2, 0))];
    return out;
}

// Encodes one picture whose surface carries the given record for every
// macroblock (none: no hints).
bool encode_hinted(h264_proof::Encoder& enc, const Bytes& frame, uint64_t ts, const mhint_mb_t* hint)
{
    const int cw = kW / 2, ch = kH / 2;
    auto* y = const_cast<uint8_t*>(frame.data());
    videosurface_t* surf =
        videosurface_create_from_raw(kW, kH, y, y + kW * kH, y + kW * kH + cw * ch, kW, cw, cw, nullptr, nullptr, false);
    if (surf == nullptr)
        return false;
    surf->metadata.timestamp = ts;
    if (hint != nullptr) {
        surf->mh = mhint_create(kW, kH, true); // the surface releases it
        for (int i = 0; i < surf->mh->num_mbs; i++)
            surf->mh->macroblocks[i] = *hint;
    }
    video_encoder_input_t input{surf, 0, 0};
    const size_t before = enc.stream.size();
    software_h264_encoder_fns.encode(enc.context, &input);
    videosurface_destroy(surf);
    if (enc.stream.size() == before)
        return false;
    h264_proof::Picture pic;
    pic.bytes.assign(enc.stream.begin() + long(before), enc.stream.end());
    auto* e = static_cast<h264_encoder*>(enc.context);
    for (int plane = 0; plane < 3; plane++) {
        int stride = 0;
        const uint8_t* p = h264_encoder_last_reconstruction(e, plane, &stride);
        const int pw = plane == 0 ? kW : cw, ph = plane == 0 ? kH : ch;
        for (int r = 0; r < ph; r++)
            pic.recon.insert(pic.recon.end(), p + r * stride, p + r * stride + pw);
    }
    enc.pictures.push_back(std::move(pic));
    return true;
}

// Per macroblock of a decoded P picture: "intra", or its 16x16 vector in
// quarter samples ("x,y"), or "split".
std::vector<std::string> decided(AVFrame* f)
{
    std::vector<std::string> out(size_t(kColumns * kRows), "intra");
    const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_MOTION_VECTORS);
    if (sd == nullptr)
        return out;
    const auto* mvs = reinterpret_cast<const AVMotionVector*>(sd->data);
    for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); i++) {
        const AVMotionVector& m = mvs[i];
        const int column = (m.dst_x - m.w / 2) / 16, row = (m.dst_y - m.h / 2) / 16;
        if (column < 0 || column >= kColumns || row < 0 || row >= kRows)
            continue;
        std::string& s = out[size_t(row * kColumns + column)];
        if (m.w != 16 || m.h != 16) {
            s = "split";
            continue;
        }
        std::ostringstream v;
        v << m.motion_x * 4 / m.motion_scale << "," << m.motion_y * 4 / m.motion_scale;
        s = v.str();
    }
    return out;
}

std::string predicted_kinds(const Bytes& stream) { return h264_proof::predicted_kinds(stream, kRows); }

// A picture of noise, then the same moved right by two samples, each P
// macroblock under the same hint. Interior macroblocks (from the second
// column) can reach vector (-8, 0); without hints the search finds it below
// the first row, where the neighbours' vectors lead there.
TEST(H264EncoderMotionHint, HintedPictureTakesTheWrittenOutcome)
{
    enum Expect
    {
        kSearched,      // the search finds (-8, 0) below the first row
        kMovedInterior, // every interior macroblock at (-8, 0)
        kZeroEverywhere, // every macroblock inter at (0, 0): only the hint vector was weighed
        kNotMoved,      // no interior macroblock reaches (-8, 0): no pattern search
        kIntra,         // every macroblock intra
        kIntra16,       // every macroblock Intra16x16: no Intra4x4 trial
    };
    const struct
    {
        const char* name;
        bool hinted;
        mhint_mb_t hint;
        Expect expect;
    } cases[] = {
        {"no hints", false, {}, kSearched},
        {"inter finer: hint vector only", true, record(0x10, 3, 30, -8, 0), kMovedInterior},
        {"inter finer, vector 0: hint vector only", true, record(0x10, 3, 30), kZeroEverywhere},
        {"skip coarser: candidates only", true, record(0x10, 1, 20), kNotMoved},
        {"inter coarser with the vector: first candidate", true, record(0x10, 3, 20, -8, 0), kMovedInterior},
        {"intra4x4 finer: no search", true, record(0x10, 4, 30), kIntra},
        {"intra16x16 finer: no search, no trials", true, record(0x10, 5, 30), kIntra16},
    };
    const Bytes first = noise(7);
    const Bytes second = moved_right(first);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_proof::EncoderOptions o;
        o.fixed_qp = kQp;
        h264_proof::Encoder enc(o);
        ASSERT_TRUE(encode_hinted(enc, first, 90000, nullptr));
        ASSERT_TRUE(encode_hinted(enc, second, 93000, c.hinted ? &c.hint : nullptr));
        h264_proof::AvDecoder av(true);
        av.keep_frames = true;
        for (const h264_proof::Picture& p : enc.pictures)
            av.decode(p.bytes);
        av.finish();
        EXPECT_EQ(av.errors, 0) << av.first_error;
        ASSERT_EQ(av.kept.size(), 2u);
        ASSERT_EQ(av.frames.size(), 2u);
        for (size_t i = 0; i < 2; i++)
            EXPECT_TRUE(av.frames[i] == enc.pictures[i].recon) << "picture " << i;
        const std::vector<std::string> mbs = decided(av.kept[1]);
        for (int mb = 0; mb < kColumns * kRows; mb++) {
            const bool interior = mb % kColumns != 0;
            const std::string& d = mbs[size_t(mb)];
            switch (c.expect) {
            case kSearched:
                if (interior && mb >= kColumns)
                    EXPECT_EQ(d, "-8,0") << "macroblock " << mb;
                break;
            case kMovedInterior:
                if (interior)
                    EXPECT_EQ(d, "-8,0") << "macroblock " << mb;
                break;
            case kZeroEverywhere:
                EXPECT_EQ(d, "0,0") << "macroblock " << mb;
                break;
            case kNotMoved:
                if (interior)
                    EXPECT_NE(d, "-8,0") << "macroblock " << mb;
                break;
            case kIntra:
            case kIntra16:
                EXPECT_EQ(d, "intra") << "macroblock " << mb;
                break;
            }
        }
        if (c.expect == kIntra16)
            EXPECT_EQ(predicted_kinds(enc.stream), std::string(size_t(kColumns * kRows), 'I'));
    }
}

// Macroblock kinds of a stream's first intra picture by ffmpeg, rows one
// after another ("i" Intra4x4, "I" Intra16x16, ...).
std::string intra_kinds(const Bytes& stream)
{
    const std::string log = h264_proof::mb_type_log(stream);
    const size_t at = log.find("New frame, type: I");
    if (at == std::string::npos)
        return "";
    std::istringstream in(log.substr(at));
    std::string line, kinds;
    std::getline(in, line);
    for (int row = 0; row < kRows && std::getline(in, line); row++)
        for (char c : line.substr(line.find(']') + 1))
            if (c != ' ')
                kinds += c;
    return kinds;
}

Bytes shifted_stripes() { return h264_proof::shifted_stripes(kW, kH); }

// An intra picture follows its hints' permission too: a source macroblock
// coded as Intra16x16 at least as finely as this picture leaves out the
// Intra4x4 and Intra8x8 trials; a coarser one, or an Intra4x4 source,
// keeps them.
TEST(H264EncoderMotionHint, IntraPictureTakesTheHintsPermission)
{
    const struct
    {
        const char* name;
        bool hinted;
        mhint_mb_t hint;
        bool intra4x4; // some macroblock is Intra4x4
    } cases[] = {
        {"no hints", false, {}, true},
        {"intra16x16 finer: Intra16x16 only", true, record(0x10, 5, 30), false},
        {"intra16x16 just as fine: Intra16x16 only", true, record(0x10, 5, kQp), false},
        {"intra16x16 coarser: trials", true, record(0x10, 5, 20), true},
        {"intra4x4 finer: trials", true, record(0x10, 4, 30), true},
        {"predicted finer: trials", true, record(0x10, 3, 30), true},
    };
    const Bytes picture = shifted_stripes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_proof::EncoderOptions o;
        o.fixed_qp = kQp;
        h264_proof::Encoder enc(o);
        ASSERT_TRUE(encode_hinted(enc, picture, 90000, c.hinted ? &c.hint : nullptr));
        const std::string kinds = intra_kinds(enc.stream);
        ASSERT_EQ(kinds.size(), size_t(kColumns * kRows)) << kinds;
        EXPECT_EQ(kinds.find('i') != std::string::npos, c.intra4x4) << kinds;
        if (!c.intra4x4) {
            EXPECT_EQ(kinds, std::string(size_t(kColumns * kRows), 'I'));
        }
        h264_proof::AvDecoder av;
        av.decode(enc.pictures[0].bytes);
        av.finish();
        EXPECT_EQ(av.errors, 0) << av.first_error;
        ASSERT_EQ(av.frames.size(), 1u);
        EXPECT_TRUE(av.frames[0] == enc.pictures[0].recon);
    }
}

} // namespace
