#include "media/video/video_passthrough/video_passthrough.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/videosurface/videosurface.h"

namespace {

constexpr int kMaxReferences = 2047;

struct video_passthrough_t
{
    uintptr_t marker;
    media_environment* environment;
    video_passthrough_id_t handle;
    uint8_t keyframe_wanted;
    uint8_t loss_in_frame;
    uint8_t has_encoders;
    int reference_count;
    uint32_t frames_total;
    uint16_t width, height;
    uint32_t frame_mbs;
    uint32_t feature_flags;
    uint64_t period_bits;
    uint32_t period_max_payload, max_payload;
    uint32_t window_packets, window_lost;
    uint32_t num_packets;
    uint32_t packet_count;
    uint32_t expected_sequence;
    uint32_t last_ssrc;
    uint64_t last_time;
    uint64_t last_keyframe_request, previous_keyframe_request;
    rtp_packet* packets[MAX_RTP_SURFACE_PACKETS];
    std::mutex lock;
    video_passthrough_extra_caps caps;
    uint32_t encoder_count;  // claims; encoders join through their own side
    zq_trace_stuff trace;
    char name[32];
};

std::mutex table_lock;
struct Slot
{
    video_passthrough_id_t handle;
    video_passthrough_t* source;
} table[VIDEO_PASSTHROUGH_SLOTS];
std::atomic<uint64_t> next_handle{VIDEO_PASSTHROUGH_FIRST_HANDLE};

uintptr_t alive_marker(const video_passthrough_t* s) { return reinterpret_cast<uintptr_t>(s) ^ 0xdeadbeefu; }

uint64_t now_90khz()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 90000 + uint64_t(t.tv_nsec) / 11112;
}

void release_packets(video_passthrough_t* s)
{
    for (uint32_t i = 0; i < s->num_packets; i++)
        rtp_packet_destroy(s->packets[i]);
    s->num_packets = 0;
}

video_passthrough_t* lookup(video_passthrough_id_t handle)
{
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> g(table_lock);
    Slot& slot = table[handle & (VIDEO_PASSTHROUGH_SLOTS - 1)];
    if (slot.handle != handle || !slot.source)
        return nullptr;
    video_passthrough_t* s = slot.source;
    zq_media_assertf(s->marker == alive_marker(s), "pt->marker");
    zq_media_assertf(s->reference_count < kMaxReferences, "ref_count<VP_MAX_REF");
    s->reference_count++;
    return s;
}

// Drops a reference taken by creation or lookup; the last one frees the source.
void unreference(video_passthrough_t* s)
{
    {
        std::lock_guard<std::mutex> g(table_lock);
        if (--s->reference_count > 0)
            return;
        Slot& slot = table[s->handle & (VIDEO_PASSTHROUGH_SLOTS - 1)];
        if (slot.source == s) {
            slot.source = nullptr;
            slot.handle = 0;
        }
    }
    release_packets(s);
    s->marker = 0xdeadbeefu;
    delete s;
}

} // namespace

bool encoded_video_passthrough_enable = true;

// Loss limits: transmit and receive loss histories (bit masks of the windows
// that must be clean) and the receive loss ratio (1/threshold of the packets).
uint32_t tx_passthrough_loss_history_passthrough_limit = 0x3;
uint32_t rx_passthrough_loss_history_passthrough_limit = 0x1f;
uint32_t rx_passthrough_loss_ratio_threshold = 100;

namespace {
int g_iframe_req_limit = 4;
int g_iframe_req_limit_interval = 0;
} // namespace

int video_passthrough_get_iframe_req_limit()
{
    return __atomic_load_n(&g_iframe_req_limit, __ATOMIC_RELAXED);
}

int video_passthrough_get_iframe_req_limit_interval()
{
    return __atomic_load_n(&g_iframe_req_limit_interval, __ATOMIC_RELAXED);
}

bool video_passthrough_set_iframe_req_limit(int limit, int interval_s)
{
    if (limit < 2 || limit > VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE) {
        printf("passthrough keyframe limit must be between [2,%d] inclusive\n", VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE);
        return false;
    }
    // The history spans at most 16 s of key-frame requests.
    if (interval_s < 0 || interval_s > VIDEO_PASSTHROUGH_MAX_IFRAME_INTERVAL_S) {
        printf("passthrough keyframe interval must be between [0,%d] seconds inclusive\n",
               VIDEO_PASSTHROUGH_MAX_IFRAME_INTERVAL_S);
        return false;
    }
    __atomic_store_n(&g_iframe_req_limit, limit, __ATOMIC_RELAXED);
    __atomic_store_n(&g_iframe_req_limit_interval, interval_s, __ATOMIC_RELAXED);
    return true;
}

video_passthrough_id_t video_passthrough_create(media_environment* environment, const char* name)
{
    auto* s = new video_passthrough_t();
    s->marker = alive_marker(s);
    s->environment = environment;
    s->handle = next_handle.fetch_add(1);
    s->reference_count = 1;
    s->last_keyframe_request = s->previous_keyframe_request = now_90khz();
    snprintf(s->name, sizeof s->name, "%s", name ? name : "");
    std::lock_guard<std::mutex> g(table_lock);
    Slot& slot = table[s->handle & (VIDEO_PASSTHROUGH_SLOTS - 1)];
    if (slot.source) {
        delete s;
        return 0;
    }
    slot.handle = s->handle;
    slot.source = s;
    return s->handle;
}

void video_passthrough_destroy(video_passthrough_id_t handle)
{
    video_passthrough_t* s = lookup(handle);
    if (!s)
        return;
    // The lookup's reference and the caller's.
    unreference(s);
    unreference(s);
}

void video_passthrough_reset(video_passthrough_id_t handle)
{
    video_passthrough_t* s = lookup(handle);
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> g(s->lock);
        release_packets(s);
    }
    unreference(s);
}

bool video_passthrough_add_packet(video_passthrough_id_t handle, rtp_packet* packet, bool check_sequence)
{
    video_passthrough_t* s = lookup(handle);
    if (!s)
        return false;
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (s->has_encoders && packet) {
            const uint32_t payload = uint32_t(packet->length - packet->header_length);
            s->period_bits += uint64_t(payload) * 8;
            if (payload > s->period_max_payload)
                s->period_max_payload = payload;
            if (payload > s->max_payload)
                s->max_payload = payload;
            if (!(packet->flags & RTP_PACKET_UPPER_LAYER)) {
                const bool same_ssrc = packet->ssrc == s->last_ssrc;
                if (check_sequence && s->packet_count && packet->sequence_number != s->expected_sequence &&
                    same_ssrc) {
                    const uint32_t gap = (packet->sequence_number - s->expected_sequence) & 0xffffu;
                    s->loss_in_frame = 1;
                    s->window_lost += gap < 8 ? gap : 8;
                    s->window_packets += gap < 8 ? gap : 8;
                    s->keyframe_wanted = 1;
                } else {
                    s->window_packets++;
                    if (s->packet_count && !same_ssrc)
                        s->keyframe_wanted = 1;
                }
                s->last_ssrc = packet->ssrc;
                s->expected_sequence = (packet->sequence_number + 1u) & 0xffffu;
            }
            s->packet_count++;
            s->last_time = packet->x_timestamp;
            if (s->num_packets == MAX_RTP_SURFACE_PACKETS) {
                printf("ERROR: passthrough frame buffer overflowed, dumping all packets for this frame for call %s.\n",
                       s->name);
                release_packets(s);
            }
            s->packets[s->num_packets++] = rtp_packet_reference(packet);
            queued = true;
        }
    }
    unreference(s);
    return queued;
}

void video_passthrough_set_trace(video_passthrough_id_t handle, const zq_trace_stuff* trace)
{
    video_passthrough_t* s = lookup(handle);
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (trace)
            s->trace = *trace;
        else
            memset(&s->trace, 0, sizeof s->trace);
    }
    unreference(s);
}

void video_passthrough_update_stats_from_surf(video_passthrough_id_t handle, const videosurface* picture,
                                              const video_passthrough_extra_caps* caps, const layout_info* layout,
                                              uint32_t feature_flags)
{
    (void)layout;
    video_passthrough_t* s = lookup(handle);
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->has_encoders = s->encoder_count > 0;
        if (picture) {
            s->width = uint16_t(picture->width);
            s->height = uint16_t(picture->height);
            s->frame_mbs = uint32_t((picture->width + 15) / 16) * uint32_t((picture->height + 15) / 16);
        }
        if (caps)
            s->caps = *caps;
        s->frames_total++;
        if (feature_flags != s->feature_flags) {
            if (s->trace.fn)
                s->trace.fn(s->trace.context1, s->trace.context2, "%s PT new ff 0x%x->0x%x", s->name,
                            s->feature_flags, feature_flags);
            s->feature_flags = feature_flags;
        }
        // Without encoders no picture is built: the frame's packets go.
        if (!s->has_encoders)
            release_packets(s);
        s->loss_in_frame = 0;
    }
    unreference(s);
}

void video_passthrough_get_usage(video_passthrough_id_t handle, video_passthrough_usage* usage)
{
    video_passthrough_t* s = lookup(handle);
    if (!s || !usage) {
        if (s)
            unreference(s);
        return;
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        const uint64_t now = now_90khz();
        usage->num_encoders = s->encoder_count;
        usage->num_ready = 0;
        usage->min_packet_size = 1400;
        usage->iframe_request = 0;
        // Without a claim asking, only a stream problem asks, and at most every 5 s.
        if (s->keyframe_wanted) {
            const uint64_t window = 450000;
            if (now - s->last_keyframe_request > window ||
                (now - s->last_keyframe_request > 9000 && now - s->previous_keyframe_request > 270000)) {
                s->keyframe_wanted = 0;
                s->previous_keyframe_request = s->last_keyframe_request;
                s->last_keyframe_request = now;
                usage->iframe_request = 1;
            }
        }
    }
    unreference(s);
}
