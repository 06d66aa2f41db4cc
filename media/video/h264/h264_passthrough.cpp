// Forwarding of received H.264 payloads through the encoder's packetiser.
#include "media/video/h264/h264_passthrough.h"

#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_param_sets.h"
#include "media/video/video_passthrough/video_passthrough.h"

// Read by the passthrough step in h264_passthrough_try.cpp with a relaxed atomic load before any
// received frame is forwarded.
bool encoded_video_forward_enable = true;

namespace {

// NAL unit types, compared against the low five bits of the first payload byte.
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalDropped = 30;

void trace(const h264_encoder* enc, const char* format)
{
    if (enc->trace.log != nullptr)
        enc->trace.log(enc->trace.word0, enc->trace.word1, format, enc->name);
}

// The first byte goes as the NAL header and the rest as slice bytes, so length must be at least 1;
// callers pass only positive lengths, SEI of two or more bytes and STAP units of two or more
// bytes.
void forward_nal(h264_encoder* enc, const uint8_t* payload, int length, bool marker)
{
    // The received bytes are escaped already.
    h264_encoder_output_slice_bytes(enc, payload[0], payload + 1, length - 1, marker, false);
}

void forward_stap(h264_encoder* enc, const uint8_t* payload, int length, uint32_t time, bool marker)
{
    // Units follow the one-byte STAP-A header, each behind a two-byte big-endian size. Example:
    // length 12 with a first unit of size 4 at bytes 3–6 moves at to 7; the next size sits at 7–8
    // and a 3-byte unit at 9–11 ends exactly at 12.
    int at = 1;
    while (at + 2 <= length) {
        const int size = (payload[at] << 8) | payload[at + 1];
        const int unit = at + 2;
        if (unit + size > length) {
            trace(enc, "%s passthrough found too long STAP NALU");
            h264_encoder_internal_error(enc, H264_ERR_PT_TOO_LONG_STAP);
            return;
        }
        if (size > 0 && (payload[unit] & 0x1f) == kNalFuA) {
            // A fragment cannot be aggregated: what follows is sent as one payload.
            trace(enc, "%s passthrough found fu-a in stap");
            h264_encoder_internal_error(enc, H264_ERR_PT_FUA_IN_STAP);
            h264_encoder_forward_payload(enc, payload + unit, length - unit, time, marker);
            return;
        }
        // A unit is last when fewer than two bytes follow it, so no further size can fit; only
        // then does it carry the received marker. Units of one byte or less are skipped.
        const bool last = unit + size + 2 > length;
        if (size > 1)
            h264_encoder_forward_payload(enc, payload + unit, size, time, marker && last);
        at = unit + size;
    }
}

} // namespace

uint8_t h264_encoder_allow_passthrough(const h264_encoder* enc, uint32_t* out_flags)
{
    uint32_t flag = 0;
    // Only the first failing check sets its flag, so a missing packet builder together with two
    // temporal layers reports 0x8 alone.
    if (!__atomic_load_n(&encoded_video_passthrough_enable, __ATOMIC_RELAXED) || enc->param.allow_passthrough == 0)
        flag = 0x1;
    else if (enc->param.packet_builder == nullptr)
        flag = 0x8;
    else if (enc->temporal_layers != 1)
        flag = 0x10;
    else if (enc->uc != 0)
        flag = 0x20;
    if (out_flags != nullptr)
        *out_flags = flag;
    return flag == 0 ? enc->param.allow_passthrough : 0;
}

void h264_encoder_forward_payload(h264_encoder* enc, const uint8_t* payload, int length, uint32_t time, bool marker)
{
    if (payload == nullptr || length <= 0)
        return;
    const uint8_t type = payload[0] & 0x1f;
    switch (type) {
    case kNalSei: {
        if (enc->param.allow_passthrough_sei == 0)
            return;
        bool well_formed = true;
        if (length < 2 || is_media_control_sei(payload + 1, length - 1, well_formed) || !well_formed)
            return;
        forward_nal(enc, payload, length, marker);
        return;
    }
    case kNalDropped:
        return;
    case kNalFuA:
        // With mode-1 forwarding the fragment goes out as a whole packet; otherwise it is handed
        // on like any other unit.
        if (enc->param.allow_passthrough_packetization_mode1 != 0)
            h264_encoder_output_passthrough_packet(enc, payload, length, marker);
        else
            forward_nal(enc, payload, length, marker);
        return;
    case kNalStapA:
        forward_stap(enc, payload, length, time, marker);
        return;
    default:
        forward_nal(enc, payload, length, marker);
        return;
    }
}
