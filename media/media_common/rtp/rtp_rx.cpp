// RTP receiver: arrival (checks, FEC, classification, ring insertion) and
// release in sequence order with SRTP and the optional delay queue.
#include "media/media_common/rtp/rtp_rx.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_fec.h"
#include "media/media_common/rtp/rtp_file.h"

using namespace rtp_rx_internal;

namespace {

// Pending switch of the pcap capture (-1: none) and the switch itself.
std::atomic<int> g_pcap_pending{-1};
std::atomic<bool> g_pcap_on{false};

// Where a packet came from, read from its flags by origin_of. It selects the counters touched on
// acceptance and refusal.
enum Origin
{
    ORIGINAL,
    TULN_RECOVERED,
    RETRANSMITTED,
    FEC_RECOVERED,
};

// Verdict of checker_classify for one sequence number against one checker.
enum Class
{
    PASS,
    JUMP,
    TOO_OLD,
    DUPLICATE,
};

// ---- sequence checkers ----

void checker_clear(rtp_seq_checker* c)
{
    memset(c, 0, sizeof(*c));
}

bool checker_bit(const rtp_seq_checker* c, uint16_t s)
{
    // The bitmap covers 256 sequence numbers as 8 words of 32, indexed by the low 8 bits, with the
    // first number of each word in its top bit. Example: 37 is word 1, bit 26.
    return (c->bits[(s >> 5) & 7] >> (31 - (s & 31))) & 1u;
}

void checker_set(rtp_seq_checker* c, uint16_t s, bool on)
{
    const uint32_t bit = 1u << (31 - (s & 31));
    if (on)
        c->bits[(s >> 5) & 7] |= bit;
    else
        c->bits[(s >> 5) & 7] &= ~bit;
}

Class checker_classify(const rtp_seq_checker* c, uint16_t s)
{
    if (c->count == 0)
        return PASS;
    // Forward distance from the highest number seen, modulo 65536.
    const uint16_t d = uint16_t(s - uint16_t(c->highest));
    if (d >= 1 && d <= RTP_SEQ_CHECKER_MAX_DROPOUT - 1)
        return PASS;
    if (d >= RTP_SEQ_CHECKER_MAX_DROPOUT && d <= 32767)
        return JUMP;
    // A distance of 32768 to 65280 means the number is 256 to 32768 behind, older than the bitmap
    // reaches.
    if (d >= 32768 && d <= 65280)
        return TOO_OLD;
    // What is left is 0 to 255 behind. extended unwraps it against the extended highest, and a
    // value below zero lies before the first number tracked.
    const int64_t extended = int64_t(c->highest) + int16_t(uint16_t(s - uint16_t(c->highest)));
    if (extended < 0)
        return JUMP;
    // Within the bitmap's range, a set bit means this number was already added.
    return checker_bit(c, s) ? DUPLICATE : PASS;
}

void checker_add(rtp_seq_checker* c, uint16_t s)
{
    if (c->count == 0) {
        c->highest = c->lowest = s;
    } else {
        // Unwraps s relative to highest through a signed 16-bit difference, so highest keeps
        // counting past 65535. Example: highest 65535 and s 2 give e 65538.
        const int64_t e = int64_t(c->highest) + int16_t(uint16_t(s - uint16_t(c->highest)));
        if (e > int64_t(c->highest)) {
            // The bits of the skipped numbers still hold marks from 256 numbers earlier, so they
            // are cleared; a jump wider than the window clears them all.
            if (e - int64_t(c->highest) > RTP_SEQ_CHECKER_WINDOW) {
                memset(c->bits, 0, sizeof(c->bits));
            } else {
                for (int64_t v = int64_t(c->highest) + 1; v < e; ++v)
                    checker_set(c, uint16_t(v), false);
            }
            c->highest = uint32_t(e);
        }
        if (e < int64_t(c->lowest)) {
            // Moving lowest down clears the bits in between in the same way.
            if (int64_t(c->lowest) - 1 - e >= RTP_SEQ_CHECKER_WINDOW) {
                memset(c->bits, 0, sizeof(c->bits));
            } else {
                for (int64_t v = e + 1; v < int64_t(c->lowest); ++v)
                    checker_set(c, uint16_t(v), false);
            }
            // lowest never goes below zero.
            c->lowest = uint32_t(e < 0 ? 0 : e);
        }
    }
    checker_set(c, s, true);
    ++c->count;
}

// ---- small helpers ----

void drop(rtp_packet_t*& p)
{
    // Nulls the caller's pointer so the same slot is not destroyed twice.
    rtp_packet_destroy(p);
    p = nullptr;
}

// SRTP of a received packet: the receiver keeps its codec tag in the
// trailing-bytes field, which must not reach the unprotect.
rtp_packet_t* srtp_unprotect_packet(rtp_rx_t* rx, rtp_packet_t* p, bool* recovered)
{
    const uint16_t tag = p->trailing_bytes;
    p->trailing_bytes = 0;
    rtp_packet_t* out = srtp_process(rx->srtp, p, recovered);
    // The input's tag is put back because the caller still holds the input and destroys it later.
    p->trailing_bytes = tag;
    if (out != nullptr)
        out->trailing_bytes = tag;
    return out;
}

uint32_t clamp_step(uint32_t x, uint32_t r)
{
    // Keeps x within r/32 to r/4. Example: at r 90000 the step stays between 2812 and 22500.
    return std::min(r / 4, std::max(r / 32, x));
}

void reorder_estimator(rtp_rx_t* rx, const rtp_packet_t* p)
{
    const uint32_t r = rx->clock_rate;
    const uint32_t t = p->timestamp;
    // The first accepted packet seeds the highest timestamp, so its own diff is 0.
    if (rx->packets_accepted == 0)
        rx->highest_timestamp = t;
    int32_t diff = int32_t(t - rx->highest_timestamp);
    uint32_t P = 0;
    // Falling more than ten seconds of media behind is taken as a restart: the highest timestamp
    // is reseeded and no reordering is recorded.
    if (int64_t(diff) < -10 * int64_t(r)) {
        rx->highest_timestamp = t;
        rx->timestamp_step = clamp_step(rx->timestamp_step, r);
        P = rx->timestamp_step + r / 64;
    } else {
        if (diff > 0)
            rx->highest_timestamp = t;
        if (diff == 0) {
            rx->timestamp_step = clamp_step(rx->timestamp_step, r);
            P = rx->timestamp_step + r / 64;
        } else {
            const uint32_t a = diff < 0 ? uint32_t(-int64_t(diff)) : uint32_t(diff);
            uint32_t& M = rx->timestamp_step;
            // The step follows gaps quickly downward (a quarter of the difference) and slowly
            // upward (1/512 of it). Example before the clamp: step 3000 and gap 1000 give 2500.
            if (a < M)
                M -= (M - a) >> 2;
            else
                M += (a - M) >> 9;
            M = clamp_step(M, r);
            P = M + r / 64;
            // For a packet behind the highest timestamp, its lateness plus the margin P can raise
            // reorder_delay, which lose_missing_position uses as its wait limit.
            if (diff < 0) {
                const uint32_t L = P + a;
                rx->window_maximum = std::max(rx->window_maximum, L);
                if (L > rx->reorder_delay) {
                    rx->window_start = rx->highest_timestamp;
                    rx->reorder_delay = L;
                }
                rx->reorder_delay = std::max(rx->reorder_delay, P);
                if (rx->reorder_depth < a)
                    rx->reorder_depth = uint32_t((7 * uint64_t(rx->reorder_depth) + a + 4) >> 3);
                rx->reorder_depth = std::min(rx->reorder_depth, r / 4);
                // Late packets skip the periodic window reset and the depth decay below.
                return;
            }
        }
    }
    // After every 16 seconds of media, the delay moves halfway toward the largest lateness seen in
    // the window, so it can shrink again once reordering stops.
    if (uint64_t(uint32_t(t - rx->window_start)) > 16 * uint64_t(r)) {
        rx->reorder_delay = uint32_t((uint64_t(rx->reorder_delay) + rx->window_maximum) >> 1);
        rx->window_maximum = P;
        rx->window_start = rx->highest_timestamp;
    }
    rx->reorder_delay = std::max(rx->reorder_delay, P);
    // Depth decays by 1/512 for each packet that is not late.
    rx->reorder_depth = uint32_t(uint64_t(rx->reorder_depth) * 511 >> 9);
}

Origin origin_of(const rtp_packet_t* p)
{
    if (p->flags & RTP_PACKET_TULN_RECOVERED)
        return TULN_RECOVERED;
    if (p->flags & RTP_PACKET_RETRANSMITTED)
        return RETRANSMITTED;
    if (p->flags & RTP_PACKET_FEC_RECOVERED)
        return FEC_RECOVERED;
    return ORIGINAL;
}

rtp_rx_receive_error_code_t refuse(rtp_rx_t* rx, Origin origin, bool duplicate)
{
    switch (origin) {
    case TULN_RECOVERED:
        ++rx->c.PacketsTulnFECRecoveredInvalid;
        break;
    case RETRANSMITTED:
        ++rx->c.PacketsRtxInvalid;
        break;
    case FEC_RECOVERED:
        break;
    case ORIGINAL:
        if (duplicate)
            add16(rx->c.DuplicatesReceived);
        break;
    }
    // A duplicate is reported as OK; every other refusal as out of window.
    return duplicate ? RTP_RX_OK : RTP_RX_OUT_OF_WINDOW;
}

rtp_rx_receive_error_code_t insert(rtp_rx_t* rx, rtp_packet_t* p, Origin origin)
{
    const uint16_t s = p->sequence_number;
    // Distance from the next position to release; 32768 or more means the packet is behind it.
    uint16_t pos = uint16_t(s - rx->next_sequence);
    if (pos >= 32768) {
        rx->c.MaxSeqLateness = std::max(rx->c.MaxSeqLateness, uint16_t(rx->next_sequence - s));
        // Lateness in timestamp units, measured against the last released timestamp.
        rx->c.MaxTimeLateness = std::max(rx->c.MaxTimeLateness, uint32_t(rx->last_released_timestamp - p->timestamp));
        if (origin == FEC_RECOVERED)
            ++rx->c.PacketsTulnFECRecoveredDroppedLate;
        else if (origin == RETRANSMITTED)
            ++rx->c.PacketsRetransmittedDroppedLate;
        add16(rx->c.PacketsDroppedLate);
        return RTP_RX_TOO_LATE;
    }
    // Classification keeps the distance below 3511; a distance beyond the
    // ring (however large) flushes the positions it skips.
    if (pos >= RTP_FIFO_SIZE) {
        // k is how far to advance next_sequence so that s lands on the last ring position.
        // Example: pos RTP_FIFO_SIZE + 3 gives k 4, after which pos is RTP_FIFO_SIZE - 1.
        const uint32_t k = uint32_t(pos) - (RTP_FIFO_SIZE - 1);
        // At most one ring's worth of positions can hold packets, so no more than that are
        // flushed.
        const uint32_t n = std::min<uint32_t>(k, RTP_FIFO_SIZE);
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t expected = uint16_t(rx->next_sequence + i);
            rtp_packet_t*& slot = rx->ring[expected & (RTP_FIFO_SIZE - 1)];
            if (slot == nullptr)
                continue;
            if (slot->sequence_number != expected)
                zq_media_logf(7, 2, "rtp_rx %s: add_packet: unexpected packet seq: seq %u expected %u\n", rx->name,
                              unsigned(slot->sequence_number), unsigned(expected));
            drop(slot);
            add16(rx->c.PacketsDroppedOverflow);
            // Reported once as an overflow by rtp_rx_get_status.
            rx->event = true;
            --rx->queued;
        }
        rx->next_sequence = uint16_t(rx->next_sequence + k);
        // With the ring empty, release restarts at s itself instead of at a skipped-to position.
        if (rx->queued == 0)
            rx->next_sequence = s;
    }
    // The mask indexes the ring by the low bits of the sequence number.
    rtp_packet_t*& slot = rx->ring[s & (RTP_FIFO_SIZE - 1)];
    if (slot != nullptr) {
        // Only a stale occupant can be here; it gives way.
        drop(slot);
        add16(rx->c.PacketsDroppedOverflow);
        --rx->queued;
    }
    timestamp_statistics(rx, p);
    rx->last_sequence = s;
    if (rx->packets_accepted == 0) {
        rx->highest_sequence = s;
    } else {
        // The highest sequence number only moves forward, measured modulo 65536.
        const uint16_t delta = uint16_t(s - rx->highest_sequence);
        if (delta < 32768)
            rx->highest_sequence = s;
    }
    ++rx->packets_accepted;
    // The ring holds its own reference; the caller keeps and destroys its own.
    slot = rtp_packet_reference(p);
    ++rx->queued;
    uint32_t csrc[RTP_RX_MAX_CSRC];
    const int n = rtp_packet_get_csrc(p, csrc);
    // A packet without CSRCs leaves the stored list as it was.
    if (n > 0) {
        rx->csrc_count = uint8_t(std::min(n, RTP_RX_MAX_CSRC));
        memcpy(rx->csrc, csrc, sizeof(uint32_t) * rx->csrc_count);
    }
    return RTP_RX_OK;
}

rtp_rx_receive_error_code_t classify_and_insert(rtp_rx_t* rx, rtp_packet_t* p)
{
    const uint16_t s = p->sequence_number;
    const Origin origin = origin_of(p);
    // original_checker holds the numbers received as originals; queued_checker holds every number
    // queued, recovered ones included.
    const Class original = checker_classify(&rx->original_checker, s);
    if (original == JUMP || original == TOO_OLD) {
        // Only an original or FEC-recovered packet can move the receiver to a new sequence space.
        if (origin != ORIGINAL && origin != FEC_RECOVERED)
            return refuse(rx, origin, false);
        // A jump is accepted only when the next packet continues it. The first packet stores s + 1
        // and is refused, and a packet with that number resets the receiver. Example: with highest
        // 1000, packet 40000 is refused, then packet 40001 resets and is queued. The initial
        // 0x10000 matches no 16-bit number.
        if (uint32_t(s) != rx->probation_sequence) {
            rx->probation_sequence = uint32_t(uint16_t(s + 1));
            return refuse(rx, origin, false);
        }
        reset(rx);
        rx->next_sequence = s;
    } else if (original == DUPLICATE) {
        return refuse(rx, origin, true);
    }

    const Class queued = checker_classify(&rx->queued_checker, s);
    if (queued == JUMP || queued == TOO_OLD)
        return refuse(rx, origin, false);
    if (queued == DUPLICATE) {
        switch (origin) {
        case TULN_RECOVERED:
            ++rx->c.PacketsTulnFECRecoveredInvalid;
            break;
        case RETRANSMITTED:
            ++rx->c.PacketsRtxInvalid;
            break;
        case FEC_RECOVERED:
            break;
        // An original has arrived for a number already filled by FEC recovery. It is counted as
        // received and taken off the recovered count, while the queued recovered copy stays.
        case ORIGINAL: {
            rtp_packet_t* copy = rx->ring[s & (RTP_FIFO_SIZE - 1)];
            if (copy != nullptr && copy->sequence_number == s && (copy->flags & RTP_PACKET_FEC_RECOVERED)) {
                checker_add(&rx->original_checker, s);
                if (rx->c.PacketsFECRecovered > 0)
                    --rx->c.PacketsFECRecovered;
                ++rx->c.PacketsReceived;
            }
            add16(rx->c.PacketsAlreadyRecovered);
            break;
        }
        }
        return RTP_RX_OK;
    }

    switch (origin) {
    case TULN_RECOVERED:
        ++rx->c.PacketsReceived;
        ++rx->c.PacketsTulnFECRecovered;
        break;
    case RETRANSMITTED:
        ++rx->c.PacketsReceived;
        ++rx->c.PacketsRetransmitted;
        break;
    // FEC-recovered packets are counted by take_rebuilt.
    case FEC_RECOVERED:
        break;
    case ORIGINAL:
        // Only originals enter original_checker. An original that arrives after recovery of the
        // same number is therefore seen as a queued duplicate, not an original duplicate.
        checker_add(&rx->original_checker, s);
        ++rx->c.PacketsReceived;
        break;
    }
    checker_add(&rx->queued_checker, s);
    return insert(rx, p, origin);
}

// ---- release ----

void loss_mask_from_release(rtp_rx_t* rx, uint32_t m)
{
    // Bit 0 of the history is next_sequence - 1, with older positions above it. The loop steps
    // base back over received positions to the most recent lost one and leaves the older bits in
    // q. Example: m 0b100 ends with base next_sequence - 3 and q 0.
    uint32_t q = m & 0x7FFF;
    uint16_t base = rx->next_sequence;
    uint32_t b;
    do {
        base = uint16_t(base - 1);
        b = q & 1;
        q >>= 1;
    } while (b == 0 && q != 0);
    rx->loss_mask_callback(rx->loss_mask_user, base, uint16_t(q));
    rx->loss_history = 0;
}

void release_one(rtp_rx_t* rx, rtp_packet_t* p)
{
    const uint32_t m = rx->loss_history;
    // Shifts in a 0 for this received position.
    rx->loss_history <<= 1;
    rx->loss_or_recovered_history =
        (rx->loss_or_recovered_history << 1) | ((p->flags & RTP_PACKET_FEC_RECOVERED) ? 1u : 0u);
    ++rx->history_length;
    const uint64_t gap = p->handover_time - rx->last_released_arrival;
    // Gap between handover times on the 90 kHz clock, capped at 90000 ticks (one second).
    burst_gap_released(rx, uint32_t(std::min<uint64_t>(gap, 90000)));
    rx->last_released_arrival = p->handover_time;

    // The per-frame callback runs at each marker, and also until it has run once. A pending loss
    // mask is reported first, so it precedes the frame.
    if (rx->per_frame_callback != nullptr && ((p->flags & RTP_PACKET_MARKER) || rx->frame_callbacks == 0)) {
        if (rx->loss_mask_callback != nullptr && (m & 0x7FFF) != 0)
            loss_mask_from_release(rx, m);
        rx->per_frame_callback(rx->per_frame_user, p->sequence_number, p->timestamp);
        ++rx->frame_callbacks;
    } else if (rx->loss_mask_callback != nullptr && (m & 0x4000) != 0) {
        loss_mask_from_release(rx, m);
    }
    rx->consecutive_losses = 0;
    rx->next_sequence = uint16_t(rx->next_sequence + 1);
}

void resync(rtp_rx_t* rx)
{
    // Resync only when the last inserted packet is still in its slot.
    const rtp_packet_t* last = rx->ring[rx->last_sequence & (RTP_FIFO_SIZE - 1)];
    if (last == nullptr || last->sequence_number != rx->last_sequence)
        return;
    // low is the oldest number the ring can hold below the highest; start is next_sequence if it
    // still lies within that range.
    const uint16_t low = uint16_t(rx->highest_sequence - (RTP_FIFO_SIZE - 1));
    const uint16_t start = uint16_t(rx->next_sequence - low) <= RTP_FIFO_SIZE - 1 ? rx->next_sequence : low;
    const uint16_t span = uint16_t(rx->highest_sequence - start);
    uint16_t best = rx->highest_sequence;
    bool found = false;
    uint16_t best_distance = 0;
    // Picks the queued packet nearest at or after start, up to the highest.
    for (rtp_packet_t* p : rx->ring) {
        if (p == nullptr)
            continue;
        const uint16_t d = uint16_t(p->sequence_number - start);
        if (d <= span && (!found || d < best_distance)) {
            found = true;
            best_distance = d;
            best = p->sequence_number;
        }
    }
    rx->next_sequence = best;
    for (rtp_packet_t*& p : rx->ring) {
        // Packets that no longer fit the ring window starting at best are dropped.
        if (p != nullptr && uint16_t(p->sequence_number - best) > RTP_FIFO_SIZE - 1) {
            drop(p);
            --rx->queued;
        }
    }
    for (uint16_t i = 0; i < rx->side_count; ++i)
        drop(rx->side[i]);
    rx->side_count = 0;
    rx->consecutive_losses = 0;
}

// Decides on the missing next position: true when it is declared lost.
bool lose_missing_position(rtp_rx_t* rx)
{
    if (rx->queued == 0)
        return false;
    // With rewritten numbers there are no true gaps. A position is given up when more than 16
    // packets wait, or when a few wait and more than one marker lies in the next 16 slots.
    if (rx->rewrite_sequence_numbers) {
        int k = 0;
        for (int i = 0; i < 16; ++i) {
            const rtp_packet_t* p = rx->ring[(rx->next_sequence + i) & (RTP_FIFO_SIZE - 1)];
            if (p != nullptr && (p->flags & RTP_PACKET_MARKER))
                ++k;
        }
        return rx->queued > 16 || (rx->queued > (rx->fec != nullptr ? 3 : 2) && k > 1);
    }
    const rtp_packet_t* ahead = nullptr;
    // Looks for the first queued packet ahead; entries outside the window from next_sequence are
    // stale and dropped on the way.
    for (uint32_t i = 1; i < RTP_FIFO_SIZE && ahead == nullptr; ++i) {
        rtp_packet_t*& p = rx->ring[(rx->next_sequence + i) & (RTP_FIFO_SIZE - 1)];
        if (p == nullptr)
            continue;
        if (uint16_t(p->sequence_number - rx->next_sequence) <= RTP_FIFO_SIZE - 1) {
            ahead = p;
        } else {
            drop(p);
            --rx->queued;
        }
    }
    // How far that packet lags the highest timestamp, that is, how long the hole has held it back
    // in media time.
    const uint32_t l = ahead != nullptr ? rx->highest_timestamp - ahead->timestamp : 0;
    const uint16_t diff = uint16_t(rx->highest_sequence - rx->next_sequence);
    bool depth;
    // For video l must also be nonzero, so packets of a single frame alone do not decide.
    if (rx->current_entry_is_video)
        depth = diff > (rx->high_misorder ? 256 : 31) && l != 0;
    else
        depth = diff > (rx->high_misorder ? 256 : 16);
    uint32_t o = std::max(rx->reorder_delay, rx->fec != nullptr ? rtp_fec_receiver_get_fec_delay(rx->fec) : 0u);
    if (rx->high_latency_threshold_ms != 0) {
        // The threshold in milliseconds is converted to timestamp units. Example: 200 ms at 90000
        // Hz is 18000.
        const uint32_t h = uint32_t(double(rx->high_latency_threshold_ms) * 0.001 * double(rx->clock_rate));
        o = std::max(o, h);
    }
    // A hole whose FEC packet is still on its way (it follows the group's
    // last packet, at most 16 on) waits for it, up to a second of media.
    if (diff <= 15 && l <= rx->clock_rate && rtp_fec_receiver_awaits_fec(rx->fec, rx->next_sequence))
        return false;
    // Gives up when 256 or more positions are pending, when the wait exceeds the limit, or when
    // the depth test holds.
    return diff > 255 || l > o || depth;
}

void declare_lost(rtp_rx_t* rx)
{
    const uint32_t m = rx->loss_history;
    // Shifts in a 1 for the lost position.
    rx->loss_history = (m << 1) | 1;
    rx->loss_or_recovered_history = (rx->loss_or_recovered_history << 1) | 1;
    ++rx->history_length;
    burst_gap_lost(rx);
    // Reports before bit 14 would be shifted out of the 15-bit mask, passing this lost position as
    // the base and the older bits as the mask.
    if (rx->loss_mask_callback != nullptr && (m & 0x4000) != 0) {
        rx->loss_mask_callback(rx->loss_mask_user, rx->next_sequence, uint16_t(m & 0x7FFF));
        rx->loss_history = 0;
    }
    rx->next_sequence = uint16_t(rx->next_sequence + 1);
    add16(rx->c.PacketsDropped);
    ++rx->consecutive_losses;
}

int collect(rtp_rx_t* rx, rtp_packet_t** out, int n)
{
    int count = 0;
    while (count < n) {
        rtp_packet_t*& slot = rx->ring[rx->next_sequence & (RTP_FIFO_SIZE - 1)];
        if (slot != nullptr && slot->sequence_number == rx->next_sequence) {
            // Picks the side packet with the earliest timestamp, with no switch to one up to 19999
            // numbers later in sequence. It goes out before the slot's packet when its timestamp
            // is not later.
            if (rx->side_count > 0) {
                int best = 0;
                for (int i = 1; i < rx->side_count; ++i) {
                    const uint16_t ds = uint16_t(rx->side[i]->sequence_number - rx->side[best]->sequence_number);
                    if (int32_t(rx->side[i]->timestamp - rx->side[best]->timestamp) <= 0 && !(ds >= 1 && ds <= 19999))
                        best = i;
                }
                if (int32_t(rx->side[best]->timestamp - slot->timestamp) <= 0) {
                    rtp_packet_t* chosen = rx->side[best];
                    memmove(&rx->side[best], &rx->side[best + 1], sizeof(rtp_packet_t*) * size_t(rx->side_count - best - 1));
                    rx->side[--rx->side_count] = nullptr;
                    out[count++] = chosen;
                    rx->released_any = true;
                    rx->last_released_timestamp = chosen->timestamp;
                    rx->consecutive_losses = 0;
                    // Side packets skip release_one, so next_sequence stays put and the same slot
                    // is tried again.
                    continue;
                }
            }
            rtp_packet_t* p = slot;
            slot = nullptr;
            --rx->queued;
            out[count++] = p;
            rx->released_any = true;
            rx->last_released_timestamp = p->timestamp;
            release_one(rx, p);
            continue;
        }
        // A packet with a different number in this slot is stale.
        if (slot != nullptr) {
            drop(slot);
            --rx->queued;
        }
        if (!lose_missing_position(rx))
            break;
        declare_lost(rx);
        // More than ten losses in a row resynchronise to what is queued and end this call.
        if (rx->consecutive_losses > 10) {
            resync(rx);
            break;
        }
    }
    return count;
}

void delay_push(rtp_rx_t* rx, rtp_packet_t* p)
{
    if (rx->delay_count == RTP_RX_DELAY_QUEUE_ROOM) {
        // Cannot happen with the trim below; never grows, never overwrites.
        rtp_packet_destroy(rx->delay_queue[rx->delay_head]);
        rx->delay_head = (rx->delay_head + 1) % RTP_RX_DELAY_QUEUE_ROOM;
        --rx->delay_count;
    }
    // Tail of the circular queue.
    rx->delay_queue[(rx->delay_head + rx->delay_count) % RTP_RX_DELAY_QUEUE_ROOM] = p;
    ++rx->delay_count;
}

rtp_packet_t* delay_pop(rtp_rx_t* rx)
{
    rtp_packet_t* p = rx->delay_queue[rx->delay_head];
    rx->delay_queue[rx->delay_head] = nullptr;
    rx->delay_head = (rx->delay_head + 1) % RTP_RX_DELAY_QUEUE_ROOM;
    --rx->delay_count;
    return p;
}

void delay_clear(rtp_rx_t* rx)
{
    while (rx->delay_count > 0)
        rtp_packet_destroy(delay_pop(rx));
    rx->delay_head = 0;
}

int delay_release(rtp_rx_t* rx, rtp_packet_t** out, int n, bool was_empty)
{
    // Keeps at most RTP_RX_DELAY_QUEUE_LIMIT packets, dropping the oldest first; the log line is
    // written once per receiver.
    while (rx->delay_count > RTP_RX_DELAY_QUEUE_LIMIT) {
        rtp_packet_destroy(delay_pop(rx));
        if (!rx->overflow_logged) {
            rx->overflow_logged = true;
            zq_media_logf(7, 4, "rtp_rx %s: rtp_rx_get_packets: delay buffer overflow\n", rx->name);
        }
    }
    if (rx->delay_count == 0)
        return 0;
    const uint64_t r = rx->clock_rate;
    const uint64_t ms = rtp_millisecond_clock(rx->rtp);
    // Converts the millisecond clock into timestamp units in two parts to keep the product small.
    // Example: 2500 ms at 90000 Hz gives 180000 + 45000 = 225000.
    const uint32_t now = uint32_t((ms / 1000) * r + (ms % 1000) * r / 1000);
    const uint32_t tol = uint32_t(r * rx->jitter_tolerance_ms / 1000);
    const rtp_packet_t* newest = rx->delay_queue[(rx->delay_head + rx->delay_count - 1) % RTP_RX_DELAY_QUEUE_ROOM];
    // Offset between the clock and the newest packet's timestamp.
    const int32_t d = int32_t(now - newest->timestamp);
    if (!rx->anchor_set) {
        rx->delay_anchor = d;
        rx->anchor_set = true;
    } else {
        const int64_t moved = int64_t(d) - rx->delay_anchor;
        // The anchor follows the offset down at once, but moves up only when the queue was empty
        // and the offset grew past the tolerance.
        if (moved < 0 || (was_empty && moved > int64_t(tol)))
            rx->delay_anchor = d;
    }
    // The latest timestamp that is due for release now.
    const uint32_t due = now - tol - uint32_t(rx->delay_anchor);
    int count = 0;
    while (count < n && rx->delay_count > 0) {
        const rtp_packet_t* front = rx->delay_queue[rx->delay_head];
        // Stops at the first packet whose timestamp is after due, compared modulo 2^32. Example:
        // anchor 1000, tolerance 4500 and now 100000 give due 94500, so 94000 goes out and 95000
        // waits.
        if (uint32_t(due - front->timestamp) > 0x7FFFFFFFu)
            break;
        out[count++] = delay_pop(rx);
    }
    return count;
}

} // namespace

namespace rtp_rx_internal {

void check_markers(const rtp_rx_t* rx)
{
    // Guard values, set at creation and overwritten at destruction.
    ZQ_FATAL_ASSERT(rx->marker1==MARKER_VAL);
    ZQ_FATAL_ASSERT(rx->marker2==MARKER_VAL);
}

void add16(uint16_t& counter, uint32_t amount)
{
    // Saturates at 0x7FFF, and a counter already above that cannot grow. Example: 0x7FF0 + 0x20
    // gives 0x7FFF.
    counter = uint16_t(std::min<uint32_t>(uint32_t(counter) + amount, std::max<uint32_t>(counter, 0x7FFF)));
}

void trace(rtp_rx_t* rx, const char* format, ...)
{
    if (rx->trace.fn == nullptr)
        return;
    char line[256];
    va_list args;
    va_start(args, format);
    zq_vsprintf(line, sizeof(line), format, args);
    va_end(args);
    // Passed through "%s" so the formatted line is not read as a format a second time.
    rx->trace.fn(rx->trace.context1, rx->trace.context2, "%s", line);
}

void drop_deferred(rtp_rx_t* rx, bool as_wrong_ssrc)
{
    for (int32_t i = 0; i < rx->deferred_count; ++i) {
        drop(rx->deferred[i]);
        // Each deferred packet counts as both received and dropped.
        ++rx->c.PacketsReceived;
        add16(as_wrong_ssrc ? rx->c.PacketsDroppedWrongSsrc : rx->c.PacketsDroppedLate);
    }
    rx->deferred_count = 0;
}

void reset(rtp_rx_t* rx)
{
    ++rx->total_resets;
    rx->packets_accepted = 0;
    rx->jitter_samples = 0;
    rx->packets_since_reset = 0;
    rx->csrc_count = 0;
    rx->measured_clock_rate = 0;
    rx->clock_measurement_started = false;
    rx->released_any = false;
    for (rtp_packet_t*& p : rx->ring) {
        if (p != nullptr)
            drop(p);
    }
    rx->queued = 0;
    for (rtp_packet_t*& p : rx->ssrc_history) {
        if (p != nullptr)
            drop(p);
    }
    for (uint16_t i = 0; i < rx->side_count; ++i)
        drop(rx->side[i]);
    rx->side_count = 0;
    delay_clear(rx);
    checker_clear(&rx->original_checker);
    checker_clear(&rx->queued_checker);
    // 0x10000 is outside the 16-bit range, so the next jump starts probation afresh.
    rx->probation_sequence = 0x10000;
    if (rx->fec != nullptr)
        rtp_fec_receiver_reset(rx->fec);
    rx->announcement_saved = false;
    memset(rx->announcement, 0, sizeof(rx->announcement));
    rx->announcement_ssrc = 0;
    rx->announcement_timestamp = 0;
    drop_deferred(rx, false);
}

// A packet rebuilt by the FEC receiver goes in like an arrival (owned here).
static void take_rebuilt(rtp_rx_t* rx, rtp_packet_t* rebuilt, bool arrived_decrypted)
{
    if (rebuilt == nullptr)
        return;
    // A rebuilt packet that came from decrypted input is marked so it is not decrypted again.
    if (arrived_decrypted)
        rebuilt->flags |= RTP_PACKET_SRTP_DONE;
    // recovered true keeps this nested receive from attempting recovery itself.
    receive(rx, rebuilt, true);
    add16(rx->c.PacketsFECRecovered);
    // receive took its own reference when it queued the packet.
    rtp_packet_destroy(rebuilt);
}

rtp_rx_receive_error_code_t receive(rtp_rx_t* rx, rtp_packet_t* p, bool recovered)
{
    if (p == nullptr)
        return RTP_RX_NOT_RTP;
    check_markers(rx);
    // One unsigned compare accepts filter_base through filter_base + filter_count - 1. Example:
    // base 100 and count 3 accept 100 to 102, while 99 wraps to a huge value.
    if (rx->ssrc_filter_enabled && uint32_t(p->ssrc - rx->filter_base) >= rx->filter_count) {
        add16(rx->c.PacketsDroppedWrongSsrc);
        return RTP_RX_WRONG_SSRC;
    }

    // Payloads that must be read at arrival are decrypted now.
    const rtp_rx_payload_type_entry& current = rx->payload_types[rx->current_entry];
    // Only the look-ahead payload type and the current entry's FEC payload type take the early
    // decryption path.
    const bool look_ahead = rx->look_ahead != nullptr && p->payload_type == rx->look_ahead_payload_type;
    const bool current_fec = current.payload_type != 255 && current.fec_payload_type != 255 &&
                             p->payload_type == current.fec_payload_type;
    bool arrived_decrypted = false;
    if ((p->flags & RTP_PACKET_VALID) && (look_ahead || current_fec)) {
        if (p->flags & RTP_PACKET_SRTP_DONE) {
            arrived_decrypted = true;
        } else {
            rtp_packet_t* plain = srtp_unprotect_packet(rx, p, nullptr);
            if (plain == nullptr) {
                add16(rx->c.PacketsDroppedDecryptionFailed);
                return RTP_RX_DECRYPTION_FAILED;
            }
            // The decrypted copy goes through the whole arrival, while the encrypted one stays
            // with the caller.
            const rtp_rx_receive_error_code_t result = receive(rx, plain, recovered);
            rtp_packet_destroy(plain);
            return result;
        }
    }

    if (!recovered && rx->fec != nullptr) {
        const rtp_packet_t* at = rx->ring[rx->next_sequence & (RTP_FIFO_SIZE - 1)];
        // Recovery of the next position is tried unless its slot holds a packet with another
        // number.
        if (at == nullptr || at->sequence_number == rx->next_sequence)
            take_rebuilt(rx, rtp_fec_receiver_attempt_recover(rx->fec, rx->next_sequence), arrived_decrypted);
    }

    // The packet must be processed and valid, and not marked invalid.
    if ((p->flags & (RTP_PACKET_PROCESSED | RTP_PACKET_VALID | RTP_PACKET_INVALID)) !=
        (RTP_PACKET_PROCESSED | RTP_PACKET_VALID)) {
        add16(rx->c.PacketsDroppedNotRtp);
        return RTP_RX_NOT_RTP;
    }
    if (rx->current_entry_is_video)
        p->flags |= RTP_PACKET_IS_VIDEO;

    // FEC marked by its prefix starts a receiver with ucfec off; FEC found by payload type below
    // starts one with ucfec on.
    if ((p->flags & RTP_PACKET_IS_FEC) && rx->fec == nullptr) {
        rx->fec = rtp_fec_receiver_create(rx->allocator, rx->rtp, rx->clock_rate);
        if (rx->fec != nullptr)
            rtp_fec_receiver_set_ucfec(rx->fec, false);
    }
    if (rx->fec != nullptr && rtp_fec_receiver_process_packet(rx->fec, p)) {
        add16(rx->c.FECPacketsReceived);
        // Repair the new packet's group at once: waiting for the next media
        // packet (a frame later) would let the hole be given up meanwhile.
        uint16_t base = 0;
        if (!recovered && fec_packet_get_protected_sequence_number_base(p, rx->fec->ucfec, &base))
            take_rebuilt(rx, rtp_fec_receiver_attempt_recover(rx->fec, base), arrived_decrypted);
        return RTP_RX_OK;
    }

    if (p->length <= p->header_length)
        add16(rx->c.PacketsNoPayload);
    // Clamped to 0xFFFF to fit the 16-bit counter.
    rx->c.LargestPacketReceived = uint16_t(std::max<int32_t>(rx->c.LargestPacketReceived, std::min(p->length, 0xFFFF)));

    bool matched = false;
    if (rx->packets_accepted > 0) {
        const rtp_rx_payload_type_entry& e = rx->payload_types[rx->current_entry];
        if (e.payload_type != 255 && p->payload_type == e.payload_type) {
            matched = true;
        } else if (e.payload_type != 255 && e.fec_payload_type != 255 && p->payload_type == e.fec_payload_type) {
            add16(rx->c.FECPacketsReceived);
            p->flags |= RTP_PACKET_IS_FEC;
            if (rx->fec == nullptr) {
                rx->fec = rtp_fec_receiver_create(rx->allocator, rx->rtp, rx->clock_rate);
                if (rx->fec != nullptr)
                    rtp_fec_receiver_set_ucfec(rx->fec, true);
            }
            if (rx->fec != nullptr)
                rtp_fec_receiver_process_packet(rx->fec, p);
            matched = true;
        }
    }
    // Switching payload type resets the clock rate and the jitter measurement to the new entry's
    // values.
    if (!matched) {
        int found = -1;
        for (int i = 0; i < RTP_RX_PAYLOAD_TYPES && found < 0; ++i) {
            if (rx->payload_types[i].payload_type != 255 && rx->payload_types[i].payload_type == p->payload_type)
                found = i;
        }
        if (found < 0) {
            add16(rx->c.PacketsDroppedUnknownPt);
            return RTP_RX_UNKNOWN_PAYLOAD_TYPE;
        }
        const rtp_rx_payload_type_entry& e = rx->payload_types[found];
        rx->current_entry = uint8_t(found);
        rx->clock_rate = e.clock_rate;
        rx->measured_clock_rate = e.clock_rate;
        rx->current_entry_is_video = e.video;
        rx->current_tag = e.tag;
        rx->jitter = 0;
        rx->jitter_samples = 0;
        rx->clock_measurement_started = false;
        if (e.video)
            p->flags |= RTP_PACKET_IS_VIDEO;
    }
    // The tag rides in trailing_bytes, which srtp_unprotect_packet hides from SRTP.
    p->trailing_bytes = uint16_t(rx->current_tag);

    if (rx->abs_send_time_enabled && rx->estimator != nullptr) {
        uint8_t ast[3];
        // abs-send-time is three bytes read as a 24-bit big-endian value.
        if (rtp_packet_get_rfc5285(p, rx->abs_send_time_id, ast, 3) == 3)
            bandwidth_estimator_update(rx->estimator, uint32_t(ast[0]) << 16 | uint32_t(ast[1]) << 8 | ast[2],
                                       p->timestamp, uint32_t(p->length), rtp_millisecond_clock(rx->rtp),
                                       p->sequence_number, p->ssrc);
    }

    // exchange takes a pending switch exactly once, and it is applied at the next arrival on any
    // receiver.
    const int pending = g_pcap_pending.exchange(-1);
    if (pending >= 0) {
        rtp_to_pcap_write_enable(pending != 0);
        g_pcap_on = pending != 0;
    }
    if (g_pcap_on)
        rtp_to_pcap_write_rtp_packet(p);

    // Only the cached number changes; the wire bytes keep the sender's number.
    if (rx->rewrite_sequence_numbers)
        p->sequence_number = rx->rewrite_counter++;
    if (rx->virtual_id_enabled) {
        uint8_t vid = 0;
        if (rtp_packet_get_rfc5285(p, rx->virtual_id_id, &vid, 1) == 1) {
            p->virtual_id_count = 1;
            p->virtual_id[0] = vid;
        }
    }
    // The first packet after a reset sets where release starts.
    if (rx->packets_accepted == 0) {
        rx->next_sequence = p->sequence_number;
        rx->current_ssrc = p->ssrc;
    }
    rx->last_arrival = rtp_90khz_clock(rx->rtp);
    p->handover_time = rx->last_arrival;

    rtp_rx_receive_error_code_t result = RTP_RX_OK;
    // A false return ends the arrival with the code select_stream wrote.
    if (!select_stream(rx, p, &result))
        return result;

    if (rx->packets_since_reset++ == 0)
        rx->first_packet_time = rtp_microsecond_clock(rx->rtp);
    reorder_estimator(rx, p);
    return classify_and_insert(rx, p);
}

} // namespace rtp_rx_internal

rtp_rx_t* rtp_rx_create(media_environment* environment, const char* name)
{
    ensure_media_environment(&environment);
    void* block = media_block_alloc(environment->block_allocator, sizeof(rtp_rx_t), nullptr);
    if (block == nullptr)
        return nullptr;
    // Zeroed so every count, pointer and flag starts empty.
    memset(block, 0, sizeof(rtp_rx_t));
    rtp_rx_t* rx = static_cast<rtp_rx_t*>(block);
    rx->name = name != nullptr ? name : "";
    rx->environment = environment;
    rx->allocator = environment->block_allocator;
    rx->rtp = environment->rtp;
    rx->report_period_start = rtp_microsecond_clock(rx->rtp);
    rx->last_arrival = rtp_90khz_clock(rx->rtp);
    rx->marker1 = MARKER_VAL;
    rx->marker2 = MARKER_VAL;
    rx->srtp = srtp_context_create(environment, false, rx->name);
    // 255 marks an unused payload-type entry.
    for (rtp_rx_payload_type_entry& e : rx->payload_types)
        e.payload_type = 255;
    rx->probation_sequence = 0x10000;
    return rx;
}

void rtp_rx_destroy(rtp_rx_t* rx)
{
    if (rx == nullptr)
        return;
    if (g_pcap_on && rx->current_entry_is_video)
        rtp_to_pcap_finish();
    check_markers(rx);
    // Overwritten so a later call on this receiver fails check_markers.
    rx->marker1 = RTP_RX_MARKER_DEAD;
    rx->marker2 = RTP_RX_MARKER_DEAD;
    if (rx->fec != nullptr)
        rtp_fec_receiver_destroy(rx->fec);
    for (rtp_packet_t*& p : rx->ring)
        if (p != nullptr)
            drop(p);
    for (rtp_packet_t*& p : rx->ssrc_history)
        if (p != nullptr)
            drop(p);
    for (uint16_t i = 0; i < rx->side_count; ++i)
        drop(rx->side[i]);
    delay_clear(rx);
    for (int32_t i = 0; i < rx->deferred_count; ++i)
        drop(rx->deferred[i]);
    srtp_context_destroy(rx->srtp);
    if (rx->estimator != nullptr)
        webrtc_bandwidth_estimator_destroy(rx->estimator);
    media_block_free(rx->allocator, rx);
}

rtp_rx_receive_error_code_t rtp_rx_receive(rtp_rx_t* rx, rtp_packet_t* packet)
{
    // Octets are counted before any check, refused packets included.
    if (packet != nullptr && packet->length > 0)
        rx->c.OctetsReceived += uint32_t(packet->length);
    return receive(rx, packet, false);
}

int rtp_rx_get_packets(rtp_rx_t* rx, rtp_packet_t** out, int n)
{
    check_markers(rx);
    // Taken before collect, for delay_release's anchor rule.
    const bool was_empty = rx->delay_count == 0;
    int count = n > 0 ? collect(rx, out, n) : 0;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        rtp_packet_t* p = out[i];
        out[i] = nullptr;
        if (!(p->flags & RTP_PACKET_SRTP_DONE)) {
            bool recovered = false;
            rtp_packet_t* plain = srtp_unprotect_packet(rx, p, &recovered);
            // The protected packet is destroyed whether or not decryption worked.
            rtp_packet_destroy(p);
            if (recovered)
                ++rx->total_recovered_rocs;
            if (plain == nullptr) {
                add16(rx->c.PacketsDroppedDecryptionFailed);
                continue;
            }
            p = plain;
        }
        // With a jitter tolerance, packets go through the delay queue, and what comes out may
        // include packets held from earlier calls.
        if (rx->jitter_tolerance_ms != 0)
            delay_push(rx, p);
        else
            out[kept++] = p;
    }
    if (rx->jitter_tolerance_ms == 0)
        return kept;
    return delay_release(rx, out, std::max(n, 0), was_empty);
}

rtp_rx_status_t rtp_rx_get_status(rtp_rx_t* rx)
{
    if (rx->event) {
        rx->event = false;
        // The overflow event is reported once and then cleared.
        return RTP_RX_STATUS_OVERFLOW;
    }
    return rx->queued > RTP_RX_STATUS_THRESHOLD ? RTP_RX_STATUS_MANY_QUEUED : RTP_RX_STATUS_NORMAL;
}

void rtp_rx_allowed_discontinuity(rtp_rx_t* rx)
{
    if (rx != nullptr)
        reset(rx);
}

void rtp_rx_overwrite_sequence_numbers(rtp_rx_t* rx, bool on)
{
    rx->rewrite_sequence_numbers = on;
    // Release resumes at the next rewritten number, with the number before it counted as the
    // highest.
    rx->next_sequence = rx->rewrite_counter;
    rx->highest_sequence = uint16_t(rx->rewrite_counter - 1);
}

int rtp_rx_timeout_packets(rtp_rx_t* rx, uint32_t ms)
{
    const uint64_t now = rtp_90khz_clock(rx->rtp);
    const uint64_t limit = uint64_t(ms) * 90;
    int dropped = 0;
    for (rtp_packet_t*& p : rx->ring) {
        // handover_time is on the 90 kHz clock, so the limit is ms * 90 ticks. Example: 100 ms
        // allows 9000 ticks.
        if (p != nullptr && p->handover_time + limit < now) {
            drop(p);
            --rx->queued;
            add16(rx->c.PacketsDroppedLate);
            ++dropped;
        }
    }
    // Side packets are dropped regardless of their age.
    for (uint16_t i = 0; i < rx->side_count; ++i)
        drop(rx->side[i]);
    rx->side_count = 0;
    return dropped;
}

uint32_t rtp_rx_num_packets(rtp_rx_t* rx)
{
    return rx->queued;
}

uint32_t rtp_rx_get_num_packets_received(rtp_rx_t* rx)
{
    return rx->packets_accepted;
}

uint32_t rtp_rx_get_num_packets_dropped(rtp_rx_t* rx)
{
    return rx->c.PacketsDropped;
}

uint32_t rtp_rx_get_delay_fifo_size(rtp_rx_t* rx)
{
    return rx != nullptr ? rx->delay_count : 0;
}

uint32_t rtp_rx_get_buffer_size_samples(rtp_rx_t* rx)
{
    return rx->released_any ? rx->last_timestamp - rx->last_released_timestamp : 0;
}

uint32_t rtp_rx_get_first_csrc(rtp_rx_t* rx)
{
    return rx->csrc[0];
}

uint32_t rtp_rx_periodic_run(rtp_rx_t* rx)
{
    (void)rx;
    return 18000;
}

void rtp_rx_set_pcap_capture(bool on)
{
    // Applied by the next receive, which then turns capture writing on or off.
    g_pcap_pending = on ? 1 : 0;
}
