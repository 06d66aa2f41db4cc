// Decoder peers: slaves report their consumption, sync, feature flags, pane
// usage and usage hint to their master in peer messages; the master merges
// them into its feedback, its key-frame requests and its codec's flag limit.
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/video_decoder/video_decoder_internal.h"

using namespace video_decoder_internal;

namespace {

// Offsets within a slave status payload: pane usage starts at 24 and the usage hint at 412.
const uint32_t kLpuOffset = 24;
const uint32_t kUsageOffset = 412;

uint32_t hash_of(const uint8_t* p, uint32_t n) { return zq_media_util_block_hash(p, n); }

// report_ms 0 means no report yet or an expired one, so a slot counts as reported only when it is
// active and its time is nonzero.
bool reported(const video_decoder_slave_slot& s) { return s.active && s.report_ms != 0; }

// Status layout: own framework at 0, own object at 8, consuming at 16, in sync at 17, ideal flags
// at 20, pane usage at 24, usage hint at 412. A decoder that is not consuming sends only its
// identity with the rest zero, which the master reads as not consuming.
void build_status(video_decoder_t* d, uint8_t* p)
{
    memset(p, 0, VIDEO_DECODER_SLAVE_STATUS);
    memcpy(p, &d->own_framework, 8);
    memcpy(p + 8, &d->own_object, 8);
    // Not consuming when set to discard, or when set to decode only while connected and no output
    // is connected.
    const bool consuming =
        !(d->behaviour == VIDEO_DECODER_DISCARD ||
          (d->behaviour == VIDEO_DECODER_DECODE_IF_CONNECTED && d->connected_outputs == 0));
    if (!consuming)
        return;
    p[16] = 1;
    p[17] = d->in_sync ? 1 : 0;
    memcpy(p + 20, &d->ideal_flags, 4);
    memcpy(p + kLpuOffset, &d->lpu, sizeof d->lpu);
    zq_media_control_decoder_usage_info_v3 u = d->usage_hint;
    // With the header zeroed, only the usage fields reach the status comparison and the master's
    // hash.
    memset(&u.header, 0, sizeof u.header);
    memcpy(p + kUsageOffset, &u, sizeof u);
}

} // namespace

namespace video_decoder_internal {

// Only a master has slaves; true when any slot is active, whether or not it has reported.
bool slave_active(const video_decoder_t* d)
{
    if (d->peer_mode != sync_master)
        return false;
    for (const video_decoder_slave_slot& s : d->slaves)
        if (s.active)
            return true;
    return false;
}

bool slave_consuming_reported(const video_decoder_slave_slot* s) { return reported(*s) && s->status[16] != 0; }

// False only when a consuming, reporting slave says it is out of sync; true with no slaves or none
// reporting.
bool slaves_in_sync(video_decoder_t* d)
{
    for (const video_decoder_slave_slot& s : d->slaves)
        if (slave_consuming_reported(&s) && s.status[17] == 0)
            return false;
    return true;
}

} // namespace video_decoder_internal

// Clears the sent status and its time, every slave slot, both aggregates and their hashes, and
// was_in_sync.
void video_decoder_reset_peer_state(video_decoder_t* d)
{
    check(d);
    memset(d->status_sent, 0, sizeof d->status_sent);
    d->status_sent_ms = 0;
    d->was_in_sync = false;
    memset(d->slaves, 0, sizeof d->slaves);
    memset(&d->lpu_aggregate, 0, sizeof d->lpu_aggregate);
    memset(&d->usage_aggregate, 0, sizeof d->usage_aggregate);
    d->lpu_aggregate_hash = 0;
    d->usage_aggregate_hash = 0;
}

void video_decoder_set_peer_config(video_decoder_t* d, video_decoder_peer_mode_t mode, uint64_t master_framework,
                                   uint64_t master_object, uint64_t own_framework, uint64_t own_object)
{
    check(d);
    // Peer state is cleared only on a mode change, yet the codec is told the mode on every call.
    if (mode != d->peer_mode)
        video_decoder_reset_peer_state(d);
    d->peer_mode = mode;
    d->master_framework = master_framework;
    d->master_object = master_object;
    d->own_framework = own_framework;
    d->own_object = own_object;
    struct video_decoder_control c;
    memset(&c, 0, sizeof c);
    c.set_peer_mode = 1;
    c.peer_mode = mode;
    codec_control(d, &c);
}

bool video_decoder_add_slave_peer(video_decoder_t* d, uint64_t framework, uint64_t object)
{
    check(d);
    // A duplicate active identity is refused before any slot is taken.
    for (const video_decoder_slave_slot& s : d->slaves) {
        if (s.active && s.framework == framework && s.object == object) {
            zq_printf("video decoder %s adding duplicate slave peer %L64x/%L64x\n", d->name, framework, object);
            return false;
        }
    }
    for (video_decoder_slave_slot& s : d->slaves) {
        if (!s.active) {
            // The slot is zeroed so that status, report time and hashes from an earlier slave do
            // not carry over.
            memset(&s, 0, sizeof s);
            s.active = true;
            s.framework = framework;
            s.object = object;
            return true;
        }
    }
    zq_printf("video decoder %s slave peer %L64x/%L64x refused, %d slaves already\n", d->name, framework, object,
              VIDEO_DECODER_MAX_SLAVES);
    return false;
}

bool video_decoder_remove_slave_peer(video_decoder_t* d, uint64_t framework, uint64_t object)
{
    check(d);
    for (video_decoder_slave_slot& s : d->slaves) {
        if (s.active && s.framework == framework && s.object == object) {
            // The zeroed slot is free again and no longer counts for sync, flags or aggregates.
            memset(&s, 0, sizeof s);
            return true;
        }
    }
    zq_printf("video decoder %s removing unknown slave peer %L64x/%L64x\n", d->name, framework, object);
    return false;
}

bool video_decoder_send_peer_message(video_decoder_t* d, const uint8_t* payload, uint32_t length, uint8_t type)
{
    check(d);
    if (d->peer_send == nullptr) {
        zq_printf("video decoder %s peer message no send callback set\n", d->name);
        return false;
    }
    if (length > VIDEO_DECODER_PEER_MAX_PAYLOAD) {
        zq_printf("video decoder %s peer message too long %u+%u/%u\n", d->name, length, VIDEO_DECODER_PEER_HEADER,
                  VIDEO_DECODER_PEER_HEADER + VIDEO_DECODER_PEER_MAX_PAYLOAD);
        return false;
    }
    // Header layout: checksum at 0, marker at 4, type at 8, payload length at 12, sender framework
    // at 16, sender object at 24; the other header bytes are zero.
    uint8_t m[VIDEO_DECODER_PEER_HEADER + VIDEO_DECODER_PEER_MAX_PAYLOAD];
    memset(m, 0, VIDEO_DECODER_PEER_HEADER);
    const uint32_t marker = VIDEO_DECODER_PEER_MARKER;
    memcpy(m + 4, &marker, 4);
    m[8] = type;
    memcpy(m + 12, &length, 4);
    memcpy(m + 16, &d->own_framework, 8);
    memcpy(m + 24, &d->own_object, 8);
    if (length != 0)
        memcpy(m + VIDEO_DECODER_PEER_HEADER, payload, length);
    // The checksum covers everything after itself, header and payload, so it is computed only
    // after all of them are written.
    const uint32_t checksum = hash_of(m + 4, VIDEO_DECODER_PEER_HEADER - 4 + length);
    memcpy(m, &checksum, 4);
    // Sent to the master identity set by video_decoder_set_peer_config.
    d->peer_send(d->peer_send_context, d->master_framework, d->master_object, m,
                 int(length + VIDEO_DECODER_PEER_HEADER));
    return true;
}

void video_decoder_send_slave_peer_report(video_decoder_t* d)
{
    check(d);
    if (d->peer_mode != sync_slave)
        return;
    uint8_t status[VIDEO_DECODER_SLAVE_STATUS];
    build_status(d, status);
    const uint64_t now = now_ms(d);
    // Sends when nothing has gone out yet, when the status differs from the last one built, or
    // when more than 500 ms have passed since the last successful send.
    if (d->status_sent_ms == 0 || memcmp(status, d->status_sent, sizeof status) != 0 ||
        now - d->status_sent_ms > 500) {
        if (video_decoder_send_peer_message(d, status, sizeof status, 1))
            d->status_sent_ms = now;
    }
    // Stored even if the send failed, so a changed status that failed to send goes out again only
    // when the 500 ms repeat comes due.
    memcpy(d->status_sent, status, sizeof status);
}

void video_decoder_check_slave_peers(video_decoder_t* d)
{
    check(d);
    if (d->peer_mode != sync_master)
        return;
    const uint64_t now = now_ms(d);
    for (video_decoder_slave_slot& s : d->slaves) {
        if (!reported(s))
            continue;
        const uint32_t age = uint32_t(now - s.report_ms);
        // After 5000 ms or more without a report, the status and report time are cleared; the
        // slave stays active but counts for nothing until it reports again.
        if (age > 4999) {
            zq_printf("video decoder %s no report from peer %L64x/%L64x for %dms\n", d->name, s.framework, s.object,
                      int(age));
            memset(s.status, 0, sizeof s.status);
            s.report_ms = 0;
        }
    }
}

void video_decoder_process_peer_message(video_decoder_t* d, const uint8_t* bytes, int length)
{
    if (d == nullptr || bytes == nullptr || length <= 0)
        return;
    check(d);
    uint32_t at = 0;
    const uint32_t total = uint32_t(length);
    // bytes may hold several messages back to back. A bad one ends processing, dropping itself and
    // those after it, while earlier ones stay applied.
    while (at < total) {
        const uint8_t* m = bytes + at;
        const uint32_t left = total - at;
        if (left < VIDEO_DECODER_PEER_HEADER) {
            zq_printf("video decoder %s peer message header too short\n", d->name);
            return;
        }
        uint32_t checksum, marker, payload_length;
        uint64_t framework, object;
        memcpy(&checksum, m, 4);
        memcpy(&marker, m + 4, 4);
        memcpy(&payload_length, m + 12, 4);
        memcpy(&framework, m + 16, 8);
        memcpy(&object, m + 24, 8);
        const uint8_t type = m[8];
        if (marker != VIDEO_DECODER_PEER_MARKER) {
            zq_printf("video decoder %s peer message header bad marker %x/%x\n", d->name, marker,
                      VIDEO_DECODER_PEER_MARKER);
            return;
        }
        // left is at least a header here, so the subtraction cannot underflow.
        if (payload_length > left - VIDEO_DECODER_PEER_HEADER) {
            zq_printf("video decoder %s peer message payload too short %u/%u\n", d->name, payload_length,
                      left - VIDEO_DECODER_PEER_HEADER);
            return;
        }
        const uint32_t computed = hash_of(m + 4, VIDEO_DECODER_PEER_HEADER - 4 + payload_length);
        if (computed != checksum) {
            zq_printf("video decoder %s peer message bad checksum %u/%u\n", d->name, computed, checksum);
            return;
        }
        // A slave accepts no messages and logs only those from its own master.
        if (d->peer_mode == sync_slave) {
            if (framework == d->master_framework && object == d->master_object)
                zq_printf("video decoder %s peer message unknown type %u\n", d->name, uint32_t(type));
            return;
        }
        if (d->peer_mode != sync_master) {
            zq_printf("video decoder %s peer message received when standalone\n", d->name);
            return;
        }
        video_decoder_slave_slot* slot = nullptr;
        for (video_decoder_slave_slot& s : d->slaves)
            if (s.active && s.framework == framework && s.object == object)
                slot = &s;
        // Messages from unknown or removed slaves are ignored without a log.
        if (slot == nullptr)
            return;
        if (type != 1) {
            zq_printf("video decoder %s peer message unknown type %u\n", d->name, uint32_t(type));
            return;
        }
        if (payload_length != VIDEO_DECODER_SLAVE_STATUS) {
            zq_printf("video decoder %s slave status message bad length %u/%u\n", d->name, payload_length,
                      VIDEO_DECODER_SLAVE_STATUS);
            return;
        }
        const uint8_t* payload = m + VIDEO_DECODER_PEER_HEADER;
        // A pane count beyond the record's 32 entries would have the merge
        // read past them: such a status is dropped whole.
        if (payload[kLpuOffset + 1] > LPU_MAX_ENTRIES) {
            zq_printf("video decoder %s slave status bad pane count %u/%u\n", d->name, uint32_t(payload[kLpuOffset + 1]),
                      uint32_t(LPU_MAX_ENTRIES));
            return;
        }
        memcpy(slot->status, payload, VIDEO_DECODER_SLAVE_STATUS);
        // 0 marks a slave as unreported, so a clock reading of 0 is stored as 1.
        slot->report_ms = now_ms(d);
        if (slot->report_ms == 0)
            slot->report_ms = 1;
        // Hashes of both regions feed the hash-change checks below.
        slot->lpu_hash = hash_of(slot->status + kLpuOffset, sizeof(layout_pane_usage_t));
        slot->usage_hash = hash_of(slot->status + kUsageOffset, sizeof(zq_media_control_decoder_usage_info_v3));
        // A status is the only payload accepted, so each step is a header plus a status.
        at += VIDEO_DECODER_PEER_HEADER + VIDEO_DECODER_SLAVE_STATUS;
    }
}

uint32_t video_decoder_get_active_slave_count(video_decoder_t* d)
{
    check(d);
    if (d->peer_mode != sync_master)
        return 0;
    uint32_t n = 0;
    for (const video_decoder_slave_slot& s : d->slaves)
        n += s.active ? 1 : 0;
    return n;
}

uint32_t video_decoder_get_peer_media_control_flag_limit(video_decoder_t* d)
{
    check(d);
    if (d->peer_mode != sync_master)
        return 0xFFFFFFFFu;
    // ANDs the masked ideal flags of every consuming, reporting slave: slaves reporting 0x3 and
    // 0x1 give 0x1. Bits outside the mask are cleared whenever any slave counts; with none, all
    // bits are allowed.
    uint32_t limit = 0xFFFFFFFFu;
    bool any = false;
    for (const video_decoder_slave_slot& s : d->slaves) {
        if (!slave_consuming_reported(&s))
            continue;
        uint32_t flags;
        memcpy(&flags, s.status + 20, 4);
        limit &= flags & 0xF000F603u;
        any = true;
    }
    return any ? limit : 0xFFFFFFFFu;
}

bool video_decoder_check_for_slave_lpu_hash_change(video_decoder_t* d)
{
    check(d);
    if (d->peer_mode != sync_master)
        return false;
    bool changed = false;
    // Marks each changed hash as seen, so a change is reported once and a second call without a
    // new report returns false. Slaves that are not consuming keep their unmarked hash until they
    // report as consuming.
    for (video_decoder_slave_slot& s : d->slaves) {
        if (slave_consuming_reported(&s) && s.lpu_hash != s.lpu_hash_seen) {
            s.lpu_hash_seen = s.lpu_hash;
            changed = true;
        }
    }
    return changed;
}

bool video_decoder_check_for_slave_usage_hint_hash_change(video_decoder_t* d)
{
    check(d);
    if (d->peer_mode != sync_master)
        return false;
    bool changed = false;
    for (video_decoder_slave_slot& s : d->slaves) {
        if (slave_consuming_reported(&s) && s.usage_hash != s.usage_hash_seen) {
            s.usage_hash_seen = s.usage_hash;
            changed = true;
        }
    }
    return changed;
}

void video_decoder_update_aggregated_lpu(video_decoder_t* d)
{
    check(d);
    // Starts from this decoder's own pane usage and, on a master, combines each consuming,
    // reporting slave into it; the hash lets callers spot a change.
    d->lpu_aggregate = d->lpu;
    if (d->peer_mode == sync_master) {
        for (const video_decoder_slave_slot& s : d->slaves) {
            if (!slave_consuming_reported(&s))
                continue;
            layout_pane_usage_t from;
            memcpy(&from, s.status + kLpuOffset, sizeof from);
            lpu_combine(&d->lpu_aggregate, &from);
        }
    }
    d->lpu_aggregate_hash = hash_of(reinterpret_cast<const uint8_t*>(&d->lpu_aggregate), sizeof d->lpu_aggregate);
}

void video_decoder_update_aggregated_usage_hint(video_decoder_t* d)
{
    check(d);
    // Starts from this decoder's own usage hint and, on a master, combines each consuming,
    // reporting slave into it; the hash lets callers spot a change.
    d->usage_aggregate = d->usage_hint;
    if (d->peer_mode == sync_master) {
        for (const video_decoder_slave_slot& s : d->slaves) {
            if (!slave_consuming_reported(&s))
                continue;
            zq_media_control_decoder_usage_info_v3 from;
            memcpy(&from, s.status + kUsageOffset, sizeof from);
            zq_media_control_combine_decoder_usage_info(&d->usage_aggregate, &from);
        }
    }
    d->usage_aggregate_hash =
        hash_of(reinterpret_cast<const uint8_t*>(&d->usage_aggregate), sizeof d->usage_aggregate);
}

// Writes one block per active slave, or an empty string when there is none, and returns the count
// that zq_text_append reported, at most size - 1.
uint32_t video_decoder_get_peer_report(video_decoder_t* d, char* buffer, uint32_t size)
{
    if (d == nullptr || buffer == nullptr || size == 0)
        return 0;
    check(d);
    buffer[0] = '\0';
    uint32_t n = 0;
    const uint64_t now = now_ms(d);
#define ADD(...)                                                     \
    do {                                                             \
        if (n < size)                                                \
            n += zq_text_append(buffer + n, size - n, __VA_ARGS__); \
    } while (0)
    // Expired slaves are listed too; their time since the last report is measured from 0.
    for (const video_decoder_slave_slot& s : d->slaves) {
        if (!s.active)
            continue;
        uint32_t flags;
        memcpy(&flags, s.status + 20, 4);
        zq_media_control_decoder_usage_info_v3 u;
        memcpy(&u, s.status + kUsageOffset, sizeof u);
        const uint8_t lpu_flags = s.status[kLpuOffset];
        ADD("SlavePeer %L64x/%L64x\n", s.framework, s.object);
        ADD("TimeSinceLastReportMs %d\n", int(now - s.report_ms));
        ADD("ConsumingStream %d\n", int(s.status[16]));
        ADD("InSync %d\n", int(s.status[17]));
        ADD("MediaControlFeatureFlagsLocalIdeal %x\n", flags);
        ADD("LpuFlags %x\n", uint32_t(lpu_flags));
        // The pane count is shown only when bit 0 of the pane usage flags is set.
        if (lpu_flags & 0x1)
            ADD("LpuNumPanes %u\n", uint32_t(s.status[kLpuOffset + 1]));
        if (u.bit_rate_valid)
            ADD("UsageHintBitrate %u\n", u.bit_rate);
        if (u.size_valid)
            ADD("UsageHintSize %ux%u\n", uint32_t(u.width), uint32_t(u.height));
    }
#undef ADD
    // n can reach size once an append fills the buffer, so the result is clamped to size - 1.
    return n < size ? n : size - 1;
}
