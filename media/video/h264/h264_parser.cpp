// The parser's entry points and frame flow: creation and destruction, RTP
// packets (reset test, payload walk), RTP-format pictures, Annex B input and
// the NAL units they carry.

#include <cstring>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_parser_internal.h"
#include "media/video/h264/h264_rbsp.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Arrival steps beyond 3 s (90 kHz) either way reset the stream.
constexpr uint64_t kArrivalJump = 270000;

// Raises an assertion failure whose message is the text of the broken condition.
void fatal(const char* what)
{
    do_zq_media_assertf_fileline(0, "h264_parser", 0, "%s", what);
}

// Entry check for public calls. It rejects a null parser, a call made while a packet or Annex B
// walk is running or destruction has begun, and a parser whose marker is not alive.
void guards(h264_parser_t* dec)
{
    if (!dec)
        fatal("dec!=0");
    if (dec->decoding)
        fatal("dec->decoding==false");
    if (dec->destroying)
        fatal("dec->destroying==false");
    if (dec->marker != H264_DECODER_MARKER_ALIVE)
        fatal("dec->marker==H264_DECODER_MARKER_ALIVE");
}

void check_alive(h264_parser_t* dec)
{
    if (dec->marker != H264_DECODER_MARKER_ALIVE)
        fatal("dec->marker==H264_DECODER_MARKER_ALIVE");
}

// Errors go to the open frame if there is one; otherwise they wait in dec->error until
// report_pending hands them to the output.
void set_walk_error(h264_parser_t* dec, video_decoder_error_t code)
{
    video_decoder_set_error(dec->frame ? &dec->frame->error : &dec->error, code);
}

// SEI handlers: what the messages say is kept, nothing else reads it.
void sei_recovery_point(void* context, int16_t recovery_frame_cnt)
{
    auto* dec = static_cast<h264_parser_t*>(context);
    dec->recovery_frame_cnt = recovery_frame_cnt;
    dec->recovery_point_seen = 1;
}

void sei_bitstream_info(void* context, const h264_bitstream_info* info)
{
    static_cast<h264_parser_t*>(context)->bitstream_info = *info;
}

void sei_sharpness(void* context, int value) { static_cast<h264_parser_t*>(context)->sharpness = uint32_t(value); }

void sei_camera_metadata(void* context, int status, const h264_metadata_list* list)
{
    auto* dec = static_cast<h264_parser_t*>(context);
    // Status bits accumulate across messages by OR, and a null list keeps the previous packets.
    dec->camera_metadata_status = uint8_t(dec->camera_metadata_status | status);
    if (list)
        dec->camera_metadata = *list;
}

// Sends a frameless output carrying the pending parser error, then clears it. Nothing is sent when
// there is no error, a frame is open, or there is no output callback.
void report_pending(h264_parser_t* dec)
{
    if (dec->error == VIDEO_DECODER_ERROR_OK || dec->frame || !dec->output)
        return;
    h264_parser_output_t out;
    memset(&out, 0, sizeof out);
    out.frame = 0;
    out.error = dec->error;
    dec->output(dec->output_context, &out);
    dec->error = VIDEO_DECODER_ERROR_OK;
}

void read_sps(h264_parser_t* dec, bs_rd_t* r)
{
    // Set before decoding, so it holds even when the SPS is rejected.
    dec->after_sps = 1;
    // With a null raw buffer, the record keeps no NAL bytes.
    h264_sps_t* sps = h264_decode_sps(r, nullptr, 0);
    if (!sps)
        return;
    h264_sps_t* old = h264_lookup_sps(&dec->parameter_sets, sps->seq_parameter_set_id);
    // A repeat of the stored SPS is discarded without touching the frame. A changed SPS ends any
    // open frame with a mid-frame error before it is stored.
    if (old && h264_sps_same(old, sps)) {
        h264_destroy_sps(sps);
        return;
    }
    if (dec->frame) {
        video_decoder_set_error(&dec->frame->error, VIDEO_DECODER_ERROR_PARAMETER_SET_MID_FRAME);
        h264_parser_end_of_frame(dec);
    }
    h264_store_sps(&dec->parameter_sets, sps);
}

void read_pps(h264_parser_t* dec, bs_rd_t* r)
{
    h264_pps_t* pps = h264_decode_pps(r, nullptr, 0);
    if (!pps)
        return;
    h264_pps_t* old = h264_lookup_pps(&dec->parameter_sets, pps->pic_parameter_set_id);
    // A repeated PPS is discarded; a changed one ends any open frame with a mid-frame error, as
    // for the SPS.
    if (old && h264_pps_same(old, pps)) {
        h264_destroy_pps(pps);
        return;
    }
    if (dec->frame) {
        video_decoder_set_error(&dec->frame->error, VIDEO_DECODER_ERROR_PARAMETER_SET_MID_FRAME);
        h264_parser_end_of_frame(dec);
    }
    h264_store_pps(&dec->parameter_sets, pps);
}

// One NAL unit; with start_code the bytes may begin with zeros and 0x01.
void decode_nal(h264_parser_t* dec, const uint8_t* nal, int length, bool start_code)
{
    // Example: 00 00 00 01 67 ... skips three zeros and the 01, leaving the unit from 67. A unit
    // with no 01 after the zeros, or with only the header byte after it, is dropped.
    if (start_code) {
        int i = 0;
        while (i < length && nal[i] == 0)
            i++;
        if (i >= length || nal[i] != 1)
            return;
        nal += i + 1;
        length -= i + 1;
        if (length <= 1)
            return;
    } else if (length < 1) {
        fatal("len>=1");
    }
    if (length > H264_MAX_NAL_BYTES) {
        set_walk_error(dec, VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW);
        return;
    }
    // Unescaped bytes go into the parser's reusable rbsp buffer, and a negative count is reported
    // as a buffer overflow.
    const int bytes = h264_unescape(&dec->rbsp, &dec->rbsp_capacity, nal, length);
    if (bytes < 0) {
        set_walk_error(dec, VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW);
        return;
    }
    const uint8_t* rbsp = dec->rbsp;
    // The first byte is the NAL header, with the type in the low 5 bits and nal_ref_idc in bits
    // 5–6; the reader covers only the payload after it.
    const uint8_t type = rbsp[0] & 0x1f;
    // A pending frameless error is reported before this unit is acted on.
    report_pending(dec);
    bs_rd_t r;
    bs_rd_init(&r, rbsp + 1, (bytes - 1) * 8);
    switch (type) {
    // Types 1 and 5 are non-IDR and IDR slices, 6 is SEI, 7 SPS and 8 PPS; every other type is
    // ignored.
    case 1:
    case 5: {
        // The slice record is large (the decoder's macroblock state) and
        // lives for this unit only.
        auto* s = static_cast<h264_parser_slice_t*>(h264_dec_mem_alloc(int(sizeof(h264_parser_slice_t))));
        if (!s) {
            set_walk_error(dec, VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW);
            return;
        }
        memset(s, 0, sizeof *s);
        s->mb.reader = r;
        s->mb.rbsp = rbsp;
        s->mb.rbsp_bytes = bytes;
        s->nal_unit_type = type;
        s->nal_ref_idc = uint8_t((rbsp[0] >> 5) & 3);
        s->dec = dec;
        h264_parser_decode_slice_header(s);
        // dec->frame is read after the header decode, so the error follows any frame the header
        // left open.
        video_decoder_set_error(dec->frame ? &dec->frame->error : &dec->error, s->error);
        h264_dec_mem_free(s);
        return;
    }
    case 6:
        h264_decode_sei(dec->sei, &r);
        break;
    case 7:
        read_sps(dec, &r);
        break;
    case 8:
        read_pps(dec, &r);
        break;
    default:
        return;
    }
}

// Moves errors from the FU-A reassembler to the parser and frame, then clears them so each is
// reported once. A completed unit's length is zeroed before decoding, so the unit is handed over
// only once.
void walk_fu_a(h264_parser_t* dec, const uint8_t* p, int n, uint16_t sequence, bool important)
{
    h264_decode_fu(&dec->fu, true, p, uint32_t(n), sequence, important);
    video_decoder_set_error(&dec->error, dec->fu.decoder_error);
    if (dec->frame)
        video_decoder_set_error(&dec->frame->error, dec->fu.frame_error);
    dec->fu.decoder_error = VIDEO_DECODER_ERROR_OK;
    dec->fu.frame_error = VIDEO_DECODER_ERROR_OK;
    if (dec->fu.output_length) {
        const uint8_t* unit = dec->fu.output;
        const int length = int(dec->fu.output_length);
        dec->fu.output_length = 0;
        decode_nal(dec, unit, length, false);
    }
}

void walk_payload(h264_parser_t* dec, const uint8_t* p, int n, uint16_t sequence, bool important)
{
    // With fewer than two bytes there is no NAL header plus payload.
    if (n < 2)
        return;
    // Type 28 is FU-A and 24 is STAP-A; types 0–23 go to decode_nal as single units, and the rest
    // raise an unknown-type error.
    const int type = p[0] & 0x1f;
    if (type == 28) {
        walk_fu_a(dec, p, n, sequence, important);
        return;
    }
    // An FU-A right after an aggregation packet's first size continues the
    // unit being gathered.
    if (type == 24 && n > 3 && (p[3] & 0x1f) == 28) {
        walk_payload(dec, p + 3, n - 3, sequence, important);
        return;
    }
    // Any other packet ends an FU-A still being gathered.
    h264_decode_fu(&dec->fu, false, p, uint32_t(n), sequence, important);
    video_decoder_set_error(&dec->error, dec->fu.decoder_error);
    dec->fu.decoder_error = VIDEO_DECODER_ERROR_OK;
    if (type == 24) {
        // STAP-A entries follow the one-byte header, each a 2-byte big-endian size then the unit.
        // Example: 18 00 05 <5 bytes> 00 03 <3 bytes> (13 bytes) decodes both units, then end+1 >=
        // n stops the walk.
        int offset = 1;
        while (n > 2) {
            // If the next entry's unit header is an FU-A, the rest of the packet from that header
            // goes down the FU-A path.
            if (offset + 2 < n && (p[offset + 2] & 0x1f) == 28) {
                walk_payload(dec, p + offset + 2, n - offset - 2, sequence, important);
                return;
            }
            const int size = (p[offset] << 8) | p[offset + 1];
            const int end = offset + 2 + size;
            if (end > n) {
                set_walk_error(dec, VIDEO_DECODER_ERROR_STAP_A_OVERRUN);
                break;
            }
            // Zero-size entries are skipped.
            if (size >= 1)
                decode_nal(dec, p + offset + 2, size, false);
            // Stops when fewer than two bytes remain for another size field.
            if (end + 1 >= n)
                break;
            offset = end;
        }
    } else if (type <= 23) {
        decode_nal(dec, p, n, false);
    } else {
        set_walk_error(dec, VIDEO_DECODER_ERROR_UNKNOWN_TYPE);
    }
}

void parse_packet(h264_parser_t* dec, rtp_packet* packet)
{
    guards(dec);
    dec->decoding = 1;
    // A new SSRC, or an arrival step outside ±kArrivalJump, ends the open frame and drops all
    // parameter sets. The unsigned sum covers both directions: arrival 1000000 then 700000 wraps
    // the difference to a huge value, which plus 270000 still exceeds 540000.
    if (packet->ssrc != dec->ssrc || packet->handover_time - dec->arrival_time + kArrivalJump > 2 * kArrivalJump) {
        h264_parser_end_of_frame(dec);
        h264_reset_parameter_sets(&dec->parameter_sets);
        report_pending(dec);
        dec->ssrc = packet->ssrc;
    }
    dec->x_timestamp = packet->x_timestamp;
    dec->arrival_time = packet->handover_time;
    int n = packet->length - packet->header_length;
    if (n > 0 && packet->data) {
        const uint8_t* payload = packet->data + packet->header_length;
        // Marked important when the NAL header's nal_ref_idc is nonzero and the packet lacks
        // RTP_PACKET_UPPER_LAYER.
        const bool important = (payload[0] & 0x60) != 0 && !(packet->flags & RTP_PACKET_UPPER_LAYER);
        walk_payload(dec, payload, n, packet->sequence_number, important);
    }
    // Confirms the marker is still alive after the walk before clearing decoding.
    check_alive(dec);
    dec->decoding = 0;
}

} // namespace

// Sets up the FU-A reassembler, a parameter set table timed by the environment's clock if there is
// one, and four SEI handlers whose context is this parser. Sharpness starts at 255 until a
// sharpness SEI arrives.
h264_parser_t* h264_parser_create(media_environment* environment, h264_parser_output_fn output, void* context)
{
    zq_cpu_info(nullptr);
    ensure_media_environment(&environment);
    h264_mem_init();
    auto* dec = static_cast<h264_parser_t*>(h264_dec_mem_calloc(int(sizeof(h264_parser_t))));
    if (!dec)
        fatal("h!=0");
    __atomic_fetch_add(&h264_status.parsers_created, 1u, __ATOMIC_RELAXED);
    dec->marker = H264_DECODER_MARKER_ALIVE;
    dec->output = output;
    dec->output_context = context;
    dec->environment = environment;
    h264_decode_fu_init(&dec->fu);
    h264_init_parameter_sets(&dec->parameter_sets, environment ? environment->clock : nullptr);
    dec->sharpness = 255;
    dec->camera_metadata_status = 0;
    dec->sei.context = dec;
    dec->sei.recovery_point = sei_recovery_point;
    dec->sei.bitstream_info = sei_bitstream_info;
    dec->sei.sharpness = sei_sharpness;
    dec->sei.camera_metadata = sei_camera_metadata;
    return dec;
}

void h264_parser_destroy(h264_parser_t* dec)
{
    guards(dec);
    // With destroying set, guards rejects any call made from the output callback during the final
    // end of frame.
    dec->destroying = 1;
    h264_parser_end_of_frame(dec);
    mhint_safe_destroy(&dec->mhint);
    h264_decode_fu_free(&dec->fu);
    check_alive(dec);
    // Marked dead before the parameter sets, rbsp buffer and parser are freed.
    dec->marker = H264_DECODER_MARKER_DEAD;
    h264_destroy_parameter_sets(&dec->parameter_sets);
    if (dec->rbsp)
        h264_dec_mem_free(dec->rbsp);
    h264_dec_mem_free(dec);
    __atomic_fetch_add(&h264_status.parsers_destroyed, 1u, __ATOMIC_RELAXED);
}

void h264_parse(h264_parser_t* dec, rtp_packet* packet)
{
    guards(dec);
    // A null packet is ignored.
    if (packet)
        parse_packet(dec, packet);
}

void h264_parse(h264_parser_t* dec, videosurface* picture, bool* keyframe_needed)
{
    guards(dec);
    // Clears the pending parser error at the start of each picture.
    dec->error = VIDEO_DECODER_ERROR_OK;
    if (picture && picture->fmt == VIDEOSURFACE_PIXEL_FORMAT_RTP && picture->mem) {
        auto* block = static_cast<videosurface_rtp_block*>(picture->mem);
        // At most MAX_RTP_SURFACE_PACKETS packets are walked, and null entries are skipped.
        const int count = block->num_packets < MAX_RTP_SURFACE_PACKETS ? block->num_packets : MAX_RTP_SURFACE_PACKETS;
        for (int i = 0; i < count; i++)
            if (block->packets[i])
                parse_packet(dec, block->packets[i]);
    }
    if (picture) {
        // The picture must not already carry an mhint. The parser's mhint moves into it: the
        // picture gets a reference and the parser releases its own.
        if (picture->mh)
            fatal("s->mh==0");
        if (dec->mhint) {
            mhint_check(dec->mhint);
            picture->mh = mhint_reference(dec->mhint);
            mhint_safe_destroy(&dec->mhint);
        }
    }
    // keyframe_needed is only ever set to true here, and the missing-parameter-set flag is cleared
    // on every call.
    if (dec->parameter_set_missing && keyframe_needed)
        *keyframe_needed = true;
    dec->parameter_set_missing = 0;
}

void h264_parse_annexb(h264_parser_t* dec, const uint8_t* bytes, int length)
{
    guards(dec);
    if (!bytes || length <= 0)
        return;
    dec->decoding = 1;
    // Units start at each 00 00 01; the zeros before a start code belong to it.
    int start = -1, code_end = 0;
    int i = 0;
    while (i + 2 < length) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            int begin = i;
            while (begin > code_end && bytes[begin - 1] == 0)
                begin--;
            if (start >= 0)
                decode_nal(dec, bytes + start, begin - start, true);
            start = begin;
            i += 3;
            code_end = i;
            continue;
        }
        i++;
    }
    if (start >= 0)
        decode_nal(dec, bytes + start, length - start, true);
    check_alive(dec);
    dec->decoding = 0;
}
