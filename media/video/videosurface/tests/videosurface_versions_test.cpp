/*
 * Unit tests for the surface library: the derivation cache, lookup by view type, copy-on-write
 * metadata, cropping and its window rules, pane extraction, passthrough ids, metadata propagation,
 * and the external crop and sync hooks. Each test builds surfaces with yuv or videosurface_create
 * and checks the reference counts and pointers the library keeps in plain fields. Every reference
 * a test takes is released with videosurface_destroy, so the structure allocator's in-use count
 * returns to where it started. The death test relies on assertions that stop the process with a
 * printed message.
 */
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/media_common/misc/zq_media_control.h"
#include "media/video/layout/layout.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Creates a YUV420 surface with no flags; the caller owns its one strong reference.
videosurface_t* yuv(int w, int h)
{
    return videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
}

TEST(SurfaceVersions, CacheFindAndLimits)
{
    videosurface_t* o = yuv(640, 360);
    // A lookup for the original's own size and format yields the original with an added reference,
    // which the next line releases.
    EXPECT_EQ(videosurface_find_version(o, 640, 360, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 0), o);   // itself
    videosurface_destroy(o);
    std::vector<videosurface_t*> versions;
    // Widths 64, 66, ... 96 keep every version even and distinct, so each lookup below names
    // exactly one of them.
    for (int i = 0; i < 17; i++) {
        versions.push_back(yuv(64 + 2 * i, 36));
        videosurface_set_as_derivation(versions.back(), o);
    }
    // Each cached version adds one weak reference to the original, so the count equals the number
    // of versions that found a free slot.
    EXPECT_EQ(o->weak_reference_count, 16);
    EXPECT_EQ(versions[16]->derived_from, nullptr);   // the 17th stays uncached
    // Searching from a sibling still reaches the shared original's cache: width 64 + 2 * 7 = 78
    // selects versions[7].
    videosurface_t* found = videosurface_find_version(versions[3], 64 + 2 * 7, 36, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 0);
    EXPECT_EQ(found, versions[7]);
    EXPECT_EQ(found->strong_reference_count, 3);   // user, cache, finder
    videosurface_destroy(found);
    // A different pixel format, or a nonzero final argument, misses even though the size matches
    // versions[0].
    EXPECT_EQ(videosurface_find_version(o, 64, 36, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 0), nullptr);
    EXPECT_EQ(videosurface_find_version(o, 64, 36, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1), nullptr);

    // The analysis view: recorded once per original and found by view type.
    videosurface_t* analysis = yuv(32, 18);
    videosurface_t* second = yuv(32, 18);
    versions[16]->metadata.view_type = 5;
    videosurface_set_as_derived_view_type(analysis, 1, o);
    EXPECT_EQ(analysis->derived_from, nullptr);   // the cache is full
    videosurface_destroy(versions[15]);           // frees nothing: the cache still holds it
    // Versions keep view_type_valid set from creation, so build_rubbish_list leaves them cached
    // while the original is in use; only the uncached versions[16] is freed here.
    for (videosurface_t* v : versions)
        if (v != versions[15])
            videosurface_destroy(v);
    videosurface_destroy(analysis);
    videosurface_destroy(second);
    // With the original's last strong reference gone and every version held only by the cache,
    // build_rubbish_list finds no users, drops the whole cache and schedules the versions and then
    // the original for release.
    videosurface_destroy(o);
}

TEST(SurfaceVersions, ViewTypeLookupAndDisallow)
{
    videosurface_t* o = yuv(640, 360);
    videosurface_t* analysis = yuv(320, 180);
    videosurface_t* second = yuv(160, 90);
    videosurface_set_as_derived_view_type(analysis, 1, o);
    videosurface_set_as_derived_view_type(second, 1, o);   // o already has a view of type 1
    EXPECT_EQ(analysis->derived_from, o);
    EXPECT_EQ(second->derived_from, nullptr);
    // The lookup matches view type and format and returns the attached view with an added
    // reference, dropped on the next line.
    videosurface_t* found = videosurface_find_version_by_view_type(o, 1, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(found, analysis);
    videosurface_destroy(found);
    // Clearing view_type_valid hides the view from lookup by type.
    analysis->metadata.view_type_valid = 0;
    EXPECT_EQ(videosurface_find_version_by_view_type(o, 1, VIDEOSURFACE_PIXEL_FORMAT_YUV420), nullptr);

    videosurface_t* p = yuv(64, 64);
    // After this, attaching a derivation to p is a no-op: no back pointer is set and p gains no
    // weak reference.
    videosurface_disallow_derived_surfaces(p);
    videosurface_set_as_derivation(second, p);
    EXPECT_EQ(second->derived_from, nullptr);
    EXPECT_EQ(p->weak_reference_count, 0);
    for (videosurface_t* s : {o, analysis, second, p})
        videosurface_destroy(s);
}

TEST(SurfaceVersions, MakeMetadataMutable)
{
    videosurface_t* s = yuv(64, 48);
    // With a single reference the surface itself comes back, since no other holder can see its
    // metadata change.
    EXPECT_EQ(videosurface_make_metadata_mutable(s), s);
    videosurface_t* other = videosurface_reference(s);
    region_of_interest_t roi{1, 1, 0, 16, 0, 16};
    ASSERT_TRUE(videosurface_region_array_append(&s->metadata.regions, &roi));
    // The reference held by other makes s shared, so a new record is built; the reference passed
    // in is taken over, which leaves s at 2: other's and the new record's hold on the pixels.
    videosurface_t* m = videosurface_make_metadata_mutable(s);
    EXPECT_NE(m, s);
    EXPECT_EQ(s->strong_reference_count, 2);   // other + m's hold on the memory
    EXPECT_EQ(m->y, s->y);
    // The new record points into s's planes but owns no pixel block.
    EXPECT_EQ(m->mem, nullptr);
    ASSERT_EQ(m->metadata.regions.count, 1u);
    // Regions are copied into a fresh buffer, so later edits to m do not reach s.
    EXPECT_NE(m->metadata.regions.items, s->metadata.regions.items);
    m->metadata.timestamp = 99;
    EXPECT_EQ(s->metadata.timestamp, 0u);
    EXPECT_EQ(videosurface_make_metadata_mutable(nullptr), nullptr);
    // Destroying m gives up its hold on s; other is then the last reference.
    videosurface_destroy(m);
    videosurface_destroy(other);
}

TEST(SurfaceCrop, MovesPlanesAndAddsOffsets)
{
    videosurface_t* s = yuv(1280, 720);
    videosurface_t* c = videosurface_crop(s, 16, 8, 640, 480);
    // Crop at (16, 8): luma moves 16 bytes across and 8 rows down; YUV420 chroma is half size each
    // way, so 8 bytes across and 4 rows down.
    EXPECT_EQ(c->y, s->y + 16 + 8 * s->stride_y);
    EXPECT_EQ(c->u, s->u + 8 + 4 * s->stride_uv);
    EXPECT_EQ(c->v, s->v + 8 + 4 * s->stride_uv);
    EXPECT_EQ(c->crop_x, 16);
    EXPECT_EQ(c->crop_y, 8);
    // Pad and buffer width are those of the surface being cropped.
    EXPECT_EQ(c->pad, 32);
    EXPECT_EQ(c->buffer_width, 1280);
    EXPECT_EQ(c->metadata.par.num, 1u);   // 640x480 guessed again: 1:1
    // A crop of a crop adds its offsets to the inherited ones, 16 + 4 and 8 + 2, and the pixel
    // owner stays s rather than c.
    videosurface_t* c2 = videosurface_crop(c, 4, 2, 100, 100);
    EXPECT_EQ(c2->crop_x, 20);
    EXPECT_EQ(c2->crop_y, 10);
    EXPECT_EQ(c2->shared_derived_from, s);
    // The full window is the same surface with one more reference.
    EXPECT_EQ(videosurface_crop(s, 0, 0, 1280, 720), s);
    // One reference each for the creator, c, c2 and the full-window result.
    EXPECT_EQ(s->strong_reference_count, 4);
    videosurface_destroy(s);

    videosurface_t* nv = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 64, 64, 0);
    videosurface_t* nc = videosurface_crop(nv, 6, 4, 32, 32);
    // NV12 interleaves U and V, so x = 6 moves 6 bytes and y = 4 moves 2 chroma rows.
    EXPECT_EQ(nc->uv, nv->uv + 2 * nv->stride_uv + 6);
    videosurface_t* y422 = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV422, 64, 64, 0);
    videosurface_t* yc = videosurface_crop(y422, 6, 4, 32, 32);
    // Packed YUV422 uses two bytes per pixel, so x = 6 moves 12 bytes, and y = 4 moves 4 full
    // rows.
    EXPECT_EQ(yc->yuv422, y422->yuv422 + 4 * y422->stride_yuv422 + 12);
    for (videosurface_t* x : {c, c2, s, nv, nc, y422, yc})
        videosurface_destroy(x);
}

TEST(SurfaceCrop, WindowRuleAndSafeCrop)
{
    videosurface_t* s = yuv(1280, 720);
    struct Case { int x, y, w, h; bool ok; };
    // For YUV420 the start must be even and the window inside the surface; odd width and height
    // pass, a window ending exactly at 1280 passes, and one ending at 1282 fails.
    for (const Case& c : {Case{0, 0, 1280, 720, true}, Case{1, 0, 10, 10, false}, Case{0, 2, 11, 9, true},
                          Case{-2, 0, 10, 10, false}, Case{1270, 0, 10, 10, true}, Case{1272, 0, 10, 10, false},
                          Case{0, 0, 0, 10, false}, Case{0, 0, 10, -1, false}}) {
        EXPECT_EQ(videosurface_validate_crop_window(s, c.x, c.y, c.w, c.h), c.ok) << c.x << "," << c.y << " " << c.w;
    }
    videosurface_t* nv = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 64, 64, 0);
    // NV12 rejects the odd width that YUV420 accepted above.
    EXPECT_FALSE(videosurface_validate_crop_window(nv, 0, 0, 11, 10));
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 64, 64, 0);
    // RGB32 has an alignment factor of 1, so odd positions and sizes pass.
    EXPECT_TRUE(videosurface_validate_crop_window(rgb, 3, 5, 11, 7));

    // safe_crop clips to the surface instead of failing: -5 becomes 0, and the 95 pixels left each
    // way are rounded down to an even 94.
    videosurface_t* c = videosurface_safe_crop(s, -5, -5, 100, 100);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->crop_x, 0);
    EXPECT_EQ(c->crop_y, 0);
    EXPECT_EQ(c->width, 94);
    EXPECT_EQ(c->height, 94);
    // Rounding the odd x = 1279 up to 1280, as 3 becomes 4 below, leaves no width, so null comes
    // back.
    EXPECT_EQ(videosurface_safe_crop(s, 1279, 0, 10, 10), nullptr);
    EXPECT_EQ(videosurface_safe_crop(nullptr, 0, 0, 10, 10), nullptr);
    // x = 3 rounds up to 4, and the width is clipped to 1280 - 4 = 1276.
    videosurface_t* c2 = videosurface_safe_crop(s, 3, 3, 2000, 100);
    EXPECT_EQ(c2->crop_x, 4);
    EXPECT_EQ(c2->width, 1276);
    EXPECT_EQ(videosurface_crop_with_copy(rgb, 0, 0, 10, 10), nullptr);
    // A surface the crop cannot serve gives null before any check.
    s->fmt = VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU;
    EXPECT_EQ(videosurface_crop(s, 2, 2, 10, 10), nullptr);
    EXPECT_EQ(videosurface_safe_crop(s, 2, 2, 10, 10), nullptr);
    s->fmt = VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    for (videosurface_t* x : {c, c2, s, nv, rgb})
        videosurface_destroy(x);
}

TEST(SurfaceCrop, BadWindowStops)
{
    // The threadsafe style re-runs the test binary for each death statement, so the child does not
    // inherit the parent's threads in an unknown state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* s = yuv(1280, 720);
    // EXPECT_DEATH matches stderr; dup2 sends the child's stdout there so that a message printed
    // to stdout can match too.
    EXPECT_DEATH((dup2(2, 1), videosurface_crop(s, 1, 0, 10, 10)),
                 "videosurface_crop: bad window 10x10 at 1,0 for YUV420 1280x720 surf [0-9A-Fa-f]+");
    // 1276 + 10 passes 1280, so the copying crop stops on its bounds assertion.
    EXPECT_DEATH(videosurface_crop_with_copy(s, 1276, 0, 10, 10), "x >= 0 && y >= 0 && x\\+w <= surf->width");
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 64, 64, 0);
    EXPECT_DEATH(videosurface_crop(rgb, 2, 2, 10, 10), "s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    videosurface_destroy(rgb);
    videosurface_destroy(s);
}

// Builds a three-pane layout for a 640x360 picture: two quarter panes under uid 7 with different
// flag words and original sizes, and one full-frame pane under uid 9. The caller owns the result;
// release_memory destroys a surface's layout.
layout_info_t* two_panes()
{
    layout_info_t* li = layout_info_create(4);
    li->size_hint_w = 640;
    li->size_hint_h = 360;
    li->num_panes = 3;
    li->panes[0] = layout_pane_t{7, 0, 0, 320, 180, 0x0800, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};          // stream 1
    li->panes[1] = layout_pane_t{7, 320, 180, 320, 180, 0x0010 | 0x0080, 1920, 1080, 0, 0, 0, 0, 0, 0, 0, 0};  // stream 8
    li->panes[2] = layout_pane_t{9, 0, 0, 640, 360, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    layout_info_set_hash(li, true);
    return li;
}

TEST(SurfacePanes, ExtractByUidAndStreamIndex)
{
    videosurface_t* s = yuv(640, 360);
    EXPECT_EQ(videosurface_extract_pane(s, 7, 1, nullptr), nullptr);   // no layout
    s->layout = two_panes();
    // The control data gets two messages with the same payload, tagged 7 and 9 to match the pane
    // uids.
    s->pane_data = zq_media_control_container_create(nullptr, "panes", 256);
    const uint32_t payload = 0x01020304;
    zq_media_control_container_append(s->pane_data, 3, 4, 7, &payload);
    zq_media_control_container_append(s->pane_data, 3, 4, 9, &payload);
    // Bytes used by the unfiltered container; the filtered copies below are measured against it.
    const int used_all = s->pane_data->used;

    uint32_t word = 0;
    // uid 7 with stream 1 selects the first pane: its flag word is written to word, and the crop
    // sits at its 0,0 position.
    videosurface_t* a = videosurface_extract_pane(s, 7, 1, &word);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(word, 0x0800u);
    EXPECT_EQ(a->width, 320);
    EXPECT_EQ(a->crop_x, 0);
    // The pane gives no original size, so none is set.
    EXPECT_EQ(a->metadata.original_width, 0);
    ASSERT_NE(a->pane_data, nullptr);
    EXPECT_LT(a->pane_data->used, used_all);   // only pane 7's messages
    EXPECT_EQ(s->pane_data->used, used_all);
    // The stream 8 pane reports its 320,180 position as crop offsets and its 1920x1080 as the
    // original size.
    videosurface_t* b = videosurface_extract_pane(s, 7, 8, &word);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->crop_x, 320);
    EXPECT_EQ(b->crop_y, 180);
    EXPECT_EQ(b->metadata.original_width, 1920);
    EXPECT_EQ(b->metadata.original_height, 1080);
    videosurface_t* whole = videosurface_extract_pane(s, 9, 0, nullptr);
    // The whole picture: same pixels, pane data filtered on its own record.
    EXPECT_NE(whole, s);
    EXPECT_EQ(whole->y, s->y);
    EXPECT_LT(whole->pane_data->used, used_all);
    EXPECT_EQ(s->pane_data->used, used_all);
    zq_media_control_container_t* kept = s->pane_data;
    s->pane_data = nullptr;
    // Without pane data there is nothing to filter, so the surface itself comes back with an added
    // reference.
    videosurface_t* plain = videosurface_extract_pane(s, 9, 0, nullptr);
    EXPECT_EQ(plain, s);   // nothing to filter: the surface itself
    videosurface_destroy(plain);
    s->pane_data = kept;
    // An unknown stream index and an unknown uid both give null.
    EXPECT_EQ(videosurface_extract_pane(s, 7, 2, nullptr), nullptr);
    EXPECT_EQ(videosurface_extract_pane(s, 8, 0, nullptr), nullptr);
    for (videosurface_t* x : {a, b, whole, s})
        videosurface_destroy(x);
}

TEST(SurfacePassthrough, StoredOnTheRootAndReadThroughTheChain)
{
    videosurface_t* o = yuv(640, 360);
    videosurface_t* view = videosurface_crop(o, 0, 0, 320, 180);
    videosurface_t* version = yuv(320, 180);
    videosurface_set_as_derivation(version, o);
    // The id is written to the root surface that owns the pixels, not to the view passed in.
    videosurface_set_passthrough_id(view, 0x1234, 900, true, 0x2);   // lands on o
    EXPECT_EQ(o->passthrough_id, 0x1234u);
    EXPECT_EQ(view->passthrough_id, 0u);
    videosurface_set_passthrough_id(version, 0x9999, 1, false, 0x4);   // another id: only nothing
    videosurface_set_passthrough_id(version, 0x1234, 1, false, 0x8);   // same id: reasons OR'ed
    // 0x2 from the first call ORed with 0x8 gives 0xA; the 0x4 sent with the other id was not
    // kept.
    EXPECT_EQ(o->passthrough_reasons, 0xAu);
    uint64_t ts = 0;
    bool flag = false;
    // Reading through a derived version finds the root's id, its timestamp and its flag.
    EXPECT_EQ(videosurface_get_passthrough_id(version, &ts, &flag, nullptr), 0x1234u);
    EXPECT_EQ(ts, 900u);
    EXPECT_TRUE(flag);

    videosurface_t* dst = yuv(64, 64);
    // The id is copied, but the flag comes from the last argument, so dst reports false.
    videosurface_propagate_passthrough_id(view, dst, false);
    flag = true;
    EXPECT_EQ(videosurface_get_passthrough_id(dst, &ts, &flag, nullptr), 0x1234u);
    EXPECT_FALSE(flag);

    // Suppressed: no id, and 0x40 when the surface has no reasons of its own.
    videosurface_t* q = yuv(64, 64);
    q->passthrough_id = 5;
    q->metadata.flags |= VIDEOSURFACE_METADATA_NO_PASSTHROUGH;
    uint32_t reasons = 0;
    EXPECT_EQ(videosurface_get_passthrough_id(q, nullptr, nullptr, &reasons), 0u);
    EXPECT_EQ(reasons, 0x40u);
    // A null surface gives zero and writes no output.
    EXPECT_EQ(videosurface_get_passthrough_id(nullptr, nullptr, nullptr, nullptr), 0u);
    for (videosurface_t* x : {o, view, version, dst, q})
        videosurface_destroy(x);
}

TEST(SurfaceMetadata, PropagationCarriesOnlyPropagatedFields)
{
    videosurface_t* src = yuv(64, 64);
    videosurface_t* dst = yuv(32, 32);
    videosurface_metadata& m = src->metadata;
    m.timestamp = 1;
    m.ssrc = 2;
    m.word_count = 2;
    m.words[0] = 3;
    m.words[1] = 4;
    m.words[2] = 5;   // beyond word_count
    m.virtual_id_length = 1;
    m.virtual_id[0] = 6;
    m.virtual_id[1] = 7;
    m.producer_e32_kept = 8;
    m.producer_o16_kept[3] = 9;
    m.view_type = 1;
    m.producer_cc32 = 10;
    region_of_interest_t roi{1, 0, 1, 2, 3, 4};
    videosurface_region_array_append(&m.regions, &roi);
    metadata_packet packet{};
    packet.type = METADATA_TYPE_ROI_DELETE;
    packet.roi_delete.id = 77;
    videosurface_camera_metadata_append(&m.camera_metadata, &packet);
    // Preset so the test can show that propagation leaves this field alone.
    dst->metadata.producer_e32_kept = 80;

    videosurface_propagate_metadata(src, dst);
    const videosurface_metadata& d = dst->metadata;
    // Copied: timestamp, ssrc, the first word_count words, the first virtual_id_length id bytes,
    // view type, producer_cc32, regions and camera metadata; not copied: producer_e32_kept and
    // producer_o16_kept. view_type_valid ends at 0 although dst was created with 1.
    EXPECT_EQ(d.timestamp, 1u);
    EXPECT_EQ(d.ssrc, 2u);
    EXPECT_EQ(d.words[1], 4u);
    EXPECT_EQ(d.words[2], 0u);
    EXPECT_EQ(d.virtual_id[0], 6);
    EXPECT_EQ(d.virtual_id[1], 0);
    EXPECT_EQ(d.producer_e32_kept, 80u);
    EXPECT_EQ(d.producer_o16_kept[3], 0);
    EXPECT_EQ(d.view_type, 1u);
    EXPECT_EQ(d.view_type_valid, 0);
    EXPECT_EQ(d.producer_cc32, 10u);
    ASSERT_EQ(d.regions.count, 1u);
    EXPECT_EQ(d.regions.items[0].bottom, 4);
    ASSERT_EQ(d.camera_metadata.count, 1u);
    EXPECT_EQ(d.camera_metadata.items[0].roi_delete.id, 77u);
    // Gives the first virtual id byte when an id is present, and 0xFFFFFFFF when the length is
    // zero or the surface is null.
    EXPECT_EQ(videosurface_vexin_virtual_id(dst), 6u);
    videosurface_t* plain = yuv(2, 2);
    EXPECT_EQ(videosurface_vexin_virtual_id(plain), 0xFFFFFFFFu);
    EXPECT_EQ(videosurface_vexin_virtual_id(nullptr), 0xFFFFFFFFu);
    videosurface_destroy(plain);
    // A null source is expected to be ignored.
    videosurface_propagate_metadata(nullptr, dst);

    videosurface_set_source_creation_time(dst, uint64_t(12345));
    EXPECT_EQ(d.source_creation_time, 12345u);
    EXPECT_NE(d.flags & VIDEOSURFACE_SOURCE_CREATION_TIME_SET, 0u);

    src->pane_data = zq_media_control_container_create(nullptr, "src", 64);
    // The container is shared, not copied, and gains a reference, so destroying both surfaces
    // releases it.
    videosurface_propagate_pane_data(src, dst);
    EXPECT_EQ(dst->pane_data, src->pane_data);
    EXPECT_EQ(src->pane_data->reference_count, 2);
    videosurface_destroy(src);
    videosurface_destroy(dst);
}

} // namespace

namespace {

// Read by the hook lambda, which cannot capture anything because it must convert to a plain
// function pointer.
videosurface_t* g_hook_result = nullptr;
int g_sync_hook_calls = 0;

TEST(SurfaceHooks, InstalledHooksAreTriedFirst)
{
    videosurface_t* s = yuv(64, 64);
    videosurface_t* other = yuv(16, 16);
    g_hook_result = other;
    // An installed crop hook runs before the built-in crop, and any non-null result it gives is
    // returned as the crop.
    videosurface_crop_set_external([](videosurface_t*, int, int, int, int) {
        return g_hook_result != nullptr ? videosurface_reference(g_hook_result) : nullptr;
    });
    videosurface_t* c = videosurface_crop(s, 2, 2, 8, 8);
    EXPECT_EQ(c, other);
    videosurface_destroy(c);
    g_hook_result = nullptr;   // a null answer lets the built-in crop run
    c = videosurface_crop(s, 2, 2, 8, 8);
    EXPECT_EQ(c->shared_derived_from, s);
    videosurface_destroy(c);
    // Uninstalled so that later tests get the built-in crop.
    videosurface_crop_set_external(nullptr);

    videosurface_set_asynchronous(other);
    // A sync hook returning true reports the planes as complete.
    videosurface_sync_set_external([](videosurface_t*, uint32_t) {
        g_sync_hook_calls++;
        return true;
    });
    videosurface_sync(other, 7);   // the hook says complete: no wait
    EXPECT_EQ(g_sync_hook_calls, 1);
    videosurface_sync_set_external(nullptr);
    // release_memory syncs every plane before freeing, so the planes are marked finished before
    // the last destroy.
    videosurface_set_finished(other, 7);
    videosurface_destroy(other);
    videosurface_destroy(s);
}

} // namespace
