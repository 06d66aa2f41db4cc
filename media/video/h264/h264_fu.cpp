/*
 * Reassembles H.264 NAL units that arrive split into RTP FU-A fragments, using one growing buffer.
 * Each call takes one packet. A start fragment rebuilds the NAL header, each continuation must
 * carry the next 16-bit sequence number, and the end fragment publishes the unit through output
 * and output_length. Most breaks abandon the unit and record an error: in decoder_error when
 * important, otherwise in frame_error.
 */
#include "media/video/h264/h264_fu.h"

#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_mem.h"

namespace {

void abandon(h264_decode_fu_state_t* s)
{
    // A length of 0 means no unit is in progress; the buffer is kept for reuse.
    s->length = 0;
    s->important = 0;
}

video_decoder_error_t* slot_for(h264_decode_fu_state_t* s, bool important)
{
    return important ? &s->decoder_error : &s->frame_error;
}

// Begins a unit with the rebuilt NAL header; returns the size it needs.
uint32_t begin_unit(h264_decode_fu_state_t* s, const uint8_t* payload, uint32_t length, uint32_t sequence,
                    bool important)
{
    s->sequence = sequence;
    // The rebuilt header takes the F and NRI bits from the FU indicator and the type from the FU
    // header. The return value counts that byte plus the payload after the two FU bytes, so a
    // 1400-byte packet needs 1399.
    s->fu_a_buffer[0] = uint8_t((payload[0] & 0xE0u) | (payload[1] & 0x1Fu));
    s->length = 1;
    s->important = important ? 1 : 0;
    return 1 + length - 2;
}

bool grow(h264_decode_fu_state_t* s, uint32_t needed)
{
    if (s->capacity >= needed)
        return true;
    uint32_t capacity = s->capacity;
    // Capacity doubles until it covers the need or the next doubling would pass
    // H264_FU_MAX_CAPACITY. For example, 4096 needing 10000 becomes 16384 if the cap allows. The
    // function returns false when the cap is too small.
    while (capacity < needed && capacity * 2 <= H264_FU_MAX_CAPACITY)
        capacity *= 2;
    if (capacity > s->capacity) {
        auto* temp_buf = static_cast<uint8_t*>(h264_dec_mem_alloc(int(capacity)));
        zq_media_assertf(temp_buf != nullptr, "temp_buf!=0");
        memcpy(temp_buf, s->fu_a_buffer, s->length);
        h264_dec_mem_free(s->fu_a_buffer);
        s->fu_a_buffer = temp_buf;
        s->capacity = capacity;
    }
    return s->capacity >= needed;
}

} // namespace

void h264_decode_fu_init(h264_decode_fu_state_t* s) { memset(s, 0, sizeof *s); }

void h264_decode_fu_free(h264_decode_fu_state_t* s)
{
    h264_dec_mem_free(s->fu_a_buffer);
    s->fu_a_buffer = nullptr;
    s->capacity = 0;
    abandon(s);
}

void h264_decode_fu(h264_decode_fu_state_t* s, bool is_fu_a, const uint8_t* payload, uint32_t length,
                    uint32_t sequence, bool important)
{
    // Cleared on every call, so output is valid only after the call that completes a unit.
    s->output_length = 0;
    const bool in_progress = s->length != 0;
    if (!is_fu_a) {
        // A non-FU-A packet ends any open unit, but records an error only for an important one.
        if (in_progress && s->important)
            video_decoder_set_error(&s->decoder_error, VIDEO_DECODER_ERROR_UNTERMINATED_FU_A);
        abandon(s);
        return;
    }
    if (!s->fu_a_buffer) {
        s->fu_a_buffer = static_cast<uint8_t*>(h264_dec_mem_alloc(int(H264_FU_INITIAL_CAPACITY)));
        zq_media_assertf(s->fu_a_buffer != nullptr, "s->fu_a_buffer!=0");
        s->capacity = H264_FU_INITIAL_CAPACITY;
    }
    if (!payload || length < 2) {
        if (in_progress && s->important)
            video_decoder_set_error(&s->decoder_error, VIDEO_DECODER_ERROR_FU_A);
        abandon(s);
        return;
    }
    const bool start = (payload[1] & 0x80u) != 0;
    const bool end = (payload[1] & 0x40u) != 0;
    uint32_t needed;
    // This catches a start fragment while a unit is open, or a continuation with none open; an
    // important unit on either side sends the error to decoder_error.
    if (start != !in_progress) {
        video_decoder_set_error(slot_for(s, s->important || important), VIDEO_DECODER_ERROR_BAD_FU_A_START);
        abandon(s);
        if (!start)
            return;
        // A start fragment is a whole new unit: begin it rather than lose it
        // along with the one that never ended.
        needed = begin_unit(s, payload, length, sequence, important);
    } else if (!start) {
        // Sequence numbers wrap at 16 bits: after 65535 the expected number is 0.
        if (((s->sequence + 1) & 0xffffu) != (sequence & 0xffffu)) {
            video_decoder_set_error(slot_for(s, s->important || important), VIDEO_DECODER_ERROR_FU_A_DROPPED_PACKET);
            abandon(s);
            return;
        }
        s->sequence = sequence;
        needed = s->length + length - 2;
    } else {
        needed = begin_unit(s, payload, length, sequence, important);
    }
    if (!grow(s, needed)) {
        video_decoder_set_error(slot_for(s, s->important), VIDEO_DECODER_ERROR_FU_A_BUFFER_OVERFLOW);
        abandon(s);
        return;
    }
    memcpy(s->fu_a_buffer + s->length, payload + 2, length - 2);
    s->length += length - 2;
    if (end) {
        // output points into the reassembly buffer, so it must be consumed before the next
        // fragment overwrites it or growth frees it.
        s->output = s->fu_a_buffer;
        s->output_length = s->length;
        abandon(s);
    }
}
