/*
 * Reads a chain of incoming media control records into encoder state and queues outgoing records
 * in the lazily made `mc_out` container. The parser updates the hello ids and features, hands
 * reference-picture feedback on, stores the client backchannel record under `enc->lock` and takes
 * decoder and pane usage. The outgoing side covers hello acks, application data and pane data.
 * Pane data stays held in `pane_data` and `passthrough_pane_data` until
 * `h264_encoder_move_pane_data` moves it into `mc_out`, at most once per interval.
 */
#include "media/video/h264/h264_encoder_media_control.h"

#include <cstring>
#include <initializer_list>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/layout/layout_pane_usage.h"
#include "media/video/videosurface/videosurface.h"

namespace {

constexpr int kLogVideo = 4;
constexpr int kLogWarning = 2;

// Little-endian readers; le64 puts the first four bytes in the low word.
uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t le64(const uint8_t* p)
{
    return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32);
}

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// The container is made on first use; if that fails, callers drop what they meant to queue.
bool ensure_mc_out(h264_encoder* enc)
{
    if (enc->mc_out == nullptr)
        enc->mc_out = zq_media_control_container_create(enc->param.media_environment, "h264 encoder mc_out",
                                                        H264_ENCODER_MC_OUT_CAPACITY);
    return enc->mc_out != nullptr;
}

// Records shorter than 24 bytes leave the previous usage as it was. From 24 to 27 bytes only the
// size and bit-rate fields are refreshed, and the consumer count is marked absent. The throttle
// byte is read only from 36 bytes on and otherwise keeps its old value.
void take_usage(h264_encoder* enc, const uint8_t* m, int size)
{
    video_backchannel_data_t& u = enc->far_end_usage;
    if (size < 24)
        return;
    u.max_size_present = m[8] != 0;
    u.max_bit_rate_present = m[9] != 0;
    u.max_width = u.max_size_present ? le16(m + 12) : 0;
    u.max_height = u.max_size_present ? le16(m + 14) : 0;
    u.max_bit_rate = u.max_bit_rate_present ? le32(m + 16) : 0;
    if (size < 28) {
        u.consumer_count_present = 0;
        return;
    }
    u.consumer_count_present = m[11] != 0;
    u.num_consumers = le16(m + 24);
    if (size >= 36)
        u.throttle = m[26];
}

// Whatever the slot held is released first. A surface without pane data, or a far end without
// PDAT, therefore leaves the slot empty.
void hold_pane_data(h264_encoder* enc, zq_media_control_container** slot, videosurface* surf)
{
    if (*slot != nullptr)
        zq_media_control_container_destroy(*slot);
    *slot = nullptr;
    if (surf != nullptr && surf->pane_data != nullptr && (enc->remote_features & MEDIA_CONTROL_FEATURE_PDAT))
        *slot = zq_media_control_container_reference(surf->pane_data);
}

} // namespace

bool h264_encoder_enqueue_media_control(h264_encoder* enc, const uint8_t* message, int length, const char*)
{
    if (!ensure_mc_out(enc))
        return false;
    return zq_media_control_container_append_raw(enc->mc_out, message, length);
}

// An ack goes out when forced, or when the reflected features differ from the local ones and the
// interval has passed on the 90 kHz clock. The unsigned difference stays correct across a wrap.
void h264_encoder_send_hello_ack(h264_encoder* enc, bool force)
{
    if (!(enc->remote_features & MEDIA_CONTROL_FEATURE_HLLO))
        return;
    const uint64_t now = media_clock_90khz(h264_encoder_clock(enc));
    bool send = force;
    if (enc->reflected_features != enc->local_features) {
        if (enc->trace.log != nullptr)
            enc->trace.log(enc->trace.word0, enc->trace.word1, "%s H264E send hello ack for refl caps %x %x",
                           enc->name, enc->reflected_features, enc->local_features);
        if (now - enc->last_hello_ack_time > H264_ENCODER_HELLO_ACK_INTERVAL)
            send = true;
    }
    if (!send)
        return;
    // Bytes 2-3 carry the payload length big-endian (16). The id is stored little-endian in bytes
    // 8-15 and the local and remote features in 16-23, the layout the hello parser reads back.
    uint8_t m[24] = {ZQ_MEDIA_CONTROL_VERSION, ZQ_MEDIA_CONTROL_HELLO_ACK, 0, 16};
    for (int i = 0; i < 8; i++)
        m[8 + i] = uint8_t(enc->hello_id >> (8 * i));
    put_le32(m + 16, enc->local_features);
    put_le32(m + 20, enc->remote_features);
    h264_encoder_enqueue_media_control(enc, m, sizeof(m), "hello ack");
    // This is stamped even if queueing failed.
    enc->last_hello_ack_time = now;
}

void h264_encoder_zq_media_control(video_encoder_context_t context, const uint8_t* bytes, uint32_t length)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    if (bytes == nullptr)
        return;
    int left = int(length);
    const uint8_t* m = bytes;
    // Each record's size is the header plus the big-endian payload length in bytes 2-3; a payload
    // of 16 gives a size of header + 16. Parsing stops at the first short, wrongly versioned,
    // overrunning or unknown record. Records before it stay applied.
    for (int index = 0; left > 0; index++) {
        if (left < ZQ_MEDIA_CONTROL_HEADER_SIZE) {
            zq_printf("H264 encoder: Bad media control message received [%d]\n", left);
            return;
        }
        const int type = m[1];
        if (m[0] != ZQ_MEDIA_CONTROL_VERSION) {
            zq_printf("H264 encoder: incorrect zq_media_control version received %x %x type=%d count=%d len=%d\n",
                      m[0], ZQ_MEDIA_CONTROL_VERSION, type, index, left);
            return;
        }
        const int payload = (m[2] << 8) | m[3];
        const int size = ZQ_MEDIA_CONTROL_HEADER_SIZE + payload;
        if (size > left)
            return;
        switch (type) {
        case ZQ_MEDIA_CONTROL_HELLO:
            // Hellos of any other size are ignored, and parsing goes on.
            if (size == 24) {
                enc->hello_id = le64(m + 8);
                enc->remote_features = le32(m + 16);
                enc->reflected_features = le32(m + 20);
                enc->hello_count++;
                // This shrinks the target payload by 12 bytes on every accepted hello.
                if (enc->param.packet_builder != nullptr)
                    rtp_packet_builder_reduce_target_payload_size(enc->param.packet_builder, 12);
                h264_encoder_send_hello_ack(enc, true);
            }
            break;
        case ZQ_MEDIA_CONTROL_RPB:
            h264_encoder_zq_rpb_receive_acknack(enc, &enc->feedback, m, size);
            break;
        case ZQ_MEDIA_CONTROL_CLIENT_BACKCHANNEL_DATA:
            // The whole record, header included, is copied into a zeroed buffer, so a shorter
            // record leaves zeros after it. Larger records are dropped. The lock pairs with the
            // one taken in `h264_encoder_get_client_backchannel_data`.
            if (size <= H264_ENCODER_CLIENT_BACKCHANNEL_SIZE) {
                zq_lock(&enc->lock);
                memset(enc->client_backchannel, 0, sizeof(enc->client_backchannel));
                memcpy(enc->client_backchannel, m, size_t(size));
                enc->client_backchannel_pending = 1;
                zq_unlock(&enc->lock);
            }
            break;
        case ZQ_MEDIA_CONTROL_DECODER_USAGE_INFO:
            take_usage(enc, m, size);
            break;
        case ZQ_MEDIA_CONTROL_LAYOUT_PANE_USAGE:
            if (payload > 0)
                layout_pane_usage_deserialize(m + ZQ_MEDIA_CONTROL_HEADER_SIZE, payload,
                                              &enc->far_end_usage.pane_usage);
            break;
        default:
            zq_printf("received unknown media control message %d\n", type);
            return;
        }
        m += size;
        left -= size;
    }
}

bool h264_encoder_get_client_backchannel_data(video_encoder_context_t context, uint8_t* buffer, uint32_t size)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    zq_media_assertf(buffer != 0, "buffer!=0");
    // The acquire load lets callers skip the lock when nothing is pending, and the flag is checked
    // again under the lock. A buffer smaller than the record copies nothing and leaves the record
    // pending.
    if (!__atomic_load_n(&enc->client_backchannel_pending, __ATOMIC_ACQUIRE))
        return false;
    bool copied = false;
    zq_lock(&enc->lock);
    if (enc->client_backchannel_pending && size >= H264_ENCODER_CLIENT_BACKCHANNEL_SIZE) {
        memcpy(buffer, enc->client_backchannel, H264_ENCODER_CLIENT_BACKCHANNEL_SIZE);
        enc->client_backchannel_pending = 0;
        copied = true;
    }
    zq_unlock(&enc->lock);
    return copied;
}

void h264_encoder_application_data(video_encoder_context_t context, const uint8_t* bytes, uint32_t length)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    // The payload length must stay below the largest message payload.
    if (length >= ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH || (bytes == nullptr && length != 0)) {
        zq_media_logf(kLogVideo, kLogWarning, "%s refusing application data of %u bytes", enc->name,
                      unsigned(length));
        return;
    }
    // The header's remaining bytes are zero from the aggregate initialiser. A null `bytes` with
    // zero length yields a header-only record.
    uint8_t m[ZQ_MEDIA_CONTROL_HEADER_SIZE + ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH] = {
        ZQ_MEDIA_CONTROL_VERSION, ZQ_MEDIA_CONTROL_APPLICATION_DATA, uint8_t(length >> 8), uint8_t(length)};
    if (length > 0)
        memcpy(m + ZQ_MEDIA_CONTROL_HEADER_SIZE, bytes, length);
    h264_encoder_enqueue_media_control(enc, m, int(ZQ_MEDIA_CONTROL_HEADER_SIZE + length), "application data");
}

void h264_encoder_enqueue_media_control_from_surface_pane_data(h264_encoder* enc, videosurface* surf)
{
    hold_pane_data(enc, &enc->pane_data, surf);
}

void h264_encoder_enqueue_media_control_from_passthrough_surface_pane_data(h264_encoder* enc, videosurface* surf)
{
    hold_pane_data(enc, &enc->passthrough_pane_data, surf);
}

// The time is stamped before the held data is checked, so a call with nothing held still starts a
// new interval.
void h264_encoder_move_pane_data(h264_encoder* enc)
{
    const uint64_t now = media_clock_microsecond(h264_encoder_clock(enc));
    if (now - enc->last_pane_move_time < H264_ENCODER_PANE_MOVE_INTERVAL_US)
        return;
    enc->last_pane_move_time = now;
    if (enc->pane_data == nullptr && enc->passthrough_pane_data == nullptr)
        return;
    // If the container cannot be made, the held data stays for a later call.
    if (!ensure_mc_out(enc))
        return;
    // Passthrough data goes before the encoder's own pane data. Each slot is released and cleared
    // after concatenation, so the same data is not sent twice.
    for (zq_media_control_container** held : {&enc->passthrough_pane_data, &enc->pane_data}) {
        if (*held == nullptr)
            continue;
        zq_media_control_container_concatenate(enc->mc_out, *held);
        zq_media_control_container_destroy(*held);
        *held = nullptr;
    }
}
