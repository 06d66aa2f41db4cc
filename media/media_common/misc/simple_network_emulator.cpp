// Network emulator: packets are copied into a queue at arrival with their
// due time and fate drawn at once; the media-clock run hands over what is
// due, subject to the token bucket.
#include "media/media_common/misc/simple_network_emulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"

namespace {

// The run repeats every 2 ms while enabled and every 500 ms while disabled, so a due packet can
// wait up to one period past its due time.
const uint64_t kRunEnabledUs = 2000;
const uint64_t kRunDisabledUs = 500000;

// Keeps the low 24 bits, so every modulo below works on a value in 0..16777215.
uint32_t draw(zq_rand_state* r)
{
    return zq_rand(r) & 0xFFFFFF;
}

// Sum of three draws below x / 3: a spike or gap length around x / 2.
uint32_t spread(zq_rand_state* r, uint32_t x)
{
    const uint32_t third = x / 3;
    if (third == 0)
        return 0;
    // For example, x = 300 gives three draws in 0..99 and a total in 0..297 that clusters near
    // 148.
    return draw(r) % third + draw(r) % third + draw(r) % third;
}

void run(void* context, uint64_t due_us);

// The clock calls run once at due_us. run reschedules itself at its end, so one callback chain
// lives from create until destroy cancels it.
void schedule(simple_network_emulator_t* ne, uint64_t due_us)
{
    media_clock_register_callback(ne->clock, due_us, ne, run, "ne callback");
}

// Takes ownership of p and always frees it; lost packets are dropped here without delivery. The
// delivered bytes live inside p or the temporary copy, so the callback must not keep the pointer
// after it returns.
void deliver(simple_network_emulator_t* ne, sne_packet* p)
{
    if (!p->lost) {
        if (p->corrupt && p->length > 0) {
            uint8_t* copy = static_cast<uint8_t*>(zq_calloc(p->length, "simple network emulator corrupt"));
            ZQ_FATAL_ASSERT(copy!=0);
            memcpy(copy, p->data, p->length);
            // One byte at a random offset is XORed with a value in 0..254; a value of 0 leaves the
            // packet unchanged even though it was drawn as corrupt.
            const uint32_t at = draw(&ne->run_random) % p->length;
            copy[at] ^= uint8_t(draw(&ne->run_random) % 255);
            ne->delivery(ne->user, copy, p->length, p->context, p->context_length, p->kind_name);
            zq_free(copy);
        } else {
            ne->delivery(ne->user, p->data, p->length, p->context, p->context_length, p->kind_name);
        }
    }
    zq_free(p);
}

void run(void* context, uint64_t due_us)
{
    (void)due_us;
    simple_network_emulator_t* ne = static_cast<simple_network_emulator_t*>(context);
    const uint64_t now = media_clock_millisecond(ne->clock);
    if (ne->enabled) {
        // The bucket counts bits: at 1000000 bps, 2 ms since the last run adds 2000 bits, capped
        // at bucket_size. last_run also moves while disabled, so time spent disabled is never
        // credited later.
        const int64_t grown = ne->bucket_level + int64_t(now - ne->last_run) * int64_t(ne->bandwidth) / 1000;
        ne->bucket_level = std::min(grown, ne->bucket_size);
    }
    ne->last_run = now;

    // Due packets are unlinked under the lock and handed over after it, so a
    // delivery callback may feed the emulator again.
    sne_packet* out_head = nullptr;
    sne_packet** out_tail = &out_head;
    zq_lock(&ne->lock);
    sne_packet** link = &ne->head;
    sne_packet* previous = nullptr;
    uint32_t examined = 0;
    // The queue is kept in arrival order, but due times vary with jitter and spikes. A later
    // packet that is already due therefore leaves before an earlier one that is still waiting, and
    // that is how reordering arises.
    while (*link != nullptr) {
        sne_packet* p = *link;
        ++examined;
        if (ne->debug)
            zq_printf("NE run %d\n", int(int64_t(now) - int64_t(p->due_ms)));
        if (now >= p->due_ms) {
            *link = p->next;
            // previous is the last packet kept, so it becomes the tail when the removed packet was
            // the tail, or null when no packet before it was kept.
            if (ne->tail == p)
                ne->tail = previous;
            --ne->queued;
            // A due packet is charged in full even if it overdraws the bucket. While the level is
            // negative, each due packet becomes a loss until refills bring the level back to zero
            // or more. Packets already lost cost nothing.
            if (ne->bucket_level < 0)
                p->lost = true;
            else if (!p->lost)
                ne->bucket_level -= int64_t(8) * p->length;
            p->next = nullptr;
            *out_tail = p;
            out_tail = &p->next;
        } else {
            previous = p;
            link = &p->next;
        }
        // At most reordering_depth + 1 packets are examined per run. With depth 0 only the head is
        // looked at, so packets leave at most one per run and in arrival order.
        if (examined > ne->reordering_depth)
            break;
    }
    zq_unlock(&ne->lock);
    while (out_head != nullptr) {
        sne_packet* p = out_head;
        out_head = p->next;
        deliver(ne, p);
    }
    // The next run is scheduled after the deliveries, counted from the current microsecond time,
    // so a slow callback pushes the next run back.
    schedule(ne, media_clock_microsecond(ne->clock) + (ne->enabled ? kRunEnabledUs : kRunDisabledUs));
}

// True sends the packet through the queue; false delivers it at once, untouched. The kind filter
// judges only packets flagged SNE_KIND_RTP, so other kinds pass it.
bool emulated(simple_network_emulator_t* ne, const uint8_t* data, uint32_t length, uint32_t kind, uint64_t id)
{
    if (!ne->enabled)
        return false;
    if (ne->kind_filter != 0 && (kind & SNE_KIND_RTP) != 0 && (kind & uint32_t(ne->kind_filter)) == 0)
        return false;
    if (ne->ssrc_filter) {
        if (length < 12)
            return false;
        // The SSRC is read big-endian from bytes 8 to 11, its place in the RTP header. While this
        // filter is on, shorter packets skip emulation.
        const uint32_t ssrc = uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
        if (ssrc != ne->ssrc)
            return false;
    }
    zq_lock(&ne->lock);
    // An empty id list emulates every id.
    bool listed = ne->id_count == 0;
    for (int32_t i = 0; i < ne->id_count && !listed; ++i)
        listed = ne->ids[i] == id;
    zq_unlock(&ne->lock);
    return listed;
}

int64_t number(const char* word)
{
    // Parses base 10; a null word or non-numeric text gives 0.
    return word != nullptr ? strtoll(word, nullptr, 10) : 0;
}

} // namespace

simple_network_emulator_t* simple_network_emulator_create(media_environment* environment, void* user,
                                                          simple_network_emulator_delivery_fn delivery)
{
    ensure_media_environment(&environment);
    simple_network_emulator_t* s = static_cast<simple_network_emulator_t*>(
        zq_calloc(sizeof(simple_network_emulator_t), "simple network emulator"));
    ZQ_FATAL_ASSERT(s!=0);
    s->environment = environment;
    s->clock = environment->clock;
    s->user = user;
    s->delivery = delivery;
    zq_lock_init(&s->lock, "simple network emulator");
    // The struct is zeroed, so delay, jitter, loss and corruption start at 0. The bucket holds
    // 8388608 bits, refills at 16777216 bits per second, and starts full.
    s->reordering_depth = 1000;
    s->spike_interval = 2000;
    s->bucket_size = 8388608;
    s->bucket_level = s->bucket_size;
    s->bandwidth = 16777216;
    s->last_run = media_clock_millisecond(s->clock);
    s->spike_start = s->last_run;
    // The two generators are seeded from one draw; receive draws only from receive_random and the
    // run only from run_random, so neither side advances the other's sequence.
    const uint32_t seed = zq_rand();
    zq_rand_state_init(&s->receive_random, seed | 1, seed ^ 0x9e3779b9u);
    zq_rand_state_init(&s->run_random, seed ^ 0x5bd1e995u, (seed << 1) | 1);
    // The first run is due at once, which starts the callback chain.
    schedule(s, media_clock_microsecond(s->clock));
    return s;
}

void simple_network_emulator_destroy(simple_network_emulator_t* ne)
{
    if (ne == nullptr)
        return;
    // The clock would otherwise call into freed memory.
    media_clock_callback_cancel(ne->clock, ne);
    zq_lock(&ne->lock);
    // Packets still queued are freed without delivery.
    while (ne->head != nullptr) {
        sne_packet* p = ne->head;
        ne->head = p->next;
        zq_free(p);
    }
    zq_unlock(&ne->lock);
    zq_free(ne);
}

void simple_network_emulator_receive(simple_network_emulator_t* ne, const uint8_t* data, uint32_t length,
                                     const uint8_t* context, uint32_t context_length, uint32_t kind_flags,
                                     uint64_t context_id)
{
    if (ne == nullptr)
        return;
    const char* kind_name = (kind_flags & SNE_KIND_TULN) != 0 ? "TULN_ENC_RTP" : "RTP";
    if (!emulated(ne, data, length, kind_flags, context_id)) {
        ne->delivery(ne->user, data, length, context, context_length, kind_name);
        return;
    }
    sne_packet* p = static_cast<sne_packet*>(
        zq_calloc(uint32_t(sizeof(sne_packet)) + length + context_length, "simple network emulator receive"));
    ZQ_FATAL_ASSERT(p!=0);
    p->data = reinterpret_cast<uint8_t*>(p + 1);
    p->context = p->data + length;
    p->length = length;
    p->context_length = context_length;
    if (length > 0)
        memcpy(p->data, data, length);
    if (context_length > 0)
        memcpy(p->context, context, context_length);
    zq_string_copy(p->kind_name, sizeof(p->kind_name), kind_name);

    zq_rand_state* r = &ne->receive_random;
    const uint64_t now = media_clock_millisecond(ne->clock);
    p->arrival_ms = now;
    uint64_t delay = ne->delay;
    if (ne->spike_size != 0) {
        // g is the time since the current spike began, and the extra delay shrinks as the spike
        // ages: with a 100 ms spike, a packet arriving 30 ms in gets 70 ms more.
        const uint64_t g = now - ne->spike_start;
        if (g < ne->current_spike)
            delay += ne->current_spike - g;
        // A new spike and a new gap are drawn once g passes either the interval or the last drawn
        // gap. Sizes of 2 or less give 0.
        if (g > ne->spike_interval || g > ne->next_spike_gap) {
            ne->spike_start = now;
            ne->current_spike = ne->spike_size > 2 ? spread(r, ne->spike_size) : 0;
            ne->next_spike_gap = ne->spike_interval > 2 ? spread(r, ne->spike_interval) : 0;
        }
    }
    if (ne->jitter != 0)
        delay += draw(r) % ne->jitter;
    p->due_ms = now + delay;
    // Loss is per mille, compared with draw % 1000, and loss_after_loss applies right after a
    // loss. With periodic_loss 10, every tenth emulated packet is lost regardless, and the counter
    // restarts.
    bool lost = int64_t(draw(r) % 1000) < int64_t(ne->last_lost ? ne->loss_after_loss : ne->loss);
    if (ne->periodic_loss != 0 && ++ne->periodic_counter >= ne->periodic_loss) {
        lost = true;
        ne->periodic_counter = 0;
    }
    ne->last_lost = lost;
    // A lost packet still waits in the queue until its due time and is dropped in deliver; its
    // fate is fixed at arrival.
    p->lost = lost;
    p->corrupt = draw(r) % 1000 < ne->corruption;

    zq_lock(&ne->lock);
    if (ne->queued >= SNE_MAX_QUEUED) {
        // A flood must not end the process: the packet is lost instead.
        ++ne->refused_full;
        zq_unlock(&ne->lock);
        zq_free(p);
        return;
    }
    if (ne->tail != nullptr)
        ne->tail->next = p;
    else
        ne->head = p;
    ne->tail = p;
    ++ne->queued;
    zq_unlock(&ne->lock);
}

void simple_network_emulator_enable(simple_network_emulator_t* ne, bool enable)
{
    ne->enabled = enable;
}

void simple_network_emulator_set_delay(simple_network_emulator_t* ne, uint32_t ms)
{
    ne->delay = ms;
}

void simple_network_emulator_set_jitter(simple_network_emulator_t* ne, uint32_t ms)
{
    ne->jitter = ms;
}

void simple_network_emulator_set_packet_corruption(simple_network_emulator_t* ne, uint32_t per_mille)
{
    ne->corruption = per_mille;
}

void simple_network_emulator_set_periodic_loss(simple_network_emulator_t* ne, uint32_t n)
{
    ne->periodic_loss = n;
}

void simple_network_emulator_set_reordering_depth(simple_network_emulator_t* ne, uint32_t depth)
{
    ne->reordering_depth = depth;
}

void simple_network_emulator_set_filter(simple_network_emulator_t* ne, int32_t kind_mask)
{
    ne->kind_filter = kind_mask;
}

void simple_network_emulator_set_debug(simple_network_emulator_t* ne, bool debug)
{
    ne->debug = debug;
}

void simple_network_emulator_set_packet_loss(simple_network_emulator_t* ne, int32_t loss, int32_t loss_after_loss)
{
    ne->loss = loss;
    // A loss_after_loss of 0 means the same rate as loss.
    ne->loss_after_loss = loss_after_loss != 0 ? loss_after_loss : loss;
}

void simple_network_emulator_set_bandwidth(simple_network_emulator_t* ne, int32_t bits_per_second)
{
    ne->bandwidth = bits_per_second;
    // Without an explicit buffer size, the bucket holds 200 ms of traffic: 1000000 bps gives
    // 200000 bits.
    if (!ne->buffer_size_set)
        ne->bucket_size = bits_per_second / 5;
}

void simple_network_emulator_set_buffer_size(simple_network_emulator_t* ne, int32_t bytes)
{
    // Converts bytes to bits. The flag stops later bandwidth changes from resizing the bucket.
    ne->bucket_size = int64_t(bytes) * 8;
    ne->buffer_size_set = true;
}

void simple_network_emulator_set_delay_spike(simple_network_emulator_t* ne, uint32_t spike_size, uint32_t interval)
{
    ne->spike_size = spike_size;
    // The interval is raised to at least 100 ms.
    ne->spike_interval = std::max(interval, 100u);
}

void simple_network_emulator_set_ssrc(simple_network_emulator_t* ne, bool on, uint32_t ssrc)
{
    if (ne == nullptr)
        return;
    ne->ssrc_filter = on;
    ne->ssrc = ssrc;
}

void simple_network_emulator_set_id_filter(simple_network_emulator_t* ne, const uint64_t* ids, int32_t count)
{
    zq_lock(&ne->lock);
    // count is clamped to 0..SNE_MAX_IDS, so ids may be null when count is 0.
    ne->id_count = std::clamp(count, 0, SNE_MAX_IDS);
    for (int32_t i = 0; i < ne->id_count; ++i)
        ne->ids[i] = ids[i];
    zq_unlock(&ne->lock);
}

void simple_network_emulator_id_filter_add(simple_network_emulator_t* ne, uint64_t id)
{
    zq_lock(&ne->lock);
    // There is no duplicate check, and an add at capacity is ignored.
    if (ne->id_count < SNE_MAX_IDS)
        ne->ids[ne->id_count++] = id;
    zq_unlock(&ne->lock);
}

void simple_network_emulator_id_filter_remove(simple_network_emulator_t* ne, uint64_t id)
{
    zq_lock(&ne->lock);
    for (int32_t i = 0; i < ne->id_count; ++i) {
        if (ne->ids[i] == id) {
            // Only the first match is removed, and the ids after it shift down one place.
            memmove(&ne->ids[i], &ne->ids[i + 1], sizeof(uint64_t) * size_t(ne->id_count - i - 1));
            --ne->id_count;
            break;
        }
    }
    zq_unlock(&ne->lock);
}

bool simple_network_emulator_configure(simple_network_emulator_t* ne, int word_count, const char* const* words)
{
    // words[0] is the command and words[1] its first value; values counts the words after the
    // command.
    if (ne == nullptr || words == nullptr || word_count < 2 || words[0] == nullptr || words[1] == nullptr)
        return false;
    const char* command = words[0];
    const int values = word_count - 1;
    if (strcmp(command, "packetloss") == 0) {
        const int32_t p = int32_t(number(words[1]));
        const int32_t q = values >= 2 ? int32_t(number(words[2])) : 0;
        simple_network_emulator_set_packet_loss(ne, p, q);
        return true;
    }
    if (strcmp(command, "filter") == 0) {
        const char* what = words[1];
        if (strcmp(what, "audio") == 0 || strcmp(what, "video") == 0 || strcmp(what, "all") == 0) {
            // Checking for "au" tells "audio" from "all". The values 2 and 4 match SNE_KIND_AUDIO
            // and SNE_KIND_VIDEO, and 0 ("all") turns the kind filter off.
            ne->kind_filter = what[0] == 'a' && what[1] == 'u' ? 2 : what[0] == 'v' ? 4 : 0;
            return true;
        }
        const int ids = values - 1;
        if (strcmp(what, "id") == 0) {
            uint64_t list[8];
            // Only the first 8 ids after "id" are taken.
            const int n = std::min(ids, 8);
            for (int i = 0; i < n; ++i)
                list[i] = zq_media_util_parse_unsigned(words[2 + i]);
            simple_network_emulator_set_id_filter(ne, list, n);
        } else if (strcmp(what, "+id") == 0 && ids == 1) {
            const uint64_t id = zq_media_util_parse_unsigned(words[2]);
            // Removing first keeps "+id" from listing an id twice.
            simple_network_emulator_id_filter_remove(ne, id);
            simple_network_emulator_id_filter_add(ne, id);
        } else if (strcmp(what, "-id") == 0 && ids == 1) {
            simple_network_emulator_id_filter_remove(ne, zq_media_util_parse_unsigned(words[2]));
        } else if (strcmp(what, "reset") == 0) {
            simple_network_emulator_set_id_filter(ne, nullptr, 0);
        }
        return false;
    }
    if (strcmp(command, "delayspike") == 0) {
        const uint32_t v = uint32_t(number(words[1]));
        // The spike interval defaults to 2000 ms when it is not given.
        simple_network_emulator_set_delay_spike(ne, v, values >= 2 ? uint32_t(number(words[2])) : 2000);
        return true;
    }
    // Every remaining command takes exactly one value.
    if (values != 1)
        return false;
    const int64_t v = number(words[1]);
    if (strcmp(command, "corruption") == 0)
        ne->corruption = uint32_t(v);
    else if (strcmp(command, "periodicloss") == 0)
        ne->periodic_loss = uint32_t(v);
    else if (strcmp(command, "jitter") == 0)
        ne->jitter = uint32_t(v);
    else if (strcmp(command, "reorder") == 0)
        ne->reordering_depth = uint32_t(v);
    else if (strcmp(command, "delay") == 0)
        ne->delay = uint32_t(v);
    else if (strcmp(command, "bandwidth") == 0)
        simple_network_emulator_set_bandwidth(ne, int32_t(v));
    else if (strcmp(command, "buffer") == 0)
        simple_network_emulator_set_buffer_size(ne, int32_t(v));
    else
        return false;
    return true;
}

// Returns null; the functions below ignore the handle, so null is the handle callers hold.
webrtc_bandwidth_estimator* webrtc_bandwidth_estimator_create()
{
    return nullptr;
}

void webrtc_bandwidth_estimator_destroy(webrtc_bandwidth_estimator* estimator)
{
    (void)estimator;
}

void bandwidth_estimator_update(webrtc_bandwidth_estimator* estimator, uint32_t a, uint32_t b, uint32_t c, uint64_t d,
                                uint32_t e, uint32_t f)
{
    (void)estimator;
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    (void)e;
    (void)f;
}

uint32_t get_bandwidth_estimate(webrtc_bandwidth_estimator* estimator)
{
    (void)estimator;
    // No estimate is ever produced, so the result is always 0.
    return 0;
}
