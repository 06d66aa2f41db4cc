#include "media/video/h264/h264_encoder_frame.h"

#include <algorithm>
#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/video/layout/layout.h"
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_feedback_encoder.h"
#include "media/video/h264/h264_passthrough_try.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_rpb.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_picture.h"
#include "media/video/h264/h264_encoder_ratecontrol.h"
#include "media/video/h264/h264_encoder_roi.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"
#include "media/video/videoutils/picofont.h"

namespace {

constexpr int kLogVideo = 4, kLogError = 4;
// Surface flag of a picture that marks its source in the packets' frame marking.
constexpr uint32_t kSourceMarker = 0x10000000u;

// The frame period the rate control assumes when the input gives none.
constexpr uint64_t kDefaultInterval = 3003;

void skip_event(h264_encoder* enc, uint8_t reason, uint64_t timestamp)
{
    if (enc->param.event_callback == nullptr)
        return;
    uint8_t event[16] = {reason};
    memcpy(event + 8, &timestamp, 8);
    enc->param.event_callback(enc->param.event_user_data, event, sizeof(event));
}

// Reconstructions kept: four reference pictures and the one being coded.
constexpr int kReconstructions = 5;

// Planes of picture i (0 source, 1 to 5 reconstructions) inside the picture memory.
h264_encoder_planes planes_of(const h264_encoder* enc, int i)
{
    const int w = enc->picture_width, h = enc->picture_height;
    uint8_t* base = enc->picture_memory + size_t(i) * size_t(w * h * 3 / 2);
    h264_encoder_planes p;
    p.plane[0] = base;
    p.plane[1] = base + w * h;
    p.plane[2] = base + w * h + (w / 2) * (h / 2);
    p.stride[0] = w;
    p.stride[1] = p.stride[2] = w / 2;
    return p;
}

// Geometry of a new picture size; the pictures are allocated again.
bool set_size(h264_encoder* enc, int width, int height)
{
    const int pw = (width + 15) & ~15, ph = (height + 15) & ~15;
    if (enc->picture_memory != nullptr && enc->width == width && enc->height == height)
        return true;
    h264_encoder_free_picture_memory(enc);
    // The pictures together exceed the codec allocator's largest block (1 MiB) above
    // about CIF, so they come from the media heap.
    const size_t bytes = size_t(1 + kReconstructions) * size_t(pw) * size_t(ph) * 3 / 2;
    enc->picture_memory =
        static_cast<uint8_t*>(zq_media_get_default_allocator()->allocateDynamic(bytes, "h264 encoder pictures"));
    if (enc->picture_memory == nullptr)
        return false;
    memset(enc->picture_memory, 0, bytes);
    enc->width = int16_t(width);
    enc->height = int16_t(height);
    enc->padded_width = enc->picture_width = int16_t(pw);
    enc->padded_height = enc->picture_height = int16_t(ph);
    enc->have_reference = 0;
    return true;
}

// Copies the surface into the padded source planes; NV12 and NV21 chroma is
// separated on the way.
void load_source(h264_encoder* enc, const videosurface* surf, const h264_encoder_planes* dst)
{
    const int w = enc->width, h = enc->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        const uint8_t* planes[3] = {surf->y, surf->u, surf->v};
        const int strides[3] = {surf->stride_y, surf->stride_uv, surf->stride_uv};
        h264_encoder_pad_picture(enc, planes, strides, dst);
        return;
    }
    // Interleaved chroma: separate it into the reconstruction-sized scratch
    // behind the destination's planes first, then pad as planar.
    std::vector<uint8_t> u(size_t(cw * ch)), v(size_t(cw * ch));
    const bool nv21 = surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21;
    for (int y = 0; y < ch; y++) {
        const uint8_t* row = surf->uv + y * surf->stride_uv;
        for (int x = 0; x < cw; x++) {
            u[size_t(y * cw + x)] = row[2 * x + (nv21 ? 1 : 0)];
            v[size_t(y * cw + x)] = row[2 * x + (nv21 ? 0 : 1)];
        }
    }
    const uint8_t* planes[3] = {surf->y, u.data(), v.data()};
    const int strides[3] = {surf->stride_y, cw, cw};
    h264_encoder_pad_picture(enc, planes, strides, dst);
}

// Macroblock columns per step of the slice loop: a divisor of the width near
// the tuned size, half of that when the width holds fewer than two of them,
// one with regions of interest.
int superblock_width(int w, int b, bool roi)
{
    if (roi)
        return 1;
    int s = 0;
    for (int c : {26, 24, 22, 20})
        if (s == 0 && b >= c && w % c == 0)
            s = c;
    if (s == 0)
        s = b;
    if (w / std::max(s, 1) < 2) {
        s = 0;
        for (int c : {13, 12, 11})
            if (s == 0 && b >= c && w % c == 0)
                s = c;
        if (s == 0)
            s = b / 2;
    }
    return std::max(s, 1);
}

bool rps_on_both(const h264_encoder* enc)
{
    return (enc->local_features & enc->remote_features & H264_FEEDBACK_FEATURE_RPS) != 0;
}

// Without feedback negotiated by both ends a feedback buffer left from
// before goes, and the stream restarts with an IDR picture.
void feedback_cleanup(h264_encoder* enc)
{
    if (rps_on_both(enc) || enc->zq_rpb == nullptr)
        return;
    h264_zq_rpb_destroy(enc->zq_rpb, "unknown");
    enc->zq_rpb = nullptr;
    enc->feedback.ltr_indication = 0;
    enc->idr_requested = 1;
}

// Copies padded planes between the frame loop's pictures and a surface.
void copy_planes(const h264_encoder* enc, const uint8_t* const src[3], const int src_stride[3], uint8_t* const dst[3],
                 const int dst_stride[3])
{
    for (int p = 0; p < 3; p++) {
        const int w = p == 0 ? enc->picture_width : enc->picture_width / 2;
        const int h = p == 0 ? enc->picture_height : enc->picture_height / 2;
        for (int y = 0; y < h; y++)
            memcpy(dst[p] + y * dst_stride[p], src[p] + y * src_stride[p], size_t(w));
    }
}

void surface_planes(videosurface_t* s, uint8_t* planes[3], int strides[3])
{
    planes[0] = s->y;
    planes[1] = s->u;
    planes[2] = s->v;
    strides[0] = s->stride_y;
    strides[1] = strides[2] = s->stride_uv;
}

// The reconstructed picture of a coded frame as the owner sees it: a copy of
// the visible part of the reconstruction with what the encoder writes on it.
// A copy, since the frame loop writes over its reconstructions while the
// owner may keep a reference to the surface.
videosurface_t* reconstructed_surface(const h264_encoder* enc, const h264_encoder_planes& rec,
                                      const h264_encoder_reconstruction_info& info)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, enc->width, enc->height, 0);
    if (s == nullptr)
        return nullptr;
    uint8_t* to[3];
    int to_stride[3];
    surface_planes(s, to, to_stride);
    for (int p = 0; p < 3; p++) {
        const int w = p == 0 ? enc->width : (enc->width + 1) / 2;
        const int h = p == 0 ? enc->height : (enc->height + 1) / 2;
        for (int y = 0; y < h; y++)
            memcpy(to[p] + y * to_stride[p], rec.plane[p] + y * rec.stride[p], size_t(w));
    }
    h264_picture_add_flags(s, info.flags);
    h264_picture_set_extended_timestamp(s, info.timestamp);
    h264_picture_set_history_hash(s, info.hash);
    h264_picture_set_pan(s, info.pan[0], info.pan[1]);
    h264_picture_set_crop(s, info.crop[0], info.crop[1], info.crop[2], info.crop[3]);
    return s;
}

// Sends a coded frame's end record. The encoder owns the surface: the owner
// borrows it for the call and takes its own reference to keep it. A surface
// that cannot be had leaves the record without one.
void send_end_record(h264_encoder* enc, const h264_encoder_planes& rec, const h264_encoder_reconstruction_info& info)
{
    videosurface_t* surf = enc->param.output_callback != nullptr ? reconstructed_surface(enc, rec, info) : nullptr;
    h264_encoder_do_output_callback(enc, nullptr, 0, surf);
    if (surf != nullptr)
        videosurface_destroy(surf);
}

// An all-skip picture in place of a picture rate control leaves out: the
// decoder repeats the newest reference picture. After a non-reference
// picture it is a reference picture, since with POC type 2 two
// non-reference pictures may not follow each other.
void code_skip_picture(h264_encoder* enc, uint64_t ts, bool after_reference)
{
    const bool non_reference = enc->discardable_enabled && after_reference;
    const uint8_t discardable_enabled = enc->discardable_enabled;
    enc->discardable_enabled = non_reference ? 1 : 0;
    enc->rtp_timestamp = uint32_t(ts);
    // It predicts from the newest reference picture, so it goes out in that
    // picture's layer (and stays in it as a reference picture).
    if (enc->temporal_layers > 1 && enc->param.packet_builder != nullptr)
        rtp_packet_builder_set_layer(enc->param.packet_builder, enc->ref_layers[0]);
    // Without a reference picture the next coded picture is an IDR picture
    // and this one stands for nothing to predict from.
    const bool have_ref = enc->have_reference && enc->ref_slot_count > 0;
    const uint32_t hash = have_ref ? videosurface_history_hash(enc->ref_hashes[0], uint32_t(ts), "enc dest") : 0;
    // The picture goes out through the packetiser like any other frame.
    h264_encoder_frame frame{};
    h264_encoder_frame_permissions(enc, &frame);
    frame.quality = 100;
    frame.hold_end_record = true;
    enc->frame = &frame;
    h264_encode_skip_frame(enc);
    // Its end record carries the picture the decoder shows: the newest
    // reference, under this picture's time stamp, kind and history hash.
    if (have_ref && (frame.end_record_due || enc->param.packet_builder == nullptr)) {
        h264_encoder_reconstruction_info info = enc->rec_info[enc->ref_slots[0]];
        info.flags = H264_PICTURE_FLAG_ENCODER_OUTPUT | (info.flags & (H264_PICTURE_FLAG_PAN | H264_PICTURE_FLAG_CROP)) |
                     (non_reference ? H264_PICTURE_FLAG_NON_REFERENCE | H264_PICTURE_FLAG_DISCARDABLE : 0u);
        info.timestamp = ts;
        info.hash = hash;
        send_end_record(enc, planes_of(enc, 1 + enc->ref_slots[0]), info);
    }
    frame.hold_end_record = false;
    enc->frame = nullptr;
    enc->discardable_enabled = discardable_enabled;
    if (have_ref)
        enc->last_reconstruction = uint8_t(1 + enc->ref_slots[0]);
    if (!non_reference && have_ref) {
        // A new reference picture with the content of the newest one.
        const int keep = std::min<int>(std::max<int>(enc->max_num_ref_frames, 1), 4);
        const int count = std::min(enc->ref_slot_count + 1, keep);
        for (int r = count - 1; r > 0; r--) {
            enc->ref_slots[r] = enc->ref_slots[r - 1];
            enc->ref_hashes[r] = enc->ref_hashes[r - 1];
            enc->ref_layers[r] = enc->ref_layers[r - 1];
        }
        enc->ref_hashes[0] = hash;
        enc->ref_slot_count = uint8_t(count);
    }
    if (!non_reference)
        enc->frame_num = (enc->frame_num + 1) & ((1u << enc->log2_max_frame_num) - 1);
    enc->poc += 2;
    enc->last_was_reference = non_reference ? 0 : 1;
    enc->frames_since_idr++;
    enc->last_frame_ts = ts;
}

// The passthrough step: true when the picture went out as the received
// stream's own frame (or nothing was due while joined).
bool passthrough_frame(h264_encoder* enc, videosurface* surf, bool* source_available, bool* source_allows_p,
                       uint64_t* source_time)
{
    h264_passthrough_context& pc = enc->passthrough;
    // A key frame asked of us while forwarding is asked of the source.
    if (enc->idr_requested && pc.state == H264_PASSTHROUGH_JOINED) {
        pc.keyframe_needed = 1;
        enc->idr_requested = 0;
    }
    auto forwarding = [](uint32_t state) {
        return state == H264_PASSTHROUGH_CAPS || state == H264_PASSTHROUGH_WAIT_KEY ||
               state == H264_PASSTHROUGH_JOINED || state == H264_PASSTHROUGH_FLUSHED;
    };
    const bool was_forwarding = forwarding(pc.state);
    bool claimed = false;
    const bool handled = h264_encoder_try_passthrough(enc, &pc, surf, &claimed, source_time, source_allows_p);
    *source_available = claimed;
    if (forwarding(pc.state))
        enc->local_features = H264_ENCODER_PASSTHROUGH_FEATURES;
    else if (was_forwarding)
        enc->local_features = H264_ENCODER_LOCAL_FEATURES;
    feedback_cleanup(enc);
    if (!handled) {
        // Leaving passthrough: our own first picture is a key frame.
        if (pc.keyframe_needed && pc.state != H264_PASSTHROUGH_JOINED) {
            pc.keyframe_needed = 0;
            enc->idr_requested = 1;
        }
        return false;
    }
    h264_encoder_frame frame{};
    h264_encoder_frame_permissions(enc, &frame);
    frame.quality = 100;
    enc->frame = &frame;
    if (h264_encoder_write_zq_media_control_sei(enc)) {
        h264_encoder_end_packet(enc, true);
        h264_encoder_flush_packetization_state(enc);
    }
    enc->frame = nullptr;
    h264_encoder_do_output_callback(enc, nullptr, 0, nullptr);
    return true;
}

// Internal errors collected since the last report, at most every 5 s: one
// line on the video log and one on standard output naming each error.
void report_internal_errors(h264_encoder* enc)
{
    const uint64_t now = media_clock_microsecond(h264_encoder_clock(enc));
    if (enc->internal_errors == 0 || now - enc->last_error_report_time <= 5000000)
        return;
    std::string list;
    for (int code = 0; code < 32; code++) {
        if ((enc->internal_errors & (1u << code)) == 0)
            continue;
        const std::string text = h264_internal_error_text(code);
        const size_t extra = (list.empty() ? 0 : 1) + text.size();
        if (list.size() + extra > 384)
            break;
        list += (list.empty() ? "" : ",") + text;
    }
    zq_media_logf(kLogVideo, kLogError, "%s h264 encoder internal error [%s]\n", enc->name, list.c_str());
    zq_printf("%s report h264 encoder internal error [%s]\n", enc->name, list.c_str());
    enc->internal_errors = 0;
    enc->last_error_report_time = now;
}

} // namespace

void h264_encoder_reference_distances(uint64_t ts, uint64_t prev_ref_distance, uint64_t ref_distance,
                                      const uint64_t* ref_ts, int count, uint32_t* distance, uint16_t* scale,
                                      uint16_t* nearest_ratio)
{
    // 256 * d / divisor, 256 without a divisor, at most 2048.
    auto ratio = [](uint64_t d, uint64_t divisor) {
        return uint16_t(divisor == 0 ? 256 : std::min<uint64_t>(d * 256 / divisor, 2048));
    };
    for (int r = 0; r < count; r++) {
        uint64_t d = ts - ref_ts[r];
        if (d == 0) {
            zq_printf("h264_encoder: zero ref temporal distance i=%d\n", r);
            d = 3000;
        }
        // (A time stamp that went backwards reads as a far reference; kept
        // small enough that 256 times it fits the search's arithmetic.)
        d = std::min<uint64_t>(d, UINT32_MAX >> 8);
        distance[r] = uint32_t(d);
        scale[r] = ratio(d, prev_ref_distance);
        nearest_ratio[r] = ratio(d, ref_distance);
    }
}

h264_encoder_layer_hints h264_encoder_layer_hints_of(int layers, int id, uint32_t count)
{
    h264_encoder_layer_hints h{};
    if (layers <= 1)
        return h;
    if (id < layers - 2) {
        h.below = true;
        h.value = uint8_t((1 << (layers - 2 - id)) - 1);
    }
    h.four_layer = layers == 4 && (count & 5) == 4;
    return h;
}

uint8_t h264_encoder_layer_ref_window(int layers)
{
    // Layer 0 comes every 2^(layers-1) pictures, half of them top-layer ones.
    return layers > 2 ? uint8_t(1 << (std::min(layers, 4) - 2)) : 1;
}

int h264_encoder_layer_reference(const uint8_t* ref_layers, int count, int layer)
{
    for (int r = 0; r < count; r++)
        if (ref_layers[r] <= layer)
            return r;
    return 0;
}

h264_encoder_qp_bounds h264_encoder_frame_qp_bounds(int macroblocks, bool intra, bool latency_tolerant, bool may_skip,
                                                    int min_qp_override, int max_qp_override, float qp_floor)
{
    const int offset = intra ? h264_intra_min_qp_offset : h264_inter_min_qp_offset;
    const int c = macroblocks <= 576 ? 8 : macroblocks <= 1590 ? 12 : macroblocks <= 3600 ? 16 : 20;
    const int base_min = min_qp_override != 0 ? min_qp_override : latency_tolerant ? 8 : c;
    int lo = std::clamp(base_min + (intra && !(min_qp_override == 0 && latency_tolerant) ? 8 : 0) + offset, 1, 50);
    lo = std::max(lo, int(qp_floor));
    int hi = 50;
    if (may_skip) {
        const int d = macroblocks <= 576 ? 32 : macroblocks <= 1590 ? 34 : macroblocks <= 3600 ? 36 : 38;
        const int base_max = max_qp_override != 0 ? max_qp_override
                             : latency_tolerant  ? d + (intra ? 18 : 12)
                                                 : d;
        hi = std::clamp(base_max + (intra && !(max_qp_override == 0 && latency_tolerant) ? 6 : 0) + offset, 1, 50);
    }
    return {std::min(lo, hi), hi};
}

void h264_encode_frame(video_encoder_context_t context, video_encoder_input_t* input)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    zq_media_assertf(input != nullptr && input->surf != nullptr, "input->surf!=0");
    videosurface* surf = input->surf;
    const uint64_t ts = surf->metadata.timestamp;
    // The frame works on its own copy of the tuning: automatic quality lowers
    // the copy's quality with the caller's queue, and unless a tune string
    // took over, the preset of that quality applies to the copy, so a tuning
    // change reaches the next frame and nothing writes back.
    h264_encoder_tuning tune_copy = enc->tuning.tune;
    if (tune_copy.autoq) {
        if (input->queued_frames == 0) {
            if (enc->autoq_level <= 200.0f)
                enc->autoq_level += 2.0f;
        } else if (input->queued_frames == 1) {
            if (enc->autoq_level > 75.0f)
                enc->autoq_level *= 0.8f;
        } else {
            enc->autoq_level *= 0.7f;
        }
        enc->autoq_level = std::max(enc->autoq_level, 50.0f);
        tune_copy.quality = int16_t(std::min<int>(tune_copy.quality, int(enc->autoq_level)));
    }
    if (!enc->tuning.custom_tune)
        h264_encoder_apply_preset(&tune_copy, enc->hp && !tune_copy.chp_basic);
    if (enc->rud)
        tune_copy.partition_search = false;
    const h264_encoder_tuning* tune = &tune_copy;
    const int quality = tune_copy.quality;
    if (surf->width < 32 || surf->height < 32) {
        zq_printf("h264_encoder: bad input frame size %dx%d\n", int(surf->width), int(surf->height));
        skip_event(enc, 2, ts);
        return;
    }
    zq_media_assertf(surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420 || surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ||
                         surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21,
                     "h264 encoder input format %u", unsigned(surf->fmt));

    // Source tracking by the first contributing source: a new source gets
    // a new SSRC, or blocks the pictures until an IDR picture arrives.
    rtp_packet_builder* pb = enc->param.packet_builder;
    // Every frame leaves the builder between packets; one left open would
    // mix two frames' units in one packet.
    zq_media_assertf(pb == nullptr || !rtp_packet_builder_in_packet(pb), "packet builder holds a packet");
    // The contributing sources travel on when asked to.
    if (enc->forward_csrc && surf->metadata.word_count > 0 && pb != nullptr)
        rtp_packet_builder_set_csrc(pb, surf->metadata.word_count, surf->metadata.words);
    const bool surface_idr = (surf->metadata.flags & 0x8) != 0;
    if (surf->metadata.word_count > 0 && (enc->increment_ssrc || enc->block_on_source_change)) {
        const uint32_t source = surf->metadata.words[0];
        const bool first = !enc->source_seen;
        const bool changed = enc->source_seen && source != enc->source_id;
        if (first) {
            enc->source_seen = 1;
            enc->source_id = source;
        } else if (changed) {
            enc->source_id = source;
            enc->ssrc_counter++;
            if (enc->increment_ssrc && enc->param.packet_builder != nullptr)
                rtp_packet_builder_set_ssrc(enc->param.packet_builder, enc->ssrc_counter);
        }
        if (enc->block_on_source_change && (first || changed) && !surface_idr)
            enc->blocked = 1;
    }
    if (enc->block_on_source_change) {
        if (surface_idr) {
            enc->idr_requested = 1;
            enc->blocked = 0;
        } else if (enc->idr_requested) {
            enc->blocked = 0;
        }
    }
    if (enc->blocked) {
        skip_event(enc, 5, ts);
        return;
    }

    // The picture's capture time goes with its packets' time stamp (lip sync).
    enc->capture_time = surf->metadata.ntp_time;
    // Upkeep of the codec's allocators (statistics, trimming), rate-limited by them.
    h264_mem_check();
    // Pane data held from earlier pictures goes out (every 2 s at most);
    // this picture's is held for later.
    h264_encoder_move_pane_data(enc);
    h264_encoder_enqueue_media_control_from_surface_pane_data(enc, surf);
    report_internal_errors(enc);

    // Debug overlays on a copy of the picture: the passthrough state as
    // text, or a cross moving down the diagonal. Without memory for the
    // copy the frame is dropped.
    char overlay_text[64] = "";
    if (show_passthrough_enable && enc->passthrough.source != 0)
        zq_sprintf(overlay_text, sizeof overlay_text, "pt=%d, %x", int(enc->passthrough.state),
                    unsigned(enc->passthrough.flags));
    std::unique_ptr<videosurface, void (*)(videosurface*)> overlay(nullptr, videosurface_destroy);
    if (overlay_text[0] != '\0' || magic_flying_white_cross) {
        const bool planar = surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420;
        overlay.reset(planar ? videosurface_copy(surf) : videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV420));
        if (overlay == nullptr)
            return;
        if (overlay_text[0] != '\0') {
            int w = 0, h = 0;
            picofont_get_extent(overlay_text, &w, &h);
            picofont_write_string(overlay.get(), overlay_text, (overlay->width - w) / 2, (overlay->height - h) / 2, 0);
        } else {
            if (++enc->cross_position >= surf->width / 16 || enc->cross_position >= surf->height / 16)
                enc->cross_position = 0;
            videosurface_draw_cross(overlay.get(), 16 * enc->cross_position, 16 * enc->cross_position, 16, 2);
        }
    }
    const videosurface* pixels = overlay != nullptr ? overlay.get() : surf;

    // Frame interval; pictures closer than the least interval are skipped.
    const uint64_t interval = enc->last_input_ts == 0 ? kDefaultInterval : ts - enc->last_input_ts;
    if (enc->last_input_ts != 0 && interval < enc->min_frame_interval) {
        skip_event(enc, 3, ts);
        return;
    }
    enc->last_input_ts = ts;
    // Bit-rate cap: the far end's hint from 64 kbit/s up, and the picture's
    // own limit, never taken below 64 kbit/s.
    uint32_t cap = 20000000;
    const video_backchannel_data_t& usage = enc->far_end_usage;
    if (usage.max_bit_rate_present && usage.max_bit_rate >= 64000)
        cap = usage.max_bit_rate;
    const uint32_t surface_limit = h264_picture_bit_rate_limit(surf);
    if (surface_limit != 0)
        cap = std::min(cap, std::max<uint32_t>(surface_limit, 64000));
    // What the packet builder sent beyond our payloads counts against the budget.
    if (pb != nullptr)
        h264_encoder_ratecontrol_remove_bits(enc->ratecontrol,
                                             8.0 * rtp_packet_builder_get_and_clear_extra_sent_bytes(pb));
    h264_encoder_ratecontrol_add_bits(enc->ratecontrol, double(std::min<uint64_t>(interval, 180000)) / 90000.0,
                                      int(input->throttle_level), surface_limit != 0 || usage.max_bit_rate_present != 0,
                                      cap);
    // A decoded picture of a received stream may go out as that stream's own frame.
    bool passthrough_available = false;
    // A source that coded this picture as a reference picture while it sends
    // non-reference ones: our picture stays a reference picture too.
    bool source_allows_p = false;
    uint64_t source_time = 0;
    if (!enc->rud && tune->passthrough_allowed) {
        if (passthrough_frame(enc, surf, &passthrough_available, &source_allows_p, &source_time))
            return;
    } else {
        feedback_cleanup(enc);
    }
    enc->rtp_timestamp = uint32_t(ts);
    enc->passthrough_timestamp = ts;

    // A new input SSRC starts a new stream for the far decoder: an IDR
    // picture, and the pictures it acknowledged are no use any more.
    const bool ssrc_changed = surf->metadata.ssrc != enc->ssrc;
    if (ssrc_changed) {
        if (enc->zq_rpb != nullptr) {
            h264_zq_rpb_destroy(enc->zq_rpb, "unknown");
            enc->zq_rpb = nullptr;
        }
        enc->feedback.desp = 0;
        enc->ssrc = surf->metadata.ssrc;
    }
    if (enc->zq_rpb != nullptr && (surf->width != enc->width || surf->height != enc->height)) {
        h264_zq_rpb_destroy(enc->zq_rpb, "res change");
        enc->zq_rpb = nullptr;
    }

    // Macroblock-rate limit of the consumer: with both limits given, coded
    // frames keep at least the distance the static limit allows.
    const uint32_t static_limit = h264_picture_static_mb_rate_limit(surf);
    const bool static_limited = static_limit != 0 && h264_picture_moving_mb_rate_limit(surf) != 0;
    if (static_limited) {
        const uint64_t least = uint64_t(surf->width) * surf->height / 256 * 90000 / static_limit;
        if (ts - enc->last_frame_ts < least) {
            enc->last_was_reference = 0;
            skip_event(enc, 4, ts);
            return;
        }
    }
    // Rate-control skip: with the bit buffer overdrawn the picture is left
    // out; an all-skip picture stands in for it after a long pause or when
    // asked for, otherwise the caller hears of the skip.
    const bool may_skip =
        !h264_encoder_ratecontrol_fixed_qp_mode(enc->ratecontrol) && enc->param.frame_skipping && tune->frame_skipping;
    // A pending IDR picture aligned with the high-quality cycle waits for a
    // fuller buffer (70 % of the target level).
    const double fullness = h264_encoder_ratecontrol_bit_buffer_fullness(enc->ratecontrol);
    const double target_level = h264_encoder_ratecontrol_current_target_buffer_level(enc->ratecontrol);
    // While a received stream could stand in for our pictures, a picture
    // without motion hint waits for a quarter of the target level.
    const double threshold = passthrough_available && surf->mh == nullptr ? target_level / 4 : 0.0;
    const bool short_of_bits = threshold > fullness || (enc->idr_hq_aligned && enc->idr_requested &&
                                                        target_level != 0 && fullness / target_level < 0.7);
    if (may_skip && short_of_bits) {
        const bool after_reference = enc->last_was_reference != 0;
        const bool after_intra = enc->have_reference && enc->frames_since_idr == 1;
        enc->last_was_reference = 0;
        // Nothing is known of the motion across the gap.
        enc->high_motion = enc->very_high_motion = 1;
        // A long pause is filled only where a reference picture can be
        // repeated; filling when asked needs no more than a stream to
        // continue. The picture keeps the stream's size: a new size takes
        // effect with the next coded picture.
        const bool have_ref = enc->have_reference && enc->ref_slot_count > 0;
        const bool fill = (ts - enc->last_frame_ts > 22000 && !enc->uc && have_ref && enc->temporal_layers <= 1) ||
                          enc->param.fill_skipped_frames || tune->encode_skip_frames;
        if (fill && enc->picture_memory != nullptr)
            code_skip_picture(enc, ts, after_reference);
        else
            skip_event(enc, after_intra ? 1 : 0, ts);
        if (enc->trace.log != nullptr)
            enc->trace.log(enc->trace.word0, enc->trace.word1, "%s H264E skip frame [%f %f]", enc->name, fullness,
                           threshold);
        return;
    }
    const int old_width = enc->width, old_height = enc->height;
    const bool had_reference = enc->have_reference != 0;
    // A refresh that starts with this picture (one a periodic start below
    // opens is counted from its next picture).
    const bool refresh_start = enc->refresh_width != 0 && enc->refresh_column == 0;
    if (!set_size(enc, surf->width, surf->height)) {
        skip_event(enc, 2, ts);
        return;
    }
    // Picture parameter set choices; a change goes out with the next
    // picture under a new id (an IDR picture in multi-layer streams).
    const uint8_t cabac = tune->cabac || enc->param.force_cabac ||
                                  (enc->local_features & enc->remote_features & MEDIA_CONTROL_FEATURE_CABC) != 0
                              ? 1
                              : 0;
    const uint8_t chroma_offset = uint8_t(int8_t(std::clamp<int>(tune->chroma_qp_index_offset, -12, 12)));
    // The 8x8 transform (High profile) comes only with CABAC.
    const uint8_t transform_8x8 = enc->hp && cabac && (tune->i8 || tune->tr8x8) ? 1 : 0;
    // Reference pictures of P pictures (1 to 4); the sequence announces at
    // least as many for the decoder to keep.
    const uint8_t ref_frames = uint8_t(std::clamp<int>(tune->max_ref, 1, 4));
    // The sequence's count is only ever raised, which takes a new sequence
    // parameter set and an IDR picture. Temporal layers need the decoder to
    // keep every reference picture back to the last one of layer 0.
    const uint8_t window = std::max(ref_frames, h264_encoder_layer_ref_window(enc->temporal_layers));
    const bool more_refs = window > enc->max_num_ref_frames;
    const uint8_t kept_frames = std::max(enc->max_num_ref_frames, window);
    const bool pps_changed = cabac != enc->pps_cabac || chroma_offset != enc->pps_chroma_qp_offset ||
                             transform_8x8 != enc->using_8x8_transforms ||
                             (enc->have_reference && (ref_frames != enc->num_ref_frames || more_refs));
    // New sequence or picture parameters go out under new ids (modulo 4),
    // so that a decoder never mixes them up with the sets they replace; the
    // multi-layer codec advances both ids together.
    const bool sps_changed =
        had_reference && (old_width != enc->width || old_height != enc->height || (enc->have_reference && more_refs));
    if (sps_changed || (enc->uc && pps_changed))
        enc->sps_id = uint8_t((enc->sps_id + 1) & 3);
    if (sps_changed || pps_changed)
        enc->pps_id = uint8_t((enc->pps_id + 1) & 3);
    enc->pps_cabac = cabac;
    enc->pps_chroma_qp_offset = chroma_offset;
    enc->using_8x8_transforms = transform_8x8;
    enc->num_ref_frames = ref_frames;
    enc->max_num_ref_frames = kept_frames;
    h264_feedback_encoder_state& fs = enc->feedback;
    // A request that names the picture it asks about is honoured while it
    // is recent (3 s) and not older than the last IDR picture; one without
    // a time unless an IDR picture went out at this very tick. The request
    // stays pending until an IDR picture is coded.
    bool request = false;
    if (enc->idr_requested) {
        if (enc->idr_request_ts_valid) {
            enc->idr_request_ts_valid = 0;
            request = uint32_t(uint32_t(ts) - enc->idr_request_ts) < 270000 &&
                      int32_t(enc->idr_request_ts - enc->idr_rtp_timestamp) >= 0;
        } else {
            request = !(enc->have_reference && enc->last_idr_ts == ts);
        }
    }
    // Periodic IDR pictures, timed by the pictures (by the clock when their
    // times jump). Aligned with the high-quality cycle, the IDR picture
    // takes the cycle's slot: the cycle waits a frame when the period would
    // run out before its next slot.
    bool periodic = false;
    if (enc->idr_interval_ms != 0) {
        const uint64_t period = uint64_t(enc->idr_interval_ms) * 90;
        uint64_t e = ts - enc->last_idr_ts;
        if (e == 0 || e > 2 * period)
            e = media_clock_90khz(h264_encoder_clock(enc)) - enc->last_idr_time;
        const bool due = e >= period;
        const int cycle = tune->hq_frame_interval;
        if (enc->idr_hq_aligned && cycle > 0 && enc->hq_cycle_count == cycle - 1 && !due) {
            const int k = cycle - 1 + (tune->lq_frames ? cycle : 0);
            const double ahead =
                double(k) * h264_encoder_ratecontrol_average_frame_interval(enc->ratecontrol) * 90000.0;
            if (double(e) + ahead > double(period))
                enc->hq_cycle_count--;
        } else {
            periodic = due;
        }
    }
    // IDR decision; one cause is counted per IDR picture: no reference
    // (start-up), period, new size, request.
    int cause = -1;
    bool intra = false;
    // Every reason for an IDR picture, for the trace.
    const bool resized = had_reference && (old_width != enc->width || old_height != enc->height);
    uint32_t cause_bits = (ssrc_changed ? 0x01u : 0) | (!enc->have_reference && !resized ? 0x02u : 0) |
                          (resized ? 0x04u : 0) | (request ? 0x08u : 0) | (periodic ? 0x40u : 0);
    if (!enc->have_reference) {
        intra = true;
        cause = had_reference && (old_width != enc->width || old_height != enc->height) ? 2 : 1;
    } else if (periodic) {
        intra = true;
        cause = 4;
    } else if (ssrc_changed) {
        intra = true;
        cause = 0;
    } else if (request) {
        intra = true;
        cause = 3;
    } else if (fs.decoder_out_of_sync && ts - enc->last_idr_ts > 40000) {
        // The far decoder lost sync and no acknowledged picture can repair it.
        intra = true;
        cause_bits |= 0x10;
    } else if (sps_changed || (enc->uc && pps_changed)) {
        intra = true;
    } else if (!tune->p_frames) {
        intra = true;
    }

    // Reference-picture feedback: the frame's reconstruction is kept in a
    // surface while both ends run it, so that an acknowledged picture can be
    // a repair picture's reference long after the frame loop reused its slot.
    videosurface_t* record = nullptr;
    if (rps_on_both(enc) || enc->zq_rpb != nullptr) {
        record = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, enc->picture_width, enc->picture_height, 0);
        if (record != nullptr) {
            h264_picture_add_flags(record, H264_PICTURE_FLAG_VALID);
            h264_picture_set_extended_timestamp(record, ts);
        }
    }
    // A long-term candidate needs a predicted picture to be allowed (while a
    // received stream stands by, its picture must allow one) and, for a
    // predicted picture, the reference picture before the last one: after a
    // reference picture the candidate would break a discardable alternation.
    const bool p_allowed = passthrough_available ? source_allows_p : true;
    h264_encoder_zq_rpb_handling(enc, &fs, record, intra, enc->idr_requested != 0,
                                 p_allowed && (intra || enc->prev_was_reference != 0));
    bool repair = false;
    if (fs.repair_ref != nullptr && !intra) {
        videosurface_t* ref = fs.repair_ref;
        if (ref->width != enc->picture_width || ref->height != enc->picture_height) {
            zq_printf("H264 encoder: Bad repair ref size %dx%d / %dx%d\n", int(ref->width), int(ref->height),
                      int(enc->picture_width), int(enc->picture_height));
            intra = true;
            cause_bits |= 0x20;
        } else {
            // The acknowledged picture becomes the only reference, in a free slot.
            uint8_t* from[3];
            int from_stride[3];
            surface_planes(ref, from, from_stride);
            const h264_encoder_planes slot = planes_of(enc, 1);
            copy_planes(enc, from, from_stride, slot.plane, slot.stride);
            enc->ref_slots[0] = 0;
            enc->ref_layers[0] = 0;
            enc->ref_hashes[0] = h264_picture_history_hash(ref);
            h264_encoder_reconstruction_info& kept = enc->rec_info[0];
            kept = {};
            kept.flags = h264_picture_flags(ref);
            kept.timestamp = h264_picture_extended_timestamp(ref);
            kept.hash = h264_picture_history_hash(ref);
            h264_picture_camera_info(ref, &kept);
            enc->ref_slot_count = 1;
            enc->idr_requested = 0;
            repair = true;
        }
    }
    if (fs.repair_ref != nullptr)
        videosurface_safe_destroy(&fs.repair_ref, false);
    if (intra && cause >= 0)
        enc->idr_causes[cause]++;
    // Forward error correction when both ends announce it: every IDR and
    // repair picture fully protected, other pictures lightly.
    const bool fec = (enc->local_features & enc->remote_features & MEDIA_CONTROL_FEATURE_FEC) != 0;
    enc->fec_mode = uint8_t(!fec ? 0 : intra || repair ? 2 : 1);

    // The picture's layout goes to a far end that reads layouts with every
    // IDR and repair picture, and whenever it changed.
    auto on_both = [&](uint32_t feature) { return (enc->local_features & enc->remote_features & feature) != 0; };
    layout_info* layout = on_both(MEDIA_CONTROL_FEATURE_LAYI) ? surf->layout : nullptr;
    if (layout != nullptr)
        layout_info_set_hash(layout, false);
    const bool send_layout = layout != nullptr && (intra || repair || layout->hash != enc->sent_layout_hash);

    // Discardable pictures (a P picture after a reference picture coded as
    // a non-reference picture, when the far end accepts them; POC type 2
    // forbids two non-reference pictures in a row) and low-quality pictures
    // (every other P picture coarser), both only while the base layer's
    // extra send time stays small and never for latency-tolerant pictures.
    const bool latency_tolerant = (surf->metadata.flags & H264_PICTURE_FLAG_LATENCY_TOLERANT) != 0;
    const bool alternation_allowed =
        !enc->rud && !latency_tolerant &&
        !(h264_encoder_ratecontrol_unequal_frame_delay(enc->ratecontrol) > double(tune->max_unequal_frame_delay_ms));
    const bool discardable_enabled =
        alternation_allowed && tune->discardable_frames && !enc->uc &&
        (enc->param.allow_discardable ||
         (enc->local_features & enc->remote_features & MEDIA_CONTROL_FEATURE_DSCF) != 0);
    const bool lq_allowed = alternation_allowed && tune->lq_frames;
    enc->discardable_enabled = discardable_enabled ? 1 : 0;
    // With temporal layers the top layer's pictures are the non-reference
    // ones; the others predict from the newest reference picture.
    static constexpr uint8_t kLayerPattern[4][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 2, 1, 2, 0, 2, 1, 2}, {0, 3, 2, 3, 1, 3, 2, 3}};
    const int layers = std::clamp<int>(enc->temporal_layers, 1, 4);
    if (intra)
        enc->frames_since_idr = 0;
    const int temporal_id = intra ? 0 : kLayerPattern[layers - 1][enc->frames_since_idr % 8];
    enc->picture_temporal_id = uint8_t(temporal_id);
    enc->picture_layer_hints = enc->uc ? h264_encoder_layer_hints{}
                                       : h264_encoder_layer_hints_of(layers, temporal_id, enc->frames_since_idr);
    // Repair pictures and announced long-term candidates are kept by the
    // decoder; pictures under a macroblock-rate limit stay full references.
    const bool kept = repair || fs.ltr_indication;
    if (enc->trace.log != nullptr && (intra || repair))
        enc->trace.log(enc->trace.word0, enc->trace.word1, "%s H264E I=%d SP=%d IR=%d", enc->name, int(intra),
                       int(repair), int(cause_bits));
    const bool plain = !intra && !kept && !enc->uc && !static_limited;
    bool discardable = layers > 1 ? !intra && !kept && temporal_id == layers - 1
                                  : plain && discardable_enabled && enc->last_was_reference && !send_layout;
    bool lq = plain && lq_allowed && !discardable_enabled && !enc->last_was_lq;
    // The last frame's motion: after a busy frame a non-reference picture
    // would leave the next one far from its reference, and after a very busy
    // one a coarse picture shows.
    if (enc->high_motion && surf->mh == nullptr && !enc->uc && layers == 1)
        discardable = false;
    if (enc->very_high_motion)
        lq = false;
    // A discardable picture is a low-quality one too; never two in a row.
    // A received stream that stands by and coded this picture as a
    // reference picture keeps ours a reference picture too.
    if (discardable && (enc->last_was_lq || (source_allows_p && !enc->uc && layers == 1)))
        discardable = false;
    if (discardable)
        lq = true;
    else
        enc->passthrough_value = source_time;
    // A picture nobody predicts from is not worth protecting.
    if (discardable)
        enc->fec_mode = 0;
    // A discardable picture is coded as a non-reference picture unless the
    // caller asks for it to be marked as a reference all the same.
    const bool non_reference = discardable && !enc->param.mark_discardable_as_reference;
    // The packets' layer and frame marking (a single-layer stream's picture
    // marks its source with surface flag 0x10000000).
    if (pb != nullptr)
        rtp_packet_builder_set_latency_tolerant(pb, latency_tolerant);
    if (pb != nullptr && !enc->uc) {
        rtp_packet_builder_set_layer(pb, temporal_id);
        rtp_packet_builder_set_multiple_ssrc(pb, false);
        const bool source_marker = layers == 1 && (surf->metadata.flags & kSourceMarker) != 0;
        rtp_packet_builder_set_cascade_frame_marking_params(pb, discardable, intra, source_marker);
    }
    // A multi-layer stream sends each layer under its own SSRC and holds the
    // frame's packets back until the frame is complete, so that its first
    // packet can be patched with the frame's kind.
    if (pb != nullptr && enc->uc) {
        rtp_packet_builder_start_deferring_packets(pb);
        rtp_packet_builder_set_layer(pb, temporal_id);
        rtp_packet_builder_set_multiple_ssrc(pb, true);
        rtp_packet_builder_set_cascade_frame_marking_params(pb, layers > 1 && temporal_id == layers - 1, intra, false);
    }

    // Periodic intra refresh: a band of intra columns sweeps the picture
    // over successive P pictures, one sweep per period of input time.
    if (enc->refresh_period_ms != 0 && enc->refresh_width == 0 && !intra &&
        ts - enc->refresh_start_time > uint64_t(enc->refresh_period_ms) * 90) {
        enc->refresh_width = uint16_t(enc->width < 640 ? 2 : (enc->width < 1280 ? 3 : 4));
        enc->refresh_column = 0;
        enc->refresh_start_time = ts;
    }
    if (intra) {
        // An IDR picture refreshes everything; the next sweep is a period away.
        enc->refresh_width = 0;
        enc->refresh_start_time = ts;
    }

    // Regions of interest of the picture's camera metadata.
    if (enc->param.roi_enable) {
        if (enc->roi == nullptr)
            enc->roi = new (std::nothrow) h264_encoder_roi_handler();
        if (enc->roi != nullptr)
            enc->roi->add_regions_of_interest(
                h264_encoder_camera_regions(surf->metadata.camera_metadata.items, surf->metadata.camera_metadata.count,
                                            enc->width, enc->height),
                enc->width, enc->height);
    }

    // High-quality pictures: every hq_frame_interval-th picture that is not
    // discardable (an IDR picture too when aligned) gets the larger budget
    // and, with limit_ref, alone predicts from more than the newest reference.
    bool hq = false;
    if (!discardable && !lq && tune->hq_frame_interval > 0) {
        enc->hq_cycle_count++;
        if ((intra && enc->idr_hq_aligned) || enc->hq_cycle_count >= tune->hq_frame_interval) {
            enc->hq_cycle_count = 0;
            hq = true;
        }
    }

    // High-quality strip: a band of columns coded one QP finer (the rest two
    // coarser) that moves across the picture, narrower the busier the pictures.
    const int mb_columns = enc->padded_width / 16;
    enc->hq_strip_width = 0;
    if (tune->hq_strip && !discardable && !lq) {
        if (enc->hq_strip_pos >= mb_columns)
            enc->hq_strip_pos = 0;
        const int a = int(enc->activity * 128);
        int width = tune->wide_hq_strip_activity > a ? mb_columns / 2
                    : tune->narrow_hq_strip_activity > a ? mb_columns / 4
                                                         : 0;
        const int s = superblock_width(mb_columns, tune->superblock_size, enc->param.roi_enable != 0);
        width = std::min((width + s - 1) / s * s, mb_columns);
        enc->hq_strip_column = enc->hq_strip_pos;
        enc->hq_strip_width = uint16_t(width);
    }

    h264_encoder_frame frame{};
    h264_encoder_frame_permissions(enc, &frame);
    frame.quality = quality;
    frame.uc_patch_value = intra ? 2 : 1;
    enc->frame = &frame;
    const h264_encoder_planes src = planes_of(enc, 0);
    load_source(enc, pixels, &src);
    const int mb_width = enc->padded_width / 16;
    // Rate control budgets by layer: the temporal layers, or the reference
    // and the low-quality pictures of an alternating single-layer stream.
    const int rc_layers = enc->uc ? std::min(layers, 3) : layers;
    const int rc_layer_count = rc_layers > 1 ? rc_layers : (discardable_enabled || lq_allowed ? 2 : 1);
    h264_encoder_ratecontrol_configure_layers(enc->ratecontrol, uint32_t(rc_layer_count),
                                              enc->ratecontrol->layer_table_variant);
    const int layer_figure = temporal_id + (lq && layers == 1 ? 1 : 0);
    const uint32_t period = h264_picture_frame_period(surf);
    h264_encoder_ratecontrol_start_frame(enc->ratecontrol, uint32_t(enc->width), uint32_t(enc->height), intra, repair,
                                         latency_tolerant, hq, layer_figure, enc->last_was_lq != 0,
                                         superblock_width(mb_width, tune->superblock_size, enc->param.roi_enable != 0),
                                         period != 0 ? period : uint32_t(kDefaultInterval));
    if (intra)
        enc->ref_slot_count = 0;
    // A picture of a temporal layer predicts from the newest reference
    // picture of its own layer or a lower one, so that a receiver of the
    // lower layers alone has it; when that is not the newest reference
    // picture, the slices move it to the front of the decoder's list.
    const int first_ref = enc->temporal_layers > 1
                              ? h264_encoder_layer_reference(enc->ref_layers, enc->ref_slot_count, temporal_id)
                              : 0;
    // The picture's history hash chains the newest reference's hash with
    // its time stamp, as the far decoder computes it for its copy.
    const uint32_t hash = intra || enc->ref_slot_count == 0
                              ? videosurface_history_hash(0, uint32_t(ts), "enc dest")
                              : videosurface_history_hash(enc->ref_hashes[0], uint32_t(ts), "enc dest");
    if (record != nullptr) {
        h264_picture_set_history_hash(record, hash);
        // Announced before the slices, so that the decoder checks this very picture.
        h264_encoder_zq_rpb_process_ltr_indication(enc, &fs, record);
    }
    // The newest reference pictures, as many as the decoder keeps and the
    // stream uses; pictures of a temporal-layer pattern, and with limit_ref
    // all but high-quality pictures, predict from the newest only.
    const int wanted = enc->temporal_layers > 1 || (tune->limit_ref && !hq) ? 1 : std::max<int>(enc->num_ref_frames, 1);
    const int refs = std::min<int>(enc->ref_slot_count - first_ref, wanted);
    h264_encoder_planes ref[4];
    bool ref_hq[4] = {};
    for (int r = 0; r < refs; r++) {
        ref[r] = planes_of(enc, 1 + enc->ref_slots[first_ref + r]);
        ref_hq[r] = (enc->hq_slots >> enc->ref_slots[first_ref + r]) & 1;
    }
    // How far back in time each reference lies, and the temporal scale that
    // stretches the previous picture's vectors (which spanned its own
    // distance to its reference) to it.
    uint64_t ref_ts[4] = {};
    for (int r = 0; r < refs; r++)
        ref_ts[r] = enc->rec_info[enc->ref_slots[first_ref + r]].timestamp;
    uint32_t ref_distance[4] = {};
    uint16_t ref_scale[4] = {}, nearest_ratio[4] = {};
    const uint64_t nearest = refs > 0 ? ts - ref_ts[0] : 0;
    h264_encoder_reference_distances(ts, enc->prev_ref_distance, nearest, ref_ts, refs, ref_distance, ref_scale,
                                     nearest_ratio);
    // The picture goes into a reconstruction that is no reference picture.
    for (int slot = 0; slot < kReconstructions; slot++) {
        bool used = false;
        for (int r = 0; r < enc->ref_slot_count; r++)
            used |= enc->ref_slots[r] == slot;
        if (!used) {
            enc->current_rec = uint8_t(slot);
            break;
        }
    }
    const h264_encoder_planes rec = planes_of(enc, 1 + enc->current_rec);
    // What the reconstruction carries as a picture: the encoder's output,
    // the frame's kind, the input's time stamp and camera metadata.
    h264_encoder_reconstruction_info& info = enc->rec_info[enc->current_rec];
    info = {};
    info.flags = H264_PICTURE_FLAG_ENCODER_OUTPUT | (intra ? H264_PICTURE_FLAG_IDR : 0u) |
                 (hq ? H264_PICTURE_FLAG_HIGH_QUALITY : 0u) |
                 (discardable ? H264_PICTURE_FLAG_NON_REFERENCE |
                                    (enc->param.mark_discardable_as_reference ? 0u : H264_PICTURE_FLAG_DISCARDABLE)
                              : 0u);
    info.timestamp = ts;
    info.hash = hash;
    h264_picture_camera_info(surf, &info);
    if (record != nullptr) {
        h264_picture_add_flags(record, info.flags);
        h264_picture_set_pan(record, info.pan[0], info.pan[1]);
        h264_picture_set_crop(record, info.crop[0], info.crop[1], info.crop[2], info.crop[3]);
    }
    // Camera movement to the nearest reference, for base-layer pictures.
    if (refs > 0 && !intra && temporal_id == 0)
        h264_encoder_camera_deltas(&info, &enc->rec_info[enc->ref_slots[first_ref]], &frame);
    enc->frames_since_discardable = discardable ? 0 : enc->frames_since_discardable + 1;
    // Slices above 64511 bytes cannot be buffered; a slice fits the packet
    // builder's payload (multi-layer streams leave that to fragmentation).
    int budget = std::clamp(int(tune->max_slice_size_bytes), 0, 64511);
    if (pb != nullptr && !enc->uc)
        budget = std::min(budget, std::max(rtp_packet_target_payload_length(pb), 0));
    // Restricted streams have one row per slice: rate control keeps each
    // row's bits within the slice budget.
    if (enc->rud_restricted)
        h264_encoder_ratecontrol_set_max_bits_per_slice(enc->ratecontrol, 8.0 * budget);
    int32_t bits = 0;
    // A decoder joining at a refresh start needs the parameter sets, which an
    // IDR picture carries by itself, and a changed picture parameter set goes
    // ahead of the first picture that uses it (multi-layer streams send a PPS
    // with every picture).
    if (!enc->uc)
        h264_encoder_send_hello_ack(enc, false);
    if (!intra && !enc->uc && (refresh_start || pps_changed)) {
        if (refresh_start)
            h264_encoder_write_sps(enc, {1, 1}, false);
        h264_encoder_write_pps(enc);
    }
    // Units between the parameter sets and the first slice: the sharpness
    // hint (not in multi-layer streams; every 2 s and with IDR pictures),
    // the recovery point of a refresh start for a far end that acknowledges
    // pictures; the layout and the usage data ride in the media-control
    // unit ahead of the slices.
    struct preamble
    {
        bool sharpness, recovery_point;
    } pre{};
    const uint64_t now_ms = media_clock_microsecond(h264_encoder_clock(enc)) / 1000;
    if (!enc->uc && enc->sharpness_enabled && (intra || now_ms - enc->last_sharpness_time > 2000)) {
        pre.sharpness = true;
        enc->last_sharpness_time = now_ms;
    }
    pre.recovery_point = refresh_start && !intra && (enc->remote_features & MEDIA_CONTROL_FEATURE_RPS) != 0;
    if (send_layout)
        h264_encoder_write_layout_information(enc, layout);
    if (on_both(MEDIA_CONTROL_FEATURE_USGE) && (repair || intra || fs.ltr_indication))
        h264_encoder_write_usage_data(enc, surf);

    h264_encoder_picture_options options;
    options.tune = tune;
    options.before_slices = [](h264_encoder* e, void* user) {
        const preamble* p = static_cast<const preamble*>(user);
        if (p->sharpness)
            h264_encoder_write_sharpness_hint_sei(e);
        if (p->recovery_point)
            h264_encoder_write_recovery_point_sei(e);
    };
    options.before_slices_user = &pre;
    options.frame_period = period != 0 ? period : 3000;
    options.non_reference = non_reference;
    options.discardable = discardable;
    options.hints = surf->mh;
    // The rows the skip-block debug switch codes like skips.
    options.skip_block_first = int(std::min<uint32_t>(h264_picture_band_first(surf), INT32_MAX));
    options.skip_block_end = int(std::min<uint32_t>(h264_picture_band_end(surf), INT32_MAX));
    // The coding region the picture's producer gave (the first one).
    options.region = surf->metadata.regions.count > 0 ? &surf->metadata.regions.items[0] : nullptr;
    options.ref_hq = ref_hq;
    options.ref_distance = ref_distance;
    options.ref_scale = ref_scale;
    options.first_reference = first_ref;
    options.low_quality = lq;
    options.high_quality = hq;
    options.static_limited = static_limited;
    // Low-quality pictures filter harder.
    options.alpha_offset_div2 = enc->rud ? 0 : lq ? tune->alpha_c0_offset_div2_lq : tune->alpha_c0_offset_div2_hq;
    options.beta_offset_div2 = enc->rud ? 0 : lq ? tune->beta_offset_div2_lq : tune->beta_offset_div2_hq;
    const int macroblocks = mb_width * (enc->padded_height / 16);
    const h264_encoder_qp_bounds bounds =
        h264_encoder_frame_qp_bounds(macroblocks, intra, latency_tolerant, may_skip, enc->min_qp_override,
                                     enc->max_qp_override, enc->qp_floor);
    options.min_qp = bounds.min_qp;
    // After the far decoder struggled, IDR and repair pictures are coded
    // some QP steps coarser, so that they arrive whole.
    const int desp = fs.desp;
    options.recovery_boost = intra ? std::max(0, (desp - 4) / 2) : repair ? (desp < 16 ? 0 : desp / 4 - 4) : 0;
    options.max_qp = bounds.max_qp;
    frame.hold_end_record = true;
    h264_encode_picture_rc(enc, &src, &rec, intra ? nullptr : ref, intra ? 0 : refs, budget, &bits, &options);
    // The frame's end record, with its reconstructed picture (an Annex B
    // stream has no packet to end, so its record is always due).
    if (frame.end_record_due || pb == nullptr)
        send_end_record(enc, rec, info);
    frame.hold_end_record = false;
    // The floor that oversized macroblocks raised comes down again.
    enc->qp_floor = std::max(enc->qp_floor - 2.0f, 2.0f);
    // Which reconstructions hold high-quality pictures.
    enc->hq_slots = uint8_t(hq ? enc->hq_slots | (1u << enc->current_rec) : enc->hq_slots & ~(1u << enc->current_rec));
    // Output has booked every unit's bits with rate control already.
    (void)bits;
    h264_encoder_ratecontrol_end_frame(enc->ratecontrol);
    enc->frame = nullptr;

    if (record != nullptr) {
        // A stored candidate keeps its own copy of the reconstruction.
        if (h264_picture_flags(record) & H264_FEEDBACK_PICTURE_CANDIDATE) {
            uint8_t* to[3];
            int to_stride[3];
            surface_planes(record, to, to_stride);
            copy_planes(enc, rec.plane, rec.stride, to, to_stride);
        }
        h264_encoder_zq_rpb_end_of_frame(enc, &fs, intra ? nullptr : record);
        videosurface_destroy(record);
    }
    if (intra) {
        enc->idr_requested = 0;
        enc->last_idr_ts = ts;
        enc->idr_rtp_timestamp = uint32_t(ts);
        enc->last_idr_time = media_clock_90khz(h264_encoder_clock(enc));
        fs.decoder_out_of_sync = 0;
    }
    // A non-reference picture's reconstruction is never a reference: the next
    // picture writes over it and predicts from the same reference.
    enc->last_reconstruction = uint8_t(1 + enc->current_rec);
    if (!non_reference) {
        // The decoder's sliding window keeps the newest reference pictures.
        const int keep = std::min<int>(std::max<int>(enc->max_num_ref_frames, 1), 4);
        const int count = std::min(enc->ref_slot_count + 1, keep);
        for (int r = count - 1; r > 0; r--) {
            enc->ref_slots[r] = enc->ref_slots[r - 1];
            enc->ref_hashes[r] = enc->ref_hashes[r - 1];
            enc->ref_layers[r] = enc->ref_layers[r - 1];
        }
        enc->ref_slots[0] = enc->current_rec;
        enc->ref_hashes[0] = hash;
        enc->ref_layers[0] = uint8_t(temporal_id);
        enc->ref_slot_count = uint8_t(count);
    }
    enc->prev_ref_distance = intra ? 0 : nearest;
    enc->prev_was_reference = enc->last_was_reference;
    enc->last_was_reference = non_reference ? 0 : 1;
    // Hints of later pictures of the source are of use against this picture.
    if (!non_reference && passthrough_available)
        enc->passthrough.hint_reference_time = source_time;
    enc->last_was_lq = lq ? 1 : 0;
    // Motion class of the frame: the share of intra macroblocks and of
    // macroblocks that moved far.
    if (options.coded_mbs > 0) {
        const float r = float(options.intra_mbs + options.large_motion_mbs) / float(macroblocks);
        if (!discardable)
            enc->activity = 0.6f * enc->activity + 0.4f * r;
        const int high = lq ? tune->high_motion_lq : tune->high_motion_hq;
        const int very_high = lq ? tune->very_high_motion_lq : tune->very_high_motion_hq;
        enc->high_motion = r > float(high) / 1000.0f ? 1 : 0;
        enc->very_high_motion = r > float(very_high) / 1000.0f ? 1 : 0;
    }
    enc->frames_since_idr++;
    // The next band overlaps this one by a column: in the next picture the
    // band's last column could predict from the columns not yet refreshed.
    // A discardable picture's band is no reference, so it comes again.
    if (enc->refresh_width != 0 && !discardable) {
        enc->refresh_column = uint16_t(enc->refresh_column + std::max(enc->refresh_width - 1, 1));
        if (enc->refresh_column >= mb_width)
            enc->refresh_width = 0;
    }
    if (enc->hq_strip_width != 0) {
        enc->hq_strip_pos = uint16_t(enc->hq_strip_pos + enc->hq_strip_width);
        if (enc->hq_strip_pos >= mb_width)
            enc->hq_strip_pos = 0;
        enc->hq_strip_width = 0;
    }
    enc->have_reference = 1;
    enc->last_frame_ts = ts;
    zq_media_assertf(pb == nullptr || !rtp_packet_builder_in_packet(pb), "packet builder holds a packet");
}

const uint8_t* h264_encoder_last_reconstruction(const h264_encoder* enc, int plane, int* stride)
{
    const h264_encoder_planes p = planes_of(enc, enc->last_reconstruction);
    *stride = p.stride[plane];
    return p.plane[plane];
}

const h264_encoder_reconstruction_info* h264_encoder_last_reconstruction_info(const h264_encoder* enc)
{
    return enc->last_reconstruction >= 1 && enc->last_reconstruction <= kReconstructions
               ? &enc->rec_info[enc->last_reconstruction - 1]
               : nullptr;
}

void h264_encoder_camera_deltas(const h264_encoder_reconstruction_info* picture,
                                const h264_encoder_reconstruction_info* reference, h264_encoder_frame* frame)
{
    frame->camera_pan = frame->camera_zoom = false;
    frame->pan_dx = frame->pan_dy = frame->zoom_dx = frame->zoom_dy = 0;
    frame->zoom_x256 = frame->zoom_y256 = 256;
    if (picture == nullptr || reference == nullptr)
        return;
    const uint32_t both = picture->flags & reference->flags;
    if (both & H264_PICTURE_FLAG_PAN) {
        frame->camera_pan = true;
        frame->pan_dx = int32_t(picture->pan[0]) - int32_t(reference->pan[0]);
        frame->pan_dy = int32_t(picture->pan[1]) - int32_t(reference->pan[1]);
    }
    const int16_t* c = picture->crop;
    const int16_t* r = reference->crop;
    const bool differs = memcmp(c, r, sizeof(picture->crop)) != 0;
    if ((both & H264_PICTURE_FLAG_CROP) && differs && c[2] > 0 && c[3] > 0) {
        frame->camera_zoom = true;
        frame->zoom_dx = int32_t(r[0]) - int32_t(c[0]);
        frame->zoom_dy = int32_t(r[1]) - int32_t(c[1]);
        frame->zoom_x256 = int32_t(r[2]) * 256 / c[2];
        frame->zoom_y256 = int32_t(r[3]) * 256 / c[3];
    }
}
