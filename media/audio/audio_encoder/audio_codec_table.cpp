// Adapter lists, adapter selection and the supported-codec texts.

#include <cstring>

#include "media/audio/audio_encoder/audio_codec.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// Codecs that are not built here: tables with every entry null, kept so the
// selection order stays that of the full system.
const audio_codec_fns_t ipp_audio_decoder_fns = {};
// Each table has every entry null, including create and names. select_adapter therefore never
// picks it and the supported-codec text leaves it out, but it still holds its place in the list.
const audio_codec_fns_t isac_audio_decoder_fns = {};
const audio_codec_fns_t opus_audio_decoder_fns = {};
const audio_codec_fns_t cn_audio_decoder_fns = {};
const audio_codec_fns_t ipp_audio_encoder_fns = {};
const audio_codec_fns_t isac_audio_encoder_fns = {};
const audio_codec_fns_t opus_audio_encoder_fns = {};
const audio_codec_fns_t rfc2833_audio_encoder_fns = {};
const audio_codec_fns_t he_aac_audio_decoder_fns = {};
const audio_codec_fns_t cn_audio_encoder_fns = {};

// Decoders sit at indices 0 to 6, index 7 is a null separator, and the six encoders start at index
// 8. create_encoder and audio_encoder_get_supported_codecs rely on that offset of 8.
const audio_codec_fns_t* const audio_codec_fns_table[14] = {
    &ipp_audio_decoder_fns,   &speex_audio_decoder_fns, &isac_audio_decoder_fns, &aac_audio_decoder_fns,
    &opus_audio_decoder_fns,  &cn_audio_decoder_fns,    &rfc2833_audio_decoder_fns, nullptr,
    &ipp_audio_encoder_fns,   &speex_audio_encoder_fns, &isac_audio_encoder_fns, &aac_audio_encoder_fns,
    &opus_audio_encoder_fns,  &he_aac_audio_encoder_fns,
};

// Names match when both pointers are the same, including both null, or when both are non-null and
// hold the same text. A null name never matches a non-null one. frame_size_ms is compared with ==,
// so a NaN frame size makes a record unequal even to itself.
bool audio_codec_info_equal(const audio_codec_info_t* a, const audio_codec_info_t* b)
{
    const bool names_equal =
        a->name == b->name || (a->name != nullptr && b->name != nullptr && strcmp(a->name, b->name) == 0);
    return names_equal && a->sample_rate == b->sample_rate && a->rtp_clock_rate == b->rtp_clock_rate &&
           a->bit_rate == b->bit_rate && a->frame_size_ms == b->frame_size_ms &&
           a->frames_per_rtp_packet == b->frames_per_rtp_packet && a->reserved_count == b->reserved_count &&
           a->stream_type_index == b->stream_type_index && a->vad_enabled == b->vad_enabled &&
           a->max_channels == b->max_channels && a->marker_on_talkspurt == b->marker_on_talkspurt &&
           a->conceal_with_silence == b->conceal_with_silence;
}

// The index picks one of the three stream kinds defined in the header: media 0, comfort noise 1
// and telephone events 2.
void audio_codec_check_info(const audio_codec_info_t* info)
{
    zq_media_assertf(info->stream_type_index < MAX_AUDIO_STREAM_TYPE,
                     "codec_info->stream_type_index<MAX_AUDIO_STREAM_TYPE");
}

namespace {

// Adapters are tried strictly in list order, and the first whose create returns a non-null context
// wins. Later adapters are never created. *fns is cleared first, so every failure path leaves the
// caller with a null table as well as a null context.
void* select_adapter(const audio_codec_fns_t* const* list, int n, audioframe_context_t* afc,
                     const audio_codec_info_t* info, const audio_codec_fns_t** fns, const char* name, bool decoder,
                     bool rud)
{
    *fns = nullptr;
    if (info == nullptr || info->name == nullptr)
        return nullptr;
    // The assert runs only after the null checks. An info record with a bad stream type index
    // halts the process even if no adapter would have accepted it.
    audio_codec_check_info(info);
    for (int i = 0; i < n; i++) {
        const audio_codec_fns_t* t = list[i];
        if (t == nullptr || t->create == nullptr)
            continue;
        // An adapter declines a codec by returning null. When several libraries accept the same
        // info, the list order alone decides which one serves it.
        void* context = t->create(info);
        if (context == nullptr)
            continue;
        *fns = t;
        if (t->control != nullptr) {
            // Zeroing leaves every other request flag off. The chosen adapter gets exactly one
            // control call carrying the name (when given), the frame context (even a null one)
            // and, for decoders only, the rud mode.
            audio_codec_control_t c = {};
            if (name != nullptr) {
                c.set_name = 1;
                c.name = name;
            }
            c.set_frame_context = 1;
            c.frame_context = afc;
            if (decoder) {
                c.set_rud_mode = 1;
                c.rud_mode = rud ? 1 : 0;
            }
            t->control(context, &c);
        }
        return context;
    }
    return nullptr;
}

// Each adapter's names text is appended followed by a space. For example, two adapters named A and
// B give "A B ". buf[0] is cleared first, so a list with no names yields an empty text.
uint32_t supported(const audio_codec_fns_t* const* list, int n, char* buf, unsigned size)
{
    if (buf != nullptr && size > 0)
        buf[0] = 0;
    uint32_t length = 0;
    for (int i = 0; i < n; i++) {
        if (list[i] == nullptr || list[i]->names == nullptr)
            continue;
        // Once the running length reaches the buffer size, no further names are appended.
        if (length >= size)
            break;
        length += zq_text_append(buf + length, size - length, "%s ", list[i]->names);
    }
    return length;
}

} // namespace

void* create_decoder(audioframe_context_t* afc, const audio_codec_info_t* info, const audio_codec_fns_t** fns,
                     const char* name, bool rud)
{
    return select_adapter(audio_codec_fns_table, AUDIO_CODEC_NUM_DECODERS, afc, info, fns, name, true, rud);
}

void* create_encoder(audioframe_context_t* afc, const audio_codec_info_t* info, const audio_codec_fns_t** fns,
                     const char* name)
{
    // The offset of 8 skips the seven decoders and the null separator.
    return select_adapter(audio_codec_fns_table + 8, AUDIO_CODEC_NUM_ENCODERS, afc, info, fns, name, false, false);
}

uint32_t audio_decoder_get_supported_codecs(char* buf, unsigned size)
{
    return supported(audio_codec_fns_table, AUDIO_CODEC_NUM_DECODERS, buf, size);
}

uint32_t audio_encoder_get_supported_codecs(char* buf, unsigned size)
{
    return supported(audio_codec_fns_table + 8, AUDIO_CODEC_NUM_ENCODERS, buf, size);
}

// Always reports zero bytes; rtv_mem_allocated below does the same.
long webm_mem_allocated()
{
    return 0;
}

long rtv_mem_allocated()
{
    return 0;
}
