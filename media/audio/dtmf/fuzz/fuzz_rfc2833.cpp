// Telephone-event payloads of any length.
#include <cstddef>
#include <cstdint>

#include "media/audio/dtmf/rfc2833.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

// Feeds each input to the decoder as one payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    void* ctx = rfc2833_audio_decoder_fns.create(mf_find_audio_codec("rfc2833"));
    rfc2833_event_t e;
    int used = 0, out_used = 0;
    rfc2833_audio_decoder_fns.process(ctx, data, int(size), &used, &e, sizeof(e), &out_used);
    // Traps if a full 24-byte record comes back valid with a volume wider than the six bits the
    // parser keeps.
    if (out_used == 24 && e.valid && e.volume > 63)
        __builtin_trap();
    rfc2833_audio_decoder_fns.destroy(ctx);
    return 0;
}
