// RTP packet builder: header writing, sequence runs per layer, extension
// block, packet stamping and output, deferring, and the pacing index.
#include "media/media_common/rtp/rtp_packet_builder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "common/zq_ntp/zq_ntp.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

template <typename T>
std::atomic_ref<T> atomic(T& value)
{
    return std::atomic_ref<T>(value);
}

// put16 and put32 write big-endian, in network byte order.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An index value at or above RTP_MAX_TX_STREAM, other than RTP_BUILDER_NO_INDEX, is only
// forgotten. A valid index has its stream closed before its bit is cleared.
void release_index(rtp_packet_builder_t* pb)
{
    if (pb->tx_index == RTP_BUILDER_NO_INDEX || pb->context == nullptr)
        return;
    if (pb->tx_index < RTP_MAX_TX_STREAM) {
        rtp_pacing_deinit_index(pb->context, pb->tx_index);
        atomic(pb->context->index_in_use[pb->tx_index / 64]).fetch_and(~(uint64_t(1) << (pb->tx_index % 64)));
    }
    pb->tx_index = RTP_BUILDER_NO_INDEX;
}

// Draws a free pacing stream index; none after RTP_MAX_TX_STREAM attempts
// leaves the builder without one (its packets then bypass the pacer).
void draw_index(rtp_packet_builder_t* pb, const char* name)
{
    rtp_context_t* rtp = pb->context;
    if (rtp == nullptr)
        return;
    rtp_pacer_state* pacer = rtp_pacer_get(rtp);
    // Indices come from a shared counter that rtp_init starts at 30, taken modulo the table: the
    // first builder gets 30, the next 31, and the count reaches index 0 again after passing 4096.
    // fetch_or claims an index atomically, so only one builder sees a given bit clear.
    uint32_t first = 0;
    for (uint32_t attempt = 0; attempt < RTP_MAX_TX_STREAM; ++attempt) {
        const uint32_t v = atomic(rtp->next_transmit_index).fetch_add(1);
        if (attempt == 0)
            first = v;
        const uint32_t index = v % RTP_MAX_TX_STREAM;
        const uint64_t bit = uint64_t(1) << (index % 64);
        const uint64_t old = atomic(rtp->index_in_use[index / 64]).fetch_or(bit);
        if (old & bit)
            continue;
        // A clear bit whose stream is still open is logged and skipped, and the bit this call set
        // stays set.
        const rtp_pacing_stream& s = pacer->streams[index];
        if (!s.used) {
            pb->tx_index = index;
            rtp_pacing_init_index(rtp, index, name);
            return;
        }
        zq_media_logf(7, 4, "packet_builder %p re-use %x (%x %u) map[%u]=0x%16lx, new %s, old %s, bw %u\n",
                      static_cast<void*>(pb), index, first, attempt, index / 64,
                      static_cast<unsigned long>(rtp->index_in_use[index / 64]), name, s.name != nullptr ? s.name : "",
                      unsigned(s.bandwidth));
    }
}

void rebuild_extension(rtp_packet_builder_t* pb)
{
    // Elements are insertion-sorted by id, so the block lists them in ascending id order whatever
    // order they were configured in. Free entries (id 0) sort first and are skipped.
    rtp_rfc5285_element sorted[MAX_RTP_RFC5285_HEADER_EXTENSIONS];
    memcpy(sorted, pb->elements, sizeof(sorted));
    for (int i = 1; i < MAX_RTP_RFC5285_HEADER_EXTENSIONS; ++i) {
        const rtp_rfc5285_element e = sorted[i];
        int j = i - 1;
        while (j >= 0 && sorted[j].id > e.id) {
            sorted[j + 1] = sorted[j];
            --j;
        }
        sorted[j + 1] = e;
    }
    uint8_t block[MAX_RTP_RFC5285_HEADER_EXTENSIONS * 17 + 4] = {};
    uint32_t l = 0;
    for (const rtp_rfc5285_element& e : sorted) {
        if (e.id == 0 || e.length == 0)
            continue;
        // In the one-byte header the id takes the high four bits and the length minus one the low
        // four, so lengths run from 1 to 16. Ids 1 (one byte) and 3 (two bytes) give 0x10 d 0x31 d
        // d, padded with zeros to 8 bytes.
        block[l++] = uint8_t((e.id << 4) | (e.length - 1));
        memcpy(block + l, e.data, e.length);
        l += e.length;
    }
    while (l % 4 != 0)
        block[l++] = 0;
    ZQ_FATAL_ASSERT(l<=MAX_HEADER_EXTENSION_DATA_LENGTH);
    memcpy(pb->extension_data, block, l);
    pb->extension_length = uint16_t(l);
    // 0xBEDE is the RFC 5285 one-byte header profile.
    pb->extension_profile = 0xBEDE;
}

// Counts the bytes before the payload: 12 fixed, 4 per CSRC, and, with an extension, its 4-byte
// profile and length word plus the data. For example, 2 CSRCs and 8 extension bytes give 8 + 24 =
// 32.
int header_size(uint32_t csrc, uint32_t ext)
{
    return int(4 * csrc + (ext != 0 ? ext + 16 : 12));
}

void stamp(rtp_packet_builder_t* pb, rtp_packet_t* p)
{
    // Ids are cut to 16 bits; a builder without an index is handled by the check at the end.
    p->pacing_stream_id = uint16_t(pb->tx_index);
    // The pacer recomputes a stream's cost whenever this value differs from the previous packet's.
    p->pacing_bandwidth = pb->pacing_allowed ? uint16_t(pb->pacing_bandwidth) : RTP_BUILDER_UNPACED_BANDWIDTH;
    p->flow_id = pb->flow_id;
    zq_string_copy(p->dispatch_prefix, sizeof(p->dispatch_prefix), pb->dispatch_prefix);
    // Flags are only added here, never cleared, so the bits set by the header parse survive.
    p->flags |= pb->packet_flags;
    if (pb->is_audio)
        p->flags |= RTP_PACKET_IS_AUDIO;
    if (pb->is_video)
        p->flags |= RTP_PACKET_IS_VIDEO;
    if (pb->trace)
        p->flags |= RTP_PACKET_TRACE;
    if (pb->layer != 0)
        p->flags |= RTP_PACKET_UPPER_LAYER;
    if (!pb->pacing_allowed)
        p->flags |= RTP_PACKET_NO_PACING;
    // Without a pacing index the packet must not reach the pacer.
    if (pb->tx_index >= RTP_MAX_TX_STREAM && !(pb->packet_flags & (RTP_PACKET_FLOW_ID | RTP_PACKET_DISPATCH_PREFIX)))
        p->flags |= RTP_PACKET_NO_PACING;
}

void deliver(rtp_packet_builder_t* pb, rtp_packet_t* p)
{
    // While deferring, each packet is kept with its own reference in an array that starts at 16
    // entries and then doubles. Otherwise the output callback gets no reference of its own, so it
    // must take one to keep the packet past the call.
    if (pb->deferring) {
        if (pb->deferred_count == pb->deferred_capacity) {
            const int32_t capacity = std::max(16, 2 * pb->deferred_count);
            rtp_packet_t** temp = static_cast<rtp_packet_t**>(
                media_block_alloc(pb->allocator, uint32_t(sizeof(rtp_packet_t*)) * uint32_t(capacity), nullptr));
            ZQ_FATAL_ASSERT(temp);
            if (pb->deferred_count > 0)
                memcpy(temp, pb->deferred_packets, sizeof(rtp_packet_t*) * size_t(pb->deferred_count));
            if (pb->deferred_packets != nullptr)
                media_block_free(pb->allocator, pb->deferred_packets);
            pb->deferred_packets = temp;
            pb->deferred_capacity = capacity;
        }
        pb->deferred_packets[pb->deferred_count++] = rtp_packet_reference(p);
    } else if (pb->output != nullptr) {
        pb->output(pb->output_user, p);
    }
    if (pb->trace) {
        // The dump marks the end of the header with "||".
        zq_printf("TX SEQ=0x%x TS=0x%x M %d len %d hdrlen %d\n", unsigned(p->sequence_number), p->timestamp,
                  int((p->flags & RTP_PACKET_MARKER) != 0), int(p->length), int(p->header_length));
        for (int32_t i = 0; i < p->length; ++i)
            zq_printf("%s%2.2x ", i == p->header_length ? "|| " : "", unsigned(p->data[i]));
        zq_printf("\n\n");
    }
}

void set_element(rtp_packet_builder_t* pb, uint16_t id, const uint8_t* data, uint32_t length)
{
    rtp_packet_builder_configure_rfc5285_header_extension(pb, id, data, length);
}

} // namespace

rtp_packet_builder_t* rtp_packet_builder_create(media_environment* environment, const char* name)
{
    ensure_media_environment(&environment);
    void* block = media_block_alloc(environment->block_allocator, sizeof(rtp_packet_builder_t), nullptr);
    if (block == nullptr)
        return nullptr;
    memset(block, 0, sizeof(rtp_packet_builder_t));
    rtp_packet_builder_t* pb = static_cast<rtp_packet_builder_t*>(block);
    pb->environment = environment;
    pb->allocator = environment->block_allocator;
    pb->context = environment->rtp;
    // The SSRC and each layer's starting sequence number are random, with bit 14 cleared in the
    // sequence numbers. The defaults are 512-byte packets paced at 10000 kbit/s, and a pacing
    // index is drawn at once.
    pb->ssrc = zq_rand();
    for (uint16_t& s : pb->sequence)
        s = uint16_t(zq_rand() & ~0x4000u);
    pb->max_size = 512;
    pb->pacing_allowed = true;
    pb->pacing_bandwidth = 10000;
    pb->tx_index = RTP_BUILDER_NO_INDEX;
    pb->name = name != nullptr ? name : "";
    draw_index(pb, pb->name);
    return pb;
}

void rtp_packet_builder_destroy(rtp_packet_builder_t* pb)
{
    if (pb == nullptr)
        return;
    // The open packet, the deferred packets and their array are all freed before the pacing index
    // is released.
    rtp_packet_safe_destroy(&pb->pkt);
    for (int32_t i = 0; i < pb->deferred_count; ++i) {
        ZQ_FATAL_ASSERT(pb->deferred_packets[i]);
        rtp_packet_destroy(pb->deferred_packets[i]);
    }
    if (pb->deferred_packets != nullptr)
        media_block_free(pb->allocator, pb->deferred_packets);
    if (pb->tx_index != RTP_BUILDER_NO_INDEX && pb->tx_index >= RTP_MAX_TX_STREAM)
        zq_media_logf(7, 4, "packet_builder %p deinit with invalid index %u\n", static_cast<void*>(pb), pb->tx_index);
    release_index(pb);
    media_block_free(pb->allocator, pb);
}

void rtp_packet_builder_set_parent(rtp_packet_builder_t* pb, rtp_tx* parent)
{
    if (pb != nullptr)
        pb->parent = parent;
}

void rtp_packet_builder_set_output_callback(rtp_packet_builder_t* pb, void* user, rtp_output_callback_t callback)
{
    ZQ_FATAL_ASSERT(pb!=0);
    pb->output_user = user;
    pb->output = callback;
}

void rtp_packet_builder_set_payload_type(rtp_packet_builder_t* pb, int payload_type)
{
    pb->payload_type = uint8_t(payload_type);
}

int rtp_packet_builder_get_payload_type(rtp_packet_builder_t* pb)
{
    ZQ_FATAL_ASSERT(pb!=0);
    return pb->payload_type;
}

void rtp_packet_builder_set_max_size(rtp_packet_builder_t* pb, int size)
{
    ZQ_FATAL_ASSERT(pb!=0);
    // Fatal while a packet is open, because its size was fixed when it was opened.
    ZQ_FATAL_ASSERT(pb->pkt==0);
    pb->max_size = uint32_t(size);
}

void rtp_packet_builder_set_ssrc(rtp_packet_builder_t* pb, uint32_t ssrc)
{
    ZQ_FATAL_ASSERT(pb!=0);
    ZQ_FATAL_ASSERT(pb->pkt==0);
    pb->ssrc = ssrc;
}

uint32_t rtp_packet_builder_get_ssrc(rtp_packet_builder_t* pb)
{
    ZQ_FATAL_ASSERT(pb!=0);
    return pb->ssrc;
}

void rtp_packet_builder_set_sequence_number(rtp_packet_builder_t* pb, uint32_t sequence)
{
    ZQ_FATAL_ASSERT(pb!=0);
    // Only layer 0's sequence number is set.
    pb->sequence[0] = uint16_t(sequence);
}

void rtp_packet_builder_set_timestamp(rtp_packet_builder_t* pb, uint32_t ts, uint64_t ntp)
{
    if (ntp == 0)
        ntp = media_clock_ntp(pb->environment->clock);
    // The timestamp may change only between packets. extended_timestamp adds the signed 32-bit
    // difference, so it keeps counting across wraps: going from 0xFFFFFFF0 to 0x10 adds 32.
    ZQ_FATAL_ASSERT((pb->pkt==0) || (pb->timestamp==ts));
    pb->extended_timestamp += uint64_t(int64_t(int32_t(ts - pb->previous_timestamp)));
    pb->timestamp = ts;
    pb->previous_timestamp = ts;
    pb->ntp_capture_time = ntp;
}

uint32_t rtp_packet_builder_get_timestamp(rtp_packet_builder_t* pb)
{
    ZQ_FATAL_ASSERT(pb!=0);
    return pb->timestamp;
}

void rtp_packet_builder_set_csrc(rtp_packet_builder_t* pb, uint32_t num_csrc, const uint32_t* list)
{
    ZQ_FATAL_ASSERT(num_csrc<=MAX_CSRC);
    // More than MAX_CSRC entries is fatal; the list applies to packets opened afterwards.
    if (num_csrc > 0)
        memcpy(pb->csrc, list, sizeof(uint32_t) * num_csrc);
    pb->csrc_count = uint16_t(num_csrc);
}

void rtp_packet_builder_set_layer(rtp_packet_builder_t* pb, int layer)
{
    // Clamped to 0 through RTP_BUILDER_LAYERS - 1. With multiple SSRCs the layer picks the
    // sequence counter and is added to the SSRC.
    if (pb != nullptr)
        pb->layer = uint16_t(std::clamp(layer, 0, RTP_BUILDER_LAYERS - 1));
}

void rtp_packet_builder_set_multiple_ssrc(rtp_packet_builder_t* pb, bool on)
{
    if (pb != nullptr)
        pb->multiple_ssrc = on;
}

void rtp_packet_builder_reserve_trailing_bytes(rtp_packet_builder_t* pb, int n)
{
    if (pb != nullptr)
        pb->reserved_trailing_bytes = uint32_t(n);
}

void rtp_packet_builder_reduce_target_payload_size(rtp_packet_builder_t* pb, int n)
{
    if (pb != nullptr)
        pb->target_reduction = uint32_t(n);
}

void rtp_packet_builder_add_prefix(rtp_packet_builder_t* pb, int8_t n)
{
    // Accumulates: each call adds to the prefix bytes already counted in the size sums.
    pb->prefix_bytes = int8_t(pb->prefix_bytes + n);
}

void rtp_packet_builder_set_suffix(rtp_packet_builder_t* pb, int index, uint8_t value)
{
    ZQ_FATAL_ASSERT(index>=0 && index<RTP_SUFFIX_NUM);
    // suffix_total keeps the sum of the entries by adding the change, so replacing a 4 with a 10
    // adds 6.
    pb->suffix_total = uint8_t(pb->suffix_total + value - pb->suffix[index]);
    pb->suffix[index] = value;
}

void rtp_packet_builder_set_is_audio(rtp_packet_builder_t* pb, bool on)
{
    pb->is_audio = on;
}

void rtp_packet_builder_set_is_video(rtp_packet_builder_t* pb, bool on)
{
    pb->is_video = on;
}

void rtp_packet_builder_set_trace(rtp_packet_builder_t* pb, bool on)
{
    pb->trace = on;
}

void rtp_packet_builder_set_latency_tolerant(rtp_packet_builder_t* pb, bool on)
{
    if (pb == nullptr)
        return;
    // Tolerant packets may run further ahead of the wheel before the pacer cuts their advance.
    pb->packet_flags = on ? (pb->packet_flags | RTP_PACKET_LATENCY_TOLERANT) : (pb->packet_flags & ~RTP_PACKET_LATENCY_TOLERANT);
}

void rtp_packet_builder_set_inter_frame_spacing(rtp_packet_builder_t* pb, int ms)
{
    if (pb == nullptr)
        return;
    // The flag goes on every packet, but the milliseconds reach the pacer only while the builder
    // holds an index.
    if (ms != 0)
        pb->packet_flags |= RTP_PACKET_INTER_FRAME_SPACING;
    else
        pb->packet_flags &= ~RTP_PACKET_INTER_FRAME_SPACING;
    if (pb->context != nullptr && pb->tx_index < RTP_MAX_TX_STREAM)
        rtp_pacing_set_inter_frame_spacing(pb->context, pb->tx_index, ms);
}

void rtp_packet_builder_set_tx_pacing_bandwidth(rtp_packet_builder_t* pb, uint32_t bits_per_second)
{
    ZQ_FATAL_ASSERT(pb!=0);
    // Rounds to the nearest kbit/s (1499500 bit/s becomes 1500) and stops
    // rtp_packet_builder_set_tx_bandwidth from changing the pacing rate afterwards.
    pb->pacing_bandwidth_fixed = true;
    pb->pacing_bandwidth = uint32_t((uint64_t(bits_per_second) + 500) / 1000);
}

uint32_t rtp_packet_builder_get_tx_pacing_bandwidth(rtp_packet_builder_t* pb)
{
    return pb != nullptr ? pb->pacing_bandwidth * 1000 : 0;
}

void rtp_packet_builder_set_tx_pacing_allowed(rtp_packet_builder_t* pb, bool allowed)
{
    ZQ_FATAL_ASSERT(pb!=0);
    pb->pacing_allowed = allowed;
}

void rtp_packet_builder_set_tx_bandwidth(rtp_packet_builder_t* pb, uint32_t bits_per_second)
{
    ZQ_FATAL_ASSERT(pb!=0);
    pb->tx_bandwidth = bits_per_second;
    // The pacing rate follows the send bandwidth, with the same rounding, until a pacing bandwidth
    // is fixed.
    if (!pb->pacing_bandwidth_fixed)
        pb->pacing_bandwidth = uint32_t((uint64_t(bits_per_second) + 500) / 1000);
}

uint32_t rtp_packet_builder_get_tx_bandwidth(rtp_packet_builder_t* pb)
{
    return pb != nullptr ? pb->tx_bandwidth : 0;
}

void rtp_packet_builder_set_lipsync_uncompensated_delay(rtp_packet_builder_t* pb, int64_t ntp)
{
    pb->uncompensated_delay = uint64_t(ntp);
}

void rtp_packet_builder_set_lipsync_uncompensated_delay_ms(rtp_packet_builder_t* pb, float ms)
{
    pb->uncompensated_delay = uint64_t(zq_ms_to_ntp(double(ms)));
}

void rtp_packet_builder_get_lipsync(rtp_packet_builder_t* pb, uint32_t* ts, uint64_t* ntp)
{
    if (ts != nullptr)
        *ts = pb->timestamp;
    if (ntp != nullptr)
        *ntp = pb->ntp_capture_time + pb->uncompensated_delay;
}

uint32_t rtp_packet_builder_get_tx_index(rtp_packet_builder_t* pb)
{
    return pb->tx_index;
}

void rtp_packet_builder_set_latency_trace(rtp_packet_builder_t* pb, latency_trace* trace)
{
    (void)pb;
    (void)trace;
}

uint32_t rtp_packet_builder_get_and_clear_extra_sent_bytes(rtp_packet_builder_t* pb)
{
    // Reads and zeroes in one atomic step, so bytes accrued on another thread in between are not
    // lost.
    return atomic(pb->extra_sent_bytes).exchange(0);
}

void rtp_packet_builder_accrue_extra_sent_bytes(rtp_packet_builder_t* pb, int n)
{
    if (pb != nullptr)
        atomic(pb->extra_sent_bytes).fetch_add(uint32_t(n));
}

void rtp_packet_builder_set_flow_id(rtp_packet_builder_t* pb, bool on, uint64_t id)
{
    if (pb == nullptr)
        return;
    pb->flow_id = id;
    // A flow id gives up the pacing index; turning it off draws a new index if the builder has
    // none. The id is stored either way.
    if (on) {
        pb->packet_flags |= RTP_PACKET_FLOW_ID;
        release_index(pb);
    } else {
        pb->packet_flags &= ~RTP_PACKET_FLOW_ID;
        if (pb->tx_index == RTP_BUILDER_NO_INDEX)
            draw_index(pb, "flow id");
    }
}

void rtp_packet_builder_set_dispatch_prefix(rtp_packet_builder_t* pb, bool on, const char* prefix)
{
    if (pb == nullptr)
        return;
    zq_string_copy(pb->dispatch_prefix, sizeof(pb->dispatch_prefix), prefix != nullptr ? prefix : "");
    // Follows the same index rule as the flow id.
    if (on) {
        pb->packet_flags |= RTP_PACKET_DISPATCH_PREFIX;
        release_index(pb);
    } else {
        pb->packet_flags &= ~RTP_PACKET_DISPATCH_PREFIX;
        if (pb->tx_index == RTP_BUILDER_NO_INDEX)
            draw_index(pb, "dispatch prefix");
    }
}

void rtp_packet_builder_set_send_empty_packets(rtp_packet_builder_t* pb, bool on)
{
    if (pb != nullptr)
        pb->send_empty_packets = on;
}

// Data of 1 to 16 bytes sets or replaces an element, and length 0 removes it. A new id takes the
// first free entry, and it is fatal when none is left. The block is rebuilt each time, but an open
// packet keeps the copy it was opened with.
void rtp_packet_builder_configure_rfc5285_header_extension(rtp_packet_builder_t* pb, uint16_t ID, const uint8_t* data,
                                                           uint32_t data_length)
{
    ZQ_FATAL_ASSERT(ID<=RTP_EXTENSION_ID_LIMIT);
    ZQ_FATAL_ASSERT(data_length<=16);
    if (ID == 0)
        return;  // id 0 marks a free entry
    int index = 0;
    for (; index < MAX_RTP_RFC5285_HEADER_EXTENSIONS; ++index)
        if (pb->elements[index].id == ID)
            break;
    if (index < MAX_RTP_RFC5285_HEADER_EXTENSIONS) {
        if (data_length == 0) {
            pb->elements[index] = rtp_rfc5285_element{};
        } else {
            memcpy(pb->elements[index].data, data, data_length);
            pb->elements[index].length = uint8_t(data_length);
        }
    } else {
        if (data_length == 0)
            return;
        for (index = 0; index < MAX_RTP_RFC5285_HEADER_EXTENSIONS; ++index)
            if (pb->elements[index].id == 0)
                break;
        ZQ_FATAL_ASSERT(index!=MAX_RTP_RFC5285_HEADER_EXTENSIONS);
        pb->elements[index].id = uint8_t(ID);
        pb->elements[index].length = uint8_t(data_length);
        memcpy(pb->elements[index].data, data, data_length);
    }
    rebuild_extension(pb);
}

void rtp_packet_builder_get_rfc5285_header_extension(rtp_packet_builder_t* pb, uint16_t ID, uint8_t* out,
                                                     uint32_t& length)
{
    ZQ_FATAL_ASSERT(ID<=RTP_EXTENSION_ID_LIMIT);
    for (const rtp_rfc5285_element& e : pb->elements) {
        if (ID != 0 && e.id == ID) {
            // Copies at most the caller's length but reports the element's full length, so a
            // result larger than the buffer shows truncation. Reports 0 when the id is absent or
            // 0.
            const uint32_t n = std::min<uint32_t>(length, e.length);
            memcpy(out, e.data, n);
            length = e.length;
            return;
        }
    }
    length = 0;
}

void rtp_packet_builder_configure_frame_marking_identifier(rtp_packet_builder_t* pb, uint16_t id)
{
    pb->frame_marking_id = id;
}

void rtp_packet_builder_configure_cascade_frame_marking_identifier(rtp_packet_builder_t* pb, uint16_t id)
{
    pb->cascade_frame_marking_id = id;
}

void rtp_packet_builder_configure_frame_marking(rtp_packet_builder_t* pb, const rtp_frame_marking_info* info)
{
    // Nothing is written until an element id has been configured.
    if (pb->frame_marking_id == 0 || info == nullptr)
        return;
    uint8_t e[3];
    e[0] = uint8_t((info->start_of_frame ? 0x80 : 0) | (info->end_of_frame ? 0x40 : 0) |
                   (info->independent ? 0x20 : 0) | (info->discardable ? 0x10 : 0) |
                   (info->start_of_frame ? 0x08 : 0) | (info->temporal_id & 7));
    e[1] = info->layer_bytes[0];
    e[2] = info->layer_bytes[1];
    set_element(pb, pb->frame_marking_id, e, 3);
}

void rtp_packet_builder_set_cascade_frame_marking_params(rtp_packet_builder_t* pb, bool first, bool intra, bool third)
{
    if (pb->cascade_frame_marking_id == 0)
        return;
    pb->cascade_first = first;
    pb->switching_point_pending = false;
    pb->cascade_intra_value = 0;
    if (intra) {
        pb->switching_point_pending = true;
        pb->cascade_intra_value = 1;
    }
    pb->cascade_third = third;
    // The layer goes in bits 3 and 4: layer 1 with first and intra set gives 0x80|0x40|0x08|0x01 =
    // 0xC9.
    const uint8_t e = uint8_t(((pb->layer * 8) & 0x18) | (first ? 0x80 : 0) | (intra ? 0x40 : 0) |
                              (third ? 0x20 : 0) | (intra ? 0x01 : 0));
    set_element(pb, pb->cascade_frame_marking_id, &e, 1);
}

void rtp_packet_builder_reset_cascade_frame_marking_switching_point(rtp_packet_builder_t* pb)
{
    if (pb->cascade_frame_marking_id == 0 || !pb->switching_point_pending)
        return;
    pb->switching_point_pending = false;
    // Rewrites the element without bit 0x40 and keeps the rest, so 0xC9 becomes 0x89. This happens
    // once per intra setting.
    const uint8_t e = uint8_t(((pb->layer << 3) & 0x18) | (pb->cascade_intra_value & 7) |
                              (pb->cascade_third ? 0x20 : 0) | (pb->cascade_first ? 0x80 : 0));
    set_element(pb, pb->cascade_frame_marking_id, &e, 1);
}

void rtp_packet_builder_start_deferring_packets(rtp_packet_builder_t* pb)
{
    pb->deferring = true;
}

void rtp_packet_builder_stop_deferring_packets_and_flush(rtp_packet_builder_t* pb)
{
    // Flushes in arrival order, dropping each deferred reference after its output call, then frees
    // the array.
    pb->deferring = false;
    for (int32_t i = 0; i < pb->deferred_count; ++i) {
        ZQ_FATAL_ASSERT(pb->deferred_packets[i]);
        if (pb->output != nullptr)
            pb->output(pb->output_user, pb->deferred_packets[i]);
        rtp_packet_destroy(pb->deferred_packets[i]);
    }
    if (pb->deferred_packets != nullptr)
        media_block_free(pb->allocator, pb->deferred_packets);
    pb->deferred_packets = nullptr;
    pb->deferred_count = 0;
    pb->deferred_capacity = 0;
}

void rtp_packet_builder_patch_deferred_packet(rtp_packet_builder_t* pb, const uint8_t* key, int key_length, int offset,
                                              uint8_t value)
{
    if (!pb->deferring || pb->deferred_count == 0)
        return;
    ZQ_FATAL_ASSERT(pb->deferred_packets[0]);
    ZQ_FATAL_ASSERT(key && key_length>0);
    rtp_packet_t* p = pb->deferred_packets[0];
    // Searches only the first deferred packet, from the end of its header. Only the first match is
    // patched, at match plus offset, when that position lies inside the packet.
    if (p->length < p->header_length + key_length)
        return;
    for (int32_t m = p->header_length; m + key_length <= p->length; ++m) {
        if (memcmp(p->data + m, key, size_t(key_length)) == 0) {
            const int64_t at = int64_t(m) + offset;
            if (at >= 0 && at < p->length)
                p->data[at] = value;
            return;
        }
    }
}

void rtp_packet_builder_patch_deferred_packet(rtp_packet_builder_t* pb, int offset, const uint8_t* patch_value,
                                              int patch_length)
{
    if (!pb->deferring || pb->deferred_count == 0)
        return;
    ZQ_FATAL_ASSERT(pb->deferred_packets[0]);
    ZQ_FATAL_ASSERT(patch_value && patch_length>0);
    rtp_packet_t* p = pb->deferred_packets[0];
    // Writes only when the whole patch fits in the first deferred packet after its header.
    if (offset >= 0 && int64_t(p->header_length) + offset + patch_length <= p->length)
        memcpy(p->data + p->header_length + offset, patch_value, size_t(patch_length));
}

uint8_t* rtp_packet_data(rtp_packet_builder_t* pb, int length)
{
    // The first call opens a packet and copies the header, CSRCs and extension now, so later
    // changes to them apply only to the next packet.
    if (pb->pkt == nullptr) {
        pb->open_csrc_count = pb->csrc_count;
        pb->open_extension_length = pb->extension_length;
        pb->write_position = 0;
        // Capacity is max_size, or the whole need when a request is larger: max_size 512, no CSRC
        // or extension and a length of 1000 give 12 + 1000 = 1012. A further 32 bytes are
        // allocated beyond that.
        uint32_t c = pb->max_size;
        if (length != 0) {
            const int64_t need = int64_t(header_size(pb->csrc_count, pb->extension_length)) + pb->prefix_bytes +
                                 pb->suffix_total + length;
            c = uint32_t(std::max<int64_t>(c, need));
        }
        rtp_packet_t* p = rtp_packet_create_empty_packet(pb->context, int32_t(c + 32));
        ZQ_FATAL_ASSERT(p!=0);
        p->x_timestamp = pb->extended_timestamp;
        pb->pkt = p;
        uint8_t* d = p->data;
        const uint16_t layer = pb->multiple_ssrc ? pb->layer : 0;
        // Byte 0 is version 2 plus the CSRC count; the marker bit is left for rtp_packet_end.
        d[0] = uint8_t(0x80 | pb->open_csrc_count);
        d[1] = pb->payload_type;
        put16(d + 2, pb->sequence[layer]);
        put32(d + 4, pb->timestamp);
        put32(d + 8, pb->ssrc + (pb->multiple_ssrc ? pb->layer : 0));
        int32_t at = 12;
        for (uint16_t i = 0; i < pb->open_csrc_count; ++i, at += 4)
            put32(d + at, pb->csrc[i]);
        if (pb->open_extension_length > 0) {
            // 0x10 is the extension bit. The length word counts 32-bit words, so 8 extension bytes
            // write 2.
            d[0] |= 0x10;
            p->extension_offset = uint8_t(at);
            p->extension_words = uint8_t(pb->open_extension_length / 4);
            put16(d + at, pb->extension_profile);
            put16(d + at + 2, uint32_t(pb->open_extension_length / 4));
            memcpy(d + at + 4, pb->extension_data, pb->open_extension_length);
            at += 4 + pb->open_extension_length;
        }
        pb->write_position = at;
        pb->open_header_length = at;
        pb->open_capacity = c;
    }
    // A request beyond capacity is only logged.
    if (int64_t(pb->open_capacity) < int64_t(pb->write_position) + length)
        zq_media_logf(7, 4, "rtp_packet_data length mismatch %d %d %d", int(pb->open_capacity),
                      int(pb->write_position), length);
    return pb->pkt->data + pb->write_position;
}

void rtp_packet_bytes_written(rtp_packet_builder_t* pb, int n)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    // Writing past capacity fails an assertion rather than being refused.
    pb->write_position += n;
    zq_media_assertf(pb->write_position <= int32_t(pb->open_capacity), "rtp_packet_bytes_written: overrun %d/%d",
                     int(pb->write_position), int(pb->open_capacity));
}

int rtp_packet_bytes_left(rtp_packet_builder_t* pb)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    // Gives the space left for payload while keeping the suffix and reserved trailing bytes free.
    // A negative result is logged and returned as is.
    const int left = int(pb->open_capacity) - pb->write_position - pb->suffix_total - int(pb->reserved_trailing_bytes);
    if (left < 0) {
        zq_media_logf(7, 4, "rtp_packet_bytes_left: overrun (%d %d %d %d %d)", int(pb->open_capacity),
                      int(pb->write_position), int(pb->suffix_total), int(pb->reserved_trailing_bytes), left);
        zq_printf("rtp_packet_bytes_left: overrun (%d)\n", left);
    }
    return left;
}

// Same as bytes left, less the target reduction, and with no log.
int rtp_packet_target_bytes_left(rtp_packet_builder_t* pb)
{
    return int(pb->open_capacity) - pb->write_position - pb->suffix_total - int(pb->reserved_trailing_bytes) -
           int(pb->target_reduction);
}

int rtp_packet_bytes_through(rtp_packet_builder_t* pb)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    return pb->write_position;
}

uint8_t* rtp_packet_rtp_header(rtp_packet_builder_t* pb)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    return pb->pkt->data;
}

void rtp_packet_builder_set_fec(rtp_packet_builder_t* pb, uint32_t fec)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    pb->pkt->fec_value = uint16_t(fec);
}

bool rtp_packet_builder_rewrite_rfc5285(rtp_packet_builder_t* pb, int id, const uint8_t* data, int length)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    return rtp_packet_rewrite_rfc5285(pb->pkt, id, data, length);
}

// Measured from max_size, not from an open packet's capacity: 512 with a 12-byte header and
// nothing else leaves 500.
int rtp_packet_max_allowed_payload_length(rtp_packet_builder_t* pb)
{
    return int(pb->max_size) - header_size(pb->csrc_count, pb->extension_length) - pb->prefix_bytes -
           int(pb->reserved_trailing_bytes) - pb->suffix_total;
}

int rtp_packet_target_payload_length(rtp_packet_builder_t* pb)
{
    return rtp_packet_max_allowed_payload_length(pb) - int(pb->target_reduction);
}

void rtp_packet_end(rtp_packet_builder_t* pb, bool marker, bool advance, const uint8_t* trailing, int n)
{
    ZQ_FATAL_ASSERT(pb->pkt!=0);
    rtp_packet_t* p = pb->pkt;
    // A packet with nothing past its header is dropped without advancing the sequence, unless
    // empty packets are sent.
    if (pb->write_position == pb->open_header_length && !pb->send_empty_packets) {
        rtp_packet_safe_destroy(&pb->pkt);
        return;
    }
    if (n > 0) {
        // Trailing bytes may use the 32 extra bytes, because the check is against the allocated
        // capacity.
        zq_media_assertf(pb->write_position + n <= p->capacity,
                         "RTP packet writer overrun appending trailing bytes %d/%d/%d", int(pb->write_position), n,
                         int(p->capacity));
        memcpy(p->data + pb->write_position, trailing, size_t(n));
        pb->write_position += n;
    }
    if (marker)
        p->data[1] |= 0x80;
    if (advance) {
        const uint16_t layer = pb->multiple_ssrc ? pb->layer : 0;
        // Each layer's counter wraps at 16 bits.
        pb->sequence[layer] = uint16_t(pb->sequence[layer] + 1);
    }
    p->length = pb->write_position;
    rtp_packet_process_header(p, false);
    stamp(pb, p);
    if (n > 0)
        p->trailing_bytes = uint16_t(n);
    // The builder lets go of the packet before delivery, so an output callback that builds again
    // starts a new packet. The builder's reference is dropped afterwards.
    pb->pkt = nullptr;
    deliver(pb, p);
    rtp_packet_destroy(p);
}

void rtp_packet_builder_passthrough_packet(rtp_packet_builder_t* pb, rtp_packet_t* packet)
{
    // Fatal while a packet is open. The caller's reference is neither taken nor dropped here.
    ZQ_FATAL_ASSERT(pb->pkt==0);
    rtp_packet_process_header(packet, false);
    stamp(pb, packet);
    deliver(pb, packet);
}

bool rtp_packet_builder_in_packet(rtp_packet_builder_t* pb)
{
    return pb != nullptr && pb->pkt != nullptr;
}

bool rtp_packet_builder_check_no_packet(rtp_packet_builder_t* pb)
{
    // Discards any open packet, and returns true when there was none or it held only its header.
    if (pb->pkt == nullptr)
        return true;
    const bool empty = pb->write_position == pb->open_header_length;
    rtp_packet_safe_destroy(&pb->pkt);
    return empty;
}

void rtp_packet_builder_assert_no_packet(rtp_packet_builder_t* pb)
{
    // An empty open packet is discarded; one holding payload is fatal.
    if (pb->pkt != nullptr && pb->write_position == pb->open_header_length)
        rtp_packet_safe_destroy(&pb->pkt);
    ZQ_FATAL_ASSERT(pb->pkt==0);
}

void rtp_packet_builder_abort(rtp_packet_builder_t* pb)
{
    rtp_packet_safe_destroy(&pb->pkt);
}
