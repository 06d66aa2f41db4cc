/*
 * Collects each RTP video source's packets for the frame being received. When the decoder reports
 * that frame's decoded picture, it measures the stream and wraps the packets into one RTP-format
 * picture queued for every encoder claim on the source. Sources sit in a fixed table of slots
 * picked by the low bits of their handle; each public call looks the source up, which takes a
 * reference under the table lock, works under the source's own mutex, then drops the reference. An
 * encoder's join returns a claim that keeps a source reference and is marked active until its
 * release; between the two it takes due pictures with video_passthrough_encoder_get_surfaces. The
 * decoder side calls add_packet per packet and update_stats_from_surf once per frame, and reads
 * claim counts and keyframe requests through get_usage.
 */
#include "media/video/video_passthrough/video_passthrough.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// lookup asserts the reference count stays below this before adding one.
constexpr int kMaxReferences = 2047;

struct video_passthrough_t
{
    // Holds the source's address mixed with a constant while alive, and is overwritten just before
    // the delete, so lookup's assert trips on a freed source.
    uintptr_t marker;
    media_environment* environment;
    video_passthrough_id_t handle;
    // Set on a sequence gap or an SSRC change. Cleared when get_usage issues a keyframe request or
    // when a claim is at its request limit.
    uint8_t keyframe_wanted;
    // Set by a sequence gap within the current frame and cleared after each frame's update, so
    // only that frame is marked incomplete.
    uint8_t loss_in_frame;
    // Sampled at each frame update. add_packet keeps packets only while it is set, so a new
    // claim's first packets come from the frame after the next update.
    uint8_t has_encoders;
    int reference_count;
    uint32_t frames_total;
    uint16_t width, height;
    uint32_t frame_mbs;
    uint32_t feature_flags;
    uint64_t period_bits;
    uint32_t period_max_payload, max_payload;
    uint32_t window_packets, window_lost;
    // Packets of the frame in progress, each holding one reference until add_frame hands them to a
    // picture or they are released.
    uint32_t num_packets;
    uint32_t packet_count;
    // Next RTP sequence number expected, kept to 16 bits.
    uint32_t expected_sequence;
    uint32_t last_ssrc;
    uint64_t last_time;
    // The two most recent keyframe request times in 90 kHz ticks. The older one lets get_usage
    // allow a quick second request.
    uint64_t last_keyframe_request, previous_keyframe_request;
    rtp_packet* packets[MAX_RTP_SURFACE_PACKETS];
    std::mutex lock;
    video_passthrough_extra_caps caps;
    uint32_t encoder_count;  // claims; encoders join through their own side
    zq_trace_stuff trace;
    char name[32];
    // Estimates of the stream, measured per period of frames.
    uint32_t mbps;
    uint32_t frame_period;
    uint32_t bit_rate;
    uint32_t frames_in_period;
    // 90 kHz times taken from picture timestamps. A period_start of 0 means no picture has been
    // measured yet.
    uint64_t period_start, loss_window_start, last_frame_time;
    uint64_t period_mbs;
    // Shift register with one bit per loss window; a 1 marks a window with too much loss.
    uint32_t loss_history;
    uint32_t measured_periods;
    uint8_t rx_loss_excessive;
    uint8_t configured_flag;
    uint32_t debug_flags, allowed_failures;
    // Singly linked claims in join order. New claims are appended at the tail.
    video_passthrough_encoder_t* encoders;
};

// Guards the slot table and every source's reference_count. Slots are cleared in the same critical
// section as the last decrement, so a lookup cannot pick up a source being freed.
std::mutex table_lock;
// The slot keeps the full handle, so an old handle whose low bits point at a reused slot no longer
// matches.
struct Slot
{
    video_passthrough_id_t handle;
    video_passthrough_t* source;
} table[VIDEO_PASSTHROUGH_SLOTS];
// Handles only grow; consecutive handles take consecutive slots and wrap round the table.
std::atomic<uint64_t> next_handle{VIDEO_PASSTHROUGH_FIRST_HANDLE};

uintptr_t alive_marker(const video_passthrough_t* s) { return reinterpret_cast<uintptr_t>(s) ^ 0xdeadbeefu; }

uint64_t now_90khz()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 90000 + uint64_t(t.tv_nsec) / 11112;
}

// Drops every reference held for the current frame and empties it.
void release_packets(video_passthrough_t* s)
{
    for (uint32_t i = 0; i < s->num_packets; i++)
        rtp_packet_destroy(s->packets[i]);
    s->num_packets = 0;
}

// On success the caller holds one more reference and must unreference it. Handle 0 never matches,
// and neither does a handle whose slot now holds another source.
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

void destroy_all_claims(video_passthrough_t* s);

// Drops a reference taken by creation or lookup; the last one frees the source.
void unreference(video_passthrough_t* s)
{
    {
        std::lock_guard<std::mutex> g(table_lock);
        // Anything but the last reference just returns. The slot is cleared only if it still
        // points at this source.
        if (--s->reference_count > 0)
            return;
        Slot& slot = table[s->handle & (VIDEO_PASSTHROUGH_SLOTS - 1)];
        if (slot.source == s) {
            slot.source = nullptr;
            slot.handle = 0;
        }
    }
    // Done outside the table lock: no reference remains, so no other call can reach the source.
    // Claims hold a reference while active, so none is active here.
    release_packets(s);
    destroy_all_claims(s);
    s->marker = 0xdeadbeefu;
    delete s;
}


// Microseconds, used for claim ages and the time of each get.
uint64_t now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

uintptr_t claim_marker(const video_passthrough_encoder_t* pe)
{
    return reinterpret_cast<uintptr_t>(pe) ^ 0xdeadbeefu;
}

// Dropped pictures are added to consumed, as if the encoder had taken them.
void release_claim_surfaces(video_passthrough_encoder_t* pe)
{
    for (uint32_t i = 0; i < pe->num_surfaces; i++)
        if (pe->surfaces[i] != nullptr)
            videosurface_destroy(pe->surfaces[i]);
    pe->consumed += pe->num_surfaces;
    pe->num_surfaces = 0;
}

void destroy_claim(video_passthrough_encoder_t* pe)
{
    zq_media_assertf(pe->marker == claim_marker(pe), "pe->marker");
    // A claim can be destroyed only while its encoder is between a release and the next join.
    zq_media_assertf(pe->active.load() == 0, "pe->active==0");
    zq_media_assertf(pe->num_surfaces <= VIDEO_PASSTHROUGH_MAX_SURFACES, "num_surfaces<=64");
    release_claim_surfaces(pe);
    pe->marker = 0xdeadbeefu;
    delete pe;
}

void unlink_claim(video_passthrough_t* s, video_passthrough_encoder_t* pe)
{
    // Walks the link pointers, so removing the head needs no special case. A claim not in the list
    // leaves the list and the count unchanged.
    for (video_passthrough_encoder_t** at = &s->encoders; *at != nullptr; at = &(*at)->next) {
        if (*at == pe) {
            *at = pe->next;
            s->encoder_count--;
            return;
        }
    }
}

// A key picture holds an IDR slice, alone, aggregated or as a fragment's start.
bool packet_has_idr(const rtp_packet* p)
{
    // Payload length after the RTP header. An empty payload is never key.
    const int n = p->length - p->header_length;
    if (n < 1)
        return false;
    const uint8_t* b = p->data + p->header_length;
    // The low five bits give the NAL unit type; 5 is an IDR slice.
    const uint8_t type = b[0] & 0x1f;
    if (type == 5)
        return true;
    // A fragment's second byte is its fragment header: 0x80 marks the first fragment and the low
    // five bits the fragmented unit's type. Later fragments of an IDR do not count.
    if (type == 28)
        return n >= 2 && (b[1] & 0x80) != 0 && (b[1] & 0x1f) == 5;
    // An aggregate lists units, each preceded by a two-byte big-endian size. For {0x78, 0,2,
    // 0x67,1, 0,2, 0x68,2} the loop checks types 7 and 8, stops at offset 9 with n = 9, and
    // returns false.
    if (type == 24) {
        for (int at = 1; at + 2 < n;) {
            const int size = (b[at] << 8) | b[at + 1];
            if (size > 0 && at + 2 < n && (b[at + 2] & 0x1f) == 5)
                return true;
            at += 2 + size;
        }
    }
    return false;
}

// The frame's packets become one RTP-format picture queued for every claim.
void add_frame(video_passthrough_t* s, const videosurface* picture)
{
    // A frame with no kept packets makes no picture, so claims see nothing for it.
    if (s->num_packets == 0)
        return;
    // Takes the decoded picture's size, or 16x16 when there is none.
    videosurface* rtp = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RTP, picture != nullptr ? picture->width : 16,
                                            picture != nullptr ? picture->height : 16, 0);
    // On failure the frame's packets are dropped, so the next frame starts empty.
    if (rtp == nullptr) {
        release_packets(s);
        return;
    }
    if (picture != nullptr)
        rtp->metadata.timestamp = picture->metadata.timestamp;
    // The decoded picture's motion hint and pane data travel with the frame to the encoders.
    if (picture != nullptr && picture->mh != nullptr)
        rtp->mh = mhint_reference(picture->mh);
    if (picture != nullptr && picture->pane_data != nullptr)
        rtp->pane_data = zq_media_control_container_reference(picture->pane_data);
    auto* block = static_cast<videosurface_rtp_block*>(rtp->mem);
    bool key = false;
    for (uint32_t i = 0; i < s->num_packets; i++) {
        key = key || packet_has_idr(s->packets[i]);
        // The packet references move to the block, so num_packets is reset without destroying
        // them.
        block->packets[block->num_packets++] = s->packets[i];
    }
    // Complete needs no gap seen during the frame and a marker on the last kept packet.
    const bool complete = !s->loss_in_frame && s->packets[s->num_packets - 1]->marker != 0;
    s->num_packets = 0;
    videosurface_set_passthrough_id(rtp, s->handle, rtp->metadata.timestamp, complete, 0);
    const uint64_t now = now_us();
    for (video_passthrough_encoder_t* pe = s->encoders; pe != nullptr; pe = pe->next) {
        // Marks when the oldest picture the claim has not yet collected was queued. get_surfaces
        // sets it back to 0.
        if (pe->first_pending_time == 0)
            pe->first_pending_time = now;
        // A claim that has not collected for over 1 s, or whose queue is full, loses its whole
        // queue and is flagged to flush. The new picture is not queued for it either.
        if (now - pe->first_pending_time > 1000000 || pe->num_surfaces >= VIDEO_PASSTHROUGH_MAX_SURFACES) {
            release_claim_surfaces(pe);
            pe->flush = 1;
            continue;
        }
        // Each claim keeps its own reference. The local one is dropped after the loop.
        pe->surfaces[pe->num_surfaces++] = videosurface_reference(rtp);
        if (key)
            pe->iframe_request = 0;
    }
    videosurface_destroy(rtp);
}

// Frame statistics: loss windows and measurement periods of the stream.
void measure(video_passthrough_t* s, uint64_t t)
{
    // The first picture only seeds the estimates: 396 macroblocks give mbps 742, with 4 Mbit/s and
    // 1400-byte payloads assumed.
    if (s->period_start == 0) {
        s->mbps = s->frame_mbs * 30 / 16;
        s->bit_rate = 4000000;
        s->max_payload = 1400;
        s->period_bits = 0;
        s->period_mbs = 0;
        s->period_max_payload = 0;
        s->measured_periods = 0;
        s->frames_in_period = 0;
        // A timestamp of 0 is stored as 1, because 0 means not yet measured.
        s->period_start = t != 0 ? t : 1;
        s->loss_window_start = s->period_start;
        return;
    }
    // The first four periods use a 0.5 s loss window and a 1 s period. After that they are 1 s and
    // 2 s.
    const uint64_t loss_window = s->measured_periods < 4 ? 45000 : 90000;
    const uint64_t period = s->measured_periods < 4 ? 90000 : 180000;
    const uint64_t since_window = t - s->loss_window_start;
    // A gap of more than 6 s restarts the window without recording a history bit.
    if (since_window > 540000) {
        s->loss_window_start = t;
        s->window_lost = s->window_packets = 0;
    } else if (since_window > loss_window && s->period_max_payload > 10) {
        // A window counts as bad when lost × threshold exceeds the packet count, that is, more
        // than 1/threshold lost. With 100, 2 lost of 150 gives 200 > 150, a bad window.
        s->loss_history = (s->loss_history << 1) |
                          (uint64_t(s->window_lost) * rx_passthrough_loss_ratio_threshold > s->window_packets ? 1 : 0);
        // Excessive when more than one of the windows picked by the mask was bad; 0x1f picks the
        // last five.
        s->rx_loss_excessive = __builtin_popcount(s->loss_history & rx_passthrough_loss_history_passthrough_limit) > 1;
        s->loss_window_start = t;
        s->window_lost = s->window_packets = 0;
    }
    const uint64_t elapsed = t - s->period_start;
    // After a gap of more than 6 s the period restarts and nothing is measured from it.
    if (elapsed > 540000) {
        s->period_start = t;
        s->period_bits = s->period_mbs = 0;
        s->period_max_payload = 0;
        s->frames_in_period = 0;
    } else if (elapsed > period && s->period_max_payload > 10 && s->frames_in_period > 1) {
        // Bits per second: 450000 bits over 90000 ticks gives 450000.
        const uint32_t rate = uint32_t(s->period_bits * 90000 / elapsed);
        s->mbps = uint32_t(s->period_mbs * 90000 / elapsed);
        // The first two periods and any rise take the new rate at once. A drop is smoothed to
        // 15/16 of the old rate plus 1/16 of the new, rounded: 4000000 then 2000000 gives 3875000.
        if (s->measured_periods < 2 || rate > s->bit_rate)
            s->bit_rate = rate;
        else
            s->bit_rate = uint32_t((uint64_t(s->bit_rate) * 15 + rate + 4) / 16);
        // Needs more than four frames in the period. For example, 180000 ticks over 60 frames
        // gives 3000.
        if (s->frames_in_period > 4)
            s->frame_period = uint32_t(elapsed / s->frames_in_period);
        // A new peak is taken at once; otherwise the estimate falls by at most 10 bytes a period.
        // 1400 followed by a 1200 peak gives 1390.
        s->max_payload = s->period_max_payload > s->max_payload
                             ? s->period_max_payload
                             : std::max(s->period_max_payload, s->max_payload > 10 ? s->max_payload - 10 : 0);
        s->measured_periods++;
        s->period_start = t;
        s->period_bits = s->period_mbs = 0;
        s->period_max_payload = 0;
        s->frames_in_period = 0;
    }
}

void destroy_all_claims(video_passthrough_t* s)
{
    while (s->encoders != nullptr) {
        video_passthrough_encoder_t* pe = s->encoders;
        s->encoders = pe->next;
        destroy_claim(pe);
    }
    s->encoder_count = 0;
}

// Each check sets one bit for one measured figure that exceeds the claim's limit. No check depends
// on another, so several bits can be set at once.
uint32_t join_flags(const video_passthrough_t* s, const video_passthrough_encoder_t* pe,
                    const video_passthrough_extra_caps* caps, bool accepts_fu_a)
{
    uint32_t f = 0;
    if (s->bit_rate > pe->bit_rate_limit)
        f |= 0x80;
    if (s->mbps > pe->mbps_limit)
        f |= 0x100;
    if (s->frame_mbs > pe->frame_size_limit)
        f |= 0x200;
    // Flags frames that come faster than the encoder's period allows, with 200 ticks of slack:
    // 3000 + 200 < 100000 sets it.
    if (uint64_t(s->frame_period) + 200 < pe->frame_period_limit)
        f |= 0x4000000;
    if (s->max_payload > pe->packet_size_limit)
        f |= 0x400;
    // Any source feature flag outside the claim's allowed mask sets this bit.
    if ((s->feature_flags & ~pe->allowed_feature_flags) != 0)
        f |= 0x1000000;
    if (s->rx_loss_excessive)
        f |= 0x800000;
    if (pe->iframe_limit_hit)
        f |= 0x20000000;
    // CABAC counts only when the source uses it.
    if (s->caps.cabac && (caps == nullptr || !caps->cabac))
        f |= 0x800;
    if (s->caps.fragmented && !accepts_fu_a)
        f |= 0x8000000;
    // With no caps from the encoder, both the transmit-loss and the profile bits are set.
    if (caps == nullptr) {
        f |= 0x400000 | 0x10000000;
    } else {
        const uint32_t need = tx_passthrough_loss_history_passthrough_limit;
        // Every bit of the limit mask must be present in the encoder's loss history.
        if ((caps->loss_history & need) != need)
            f |= 0x400000;
        // A profile-2 encoder takes a profile 1 or 2 source; a profile-1 encoder takes only
        // profile 1. Any other value fails.
        const bool fits = (caps->profile == 2 && (s->caps.profile == 1 || s->caps.profile == 2)) ||
                          (caps->profile == 1 && s->caps.profile == 1);
        if (!fits)
            f |= 0x10000000;
    }
    return f;
}

} // namespace

bool encoded_video_passthrough_enable = true;

// Loss limits: transmit and receive loss histories (bit masks of the windows
// that must be clean) and the receive loss ratio (1/threshold of the packets).
uint32_t tx_passthrough_loss_history_passthrough_limit = 0x3;
uint32_t rx_passthrough_loss_history_passthrough_limit = 0x1f;
uint32_t rx_passthrough_loss_ratio_threshold = 100;

namespace {
// Read and written with relaxed atomics, so any thread may change them without a lock. The two
// values are not changed together as one step.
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
    // The upper bound is the history size, 16 as the message prints.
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
    // Stored only after both checks pass, so a refused pair changes neither value.
    __atomic_store_n(&g_iframe_req_limit, limit, __ATOMIC_RELAXED);
    __atomic_store_n(&g_iframe_req_limit_interval, interval_s, __ATOMIC_RELAXED);
    return true;
}

video_passthrough_id_t video_passthrough_create(media_environment* environment, const char* name)
{
    // Value-initialised, so counters, pointers and estimates start at zero.
    auto* s = new video_passthrough_t();
    s->marker = alive_marker(s);
    s->environment = environment;
    // The handle is used up even when the slot turns out to be taken.
    s->handle = next_handle.fetch_add(1);
    s->reference_count = 1;
    // Assumes one frame a second until measure finds the real period.
    s->frame_period = 90000;
    // Both request times start at now, so the first keyframe request waits out a full window.
    s->last_keyframe_request = s->previous_keyframe_request = now_90khz();
    snprintf(s->name, sizeof s->name, "%s", name ? name : "");
    std::lock_guard<std::mutex> g(table_lock);
    Slot& slot = table[s->handle & (VIDEO_PASSTHROUGH_SLOTS - 1)];
    // An occupied slot refuses the new source rather than replacing the old one.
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
        // Drops the frame in progress and every claim's queued pictures. The claims themselves
        // stay joined.
        release_packets(s);
        for (video_passthrough_encoder_t* pe = s->encoders; pe != nullptr; pe = pe->next)
            release_claim_surfaces(pe);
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
        // Packets are kept only if the source had encoders at its last frame update. A null packet
        // is ignored.
        if (s->has_encoders && packet) {
            const uint32_t payload = uint32_t(packet->length - packet->header_length);
            s->period_bits += uint64_t(payload) * 8;
            if (payload > s->period_max_payload)
                s->period_max_payload = payload;
            if (payload > s->max_payload)
                s->max_payload = payload;
            // Upper-layer packets count towards the size figures but skip the sequence and SSRC
            // checks.
            if (!(packet->flags & RTP_PACKET_UPPER_LAYER)) {
                const bool same_ssrc = packet->ssrc == s->last_ssrc;
                // A gap is counted only within one SSRC and never on the first packet.
                if (check_sequence && s->packet_count && packet->sequence_number != s->expected_sequence &&
                    same_ssrc) {
                    // 16-bit wrap: expecting 65535 and getting 2 gives a gap of 3. Each gap adds
                    // at most 8 to both lost and total.
                    const uint32_t gap = (packet->sequence_number - s->expected_sequence) & 0xffffu;
                    s->loss_in_frame = 1;
                    s->window_lost += gap < 8 ? gap : 8;
                    s->window_packets += gap < 8 ? gap : 8;
                    s->keyframe_wanted = 1;
                } else {
                    s->window_packets++;
                    // An SSRC change after the first packet asks for a keyframe.
                    if (s->packet_count && !same_ssrc)
                        s->keyframe_wanted = 1;
                }
                s->last_ssrc = packet->ssrc;
                s->expected_sequence = (packet->sequence_number + 1u) & 0xffffu;
            }
            s->packet_count++;
            s->last_time = packet->x_timestamp;
            // When the buffer is full its packets are dropped, and this packet starts a new
            // buffer.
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
        // Sampled here, so the packets that arrive before the next update follow this value.
        s->has_encoders = s->encoders != nullptr;
        if (picture) {
            s->width = uint16_t(picture->width);
            s->height = uint16_t(picture->height);
            // Counts 16x16 macroblocks, rounded up: 352x288 gives 22 x 18 = 396.
            s->frame_mbs = uint32_t((picture->width + 15) / 16) * uint32_t((picture->height + 15) / 16);
            s->period_mbs += s->frame_mbs;
        }
        if (caps)
            s->caps = *caps;
        s->frames_total++;
        s->frames_in_period++;
        if (feature_flags != s->feature_flags) {
            if (s->trace.fn)
                s->trace.fn(s->trace.context1, s->trace.context2, "%s PT new ff 0x%x->0x%x", s->name,
                            s->feature_flags, feature_flags);
            s->feature_flags = feature_flags;
        }
        // measure needs the picture's timestamp, so a frame without a picture is not measured.
        if (picture)
            measure(s, picture->metadata.timestamp);
        // Without encoders no picture is built: the frame's packets go.
        if (s->has_encoders)
            add_frame(s, picture);
        else
            release_packets(s);
        s->loss_in_frame = 0;
    }
    unreference(s);
}

void video_passthrough_get_usage(video_passthrough_id_t handle, video_passthrough_usage* usage)
{
    video_passthrough_t* s = lookup(handle);
    // An unknown handle or a null usage leaves the output untouched.
    if (!s || !usage) {
        if (s)
            unreference(s);
        return;
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        const uint64_t now = now_90khz();
        usage->num_encoders = 0;
        usage->num_ready = 0;
        usage->min_packet_size = 1400;
        usage->iframe_request = 0;
        bool claim_asks = false;
        for (video_passthrough_encoder_t* pe = s->encoders; pe != nullptr; pe = pe->next) {
            usage->num_encoders++;
            usage->num_ready += pe->can_join_fully ? 1 : 0;
            if (pe->packet_size_limit < usage->min_packet_size)
                usage->min_packet_size = pe->packet_size_limit;
            claim_asks = claim_asks || pe->iframe_request;
            if (pe->iframe_limit_hit) {
                // The newest request sits just before iframe_index in the circular history; with
                // index 0 that is slot 15. The claim's limit clears 60 s (5400000 ticks) after it.
                const uint64_t newest = pe->iframe_history[(pe->iframe_index + VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE - 1) %
                                                           VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE];
                if (now - newest > 5400000) {
                    pe->iframe_limit_hit = 0;
                } else {
                    // At the limit: this answer still carries the request, no later one.
                    pe->iframe_request = 0;
                    s->keyframe_wanted = 0;
                }
            }
        }
        // A claim's request is answered within 1 s, a stream problem at most every 5 s.
        const uint64_t window = claim_asks ? 90000 : s->keyframe_wanted ? 450000 : 0;
        // A request goes out once the window has passed since the last one, or after 0.1 s if the
        // one before was over 3 s ago. This allows a quick second request but not a steady run.
        if (window != 0 && (now - s->last_keyframe_request > window ||
                            (now - s->last_keyframe_request > 9000 && now - s->previous_keyframe_request > 270000))) {
            s->keyframe_wanted = 0;
            s->previous_keyframe_request = s->last_keyframe_request;
            s->last_keyframe_request = now;
            usage->iframe_request = 1;
            // One issued request answers every claim, so all pending requests are cleared.
            for (video_passthrough_encoder_t* pe = s->encoders; pe != nullptr; pe = pe->next)
                pe->iframe_request = 0;
        }
    }
    unreference(s);
}

video_passthrough_encoder_t* video_passthrough_set_join_state_and_reference(
    video_passthrough_id_t handle, const void* encoder, bool join, uint32_t bit_rate_limit, float unused,
    uint32_t mbps_limit, uint32_t frame_size_limit, uint32_t frame_period_limit, uint32_t packet_size_limit,
    const video_passthrough_extra_caps* caps, uint32_t* out_flags, bool picture_flag, const char* name,
    uint16_t* out_width, uint16_t* out_height, uint32_t* out_frame_period, bool accepts_fu_a)
{
    (void)unused;
    video_passthrough_t* s = lookup(handle);
    if (s == nullptr)
        return nullptr;
    video_passthrough_encoder_t* claim = nullptr;
    bool keep_reference = false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        const uint64_t now = now_us();
        video_passthrough_encoder_t* mine = nullptr;
        // A claim that has left pictures uncollected for over 1 s is stale. An inactive one is
        // destroyed; an active one is flagged so it flushes on its next get.
        for (video_passthrough_encoder_t* pe = s->encoders; pe != nullptr;) {
            video_passthrough_encoder_t* next = pe->next;
            if (pe->encoder == encoder) {
                mine = pe;
            } else if (pe->first_pending_time != 0 && now - pe->first_pending_time > 1000000) {
                // A stale encoder: it has not taken its pictures for a second.
                if (pe->active.load() == 0) {
                    unlink_claim(s, pe);
                    destroy_claim(pe);
                } else if (pe->num_surfaces > 0) {
                    pe->flush = 1;
                }
            }
            pe = next;
        }
        // Leaving destroys only this encoder's own claim and returns null. The lookup's reference
        // is dropped below.
        if (!join) {
            if (mine != nullptr) {
                unlink_claim(s, mine);
                destroy_claim(mine);
            }
        } else {
            // A new claim copies the source's settings and allows a fixed mask of feature flags.
            // It is appended at the tail of the list.
            if (mine == nullptr) {
                mine = new video_passthrough_encoder_t();
                mine->marker = claim_marker(mine);
                mine->source = s;
                mine->encoder = encoder;
                mine->configured_flag = s->configured_flag;
                mine->debug_flags = s->debug_flags;
                mine->allowed_failures = s->allowed_failures;
                mine->allowed_feature_flags = 0xf000f603u;
                snprintf(mine->name, sizeof(mine->name), "%s", name != nullptr ? name : "");
                video_passthrough_encoder_t** at = &s->encoders;
                while (*at != nullptr)
                    at = &(*at)->next;
                *at = mine;
                s->encoder_count++;
            }
            uint32_t expected = 0;
            // Joining again before releasing trips this assert.
            zq_media_assertf(mine->active.compare_exchange_strong(expected, 1), "pe->active==0");
            mine->bit_rate_limit = bit_rate_limit;
            mine->mbps_limit = mbps_limit;
            mine->frame_size_limit = frame_size_limit;
            mine->frame_period_limit = frame_period_limit;
            mine->packet_size_limit = packet_size_limit;
            uint32_t flags = join_flags(s, mine, caps, accepts_fu_a);
            if (out_width != nullptr)
                *out_width = s->width;
            if (out_height != nullptr)
                *out_height = s->height;
            if (out_frame_period != nullptr)
                *out_frame_period = s->frame_period;
            mine->last_flags = flags;
            // When the source forces passthrough, flags report 0 and the claim can join; a full
            // join then depends only on picture_flag.
            const uint8_t force = uint8_t(s->caps.force_always);
            mine->force_always_seen = force;
            if (force != 0) {
                flags = 0;
                mine->can_join_fully = picture_flag ? 1 : 0;
            } else {
                // The CABAC, feature-flag and FU-A bits do not block a full join: only 0x800 set
                // with picture_flag still gives 1.
                mine->can_join_fully = picture_flag && (flags & ~(0x800u | 0x1000000u | 0x8000000u)) == 0 ? 1 : 0;
            }
            // Bits in allowed_failures are ignored when deciding can_join. Any other set bit
            // refuses the join.
            mine->can_join = (flags & ~mine->allowed_failures) == 0 ? 1 : 0;
            if (out_flags != nullptr)
                *out_flags = flags;
            if ((mine->debug_flags & 1) != 0 && !mine->can_join)
                printf("PE [%s]: Can join %d : Pkt %d>%d Br %d>%d MBbps %d>%d FS %d>%d (%x %x) FF 0x%x\n", mine->name,
                       int(mine->can_join), int(packet_size_limit), int(s->max_payload), int(bit_rate_limit),
                       int(s->bit_rate), int(mbps_limit), int(s->mbps), int(frame_size_limit), int(s->frame_mbs),
                       s->feature_flags, mine->allowed_feature_flags, flags);
            claim = mine;
            keep_reference = true;
        }
    }
    // A claim keeps the lookup's reference until its release.
    if (!keep_reference)
        unreference(s);
    return claim;
}

uint32_t video_passthrough_encoder_get_surfaces(video_passthrough_encoder_t* pe, uint64_t source_time,
                                                uint64_t picture_time, videosurface** pictures, uint32_t max_count,
                                                uint64_t* times, bool* out_flushed)
{
    zq_media_assertf(pe != nullptr && pe->marker == claim_marker(pe), "pe->marker");
    auto* s = static_cast<video_passthrough_t*>(pe->source);
    std::lock_guard<std::mutex> g(s->lock);
    // Clearing the pending time marks the claim as served, so the 1 s checks count from the next
    // picture queued.
    pe->first_pending_time = 0;
    if (out_flushed != nullptr)
        *out_flushed = false;
    // A flagged claim loses its whole queue, and the caller is told through out_flushed.
    if (pe->flush) {
        release_claim_surfaces(pe);
        pe->taken = 0;
        pe->flush = 0;
        if (out_flushed != nullptr)
            *out_flushed = true;
    }
    uint32_t count = 0;
    uint64_t last_time = 0;
    while (count < max_count) {
        pe->last_get_time = now_us();
        if (pe->num_surfaces == 0)
            break;
        // The first delivery fixes the gap between encoder and source times; later calls only
        // nudge it.
        if (!pe->delivered) {
            pe->time_offset = int64_t(picture_time) - int64_t(source_time);
            pe->delivered = 1;
        }
        videosurface* head = pe->surfaces[0];
        // A null entry is skipped, counted as taken, and ends this call.
        if (head == nullptr) {
            memmove(&pe->surfaces[0], &pe->surfaces[1], sizeof(pe->surfaces[0]) * (pe->num_surfaces - 1));
            pe->num_surfaces--;
            pe->taken++;
            break;
        }
        zq_media_assertf(head->fmt == VIDEOSURFACE_PIXEL_FORMAT_RTP, "surf->fmt==VIDEOSURFACE_PIXEL_FORMAT_RTP");
        const int64_t output = pe->time_offset + int64_t(head->metadata.timestamp);
        const int64_t lead = int64_t(picture_time) - output;
        // A lead of more than 10 s either way flags a flush for the next call. This picture is
        // still considered now.
        if (lead > 900000 || lead < -900000)
            pe->flush = 1;
        // The first picture is due if its output time is at most 600 ticks after picture_time.
        // Later ones must fall at least 600 ticks before it, so a lead of -3000 waits.
        if (lead < (count == 0 ? -600 : 600))
            break;
        uint64_t out_time = uint64_t(output);
        // Output times never go back: an earlier one becomes the last time plus 100.
        if (out_time < pe->last_output_time)
            out_time = pe->last_output_time + 100;
        pe->last_output_time = out_time;
        memmove(&pe->surfaces[0], &pe->surfaces[1], sizeof(pe->surfaces[0]) * (pe->num_surfaces - 1));
        pe->num_surfaces--;
        pe->taken++;
        pictures[count] = head;
        if (times != nullptr)
            times[count] = out_time;
        last_time = head->metadata.timestamp;
        count++;
    }
    if (count > 0) {
        // Keeps the offset near the source's own pace.
        const int64_t seen = std::max(int64_t(last_time), int64_t(picture_time) - pe->time_offset);
        // Compares the caller's source time with the latest source time delivered or implied by
        // the offset. Differences beyond 0.25 s move the offset by 3000 ticks, and those beyond
        // 1000 ticks by 300.
        const int64_t e = int64_t(source_time) - seen;
        if (e < -22500)
            pe->time_offset += 3000;
        else if (e > 22500)
            pe->time_offset -= 3000;
        else if (e < -1000)
            pe->time_offset += 300;
        else if (e > 1000)
            pe->time_offset -= 300;
    }
    return count;
}

void video_passthrough_encoder_release(video_passthrough_encoder_t* pe)
{
    zq_media_assertf(pe != nullptr && pe->marker == claim_marker(pe), "pe->marker");
    uint32_t expected = 1;
    // Must follow a join. It drops the reference the join kept; the claim stays listed on the
    // source.
    zq_media_assertf(pe->active.compare_exchange_strong(expected, 0), "zq_compare_exchange(&pe->active,1,0)==1");
    unreference(static_cast<video_passthrough_t*>(pe->source));
}

bool video_passthrough_picture_is_key(const videosurface* picture)
{
    if (picture == nullptr || picture->fmt != VIDEOSURFACE_PIXEL_FORMAT_RTP || picture->mem == nullptr)
        return false;
    const auto* block = static_cast<const videosurface_rtp_block*>(picture->mem);
    // A picture is key if any one of its packets carries an IDR slice.
    for (int32_t i = 0; i < block->num_packets; i++)
        if (packet_has_idr(block->packets[i]))
            return true;
    return false;
}

bool video_passthough_query_stats(video_passthrough_id_t handle, uint32_t* bit_rate, uint32_t* mbps,
                                  uint32_t* frame_mbs)
{
    // Unknown handles answer false and leave the outputs unwritten. Null outputs are skipped.
    video_passthrough_t* s = lookup(handle);
    if (s == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (bit_rate != nullptr)
            *bit_rate = s->bit_rate;
        if (mbps != nullptr)
            *mbps = s->mbps;
        if (frame_mbs != nullptr)
            *frame_mbs = s->frame_mbs;
    }
    unreference(s);
    return true;
}
