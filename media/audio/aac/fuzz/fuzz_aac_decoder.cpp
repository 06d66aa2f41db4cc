// Received AAC payloads into every decoder form: the first byte picks the
// codec, the rest is split into payloads by a length byte each.
#include <cstddef>
#include <cstdint>

#include "media/audio/aac/aac_interface.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

// The same slice goes to both decode_frame and process, so both paths run on one decoder state
// across all payloads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const names[] = {"aac_ld", "aac_eld", "aac_lc", "aac_rud", "aac_lc_latm32k", "aac_lc_raw32k"};
    // The low bits of the first byte choose one of the six decoder names, and its top bit chooses
    // one or two channels.
    audio_codec_info_t info = *mf_find_audio_codec(names[data[0] % 6]);
    info.max_channels = (data[0] & 0x80) ? 2 : 1;
    void* ctx = aac_audio_decoder_fns.create(&info);
    audio_codec_control_t c = {};
    // decode_frame returns nothing without a frame context, so one is set before any payload.
    c.set_frame_context = 1;
    c.frame_context = audioframe_default_context();
    aac_audio_decoder_fns.control(ctx, &c);
    size_t at = 1;
    while (at < size) {
        // Each payload's length is its length byte times 4, clipped to what is left. A zero length
        // is passed as null with size 0, the form the decoder tests use for a lost payload.
        const size_t len = data[at] * 4u;
        at++;
        const size_t n = len < size - at ? len : size - at;
        int used = 0;
        audioframe_t* f = aac_audio_decoder_fns.decode_frame(ctx, n == 0 ? nullptr : data + at, int(n), &used);
        if (f != nullptr)
            audioframe_destroy(f);
        int16_t out[4096];
        int out_used = 0;
        aac_audio_decoder_fns.process(ctx, n == 0 ? nullptr : data + at, int(n), &used, out, sizeof(out), &out_used);
        at += n;
    }
    aac_audio_decoder_fns.destroy(ctx);
    return 0;
}
