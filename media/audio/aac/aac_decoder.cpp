// AAC decoder adapter: LATM with in-band configuration, raw AAC-LC at 32 kHz,
// and the rud form (raw AAC-LD access units behind an AU-header section).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fdk-aac/aacdecoder_lib.h>

#include "common/text_utils/zq_string_utils.h"
#include "media/audio/aac/aac_interface.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// These raw configurations are given to the library at creation for the rud and raw32k names,
// whose streams carry no in-band configuration.
const uint8_t k_rud_config[] = {0xB9, 0x8D, 0x00};            // AAC-LD, 48 kHz, mono, 480
const uint8_t k_lc_raw_32k_config[] = {0x12, 0x88};           // AAC-LC, 32 kHz, mono
// Applied by update_stream_info when a LATM stream has delivered more than 1000 payloads without
// any configuration.
const uint8_t k_default_smc[] = {0x41, 0x01, 0x73, 0x1A, 0x00, 0xFF, 0x00};  // AAC-LD 48 kHz mono, 2 subframes
// Samples in one rud access unit. The rud path decodes exactly this many per unit and sizes both
// its output check and its silence from this value.
const int k_rud_frame = 480;

HANDLE_AACDECODER lib(aac_decoder_t* dec)
{
    return reinterpret_cast<HANDLE_AACDECODER>(dec->hAacDecoder);
}

// Passes the single buffer to aacDecoder_ConfigRaw; a failure is reported through zq_media_assertf
// rather than returned.
void config_raw(aac_decoder_t* dec, const uint8_t* conf, unsigned conf_len)
{
    UCHAR* buffers[1] = {const_cast<UCHAR*>(conf)};
    const UINT lengths[1] = {conf_len};
    zq_media_assertf(AAC_DEC_OK == aacDecoder_ConfigRaw(lib(dec), buffers, lengths),
                     "AAC_DEC_OK==aacDecoder_ConfigRaw ( dec->hAacDecoder, conf, conf_len)");
}

// The library takes the whole buffer or refuses it (too large for its input
// buffer); a refusal is the caller's decode error, never a stop.
bool fill(aac_decoder_t* dec, const uint8_t* data, unsigned length)
{
    // valid starts at length and comes back as the number of bytes the library did not take, so
    // true means every byte was accepted.
    UCHAR* buffers[1] = {const_cast<UCHAR*>(data)};
    const UINT sizes[1] = {length};
    UINT valid = length;
    if (aacDecoder_Fill(lib(dec), buffers, sizes, &valid) != AAC_DEC_OK)
        return false;
    return valid == 0;
}

// Setting the minimum and maximum to the same count makes the library output exactly that many
// channels. The cached value skips the calls when nothing changes, and zq_aac_decode_frame reuses
// it for concealment.
void set_output_channels(aac_decoder_t* dec, int channels)
{
    if (channels == dec->output_channels)
        return;
    dec->output_channels = channels;
    aacDecoder_SetParam(lib(dec), AAC_PCM_MAX_OUTPUT_CHANNELS, channels);
    aacDecoder_SetParam(lib(dec), AAC_PCM_MIN_OUTPUT_CHANNELS, channels);
}

// Decodes one rud payload. The payload is a 16-bit big-endian count of AU-header bits, then 16-bit
// headers whose top 13 bits give each unit's byte size, then the units back to back, each decoded
// to 480 samples. For example, 00 10 01 00 followed by 32 bytes is one header with size 0x0100 >>
// 3 = 32 and data at offset 4. A bit count of 0 decodes nothing and reports no output.
void zq_decode_rud_aac(aac_decoder_t* dec, const uint8_t* in, int bytes, int16_t* out, int out_bytes, int* out_used)
{
    *out_used = 0;
    if (bytes < 2)
        return;
    int error = 0;
    const int header_bits = (in[0] << 8) | in[1];
    const int count = header_bits / 16;
    int samples = 0;
    // The header bits must form whole 16-bit headers and total at most 63, so a payload holds 0 to
    // 3 units, and all of the headers must be present.
    if (header_bits % 16 != 0)
        error = 1;
    else if (header_bits > 63)
        error = 2;
    else if (bytes < 2 + count * 2)
        error = 3;
    else {
        int offset = 2 + count * 2;
        for (int i = 0; i < count && error == 0; i++) {
            const int size = ((in[2 + 2 * i] << 8) | in[3 + 2 * i]) >> 3;
            if (size > bytes - offset) {
                error = 4;
                break;
            }
            // The output check lets the decoded units fill out_bytes exactly but never exceed it.
            if ((samples + k_rud_frame) * 2 > out_bytes) {
                error = 5;
                break;
            }
            if (!fill(dec, in + offset, unsigned(size))) {
                // Refused by the library's buffer: counted like a decode failure.
                printf("RUD aac_err=0x%x\n", 0);
                error = 6;
                break;
            }
            offset += size;
            const AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(lib(dec), out + samples, k_rud_frame, 0);
            if (err != AAC_DEC_OK) {
                printf("RUD aac_err=0x%x\n", unsigned(err));
                // clear_pending makes the next payload start by clearing the library's transport
                // buffer.
                dec->clear_pending = true;
                error = 6;
                break;
            }
            dec->frames_ok++;
            samples += k_rud_frame;
        }
    }
    // Errors 1 to 3 are malformed headers and count as bad length; errors 4 to 6 count as frame
    // errors. Any error replaces the whole output, including units already decoded, with zeros,
    // and reports one frame of silence, or out_bytes if that is smaller.
    if (error != 0) {
        printf("RUD aac-dec err [%d]\n", error);
        if (error <= 3)
            dec->frames_bad_length++;
        else
            dec->frames_error++;
        const int silence = k_rud_frame * 2 <= out_bytes ? k_rud_frame * 2 : out_bytes;
        memset(out, 0, size_t(out_bytes));
        *out_used = silence;
        return;
    }
    *out_used = samples * 2;
}

// Reads the library's stream info after decoding. A real object type marks the decoder configured,
// and a new frame size and rate are adopted only if both are in range. Otherwise, after more than
// 1000 payloads with no configuration, the default is applied; configured is set first, so this
// happens once. Channel counts other than 1 or 2 are ignored.
void update_stream_info(aac_decoder_t* dec)
{
    CStreamInfo* info = aacDecoder_GetStreamInfo(lib(dec));
    if (info == nullptr)
        return;
    if (info->aot > AOT_NULL_OBJECT) {
        dec->configured = true;
        const int fs = info->frameSize;
        const int sr = info->sampleRate;
        if ((fs == 480 || fs == 512 || fs == 1024) && sr >= 16000 && sr <= 96000 &&
            (fs != dec->frame_size || sr != dec->sample_rate)) {
            printf("%s: aacDecoder_DecodeFrame: AAC decoder change configuration to fs=%d sr=%d\n", dec->name, fs,
                   sr);
            dec->frame_size = fs;
            dec->sample_rate = sr;
        }
    } else if (!dec->configured && dec->payloads > 1000) {
        dec->configured = true;
        printf("%s: aacDecoder_DecodeFrame: no configuration received; setting default rud=%d\n", dec->name,
               dec->rud ? 1 : 0);
        config_raw(dec, k_default_smc, sizeof(k_default_smc));
    }
    if (info->aacNumChannels == 1 || info->aacNumChannels == 2)
        dec->stream_channels = info->aacNumChannels;
}

} // namespace

// Returns null for a missing or unknown codec name. LC names start with 1024-sample frames and the
// others with 480. rud and raw32k open a raw transport and are configured at once, while the rest
// open LATM and wait for the in-band configuration. Library output starts as mono, matching
// output_channels.
void* zq_aac_decoder_create(const audio_codec_info_t* info)
{
    static const char* const names[] = {"aac_ld", "aac_eld", "aac_lc", "aac_rud", "aac_lc_latm32k", "aac_lc_raw32k"};
    if (info == nullptr || info->name == nullptr)
        return nullptr;
    bool known = false;
    for (const char* n : names)
        known = known || strcmp(n, info->name) == 0;
    if (!known)
        return nullptr;
    zq_aac_library_start();
    // calloc zeroes every counter and flag, including configured and clear_pending.
    aac_decoder_t* dec = static_cast<aac_decoder_t*>(calloc(1, sizeof(aac_decoder_t)));
    zq_media_assertf(dec != 0, "dec!=0");
    const bool lc = strcmp(info->name, "aac_lc") == 0 || strcmp(info->name, "aac_lc_latm32k") == 0 ||
                    strcmp(info->name, "aac_lc_raw32k") == 0;
    dec->frame_size = lc ? 1024 : 480;
    dec->sample_rate = int32_t(info->sample_rate);
    dec->output_channels = 1;
    dec->stream_channels = 1;
    dec->rud = strcmp(info->name, "aac_rud") == 0;
    dec->raw32k = strcmp(info->name, "aac_lc_raw32k") == 0;
    dec->multichannel = info->max_channels > 1;
    if (dec->rud || dec->raw32k) {
        dec->hAacDecoder = reinterpret_cast<AAC_DECODER_INSTANCE*>(aacDecoder_Open(TT_MP4_RAW, 1));
        zq_media_assertf(dec->hAacDecoder != nullptr, "dec->hAacDecoder!=0");
        if (dec->rud)
            config_raw(dec, k_rud_config, sizeof(k_rud_config));
        else
            config_raw(dec, k_lc_raw_32k_config, sizeof(k_lc_raw_32k_config));
        dec->configured = true;
    } else {
        dec->hAacDecoder = reinterpret_cast<AAC_DECODER_INSTANCE*>(aacDecoder_Open(TT_MP4_LATM_MCP1, 1));
        zq_media_assertf(dec->hAacDecoder != nullptr, "dec->hAacDecoder!=0");
    }
    aacDecoder_SetParam(lib(dec), AAC_PCM_MAX_OUTPUT_CHANNELS, 1);
    aacDecoder_SetParam(lib(dec), AAC_PCM_MIN_OUTPUT_CHANNELS, 1);
    return dec;
}

// Accepts null. Closes the library instance before freeing the struct that holds its handle.
static void aac_decoder_destroy(void* context)
{
    aac_decoder_t* dec = static_cast<aac_decoder_t*>(context);
    if (dec == nullptr)
        return;
    aacDecoder_Close(lib(dec));
    free(dec);
}

// Each request flag is handled independently, so one call can set the name, set the frame context
// and read the stats. Swap correction is always reported as 0.
static void aac_decoder_control(void* context, audio_codec_control_t* c)
{
    aac_decoder_t* dec = static_cast<aac_decoder_t*>(context);
    if (c->set_name && c->name != nullptr)
        zq_string_copy(dec->name, sizeof(dec->name), c->name);
    if (c->set_frame_context)
        dec->frame_context = c->frame_context;
    if (c->get_stats && c->stats != nullptr) {
        c->stats->valid = 1;
        c->stats->frames_ok = dec->frames_ok;
        c->stats->frames_error = dec->frames_error;
        c->stats->frames_bad_length = dec->frames_bad_length;
        c->stats->frames_swap_correction = 0;
    }
}

// Decodes one payload into out as 16-bit samples, or produces concealment output when in is null.
// out_bytes and *out_used count bytes, while frame_samples counts samples across all channels.
void zq_aac_decode_internal(aac_decoder_t* dec, const uint8_t* in, int bytes, int* in_used, int channels, int16_t* out,
                            int out_bytes, int* out_used)
{
    set_output_channels(dec, channels);
    *out_used = 0;
    const int frame_samples = channels * dec->frame_size;
    // In concealment, room is capped at two frames. For mono 480-sample frames and 4096 output
    // bytes, room is min(2048, 960) = 960, so at most two frames are concealed. *in_used is
    // written only when a frame was produced.
    if (in == nullptr) {
        const int room = out_bytes / 2 < 2 * frame_samples ? out_bytes / 2 : 2 * frame_samples;
        int samples = 0;
        while (samples + frame_samples <= room) {
            const AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(lib(dec), out + samples, room - samples,
                                                                 AACDEC_CONCEAL);
            if (err != AAC_DEC_OK) {
                dec->frames_error++;
                break;
            }
            samples += frame_samples;
        }
        if (samples > 0) {
            if (in_used != nullptr)
                *in_used = 0;
            *out_used = samples * 2;
        } else {
            // When nothing could be concealed, one frame's worth (or whatever fits) is still
            // reported, and it is zeroed below.
            const int n = frame_samples <= out_bytes / 2 ? frame_samples : out_bytes / 2;
            *out_used = n * 2;
        }
        // Output is zeroed while the decoder is unconfigured or has had at most 7 good frames, so
        // early concealment comes out silent.
        if (samples == 0 || !dec->configured || dec->frames_ok <= 7)
            memset(out, 0, size_t(*out_used));
        return;
    }

    // payloads counts every real payload and drives the default-configuration fallback in
    // update_stream_info.
    dec->payloads++;
    // A clear requested by an earlier error is applied before the new bytes are filled.
    if (dec->clear_pending) {
        aacDecoder_SetParam(lib(dec), AAC_TPDEC_CLEAR_BUFFER, 1);
        dec->clear_pending = false;
    }
    // The rud path reports the whole payload as consumed, whatever the outcome.
    if (dec->rud) {
        zq_decode_rud_aac(dec, in, bytes, out, out_bytes, out_used);
        if (in_used != nullptr)
            *in_used = bytes;
        return;
    }

    // The free space is measured before fill. As frames are decoded it climbs back, and the loop
    // uses the difference to tell when the payload has been used up.
    UINT free_before = 0;
    aacDecoder_GetFreeBytes(lib(dec), &free_before);
    // An empty, oversized or refused payload counts as one frame error and requests a clear. It is
    // still reported as consumed so that the caller moves on.
    if (bytes <= 0 || bytes > AAC_DECODER_MAX_PAYLOAD || !fill(dec, in, unsigned(bytes))) {
        dec->frames_error++;
        dec->clear_pending = true;
        if (in_used != nullptr)
            *in_used = bytes;
        return;
    }
    int samples = 0;
    const int room = out_bytes / 2;
    // One LATM payload can hold several access units, so frames are decoded until the payload is
    // used, the output is full, or the library needs more bits. raw32k decodes exactly one frame.
    while (samples + frame_samples <= room) {
        if (!dec->raw32k) {
            UINT free_now = 0;
            aacDecoder_GetFreeBytes(lib(dec), &free_now);
            if (free_before <= free_now + 1)
                break;  // at most one byte of this payload left in the buffer
        }
        const AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(lib(dec), out + samples, room - samples, 0);
        // Running out of bits is the normal end of a payload, not an error.
        if (err == AAC_DEC_NOT_ENOUGH_BITS)
            break;
        if (err != AAC_DEC_OK) {
            dec->frames_error++;
            dec->clear_pending = true;
            break;
        }
        dec->frames_ok++;
        CStreamInfo* info = aacDecoder_GetStreamInfo(lib(dec));
        // The library's own frame size times channels is preferred to the assumed size, which may
        // be out of date until update_stream_info runs below.
        samples += info != nullptr && info->frameSize > 0 ? info->frameSize * info->numChannels : frame_samples;
        if (dec->raw32k)
            break;
    }
    // Stream info is read after the loop, so a change of frame size takes effect from the next
    // payload on.
    update_stream_info(dec);
    // Two AAC-LC access units (2048 samples) are the normal most of one payload.
    if (samples > 2048)
        printf("NON-Rud aac decoder [%s] returning lots of samples %d\n", dec->name, samples);
    if (in_used != nullptr)
        *in_used = bytes;
    *out_used = samples * 2;
    // Until a configuration is known, the output is silence, though its length is still reported.
    if (!dec->configured)
        memset(out, 0, size_t(*out_used));
}

// Codec-table entry point; it always decodes as mono.
static void aac_decoder_process(void* context, const void* in, int bytes, int* in_used, void* out, int out_bytes,
                                int* out_used)
{
    zq_aac_decode_internal(static_cast<aac_decoder_t*>(context), static_cast<const uint8_t*>(in), bytes, in_used, 1,
                           static_cast<int16_t*>(out), out_bytes, out_used);
}

// Wraps the decoder for frame-based callers. It chooses the channel count, decodes into a scratch
// buffer and copies the result into a new audioframe of up to 2048 samples. Returns null when
// there is no frame context, no output, an output that is too long, or a rate other than 16, 32,
// 44.1 or 48 kHz; the last two cases also count a frame error.
audioframe_t* zq_aac_decode_frame(void* context, const uint8_t* payload, int bytes, int* in_used)
{
    aac_decoder_t* dec = static_cast<aac_decoder_t*>(context);
    if (dec->frame_context == nullptr)
        return nullptr;
    // Concealment keeps the channel count of the last output. Real payloads use the stream's
    // count, but only for a multichannel codec.
    const int channels = payload == nullptr ? dec->output_channels : (dec->multichannel ? dec->stream_channels : 1);
    const audio_sample_type_t type = channels == 1 ? AS_S16 : AS_S16_STEREO;
    const int max_samples = 8192;
    // Two AAC-LC subframes: our own "aac_lc" encoder puts two 1024-sample
    // access units into each LATM frame.
    const int frame_room = 2048;
    audioframe_t* frame = audioframe_create(dec->frame_context, type, frame_room, nullptr);
    const size_t temp_bytes = size_t(max_samples) * size_t(channels) * 2;
    uint8_t* temp = static_cast<uint8_t*>(malloc(temp_bytes + 2));
    zq_media_assertf(temp != nullptr, "temp!=0");
    // Two marker bytes are written just past the scratch area and checked after decoding, so the
    // asserts catch any write beyond temp_bytes.
    temp[temp_bytes + 0] = 0x12;
    temp[temp_bytes + 1] = 0x34;
    int used = 0;
    int out_used = 0;
    // The decoder is given only frame_room samples per channel of output space, well inside the
    // scratch buffer.
    zq_aac_decode_internal(dec, payload, bytes, &used, channels, reinterpret_cast<int16_t*>(temp),
                           frame_room * channels * 2, &out_used);
    zq_media_assertf(temp[temp_bytes + 0] == 0x12, "temp[max_samples*sample_size+0]==0x12");
    zq_media_assertf(temp[temp_bytes + 1] == 0x34, "temp[max_samples*sample_size+1]==0x34");
    if (in_used != nullptr)
        *in_used = used;
    const int produced = out_used / (2 * channels);
    bool ok = true;
    if (produced > frame_room) {
        printf("aac decoder [%s] max %d size=%d markers=%02x %02x (%p+%d, input_used=%d, output_used=%d)\n", dec->name,
               frame_room, produced, temp[temp_bytes], temp[temp_bytes + 1], static_cast<const void*>(payload),
               bytes, used, out_used);
        ok = false;
    }
    const int rate = dec->sample_rate;
    if (ok && produced > 0 && !(rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000))
        ok = false;
    if (!ok || produced <= 0) {
        if (!ok)
            dec->frames_error++;
        free(temp);
        audioframe_destroy(frame);
        return nullptr;
    }
    memcpy(frame->samples, temp, size_t(produced) * size_t(channels) * 2);
    free(temp);
    frame->num_samples = produced;
    frame->metadata.sample_rate = uint32_t(rate);
    return frame;
}

// Entry points in table order, followed by the space-separated names this decoder accepts, the
// same names zq_aac_decoder_create checks.
const audio_codec_fns_t aac_audio_decoder_fns = {
    zq_aac_decoder_create, aac_decoder_destroy, aac_decoder_process, aac_decoder_control, zq_aac_decode_frame,
    nullptr,               "aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k aac_lc_raw32k",
};
