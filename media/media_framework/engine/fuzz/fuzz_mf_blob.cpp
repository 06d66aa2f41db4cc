// Blob uploads: outside bytes with an outside format and image shape. Every
// case is either taken or refused; none may read outside the bytes.
#include <cstdint>
#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Built once per process. The 4 passed to mf_blob_init is in the same form mf_init passes there,
// which is the log2 of its blob count.
bool set_up()
{
    media_environment* env = zq_media_get_default_media_environment();
    videosurface_init(env->allocator, env->allocator, 1, false);
    mf_blob_init(env, 4);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static local runs set_up only on the first call, so every later input reuses the same
    // environment and blob table.
    static const bool ready = set_up();
    (void)ready;
    // The first 8 bytes are a header, and everything after it becomes the blob. Inputs shorter
    // than the header are skipped.
    if (size < 8)
        return 0;
    const uint8_t format = data[0] & 3;
    // Each dimension is a 10-bit value minus 4, so it ranges from -4 to 1019 and negative sizes
    // reach the setter. For example, bytes 0x02 and 0x01 give 0x102 = 258, minus 4 = 254.
    const int width = int(data[1] | (data[2] & 0x3) << 8) - 4;
    const int height = int(data[3] | (data[4] & 0x3) << 8) - 4;
    const int stride = int(data[5] | (data[6] & 0x3) << 8) - 4;
    const uint8_t operation = data[7];
    const uint8_t* bytes = data + 8;
    const uint32_t length = uint32_t(size - 8);
    // Handles fall in 1..8, so the copy target handle + 100 (101..108) never equals a source
    // handle.
    const uint64_t handle = 1 + (operation & 7);
    if (!mf_blob_create(handle, bytes, length, blob_format_t(format)))
        return 0;
    switch (format) {
    case BLOB_FORMAT_IMAGE_ARGB:
        if (mf_blob_set_argb_data(handle, width, height, stride)) {
            videosurface* s = mf_blob_get_videosurface(handle);
            if (s != nullptr)
                videosurface_destroy(s);
        }
        break;
    case BLOB_FORMAT_AUDIO_WAV:
        if (mf_blob_set_wav_data(handle)) {
            const mf_blob_t* b = mf_blob_lookup(handle);
            // The samples must lie inside the blob's own bytes.
            const uint8_t* first = reinterpret_cast<const uint8_t*>(b->audio.samples);
            // Each sample takes 2 bytes. The count is widened to 64 bits first, so the end-pointer
            // arithmetic cannot wrap for large counts.
            if (first < b->data || first + uint64_t(b->audio.num_samples) * 2 > b->data + b->data_size)
                __builtin_trap();
        }
        break;
    case BLOB_FORMAT_AUDIO_PCM16:
        mf_blob_set_pcm16_data(handle, 8000, 1);
        break;
    default:
        break;
    }
    // The top bit of the operation byte picks the copy path. Both handles are destroyed either
    // way, so the next input starts with those slots free.
    if (operation & 0x80) {
        mf_blob_copy(handle, handle + 100);
        mf_blob_destroy(handle);
        mf_blob_destroy(handle + 100);
    } else {
        mf_blob_destroy(handle);
    }
    return 0;
}
