// Telephone-event decoder adapter.

#include "media/audio/dtmf/rfc2833.h"

#include <cstdlib>
#include <cstring>

#include "media/media_common/include/media_marker.h"

static_assert(sizeof(rfc2833_event_t) == 24, "the event record is 24 bytes");

namespace {

struct rfc2833_decoder
{
    uint32_t marker;
};

// A null context is ignored. Otherwise the marker is torn down before the memory is freed.
void destroy(void* context)
{
    rfc2833_decoder* dec = static_cast<rfc2833_decoder*>(context);
    if (dec == nullptr)
        return;
    media_marker_destroy(&dec->marker, "rfc2833 decoder");
    free(dec);
}

// Parses the whole input as one event. The record is copied out only when out can hold all 24
// bytes, and otherwise out_used keeps its old value.
void process(void* context, const void* in, int bytes, int* /*in_used*/, void* out, int out_size, int* out_used)
{
    rfc2833_decoder* dec = static_cast<rfc2833_decoder*>(context);
    media_marker_check(&dec->marker, "rfc2833 decoder");
    rfc2833_event_t event;
    rfc2833_parse_event(static_cast<const uint8_t*>(in), bytes, &event);
    if (out != nullptr && out_size >= int(sizeof(event))) {
        memcpy(out, &event, sizeof(event));
        *out_used = int(sizeof(event));
    }
}

} // namespace

// Clearing the record first is what leaves a short payload with valid 0 and every field 0. Bytes
// past the fourth are not read.
void rfc2833_parse_event(const uint8_t* p, int bytes, rfc2833_event_t* event)
{
    memset(event, 0, sizeof(*event));
    if (p == nullptr || bytes < 4)
        return;
    event->valid = 1;
    event->event = p[0];
    // Bit 7 of byte 1 is the end flag and bits 0–5 are the volume, so bit 6 is not read. Bytes 2
    // and 3 form a big-endian duration.
    event->end = (p[1] >> 7) & 1;
    event->volume = p[1] & 0x3f;
    event->duration = uint16_t((p[2] << 8) | p[3]);
}

// Returns null unless the codec info is named "rfc2833". The marker set here is checked on every
// process call.
void* rfc2833_decoder_create(const audio_codec_info_t* info)
{
    if (info == nullptr || info->name == nullptr || strcmp(info->name, "rfc2833") != 0)
        return nullptr;
    rfc2833_decoder* dec = static_cast<rfc2833_decoder*>(malloc(sizeof(rfc2833_decoder)));
    zq_media_assertf(dec != nullptr, "dec!=0");
    media_marker_init(&dec->marker);
    return dec;
}

// Its names text is "cn": the supported-decoder list ends with it.
const audio_codec_fns_t rfc2833_audio_decoder_fns = {
    rfc2833_decoder_create, destroy, process, nullptr, nullptr, nullptr, "cn",
};
