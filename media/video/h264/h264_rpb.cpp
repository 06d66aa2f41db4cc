/*
 * Keeps a small buffer of decoded H.264 reference pictures, each identified by its timestamp, and
 * exchanges fixed-layout control messages with the far end about them. Incoming media-control
 * messages arm an expected timestamp and hash, protect a timestamp or request a repair from a
 * stored picture. At end of frame the decoder answers a pending request with an ACK or NACK
 * through the sender callback, and stores matching pictures. The buffer is created lazily the
 * first time both sides advertise RPS support, and destroyed when either side stops advertising
 * it. Slots hold surface references that release_slot gives back.
 */
#include "media/video/h264/h264_rpb.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_picture_info.h"

namespace {

// Destroy replaces the marker with H264_RPB_MARKER_DEAD, so a later call on a freed buffer trips
// this assertion.
void check_marker(const h264_zq_rpb* rpb)
{
    zq_media_assertf(rpb->marker == MARKER_VAL, "rpb->marker==MARKER_VAL");
}

// Without a clock every time reads as 0, so the ages computed from it come out 0.
uint64_t now_us(const h264_zq_rpb* rpb) { return rpb->clock ? media_clock_microsecond(rpb->clock) : 0; }

// memcpy avoids unaligned loads from message bytes and keeps host byte order, matching how
// h264_rpb_write_message stores its words.
uint32_t read32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Empty slots are ignored, so it can be called on any slot index in range; count drops only when a
// surface was actually held.
void release_slot(h264_zq_rpb* rpb, int slot)
{
    videosurface_t* s = __atomic_load_n(&rpb->pictures[slot], __ATOMIC_ACQUIRE);
    if (!s)
        return;
    if (h264_picture_flags(s) & H264_PICTURE_FLAG_ENCODER)
        rpb->deleted_flagged++;
    rpb->pictures[slot] = nullptr;
    rpb->count--;
    videosurface_safe_destroy(&s, false);
}

// The environment is ensured first, presumably so that the default clock exists before it is
// fetched.
media_clock* environment_clock()
{
    media_environment_t* environment = nullptr;
    ensure_media_environment(&environment);
    return get_default_media_clock();
}

// A missing sender or a missing callback turns every outgoing message into a no-op.
void send(const h264_rpb_sender* sender, const uint8_t* bytes, int length, uint32_t ssrc, bool ack)
{
    if (sender && sender->send)
        sender->send(sender->context, bytes, length, ssrc, ack);
}

} // namespace

// The layout is a 4-byte header followed by five host-order words: 0 at offset 4, flags at 8,
// timestamp at 12, second at 16 and third at 20. The readers in
// h264_decoder_process_rpb_media_control use the same offsets.
void h264_rpb_write_message(uint8_t* out, uint32_t flags, uint32_t timestamp, uint32_t second, uint32_t third)
{
    out[0] = 18;
    out[1] = 3;
    out[2] = 0;
    out[3] = 16;
    const uint32_t words[5] = {0, flags, timestamp, second, third};
    memcpy(out + 4, words, sizeof words);
}

h264_zq_rpb* h264_zq_rpb_create(media_clock* clock)
{
    auto* rpb = static_cast<h264_zq_rpb*>(h264_enc_mem_calloc(int(sizeof(h264_zq_rpb))));
    zq_media_assertf(rpb != nullptr, "h264_zq_rpb_create: out of memory");
    rpb->marker = MARKER_VAL;
    // Capacity limits how many pictures are held at once; when it is reached, adding a picture
    // first evicts one.
    rpb->capacity = 7;
    rpb->encoder_interval = 27000;
    rpb->encoder_timeout = 5400000;
    rpb->ack_probability = 1.0f;
    rpb->clock = clock;
    // Creation time and last good time start equal, so the first ages measure from creation.
    rpb->last_good_time = now_us(rpb);
    rpb->creation_time = rpb->last_good_time;
    rpb->time_90khz = clock ? media_clock_90khz(clock) : 0;
    return rpb;
}

// The name argument is ignored.
void h264_zq_rpb_destroy(h264_zq_rpb* rpb, const char*)
{
    if (!rpb)
        return;
    check_marker(rpb);
    for (int i = 0; i < H264_RPB_SLOTS; i++)
        release_slot(rpb, i);
    rpb->count = 0;
    rpb->pending = 0;
    rpb->encoder_b[1] = 0;
    rpb->time_90khz = rpb->clock ? media_clock_90khz(rpb->clock) : 0;
    rpb->marker = H264_RPB_MARKER_DEAD;
    h264_enc_mem_free(rpb);
}

// Scales the probability to per-mille, for example 0.25 gives 250; a null buffer reports 1000.
int h264_zq_rpb_get_ack_prob(const h264_zq_rpb* rpb) { return rpb ? int(rpb->ack_probability * 1000.0f) : 1000; }

// Linear scan returning the first slot whose picture has this timestamp, or -1 when none does.
int h264_zq_rpb_find_surface(h264_zq_rpb* rpb, uint32_t timestamp)
{
    check_marker(rpb);
    for (int i = 0; i < H264_RPB_SLOTS; i++) {
        videosurface_t* s = __atomic_load_n(&rpb->pictures[i], __ATOMIC_ACQUIRE);
        if (s && h264_picture_timestamp(s) == timestamp)
            return i;
    }
    return -1;
}

// Returns false for a duplicate timestamp, for a picture without the VALID flag, or when no empty
// slot is left after eviction. On success the buffer holds its own reference, and that timestamp
// becomes the newest.
bool h264_zq_rpb_add_surface(h264_zq_rpb* rpb, videosurface_t* picture)
{
    check_marker(rpb);
    const uint32_t ts = h264_picture_timestamp(picture);
    if (h264_zq_rpb_find_surface(rpb, ts) >= 0)
        return false;
    if (!(h264_picture_flags(picture) & H264_PICTURE_FLAG_VALID)) {
        zq_printf("h264_zq_rpb: add_surface that is not in sync\n");
        return false;
    }
    // Eviction skips protected pictures, so it can free nothing; the scan below then still looks
    // for an empty slot.
    if (rpb->count == rpb->capacity)
        h264_zq_rpb_delete_oldest(rpb, false);
    for (int i = 0; i < H264_RPB_SLOTS; i++)
        if (!rpb->pictures[i]) {
            rpb->pictures[i] = videosurface_reference(picture);
            rpb->count++;
            rpb->newest_timestamp = ts;
            return true;
        }
    return false;
}

// The range check lets callers pass the -1 from find_surface directly.
void h264_zq_rpb_delete(h264_zq_rpb* rpb, int slot)
{
    if (slot >= 0 && slot < H264_RPB_SLOTS)
        release_slot(rpb, slot);
}

// Ages are measured against newest_timestamp with unsigned wraparound. For example, with newest
// 0x100 and ts 0xFFFFFF00 the age is 0x200, so a wrapped older picture still counts as older. The
// picture at protected_timestamp is never evicted here.
void h264_zq_rpb_delete_oldest(h264_zq_rpb* rpb, bool include_protected)
{
    check_marker(rpb);
    int oldest = -1;
    uint32_t oldest_age = 0;
    for (int i = 0; i < H264_RPB_SLOTS; i++) {
        videosurface_t* s = rpb->pictures[i];
        if (!s)
            continue;
        const uint32_t ts = h264_picture_timestamp(s);
        if (ts == rpb->protected_timestamp)
            continue;
        if (!include_protected && (h264_picture_flags(s) & H264_PICTURE_FLAG_PROTECTED))
            continue;
        const uint32_t age = rpb->newest_timestamp - ts;
        // Using >= means that among equal ages the highest slot index is chosen.
        if (oldest < 0 || age >= oldest_age) {
            oldest = i;
            oldest_age = age;
        }
    }
    if (oldest >= 0)
        release_slot(rpb, oldest);
}

// Returns how many pictures were released. With all set, it drops every picture strictly older
// than timestamp, whatever its flags. Without all, it drops pictures at or before timestamp unless
// they carry PROTECTED.
int h264_zq_rpb_drop_up_to(h264_zq_rpb* rpb, uint32_t timestamp, bool all)
{
    // A remembered ACK newer than the cut-off is forgotten so it is not repeated later. Signed
    // difference: timestamp 100 against last ack 200 gives -100.
    if (rpb->last_ack_hash && int32_t(timestamp - rpb->last_ack_timestamp) < 0) {
        rpb->last_ack_hash = 0;
        rpb->last_ack_timestamp = 0;
    }
    int released = 0;
    for (int i = 0; i < H264_RPB_SLOTS; i++) {
        videosurface_t* s = __atomic_load_n(&rpb->pictures[i], __ATOMIC_ACQUIRE);
        if (!s)
            continue;
        const int32_t diff = int32_t(h264_picture_timestamp(s) - timestamp);
        // Example with timestamp 1000: a picture at 990 has diff -10 and is dropped either way. A
        // picture at 1000 has diff 0 and is kept when all is set; without all it is dropped if
        // unprotected.
        const bool drop = all ? diff < 0 : (diff <= 0 && !(h264_picture_flags(s) & H264_PICTURE_FLAG_PROTECTED));
        if (drop) {
            release_slot(rpb, i);
            released++;
        }
    }
    return released;
}

// Returns false only when a repair cannot be served. LTR and PROTECT requests, and messages with
// neither flag, return true.
bool h264_decoder_process_rpb_media_control(h264_zq_rpb** holder, const h264_rpb_sender* sender,
                                            uint32_t local_flags, uint32_t remote_flags,
                                            videosurface_t** repair_reference, uint32_t* repair_timestamp,
                                            const uint8_t* message, uint32_t ssrc)
{
    const uint32_t flags = read32(message + 8);
    const uint32_t ts = read32(message + 12);
    if (flags & H264_RPB_FLAG_LTR) {
        // A zero expected hash means any hash is accepted at end of frame.
        const uint32_t hash = (flags & H264_RPB_FLAG_HASH) ? read32(message + 20) : 0;
        // pending makes the next h264_decoder_zq_rpb_end_of_frame answer with an ACK or NACK for
        // this timestamp.
        if ((local_flags & H264_MEDIA_CONTROL_FEATURE_RPS) && (remote_flags & H264_MEDIA_CONTROL_FEATURE_RPS)) {
            if (!*holder)
                *holder = h264_zq_rpb_create(environment_clock());
            check_marker(*holder);
            (*holder)->expected_timestamp = ts;
            (*holder)->expected_hash = hash;
            (*holder)->pending = 1;
        }
        // The second word becomes the protected timestamp, and every stored picture strictly older
        // than it is released at once.
        if (*holder && (flags & H264_RPB_FLAG_PROTECT)) {
            check_marker(*holder);
            (*holder)->protected_timestamp = read32(message + 16);
            h264_zq_rpb_drop_up_to(*holder, (*holder)->protected_timestamp, true);
        }
        return true;
    }
    if (flags & H264_RPB_FLAG_REPAIR) {
        h264_zq_rpb* rpb = *holder;
        if (!rpb)
            return false;
        const int slot = h264_zq_rpb_find_surface(rpb, ts);
        // The far end learns of the miss through a NOT_FOUND message sent with ack false.
        if (slot < 0) {
            zq_printf("=====> h264 dec repair failed\n");
            uint8_t out[H264_RPB_MESSAGE_SIZE];
            h264_rpb_write_message(out, H264_RPB_FLAG_NOT_FOUND, ts, 0, 0);
            send(sender, out, H264_RPB_MESSAGE_SIZE, ssrc, false);
            return false;
        }
        // Only strictly older pictures are dropped, so the requested picture survives and is found
        // again.
        h264_zq_rpb_drop_up_to(rpb, ts, true);
        const int found = h264_zq_rpb_find_surface(rpb, ts);
        videosurface_t* picture = rpb->pictures[found];
        // PROTECTED keeps the repair picture from being dropped by non-all drops and by
        // delete_oldest(false).
        h264_picture_add_flags(picture, H264_PICTURE_FLAG_PROTECTED);
        // Any previous repair reference is released before the caller's pointer takes a new
        // reference; the repair timestamp comes from the second word.
        if (*repair_reference)
            videosurface_safe_destroy(repair_reference, false);
        *repair_reference = videosurface_reference(picture);
        *repair_timestamp = read32(message + 16);
        return true;
    }
    return true;
}

void h264_decoder_zq_rpb_end_of_frame(h264_zq_rpb** holder, const h264_rpb_sender* sender, uint32_t local_flags,
                                      uint32_t remote_flags, videosurface_t* picture, bool in_sync, uint32_t ssrc)
{
    if (!picture)
        return;
    // Losing RPS support on either side tears the buffer down and leaves the holder null.
    if (!(local_flags & H264_MEDIA_CONTROL_FEATURE_RPS) || !(remote_flags & H264_MEDIA_CONTROL_FEATURE_RPS)) {
        if (*holder)
            h264_zq_rpb_destroy(*holder, "unknown");
        *holder = nullptr;
        return;
    }
    if (!*holder)
        *holder = h264_zq_rpb_create(environment_clock());
    h264_zq_rpb* rpb = *holder;
    check_marker(rpb);
    const uint64_t now = now_us(rpb);
    // A frame counts as in sync only if the picture also carries VALID, and only then does
    // last_good_time advance.
    if (in_sync) {
        if (h264_picture_flags(picture) & H264_PICTURE_FLAG_VALID)
            rpb->last_good_time = now;
        else
            in_sync = false;
    }
    if (rpb->pending) {
        const uint32_t hash = h264_picture_history_hash(picture);
        // A match needs sync, the expected timestamp and, unless the expected hash is zero, an
        // equal history hash.
        const bool match = in_sync && h264_picture_timestamp(picture) == rpb->expected_timestamp &&
                           (!rpb->expected_hash || hash == rpb->expected_hash);
        const uint64_t since = now - rpb->last_good_time;
        const uint32_t age = uint32_t(since / 1000);
        // Since is in microseconds; for example 6,000,000 gives an age of 6000 ms and is logged.
        if (since > 5000999)
            zq_printf("h264_decoder_zq_rpb:  out of sync for %d ms\n", int(age));
        // Room for two messages: a repeated earlier ACK can precede the NACK.
        uint8_t out[2 * H264_RPB_MESSAGE_SIZE];
        int length = 0;
        if (match) {
            h264_picture_add_flags(picture, H264_PICTURE_FLAG_ACKNOWLEDGED_LTR);
            h264_zq_rpb_add_surface(rpb, picture);
            h264_rpb_write_message(out, H264_RPB_FLAG_ACK, rpb->expected_timestamp, hash, age);
            length = H264_RPB_MESSAGE_SIZE;
        } else {
            // The last successful ACK is resent ahead of each NACK, at most 10 times before the
            // next match resets the counter.
            if (rpb->last_ack_hash && rpb->repeat_count < 10) {
                h264_rpb_write_message(out, H264_RPB_FLAG_ACK, rpb->last_ack_timestamp, rpb->last_ack_hash, age);
                length = H264_RPB_MESSAGE_SIZE;
                rpb->repeat_count++;
            }
            h264_rpb_write_message(out + length, H264_RPB_FLAG_NACK, rpb->expected_timestamp, hash, age);
            length += H264_RPB_MESSAGE_SIZE;
        }
        // The hash-error mark from h264_decoder_zq_rpb_check_for_end_of_frame_error is ORed into
        // the flags word of the last message, then cleared so it applies once.
        if (rpb->mark_hash_error) {
            rpb->mark_hash_error = 0;
            uint32_t f = read32(out + length - H264_RPB_MESSAGE_SIZE + 8) | H264_RPB_FLAG_HASH_ERROR;
            memcpy(out + length - H264_RPB_MESSAGE_SIZE + 8, &f, 4);
        }
        // The ACK is remembered only after the NACK path has used the previous one.
        if (match) {
            rpb->last_ack_timestamp = rpb->expected_timestamp;
            rpb->last_ack_hash = hash;
            rpb->repeat_count = 0;
        }
        send(sender, out, length, ssrc, match);
    }
    // Cleared even when nothing was sent, so each request is answered at most once.
    rpb->pending = 0;
}

// Returns 0 when nothing is pending or the frame matches. Returns 28 for a timestamp mismatch and
// 27 for a hash mismatch.
uint32_t h264_decoder_zq_rpb_check_for_end_of_frame_error(h264_zq_rpb** holder, videosurface_t* picture, bool mark)
{
    h264_zq_rpb* rpb = *holder;
    if (!picture || !rpb || !rpb->pending)
        return 0;
    check_marker(rpb);
    if (h264_picture_timestamp(picture) != rpb->expected_timestamp)
        return 28;
    if (!rpb->expected_hash || h264_picture_history_hash(picture) == rpb->expected_hash)
        return 0;
    // With mark set, the next end-of-frame message carries HASH_ERROR.
    if (mark)
        rpb->mark_hash_error = 1;
    return 27;
}

void h264_decoder_zq_rpb_frame_has_error(h264_zq_rpb** holder, const h264_rpb_sender* sender,
                                         videosurface_t* picture, uint32_t ssrc)
{
    h264_zq_rpb* rpb = *holder;
    if (!rpb || !picture)
        return;
    check_marker(rpb);
    const uint32_t ts = h264_picture_timestamp(picture);
    h264_zq_rpb_delete(rpb, h264_zq_rpb_find_surface(rpb, ts));
    // Forgetting the ACK stops it from being repeated ahead of later NACKs.
    if (ts == rpb->last_ack_timestamp) {
        rpb->last_ack_timestamp = 0;
        rpb->last_ack_hash = 0;
    }
    uint8_t out[H264_RPB_MESSAGE_SIZE];
    // Age in milliseconds since the last in-sync valid frame; it is sent with the picture's hash
    // in the NACK.
    const uint32_t age = uint32_t((now_us(rpb) - rpb->last_good_time) / 1000);
    h264_rpb_write_message(out, H264_RPB_FLAG_NACK, ts, h264_picture_history_hash(picture), age);
    send(sender, out, H264_RPB_MESSAGE_SIZE, ssrc, false);
}

void zq_rpb_check_checksum(h264_zq_rpb*, uint32_t, uint32_t, uint32_t) {}
