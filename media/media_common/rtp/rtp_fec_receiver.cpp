// FEC receiver: keeps the latest media and FEC packets of one receiver,
// rebuilds a lost packet on request and measures how far FEC lags behind.
#include <cstring>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/rtp/rtp_fec.h"

// Keeps the latest 16 media packets and 2 FEC packets of one receiver in ring slots indexed by
// running counters, each slot holding its own reference to its packet.
// rtp_fec_receiver_process_packet files each incoming packet. For an FEC packet it also tests the
// packet against the stored media to update a smoothed FEC delay, scaled to the receiver's clock
// rate. rtp_fec_receiver_attempt_recover first frees FEC packets whose group is far from the
// requested sequence, then asks each FEC packet that still covers it to rebuild it.
// rtp_fec_receiver_awaits_fec reads the same counters and the newest FEC slot.
rtp_fec_receiver_t* rtp_fec_receiver_create(media_block_allocator* allocator, rtp_context_t* rtp, uint32_t clock_rate)
{
    void* block = media_block_alloc(allocator, sizeof(rtp_fec_receiver_t), nullptr);
    if (block == nullptr)
        return nullptr;
    // Zeroing leaves every slot empty, every counter at 0 and ucfec off, so enabled is the only
    // flag that is set afterwards.
    memset(block, 0, sizeof(rtp_fec_receiver_t));
    rtp_fec_receiver_t* r = static_cast<rtp_fec_receiver_t*>(block);
    r->allocator = allocator;
    r->rtp = rtp;
    r->enabled = true;
    r->clock_rate = clock_rate;
    return r;
}

void rtp_fec_receiver_set_ucfec(rtp_fec_receiver_t* r, bool ucfec)
{
    if (r != nullptr)
        r->ucfec = ucfec;
}

void rtp_fec_receiver_reset(rtp_fec_receiver_t* r)
{
    if (r == nullptr)
        return;
    // Only the slots, fec_count and smoothed_delay are cleared; media_count, the test counters and
    // fec_delay keep their values.
    for (rtp_packet_t*& p : r->media)
        rtp_packet_safe_destroy(&p);
    for (rtp_packet_t*& p : r->fec)
        rtp_packet_safe_destroy(&p);
    r->fec_count = 0;
    r->smoothed_delay = 0;
}

void rtp_fec_receiver_destroy(rtp_fec_receiver_t* r)
{
    if (r == nullptr)
        return;
    rtp_fec_receiver_reset(r);
    media_block_free(r->allocator, r);
}

// Unlike the other entry points, this one does not check for null, so both r and pkt must be
// non-null.
bool rtp_fec_receiver_process_packet(rtp_fec_receiver_t* r, rtp_packet_t* pkt)
{
    rtp_packet_validate(pkt);
    if ((pkt->flags & RTP_PACKET_IS_FEC) == 0) {
        // Masking works because 16 is a power of two: media_count 17 lands in slot 1 and replaces
        // the packet stored at count 1. The old reference is dropped before the new one is taken.
        rtp_packet_t*& slot = r->media[r->media_count & (RTP_FEC_MEDIA_SLOTS - 1)];
        rtp_packet_destroy(slot);
        slot = rtp_packet_reference(pkt);
        r->media_count++;
        return false;
    }
    const uint64_t now = rtp_90khz_clock(r->rtp);
    pkt->handover_time = now;
    rtp_packet_t*& slot = r->fec[r->fec_count & (RTP_FEC_FEC_SLOTS - 1)];
    rtp_packet_destroy(slot);
    slot = rtp_packet_reference(pkt);
    r->fec_count++;

    // Truncating both values to 32 bits keeps the difference right across a wrap; 180000 ticks is
    // 2 s at 90 kHz. last_test_time moves only after a test without mismatch, so until then each
    // new FEC packet is tested.
    if (uint32_t(now) - uint32_t(r->last_test_time) >= 180000) {
        bool mismatch = false;
        uint32_t delay = 0;
        if (test_fec_packet(r->rtp, pkt, r->media, RTP_FEC_MEDIA_SLOTS, r->ucfec, &mismatch, &delay)) {
            r->tests++;
            if (!mismatch) {
                r->test_successes++;
                // Adds a 12.5% margin: a delay of 1600 gives e = 1800. A larger e is taken at
                // once. A smaller one is mixed in at 15:1 with rounding: from 3200, (3200 + 27000
                // + 8) / 16 = 1888.
                const uint32_t e = delay * 18 / 16;
                if (e > r->smoothed_delay)
                    r->smoothed_delay = e;
                else
                    r->smoothed_delay = (r->smoothed_delay + 15 * e + 8) / 16;
                r->last_test_time = now;
                // Converts 90 kHz ticks to the receiver's clock rate through a 64-bit product:
                // 1888 ticks at 48000 Hz gives 1888 * 48000 / 90000 = 1006, truncated.
                r->fec_delay = int32_t(uint64_t(r->smoothed_delay) * r->clock_rate / 90000);
            }
        }
    }
    // True tells the caller the packet was FEC and is now held here.
    return true;
}

rtp_packet_t* rtp_fec_receiver_attempt_recover(rtp_fec_receiver_t* r, uint16_t s)
{
    if (r == nullptr)
        return nullptr;
    for (rtp_packet_t*& f : r->fec) {
        uint16_t base = 0;
        if (f != nullptr && fec_packet_get_protected_sequence_number_base(f, r->ucfec, &base)) {
            // The signed 16-bit difference survives a wrap: base 65530 and s 5 give d = 11. A
            // packet more than 2048 away is treated as stale and freed.
            const int d = int16_t(uint16_t(s - base));
            if (d < -2048 || d > 2048)
                rtp_packet_safe_destroy(&f);
        }
    }
    for (rtp_packet_t* f : r->fec) {
        if (f == nullptr || !fec_packet_protects_seq(f, s, r->ucfec))
            continue;
        // The first FEC packet that yields a packet wins; a null result moves on to the other
        // slot.
        rtp_packet_t* pkt = recover_packet(r->rtp, f, r->media, RTP_FEC_MEDIA_SLOTS, r->ucfec);
        if (pkt != nullptr) {
            pkt->flags |= RTP_PACKET_FEC_RECOVERED;
            return pkt;
        }
    }
    return nullptr;
}

void rtp_fec_receiver_test_recover(rtp_fec_receiver_t* r, uint16_t s, const rtp_packet_t* test)
{
    if (r == nullptr)
        return;
    // Every stored FEC packet that covers s runs the test, so when both cover it the comparison
    // runs twice.
    for (rtp_packet_t* f : r->fec) {
        if (f != nullptr && fec_packet_protects_seq(f, s, r->ucfec))
            test_recover_packet(r->rtp, f, r->media, RTP_FEC_MEDIA_SLOTS, test, r->ucfec);
    }
}

uint32_t rtp_fec_receiver_get_fec_delay(const rtp_fec_receiver_t* r)
{
    return r != nullptr ? uint32_t(r->fec_delay) : 0;
}

bool rtp_fec_receiver_awaits_fec(const rtp_fec_receiver_t* r, uint16_t sequence)
{
    if (r == nullptr)
        return false;
    // Before the first FEC packet the stream's first groups may still be
    // protected (a sender's first FEC packet follows its eighth packet).
    if (r->fec_count == 0)
        return r->media_count <= 2 * RTP_FEC_MEDIA_SLOTS;
    // Slot (fec_count - 1) & 1 is the one written last.
    const rtp_packet_t* newest = r->fec[(r->fec_count - 1) & (RTP_FEC_FEC_SLOTS - 1)];
    uint16_t base = 0;
    if (newest == nullptr || !fec_packet_get_protected_sequence_number_base(newest, r->ucfec, &base))
        return false;
    // The group's last protected packet: the lowest mask bit set.
    uint16_t last = base;
    // Offsets are tried from 15 down, so the first hit is the highest protected sequence. If none
    // hits, last stays at base.
    for (int k = 15; k >= 0; --k) {
        if (fec_packet_protects_seq(newest, uint16_t(base + k), r->ucfec)) {
            last = uint16_t(base + k);
            break;
        }
    }
    // With last 100, sequence 105 gives 5 (true), 100 gives 0 (false) and 99 wraps to 65535
    // (false).
    const uint16_t ahead = uint16_t(sequence - last);
    return ahead >= 1 && ahead <= 16;
}
