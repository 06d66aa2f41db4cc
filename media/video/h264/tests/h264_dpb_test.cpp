// Reference picture marking and the reference list of P slices: sliding
// window, every memory management operation, the initial order and the
// modification commands, including a picture listed twice.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/videosurface/videosurface.h"

namespace {

struct Pictures
{
    std::vector<videosurface*> p;
    Pictures(int n)
    {
        h264_mem_init();
        for (int i = 0; i < n; i++)
            p.push_back(videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0));
    }
    ~Pictures()
    {
        for (auto* s : p)
            videosurface_destroy(s);
    }
};

h264_ref_pic_marking plain()
{
    h264_ref_pic_marking m;
    memset(&m, 0, sizeof m);
    return m;
}

h264_ref_pic_marking ops(std::initializer_list<h264_mmco> list)
{
    h264_ref_pic_marking m = plain();
    m.adaptive = 1;
    for (const auto& o : list)
        m.ops[m.count++] = o;
    return m;
}

// frame_num of the short-term references, newest first, then the long-term indices.
std::vector<int> content(const h264_dpb& d)
{
    std::vector<int> v;
    for (int i = 0; i < d.short_count; i++)
        v.push_back(d.short_term[i].frame_num);
    v.push_back(-1);
    for (int i = 0; i < d.long_count; i++)
        v.push_back(d.long_term[i].long_term_frame_idx);
    return v;
}

} // namespace

TEST(H264Dpb, MarkingOperations)
{
    Pictures pics(8);
    h264_dpb dpb;
    memset(&dpb, 0, sizeof dpb);
    const uint32_t M = 16;
    // IDR and two P pictures with a window of two: the oldest leaves.
    EXPECT_EQ(h264_mark_as_ref(dpb, plain(), pics.p[0], 0, true, 2, M), 0);
    EXPECT_EQ(h264_mark_as_ref(dpb, plain(), pics.p[1], 1, false, 2, M), 0);
    EXPECT_EQ(h264_mark_as_ref(dpb, plain(), pics.p[2], 2, false, 2, M), 0);
    EXPECT_EQ(content(dpb), (std::vector<int>{2, 1, -1}));
    // Operation 3: frame 1 (difference 2 from frame 3) becomes long-term 0; operation 6: frame 3 long-term 1.
    EXPECT_EQ(h264_mark_as_ref(dpb, ops({{3, 2, 0, 0, 0}, {6, 0, 0, 1, 0}}), pics.p[3], 3, false, 4, M), 0);
    EXPECT_EQ(content(dpb), (std::vector<int>{2, -1, 0, 1}));
    // Operation 1 removes frame 2; operation 2 removes long-term 0.
    EXPECT_EQ(h264_mark_as_ref(dpb, ops({{1, 2, 0, 0, 0}, {2, 0, 0, 0, 0}}), pics.p[4], 4, false, 4, M), 0);
    EXPECT_EQ(content(dpb), (std::vector<int>{4, -1, 1}));
    // Operation 4 with max_long_term_frame_idx_plus1 1 drops long-term index 1.
    EXPECT_EQ(h264_mark_as_ref(dpb, ops({{4, 0, 0, 0, 1}}), pics.p[5], 5, false, 4, M), 0);
    EXPECT_EQ(content(dpb), (std::vector<int>{5, 4, -1}));
    // Operation 3 on a frame that is not there is refused, the picture is still kept.
    EXPECT_EQ(h264_mark_as_ref(dpb, ops({{3, 9, 0, 0, 0}}), pics.p[6], 6, false, 4, M),
              int(VIDEO_DECODER_ERROR_BAD_MMCO));
    EXPECT_EQ(content(dpb), (std::vector<int>{6, 5, 4, -1}));
    // Operation 5 empties the buffer; the picture is kept as frame 0.
    EXPECT_EQ(h264_mark_as_ref(dpb, ops({{5, 0, 0, 0, 0}}), pics.p[7], 7, false, 4, M), 0);
    EXPECT_EQ(content(dpb), (std::vector<int>{0, -1}));
    // A frame number stored twice is reported and the newer picture kept.
    EXPECT_EQ(h264_mark_as_ref(dpb, plain(), pics.p[1], 0, false, 4, M), int(VIDEO_DECODER_ERROR_DUPLICATE_FRAME_NUM));
    EXPECT_EQ(dpb.short_count, 1);
    EXPECT_EQ(dpb.short_term[0].picture, pics.p[1]);
    // An IDR picture with long_term_reference_flag is long-term 0 alone.
    h264_ref_pic_marking idr = plain();
    idr.long_term_reference_flag = 1;
    EXPECT_EQ(h264_mark_as_ref(dpb, idr, pics.p[2], 0, true, 4, M), 0);
    EXPECT_EQ(content(dpb), (std::vector<int>{-1, 0}));
    EXPECT_EQ(h264_mark_as_ref(dpb, plain(), pics.p[3], 1, false, 17, M), int(VIDEO_DECODER_ERROR_BAD_MAX_NUM_REF_FRAMES));
    h264_reset_dpb(dpb);
}

TEST(H264Dpb, ReferenceListAndModification)
{
    Pictures pics(5);
    auto d = std::unique_ptr<h264_decoder_t, void (*)(void*)>(
        static_cast<h264_decoder_t*>(calloc(1, sizeof(h264_decoder_t))), free);
    d->params.reference_mode = 1;
    const uint32_t M = 16;
    // Short-term frames 1, 2, 3 (newest 3) and long-term index 0 holding frame 0.
    h264_ref_pic_marking idr = plain();
    idr.long_term_reference_flag = 1;
    h264_mark_as_ref(d->dpb, idr, pics.p[0], 0, true, 4, M);
    for (int f = 1; f <= 3; f++)
        h264_mark_as_ref(d->dpb, plain(), pics.p[size_t(f)], uint32_t(f), false, 4, M);
    h264_sps_t sps;
    memset(&sps, 0, sizeof sps);
    sps.log2_max_frame_num_minus4 = 0;
    auto s = std::make_unique<h264_slice>();
    memset(s.get(), 0, sizeof(h264_slice));
    s->decoder = d.get();
    s->sps = &sps;
    s->frame_num = 4;

    struct Case
    {
        std::vector<std::pair<int, int>> commands;  // idc, value
        int active;
        std::vector<int> expect;  // picture numbers
        int result;
    };
    const Case cases[] = {
        {{}, 4, {3, 2, 1, 0}, 0},
        {{{0, 2}}, 4, {1, 3, 2, 0}, 0},                 // 4 - 3 = frame 1 first
        {{{2, 0}, {0, 0}}, 3, {0, 3, 2}, 0},            // long-term 0 first, then frame 3
        {{{0, 0}, {1, 15}}, 3, {3, 3, 2}, 0},           // frame 3 twice: 4-1 = 3, then 3+16 mod 16 = 3
        {{{0, 6}}, 4, {}, VIDEO_DECODER_ERROR_BAD_DPB_REORDERING},  // frame 13 is not stored
        {{{2, 5}}, 4, {}, VIDEO_DECODER_ERROR_BAD_DPB_REORDERING},  // no long-term 5
    };
    for (const auto& c : cases) {
        s->num_ref_idx_active = c.active;
        s->modification.count = 0;
        for (const auto& cmd : c.commands) {
            s->modification.idc[s->modification.count] = uint8_t(cmd.first);
            s->modification.value[s->modification.count] = uint32_t(cmd.second);
            s->modification.count++;
        }
        EXPECT_EQ(h264_build_ref_list(s.get()), c.result);
        if (c.result)
            continue;
        for (size_t i = 0; i < c.expect.size(); i++)
            EXPECT_EQ(s->refs[i], pics.p[size_t(c.expect[i])]) << "entry " << i;
    }
    // The per-layer lists take the trivial modification only.
    d->params.reference_mode = 0;
    d->layer_refs[0][0] = pics.p[3];
    s->modification.count = 1;
    s->modification.idc[0] = 0;
    s->modification.value[0] = 0;
    EXPECT_EQ(h264_build_ref_list(s.get()), 0);
    s->modification.value[0] = 1;
    EXPECT_EQ(h264_build_ref_list(s.get()), int(VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING));
    d->layer_refs[0][0] = nullptr;
    h264_reset_dpb(d->dpb);
}
