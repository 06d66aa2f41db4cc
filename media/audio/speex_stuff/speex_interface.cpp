// Speex decoder and encoder adapters: one Speex frame per call.

#include "media/audio/speex_stuff/speex_interface.h"

#include <cstdlib>
#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Only the three Speex names are accepted, and for any other descriptor both create functions
// return null.
bool speex_name(const audio_codec_info_t* info)
{
    return info != nullptr && info->name != nullptr &&
           (strcmp(info->name, "speex_nb") == 0 || strcmp(info->name, "speex_wb") == 0 ||
            strcmp(info->name, "speex_uwb") == 0);
}

// Maps the sample rate to a library mode: 8000, 16000 and 32000 Hz give narrowband, wideband and
// ultra-wideband, and any other rate fails the assertion.
const SpeexMode* speex_mode(uint32_t sample_rate)
{
    int modeID = -1;
    if (sample_rate == 8000)
        modeID = SPEEX_MODEID_NB;
    else if (sample_rate == 16000)
        modeID = SPEEX_MODEID_WB;
    else if (sample_rate == 32000)
        modeID = SPEEX_MODEID_UWB;
    zq_media_assertf(modeID != -1, "modeID!=-1");
    return speex_lib_get_mode(modeID);
}

void decoder_destroy(void* context)
{
    speex_codec_t* dec = static_cast<speex_codec_t*>(context);
    if (dec == nullptr)
        return;
    speex_bits_destroy(&dec->bits);
    speex_decoder_destroy(dec->state);
    free(dec);
}

void decoder_process(void* context, const void* in, int bytes, int* in_used, void* out, int out_bytes, int* out_used)
{
    // The outputs are cleared first, so every early return reports nothing consumed and nothing
    // produced.
    speex_codec_t* dec = static_cast<speex_codec_t*>(context);
    *out_used = 0;
    if (in_used != nullptr)
        *in_used = 0;
    // The output buffer must hold one whole frame of 16-bit samples, for example 640 bytes for a
    // 320-sample frame.
    if (out_bytes < dec->frame_size * 2)
        return;
    int result;
    if (in != nullptr && bytes > 0) {
        speex_bits_read_from(&dec->bits, static_cast<const char*>(in), bytes);
        result = speex_decode_int(dec->state, &dec->bits, static_cast<spx_int16_t*>(out));
    } else {
        result = speex_decode_int(dec->state, nullptr, static_cast<spx_int16_t*>(out));
    }
    if (result != 0)
        return;
    // The input used is reported as the frame size in samples, while the output is reported in
    // bytes.
    if (in_used != nullptr)
        *in_used = dec->frame_size;
    *out_used = dec->frame_size * 2;
}

void encoder_destroy(void* context)
{
    speex_codec_t* enc = static_cast<speex_codec_t*>(context);
    if (enc == nullptr)
        return;
    speex_bits_destroy(&enc->bits);
    speex_encoder_destroy(enc->state);
    free(enc);
}

void encoder_process(void* context, const void* in, int bytes, int* in_used, void* out, int out_bytes, int* out_used)
{
    speex_codec_t* enc = static_cast<speex_codec_t*>(context);
    *out_used = 0;
    *in_used = 0;
    // Input shorter than one frame of 16-bit samples is left untouched.
    if (bytes < enc->frame_size * 2)
        return;
    // The library's input is not const, although it does not change it.
    spx_int16_t frame[640];
    // Exactly one frame is copied, so any input past frame_size * 2 bytes is ignored.
    memcpy(frame, in, size_t(enc->frame_size) * 2);
    // Bits are written only when the library reports the frame as one to send, with a terminator
    // added first and at most out_bytes copied.
    if (speex_encode_int(enc->state, frame, &enc->bits) != 0) {
        speex_bits_insert_terminator(&enc->bits);
        *out_used = speex_bits_write(&enc->bits, static_cast<char*>(out), out_bytes);
    }
    // Resetting the bits after every call keeps each packet to a single frame.
    speex_bits_reset(&enc->bits);
    *in_used = enc->frame_size * 2;
}

void encoder_control(void* context, audio_codec_control_t* c)
{
    speex_codec_t* enc = static_cast<speex_codec_t*>(context);
    if (c->set_packet_loss) {
        int percent = zq_speex_loss_percent(c->packet_loss);
        speex_encoder_ctl(enc->state, SPEEX_SET_PLC_TUNING, &percent);
    }
}

} // namespace

// Rounds a 0..255 hint to a percentage. For example, 128 gives (12800 + 128) / 256 = 50 and 255
// gives 100, while 256 and 257 also round to 100 and hints of 258 and above give 100 directly.
int zq_speex_loss_percent(unsigned packet_loss)
{
    return packet_loss < 258 ? int((packet_loss * 100 + 128) / 256) : 100;
}

void* zq_speex_decoder_create(const audio_codec_info_t* info)
{
    if (!speex_name(info))
        return nullptr;
    const SpeexMode* mode = speex_mode(info->sample_rate);
    speex_codec_t* dec = static_cast<speex_codec_t*>(calloc(1, sizeof(speex_codec_t)));
    zq_media_assertf(dec != 0, "dec!=0");
    dec->state = speex_decoder_init(mode);
    // The frame size is read back from the library, and process uses it to check buffer sizes.
    speex_decoder_ctl(dec->state, SPEEX_GET_FRAME_SIZE, &dec->frame_size);
    int rate = int(info->sample_rate);
    speex_decoder_ctl(dec->state, SPEEX_SET_SAMPLING_RATE, &rate);
    int enhance = 1;
    speex_decoder_ctl(dec->state, SPEEX_SET_ENH, &enhance);
    speex_bits_init(&dec->bits);
    return dec;
}

void* zq_speex_encoder_create(const audio_codec_info_t* info)
{
    if (!speex_name(info))
        return nullptr;
    const SpeexMode* mode = speex_mode(info->sample_rate);
    speex_codec_t* enc = static_cast<speex_codec_t*>(calloc(1, sizeof(speex_codec_t)));
    zq_media_assertf(enc != 0, "enc!=0");
    enc->state = speex_encoder_init(mode);
    // Complexity 3 and quality 8 are set first, and a bit rate overrides the quality's rate only
    // when it lies within 8000..80000.
    int value = 3;
    speex_encoder_ctl(enc->state, SPEEX_SET_COMPLEXITY, &value);
    value = int(info->sample_rate);
    speex_encoder_ctl(enc->state, SPEEX_SET_SAMPLING_RATE, &value);
    value = 8;
    speex_encoder_ctl(enc->state, SPEEX_SET_QUALITY, &value);
    if (info->bit_rate >= 8000 && info->bit_rate <= 80000) {
        value = int(info->bit_rate);
        speex_encoder_ctl(enc->state, SPEEX_SET_BITRATE, &value);
    }
    // Voice activity detection and discontinuous transmission are both switched off.
    value = 0;
    speex_encoder_ctl(enc->state, SPEEX_SET_VAD, &value);
    value = 0;
    speex_encoder_ctl(enc->state, SPEEX_SET_DTX, &value);
    speex_encoder_ctl(enc->state, SPEEX_GET_FRAME_SIZE, &enc->frame_size);
    speex_bits_init(&enc->bits);
    return enc;
}

const audio_codec_fns_t speex_audio_decoder_fns = {
    zq_speex_decoder_create, decoder_destroy, decoder_process, nullptr, nullptr, nullptr,
    "speex_nb speex_wb speex_uwb",
};

// Unlike the decoder table, this one puts encoder_control in the fourth slot; in both tables the
// last field lists the names served.
const audio_codec_fns_t speex_audio_encoder_fns = {
    zq_speex_encoder_create, encoder_destroy, encoder_process, encoder_control, nullptr, nullptr,
    "speex_nb speex_wb speex_uwb",
};
