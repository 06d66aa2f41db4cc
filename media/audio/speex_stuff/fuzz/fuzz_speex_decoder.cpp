// Received Speex payloads: the first byte picks the mode, a length byte
// before each payload.
#include <cstddef>
#include <cstdint>

#include "media/audio/speex_stuff/speex_interface.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const names[] = {"speex_nb", "speex_wb", "speex_uwb"};
    // The first byte picks one of the three Speex codecs by its value modulo 3.
    void* ctx = speex_audio_decoder_fns.create(mf_find_audio_codec(names[data[0] % 3]));
    size_t at = 1;
    while (at < size) {
        const size_t len = data[at++];
        // Each payload follows its length byte and is clamped to the bytes that remain; a zero
        // length passes null, which exercises the concealment path.
        const size_t n = len < size - at ? len : size - at;
        int16_t out[1024];
        int used = 0, out_used = 0;
        speex_audio_decoder_fns.process(ctx, n == 0 ? nullptr : data + at, int(n), &used, out, sizeof(out),
                                        &out_used);
        at += n;
    }
    speex_audio_decoder_fns.destroy(ctx);
    return 0;
}
