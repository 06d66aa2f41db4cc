// Received datagrams into a decoder with Speex, AAC, comfort-noise and
// telephone-event payload types: each input is a run of length-prefixed
// datagrams, with a run of the decoder after each.
#include <cstddef>
#include <cstdint>

#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    audio_decoder_t* dec = audio_decoder_create(nullptr, "fuzz");
    audio_decoder_configure(dec, 96, mf_find_audio_codec("speex_wb"));
    audio_decoder_configure(dec, 97, mf_find_audio_codec("aac_lc"));
    audio_decoder_configure(dec, 98, mf_find_audio_codec("aac_rud"));
    audio_decoder_configure(dec, 13, mf_find_audio_codec("cn"));
    audio_decoder_configure(dec, 101, mf_find_audio_codec("rfc2833"));
    audio_decoder_set_rfc6464_id(dec, 1);
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t len = size_t(data[at] << 8 | data[at + 1]) & 0x7ff;
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        rtp_packet_t* p = rtp_packet_create_copy(nullptr, data + at, int32_t(n), "fuzz", false);
        if (p != nullptr) {
            audio_decoder_packet_rx(dec, p);
            rtp_packet_destroy(p);
        }
        audio_decoder_process(dec, n & 3);
        at += n;
    }
    char report[4096];
    audio_decoder_get_report(dec, report, sizeof(report), true);
    audio_decoder_destroy(dec);
    return 0;
}
