// Paced sending on the context's timing wheel. Filing takes the wheel lock
// for one list append; a run takes it once per slot and sends outside it.
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/include/race_annotations.h"

#include <atomic>
#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"

// Zero files every packet in the current slot, whatever its stream's bandwidth.
uint8_t rtp_packet_pacing_enabled = 1;

namespace {

template <typename T>
std::atomic_ref<T> atomic(T& value)
{
    return std::atomic_ref<T>(value);
}

// Fatal for any index outside the table, RTP_PACING_NO_INDEX included; it also makes the pacer
// state on first use.
rtp_pacing_stream* stream(rtp_context_t* rtp, uint32_t index)
{
    ZQ_FATAL_ASSERT(index<RTP_MAX_TX_STREAM);
    return &rtp_pacer_get(rtp)->streams[index];
}

// Sends the list in order and drops the wheel's reference to each packet, cutting each link before
// the send. Without a pacing send function the packets are only dropped.
void send_list(rtp_context_t* rtp, rtp_packet_t* head)
{
    while (head != nullptr) {
        rtp_packet_t* p = head;
        head = p->next;
        p->next = nullptr;
        if (rtp->pacing_send != nullptr)
            rtp->pacing_send(rtp->pacing_user, p);
        rtp_packet_destroy(p);
    }
}

// Inter-frame spacing: true when the packet is held back with its stream.
bool hold(rtp_context_t* rtp, rtp_pacing_stream* s, rtp_packet_t* p, uint64_t now)
{
    // A marker packet releases the held list, as does a packet more than inter_frame_spacing ms
    // after the last marker (90 ticks per ms, so 10 ms is 900 ticks). The list is sent before the
    // caller sends this packet, which keeps stream order; any other packet joins the list.
    rtp_packet_t* released = nullptr;
    zq_lock(&rtp->held_packet_lock);
    if (p->flags & RTP_PACKET_MARKER) {
        s->frame_end_time = now;
        released = s->held_head;
    } else if (s->frame_end_time + 90ull * s->inter_frame_spacing < now) {
        released = s->held_head;
    } else {
        p->next = nullptr;
        if (s->held_tail != nullptr)
            s->held_tail->next = p;
        else
            s->held_head = p;
        s->held_tail = p;
        zq_unlock(&rtp->held_packet_lock);
        return true;
    }
    s->held_head = s->held_tail = nullptr;
    zq_unlock(&rtp->held_packet_lock);
    send_list(rtp, released);
    return false;
}

} // namespace

// Needs no lock on first use: each racing thread allocates and zeroes a block, and one
// compare-exchange installs one of them. Each loser frees its own block and returns the winner's.
rtp_pacer_state* rtp_pacer_get(rtp_context_t* rtp)
{
    rtp_pacer_state* state = atomic(rtp->pacer).load(std::memory_order_acquire);
    if (state != nullptr)
        return state;
    void* block = rtp->allocator->allocateDynamic(sizeof(rtp_pacer_state), "rtp pacing streams");
    ZQ_FATAL_ASSERT(block!=0);
    memset(block, 0, sizeof(rtp_pacer_state));
    rtp_pacer_state* fresh = static_cast<rtp_pacer_state*>(block);
    if (atomic(rtp->pacer).compare_exchange_strong(state, fresh, std::memory_order_acq_rel))
        return fresh;
    rtp->allocator->releaseDynamic(block);
    return state;
}

// Fatal when the index is already open. The fields are written under wheel_lock, which
// rtp_paced_send also holds while it reads them.
void rtp_pacing_init_index(rtp_context_t* rtp, uint32_t index, const char* name)
{
    if (index == RTP_PACING_NO_INDEX)
        return;
    rtp_pacing_stream* s = stream(rtp, index);
    ZQ_FATAL_ASSERT(s->used==false);
    zq_lock(&rtp->wheel_lock);
    s->average_delay = 0;
    s->ticks_per_byte = 0;
    s->departure_time = rtp->wheel_time;
    s->frame_end_time = 0;
    s->bandwidth = 0;
    s->inter_frame_spacing = 0;
    s->held_head = s->held_tail = nullptr;
    s->name = name;
    s->used = true;
    zq_unlock(&rtp->wheel_lock);
}

// Held packets are dropped unsent. used is cleared before release_index clears the index bit, so a
// builder that draws the index never finds the stream still open.
void rtp_pacing_deinit_index(rtp_context_t* rtp, uint32_t index)
{
    if (index == RTP_PACING_NO_INDEX)
        return;
    rtp_pacing_stream* s = stream(rtp, index);
    ZQ_FATAL_ASSERT(s->used==true);
    if (s->inter_frame_spacing != 0) {
        zq_lock(&rtp->held_packet_lock);
        rtp_packet_t* held = s->held_head;
        s->held_head = s->held_tail = nullptr;
        zq_unlock(&rtp->held_packet_lock);
        while (held != nullptr) {
            rtp_packet_t* p = held;
            held = p->next;
            p->next = nullptr;
            rtp_packet_destroy(p);
        }
    }
    s->used = false;
}

void rtp_pacing_set_inter_frame_spacing(rtp_context_t* rtp, uint32_t index, int32_t ms)
{
    if (index == RTP_PACING_NO_INDEX)
        return;
    stream(rtp, index)->inter_frame_spacing = uint16_t(ms);
}

uint32_t rtp_tx_get_pacing_delay(rtp_context_t* rtp, uint32_t index)
{
    // A report figure: held to the range of the result whatever the average
    // holds.
    const float ms = stream(rtp, index)->average_delay / 90.0f;
    // Ticks become ms at 90 per ms, and the negated test also maps NaN to 0. 4294967040 is the
    // largest float below 2^32.
    if (!(ms > 0.0f))
        return 0;
    return ms >= 4294967040.0f ? UINT32_MAX : uint32_t(ms);
}

// Files its own reference on the wheel, and the caller keeps its reference. The handover time
// stamped here is what the run measures delay from.
void rtp_paced_send(rtp_context_t* rtp, rtp_packet_t* pkt)
{
    rtp_packet_validate(pkt);
    ZQ_FATAL_ASSERT(pkt->pacing_stream_id<RTP_MAX_TX_STREAM);
    ZQ_FATAL_ASSERT((pkt->flags & (RTP_PACKET_IS_AUDIO|RTP_PACKET_IS_VIDEO|RTP_PACKET_IS_TULN))!=0);
    rtp_pacer_state* state = rtp_pacer_get(rtp);
    rtp_pacing_stream* s = &state->streams[pkt->pacing_stream_id];
    const uint64_t now = rtp_90khz_clock(rtp);
    pkt->handover_time = now;

    zq_lock(&rtp->wheel_lock);
    const uint64_t w = rtp->wheel_time;
    const uint16_t b = pkt->pacing_bandwidth;
    // Bandwidth is in kbit/s, and the cost uses 80 % of the byte time, so a stream drains at 125 %
    // of its rate. For example, 1000 kbit/s is 125000 bytes/s, or 0.72 ticks per byte, and 0.576
    // after the factor. Bandwidth 0 keeps the old figure but makes the stream unpaced.
    if (b != s->bandwidth) {
        if (s->departure_time < w)
            s->departure_time = w;
        if (b == 0) {
            s->bandwidth = 0;
        } else {
            s->ticks_per_byte = float(90000.0 / (double(b) * 125.0)) * 0.8f;
            s->bandwidth = b;
        }
    }
    // Unpaced packets, all audio included, go in the current slot, yet their cost still sets the
    // departure time to wheel time plus cost.
    const bool unpaced = s->bandwidth == 0 || (pkt->flags & RTP_PACKET_IS_AUDIO) || rtp_packet_pacing_enabled == 0;
    // A 1200-byte packet with no prefix at 0.576 ticks per byte costs 691 ticks, about five
    // 128-tick slots.
    const uint64_t cost = uint64_t(float(pkt->used_prefix_bytes + pkt->length) * s->ticks_per_byte);
    const uint64_t d = s->departure_time;
    uint64_t slot_time;
    uint64_t advance = cost;
    if (d < w || unpaced) {
        slot_time = w;
    } else {
        slot_time = d;
        const uint32_t offset = uint32_t(d - w);
        // The further a stream runs ahead of the wheel, the less each packet adds. It adds the
        // full cost up to 18000 ticks (200 ms), half up to 400 ms, a quarter up to 600 ms, then
        // nothing. Latency-tolerant packets get 0.5, 1 and 1.5 s instead.
        const bool tolerant = (pkt->flags & RTP_PACKET_LATENCY_TOLERANT) != 0;
        const uint32_t t1 = tolerant ? 45000 : 18000;
        const uint32_t t2 = tolerant ? 90000 : 36000;
        const uint32_t t3 = tolerant ? 135000 : 54000;
        if (offset <= t1)
            advance = cost;
        else if (offset <= t2)
            advance = cost / 2;
        else if (offset <= t3)
            advance = cost / 4;
        else
            advance = 0;
        if (offset > 360000)
            zq_printf("rtp_scheduled_send %s: stream id %d long offset %d\n", s->name != nullptr ? s->name : "",
                      int(pkt->pacing_stream_id), int(offset));
    }
    // At 128 ticks per slot over 2048 slots, slot indices repeat every 262144 ticks, about 2.9 s.
    const uint32_t slot = uint32_t(slot_time >> 7) & (RTP_PACING_WHEEL_SLOTS - 1);
    rtp_packet_t* p = rtp_packet_reference(pkt);
    p->next = nullptr;
    if (state->wheel_tail[slot] != nullptr)
        state->wheel_tail[slot]->next = p;
    else
        rtp->wheel[slot] = p;
    state->wheel_tail[slot] = p;
    s->departure_time = slot_time + advance;
    zq_unlock(&rtp->wheel_lock);

    // Any sender starts a run once 250 ticks (about 2.8 ms) pass without one.
    if (now - atomic(rtp->last_run_time).load(std::memory_order_relaxed) > 250)
        rtp_tx_packet_pacing_run(rtp);
}

// Only one thread at a time gets past the running count, and only when 90 or more ticks have
// passed since the last run. Each pass empties one slot and moves wheel_time on by 128 ticks under
// the lock, then sends outside the lock.
void rtp_tx_packet_pacing_run(rtp_context_t* rtp)
{
    const uint64_t now = rtp_90khz_clock(rtp);
    const int32_t running = atomic(rtp->running_count).fetch_add(1);
    if (running != 0 || uint32_t(now - atomic(rtp->last_run_time).load(std::memory_order_relaxed)) <= 89) {
        atomic(rtp->running_count).fetch_sub(1);
        return;
    }
    // The running count lets one thread at a time in; the wheel time it
    // reads outside the lock was left by the previous one.
    ZQ_HAPPENS_AFTER(&rtp->running_count);
    atomic(rtp->last_run_time).store(now, std::memory_order_relaxed);
    rtp_pacer_state* state = rtp_pacer_get(rtp);
    int slots = 0;
    // A run covers at most one turn: with wheel_time 1000 and now 1300 it empties the slots of
    // 1000, 1128 and 1256, then stops at 1384.
    while (rtp->wheel_time < now && slots < RTP_PACING_WHEEL_SLOTS) {
        const uint64_t t = rtp_90khz_clock(rtp);
        zq_lock(&rtp->wheel_lock);
        const uint32_t slot = uint32_t(rtp->wheel_time >> 7) & (RTP_PACING_WHEEL_SLOTS - 1);
        rtp_packet_t* list = rtp->wheel[slot];
        rtp->wheel[slot] = nullptr;
        state->wheel_tail[slot] = nullptr;
        rtp->wheel_time += RTP_PACING_SLOT_TICKS;
        zq_unlock(&rtp->wheel_lock);
        ++slots;
        while (list != nullptr) {
            rtp_packet_t* p = list;
            list = p->next;
            p->next = nullptr;
            rtp_pacing_stream* s = &state->streams[p->pacing_stream_id];
            if (s->inter_frame_spacing != 0 && hold(rtp, s, p, now))
                continue;
            if (rtp->pacing_send != nullptr)
                rtp->pacing_send(rtp->pacing_user, p);
            // t is read before the slot's list is taken: a packet filed on
            // another thread in between was handed over after t and waited no
            // time. The unsigned difference would wrap to about 1.8e19 ticks
            // and swamp the average for good.
            const uint64_t waited = t > p->handover_time ? t - p->handover_time : 0;
            // With weight 0.05, a 900-tick wait moves an average of 0 to 45.
            s->average_delay = 0.95f * s->average_delay + 0.05f * float(waited);
            rtp_packet_destroy(p);
        }
    }
    // If the wheel is still behind after a full turn, it skips to now instead of walking the
    // remaining slots on later runs.
    if (slots == RTP_PACING_WHEEL_SLOTS && rtp->wheel_time < now) {
        zq_lock(&rtp->wheel_lock);
        rtp->wheel_time = now;
        zq_unlock(&rtp->wheel_lock);
    }
    ZQ_HAPPENS_BEFORE(&rtp->running_count);
    atomic(rtp->running_count).fetch_sub(1);
}
