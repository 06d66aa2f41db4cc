/*
 * Builds the encoder's NAL units that are not slices as bit strings and hands each to
 * h264_encoder_output_slice with its one-byte NAL header: sequence and picture parameter sets, SEI
 * messages, and the PACSI unit written with the pictures of multi-layer streams. Each SEI payload
 * is written into its own bs_wr_t and passed to h264_encoder_write_sei, which adds the payload
 * type and size bytes. The PACSI instead nests its SEI units directly, each behind a 16-bit size.
 * The usage and layout functions write no NAL unit: they queue media-control messages through
 * h264_encoder_enqueue_media_control, and messages queued in enc->mc_out go out through
 * h264_encoder_write_zq_media_control_sei.
 */
#include "media/video/h264/h264_encoder_headers.h"

#include <cstring>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/camera-metadata-encdec/camera_metadata.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/layout/layout.h"
#include "media/video/videosurface/videosurface.h"

const uint8_t h264_sei_id_sharpness[16] = {0x1d, 0xab, 0x67, 0x60, 0x58, 0x05, 0x11, 0xe3,
                                           0xa0, 0xdf, 0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b};
const uint8_t h264_sei_id_camera_metadata[16] = {0x69, 0x7b, 0x16, 0x07, 0x2e, 0x41, 0x45, 0xcc,
                                                 0x98, 0x90, 0xfb, 0xbf, 0x1c, 0xad, 0xa7, 0xf6};
const uint8_t h264_sei_id_stream_layout[16] = {0x13, 0x9f, 0xb1, 0xa9, 0x44, 0x6a, 0x4d, 0xec,
                                               0x8c, 0xbf, 0x65, 0xb1, 0xe1, 0x2d, 0x2c, 0xfd};
const uint8_t h264_sei_id_pacsi_second[16] = {0xbb, 0x7f, 0xc1, 0xa0, 0x69, 0x86, 0x40, 0x52,
                                              0x90, 0xf0, 0x09, 0x29, 0x21, 0x75, 0x39, 0xcf};
const uint8_t h264_sei_id_pacsi_counter[16] = {0x05, 0xfb, 0xc6, 0xb9, 0x5a, 0x80, 0x40, 0xe5,
                                               0xa2, 0x2a, 0xab, 0x40, 0x20, 0x26, 0x7e, 0x26};

namespace {

// One row of level limits: level_idc, then maximum macroblocks per second, maximum frame size in
// macroblocks and maximum bit rate in units of 1000 bit/s.
struct level_row
{
    int level_idc;
    int max_mbps;
    int max_fs;
    int max_br;
};

// Rows in ascending level order: h264_encoder_level_idc returns the first row that fits, so
// reordering changes the chosen level. The last row is the fallback for anything larger.
constexpr level_row kLevels[15] = {
    {10, 1485, 99, 64},         {11, 3000, 396, 192},      {12, 6000, 396, 384},      {13, 11880, 396, 768},
    {20, 11880, 396, 2000},     {21, 19800, 792, 4000},    {22, 20250, 1620, 4000},   {30, 40500, 1620, 10000},
    {31, 108000, 3600, 14000},  {32, 216000, 5120, 20000}, {40, 245760, 8192, 20000}, {41, 245760, 8192, 50000},
    {42, 522240, 8704, 50000},  {50, 589824, 22080, 135000}, {51, 999999, 99999, 999999},
};

// A 16-entry stream-layout SEI would not fit the one-byte size inside the
// PACSI: at most this many entries are sent.
constexpr int kMaxLayoutEntries = (255 - 26) / 16;

void write_bytes(bs_wr_t* w, const uint8_t* bytes, int n)
{
    for (int i = 0; i < n; i++)
        bs_wr_write(w, bytes[i], 8);
}

// The stop bit 1, then zero bits up to the next byte boundary; it closes each parameter set and
// SEI NAL unit built here.
void trailing_bits(bs_wr_t* w)
{
    bs_wr_write(w, 1, 1);
    bs_wr_byte_align(w, 0);
}

int whole_bytes(const bs_wr_t* w)
{
    // Bytes written so far, with a partial last byte counted as whole: 140 bits give 18.
    return (bs_wr_num_bits(w) + 7) / 8;
}

// Writes the bytes of a flushed writer into another.
void copy_writer(bs_wr_t* to, bs_wr_t* from, int n)
{
    // Flushing moves the partial last byte of from into its buffer before the copy; n is the
    // whole_bytes count of from.
    bs_wr_flush(from);
    write_bytes(to, from->buf, n);
}

// One SEI inside the PACSI: size, header, type 5, one-byte size, payload.
void pacsi_sei(bs_wr_t* w, const uint8_t* payload, int n)
{
    zq_media_assertf(n <= 255, "pacsi sei %d", n);
    // The 16-bit size counts the SEI NAL header byte 0x06, the payload type byte and the one-byte
    // payload size ahead of the payload, so an 18-byte payload gives 21. The single size byte is
    // why the payload may not exceed 255 bytes.
    bs_wr_write(w, uint32_t(n + 3), 16);
    bs_wr_write(w, 0x06, 8);
    bs_wr_write(w, H264_SEI_USER_DATA_UNREGISTERED, 8);
    bs_wr_write(w, uint32_t(n), 8);
    write_bytes(w, payload, n);
}

void layout_entry(bs_wr_t* w, const h264uc_stream_layout_entry& e)
{
    // One 16-byte entry: four 16-bit sizes, the 32-bit bit rate, then fpsidx, layer_type and prid
    // masked to 5, 3 and 6 bits, a set bit, a clear bit and 16 zero bits.
    bs_wr_write(w, e.coded_width, 16);
    bs_wr_write(w, e.coded_height, 16);
    bs_wr_write(w, e.display_width, 16);
    bs_wr_write(w, e.display_height, 16);
    bs_wr_write(w, e.bitrate, 32);
    bs_wr_write(w, e.fpsidx & 31u, 5);
    bs_wr_write(w, e.layer_type & 7u, 3);
    bs_wr_write(w, e.prid & 63u, 6);
    bs_wr_write(w, 1, 1);
    bs_wr_write(w, 0, 1);
    bs_wr_write(w, 0, 16);
}

// The entries of this picture's stream-layout SEI.
int layout_entries(const h264_encoder* enc, int width, int height, float target, int layers, uint32_t frame_period,
                   h264uc_stream_layout_entry* out)
{
    // Table mode 2 describes the encoder's own temporal layers: one entry per layer, with
    // consecutive prids from this_stream_prid, all at the coded size.
    if (enc->uc_stuff.table_mode == 2) {
        // Percent of the target bit rate per layer, indexed by layer count: with three layers and
        // a 1,000,000 target the entries get 500000, 350000 and 150000.
        static const uint32_t shares[3][3] = {{100}, {70, 30}, {50, 35, 15}};
        for (int i = 0; i < layers; i++) {
            h264uc_stream_layout_entry& e = out[i];
            e.prid = uint16_t(enc->uc_stuff.this_stream_prid + i);
            e.coded_width = e.display_width = uint16_t(width);
            e.coded_height = e.display_height = uint16_t(height);
            e.layer_type = i == 0 ? 0 : 1;
            e.bitrate = uint32_t(target) * shares[layers - 1][i] / 100;
            // The lowest of three layers would get -4: it is sent as 0.
            int fpsidx = 4 * (i + 2 - layers);
            if (fpsidx < 0)
                fpsidx = 0;
            // fpsidx comes out 0, 0 and 4 with three layers, 0 and 4 with two, and 4 with one; a
            // frame_period above 3500 caps it at 2.
            if (frame_period > 3500 && fpsidx > 2)
                fpsidx = 2;
            e.fpsidx = uint8_t(fpsidx);
        }
        return layers;
    }
    // Other modes copy the encoder's stored entries, skipping free slots and prids at or above the
    // limit, and stop adding once kMaxLayoutEntries are taken.
    int n = 0;
    for (const h264uc_stream_layout_entry& e : enc->uc_stuff.entries)
        if (e.prid != H264_UC_PRID_FREE && e.prid < H264_UC_PRID_LIMIT && n < kMaxLayoutEntries)
            out[n++] = e;
    return n;
}

} // namespace

int h264_encoder_level_idc(int width, int height, double target_bitrate)
{
    const int64_t target = int64_t(target_bitrate);
    // The picture's area in 256-sample units, rounded up: 1280x720 gives 3600. At 1.5 Mbit/s the
    // first row whose bit-rate limit times 1000 reaches the target and whose frame-size limit
    // reaches 3600 is level 31. A picture that fits none of the first 14 rows gets the last row's
    // level.
    const int64_t frame_size = (int64_t(width) * height + 255) / 256;
    for (int i = 0; i < 14; i++)
        if (int64_t(kLevels[i].max_br) * 1000 >= target && kLevels[i].max_fs >= frame_size)
            return kLevels[i].level_idc;
    return kLevels[14].level_idc;
}

void h264_encoder_write_sps(h264_encoder* enc, aspect_ratio par, bool)
{
    uint8_t buffer[128];
    bs_wr_t w;
    bs_wr_init(&w, buffer, sizeof(buffer));
    // profile_idc 100 (High) when hp is set, else 66 (Baseline); the next byte carries the
    // constraint flags and reserved bits.
    bs_wr_write(&w, enc->hp ? 100 : 66, 8);
    bs_wr_write(&w, enc->hp ? 0x0C : (enc->uc ? 0x40 : (enc->rud ? 0x80 : 0)), 8);
    // h264uc streams signal level 40 whatever their size; others derive the level from their size
    // and the rate control's current target.
    const int level = enc->uc ? 40
                              : h264_encoder_level_idc(enc->width, enc->height,
                                                       h264_encoder_ratecontrol_current_target_bitrate(enc->ratecontrol));
    bs_wr_write(&w, uint32_t(level), 8);
    bs_wr_write_ue(&w, enc->sps_id);
    // High profile adds chroma_format_idc 1 (4:2:0), 8-bit luma and chroma, no transform bypass
    // and no sequence scaling matrices.
    if (enc->hp) {
        bs_wr_write_ue(&w, 1);
        bs_wr_write_ue(&w, 0);
        bs_wr_write_ue(&w, 0);
        bs_wr_write(&w, 0, 1);
        bs_wr_write(&w, 0, 1);
    }
    // log2_max_frame_num is kept whole and written less 4.
    bs_wr_write_ue(&w, uint32_t(enc->log2_max_frame_num - 4));
    bs_wr_write_ue(&w, enc->poc_type);
    // Only POC type 0 carries log2_max_pic_order_cnt_lsb_minus4.
    if (enc->poc_type == 0)
        bs_wr_write_ue(&w, enc->log2_max_poc_lsb_minus4);
    bs_wr_write_ue(&w, enc->max_num_ref_frames);
    // gaps_in_frame_num_value_allowed_flag: with three or more temporal
    // layers a receiver of the lower ones misses reference pictures of the
    // upper ones by design, not by loss.
    bs_wr_write(&w, enc->uc || enc->temporal_layers > 2 ? 1 : 0, 1);
    // Width and height in macroblocks minus one, taken from the padded sizes, which are multiples
    // of 16 here.
    bs_wr_write_ue(&w, uint32_t(enc->padded_width / 16 - 1));
    bs_wr_write_ue(&w, uint32_t(enc->padded_height / 16 - 1));
    bs_wr_write(&w, 1, 1); // frame_mbs_only_flag
    bs_wr_write(&w, 1, 1); // direct_8x8_inference_flag
    const int wr = enc->width % 16;
    const int hr = enc->height % 16;
    // Frame cropping is sent only when a size is not a multiple of 16, and it trims only the right
    // and bottom, in 2-sample units for 4:2:0. A height of 1080 leaves 8, so the bottom offset is
    // 4 and the 1088 coded rows are cropped back to 1080.
    if (wr != 0 || hr != 0) {
        bs_wr_write(&w, 1, 1);
        bs_wr_write_ue(&w, 0);
        bs_wr_write_ue(&w, wr != 0 ? uint32_t((16 - wr) / 2) : 0);
        bs_wr_write_ue(&w, 0);
        bs_wr_write_ue(&w, hr != 0 ? uint32_t((16 - hr) / 2) : 0);
    } else {
        bs_wr_write(&w, 0, 1);
    }
    // vui_parameters_present_flag is clear for rud streams, which then carry no aspect ratio.
    bs_wr_write(&w, enc->rud ? 0 : 1, 1);
    if (!enc->rud) {
        int code = aspect_ratio_to_h264_code(par);
        aspect_ratio sar = par;
        if (code == 255) {
            // Extended_SAR carries 16-bit terms; a ratio that does not fit is left unspecified.
            sar = aspect_ratio_reduce(par);
            if (sar.num > 0xffff || sar.den > 0xffff)
                code = 0;
        }
        // Code 0 is not sent as an aspect_ratio_idc: aspect_ratio_info_present_flag is cleared
        // instead. Code 255 adds the reduced ratio as two 16-bit terms.
        if (code != 0) {
            bs_wr_write(&w, 1, 1);
            bs_wr_write(&w, uint32_t(code), 8);
            if (code == 255) {
                bs_wr_write(&w, sar.num, 16);
                bs_wr_write(&w, sar.den, 16);
            }
        } else {
            bs_wr_write(&w, 0, 1);
        }
        bs_wr_write(&w, 0, 8); // overscan .. bitstream_restriction flags
    }
    trailing_bits(&w);
    // The time of this SPS is kept on the encoder in 90 kHz ticks, taken before the unit is
    // output.
    enc->last_sps_time = media_clock_90khz(h264_encoder_clock(enc));
    // 0x67 is nal_ref_idc 3 with nal_unit_type 7 (SPS).
    h264_encoder_output_slice(enc, 0x67, &w, false, true);
}

void h264_encoder_write_pps(h264_encoder* enc)
{
    uint8_t buffer[128];
    bs_wr_t w;
    bs_wr_init(&w, buffer, sizeof(buffer));
    bs_wr_write_ue(&w, enc->pps_id);
    bs_wr_write_ue(&w, enc->sps_id);
    // The entropy coding flag follows pps_cabac; then no bottom-field POC and a single slice
    // group.
    bs_wr_write(&w, enc->pps_cabac ? 1 : 0, 1);
    bs_wr_write(&w, 0, 1);
    bs_wr_write_ue(&w, 0);
    // A count of 0 or less is taken as 1, so 0 is written. Streams with temporal layers default to
    // one active reference whatever num_ref_frames holds.
    const int refs = enc->num_ref_frames > 0 ? enc->num_ref_frames : 1;
    bs_wr_write_ue(&w, enc->temporal_layers > 1 ? 0 : uint32_t(refs - 1));
    bs_wr_write_ue(&w, 0);
    bs_wr_write(&w, 0, 1); // weighted_pred_flag
    bs_wr_write(&w, 0, 2); // weighted_bipred_idc
    // pic_init_qp and pic_init_qs at 26 (written minus 26 as 0), then the chroma QP offset.
    bs_wr_write_se(&w, 0);
    bs_wr_write_se(&w, 0);
    bs_wr_write_se(&w, int8_t(enc->pps_chroma_qp_offset));
    bs_wr_write(&w, 1, 1); // deblocking_filter_control_present_flag
    // No constrained intra prediction and no redundant picture count.
    bs_wr_write(&w, 0, 1);
    bs_wr_write(&w, 0, 1);
    // With 8x8 transforms the PPS extension enables transform_8x8_mode, sends no scaling matrices
    // and repeats the chroma offset as second_chroma_qp_index_offset.
    if (enc->using_8x8_transforms) {
        bs_wr_write(&w, 1, 1);
        bs_wr_write(&w, 0, 1);
        bs_wr_write_se(&w, int8_t(enc->pps_chroma_qp_offset));
    }
    trailing_bits(&w);
    // 0x68 is nal_ref_idc 3 with nal_unit_type 8 (PPS).
    h264_encoder_output_slice(enc, 0x68, &w, false, true);
}

void h264_encoder_write_sei(h264_encoder* enc, bs_wr_t* payload, int payload_type)
{
    // size is taken before the stop bit below, but it already counts a partial last byte, so the
    // two agree. A recovery point payload for 80 columns with refresh width 8 is ue(10), 7 bits,
    // plus 4 flag bits: 11 bits, size 2, padded to 16 bits.
    const int size = whole_bytes(payload);
    if (bs_wr_num_bits(payload) % 8 != 0) {
        bs_wr_write(payload, 1, 1);
        bs_wr_byte_align(payload, 0);
    }
    // Room for the payload, one 0xFF per 255 bytes of size, and the type byte, the last size byte
    // and the trailing bits.
    std::vector<uint8_t> buffer(size_t(size) + size_t(size) / 255 + 32);
    bs_wr_t w;
    bs_wr_init(&w, buffer.data(), int(buffer.size()));
    bs_wr_write(&w, uint32_t(payload_type), 8);
    int rest = size;
    // payloadSize is coded as one 0xFF per full 255 and a final byte below 255: 300 becomes 0xFF,
    // 45.
    while (rest >= 255) {
        bs_wr_write(&w, 0xff, 8);
        rest -= 255;
    }
    bs_wr_write(&w, uint32_t(rest), 8);
    copy_writer(&w, payload, size);
    trailing_bits(&w);
    // 0x66 is nal_ref_idc 3 with nal_unit_type 6 (SEI).
    h264_encoder_output_slice(enc, 0x66, &w, false, true);
}

void h264_encoder_write_recovery_point_sei(h264_encoder* enc)
{
    uint8_t buffer[32];
    bs_wr_t w;
    bs_wr_init(&w, buffer, sizeof(buffer));
    // recovery_frame_cnt is the number of refresh passes over the macroblock columns, rounded up:
    // 80 columns at refresh width 8 give 10 and 85 give 11. A refresh width of 0 or less counts as
    // 1.
    const int columns = (enc->width + 15) / 16;
    const int refresh = enc->refresh_width > 0 ? enc->refresh_width : 1;
    bs_wr_write_ue(&w, uint32_t((columns + refresh - 1) / refresh));
    // exact_match_flag 0, broken_link_flag 0, changing_slice_group_idc 0.
    bs_wr_write(&w, 0, 1);
    bs_wr_write(&w, 0, 1);
    bs_wr_write(&w, 0, 2);
    h264_encoder_write_sei(enc, &w, H264_SEI_RECOVERY_POINT);
    enc->recovery_point_written = 1;
}

bool h264_encoder_write_zq_media_control_sei(h264_encoder* enc)
{
    zq_media_control_container_t* c = enc->mc_out;
    // Without a queue, or with an empty one, nothing is written and the result is false.
    if (c == nullptr || zq_media_control_container_empty(c))
        return false;
    // h264uc streams carry no media-control SEI: the whole queue is destroyed and unset, which
    // discards the messages it held.
    if (enc->uc) {
        zq_media_control_container_destroy(c);
        enc->mc_out = nullptr;
        return false;
    }
    // Room in bytes: the packet builder's target payload less 64, or the fixed room when there is
    // no builder, and never below 17.
    int room = H264_ENCODER_MC_SEI_ROOM;
    if (enc->param.packet_builder != nullptr)
        room = rtp_packet_target_payload_length(enc->param.packet_builder) - 64;
    if (room < 17)
        room = 17;
    std::vector<uint8_t> buffer(size_t(room) + 32);
    bs_wr_t w;
    bs_wr_init(&w, buffer.data(), int(buffer.size()));
    if (!zq_media_control_container_serialise_head(c, &w, room * 8)) {
        // The first message does not fit the room: drop it rather than send
        // an empty SEI and block every later message behind it.
        const int head = ZQ_MEDIA_CONTROL_HEADER_SIZE + ((c->buffer[2] << 8) | c->buffer[3]);
        // The head's size is the header size plus the big-endian 16-bit length in bytes 2 and 3,
        // which is the layout h264_encoder_write_layout_information gives its header. The message
        // is extracted into a scratch vector, which is then discarded.
        std::vector<uint8_t> dropped(static_cast<size_t>(head));
        zq_media_control_container_extract_head(c, head, dropped.data());
        h264_encoder_internal_error(enc, H264_ERR_ENQUEUE_MEDIA_CONTROL);
        return false;
    }
    // The SEI carries whatever serialise_head wrote within the room.
    h264_encoder_write_sei(enc, &w, H264_SEI_USER_DATA_UNREGISTERED);
    return true;
}

void h264_encoder_write_sharpness_hint_sei(h264_encoder* enc)
{
    if (enc == nullptr)
        return;
    uint8_t buffer[32];
    bs_wr_t w;
    bs_wr_init(&w, buffer, sizeof(buffer));
    // The payload is the 16-byte identifier, a 4-bit field fixed at 1 and the 8-bit sharpness: 140
    // bits, which write_sei rounds up to 18 bytes.
    write_bytes(&w, h264_sei_id_sharpness, 16);
    bs_wr_write(&w, 1, 4);
    bs_wr_write(&w, enc->sharpness, 8);
    h264_encoder_write_sei(enc, &w, H264_SEI_USER_DATA_UNREGISTERED);
}

void h264_encoder_write_camera_metadata_sei(h264_encoder* enc, const metadata_packet* packets, size_t count)
{
    if (enc == nullptr)
        return;
    uint8_t encoded[H264_ENCODER_CAMERA_METADATA_BUFFER];
    MetaDataEncodeStatus status = METADATA_ENCODE_OK;
    // The packets are encoded into a stack buffer first; any status other than OK writes no SEI.
    const size_t num_bytes = metadata_encode(encoded, sizeof(encoded), packets, count, &status);
    zq_media_assertf(num_bytes <= H264_ENCODER_CAMERA_METADATA_BUFFER, "num_bytes <= BUF_SIZE");
    if (status != METADATA_ENCODE_OK)
        return;
    // Room for the 16-byte identifier and the largest encoded block, with slack.
    std::vector<uint8_t> buffer(H264_ENCODER_CAMERA_METADATA_BUFFER + 16 + 4 + 16);
    bs_wr_t w;
    bs_wr_init(&w, buffer.data(), int(buffer.size()));
    write_bytes(&w, h264_sei_id_camera_metadata, 16);
    write_bytes(&w, encoded, int(num_bytes));
    h264_encoder_write_sei(enc, &w, H264_SEI_USER_DATA_UNREGISTERED);
}

void h264_encoder_write_usage_data(h264_encoder* enc, const videosurface* picture)
{
    if (enc == nullptr || picture == nullptr)
        return;
    // A 24-byte media-control message. Bytes 0 to 3 hold the version, the type and a 16-bit
    // big-endian body length of 16. Bytes not set below stay zero.
    uint8_t m[24] = {ZQ_MEDIA_CONTROL_VERSION, ZQ_MEDIA_CONTROL_ENCODER_USAGE_INFO, 0, 16};
    const uint16_t width = picture->metadata.original_width;
    const uint16_t height = picture->metadata.original_height;
    // The picture record carries no original bit rate: its flag stays 0.
    m[8] = width != 0 ? 1 : 0;
    // Byte 8 flags an original size, byte 10 is fixed at 1, and bytes 9 and 11 are 0.
    m[9] = 0;
    m[10] = 1;
    m[11] = 0;
    if (width != 0) {
        // Original width and height go in bytes 12 to 15, and the 32-bit target bit rate in bytes
        // 20 to 23, all copied in host byte order.
        memcpy(m + 12, &width, 2);
        memcpy(m + 14, &height, 2);
    }
    const int32_t target = int32_t(h264_encoder_ratecontrol_current_target_bitrate(enc->ratecontrol));
    memcpy(m + 20, &target, 4);
    h264_encoder_enqueue_media_control(enc, m, sizeof(m), "usage info");
}

void h264_encoder_write_layout_information(h264_encoder* enc, layout_info* layout)
{
    uint8_t m[ZQ_MEDIA_CONTROL_HEADER_SIZE + H264_ENCODER_LAYOUT_AREA + 3];
    const int length = layout_info_serialize(layout, m + ZQ_MEDIA_CONTROL_HEADER_SIZE, H264_ENCODER_LAYOUT_AREA,
                                             nullptr, 0, true, enc->name);
    // A length of 0 or less is a serialisation failure: it is reported and nothing is queued.
    if (length <= 0) {
        h264_encoder_internal_error(enc, H264_ERR_LAYOUT_SERIALIZATION);
        return;
    }
    zq_media_assertf(length < ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH,
                     "length<ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH");
    m[0] = ZQ_MEDIA_CONTROL_VERSION;
    m[1] = ZQ_MEDIA_CONTROL_LAYOUT_INFO;
    // The header holds the big-endian payload length in bytes 2 and 3; bytes 4 to 7 are cleared.
    m[2] = uint8_t(length >> 8);
    m[3] = uint8_t(length);
    memset(m + 4, 0, 4);
    if (!h264_encoder_enqueue_media_control(enc, m, ZQ_MEDIA_CONTROL_HEADER_SIZE + length, "layout info")) {
        h264_encoder_internal_error(enc, H264_ERR_ENQUEUE_MEDIA_CONTROL);
        return;
    }
    // The sent hash is recorded only after a successful enqueue, so a failed one leaves the
    // previous hash in place. A layout whose hash is 0 gets its hash computed here.
    enc->sent_layout_hash = layout->hash != 0 ? layout->hash : layout_info_compute_hash(layout);
}

void h264_encoder_write_PACSI(h264_encoder* enc, int width, int height, float target_bitrate, bool idr,
                              uint32_t decoding_order_counter, bool with_layout, int temporal_layer, int layers,
                              bool top_layer, uint32_t frame_period)
{
    zq_media_assertf((layers >= 1) && (layers <= 3), "(num_temporal_layers>=1)&&(num_temporal_layers<=3)");
    zq_media_assertf(temporal_layer < layers && temporal_layer >= 0, "temporal_layer<num_temporal_layers");
    uint8_t buffer[512];
    bs_wr_t w;
    bs_wr_init(&w, buffer, sizeof(buffer));
    // NAL type 30 with nal_ref_idc 3 for IDR pictures (0x7E), or 2 otherwise (0x5E).
    const uint8_t nal_header = idr ? 0x7E : 0x5E;
    // SVC extension: R, I, PRID, N, DID, QID, TID, U, D, O, RR.
    bs_wr_write(&w, 1, 1);
    bs_wr_write(&w, idr ? 1 : 0, 1);
    // PRID is the stream's base prid plus the temporal layer, kept to 6 bits; TID repeats the
    // layer.
    bs_wr_write(&w, uint32_t(enc->uc_stuff.this_stream_prid + temporal_layer) & 63u, 6);
    bs_wr_write(&w, 1, 1);
    bs_wr_write(&w, 0, 3);
    bs_wr_write(&w, 0, 4);
    bs_wr_write(&w, uint32_t(temporal_layer), 3);
    bs_wr_write(&w, 0, 1);
    bs_wr_write(&w, 1, 1);
    bs_wr_write(&w, 1, 1);
    bs_wr_write(&w, 3, 2);
    bs_wr_write(&w, 0x22, 8); // X Y T A P C S E: T and S set
    // The low 16 bits of the decoding order counter.
    bs_wr_write(&w, decoding_order_counter & 0xffff, 16);

    if (with_layout) {
        h264uc_stream_layout_entry entries[H264_UC_STREAM_LAYOUT_ENTRIES];
        // Table mode 0 sends no stream-layout SEI, but the second SEI below is still sent whenever
        // with_layout is set.
        const int n = enc->uc_stuff.table_mode == 0
                          ? 0
                          : layout_entries(enc, width, height, target_bitrate, layers, frame_period, entries);
        if (n > 0) {
            uint8_t payload[256];
            bs_wr_t p;
            bs_wr_init(&p, payload, sizeof(payload));
            write_bytes(&p, h264_sei_id_stream_layout, 16);
            // A bitmap of the prids present, with bit prid % 8 of byte prid / 8: prid 10 sets bit
            // 2 of byte 1.
            uint8_t map[8] = {};
            for (int i = 0; i < n; i++)
                map[(entries[i].prid & 63) / 8] |= uint8_t(1u << (entries[i].prid % 8));
            write_bytes(&p, map, 8);
            bs_wr_write(&p, 0x01, 8);
            bs_wr_write(&p, 0x10, 8);
            for (int i = 0; i < n; i++)
                layout_entry(&p, entries[i]);
            // The payload is 26 bytes plus 16 per entry, at most 250 bytes under the 14-entry cap,
            // so it fits both the 256-byte buffer and pacsi_sei's one-byte size.
            bs_wr_flush(&p);
            pacsi_sei(&w, payload, whole_bytes(&p));
        }
        uint8_t second[27];
        memcpy(second, h264_sei_id_pacsi_second, 16);
        // The remaining tail bytes are zero, so this SEI's payload is 16 + 11 = 27 bytes.
        const uint8_t tail[11] = {0x01, 0x00, 0xFF};
        memcpy(second + 16, tail, sizeof(tail));
        pacsi_sei(&w, second, sizeof(second));
    }
    // The counter advances on each call that is not for the top layer, before it is sent. Its low
    // 8 bits go out, followed by 3 for IDR or 2 otherwise.
    if (!top_layer)
        enc->pacsi_counter++;
    uint8_t counter[18];
    memcpy(counter, h264_sei_id_pacsi_counter, 16);
    counter[16] = uint8_t(enc->pacsi_counter);
    counter[17] = idr ? 3 : 2;
    pacsi_sei(&w, counter, sizeof(counter));
    h264_encoder_output_slice(enc, nal_header, &w, false, false);
    enc->nal_count--;
}
