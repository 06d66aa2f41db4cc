// The compose queue against ffmpeg's overlay and an independent whole-frame
// painter, and its bookkeeping: hidden work dropped, crop, passthrough.
#include "media/video/compose_queue/compose_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// Makes an opaque YUV420 surface of one colour. The clear value packs alpha in the top byte, then
// V, U and Y downwards, so yuv(w, h, 10, 20, 30) clears with 0xFF1E140A. The fill colours below
// follow the same packing: 0xFF8080FF has luma 255 and 0xFF808000 is black.
videosurface_t* yuv(int w, int h, uint8_t y, uint8_t u, uint8_t v)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    videosurface_clear(s, 0xFF000000u | uint32_t(v) << 16 | uint32_t(u) << 8 | y);
    return s;
}

// Wraps raw yuv420p bytes, as ffmpeg writes them with -f rawvideo, in a new surface of the given
// size; load_planes copies the bytes in.
videosurface_t* from_raw(const Bytes& raw, int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(s, raw);
    return s;
}

TEST(ComposeQueue, OverlayMatchesFfmpeg)
{
    TempDir t;
    // Background and foreground come from two lavfi test patterns, one frame each, written as raw
    // yuv420p files in the temporary directory.
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=1280x720:rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo " +
                           t.path("bg.yuv")));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo " +
                           t.path("fg.yuv")));
    // The reference is ffmpeg's own overlay of the 320x240 pattern on the 1280x720 one at (100,
    // 50), the same placement posted to the queue below.
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + t.path("bg.yuv") +
                           " -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + t.path("fg.yuv") +
                           " -filter_complex \"[0][1]overlay=100:50:format=yuv420\" -frames:v 1 -pix_fmt yuv420p "
                           "-f rawvideo " +
                           t.path("ref.yuv")));
    videosurface_t* bg = from_raw(read_file(t.path("bg.yuv")), 1280, 720);
    videosurface_t* fg = from_raw(read_file(t.path("fg.yuv")), 320, 240);
    compose_queue_t* q = compose_queue_create();
    // Passthrough is allowed, so the comparison also checks that a second post over the background
    // stops the queue from handing bg back.
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    // Posting flag 1 is COMPOSE_QUEUE_POST_NO_EXTENT; the expected position (0, 0) shows the
    // picture still spans the whole frame.
    compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 1280, 720, bg, 255, 1);
    compose_queue_post_op_surface_copy(q, 0, 0, 100, 50, 320, 240, fg, 255, 0);
    int x = -1, y = -1;
    videosurface_t* out = compose_queue_end_frame(q, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    ASSERT_NE(out->y, bg->y);  // drawn, not passed through
    const Bytes ref = read_file(t.path("ref.yuv"));
    const Bytes got = store_planes(out);
    // Sizes are compared first so the row loop stays inside both buffers; that loop checks only
    // the luma rows of the pasted area, and the full comparison after it covers chroma too.
    ASSERT_EQ(got.size(), ref.size());
    // The pasted region first, so a mismatch names it.
    for (int r = 50; r < 290; r++)
        ASSERT_EQ(memcmp(got.data() + r * 1280 + 100, ref.data() + r * 1280 + 100, 320), 0) << "row " << r;
    EXPECT_TRUE(got == ref);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    videosurface_destroy(fg);
    videosurface_destroy(bg);
}

// Raw planes of a surface, alpha planes after the colour planes when present.
Bytes planes_with_alpha(videosurface_t* s)
{
    Bytes b = store_planes(s);
    if (videosurface_has_alpha(s)) {
        // Only width bytes per row are taken, which drops stride padding. The half-size chroma
        // alpha follows the luma alpha, so a 400x200 overlay gains 80000 and then 20000 bytes, the
        // layout the painter's load() reads back.
        for (int r = 0; r < s->height; r++)
            b.insert(b.end(), s->alpha + r * s->stride_alpha, s->alpha + r * s->stride_alpha + s->width);
        for (int r = 0; r < s->height / 2; r++)
            b.insert(b.end(), s->alpha_uv + r * s->stride_alpha_uv,
                     s->alpha_uv + r * s->stride_alpha_uv + s->width / 2);
    }
    return b;
}

videosurface_t* pattern(const TempDir& t, int w, int h, const char* source, const char* name)
{
    // ASSERT cannot be used in a function that returns a value, so a failed ffmpeg run is reported
    // with EXPECT and the file is loaded anyway.
    const std::string file = t.path(name);
    EXPECT_TRUE(run_ffmpeg(std::string("-f lavfi -i ") + source + "=size=" + std::to_string(w) + "x" +
                           std::to_string(h) + ":rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo " + file));
    return from_raw(read_file(file), w, h);
}

TEST(ComposeQueue, OverlappingBlendsMatchWholeFramePainter)
{
    TempDir t;
    videosurface_t* bg = pattern(t, 1920, 1080, "testsrc2", "bg.yuv");
    videosurface_t* opaque = pattern(t, 640, 480, "testsrc", "a.yuv");
    videosurface_t* faded = pattern(t, 500, 300, "smptebars", "b.yuv");
    // A premultiplied overlay whose alpha varies across it.
    videosurface_t* overlay = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 400, 200, VIDEOSURFACE_FLAG_ALPHA);
    {
        // Colour comes from the mandelbrot pattern and is copied into a surface that carries alpha
        // planes.
        videosurface_t* p = pattern(t, 400, 200, "mandelbrot", "c.yuv");
        videosurface_clipped_copy(overlay, 0, 0, p, 0, 0, 400, 200);
        videosurface_destroy(p);
        // Alpha ramps across the columns: x * 255 / 399 gives 0 at column 0, 127 at column 200 and
        // 255 at column 399, so the blend is checked at every weight.
        for (int r = 0; r < 200; r++)
            for (int x = 0; x < 400; x++)
                overlay->alpha[r * overlay->stride_alpha + x] = uint8_t((x * 255) / 399);
        videosurface_set_uv_alpha(overlay);
        // After attenuating the frame by 255 - a, the painter adds the source values unscaled,
        // which matches premultiplied colour; the overlay is therefore premultiplied before it is
        // posted.
        videosurface_premultiply_alpha(overlay);
    }
    struct Post
    {
        videosurface_t* s;
        int sx, sy, dx, dy, w, h, alpha;
    };
    // The background is posted first. The last copy, at (1700, 1000), overhangs the frame, and the
    // painter trims it the same way, to 220x80 (1920 - 1700 by 1080 - 1000).
    const Post posts[] = {
        {bg, 0, 0, 0, 0, 1920, 1080, 255},
        {opaque, 0, 0, 250, 30, 640, 480, 255},
        {faded, 20, 10, 700, 100, 480, 290, 128},
        {overlay, 0, 0, 600, 330, 400, 200, 255},
        {opaque, 100, 100, 1700, 1000, 540, 380, 77},  // clipped by the frame
    };
    compose_queue_t* q = compose_queue_create();
    // Passthrough is allowed, but with five posts the frame has to be drawn.
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1920, 1080, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    for (const Post& p : posts)
        compose_queue_post_op_surface_copy(q, p.sx, p.sy, p.dx, p.dy, p.w, p.h, p.s, uint8_t(p.alpha), 0);
    videosurface_t* out = compose_queue_end_frame(q, nullptr, nullptr);
    write_file(t.path("out.yuv"), store_planes(out));

    // Independent painter: the blend formulas over whole planes, no tiles.
    std::string script = "import numpy as np\n"
                         "W,H=1920,1080\n"
                         "def load(name,w,h,alpha):\n"
                         "  d=np.fromfile(name,dtype=np.uint8).astype(np.int64)\n"
                         "  cw,ch=w//2,h//2\n"
                         "  y=d[:w*h].reshape(h,w); o=w*h\n"
                         "  u=d[o:o+cw*ch].reshape(ch,cw); o+=cw*ch\n"
                         "  v=d[o:o+cw*ch].reshape(ch,cw); o+=cw*ch\n"
                         "  if not alpha: return [y,u,v],None\n"
                         "  a=d[o:o+w*h].reshape(h,w); o+=w*h\n"
                         "  auv=d[o:o+cw*ch].reshape(ch,cw)\n"
                         "  return [y,u,v],[a,auv,auv]\n"
                         "frame=None\n"
                         "def paint(name,w,h,alpha,sx,sy,dx,dy,cw,chh,A):\n"
                         "  global frame\n"
                         "  p,al=load(name,w,h,alpha)\n"
                         "  cw=min(cw,W-dx); chh=min(chh,H-dy)\n"
                         "  for i in range(3):\n"
                         "    s=1 if i==0 else 2\n"
                         "    src=p[i][sy//s:(sy+chh)//s, sx//s:(sx+cw)//s]\n"
                         "    dst=frame[i][dy//s:(dy+chh)//s, dx//s:(dx+cw)//s]\n"
                         "    if al is not None:\n"
                         "      a=al[i][sy//s:(sy+chh)//s, sx//s:(sx+cw)//s]\n"
                         "      dst[:]=np.minimum(255,(((255-a)*dst+128)>>8)+src)\n"
                         "    elif A==255: dst[:]=src\n"
                         "    else:\n"
                         "      c=A>>1\n"
                         "      dst[:]=np.minimum(255,(src*c+dst*(127-c)+64)>>7)\n";
    // The painter starts from the background file instead of painting posts[0], which is a full
    // opaque copy of it. It then paints posts 1 to 4 in order.
    script += "frame,_=load('" + t.path("bg.yuv") + "',1920,1080,False)\n";
    // File names follow posts[] index by index, so the opaque source appears twice. o.yuv is
    // written from the premultiplied overlay because no ffmpeg file holds it.
    const char* names[] = {"bg.yuv", "a.yuv", "b.yuv", "o.yuv", "a.yuv"};
    write_file(t.path("o.yuv"), planes_with_alpha(overlay));
    for (int i = 1; i < 5; i++) {
        const Post& p = posts[i];
        char line[512];
        // Each call passes the source's full size so load() can split its planes, then True only
        // for the overlay, whose file carries alpha, and finally the post's rectangle and constant
        // alpha.
        snprintf(line, sizeof line, "paint('%s',%d,%d,%s,%d,%d,%d,%d,%d,%d,%d)\n", t.path(names[i]).c_str(),
                 p.s->width, p.s->height, p.s == overlay ? "True" : "False", p.sx, p.sy, p.dx, p.dy, p.w, p.h,
                 p.alpha);
        script += line;
    }
    script += "np.concatenate([frame[0].ravel(),frame[1].ravel(),frame[2].ravel()]).astype(np.uint8).tofile('" +
              t.path("ref.yuv") + "')\n";
    write_file(t.path("paint.py"), Bytes(script.begin(), script.end()));
    // A non-zero exit from the painter script fails here, before any comparison.
    ASSERT_EQ(system(("/usr/bin/python3 " + t.path("paint.py")).c_str()), 0);
    const Bytes ref = read_file(t.path("ref.yuv"));
    const Bytes got = read_file(t.path("out.yuv"));
    ASSERT_EQ(ref.size(), got.size());
    // Differing bytes are counted rather than asserted one by one, so a failure reports how much
    // of the frame disagrees; the count must be zero.
    size_t diff = 0;
    for (size_t i = 0; i < ref.size(); i++)
        diff += ref[i] != got[i];
    EXPECT_EQ(diff, 0u);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    for (videosurface_t* s : {bg, opaque, faded, overlay})
        videosurface_destroy(s);
}

TEST(ComposeQueue, PassthroughSharesThePixels)
{
    videosurface_t* src = yuv(320, 240, 10, 20, 30);
    compose_queue_t* q = compose_queue_create();
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 240, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    // An opaque copy of a source exactly the frame's size is the passthrough candidate.
    compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 320, 240, src, 255, 0);
    // A post that clips to nothing leaves the candidate in place.
    compose_queue_post_op_solid_colour(q, 400, 0, 10, 10, 0xFF0000FFu, 0);
    int x = -1, y = -1;
    videosurface_t* out = compose_queue_end_frame(q, &x, &y);
    // The caller gets its own picture object, but its luma pointer is the source's, so no pixels
    // were drawn.
    EXPECT_NE(out, src);
    EXPECT_EQ(out->y, src->y);  // no pixel written
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    videosurface_destroy(out);

    // A fill after the copy cancels the passthrough and the frame is drawn.
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 240, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 320, 240, src, 255, 0);
    // Fill colour 0xFF8080FF is luma 255 over neutral chroma, laid on the top-left 16x16.
    compose_queue_post_op_solid_colour(q, 0, 0, 16, 16, 0xFF8080FFu, 0);
    out = compose_queue_end_frame(q, nullptr, nullptr);
    EXPECT_NE(out->y, src->y);
    EXPECT_EQ(out->y[0], 255);
    // Luma (20, 20) lies outside the fill and keeps the source's 10. Chroma (10, 10) maps to that
    // same spot at half resolution, outside the fill's 8x8 chroma block, so V stays 30.
    EXPECT_EQ(out->y[out->stride_y * 20 + 20], 10);
    EXPECT_EQ(out->v[10 * out->stride_uv + 10], 30);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    videosurface_destroy(src);
}

TEST(ComposeQueue, FullFrameOpaqueCopyDropsEarlierWork)
{
    videosurface_t* a = yuv(64, 64, 1, 2, 3);
    videosurface_t* b = yuv(64, 64, 4, 5, 6);
    compose_queue_t* q = compose_queue_create();
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    // The fill and the two copies of a are all covered later by b's whole-frame opaque copy.
    compose_queue_post_op_solid_colour(q, 0, 0, 64, 64, 0xFFFF544Eu, 0);
    compose_queue_post_op_surface_copy(q, 0, 0, 8, 8, 16, 16, a, 255, 0);
    compose_queue_post_op_surface_copy(q, 0, 0, 8, 8, 16, 16, a, 128, 0);
    EXPECT_EQ(q->num_src, 1);  // the same source is held once
    // b covers every pixel opaquely, so the earlier requests are dropped at posting time and a
    // leaves the source list, replaced by b.
    compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 64, 64, b, 255, 0);
    EXPECT_EQ(q->num_src, 1);
    EXPECT_EQ(q->src[0], b);
    videosurface_t* out = compose_queue_end_frame(q, nullptr, nullptr);
    // Pixel (8, 8), where a was copied, shows b's luma 4.
    EXPECT_EQ(out->y[8 * out->stride_y + 8], 4);
    // end_frame empties the source list.
    EXPECT_EQ(q->num_src, 0);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    videosurface_destroy(a);
    videosurface_destroy(b);
}

TEST(ComposeQueue, ConstantAlphaOverBackgroundInEveryTile)
{
    videosurface_t* fg = yuv(600, 200, 200, 128, 128);
    compose_queue_t* q = compose_queue_create();
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 256, 0);
    // Background luma is 100 (0x64) and foreground luma 200 at alpha 128. By the painter's formula
    // above, c = 128 >> 1 = 64 out of 127, and (200 * 64 + 100 * 63 + 64) >> 7 = 19164 >> 7 = 149.
    compose_queue_post_op_solid_colour(q, 0, 0, 640, 256, 0xFF808064u, 0);
    // The copy spans x 20 to 619 and y 20 to 219, so the checked points are its first pixel, a
    // middle one and its last.
    compose_queue_post_op_surface_copy(q, 0, 0, 20, 20, 600, 200, fg, 128, 0);
    videosurface_t* out = compose_queue_end_frame(q, nullptr, nullptr);
    for (auto [x, y] : {std::pair{20, 20}, std::pair{300, 100}, std::pair{619, 219}})
        EXPECT_EQ(out->y[y * out->stride_y + x], 149) << x << "," << y;
    EXPECT_EQ(out->y[10 * out->stride_y + 10], 100);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    videosurface_destroy(fg);
}

TEST(ComposeQueue, AutoCrop)
{
    videosurface_t* src = yuv(320, 240, 50, 60, 70);
    compose_queue_t* q = compose_queue_create();
    struct Case
    {
        int w;
        bool expect_crop;
    };
    for (const Case& c : {Case{320, true}, Case{60, false}}) {
        compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, COMPOSE_QUEUE_FLAG_AUTO_CROP);
        // The background fill carries COMPOSE_QUEUE_POST_NO_EXTENT, so only the two copies set the
        // extent.
        compose_queue_post_op_solid_colour(q, 0, 0, 1280, 720, 0xFF808000u, COMPOSE_QUEUE_POST_NO_EXTENT);
        // With w 320 the copies span x 100 to 419 and y 50 to 289 (the second starts at 90 and is
        // 200 tall), a 320x240 extent at (100, 50). With w 60 the whole frame is expected back
        // instead.
        compose_queue_post_op_surface_copy(q, 0, 0, 100, 50, c.w, 200, src, 255, 0);
        compose_queue_post_op_surface_copy(q, 0, 0, 100, 90, c.w, 200, src, 255, 0);
        int x = -1, y = -1;
        videosurface_t* out = compose_queue_end_frame(q, &x, &y);
        if (c.expect_crop) {
            EXPECT_EQ(out->width, 320);
            EXPECT_EQ(out->height, 240);
            EXPECT_EQ(x, 100);
            EXPECT_EQ(y, 50);
            // The cropped picture's first pixel is frame position (100, 50), a source pixel of
            // luma 50.
            EXPECT_EQ(out->y[0], 50);
        } else {
            EXPECT_EQ(out->width, 1280);
            EXPECT_EQ(out->height, 720);
            EXPECT_EQ(x, 0);
            EXPECT_EQ(out->y[50 * out->stride_y + 100], 50);
            // Uncropped, the origin holds the background fill, luma 0.
            EXPECT_EQ(out->y[0], 0);
        }
        videosurface_destroy(out);
    }
    // With passthrough allowed, a single whole source at the extent is handed on.
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720,
                              COMPOSE_QUEUE_FLAG_AUTO_CROP | COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    // A single opaque whole-source copy whose rectangle is the extent: with both flags set, the
    // source's own pixels come back, positioned at (100, 50).
    compose_queue_post_op_surface_copy(q, 0, 0, 100, 50, 320, 240, src, 255, 0);
    int x = -1, y = -1;
    videosurface_t* out = compose_queue_end_frame(q, &x, &y);
    EXPECT_EQ(out->y, src->y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    videosurface_destroy(src);
}

TEST(ComposeQueue, UndrawnPictureIsBlackAndGivenDestinationKept)
{
    compose_queue_t* q = compose_queue_create();
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 300, 100, 0);
    // With no given destination, pixels that no request covers come out black (luma 0, chroma
    // 128), checked at both corners of the 300x100 frame.
    compose_queue_post_op_solid_colour(q, 10, 10, 20, 20, 0xFF8080FFu, 0);
    videosurface_t* out = compose_queue_end_frame(q, nullptr, nullptr);
    EXPECT_EQ(out->y[0], 0);
    EXPECT_EQ(out->u[0], 128);
    EXPECT_EQ(out->y[99 * out->stride_y + 299], 0);
    EXPECT_EQ(out->y[15 * out->stride_y + 15], 255);
    videosurface_destroy(out);

    // Into a given destination: untouched areas keep their pixels.
    videosurface_t* dst = yuv(64, 64, 33, 128, 128);
    // The destination overload draws into dst and returns dst itself.
    compose_queue_start_frame(q, dst, 0);
    compose_queue_post_op_solid_colour(q, 0, 0, 8, 8, 0xFF8080FFu, 0);
    out = compose_queue_end_frame(q, nullptr, nullptr);
    EXPECT_EQ(out, dst);
    EXPECT_EQ(dst->y[0], 255);
    EXPECT_EQ(dst->y[20 * dst->stride_y + 20], 33);
    videosurface_destroy(out);
    videosurface_destroy(dst);
    compose_queue_destroy(q);
}

TEST(ComposeQueue, EmptyFrameIsBlackAndOtherFormatsAreDrawn)
{
    compose_queue_t* q = compose_queue_create();
    // Nothing is posted and passthrough is allowed, yet a black picture is still produced.
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 600, 130, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    videosurface_t* out = compose_queue_end_frame(q, nullptr, nullptr);
    for (int r = 0; r < 130; r++)
        for (int x = 0; x < 600; x++)
            ASSERT_EQ(out->y[r * out->stride_y + x], 0) << x << "," << r;
    // Chroma is 300x65 for a 600x130 frame, so (299, 64) is its last sample.
    EXPECT_EQ(out->v[64 * out->stride_uv + 299], 128);
    videosurface_destroy(out);

    // A whole-frame source of another format is converted and drawn, never
    // handed on as a picture of the wrong format.
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 64, 64, 0);
    videosurface_clear(rgb, 0xFFFFFFFFu);
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH);
    // The only post is an opaque whole-frame copy, which would otherwise qualify for passthrough.
    compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 64, 64, rgb, 255, 0);
    out = compose_queue_end_frame(q, nullptr, nullptr);
    EXPECT_EQ(out->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV420));
    // White RGB must convert to high luma; only a bound is checked, not an exact value.
    EXPECT_GT(out->y[10 * out->stride_y + 10], 200);
    videosurface_destroy(out);
    videosurface_destroy(rgb);
    compose_queue_destroy(q);
}

TEST(ComposeQueue, ClipWindowAndSubpixelCopy)
{
    videosurface_t* src = yuv(64, 64, 200, 128, 128);
    compose_queue_t* q = compose_queue_create();
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 128, 128, 0);
    compose_queue_post_op_solid_colour(q, 0, 0, 128, 128, 0xFF808000u, 0);
    // The clip window is x 0, y 0, 32 wide and 128 tall; the copy posted before the reset is
    // clipped to it.
    compose_queue_set_clip_window(q, {0, 0, 32, 128});
    compose_queue_post_op_surface_copy(q, 0, 0, 16, 16, 64, 64, src, 255, 0);
    compose_queue_reset_clip_window(q);
    // Destination x is in Q8: 64 * 256 + 128 = 16512, which is 64.5 pixels; y is 0.
    compose_queue_post_op_surface_copy_subpixel(q, 0, 0, 64 * 256 + 128, 0, 32, 32, src, 255, 0);
    EXPECT_EQ(q->num_src, 2);  // the source and its shifted copy
    videosurface_t* out = compose_queue_end_frame(q, nullptr, nullptr);
    // Column 31 is the last one inside the clip and holds the source's 200; column 32 keeps the
    // background's 0.
    EXPECT_EQ(out->y[20 * out->stride_y + 31], 200);
    EXPECT_EQ(out->y[20 * out->stride_y + 32], 0);
    // Half a pixel: the left edge is half covered, the inside nearly whole.
    EXPECT_NEAR(out->y[10 * out->stride_y + 64], 99, 3);
    EXPECT_NEAR(out->y[10 * out->stride_y + 70], 198, 3);
    videosurface_destroy(out);
    compose_queue_destroy(q);
    videosurface_destroy(src);
}

TEST(ComposeQueue, SourceListGrowsBySixteen)
{
    compose_queue_t* q = compose_queue_create();
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    std::vector<videosurface_t*> sources;
    // With 1025 distinct sources, the capacity is exactly 1024 after the 1024th, and the next one
    // grows it by sixteen to 1040.
    for (int i = 0; i < 1025; i++) {
        sources.push_back(videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2, 2, 0));
        compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 2, 2, sources.back(), 255, 0);
        if (i == 1023)
            EXPECT_EQ(q->max_src, 1024);
    }
    EXPECT_EQ(q->max_src, 1040);
    EXPECT_EQ(q->num_src, 1025);
    // The fill covers every copy opaquely before the frame is drawn with all 1025 sources still
    // held.
    compose_queue_post_op_solid_colour(q, 0, 0, 64, 64, 0xFF808000u, 0);
    videosurface_destroy(compose_queue_end_frame(q, nullptr, nullptr));
    for (videosurface_t* s : sources)
        videosurface_destroy(s);
    compose_queue_destroy(q);
}

TEST(ComposeQueueDeathTest, Contract)
{
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    compose_queue_t* q = compose_queue_create();
    // Each expectation matches the text of the failed assertion: closing with no open frame,
    // opening twice, a null source, and destroying while a frame is open.
    EXPECT_DEATH(compose_queue_end_frame(q, nullptr, nullptr), "q->started_frame");
    compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    EXPECT_DEATH(compose_queue_start_frame(q, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0), "!q->started_frame");
    EXPECT_DEATH(compose_queue_post_op_surface_copy(q, 0, 0, 0, 0, 4, 4, nullptr, 255, 0), "src");
    EXPECT_DEATH(compose_queue_destroy(q), "!q->started_frame");
    // Closes the open frame so the queue can be reused and destroyed at the end.
    videosurface_destroy(compose_queue_end_frame(q, nullptr, nullptr));
    videosurface_t* dst = yuv(16, 16, 0, 0, 0);
    // A given destination combined with auto crop must abort; the empty pattern accepts any
    // message.
    EXPECT_DEATH(compose_queue_start_frame(q, dst, COMPOSE_QUEUE_FLAG_AUTO_CROP), "");
    // A copy with a changed marker exercises the marker check without touching q; the message
    // shows the marker in hex with no prefix.
    compose_queue_t copy = *q;
    copy.marker = 0x1234;
    // The media assertion prints on standard output: send it where the check reads.
    EXPECT_DEATH((dup2(2, 1), compose_queue_reset_clip_window(&copy)), "bad compose queue marker 1234");
    videosurface_destroy(dst);
    compose_queue_destroy(q);
}

} // namespace
