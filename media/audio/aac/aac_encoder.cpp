// AAC encoder adapters: AAC-LC, -LD and -ELD in LATM with in-band
// configuration, the rud form (raw AAC-LD with an AU-header section), and
// HE-AAC (SBR) in LATM.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fdk-aac/aacenc_lib.h>

#include "common/text_utils/zq_string_utils.h"
#include "media/audio/aac/aac_interface.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// The only input rate the HE-AAC path accepts: encoder_init asserts that the descriptor's rate
// equals it and then hands this constant, not the struct field, to the library.
const int k_he_aac_sample_rate = 88200;

// Turns the handle kept in the struct back into the library's handle type; encoder_init stores it
// through the reverse cast, so the two always name the same instance.
HANDLE_AACENCODER lib(aac_encoder_t* enc)
{
    return reinterpret_cast<HANDLE_AACENCODER>(enc->hAacEncoder);
}

// Sets one library parameter and asserts that the library accepted it, with the given text. It
// reads a local named h, so it works only inside a function that has the open handle under that
// name.
#define AAC_SET(param, value, text) \
    zq_media_assertf(AACENC_OK == aacEncoder_SetParam(h, param, UINT(value)), text)

// Opens a fresh library instance and configures it from the struct. The HE-AAC branch fixes AOT 5,
// SBR on, a 1024-sample core granule and LATM. The other branch takes AOT, granule and transport
// from the struct and, for rud, leaves out every LATM-only setting. Clearing reinit afterwards
// marks the instance as current for zq_aac_encode_internal.
void encoder_init(aac_encoder_t* enc)
{
    HANDLE_AACENCODER h = nullptr;
    // Module mask 0 requests every library module. The channel limit is the current channel count,
    // so a later change of channels needs a new instance, not just new parameters.
    zq_media_assertf(AACENC_OK == aacEncOpen(&h, 0, UINT(enc->channels)),
                     "AACENC_OK == aacEncOpen(&enc->hAacEncoder, 0, enc->channels)");
    enc->hAacEncoder = reinterpret_cast<AACENCODER*>(h);
    // Mode 1 is mono. Every other count, including the 3 or 4 channels that zq_aac_encode_frame
    // may pass through, is configured as mode 2.
    const int mode = enc->channels == 1 ? 1 : 2;
    if (enc->he_aac) {
        zq_media_assertf(enc->sample_rate == k_he_aac_sample_rate, "enc->sample_rate==AAC_SAMPLE_RATE");
        AAC_SET(AACENC_AOT, 5, "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_AOT, enc->aot)");
        AAC_SET(AACENC_BITRATEMODE, 0, "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_BITRATEMODE, 0)");
        AAC_SET(AACENC_BITRATE, enc->bit_rate,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_BITRATE, enc->bit_rate)");
        AAC_SET(AACENC_SBR_MODE, 1, "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_SBR_MODE, 1)");
        AAC_SET(AACENC_SAMPLERATE, k_he_aac_sample_rate,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_SAMPLERATE, enc->sample_rate)");
        // With SBR, the 1024-sample core frame stands for 2048 input samples. That is why
        // zq_aac_encode_internal feeds 2048 samples per granule on this path.
        AAC_SET(AACENC_GRANULE_LENGTH, 1024,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_GRANULE_LENGTH, 1024)");
        AAC_SET(AACENC_TRANSMUX, TT_MP4_LATM_MCP1,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_TRANSMUX, TT_MP4_LATM_MCP1)");
        AAC_SET(AACENC_CHANNELMODE, mode,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_CHANNELMODE, mode)");
        // The in-band configuration is repeated every 10 LATM frames, so a receiver that joins
        // late can configure itself after at most that many frames.
        AAC_SET(AACENC_HEADER_PERIOD, 10,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_HEADER_PERIOD, 10)");
        // Subframes per LATM frame follow the packet duration with integer division: 20 ms gives 2
        // and 32 ms gives 3.
        AAC_SET(AACENC_TPSUBFRAMES, enc->frame_size_ms / 10,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_TPSUBFRAMES, enc->frame_size_ms/10)");
    } else {
        AAC_SET(AACENC_AOT, enc->aot, "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_AOT, enc->aot)");
        AAC_SET(AACENC_BITRATEMODE, 0, "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_BITRATEMODE, 0)");
        AAC_SET(AACENC_BITRATE, enc->bit_rate,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_BITRATE, enc->bit_rate)");
        AAC_SET(AACENC_SBR_MODE, 0, "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_SBR_MODE, 0)");
        AAC_SET(AACENC_SAMPLERATE, enc->sample_rate,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_SAMPLERATE, enc->sample_rate)");
        AAC_SET(AACENC_GRANULE_LENGTH, enc->frame_size,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_GRANULE_LENGTH, enc->frame_size)");
        // In rud form the library emits bare access units. zq_aac_encode_internal then adds the
        // AU-header section itself.
        AAC_SET(AACENC_TRANSMUX, enc->rud ? TT_MP4_RAW : TT_MP4_LATM_MCP1,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_TRANSMUX, transport)");
        AAC_SET(AACENC_CHANNELMODE, mode,
                "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_CHANNELMODE, mode)");
        if (!enc->rud) {
            AAC_SET(AACENC_HEADER_PERIOD, 10,
                    "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_HEADER_PERIOD, 10)");
            // AAC-LC at 32 ms keeps the library's default subframe count instead of 32/10 = 3. The
            // 32k LATM test expects one subframe per LATM frame.
            if (!(enc->aot == 2 && enc->frame_size_ms == 32))
                AAC_SET(AACENC_TPSUBFRAMES, enc->frame_size_ms / 10,
                        "AACENC_OK == aacEncoder_SetParam(enc->hAacEncoder, AACENC_TPSUBFRAMES, "
                        "enc->frame_size_ms/10)");
        }
    }
    // An encode call with every argument null makes the library apply the parameters set above. A
    // combination it refuses fails here instead of on the first real granule.
    zq_media_assertf(AACENC_OK == aacEncEncode(h, nullptr, nullptr, nullptr, nullptr),
                     "AACENC_OK == aacEncEncode(enc->hAacEncoder, NULL, NULL, NULL, NULL)");
    enc->reinit = false;
}

// Shared by destroy and by the reinit path. Nulling the pointer lets a second close pass
// harmlessly.
void encoder_close(aac_encoder_t* enc)
{
    HANDLE_AACENCODER h = lib(enc);
    if (h != nullptr)
        aacEncClose(&h);
    enc->hAacEncoder = nullptr;
}

// Allocates a zeroed encoder, so name and frame_context start empty, and opens the library at
// once. Channels start at 1 whatever the descriptor says; multichannel only records whether 3- or
// 4-channel frames may later pass through unmixed.
aac_encoder_t* encoder_new(const audio_codec_info_t* info, int aot, bool rud, bool he_aac)
{
    // The library must be started process-wide before the first open.
    zq_aac_library_start();
    aac_encoder_t* enc = static_cast<aac_encoder_t*>(calloc(1, sizeof(aac_encoder_t)));
    zq_media_assertf(enc != 0, "enc!=0");
    enc->multichannel = info->max_channels > 1;
    enc->sample_rate = int32_t(info->sample_rate);
    enc->bit_rate = int32_t(info->bit_rate);
    enc->channels = 1;
    enc->aot = aot;
    enc->frame_size_ms = int32_t(info->frame_size_ms);
    // The granule is 1024 for AOT 2 and 5, and 480 for LD, ELD and rud.
    enc->frame_size = aot == 2 || aot == 5 ? 1024 : 480;
    enc->rud = rud;
    enc->he_aac = he_aac;
    encoder_init(enc);
    return enc;
}

// One granule in, whatever the library produced out.
AACENC_ERROR encode_granule(aac_encoder_t* enc, const int16_t* samples, int num_samples, uint8_t* out, int out_bytes,
                            int* consumed_samples, int* produced_bytes)
{
    void* in_ptr[1] = {const_cast<int16_t*>(samples)};
    INT in_ids[1] = {IN_AUDIO_DATA};
    // Sizes are in bytes, while numInSamples below counts int16 samples over all interleaved
    // channels. For example, 2 channels of 480 samples give 960 samples and 1920 bytes.
    INT in_sizes[1] = {num_samples * 2};
    INT in_el_sizes[1] = {2};
    AACENC_BufDesc in_desc = {1, in_ptr, in_ids, in_sizes, in_el_sizes};
    void* out_ptr[1] = {out};
    INT out_ids[1] = {OUT_BITSTREAM_DATA};
    INT out_sizes[1] = {out_bytes};
    INT out_el_sizes[1] = {1};
    AACENC_BufDesc out_desc = {1, out_ptr, out_ids, out_sizes, out_el_sizes};
    AACENC_InArgs in_args = {};
    in_args.numInSamples = num_samples;
    AACENC_OutArgs out_args = {};
    // The library may hold input back and emit nothing for a call. Both counts are copied out
    // whatever err is.
    const AACENC_ERROR err = aacEncEncode(lib(enc), &in_desc, &out_desc, &in_args, &out_args);
    *consumed_samples = out_args.numInSamples;
    *produced_bytes = out_args.numOutBytes;
    return err;
}

} // namespace

// Maps a codec name to an AOT and transport, and returns null for any other name. aac_lc and
// aac_lc_latm32k share AOT 2 and differ only through descriptor values such as frame_size_ms.
void* zq_aac_encoder_create(const audio_codec_info_t* info)
{
    if (info == nullptr || info->name == nullptr)
        return nullptr;
    const char* n = info->name;
    if (strcmp(n, "aac_lc") == 0 || strcmp(n, "aac_lc_latm32k") == 0)
        return encoder_new(info, 2, false, false);
    if (strcmp(n, "aac_ld") == 0)
        return encoder_new(info, 23, false, false);
    if (strcmp(n, "aac_eld") == 0)
        return encoder_new(info, 39, false, false);
    if (strcmp(n, "aac_rud") == 0)
        return encoder_new(info, 23, true, false);
    return nullptr;
}

// Accepts the single name he_aac.
void* zq_he_aac_encoder_create(const audio_codec_info_t* info)
{
    if (info == nullptr || info->name == nullptr || strcmp(info->name, "he_aac") != 0)
        return nullptr;
    return encoder_new(info, 5, false, true);
}

void zq_aac_encoder_destroy(void* context)
{
    aac_encoder_t* enc = static_cast<aac_encoder_t*>(context);
    if (enc == nullptr)
        return;
    encoder_close(enc);
    free(enc);
}

// Only the name and the frame context are taken from a control block; every other request in it is
// ignored.
void zq_aac_encoder_control(void* context, audio_codec_control_t* c)
{
    aac_encoder_t* enc = static_cast<aac_encoder_t*>(context);
    if (c->set_name && c->name != nullptr)
        zq_string_copy(enc->name, sizeof(enc->name), c->name);
    if (c->set_frame_context)
        enc->frame_context = c->frame_context;
}

// Encodes as many whole granules as the input holds and appends the output of each, so out_used is
// the sum of the library's byte counts plus any header. in_used is in bytes. A channel count that
// differs from the open instance, or an error on the previous call, rebuilds the encoder first.
void zq_aac_encode_internal(aac_encoder_t* enc, const int16_t* samples, int bytes, int* in_used, int channels,
                            uint8_t* out, int out_bytes, int* out_used)
{
    *in_used = 0;
    *out_used = 0;
    // The instance was opened for a fixed channel count, so a change can only be met by reopening
    // it.
    if (channels != enc->channels) {
        enc->channels = channels;
        enc->reinit = true;
    }
    if (enc->reinit) {
        printf("AAC encoder reset br %d sr %d aot %d rud %d fs %d ch %d\n", enc->bit_rate, enc->sample_rate,
               enc->aot, enc->rud ? 1 : 0, enc->frame_size_ms, enc->channels);
        encoder_close(enc);
        encoder_init(enc);
    }
    // HE-AAC input granules are 2048 samples, twice the core frame. The other forms use
    // frame_size, as set from the AOT.
    const int granule = enc->he_aac ? 2048 : enc->frame_size;
    // Input bytes per granule: mono LC gives 1 * 1024 * 2 = 2048, and mono LD gives 960.
    const int frame_bytes = channels * granule * 2;
    int consumed = 0;
    int produced = 0;
    int header = 0;
    if (enc->rud) {
        // A rud payload always carries exactly two units, so less than two granules of input is
        // refused with both counts left at 0. For mono 480-sample granules that threshold is 1920
        // bytes.
        if (bytes < 2 * frame_bytes || out_bytes < 32) {
            printf("RUD encode: bad input data\n");
            return;
        }
        // The first two bytes give the AU-header section length in bits: 32 means two 16-bit
        // headers. Bytes 2 to 5 are filled per unit below, and the access units start at offset 6.
        out[0] = 0;
        out[1] = 32;
        header = 6;
    }
    int units = 0;
    while (bytes - consumed >= frame_bytes) {
        int used_samples = 0;
        int written = 0;
        // The byte offset is halved to index int16 samples. Each unit is written after the header
        // and the earlier units, into the space that remains.
        const AACENC_ERROR err =
            encode_granule(enc, samples + consumed / 2, channels * granule, out + header + produced,
                           out_bytes - header - produced, &used_samples, &written);
        if (err != AACENC_OK) {
            printf("AAC encoder error 0x%x\n", unsigned(err));
            // Output produced before the error is still reported, and the next call starts from a
            // fresh instance.
            enc->reinit = true;
            break;
        }
        // Consumption comes from the library's own sample count, not from the granule size
        // requested.
        consumed += used_samples * 2;
        produced += written;
        if (enc->rud) {
            // Each AU header holds a 13-bit size and a 3-bit index of 0. For example, 100 bytes
            // becomes 800 = 0x0320, written as 0x03, 0x20.
            out[2 + 2 * units] = uint8_t((written << 3) >> 8);
            out[3 + 2 * units] = uint8_t((written << 3) & 0xf8);
            units++;
            // Stopping at two units keeps the payload in step with its two headers; any further
            // input is left unconsumed for the caller.
            if (units == 2)
                break;
        }
        // If the library takes no input, the loop would make no progress, so it ends.
        if (used_samples == 0)
            break;
    }
    *in_used = consumed;
    *out_used = produced + header;
}

// The byte-buffer entry point treats its input as mono 16-bit samples.
static void aac_encoder_process(void* context, const void* in, int bytes, int* in_used, void* out, int out_bytes,
                                int* out_used)
{
    zq_aac_encode_internal(static_cast<aac_encoder_t*>(context), static_cast<const int16_t*>(in), bytes, in_used, 1,
                           static_cast<uint8_t*>(out), out_bytes, out_used);
}

// S16 frames that are mono, or that have 3 or 4 channels on a multichannel descriptor, are encoded
// as they stand. Every other frame is converted first.
void zq_aac_encode_frame(void* context, audioframe_t* frame, uint8_t* out, int out_size, int* out_used)
{
    aac_encoder_t* enc = static_cast<aac_encoder_t*>(context);
    const int channels = audio_sample_num_channels(frame->sample_type);
    const int n = frame->num_samples;
    int used = 0;
    if (audio_sample_is_s16_type(frame->sample_type) &&
        (channels == 1 || (enc->multichannel && (channels == 3 || channels == 4)))) {
        zq_aac_encode_internal(enc, audioframe_s16(frame), n * channels * 2, &used, channels, out, out_size,
                               out_used);
        return;
    }
    // Stereo, or anything when the codec is mono: mix down first.
    audioframe_t* mono = audioframe_convert(frame, AS_S16, nullptr);
    // The converted frame is encoded as one channel of n samples, and its consumed count stays
    // local.
    zq_aac_encode_internal(enc, audioframe_s16(mono), n * 2, &used, 1, out, out_size, out_used);
    audioframe_destroy(mono);
}

// The name list holds the five names that zq_aac_encoder_create accepts.
const audio_codec_fns_t aac_audio_encoder_fns = {
    zq_aac_encoder_create, zq_aac_encoder_destroy, aac_encoder_process, zq_aac_encoder_control, nullptr,
    zq_aac_encode_frame,   "aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k",
};

const audio_codec_fns_t he_aac_audio_encoder_fns = {
    zq_he_aac_encoder_create, zq_aac_encoder_destroy, aac_encoder_process, zq_aac_encoder_control, nullptr,
    zq_aac_encode_frame,      "he_aac",
};
