/*
 * Turns the encoder's finished NAL units into output. Without a packet builder, each unit gets a
 * start code in annexb_buf and goes at once to the output callback. With a packet builder, units
 * are stored in p_buf as length-prefixed records, and h264_encoder_try_flush_pbuf walks them with
 * the frag_context_t state machine (idle, unit ready, FU-A, STAP-A). That walk writes single,
 * aggregated or fragmented payloads into packets the builder opens. h264_encoder_end_packet closes
 * packets and, at a frame's end, reports the frame through h264_encoder_do_output_callback unless
 * forwarding or a held end record stops it. FEC marking and rate-control bit counts are updated
 * along the way, and passthrough packets skip p_buf and go to the builder whole.
 */
#include "media/video/h264/h264_encoder_output.h"

#include <algorithm>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_rpb.h"

namespace {

// Set while a received frame's packet is forwarded.
thread_local bool g_forwarding = false;

constexpr int kLogVideo = 4;
constexpr int kLogError = 4;
constexpr uint8_t kPacsiCounterId[16] = {0x05, 0xfb, 0xc6, 0xb9, 0x5a, 0x80, 0x40, 0xe5,
                                         0xa2, 0x2a, 0xab, 0x40, 0x20, 0x26, 0x7e, 0x26};

// Reads the 4-byte big-endian length that append_to_pbuf puts in front of each stored unit.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Room for n payload bytes with emulation prevention and some slack.
int64_t worst_case(int n)
{
    // Covers one escape byte per two input bytes plus fixed slack, e.g. n = 1000 gives 1000 + 500
    // + 2047 = 3547 bytes.
    return int64_t(n) + n / 2 + 2047;
}

// Output buffers come from the codec's block allocator, whose blocks are at
// most 1 MB: a buffer doubles from 133120 bytes up to 532480 at most.
constexpr int64_t kLargestBuffer = int64_t(H264_ENCODER_OUTPUT_BUFFER_SIZE) * 4;

// Rejects a unit whose worst case, added to the bytes already stored, would reach the largest
// buffer, and reports a packet-size error. For example, n = 200000 at through 0 needs 302047 <
// 532480 and fits.
bool unit_fits(h264_encoder* enc, int64_t through, int n)
{
    if (through + worst_case(n) < kLargestBuffer)
        return true;
    zq_media_logf(kLogVideo, kLogError, "%s NAL unit of %d bytes does not fit the output buffer", enc->name, n);
    h264_encoder_internal_error(enc, H264_ERR_PACKET_SIZE);
    return false;
}

// Writes one Annex B unit from the start of annexb_buf, so earlier contents are not kept and need
// not be copied when the buffer grows.
void output_annexb(h264_encoder* enc, uint8_t nal_header, const uint8_t* bytes, int n, bool emulation)
{
    if (!unit_fits(enc, 0, n))
        return;
    // Grows by doubling from the current size. For example, n = 200000 needs more than 302047
    // bytes: 133120 becomes 266240 and then 532480.
    if (enc->annexb_buf == nullptr || enc->annexb_size <= worst_case(n)) {
        int size = enc->annexb_buf == nullptr ? H264_ENCODER_OUTPUT_BUFFER_SIZE : enc->annexb_size;
        while (size <= worst_case(n))
            size *= 2;
        auto* buffer = static_cast<uint8_t*>(h264_enc_mem_alloc(size));
        zq_media_assertf(buffer != 0, "annexb_buf!=0");
        h264_encoder_initialize_memory(enc, buffer, size);
        h264_enc_mem_free(enc->annexb_buf);
        enc->annexb_buf = buffer;
        enc->annexb_size = size;
    }
    uint8_t* out = enc->annexb_buf;
    // Four-byte start code followed by the NAL header byte, so the payload starts at offset 5.
    out[0] = 0, out[1] = 0, out[2] = 0, out[3] = 1, out[4] = nal_header;
    int length = 5;
    if (emulation) {
        length += h264_encoder_emulation_prevention(bytes, n, out + 5);
    } else if (n > 0) {
        memcpy(out + 5, bytes, size_t(n));
        length += n;
    }
    // Four 0xff bytes follow the unit but are not counted in its length; the slack in worst_case
    // leaves room for them.
    memset(out + length, 0xff, 4);
    // Rate control is charged for the whole unit, start code included.
    h264_encoder_ratecontrol_record_frame_bits(enc->ratecontrol, 8.0 * length);
    h264_encoder_do_output_callback(enc, out, length, nullptr);
}

// Stores a unit in p_buf as a 4-byte big-endian length, the NAL header and the payload. The length
// counts header plus payload, so n = 10 with no escapes stores 11 and advances p_buf_through by
// 15.
bool append_to_pbuf(h264_encoder* enc, uint8_t nal_header, const uint8_t* bytes, int n, bool emulation)
{
    zq_media_assertf(n >= 0, "n>=0");
    if (!unit_fits(enc, enc->p_buf_through, n))
        return false;
    if (enc->p_buf == nullptr) {
        enc->p_buf = static_cast<uint8_t*>(h264_enc_mem_alloc(H264_ENCODER_OUTPUT_BUFFER_SIZE));
        zq_media_assertf(enc->p_buf != 0, "p_buf!=0");
        enc->p_buf_size = H264_ENCODER_OUTPUT_BUFFER_SIZE;
        enc->p_buf_through = 0;
        h264_encoder_initialize_memory(enc, enc->p_buf, enc->p_buf_size);
    }
    // Doubles until the unit fits, keeping the bytes already stored. Because unit_fits ran first,
    // the size stops at 532480 at most.
    while (int64_t(enc->p_buf_through) + worst_case(n) >= enc->p_buf_size) {
        zq_printf("h264_encoder: pbuf overflow through=%d n=%d\n", enc->p_buf_through, n);
        const int size = enc->p_buf_size * 2;
        auto* buffer = static_cast<uint8_t*>(h264_enc_mem_alloc(size));
        zq_media_assertf(buffer != 0, "p_buf!=0");
        memcpy(buffer, enc->p_buf, size_t(enc->p_buf_through));
        h264_enc_mem_free(enc->p_buf);
        enc->p_buf = buffer;
        enc->p_buf_size = size;
    }
    uint8_t* unit = enc->p_buf + enc->p_buf_through;
    unit[4] = nal_header;
    int length = 1;
    if (emulation) {
        length += h264_encoder_emulation_prevention(bytes, n, unit + 5);
        // Records how many escape bytes were added; the MTU error message in case 1 prints this.
        enc->emulation_bytes = uint16_t(length - 1 - n);
    } else {
        if (n > 0)
            memcpy(unit + 5, bytes, size_t(n));
        length += n;
        enc->emulation_bytes = 0;
    }
    const int through = enc->p_buf_through + 4 + length;
    zq_media_assertf(through <= enc->p_buf_size, "tthrough<=enc->p_buf_size");
    // The length prefix is filled in only after escaping, when the real size is known.
    unit[0] = uint8_t(length >> 24), unit[1] = uint8_t(length >> 16), unit[2] = uint8_t(length >> 8);
    unit[3] = uint8_t(length);
    enc->p_buf_through = through;
    h264_encoder_ratecontrol_record_frame_bits(enc->ratecontrol, 8.0 * length);
    return true;
}

// The packet builder's open packet (opened when needed) and its target room.
int open_target_room(rtp_packet_builder_t* pb)
{
    rtp_packet_data(pb, 0);
    return rtp_packet_target_bytes_left(pb);
}

void put(rtp_packet_builder_t* pb, const uint8_t* bytes, int n)
{
    if (n <= 0)
        return;
    memcpy(rtp_packet_data(pb, n), bytes, size_t(n));
    rtp_packet_bytes_written(pb, n);
}

void put_byte(rtp_packet_builder_t* pb, uint8_t b)
{
    put(pb, &b, 1);
}

// STAP-A carries each unit's size as a 16-bit big-endian field, hence the 65535 limit.
void put_length16(rtp_packet_builder_t* pb, int length)
{
    zq_media_assertf(length <= 65535, "stap length %d", length);
    const uint8_t b[2] = {uint8_t(length >> 8), uint8_t(length)};
    put(pb, b, 2);
}

} // namespace

// After two zero bytes, any byte from 0 to 3 gets a 0x03 in front of it and the zero count
// restarts. For example, 00 00 01 becomes 00 00 03 01, and 00 00 00 00 becomes 00 00 03 00 00.
int h264_encoder_emulation_prevention(const uint8_t* in, int n, uint8_t* out)
{
    int zeros = 0;
    int j = 0;
    const int max_extra_bytes = n / 2 + 1;
    int extra_bytes = 0;
    for (int i = 0; i < n; i++) {
        if (zeros >= 2 && in[i] <= 3) {
            out[j++] = 3;
            zeros = 0;
            extra_bytes++;
            zq_media_assertf(extra_bytes < max_extra_bytes, "extra_bytes<max_extra_bytes");
        }
        out[j++] = in[i];
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    return j;
}

void h264_encoder_initialize_memory(h264_encoder* enc, void* buffer, int length)
{
    zq_media_environment_initialize_memory(enc->param.media_environment, buffer, length);
}

void h264_encoder_frame_permissions(const h264_encoder* enc, h264_encoder_frame* frame)
{
    // STAP-A is allowed by a nonzero packetization mode, a remote hello or uc. FU-A is allowed by
    // a nonzero mode or by both sides having FRAG, while ending a STAP-A with a fragment needs
    // FRAG on both sides.
    const bool remote_hello = (enc->remote_features & MEDIA_CONTROL_FEATURE_HLLO) != 0;
    const bool frag = (enc->remote_features & MEDIA_CONTROL_FEATURE_FRAG) &&
                      (enc->local_features & MEDIA_CONTROL_FEATURE_FRAG);
    frame->remote_hello = remote_hello;
    frame->stap_allowed = enc->param.packetization_mode != 0 || remote_hello || enc->uc;
    frame->fua_allowed = enc->param.packetization_mode != 0 || frag;
    frame->aggfrag_allowed = frag;
}

int h264_encoder_open_aggregation_room(h264_encoder* enc)
{
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    const h264_encoder_frame* frame = enc->frame;
    // Gives room only while a STAP-A is open (state 3) in an open packet and fragments may not
    // close it.
    if (pb == nullptr || frame == nullptr || frame->aggfrag_allowed || frame->frag.state != 3 ||
        !rtp_packet_builder_in_packet(pb))
        return -1;
    return rtp_packet_target_bytes_left(pb);
}

void h264_encoder_output_slice(h264_encoder* enc, uint8_t nal_header, bs_wr_t* writer, bool flush, bool emulation)
{
    bs_wr_flush(writer);
    // Bits are rounded up to whole bytes, e.g. 13 bits give 2 bytes.
    const int n = (bs_wr_num_bits(writer) + 7) / 8;
    h264_encoder_output_slice_bytes(enc, nal_header, writer->buf, n, flush, emulation);
}

void h264_encoder_output_slice_bytes(h264_encoder* enc, uint8_t nal_header, const uint8_t* bytes, int n, bool flush,
                                     bool emulation)
{
    enc->nal_count++;
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    if (pb == nullptr) {
        // In a byte stream every unit is escaped, a PACSI unit included: its
        // raw bytes may hold a start code that would cut the stream.
        (void)emulation;
        output_annexb(enc, nal_header, bytes, n, true);
        return;
    }
    if (enc->frame == nullptr) {
        zq_media_logf(kLogVideo, kLogError, "%s output slice with no frame\n", enc->name);
        return;
    }
    // A unit that does not fit is dropped. A flush still sends whatever p_buf already holds.
    const bool appended = append_to_pbuf(enc, nal_header, bytes, n, emulation);
    if (!appended && !flush)
        return;
    frag_context_t* fc = &enc->frame->frag;
    fc->data = enc->p_buf;
    fc->offset = 0;
    fc->size = enc->p_buf_through;
    fc->max_payload = rtp_packet_max_allowed_payload_length(pb);

    if (flush) {
        // A final pass must use up all of p_buf. If it falls short, the frame's packet is closed
        // anyway so nothing stays open.
        const int reached = h264_encoder_try_flush_pbuf(enc, fc, true);
        if (reached < fc->size) {
            h264_encoder_internal_error(enc, H264_ERR_PBUF_NOT_FLUSHED);
            h264_encoder_end_packet(enc, true);
        }
        // p_buf and the state machine are cleared for the next frame.
        enc->p_buf_through = 0;
        fc->state = 0;
        // With uc, packets were held back. They are patched with the frame's uc_patch_value, in
        // the packet found by the kPacsiCounterId byte pattern and, when uc_patch_layer is set, in
        // a second place, before all are released.
        if (enc->uc) {
            const uint8_t value = enc->frame->uc_patch_value;
            rtp_packet_builder_patch_deferred_packet(pb, kPacsiCounterId, sizeof(kPacsiCounterId), 17, value);
            if (enc->uc_patch_layer) {
                const uint8_t patch[2] = {0, value};
                rtp_packet_builder_patch_deferred_packet(pb, 5, patch, 2);
            }
            rtp_packet_builder_stop_deferring_packets_and_flush(pb);
        }
        return;
    }
    // A non-final pass may stop partway through. Bytes already packetised are removed from the
    // front of p_buf so offsets restart at 0 next time.
    const int consumed = h264_encoder_try_flush_pbuf(enc, fc, false);
    zq_media_assertf(consumed <= enc->p_buf_through, "consumed<=p_buf_through");
    memmove(enc->p_buf, enc->p_buf + consumed, size_t(enc->p_buf_through - consumed));
    enc->p_buf_through -= consumed;
}

int h264_encoder_try_flush_pbuf(h264_encoder* enc, frag_context_t* fc, bool final)
{
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    const h264_encoder_frame* frame = enc->frame;
    // Each pass handles one step of the state machine. The pass limit stops an endless loop by
    // declaring all of p_buf used.
    for (int pass = 0;; pass++) {
        if (pass >= H264_ENCODER_MAX_FLUSH_PASSES) {
            h264_encoder_internal_error(enc, H264_ERR_PACKETIZATION_LOOP);
            fc->offset = fc->size;
            return fc->offset;
        }
        if (!final && fc->offset >= fc->size)
            return fc->offset;
        // An open STAP-A needs an open packet; if the packet is gone, the state falls back to
        // idle.
        if (!rtp_packet_builder_in_packet(pb) && fc->state == 3) {
            zq_printf("%s correcting aggregation state1 %d,%d,%d\n", enc->name, fc->offset, fc->size, fc->slice_left);
            fc->state = 0;
            h264_encoder_internal_error(enc, H264_ERR_AGGREGATION_STATE);
        }
        switch (fc->state) {
        case 0: {
            bool good = false;
            // The next record's length is read and checked against the stored bytes. A bad length
            // drops the rest of p_buf with an error.
            if (fc->offset + 2 < fc->size) {
                fc->slice_left = int32_t(be32(fc->data + fc->offset));
                fc->offset += 4;
                fc->fu_count = 0;
                if (fc->slice_left >= 0 && int64_t(fc->offset) + fc->slice_left <= fc->size) {
                    fc->state = 1;
                    // last_slice holds only on a final pass for the record that ends exactly at
                    // the end of p_buf.
                    fc->last_slice = final && fc->offset + fc->slice_left == fc->size;
                    good = true;
                } else {
                    zq_printf("%s packetization error (2) %d,%d,%d\n", enc->name, fc->offset, fc->size,
                              fc->slice_left);
                }
            } else {
                zq_printf("%s packetization error (1) %d,%d,%d\n", enc->name, fc->offset, fc->size, fc->slice_left);
            }
            if (!good) {
                fc->offset = fc->size;
                h264_encoder_internal_error(enc, H264_ERR_PACKETIZATION);
                return fc->offset;
            }
            break;
        }
        case 1: {
            rtp_packet_builder_set_timestamp(pb, enc->rtp_timestamp, enc->capture_time);
            const int h = open_target_room(pb);
            bool single = true;
            // A unit larger than the target room goes to FU-A when allowed. Otherwise it is sent
            // whole if the packet's absolute room takes it, or skipped with an error if not.
            if (fc->slice_left > h) {
                if (frame->fua_allowed) {
                    fc->state = 2;
                    fc->fu_count = 0;
                    break;
                }
                const int absolute = rtp_packet_bytes_left(pb);
                if (absolute < fc->slice_left) {
                    zq_printf("ERR %d %d\n", fc->slice_left, absolute);
                    zq_media_logf(kLogVideo, kLogError, "%s packetization MTU error %d>%d - emulation bytes %d\n",
                                  enc->name, fc->slice_left, absolute, int(enc->emulation_bytes));
                    h264_encoder_internal_error(enc, H264_ERR_PACKET_SIZE);
                    fc->offset += fc->slice_left;
                    fc->state = 0;
                    // When the skipped unit was the last one, the frame is still closed.
                    if (fc->last_slice) {
                        h264_encoder_end_packet(enc, true);
                        return fc->offset;
                    }
                    break;
                }
            } else if ((frame->aggfrag_allowed || frame->stap_allowed) && !fc->last_slice &&
                       std::max(fc->slice_left + 2, 400) < h &&
                       (frame->aggfrag_allowed ? fc->slice_left + 30 < h : fc->slice_left + 1000 < h)) {
                // 0x78 is a NAL header with NRI 3 and type 24, which is STAP-A.
                put_byte(pb, 0x78);
                put_length16(pb, fc->slice_left);
                put(pb, fc->data + fc->offset, fc->slice_left);
                fc->offset += fc->slice_left;
                fc->slice_left = 0;
                fc->state = 3;
                single = false;
            }
            // A single NAL unit packet is closed at once, ending the frame when it carries the
            // last unit.
            if (single) {
                put(pb, fc->data + fc->offset, fc->slice_left);
                fc->offset += fc->slice_left;
                fc->slice_left = 0;
                fc->state = 0;
                h264_encoder_fec_update(enc, fc->last_slice);
                h264_encoder_end_packet(enc, fc->last_slice);
                if (fc->last_slice)
                    return fc->offset;
            }
            break;
        }
        case 2: {
            // The first fragment takes the unit's own header byte out of the data; its bits are
            // spread over the FU indicator and the FU header.
            if (fc->fu_count == 0) {
                fc->nal_header = fc->data[fc->offset];
                fc->offset++;
                fc->slice_left--;
            }
            const int h = open_target_room(pb);
            if (h < 3) {
                // No room for even one byte behind the FU bytes: a new packet.
                h264_encoder_end_packet(enc, false);
                if (open_target_room(pb) < 3) {
                    fc->offset = fc->size;
                    h264_encoder_internal_error(enc, H264_ERR_PACKET_SIZE);
                    return fc->offset;
                }
                break;
            }
            // Two bytes go to the FU indicator and header. For example, slice_left = 3000 with h =
            // 1400 sends 1398 bytes now and 1602 later.
            const int n = std::min(fc->slice_left, h - 2);
            const bool done = n == fc->slice_left;
            // The FU indicator keeps the F and NRI bits and sets type 28 (FU-A). The FU header
            // sets S (0x80) on the first fragment and E (0x40) on the last.
            put_byte(pb, uint8_t((fc->nal_header & 0xE0) | 28));
            put_byte(pb, uint8_t((fc->nal_header & 0x1F) | (fc->fu_count == 0 ? 0x80 : 0) | (done ? 0x40 : 0)));
            put(pb, fc->data + fc->offset, n);
            fc->offset += n;
            fc->slice_left -= n;
            fc->fu_count++;
            // Only the last fragment of the last unit closes the frame; each fragment ends its own
            // packet.
            const bool end_of_frame = done && fc->last_slice;
            h264_encoder_fec_update(enc, end_of_frame);
            h264_encoder_end_packet(enc, end_of_frame);
            if (done) {
                fc->state = 0;
                if (fc->last_slice)
                    return fc->offset;
            }
            break;
        }
        case 3: {
            if (!rtp_packet_builder_in_packet(pb)) {
                zq_media_logf(kLogVideo, kLogError, "%s correcting aggregation state (2) %d,%d,%d", enc->name,
                              fc->offset, fc->size, fc->slice_left);
                zq_printf("%s correcting aggregation state (2) %d,%d,%d\n", enc->name, fc->offset, fc->size,
                          fc->slice_left);
                fc->state = 0;
                break;
            }
            const int h = rtp_packet_target_bytes_left(pb);
            // Under 30 bytes of room, or no full length prefix left, the STAP-A is closed and the
            // next unit starts fresh from idle.
            if (h < 30 || fc->offset + 4 > fc->size) {
                h264_encoder_end_packet(enc, false);
                fc->state = 0;
                break;
            }
            const int length = int(be32(fc->data + fc->offset));
            if (length < 0 || int64_t(fc->offset) + 4 + length > fc->size) {
                // Let the idle state report the bad length.
                h264_encoder_end_packet(enc, false);
                fc->state = 0;
                break;
            }
            const bool last = final && fc->offset + 4 + length == fc->size;
            // A unit that does not fit whole may start an FU-A inside the STAP-A only when aggfrag
            // is allowed, the unit is at most 65000 bytes and it is not more than 200 below the
            // target payload. Otherwise the STAP-A is closed first.
            if (!(length + 1 < h)) {
                if (!frame->aggfrag_allowed || length > 65000 ||
                    length < rtp_packet_target_payload_length(pb) - 200) {
                    h264_encoder_end_packet(enc, false);
                    fc->state = 0;
                    break;
                }
                // The STAP-A ends with the first fragment of this unit.
                put_length16(pb, length);
                fc->offset += 4;
                fc->slice_left = length;
                fc->fu_count = 0;
                fc->last_slice = last;
                fc->state = 2;
                break;
            }
            fc->offset += 4;
            put_length16(pb, length);
            put(pb, fc->data + fc->offset, length);
            fc->offset += length;
            // The last unit of the frame closes the STAP-A with the frame-end flag.
            if (last) {
                fc->last_slice = true;
                h264_encoder_fec_update(enc, true);
                h264_encoder_end_packet(enc, true);
                fc->state = 0;
                return fc->offset;
            }
            break;
        }
        default:
            fc->state = 0;
            break;
        }
    }
}

void h264_encoder_end_packet(h264_encoder* enc, bool end_of_frame)
{
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    if (pb == nullptr)
        return;
    const bool open = rtp_packet_builder_in_packet(pb);
    if (open) {
        // With trailing_byte set, the frame's sps_in_frame value is added as one trailing byte to
        // the packet.
        const uint8_t trailing = enc->sps_in_frame;
        rtp_packet_end(pb, end_of_frame, true, enc->trailing_byte ? &trailing : nullptr, enc->trailing_byte ? 1 : 0);
    }
    // The switching-point reset and the clearing of sps_in_frame happen even when no packet was
    // open.
    rtp_packet_builder_reset_cascade_frame_marking_switching_point(pb);
    enc->sps_in_frame = 0;
    // With a packet builder no bytes go to the output callback: the packet
    // closing a frame reports the frame's figures there instead, once.
    if (open && end_of_frame && !g_forwarding) {
        if (enc->frame != nullptr && enc->frame->hold_end_record)
            enc->frame->end_record_due = true;
        else
            h264_encoder_do_output_callback(enc, nullptr, 0, nullptr);
    }
}

void h264_encoder_flush_packetization_state(h264_encoder* enc)
{
    h264_encoder_end_packet(enc, false);
    if (enc->frame != nullptr)
        enc->frame->frag.state = 0;
}

// Counts packets since the last FEC mark and marks protection over all of them when enough have
// gone by or the frame ends. Their largest size is then taken off the rate-control bits.
void h264_encoder_fec_update(h264_encoder* enc, bool final)
{
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    if (!debug_tx_fec_enabled || pb == nullptr || (enc->fec_mode == 0 && enc->fec_count == 0))
        return;
    // Acknowledgement probability of the feedback buffer (1 without one).
    const double p = double(float(h264_zq_rpb_get_ack_prob(enc->zq_rpb))) / 1000.0;
    if (!rtp_packet_builder_in_packet(pb))
        return;
    bool protect;
    if (enc->fec_mode == 2) {
        // In mode 2, p = 0.9 gives a limit of 3, so protection comes at the fourth packet with
        // mask (1 << 4) - 1 = 0xF, or earlier at the frame's end.
        const int limit = p > 0.94 ? 4 : (p > 0.85 ? 3 : 2);
        enc->fec_count++;
        enc->fec_largest = std::max(enc->fec_largest, rtp_packet_bytes_through(pb));
        protect = final || enc->fec_count > limit;
    } else {
        // With a high ack probability and the last eight entries of ack_history all set, no new
        // protection run starts.
        if (p > 0.94 && (enc->ack_history & 0xff) == 0xff && enc->fec_count == 0)
            return;
        const int middle = p > 0.85 ? 14 : 6;
        const int end = p > 0.85 ? 3 : 2;
        enc->fec_count++;
        enc->fec_largest = std::max(enc->fec_largest, rtp_packet_bytes_through(pb));
        // Within a frame, protection waits for more than 14 or 6 packets. At the frame's end it
        // needs at least 3 or 2 counted, so a shorter run carries over.
        protect = final ? enc->fec_count >= end : enc->fec_count > middle;
    }
    if (!protect)
        return;
    rtp_packet_builder_set_fec(pb, (1u << enc->fec_count) - 1);
    h264_encoder_ratecontrol_remove_bits(enc->ratecontrol, 8.0 * enc->fec_largest);
    enc->fec_count = 0;
    enc->fec_largest = 0;
}

void h264_encoder_output_passthrough_packet(h264_encoder* enc, const uint8_t* bytes, int length, bool end_of_frame)
{
    if (enc->frame == nullptr) {
        zq_media_logf(kLogVideo, kLogError, "%s output slice with no frame\n", enc->name);
        return;
    }
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    if (pb == nullptr)
        return;
    // A forwarded packet never shares a packet with encoded data; any open packet is closed and
    // the frame's packetisation state is cleared first.
    h264_encoder_end_packet(enc, false);
    enc->frame->frag = frag_context_t{};
    const int room = open_target_room(pb);
    // A forwarded packet that does not fit the target room is dropped, not split.
    if (room < length) {
        zq_printf("%s tried to forward packet too large for current MTU, packet len %d, bytes avail %d\n", enc->name,
                  length, room);
        return;
    }
    h264_encoder_ratecontrol_record_frame_bits(enc->ratecontrol, 8.0 * length);
    put(pb, bytes, length);
    // A forwarded frame is not one of ours: the passthrough step reports it.
    g_forwarding = true;
    h264_encoder_end_packet(enc, end_of_frame);
    g_forwarding = false;
}

void h264_encoder_do_output_callback(h264_encoder* enc, const uint8_t* bytes, int length, videosurface* surf)
{
    if (enc->param.output_callback == nullptr)
        return;
    video_encoder_output_t out;
    memset(&out, 0, sizeof(out));
    out.data = bytes;
    out.length = uint32_t(length);
    out.surf = surf;
    out.local_features = enc->local_features;
    out.remote_features = enc->remote_features;
    out.reflected_features = enc->reflected_features;
    out.quality = enc->frame != nullptr ? enc->frame->quality : 100;
    // Frame figures go with the frame's end (no bytes): an IDR picture is coded as frame 0 since IDR.
    out.idr = bytes == nullptr && enc->frame != nullptr && enc->frames_since_idr == 0 ? 1 : 0;
    // IDR causes and the recovery-point flag are reported once and then cleared, so the next
    // report starts from zero.
    memcpy(out.idr_causes, enc->idr_causes, sizeof(out.idr_causes));
    memset(enc->idr_causes, 0, sizeof(enc->idr_causes));
    out.recovery_point = enc->recovery_point_written;
    enc->recovery_point_written = 0;
    // Passthrough figures: while joined the forwarded stream's, otherwise why it is not forwarded.
    const h264_passthrough_context& pc = enc->passthrough;
    out.passthrough_state = pc.state;
    out.passthrough_active = pc.state == H264_PASSTHROUGH_JOINED ? 1 : 0;
    out.passthrough_flags = pc.flags;
    out.passthrough_stats[0] = pc.width;
    out.passthrough_stats[1] = pc.height;
    out.passthrough_stats[2] = pc.frame_period;
    out.passthrough_frames = pc.frames;
    out.passthrough_joins = pc.joins;
    enc->param.output_callback(enc->param.output_user_data, &out);
}
