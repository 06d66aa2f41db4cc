// Media-control messages carried in the stream's SEI: the far end's hello
// acknowledgement with its feature flags, reference-picture feedback,
// checksums, usage information and the layout of the composed picture;
// other types go to the owner's sink.

#include <cstdio>
#include <cstring>

#include "media/media_common/misc/zq_media_control.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_media_control.h"
#include "media/video/h264/h264_rpb.h"
#include "media/video/layout/layout.h"
#include "media/video/videosurface/videosurface.h"
#include "media/media_common/bitstream/bitstream.h"

namespace {

// Reads a 32-bit field at a byte offset through memcpy, so the message needs no alignment; the
// value comes out in host byte order.
uint32_t u32_at(const uint8_t* m, int offset)
{
    uint32_t v;
    memcpy(&v, m + offset, 4);
    return v;
}

int16_t s16_at(const uint8_t* m, int offset)
{
    int16_t v;
    memcpy(&v, m + offset, 2);
    return v;
}

// Send callback handed to the reference-picture buffer. The context is the decoder, and nothing is
// sent when the owner set no media_control_send.
void send(void* context, const uint8_t* bytes, int length, uint32_t ssrc, bool acknowledgement)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    if (d->params.media_control_send)
        d->params.media_control_send(d->params.media_control_send_context, bytes, length, ssrc, acknowledgement);
}

const char* name(const h264_decoder_t* d) { return d->params.decoder_name ? d->params.decoder_name : "unknown"; }

// Handles one message of the container. Messages of another version are dropped. length counts the
// header plus the payload, and each case checks it before it reads fields at fixed offsets.
void one_message(void* context, const zq_media_control_header* h)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    if (h->version != ZQ_MEDIA_CONTROL_VERSION)
        return;
    const uint8_t* m = reinterpret_cast<const uint8_t*>(h);
    const int length = zq_media_control_payload_length(h) + ZQ_MEDIA_CONTROL_HEADER_SIZE;
    const h264_rpb_sender sender{d, send};
    switch (h->type) {
    // Hello acknowledgement: taken only with media control enabled and exactly 24 bytes. Remote
    // flags are at offset 16 and reflected flags at 20, and a change of the reflected flags is
    // traced.
    case 2:
        if (!d->media_control_enabled || length != 24)
            return;
        d->remote_flags = u32_at(m, 16);
        if (u32_at(m, 20) != d->reflected_flags)
            h264_decoder_trace(d, "%s H264DEC got hello ack refl %x", name(d), u32_at(m, 20));
        d->reflected_flags = u32_at(m, 20);
        // Concealment follows the local RPS flag (2 or 0). If the far end lacks RPS, the feedback
        // buffer is destroyed and nulled so that later feedback finds none.
        d->concealment_mode = (d->local_flags & MEDIA_CONTROL_FEATURE_RPS) ? 2 : 0;
        if (!(d->remote_flags & MEDIA_CONTROL_FEATURE_RPS) && d->rpb) {
            h264_decoder_trace(d, "%s H264DEC destroy rpb due to caps in hello ack", name(d));
            h264_zq_rpb_destroy(d->rpb, d->params.decoder_name ? d->params.decoder_name : "unknown");
            d->rpb = nullptr;
        }
        return;
    case 3:
        if (length != 24)
            return;
        // The buffer pointer goes in by address because the call may replace it. A failed
        // operation is recorded as the feedback error rather than returned.
        if (!h264_decoder_process_rpb_media_control(&d->rpb, &sender, d->local_flags, d->remote_flags,
                                                    &d->repair_reference, &d->repair_timestamp, m, 0))
            video_decoder_set_error(&d->feedback_error, VIDEO_DECODER_ERROR_RPB_BAD_OPERATION);
        return;
    // Checksum report: three words at offsets 8, 12 and 16, checked only while a feedback buffer
    // exists.
    case 8:
        if (length == 20 && d->rpb)
            zq_rpb_check_checksum(d->rpb, u32_at(m, 8), u32_at(m, 12), u32_at(m, 16));
        return;
    // Usage information needs at least 20 bytes. Bytes 8, 9 and 10 say whether the values at
    // 12/14, 16 and 20 are present, and absent values become 0. The value at 20 also needs at
    // least 24 bytes.
    case 10:
        if (length <= 19)
            return;
        d->usage_s16[0] = m[8] ? s16_at(m, 12) : 0;
        d->usage_s16[1] = m[8] ? s16_at(m, 14) : 0;
        d->usage_u32[0] = m[9] ? u32_at(m, 16) : 0;
        d->usage_u32[1] = length > 23 && m[10] ? u32_at(m, 20) : 0;
        return;
    // Layout: the payload after the header, and only when there is one.
    case 32:
        if (length != ZQ_MEDIA_CONTROL_HEADER_SIZE)
            h264_decoder_receive_layout(d, m + ZQ_MEDIA_CONTROL_HEADER_SIZE, length - ZQ_MEDIA_CONTROL_HEADER_SIZE);
        return;
    // Other types go to the owner's sink as the whole message, with length passed as both sizes.
    // Without a sink they are only printed.
    default:
        if (d->params.media_control_sink)
            d->params.media_control_sink(d->params.media_control_sink_context, h->type, m, length, length);
        else
            printf("received unknown zq control message\n");
        return;
    }
}

} // namespace

// Copies length bytes from the bit reader into a stack buffer, one 8-bit read per byte, then walks
// the container and calls one_message for each message in it. A length outside 1 to the container
// capacity returns at once without reading r, and a failed walk is only printed.
void h264_decoder_media_control(void* context, bs_rd_t* r, int length)
{
    h264_decoder_t* d = static_cast<h264_decoder_t*>(context);
    if (length <= 0 || length > ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY)
        return;
    uint8_t bytes[ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY];
    for (int i = 0; i < length; i++)
        bytes[i] = uint8_t(bs_rd_read(r, 8));
    if (!zq_media_control_container_iterate_raw(d->params.decoder_name, bytes, length, d, one_message))
        printf("h264 dec control deserialise failed %s\n", d->params.decoder_name ? d->params.decoder_name : "");
}

void h264_decoder_receive_layout(h264_decoder_t* d, const uint8_t* payload, int length)
{
    // The reader may look a few bytes past the payload.
    uint8_t padded[ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY + BS_RD_PADDING] = {};
    if (length <= 0 || length > ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY)
        return;
    memcpy(padded, payload, size_t(length));
    // On success the decoder takes ownership of li and destroys its previous layout.
    layout_info* li = layout_info_deserialize(padded, length, false);
    if (!li) {
        printf("h264 dec %s: bad layout message dropped\n", d->params.decoder_name ? d->params.decoder_name : "");
        return;  // the layout received before stays
    }
    if (d->layout)
        layout_info_destroy(d->layout);
    d->layout = li;
}

// Attaches only when the decoder has a layout and the picture exists without one. A sized layout
// whose hint differs from the picture is replaced by a rehashed copy carrying the picture's size.
// Later pictures of that size then reuse the copy unchanged.
void h264_decoder_attach_layout(h264_decoder_t* d, videosurface* picture)
{
    if (!d->layout || !picture || picture->layout)
        return;
    layout_info* li = d->layout;
    if ((li->flags & H264_LAYOUT_FLAG_SIZED) && (li->size_hint_w != picture->width || li->size_hint_h != picture->height)) {
        layout_info* sized = layout_info_copy(li);
        if (!sized)
            return;
        printf("passthrough: dec %p changing layout info from %dx%d to %dx%d\n", static_cast<void*>(d),
               li->size_hint_w, li->size_hint_h, picture->width, picture->height);
        sized->size_hint_w = uint16_t(picture->width);
        sized->size_hint_h = uint16_t(picture->height);
        layout_info_set_hash(sized, true);
        layout_info_destroy(d->layout);
        d->layout = li = sized;
    }
    picture->layout = layout_info_reference(li);
}

// Peer mode 2 starts from a smaller set. A mask can clear any flag except the top four bits: mask
// 0 leaves 0xf0000000 for either mode.
uint32_t h264_decoder_local_flags(uint32_t peer_mode, bool mask_set, uint32_t mask)
{
    uint32_t flags = peer_mode == 2 ? 0xf000f603u : 0xf000fef7u;
    if (mask_set)
        flags &= mask | 0xf0000000u;
    return flags;
}

void h264_decoder_feedback_end_of_frame(h264_decoder_t* d, videosurface* picture)
{
    const h264_rpb_sender sender{d, send};
    h264_decoder_zq_rpb_end_of_frame(&d->rpb, &sender, d->local_flags, d->remote_flags, picture, d->in_sync[0] != 0,
                                     d->stream_ssrc);
}

// True when the buffer's end-of-frame check returns nonzero.
bool h264_decoder_feedback_reports_error(h264_decoder_t* d, videosurface* picture)
{
    return h264_decoder_zq_rpb_check_for_end_of_frame_error(&d->rpb, picture, true) != 0;
}
