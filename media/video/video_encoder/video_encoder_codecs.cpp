// Process-wide parts of the encoder object: the codec tables by name, the
// list of codecs offered, the skip-reason names and the frame-skipping switch.
#include <cstdio>
#include <cstring>

#include "media/video/h264/h264_encoder_context.h"
#include "media/video/video_encoder/video_encoder.h"

// Tables of codecs this system does not build: exported, left empty, so
// their names are refused.
video_encoder_functions_t o264_encoder_fns = {};
video_encoder_functions_t webm_encoder_fns = {};
video_encoder_functions_t rtv_encoder_fns = {};
video_encoder_functions_t c265_encoder_fns = {};

namespace {

// Starts enabled. Reads and writes go through relaxed atomics in the two functions at the end of
// this file.
bool g_frame_skipping = true;

// A table counts as present only when its create entry is set. The zero-initialized tables above
// fail this test.
bool filled(const video_encoder_functions_t* fns)
{
    return fns->create != nullptr;
}

bool is_one_of(const char* name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (strcmp(name, n) == 0)
            return true;
    return false;
}

} // namespace

// A null name, an unknown name, or a known name whose table is empty all return nullptr. For
// example, "vp8" selects the webm table, which is empty, so it gives nullptr.
const video_encoder_functions_t* video_codec_lookup_encoder_fns(const char* name, uint8_t flags)
{
    if (name == nullptr)
        return nullptr;
    const video_encoder_functions_t* fns = nullptr;
    if (is_one_of(name, {"h264", "h264hp", "h264uc", "h264_rud"}))
        fns = (flags & VIDEO_CODEC_INFO_SOFTWARE) != 0 ? &software_h264_encoder_fns : &h264_encoder_fns;
    else if (is_one_of(name, {"o264", "o264hp"}))
        fns = &o264_encoder_fns;
    else if (is_one_of(name, {"webm", "vp8", "vp9"}))
        fns = &webm_encoder_fns;
    else if (strcmp(name, "rtv") == 0)
        fns = &rtv_encoder_fns;
    else if (strcmp(name, "h265") == 0)
        fns = &c265_encoder_fns;
    return fns != nullptr && filled(fns) ? fns : nullptr;
}

uint32_t video_encoder_get_supported_codecs(char* buffer, unsigned size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    unsigned length = 0;
    // snprintf returns the length it would have written. Clamping length to size-1 keeps later
    // appends writing at the terminator with at least one byte of room. For example, with size 10,
    // a 28-character text sets length to 9, and later appends add nothing.
    auto append = [&](const char* text) {
        const int n = snprintf(buffer + length, size - length, "%s", text);
        if (n > 0)
            length = length + unsigned(n) < size ? length + unsigned(n) : size - 1;
    };
    // The h264 names are listed when either H.264 table is filled. The o264 names are never
    // listed.
    if (filled(&h264_encoder_fns) || filled(&software_h264_encoder_fns))
        append("h264 h264uc h264hp h264_rud ");
    if (filled(&c265_encoder_fns))
        append("h265 ");
    if (filled(&webm_encoder_fns))
        append("webm vp8 vp9 ");
    if (filled(&rtv_encoder_fns))
        append("rtv ");
    return length;
}

const char* video_encoder_skip_reason_to_string(uint8_t reason)
{
    static const char* const names[VIDEO_ENCODER_SKIP_REASONS] = {
        "RcBufferLow", "RcBufferLowIdr", "BadFrameSize", "BadFrameDelta", "StaticMbps", "PelkBlockOnSourceChange"};
    // Any reason outside 0..5 gives "Unknown" rather than indexing past the table.
    return reason < VIDEO_ENCODER_SKIP_REASONS ? names[reason] : "Unknown";
}

void video_encoder_enable_frame_skipping(bool on)
{
    __atomic_store_n(&g_frame_skipping, on, __ATOMIC_RELAXED);
}

bool video_encoder_frame_skipping_enabled()
{
    return __atomic_load_n(&g_frame_skipping, __ATOMIC_RELAXED);
}
