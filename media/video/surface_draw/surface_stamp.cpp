// Frame-number stamps, content checksums and random pictures.
#include <cstring>

#include "common/zq_environment/zq_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/surface_draw.h"

namespace {

// Each table lists every bit 0..15 exactly once. Block i of a copy carries bit kT1[i] or kT2[i],
// so each copy holds all 16 bits in its own order.
const int kT1[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
const int kT2[16] = {0, 15, 1, 14, 2, 13, 3, 12, 4, 11, 5, 10, 6, 9, 7, 8};
// The second copy starts 96 columns and 32 rows from the far corner; smaller
// pictures would put it at negative offsets.
const int kMinStampWidth = 96;
const int kMinStampHeight = 32;

struct Block
{
    // Top-left luma position of an 8 x 8 block, and the bit of the number that it carries.
    int x, y, bit;
};

// Copy 0 is an 8 x 2 grid starting at (16, 16). Copy 1 is the same grid anchored at the far
// corner. For example, i = 15 lands at (width - 40, height - 24).
Block block(const videosurface_t* s, int copy, int i)
{
    if (copy == 0)
        return {16 + 8 * (i % 8), 16 + 8 * (i / 8), kT1[i]};
    return {s->width - 96 + 8 * (i % 8), s->height - 32 + 8 * (i / 8), kT2[i]};
}

const uint32_t kMix = 1540483477u;

// Reads each row as whole 4-byte words, so the last width % 4 bytes of a row are not hashed. The
// words are in host byte order.
uint32_t mix_rows(uint32_t h, const uint8_t* plane, int stride, int rows, int words)
{
    for (int r = 0; r < rows; r++) {
        const uint8_t* p = plane + r * stride;
        for (int k = 0; k < words; k++) {
            uint32_t w;
            // memcpy allows any byte alignment of the row.
            memcpy(&w, p + 4 * k, 4);
            const uint32_t k1 = w * kMix;
            h *= kMix;
            h ^= (k1 ^ (k1 >> 24)) * kMix;
        }
    }
    return h;
}

} // namespace

// Writes the low 16 bits of number twice, on luma only: 240 for a one, 16 for a zero. Null,
// non-YUV420 or too-small surfaces are left as they are.
void videosurface_write_number(videosurface_t* s, int number)
{
    if (s == nullptr || s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || s->width < kMinStampWidth ||
        s->height < kMinStampHeight)
        return;
    for (int copy = 0; copy < 2; copy++) {
        for (int i = 0; i < 16; i++) {
            const Block b = block(s, copy, i);
            const uint8_t value = ((number >> b.bit) & 1) ? 240 : 16;
            for (int r = 0; r < 8; r++)
                memset(s->y + (b.y + r) * s->stride_y + b.x, value, 8);
        }
    }
}

int videosurface_read_number(videosurface_t* s)
{
    if (s == nullptr)
        return -1;
    // Any format is read through its YUV420 conversion, which is released below.
    videosurface_t* yuv = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    if (yuv == nullptr)
        return -1;
    int result = -1;
    if (yuv->width >= kMinStampWidth && yuv->height >= kMinStampHeight) {
        videosurface_sync(yuv, VIDEOSURFACE_PLANE_ALL);
        int value[2] = {0, 0};
        for (int copy = 0; copy < 2; copy++) {
            for (int i = 0; i < 16; i++) {
                const Block b = block(yuv, copy, i);
                int sum = 0;
                for (int r = 0; r < 8; r++)
                    for (int c = 0; c < 8; c++)
                        sum += yuv->y[(b.y + r) * yuv->stride_y + b.x + c];
                // 8159 over 64 samples is a mean of about 127.5, between the 16 and 240 levels
                // written.
                if (sum > 8159)
                    value[copy] |= 1 << b.bit;
            }
        }
        // The two copies must agree. Otherwise -1 is returned, a value no 16-bit reading can give.
        if (value[0] == value[1])
            result = value[0];
    }
    videosurface_destroy(yuv);
    return result;
}

uint32_t videosurface_checksum_full(videosurface_t* s, bool include_chroma)
{
    if (s == nullptr)
        return 0;
    videosurface_t* yuv = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    if (yuv == nullptr)
        return 0;
    videosurface_sync(yuv, VIDEOSURFACE_PLANE_ALL);
    const int w = yuv->width, h = yuv->height;
    // Seeded with the pixel count, so flat pictures of different sizes hash differently.
    uint32_t hash = uint32_t(w * h) ^ 0xDEADBEEFu;
    hash = mix_rows(hash, yuv->y, yuv->stride_y, h, w / 4);
    if (include_chroma && h > 1 && w > 7) {
        // Chroma rows are w / 2 bytes, that is w / 8 words. Both the h and w tests keep these
        // counts above zero.
        hash = mix_rows(hash, yuv->u, yuv->stride_uv, h / 2, w / 8);
        hash = mix_rows(hash, yuv->v, yuv->stride_uv, h / 2, w / 8);
    }
    videosurface_destroy(yuv);
    return hash;
}

// Only acts when flag 0x10 is asked for and bit 2 of checksum_state is clear. The checksum covers
// luma only.
void videosurface_checksum(videosurface_t* s, uint32_t flags)
{
    if (s == nullptr || s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || (flags & 0x10) == 0 ||
        (s->checksum_state & 2) != 0)
        return;
    s->checksum = videosurface_checksum_full(s, false);
    // Only the low byte of the state is replaced, and 17 has bit 2 clear, so a later call
    // recomputes the checksum.
    s->checksum_state = (s->checksum_state & ~0xFFu) | 17;
}

videosurface_t* videosurface_random(int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, w, h, 0);
    if (s == nullptr)
        return nullptr;
    const uint64_t first = zq_native_clock_value();
    const uint64_t second = zq_native_clock_value();
    zq_rand_state state;
    // Two back-to-back clock reads seed the generator, so each call gives a different picture.
    zq_rand_state_init(&state, uint32_t(second), uint32_t(first));
    for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++)
            s->y[r * s->stride_y + x] = uint8_t(zq_rand(&state));
    // NV12 holds h / 2 rows of w interleaved U and V bytes.
    for (int r = 0; r < h / 2; r++)
        for (int x = 0; x < w; x++)
            s->uv[r * s->stride_uv + x] = uint8_t(zq_rand(&state));
    zq_rand_state_destroy(&state);
    return s;
}
