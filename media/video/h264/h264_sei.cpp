/*
 * Parses the SEI payload of an H.264 NAL unit. h264_decode_sei walks the messages in order,
 * reading each type byte and its 255-extended size. It hands user-data-unregistered messages (type
 * 5) to read_user_data and recovery points (type 6) to their callback. read_user_data matches the
 * leading 16-byte UUID against the tables below and passes the decoded body to the matching
 * callback of h264_sei_callbacks. is_media_control_sei checks a raw byte buffer for one
 * media-control message without using a bit reader.
 */
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_param_sets.h"

const uint8_t h264_sei_uuid_media_control[16] = {0xBD, 0x8D, 0x08, 0x0C, 0x64, 0x75, 0x45, 0x5A,
                                                 0x94, 0x8A, 0xC3, 0x4C, 0x1B, 0xBE, 0x9C, 0xCC};
const uint8_t h264_sei_uuid_bitstream_info[16] = {0xB5, 0xE9, 0x99, 0x40, 0xBB, 0xEE, 0x11, 0xDF,
                                                  0x87, 0xA3, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B};
const uint8_t h264_sei_uuid_bitstream_info2[16] = {0x34, 0xA7, 0x67, 0x80, 0x8E, 0x11, 0x11, 0xE1,
                                                   0x81, 0xDE, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B};
const uint8_t h264_sei_uuid_skipped[16] = {0xF3, 0x03, 0x49, 0x80, 0x3D, 0x4A, 0x11, 0xE3,
                                           0xB2, 0x31, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B};
const uint8_t h264_sei_uuid_sharpness[16] = {0x1D, 0xAB, 0x67, 0x60, 0x58, 0x05, 0x11, 0xE3,
                                             0xA0, 0xDF, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B};
const uint8_t h264_sei_uuid_camera_metadata[16] = {0x69, 0x7B, 0x16, 0x07, 0x2E, 0x41, 0x45, 0xCC,
                                                   0x98, 0x90, 0xFB, 0xBF, 0x1C, 0xAD, 0xA7, 0xF6};
const uint8_t h264_sei_uuid_usage_hint[16] = {0x9C, 0xD0, 0x3E, 0x47, 0xBB, 0x7F, 0x40, 0xE1,
                                              0xAC, 0x54, 0xA4, 0x47, 0x3E, 0xDC, 0xDA, 0xBB};

namespace {

// The 17th message makes h264_decode_sei log a line and return.
const int kMaxMessages = 16;

// Reads in steps of at most 32 bits; for example, skipping 70 bits reads 32, then 32, then 6.
void skip_bits(bs_rd_t* r, int64_t n)
{
    while (n > 0) {
        const int step = n > 32 ? 32 : int(n);
        bs_rd_read(r, step);
        n -= step;
    }
}

// The reader must stand at the UUID, and n is the body size in bytes after it. An unknown UUID
// consumes only its 16 bytes; the caller skips the rest.
void read_user_data(h264_sei_callbacks& cb, bs_rd_t* r, int n)
{
    uint8_t uuid[16];
    for (auto& b : uuid)
        b = uint8_t(bs_rd_read(r, 8));
    if (memcmp(uuid, h264_sei_uuid_media_control, 16) == 0) {
        if (cb.media_control)
            cb.media_control(cb.context, r, n);
    } else if (memcmp(uuid, h264_sei_uuid_bitstream_info, 16) == 0 ||
               memcmp(uuid, h264_sei_uuid_bitstream_info2, 16) == 0) {
        h264_bitstream_info info{};
        info.kind = bs_rd_read_ue(r, 0x40000000u);
        if (info.kind == 0 || info.kind == 2) {
            for (auto& v : info.value32)
                v = bs_rd_read(r, 32);
            info.value16 = bs_rd_read(r, 16);
            for (auto& v : info.golomb)
                v = bs_rd_read_ue(r, 0x40000000u);
            info.flag = bs_rd_read(r, 1);
            if (info.flag)
                info.extra = bs_rd_read_ue(r, 0x40000000u);
        }
        if (cb.bitstream_info)
            cb.bitstream_info(cb.context, &info);
    } else if (memcmp(uuid, h264_sei_uuid_skipped, 16) == 0) {
        if (bs_rd_read_ue(r, 0x40000000u) == 1) {
            for (int i = 0; i < 4; i++)
                bs_rd_read(r, 32);
            for (int i = 0; i < 4; i++)
                bs_rd_read_ue(r, 0x40000000u);
        }
    } else if (memcmp(uuid, h264_sei_uuid_sharpness, 16) == 0) {
        int value = 100;
        // A one-byte body, or a leading 4-bit field other than 1, keeps the default of 100.
        // Otherwise the 8-bit value is capped at 100, so 150 becomes 100.
        if (n != 1 && bs_rd_read(r, 4) == 1) {
            const int v = int(bs_rd_read(r, 8));
            value = v > 100 ? 100 : v;
        }
        if (cb.sharpness)
            cb.sharpness(cb.context, value);
    } else if (memcmp(uuid, h264_sei_uuid_usage_hint, 16) == 0) {
        const int first = int(bs_rd_read(r, 1));
        const int second = int(bs_rd_read(r, 1));
        if (cb.usage_hint)
            cb.usage_hint(cb.context, !first, second);
    } else if (memcmp(uuid, h264_sei_uuid_camera_metadata, 16) == 0) {
        h264_metadata_list list{};
        int status = 0;
        // Raw bytes are taken only when the whole body is still in the reader; otherwise status
        // stays 0 and an empty list is reported.
        const uint8_t* bytes = n > 0 && bs_rd_bits_left(r) >= 8 * n ? bs_rd_get_raw_bytes(r, size_t(n)) : nullptr;
        if (bytes) {
            status = 1;
            size_t decoded = 0;
            MetaDataDecodeStatus decode_status = METADATA_DECODE_OK;
            if (metadata_decode(bytes, size_t(n), list.packets, H264_SEI_MAX_METADATA_PACKETS, &decoded,
                                &decode_status) &&
                decoded <= H264_SEI_MAX_METADATA_PACKETS)
                list.count = decoded;
        }
        if (cb.camera_metadata)
            cb.camera_metadata(cb.context, status, &list);
    }
}

} // namespace

void h264_decode_sei(h264_sei_callbacks& cb, bs_rd_t* r)
{
    if (!r)
        return;
    int messages = 0;
    while (bs_rd_bits_left(r) > 23) {
        const int type = int(bs_rd_read(r, 8));
        int64_t size = 0;
        bool unknown = false;
        // Size bytes of 255 add up and keep going, so 255, 255, 10 gives 520. Running out of bits
        // before the closing byte ends the parse.
        for (;;) {
            if (bs_rd_bits_left(r) < 8) {
                unknown = true;
                break;
            }
            const uint32_t b = bs_rd_read(r, 8);
            size += b;
            if (b != 255)
                break;
        }
        if (unknown || bs_rd_bits_left(r) < size * 8)
            return;
        if (++messages > kMaxMessages) {
            zq_printf("Stopped parsing SEI messages after %d messages\n", kMaxMessages);
            return;
        }
        // end marks where the next message starts. Whatever a handler leaves unread is skipped up
        // to it, which keeps the reader aligned even when a handler reads less than the size.
        const int64_t end = int64_t(bs_rd_bits_used(r)) + size * 8;
        if (type == 5 && size > 16)
            read_user_data(cb, r, int(size - 16));
        else if (type == 6)
            cb.recovery_point(cb.context, int16_t(bs_rd_read_ue(r, 0x40000000u)));
        const int64_t used = bs_rd_bits_used(r);
        if (used < end)
            skip_bits(r, end - used);
        // Fewer than 9 bits, or a next byte of 0x80 (the RBSP stop bit followed by zero alignment
        // bits), means only trailing bits remain. The check reads a copy, so r does not move.
        if (bs_rd_bits_left(r) < 9)
            return;
        bs_rd_t peek = *r;
        if (bs_rd_read(&peek, 8) == 0x80)
            return;
    }
}

// b must start at the payload type byte, and n is the length of the buffer. well_formed is cleared
// only when the summed size does not fit: it must exceed 16, the UUID length, and be less than n -
// 1.
bool is_media_control_sei(const uint8_t* b, int n, bool& well_formed)
{
    zq_media_assertf(b != nullptr, "is_media_control_sei: null buffer");
    well_formed = true;
    if (n <= 18 || b[0] != 5)
        return false;
    int i = 1;
    int64_t sum = 0;
    while (i < n) {
        sum += b[i];
        if (b[i++] != 255)
            break;
    }
    if (sum >= n - 1 || sum <= 16) {
        well_formed = false;
        return false;
    }
    // Several 255 size bytes can push the UUID late. A UUID that runs past n gives false but
    // leaves well_formed true.
    if (i + 16 > n)
        return false;
    return memcmp(b + i, h264_sei_uuid_media_control, 16) == 0;
}
