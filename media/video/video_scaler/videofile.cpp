/*
 * Reads and writes raw planar 4:2:0 video files whose size and frame rate come from the file name,
 * with a serialized motion hint after each frame when the name ends in yuvh. videofile_open parses
 * the name before touching the disk, works out the bytes per frame, then either creates a new file
 * to write or opens one to read and counts its whole frames. A reader's get_frame seeks to
 * next_frame, reads the planes row by row into a new picture, stamps it on a 90 kHz running time
 * and moves next_frame on, wrapping to 0 after the last. A writer's write_frame converts each
 * picture to YUV420 and appends its rows, then its hint. Each handle is either a reader or a
 * writer, and the frame calls assert which.
 */
#include "media/video/video_scaler/videofile.h"

#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Reads a run of decimal digits; false when there is none or it overflows 32 bits.
bool scan_number(const char*& p, uint32_t* out)
{
    // At least one digit is needed; the pointer is left just past the digits, so the caller
    // continues from there.
    if (*p < '0' || *p > '9')
        return false;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + uint64_t(*p - '0');
        // Checked after each digit, so 4294967296 fails on its last digit instead of wrapping.
        if (value > 0xFFFFFFFFu)
            return false;
        p++;
    }
    *out = uint32_t(value);
    return true;
}

// "<width>x<height>_<rate>" at p.
bool scan_geometry(const char* p, uint32_t* w, uint32_t* h, uint32_t* rate)
{
    // *p++ both checks the separator and steps over it; nothing after the rate digits is checked,
    // so "2x2_1yuvh" still parses.
    if (!scan_number(p, w) || *p++ != 'x')
        return false;
    if (!scan_number(p, h) || *p++ != '_')
        return false;
    return scan_number(p, rate);
}

bool in_range(uint32_t v)
{
    // Both bounds are inclusive.
    return v >= VIDEOFILE_MIN_DIMENSION && v <= VIDEOFILE_MAX_DIMENSION;
}

int32_t chroma_width(int32_t w)
{
    // Rounds up, so an odd width of 353 has 177 chroma columns.
    return (w + 1) / 2;
}

int32_t chroma_height(int32_t h)
{
    return (h + 1) / 2;
}

bool read_rows(FILE* f, uint8_t* plane, int stride, int32_t width, int32_t rows)
{
    // Rows are packed in the file but stride apart in memory; any short read, such as on a
    // truncated file, stops with false.
    for (int32_t r = 0; r < rows; r++)
        if (fread(plane + int64_t(r) * stride, 1, size_t(width), f) != size_t(width))
            return false;
    return true;
}

bool write_rows(FILE* f, const uint8_t* plane, int stride, int32_t width, int32_t rows)
{
    for (int32_t r = 0; r < rows; r++)
        if (fwrite(plane + int64_t(r) * stride, 1, size_t(width), f) != size_t(width))
            return false;
    return true;
}

// Prints the error, closes the file if one was opened and frees the handle; callers return null
// straight after.
void fail_open(videofile_t* vf, const char* path)
{
    printf("ERROR: Could not open file %s\n", path);
    if (vf->file != nullptr)
        fclose(vf->file);
    zq_free(vf);
}

} // namespace

videofile_name_info videofile_scan_name(const char* path)
{
    videofile_name_info info{};
    if (path == nullptr)
        return info;
    // Each underscore is tried in turn, so in "a_b/talk_1280x720_30.yuvh" the first one fails and
    // the second matches; the first that parses decides, even if its values are then out of range.
    for (const char* p = strchr(path, '_'); p != nullptr; p = strchr(p + 1, '_')) {
        if (!scan_geometry(p + 1, &info.width, &info.height, &info.rate))
            continue;
        info.found = true;
        info.valid = in_range(info.width) && in_range(info.height) && info.rate != 0;
        const char* rest = p + 1;
        const size_t n = strlen(rest);
        // The suffix is tested on the text after that underscore, which must be longer than four
        // characters.
        info.hint_mode = n > 4 && strcmp(rest + n - 4, "yuvh") == 0;
        return info;
    }
    // A failed scan can leave values written: "talk_1280x720.yuv" stores 1280 and 720 before the
    // missing rate stops it, so they are cleared.
    info.width = info.height = info.rate = 0;
    return info;
}

videofile_t* videofile_open(media_environment* environment, const char* path, uint32_t flags, float rate)
{
    // calloc zeroes the state: next frame 0, running time 0, reader mode, no luma-only or content
    // flag.
    videofile_t* vf = static_cast<videofile_t*>(zq_calloc(sizeof(videofile_t), "videofile"));
    zq_media_assertf(vf != nullptr, "vf!=0");
    ensure_media_environment(&environment);
    vf->environment = environment;
    if (path == nullptr) {
        zq_free(vf);
        return nullptr;
    }

    // The geometry first: a name without a usable one is refused before any
    // file is created or read.
    const videofile_name_info info = videofile_scan_name(path);
    if (!info.found || !info.valid) {
        printf("ERROR: video file name %s gives no size %u..%u and frame rate above 0\n", path,
               VIDEOFILE_MIN_DIMENSION, VIDEOFILE_MAX_DIMENSION);
        fail_open(vf, path);
        return nullptr;
    }
    vf->width = int32_t(info.width);
    vf->height = int32_t(info.height);
    vf->framerate = float(info.rate);
    vf->hint_mode = info.hint_mode ? 1 : 0;
    vf->hint_size = vf->hint_mode ? int32_t(mhint_serialized_size(vf->width, vf->height)) : 0;
    // Packed Y plus two rounded-up chroma planes plus the hint: 352 x 288 gives 101376 + 2 * 176 *
    // 144 = 152064 bytes.
    vf->frame_size = int64_t(vf->width) * vf->height +
                     2 * int64_t(chroma_width(vf->width)) * chroma_height(vf->height) + vf->hint_size;

    if ((flags & VIDEOFILE_FLAG_WRITE) != 0) {
        // Always a new file: an existing file is never truncated and a link never followed.
        vf->file = (flags & VIDEOFILE_FLAG_DEBUG_DIRECTORY) != 0 ? zq_media_debug_file_create_supplied(path)
                                                                 : zq_media_debug_file_create(path, true);
        vf->write = 1;
    } else {
        vf->file = zq_open_file_for_reading(path);
    }
    if (vf->file == nullptr) {
        fail_open(vf, path);
        return nullptr;
    }

    if (vf->write == 0) {
        // The size comes from seeking to the end; the file is then rewound.
        if (fseeko(vf->file, 0, SEEK_END) != 0) {
            fail_open(vf, path);
            return nullptr;
        }
        vf->file_size = int64_t(ftello(vf->file));
        if (vf->file_size < 0 || fseeko(vf->file, 0, SEEK_SET) != 0) {
            fail_open(vf, path);
            return nullptr;
        }
        // A trailing partial frame is not counted: 1520641 bytes of 152064-byte frames give 10.
        const int64_t frames = vf->file_size / vf->frame_size;
        vf->num_frames = frames > INT32_MAX ? INT32_MAX : int32_t(frames);
    }
    // Only a positive rate overrides the one from the name.
    if (rate > 0)
        vf->framerate = rate;
    return vf;
}

void videofile_close(videofile_t* vf)
{
    if (vf == nullptr)
        return;
    if (vf->file != nullptr)
        fclose(vf->file);
    zq_free(vf);
}

uint32_t videofile_width(videofile_t* vf)
{
    return uint32_t(vf->width);
}

uint32_t videofile_height(videofile_t* vf)
{
    return uint32_t(vf->height);
}

float videofile_framerate(videofile_t* vf)
{
    return vf->framerate;
}

int32_t videofile_num_frames(videofile_t* vf)
{
    // A writer always reports 0 frames.
    return vf->write != 0 ? 0 : vf->num_frames;
}

void videofile_set_luma_only(videofile_t* vf, bool luma_only)
{
    // A null handle is ignored.
    if (vf != nullptr)
        vf->luma_only = luma_only ? 1 : 0;
}

void videofile_set_content_flag(videofile_t* vf, bool content)
{
    zq_media_assertf(vf != nullptr, "vf");
    zq_media_assertf(vf->write == 0, "vf->write==0");
    vf->content = content ? 1 : 0;
}

// Reads through up to n frames from the current position in 2048-byte chunks and discards them,
// capped at the frame count and stopping at a short read; n of 0 or less reads nothing. get_frame
// seeks before each read, so this never changes which frame comes next.
void videofile_prefetch_frames(videofile_t* vf, int32_t n)
{
    if (vf == nullptr || vf->write != 0)
        return;
    int64_t total = int64_t(n < vf->num_frames ? n : vf->num_frames) * vf->frame_size;
    uint8_t scratch[2048];
    while (total > 0) {
        const size_t want = total > int64_t(sizeof(scratch)) ? sizeof(scratch) : size_t(total);
        if (fread(scratch, 1, want, vf->file) != want)
            break;
        total -= int64_t(want);
    }
}

videosurface* videofile_get_frame(videofile_t* vf)
{
    zq_media_assertf(vf != nullptr && vf->write == 0, "vf->write==0");
    // An empty file gives null before a picture is allocated.
    if (vf->num_frames <= 0)
        return nullptr;
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, vf->width, vf->height, 0);
    if (s == nullptr)
        return nullptr;
    const int32_t cw = chroma_width(vf->width), ch = chroma_height(vf->height);
    // Frame next_frame starts at frame_size * next_frame; Y, U and V are read in that order, and
    // in hint files the hint follows them.
    bool ok = fseeko(vf->file, off_t(vf->frame_size * vf->next_frame), SEEK_SET) == 0 &&
              read_rows(vf->file, s->y, s->stride_y, vf->width, vf->height) &&
              read_rows(vf->file, s->u, s->stride_uv, cw, ch) && read_rows(vf->file, s->v, s->stride_uv, cw, ch);
    if (ok && vf->luma_only) {
        // The chroma is still read so the file position reaches the hint, then every chroma row is
        // overwritten with 128 across its whole stride.
        for (int32_t r = 0; r < ch; r++) {
            memset(s->u + int64_t(r) * s->stride_uv, 128, size_t(s->stride_uv));
            memset(s->v + int64_t(r) * s->stride_uv, 128, size_t(s->stride_uv));
        }
    }
    if (ok && vf->hint_mode) {
        mhint_t* mh = mhint_fread(vf->file, vf->width, vf->height);
        ok = mh != nullptr;
        if (ok) {
            s->mh = mh;
            // Hint mode takes time from the hints: the running time only moves forward, and the
            // reference time moves by the same amount so its gap stays. After 9000, a hint at 6000
            // with reference 3000 becomes 9000 and 6000.
            if (mh->surface_sample_time > vf->running_time)
                vf->running_time = mh->surface_sample_time;
            mh->reference_sample_time += vf->running_time - mh->surface_sample_time;
            mh->surface_sample_time = vf->running_time;
        }
    } else if (ok) {
        // Without hints the stamp is the running time, which steps by 90000 / framerate in float:
        // 3600 at 25 per second.
        s->metadata.timestamp = vf->running_time;
        vf->running_time = uint64_t(float(vf->running_time) + 90000.0f / vf->framerate);
    }
    // On failure next_frame is not moved, so the next call tries the same frame again.
    if (!ok) {
        printf("ERROR: video file frame %d could not be read\n", vf->next_frame);
        videosurface_destroy(s);
        return nullptr;
    }
    media_clock* clock = vf->environment != nullptr ? vf->environment->clock : nullptr;
    if (clock != nullptr)
        s->metadata.ntp_time = media_clock_ntp(clock);
    // Truncated to whole ticks, e.g. 3000 at 30 per second.
    s->metadata.frame_duration = uint32_t(90000.0f / vf->framerate);
    if (vf->content)
        s->metadata.flags |= VIDEOSURFACE_METADATA_CONTENT;
    // Wraps to 0 after the last frame; num_frames is above 0 here.
    vf->next_frame = int32_t((int64_t(vf->next_frame) + 1) % vf->num_frames);
    if (clock != nullptr)
        videosurface_set_source_creation_time(s, media_clock_90khz(clock));
    return s;
}

// Sets the position from n and reads with the plain get_frame, so time stamps keep following the
// number of reads, not the frame chosen.
videosurface* videofile_get_frame(videofile_t* vf, int32_t n)
{
    zq_media_assertf(vf != nullptr && vf->write == 0, "vf->write==0");
    if (vf->num_frames <= 0)
        return nullptr;
    // C++ % keeps the sign of n, so -1 % 10 is -1 and becomes 9, while 12 becomes 2.
    const int32_t m = n % vf->num_frames;
    vf->next_frame = m < 0 ? m + vf->num_frames : m;
    return videofile_get_frame(vf);
}

// Appends one picture; false for a null picture, a missing hint in hint mode, a failed conversion
// or any write or flush error.
bool videofile_write_frame(videofile_t* vf, videosurface* picture)
{
    zq_media_assertf(vf != nullptr && vf->write != 0, "vf->write!=0");
    if (picture == nullptr)
        return false;
    // A hint file needs a hint with every frame; without one nothing is written.
    if (vf->hint_mode && picture->mh == nullptr) {
        printf("ERROR: video file in hint mode given a picture without motion hints\n");
        return false;
    }
    videosurface_sync(picture, VIDEOSURFACE_PLANE_ALL);
    videosurface_t* s = videosurface_convert(picture, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    if (s == nullptr)
        return false;
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    const int32_t cw = chroma_width(s->width), ch = chroma_height(s->height);
    // Rows are written packed at their visible width, Y then U then V, matching what get_frame
    // reads back.
    bool ok = write_rows(vf->file, s->y, s->stride_y, s->width, s->height) &&
              write_rows(vf->file, s->u, s->stride_uv, cw, ch) && write_rows(vf->file, s->v, s->stride_uv, cw, ch);
    if (ok && vf->hint_mode)
        mhint_fwrite(vf->file, picture->mh);
    // Flushed after every frame; ferror also catches an error from the hint write, since it checks
    // the stream's error state.
    ok = ok && fflush(vf->file) == 0 && ferror(vf->file) == 0;
    videosurface_destroy(s);
    if (!ok)
        printf("ERROR: video file write failed\n");
    return ok;
}
