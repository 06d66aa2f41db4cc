// The encoder object: creation, configuration of the codec, the picture
// queue fed by the video input, the encoding pass and the RTP outputs.
#include "media/video/video_encoder/video_encoder.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/video_scaler/videofile.h"
#include "media/video/videosurface/videosurface.h"

namespace {

const int kMediaLogVideo = 4;

// Process-wide counts of encoders created and destroyed, reported by the video_encoder_status
// debug command.
int32_t g_created = 0;
int32_t g_destroyed = 0;
// Lets exactly one caller register the debug command while the others wait for it.
int g_debug_command_state = 0; // 0 none, 1 registering, 2 done

bool status_command(unsigned long context, media_debug_command_print_fn print, int, const char**, void*)
{
    print(context, "video_encoder_status: %d/%d", __atomic_load_n(&g_created, __ATOMIC_RELAXED),
          __atomic_load_n(&g_destroyed, __ATOMIC_RELAXED));
    return true;
}

void register_debug_command()
{
    int expected = 0;
    // The first caller moves the state from 0 to 1 and registers. Others fall through and poll
    // every millisecond until the state reaches 2, so no encoder is returned before the command
    // exists.
    if (__atomic_compare_exchange_n(&g_debug_command_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        media_debug_command_register_command("video_encoder_status", status_command, "video_encoder_status",
                                             "video_encoder_status\n", nullptr);
        __atomic_store_n(&g_debug_command_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_debug_command_state, __ATOMIC_ACQUIRE) != 2)
        usleep(1000);
}

void no_connection_change(void*, bool, bool) {}

void encoder_output_callback(void* context, video_encoder_output_t* output);

// A codec's event: its first byte names why a picture was skipped.
void skip_event(void* context, const uint8_t* event, uint32_t length)
{
    auto* e = static_cast<video_encoder_t*>(context);
    // Empty events and reasons at or above VIDEO_ENCODER_SKIP_REASONS are ignored, which keeps the
    // index inside skips.
    if (length == 0 || event[0] >= VIDEO_ENCODER_SKIP_REASONS)
        return;
    e->skips[event[0]]++;
}

// Hands the stored trace hooks to the codec as one control record. It does nothing without a
// codec, so it is called both from set_trace and after configuration, and whichever comes second
// delivers the trace.
void send_trace(video_encoder_t* e)
{
    if (e->codec_fns == nullptr || e->codec_fns->control == nullptr || e->codec == nullptr)
        return;
    video_encoder_control_parameters_t p;
    memset(&p, 0, sizeof(p));
    p.trace_present = 1;
    p.trace.word0 = e->trace.context1;
    p.trace.word1 = e->trace.context2;
    p.trace.reserved = e->trace.spare;
    p.trace.log = e->trace.fn;
    e->codec_fns->control(e->codec, &p);
}

// Only logs when the builder still holds an unfinished packet before or after an encode; the
// packet itself is left alone.
void discard_open_packet(video_encoder_t* e, const char* when)
{
    if (e->builder != nullptr && !rtp_packet_builder_check_no_packet(e->builder))
        zq_media_logf(kMediaLogVideo, 4, "video encoder %s has packet %s\n", e->name, when);
}

// With no clock the encoder counts as real time.
bool asynchronous(const video_encoder_t* e)
{
    return e->clock != nullptr && media_clock_asynchronous_mode(e->clock);
}

// Returns the index of the lowest set bit, or -1 for an empty mask. For a mask of bits 3 and 5 it
// returns 3.
int lowest_format(uint32_t mask)
{
    for (int n = 0; n < 32; n++)
        if ((mask & (1u << n)) != 0)
            return n;
    return -1;
}

// Answers side-channel queries from connected consumers with the current payload type and the 90
// kHz video clock rate.
void rtp_output_source(void* context, rtp_sidechannel_data& out)
{
    auto* e = static_cast<video_encoder_t*>(context);
    zq_lock(&e->input_lock);
    out.valid = true;
    out.payload_type = e->payload_type;
    out.clock_rate = 90000;
    zq_unlock(&e->input_lock);
}

// The output must stay the first member: free_rtp_output turns the stored rtp_output pointer back
// into its record.
struct rtp_output_record
{
    rtp_output output;
    video_encoder_t* encoder;
    uint16_t index;
};

// Reacts only to a finished disconnection. It clears the encoder's slot and frees the record, so
// the slot can be configured again.
void rtp_output_changed(void* context, bool connecting, bool done)
{
    auto* r = static_cast<rtp_output_record*>(context);
    if (connecting || !done)
        return;
    // A disconnected output is gone: it is configured anew before its next connection.
    video_encoder_t* e = r->encoder;
    zq_media_assertf(r->output.connected_to == nullptr, "output->connected_to==0");
    e->rtp_outputs[r->index] = nullptr;
    rtp_output_destroy(&r->output);
    media_block_free(e->allocator, r);
}

// An empty slot is skipped. The output must already be disconnected, or the assertion fires.
void free_rtp_output(video_encoder_t* e, uint16_t index)
{
    auto* r = reinterpret_cast<rtp_output_record*>(e->rtp_outputs[index]);
    if (r == nullptr)
        return;
    zq_media_assertf(r->output.connected_to == nullptr, "output->connected_to==0");
    rtp_output_destroy(&r->output);
    media_block_free(e->allocator, r);
    e->rtp_outputs[index] = nullptr;
}

// Runs under codec_lock so that the back-channel reader never sees a codec handle without its
// table.
void destroy_codec(video_encoder_t* e)
{
    zq_lock(&e->codec_lock);
    if (e->codec_fns != nullptr && e->codec != nullptr && e->codec_fns->destroy != nullptr)
        e->codec_fns->destroy(e->codec);
    e->codec = nullptr;
    e->codec_fns = nullptr;
    zq_unlock(&e->codec_lock);
}

void encoder_output_callback(void* context, video_encoder_output_t* output)
{
    auto* e = static_cast<video_encoder_t*>(context);
    // Latency in 90 kHz ticks from the picture's timestamp, stored as current_time by the pass, to
    // now. Negative values count as 0.
    const int64_t latency = int64_t(media_clock_90khz(e->clock) - e->current_time);
    const uint32_t l = latency > 0 ? uint32_t(latency) : 0;
    e->out_latency_sum += l;
    e->out_latency_count++;
    if (l > e->out_latency_max)
        e->out_latency_max = l;
    // The trace reports only changes, so it compares against the stored flags before they are
    // overwritten below.
    if (e->trace.fn != nullptr) {
        if (output->local_features != e->local_feature_flags)
            e->trace.fn(e->trace.context1, e->trace.context2, "%s VENC FF local 0x%x->0x%x", e->name,
                        e->local_feature_flags, output->local_features);
        if (output->remote_features != e->remote_feature_flags)
            e->trace.fn(e->trace.context1, e->trace.context2, "%s FF remote 0x%x->0x%x", e->name,
                        e->remote_feature_flags, output->remote_features);
        if (output->passthrough_active != e->passthrough_active)
            e->trace.fn(e->trace.context1, e->trace.context2, "%s passthrough 0x%x", e->name,
                        unsigned(output->passthrough_active));
    }
    e->local_feature_flags = output->local_features;
    e->remote_feature_flags = output->remote_features;
    e->passthrough_active = output->passthrough_active;
    // Active passthrough takes its size, period, state and counters and clears the failure flags.
    // Otherwise the failure flags are kept and the passthrough figures are zeroed.
    if (output->passthrough_active != 0) {
        e->passthrough_failure_flags = 0;
        e->passthrough_width = uint16_t(output->passthrough_stats[0]);
        e->passthrough_height = uint16_t(output->passthrough_stats[1]);
        e->passthrough_period = output->passthrough_stats[2];
        e->passthrough_state = output->passthrough_state;
        e->passthrough_frame_count = output->passthrough_frames;
        e->passthrough_join_count = output->passthrough_joins;
    } else {
        e->passthrough_failure_flags = output->passthrough_flags;
        e->passthrough_width = e->passthrough_height = 0;
        e->passthrough_period = e->passthrough_frame_count = e->passthrough_join_count = e->passthrough_state = 0;
    }
    if (output->recovery_point != 0)
        e->recovery_sequence_starts++;
    if (output->idr != 0) {
        e->iframes++;
        // Causes: SSRC change, no reference (start-up), new size, request, period.
        e->iframe_reason_ssrc_change += output->idr_causes[0];
        e->iframe_reason_startup += output->idr_causes[1];
        e->iframe_reason_new_size += output->idr_causes[2];
        e->iframe_reason_fur += output->idr_causes[3];
        e->iframe_reason_periodic += output->idr_causes[4];
    }
    // Sum and count feed the report's average quality; skipped pictures add nothing because no
    // output comes for them.
    e->quality_sum += uint32_t(output->quality);
    e->quality_count++;
}

} // namespace

video_encoder_t* video_encoder_create(media_environment* environment, rtp_packet_builder* builder, const char* name)
{
    // Fills in a default environment when none is given, before its allocator and clock are used.
    ensure_media_environment(&environment);
    register_debug_command();
    __atomic_add_fetch(&g_created, 1, __ATOMIC_RELAXED);
    auto* e = static_cast<video_encoder_t*>(
        media_block_alloc(environment->block_allocator, sizeof(video_encoder_t), nullptr));
    if (e == nullptr)
        return nullptr;
    // Every counter, flag, queue slot and output starts at zero or null.
    memset(static_cast<void*>(e), 0, sizeof(*e));
    snprintf(e->name, sizeof(e->name), "%s", name != nullptr ? name : "");
    unsigned call = 0;
    // A name such as "call 17 enc" gives call number 17; any other form leaves 0.
    if (sscanf(e->name, "call %u", &call) == 1)
        e->call_number = call;
    e->environment = environment;
    e->allocator = environment->block_allocator;
    e->clock = environment->clock;
    // The video input delivers pictures to add_surface and asks get_backchannel_data for the
    // back-channel answer, with this encoder as context. Connection changes are ignored.
    video_input_init(&e->input, e, video_encoder_add_surface, video_encoder_get_backchannel_data,
                     no_connection_change);
    e->input.context2 = e;
    e->builder = builder;
    // The marker lets add_surface and destroy assert that they were given a live encoder.
    e->marker = ENCODER_MARKER;
    zq_lock_init(&e->input_lock, "video_encoder_input");
    zq_lock_init(&e->codec_lock, "video_encoder_codec");
    return e;
}

void video_encoder_destroy(video_encoder_t* e)
{
    if (e == nullptr)
        return;
    zq_media_assertf(e->marker == ENCODER_MARKER, "marker==ENCODER_MARKER");
    // Releases the encoder's references to pictures still waiting and to a picture caught
    // mid-encode.
    for (int i = 0; i < e->queued; i++)
        videosurface_destroy(e->queue[i]);
    e->queued = 0;
    if (e->current_surf != nullptr)
        videosurface_destroy(e->current_surf);
    e->current_surf = nullptr;
    if (e->recording != nullptr)
        videofile_close(e->recording);
    e->recording = nullptr;
    zq_lock_destroy(&e->input_lock);
    // The codec is destroyed before the input and the outputs are torn down.
    destroy_codec(e);
    video_input_destroy(&e->input);
    // Every output must have been disconnected by now; free_rtp_output asserts it.
    for (uint16_t i = 0; i < VIDEO_ENCODER_RTP_OUTPUTS; i++)
        free_rtp_output(e, i);
    zq_lock_destroy(&e->codec_lock);
    e->marker = ENCODER_MARKER_DEAD;
    media_block_free(e->allocator, e);
    __atomic_add_fetch(&g_destroyed, 1, __ATOMIC_RELAXED);
}

video_input_t* video_encoder_get_input(video_encoder_t* e)
{
    return &e->input;
}

bool video_encoder_configure(video_encoder_t* e, uint8_t payload_type, const video_codec_info* info)
{
    // The format mask and hints are stored even when the lookup then fails.
    e->format_mask = info->format_mask;
    e->codec_hint_a = info->hint_a;
    e->codec_hint_b = info->hint_b;
    const video_encoder_functions_t* fns = video_codec_lookup_encoder_fns(info->name, info->flags);
    // The old codec is destroyed before the lookup result is checked, so a failed configuration
    // leaves the encoder with no codec.
    destroy_codec(e);
    if (fns == nullptr) {
        printf("video encoder could not find codec %s\n", info->name);
        return false;
    }
    video_encoder_parameters_t p;
    memset(&p, 0, sizeof(p));
    p.output_callback = encoder_output_callback;
    p.output_user_data = e;
    p.event_callback = skip_event;
    p.event_user_data = e;
    p.allow_discardable = info->use_discardable_frames;
    // Skipping needs both the codec description and the process-wide switch. With either off, the
    // codec gets 0.
    p.frame_skipping = info->allow_frame_skipping != 0 && video_encoder_frame_skipping_enabled() ? 1 : 0;
    p.rud_restricted_slices = info->rud_restricted_media;
    p.trailing_byte = info->rud_video_refresh_byte;
    p.packetization_mode = info->packetization_mode;
    p.packet_builder = e->builder;
    p.media_environment = e->environment;
    p.call_number = e->call_number;
    p.codec_name = info->name;
    p.name = e->name;
    p.allow_passthrough = info->allow_passthrough;
    p.allow_passthrough_packetization_mode1 = info->allow_passthrough_packetization_mode1;
    p.allow_passthrough_sei = info->allow_passthrough_sei;
    p.software_codec = info->software_codec;
    p.roi_enable = info->allow_roi_coding;
    // Table and handle are set under codec_lock, the same lock the back-channel reader takes.
    zq_lock(&e->codec_lock);
    e->codec_fns = fns;
    e->codec = fns->create(&p);
    zq_unlock(&e->codec_lock);
    if (e->codec == nullptr) {
        printf("video encoder %s could not create codec %s\n", e->name, info->name);
        destroy_codec(e);
        return false;
    }
    // A zero bit rate sends no rate-control call, leaving the codec's own setting.
    if (info->bit_rate != 0 && fns->ratecontrol != nullptr) {
        video_encoder_ratecontrol_parameters_t rc;
        memset(&rc, 0, sizeof(rc));
        rc.target_bitrate = info->bit_rate;
        fns->ratecontrol(e->codec, &rc);
    }
    // Delivers any trace set before this configuration to the new codec.
    send_trace(e);
    if (e->builder != nullptr)
        rtp_packet_builder_set_payload_type(e->builder, payload_type);
    e->payload_type = payload_type;
    return true;
}

void video_encoder_add_surface(void* context, videosurface* picture)
{
    auto* e = static_cast<video_encoder_t*>(context);
    if (picture == nullptr)
        return;
    // Recording happens before queueing, so every picture offered is written, including those
    // dropped below.
    if (e->recording != nullptr)
        videofile_write_frame(e->recording, picture);
    const bool async = asynchronous(e);
    zq_lock(&e->input_lock);
    zq_media_assertf(e->marker == ENCODER_MARKER, "marker==ENCODER_MARKER");
    e->frames_in++;
    // Real time keeps two or three pictures in turn, so a slow codec drops every other surplus picture.
    const int32_t limit = async ? VIDEO_ENCODER_QUEUE_SIZE : 2 + int32_t(e->frames_in & 1);
    bool dropped = false;
    // When full, the oldest picture is released and the rest shift down by one, so the newest is
    // always kept.
    if (e->queued >= limit) {
        videosurface_destroy(e->queue[0]);
        memmove(&e->queue[0], &e->queue[1], sizeof(e->queue[0]) * size_t(e->queued - 1));
        e->queued--;
        e->frames_dropped++;
        dropped = true;
    }
    // The queue holds its own reference; the caller keeps and releases its own.
    e->queue[e->queued++] = videosurface_reference(picture);
    const int32_t queued = e->queued;
    zq_unlock(&e->input_lock);
    // Tracing and printing happen after the lock is released.
    if (dropped) {
        if (e->trace.fn != nullptr)
            e->trace.fn(e->trace.context1, e->trace.context2, "[%s] dropped frame [%d]", e->name, queued);
        if (async) {
            printf("video encoder %s dropped frame in asynchronous mode\n", e->name);
            zq_media_logf(kMediaLogVideo, 4, "video encoder %s dropped frame in asynchronous mode\n", e->name);
        }
    }
}

bool video_encoder_process(video_encoder_t* e, uint32_t arg)
{
    // The ready entry runs on every pass, even when nothing is queued.
    video_encoder_ready(e);
    discard_open_packet(e, "pre-encode");
    const bool async = asynchronous(e);
    // Asynchronous passes take up to three pictures and real-time passes one. With skipping off,
    // real time takes two when exactly two are queued.
    int count = async ? 3 : 1;
    if (!video_encoder_frame_skipping_enabled()) {
        zq_lock(&e->input_lock);
        if (e->queued == 2)
            count = async ? 3 : 2;
        zq_unlock(&e->input_lock);
    }
    for (int n = 0; n < count; n++) {
        zq_lock(&e->input_lock);
        // Stops early without a codec or a picture. It returns true only when the queue is empty,
        // so pictures waiting without a codec give false.
        if (e->queued == 0 || e->codec_fns == nullptr || e->codec == nullptr) {
            const bool empty = e->queued == 0;
            zq_unlock(&e->input_lock);
            return empty;
        }
        videosurface* picture = e->queue[0];
        memmove(&e->queue[0], &e->queue[1], sizeof(e->queue[0]) * size_t(e->queued - 1));
        e->queued--;
        const uint32_t still_queued = uint32_t(e->queued);
        // The producer's 16 source bytes are kept only when an RTP output exists.
        if (e->rtp_outputs[0] != nullptr || e->rtp_outputs[1] != nullptr)
            memcpy(e->source_info, picture->metadata.producer_t8, 16);
        zq_unlock(&e->input_lock);

        // current_time is read by the output callback during encode to measure output latency.
        e->current_time = picture->metadata.timestamp;
        const int64_t latency = int64_t(media_clock_90khz(e->clock) - picture->metadata.timestamp);
        e->in_latency_sum += latency > 0 ? uint32_t(latency) : 0;
        e->in_latency_count++;
        if (latency > e->in_latency_max)
            e->in_latency_max = int32_t(latency);

        // The NV12 GPU bit is ignored when matching, so a mask of only that bit has nothing to
        // match and trips the assertion below.
        const uint32_t mask = e->format_mask & ~(1u << VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU);
        videosurface* taken;
        if (picture->fmt < 32 && (mask & (1u << picture->fmt)) != 0) {
            taken = videosurface_reference(picture);
        } else {
            // YUV420 is preferred when accepted; otherwise the lowest accepted format is used. For
            // an NV12-only mask the picture becomes NV12.
            const int target = (mask & (1u << VIDEOSURFACE_PIXEL_FORMAT_YUV420)) != 0
                                   ? int(VIDEOSURFACE_PIXEL_FORMAT_YUV420)
                                   : lowest_format(mask);
            zq_media_assertf(target >= 0, "format_mask!=0");
            taken = videosurface_convert(picture, videosurface_pixel_format_t(target));
            zq_media_assertf(taken != nullptr, "converted!=0");
        }
        videosurface_destroy(picture);
        // current_surf holds the picture only while encode runs, so destroy can release it if that
        // happens mid-encode.
        e->current_surf = taken;

        video_encoder_input_t input;
        memset(&input, 0, sizeof(input));
        input.surf = taken;
        input.throttle_level = arg;
        input.queued_frames = still_queued;
        e->codec_fns->encode(e->codec, &input);
        e->current_surf = nullptr;
        videosurface_destroy(taken);
        discard_open_packet(e, "post-encode");

        if (e->send_time_extension_id != 0 && e->builder != nullptr) {
            // 6.18 fixed-point seconds of the NTP time, carried by the next picture's packets.
            const uint32_t t = uint32_t(media_clock_ntp(e->clock) >> 14) & 0xffffff;
            const uint8_t bytes[3] = {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
            rtp_packet_builder_configure_rfc5285_header_extension(e->builder, e->send_time_extension_id, bytes, 3);
        }
    }
    zq_lock(&e->input_lock);
    const bool empty = e->queued == 0;
    zq_unlock(&e->input_lock);
    return empty;
}

void video_encoder_get_backchannel_data(void* context, video_backchannel_data_t* record)
{
    auto* e = static_cast<video_encoder_t*>(context);
    zq_media_assertf(e != nullptr, "encoder!=0");
    memset(static_cast<void*>(record), 0, sizeof(*record));
    // The client part is fetched under codec_lock into a local buffer, because the record is
    // overwritten afterwards.
    zq_lock(&e->codec_lock);
    uint8_t client_info[sizeof(record->client_info)];
    bool client_present = false;
    if (e->codec_fns != nullptr && e->codec_fns->get_client_backchannel_data != nullptr && e->codec != nullptr)
        client_present = e->codec_fns->get_client_backchannel_data(e->codec, client_info, sizeof(client_info));
    zq_unlock(&e->codec_lock);
    // The far end's usage part leads the record.
    *record = e->remote_backchannel;
    record->client_info_present = client_present ? 1 : 0;
    if (client_present)
        memcpy(record->client_info, client_info, sizeof(client_info));
    else
        memset(record->client_info, 0, sizeof(record->client_info));
    record->encoder_answered = 1;
    record->hint_1 = e->codec_hint_a;
    record->hint_2 = e->codec_hint_b;
    record->known_good_lipsync = e->receiver_has_known_good_lipsync;
    // Without a consumer count from the far end, one consumer is assumed.
    if (record->consumer_count_present == 0) {
        record->consumer_count_present = 1;
        record->num_consumers = 1;
    }
    e->num_consumers = record->num_consumers;
    // Consumer limits are stored only when the far end marks them present.
    if (record->max_size_present != 0) {
        e->consumer_max_width = record->max_width;
        e->consumer_max_height = record->max_height;
    }
    if (record->max_bit_rate_present != 0)
        e->consumer_max_bit_rate = record->max_bit_rate;
    // Receiver layout needs bit 9 in both the local and remote flags. Bit 15 marks the layout
    // version, which is the top four bits: remote 0x30008000 gives version 3, present.
    record->receiver_layout =
        (e->local_feature_flags & (1u << 9)) != 0 && (e->remote_feature_flags & (1u << 9)) != 0 ? 1 : 0;
    record->passthrough_active = e->passthrough_active;
    record->layout_version_present = (e->remote_feature_flags & (1u << 15)) != 0 ? 1 : 0;
    record->layout_version = e->remote_feature_flags >> 28;
}

void video_encoder_configure_rtp_output(video_encoder_t* e, uint16_t index)
{
    // Out-of-range and duplicate indexes only print an error, so the existing output stays as it
    // is.
    if (index >= VIDEO_ENCODER_RTP_OUTPUTS) {
        printf("ERROR video_encoder %s tried to set up output with index %hu\n", e->name, index);
        return;
    }
    if (e->rtp_outputs[index] != nullptr) {
        printf("ERROR video_encoder %s tried to configure already existing output with index %hu\n", e->name, index);
        return;
    }
    auto* r = static_cast<rtp_output_record*>(media_block_alloc(e->allocator, sizeof(rtp_output_record), nullptr));
    if (r == nullptr)
        return;
    memset(static_cast<void*>(r), 0, sizeof(*r));
    rtp_output_init(&r->output);
    r->output.user_data = e;
    r->output.sidechannel = rtp_output_source;
    r->output.connection_notify = rtp_output_changed;
    // The connection callback gets the record, so it knows which slot to clear when the output
    // disconnects.
    r->output.connection_user_data = r;
    r->encoder = e;
    r->index = index;
    e->rtp_outputs[index] = &r->output;
}

rtp_output* video_encoder_get_rtp_output(video_encoder_t* e, uint16_t index)
{
    if (e == nullptr || index >= VIDEO_ENCODER_RTP_OUTPUTS)
        return nullptr;
    return e->rtp_outputs[index];
}

void video_encoder_dispatch_packet_via_rtp_output(video_encoder_t* e, const rtp_packet* packet)
{
    // The same packet goes to every output that is set up; empty slots are skipped.
    for (rtp_output* out : e->rtp_outputs)
        if (out != nullptr)
            rtp_output_send(out, packet);
}

void video_encoder_ratecontrol(video_encoder_t* e, video_encoder_ratecontrol_parameters_t* parameters)
{
    // These forwarders do nothing without a codec or without the matching table entry.
    if (e->codec_fns != nullptr && e->codec_fns->ratecontrol != nullptr && e->codec != nullptr)
        e->codec_fns->ratecontrol(e->codec, parameters);
}

void video_encoder_control(video_encoder_t* e, video_encoder_control_parameters_t* parameters)
{
    if (e->codec_fns != nullptr && e->codec_fns->control != nullptr && e->codec != nullptr)
        e->codec_fns->control(e->codec, parameters);
}

void video_encoder_ready(video_encoder_t* e)
{
    if (e->codec_fns != nullptr && e->codec_fns->ready != nullptr && e->codec != nullptr)
        e->codec_fns->ready(e->codec);
}

void video_encoder_zq_media_control(video_encoder_t* e, const uint8_t* message, uint32_t length)
{
    // Shorter than a media-control header: nothing to hand on.
    if (length < 8)
        return;
    if (e->codec_fns != nullptr && e->codec_fns->media_control != nullptr && e->codec != nullptr)
        e->codec_fns->media_control(e->codec, message, length);
}

void video_encoder_application_data(video_encoder_t* e, const uint8_t* data, uint32_t length)
{
    if (e->codec_fns != nullptr && e->codec_fns->application_data != nullptr && e->codec != nullptr)
        e->codec_fns->application_data(e->codec, data, length);
}

void video_encoder_set_trace(video_encoder_t* e, const zq_trace_stuff* trace)
{
    // The hooks are copied, and stay stored for later configurations even when no codec exists
    // yet.
    e->trace = *trace;
    send_trace(e);
}

void video_encoder_set_forward_csrc(video_encoder_t* e, bool flag)
{
    video_encoder_control_parameters_t p;
    memset(&p, 0, sizeof(p));
    p.forward_csrc_present = 1;
    p.forward_csrc = flag ? 1 : 0;
    video_encoder_control(e, &p);
}

void video_encoder_set_increment_ssrc_with_source(video_encoder_t* e, bool flag, uint32_t base)
{
    video_encoder_control_parameters_t p;
    memset(&p, 0, sizeof(p));
    p.increment_ssrc_present = 1;
    p.increment_ssrc = flag ? 1 : 0;
    p.ssrc_base = base;
    video_encoder_control(e, &p);
}

bool video_encoder_record_input_video(video_encoder_t* e, const char* path)
{
    // Any open recording is closed first, so a failed open below leaves recording null.
    if (e->recording != nullptr)
        videofile_close(e->recording);
    e->recording = nullptr;
    // A null or empty path only ends recording and counts as success.
    if (path == nullptr || path[0] == '\0')
        return true;
    // The debug-directory flag has videofile_open place the file under the media debug path.
    e->recording = videofile_open(e->environment, path, VIDEOFILE_FLAG_WRITE | VIDEOFILE_FLAG_DEBUG_DIRECTORY, 0.0f);
    return e->recording != nullptr;
}

void video_encoder_set_receiver_has_known_good_lipsync(video_encoder_t* e, bool flag)
{
    if (e != nullptr)
        e->receiver_has_known_good_lipsync = flag ? 1 : 0;
}

bool video_encoder_set_send_time_header_extension_id(video_encoder_t* e, uint16_t id)
{
    if (e == nullptr)
        return false;
    // Ids above RTP_EXTENSION_ID_LIMIT are logged and refused, and the previous id is kept. Id 0
    // is accepted and makes the pass add no send time.
    if (id > RTP_EXTENSION_ID_LIMIT) {
        zq_media_logf(kMediaLogVideo, 2, "video encoder %s: send-time header extension id %u refused (above %d)\n",
                      e->name, unsigned(id), RTP_EXTENSION_ID_LIMIT);
        return false;
    }
    e->send_time_extension_id = id;
    return true;
}

// Returns the flags from the latest codec output; either pointer may be null.
void video_encoder_get_media_control_feature_flags(video_encoder_t* e, uint32_t* local, uint32_t* remote)
{
    if (local != nullptr)
        *local = e->local_feature_flags;
    if (remote != nullptr)
        *remote = e->remote_feature_flags;
}
