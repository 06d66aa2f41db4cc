/*
 * Creates, finds and deletes the mixer's per-index entries, and holds its setters and report
 * helpers, while the per-tick work lives in mixer_run. Entries form a singly linked list headed by
 * the mixer's own entries member, with the newest entry first. mixer_get_input, mixer_get_output
 * and the RTP getters create an entry on first use, but the setters change only an entry that
 * already exists. Every list walk asserts after 10000 steps, which catches a cycle. The two report
 * functions share a caller-held cursor that advances one entry per call.
 */
#include "media/audio/mixer/mixer.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// At most 8 inputs are mixed. Mix positions below mixer_min_mix (the first 4) are never dropped as
// quiet. 20 inputs are listed when multi-stream groups exist. An input counts as quiet when it is
// more than 12 below the second-loudest level.
int mixer_max_mix = 8;
int mixer_min_mix = 4;
int mixer_cascade_max_mix = 20;
float mixer_min_max_threshold = 12.0f;
bool mixer_subtract_self = true;
// When rolling_loudest is set, mixer_run moves rolling_loudest_index through the list positions
// every 3 seconds, and reading_pass forces the entry at that position to level -0.5.
bool rolling_loudest = false;
int rolling_loudest_index = -1;
bool enable_mixer_bypass = true;

namespace {

// Maps a class index to its rate. Classes 5 to 7 are the peer classes at 8, 16 and 48 kHz,
// matching input_class_of and entry_pass in the tick.
const uint32_t kIndexToSampleRate[NUM_INDICES] = {8000, 16000, 32000, 44100, 48000, 8000, 16000, 48000};
const bool kIndexToPeer[NUM_INDICES] = {false, false, false, false, false, true, true, true};

// An allocation failure asserts rather than returning null. The entry is zeroed, then given an
// input FIFO named after the mixer and index, a packet FIFO and an audio output.
mixer_entry_t* mixer_entry_create(mixer_t* m, int index)
{
    auto* e = static_cast<mixer_entry_t*>(media_block_alloc(m->allocator, sizeof(mixer_entry_t), nullptr));
    zq_media_assertf(e != 0, "e!=0");
    memset(static_cast<void*>(e), 0, sizeof(*e));
    e->index = index;
    e->marker = MIXER_MARKER;
    char fifo_name[96];
    zq_sprintf(fifo_name, sizeof(fifo_name), "%s_input_%d", m->name, index);
    e->fifo = audio_resync_fifo_create(m->environment, 0, fifo_name, m->cache);
    e->packet_fifo = audio_packet_fifo_create(m->environment);
    e->rtp_output_end = e->packet_fifo->get_rtp_output();
    audio_output_init(&e->output);
    e->output_ordinal = -1;
    // Defaults are 8 kHz 16-bit output and level -44, the floor the tick clamps levels to.
    e->output_rate = 8000;
    e->output_sample_type = AS_S16;
    e->level = -44.0f;
    // All ones means no group. entry_pass puts an output into a group only when this differs from
    // all ones or the output is a cascade.
    e->multistream_group_index = uint32_t(-1);
    // New entries are pushed at the head, so list order, and with it list position, runs from
    // newest to oldest.
    e->next = m->entries.next;
    m->entries.next = e;
    return e;
}

mixer_entry_t* find_or_create(mixer_t* m, int index)
{
    mixer_entry_t* e = mixer_find_entry(m, index);
    // A repeated index returns the existing entry, so one index never has two entries.
    return e != nullptr ? e : mixer_entry_create(m, index);
}

void release_packets(mixer_entry_t* e)
{
    // packets is null-terminated. The walk stops at the first null or the array end and nulls each
    // slot, so a second call releases nothing.
    for (int i = 0; i < int(AUDIO_PACKET_FIFO_TAKE_ENTRIES) && e->packets[i] != nullptr; i++) {
        rtp_packet_destroy_const(e->packets[i]);
        e->packets[i] = nullptr;
    }
}

bool input_connected(mixer_t* m, mixer_entry_t* e)
{
    // In forwarding mode, connection is judged by the packet FIFO's RTP input; otherwise it is
    // judged by the resync FIFO's input. The other path's state is ignored.
    return m->pelk_forwarding ? e->packet_fifo->audio_rtp_input_connected() : audio_resync_fifo_input_connected(e->fifo);
}

} // namespace

uint32_t index_to_sample_rate(uint32_t index)
{
    zq_media_assertf(index < NUM_INDICES, "index<NUM_INDICES");
    return kIndexToSampleRate[index];
}

bool index_to_peer(uint32_t index)
{
    zq_media_assertf(index < NUM_INDICES, "index<NUM_INDICES");
    return kIndexToPeer[index];
}

mixer_t* mixer_create(media_environment_t* env, const char* name)
{
    // Failure here returns null, unlike entry allocation, which asserts.
    ensure_media_environment(&env);
    auto* m = static_cast<mixer_t*>(media_block_alloc(env->block_allocator, sizeof(mixer_t), nullptr));
    if (m == nullptr)
        return nullptr;
    memset(static_cast<void*>(m), 0, sizeof(*m));
    m->environment = env;
    m->allocator = env->block_allocator;
    // Falls back to the default frame context when the environment carries none.
    m->afc = env->afc != nullptr ? env->afc : audioframe_default_context();
    m->cache = audioframe_allocator_cache_create(m->afc, "mixer");
    m->clock = env->clock;
    m->marker = MIXER_MARKER;
    m->max_channels = 1;
    m->output_lipsync = true;
    // Fields are decay, min_switch_time and sensitivity. run_tracker lowers a held level by half
    // the decay per millisecond: 2.5 per second normally and 50 per second when fast. Normal
    // switching also needs a 500 ms hold; fast switching needs none.
    m->normal = {0.005f, 500, 5};
    m->fast = {0.1f, 0, 5};
    const uint64_t now = media_clock_microsecond(m->clock);
    for (int t = 0; t < MIXER_NUM_TRACKERS; t++) {
        m->trackers[t].switch_time_us = now;
        m->trackers[t].level_time_us = now;
        // Only trackers 0 and 1 ignore a speaker marked exclude_from_loudest_speaker. held_level
        // is replaced as soon as a tracker takes its first speaker.
        m->trackers[t].honour_exclusion = t < 2;
        m->trackers[t].held_level = 1000.0f;
    }
    // One stream id per class, stamped by final_frames on each class's final frame.
    for (uint32_t& id : m->stream_ids)
        id = audioframe_allocate_stream_id();
    // The head is never matched by a lookup, because the walks start at entries.next.
    m->entries.index = -1;
    zq_string_copy(m->name, sizeof(m->name), name != nullptr ? name : "");
    return m;
}

void mixer_destroy(mixer_t* m)
{
    if (m == nullptr)
        return;
    zq_media_assertf(m->marker == MIXER_MARKER, "m->marker==MIXER_MARKER");
    int count = 0;
    // Each pass deletes the current first entry, so the loop ends when the list is empty.
    while (m->entries.next != nullptr) {
        zq_media_assertf(count++ < 10000, "count++<10000");
        mixer_entry_delete(m, m->entries.next);
    }
    for (auto& row : m->class_resamplers)
        for (audioframe_resampler_t*& r : row) {
            audioframe_resampler_destroy(r);
            r = nullptr;
        }
    // The marker is set dead before the cache and the block itself are released.
    m->marker = MIXER_MARKER_DEAD;
    audioframe_allocator_cache_destroy(m->cache);
    media_block_free(m->allocator, m);
}

mixer_entry_t* mixer_find_entry(mixer_t* m, int index)
{
    if (m == nullptr)
        return nullptr;
    int count = 0;
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next) {
        zq_media_assertf(count++ < 10000, "count++<10000");
        if (e->index == index)
            return e;
    }
    return nullptr;
}

void mixer_entry_delete(mixer_t* m, mixer_entry_t* e)
{
    int removed = 0;
    int count = 0;
    // Starts at the head itself, so unlinking the first entry needs no special case.
    for (mixer_entry_t* p = &m->entries; p->next != nullptr; p = p->next) {
        zq_media_assertf(count++ < 10000, "count++<10000");
        if (p->next == e) {
            p->next = e->next;
            removed++;
            break;
        }
    }
    // An entry that is not in the list fails here, before any of its state is touched.
    if (removed == 0)
        zq_media_assertf(false, "connection list remove: connection not found");
    zq_media_assertf(removed == 1, "n==removed");
    zq_media_assertf(e->marker == MIXER_MARKER, "e->marker==MIXER_MARKER");
    // Trackers that follow or followed this entry are cleared, so the next tick cannot reach the
    // freed block through them.
    for (mixer_tracker& t : m->trackers) {
        if (t.current == e)
            t.current = nullptr;
        if (t.previous == e)
            t.previous = nullptr;
    }
    e->marker = MIXER_ENTRY_MARKER_DELETED;
    audio_resync_fifo_destroy(e->fifo);
    audioframe_safe_destroy(&e->frame);
    audioframe_resampler_destroy(e->output_resampler);
    audioframe_resampler_destroy(e->forward_resampler);
    audio_output_destroy(&e->output);
    audio_packet_fifo_delete(e->packet_fifo);
    release_packets(e);
    // This runs after the unlink, and clears every other entry's forward_source that points here.
    for (mixer_entry_t* o = m->entries.next; o != nullptr; o = o->next)
        if (o->forward_source == e)
            o->forward_source = nullptr;
    media_block_free(m->allocator, e);
}

audio_output_t* mixer_get_output(mixer_t* m, int index)
{
    // Creates the entry on first use, so the connection can be made before any hint is set.
    return &find_or_create(m, index)->output;
}

audio_input_t* mixer_get_input(mixer_t* m, int index)
{
    return audio_resync_fifo_get_input(find_or_create(m, index)->fifo);
}

rtp_output* mixer_get_rtp_output(mixer_t* m, int index)
{
    return find_or_create(m, index)->rtp_output_end;
}

rtp_input* mixer_get_rtp_input(mixer_t* m, int index)
{
    return find_or_create(m, index)->packet_fifo->get_rtp_input();
}

void mixer_set_min_delay(mixer_t* m, int index, uint32_t ms)
{
    // An unknown index is ignored, so the setters must follow the getter that created the entry.
    if (mixer_entry_t* e = mixer_find_entry(m, index))
        audio_resync_fifo_set_min_delay(e->fifo, ms);
}

void mixer_set_input_muted(mixer_t* m, int index, bool muted)
{
    if (mixer_entry_t* e = mixer_find_entry(m, index))
        e->input_muted = muted;
}

void mixer_set_output_muted(mixer_t* m, int index, bool muted)
{
    if (mixer_entry_t* e = mixer_find_entry(m, index))
        e->output_muted = muted;
}

void mixer_set_subchannel_hint(mixer_t* m, bool input, int index, audio_subchannel_t subchannel)
{
    if (mixer_entry_t* e = mixer_find_entry(m, index))
        (input ? e->input_subchannel : e->output_subchannel) = subchannel;
}

void mixer_set_multistream_group_index_hint(mixer_t* m, int index, uint32_t group)
{
    if (mixer_entry_t* e = mixer_find_entry(m, index))
        e->multistream_group_index = group;
}

// input selects which half of the hints is written. For an output, a null fast_switching leaves
// the flag as it was.
void mixer_set_usage_hint(mixer_t* m, bool input, int index, bool comfort_noise, bool is_peer,
                          bool exclude_from_loudest_speaker, bool is_cascade, const bool* fast_switching)
{
    mixer_entry_t* e = mixer_find_entry(m, index);
    if (e == nullptr)
        return;
    if (input) {
        e->comfort_noise = comfort_noise;
        e->input_is_peer = is_peer;
        e->exclude_from_loudest_speaker = exclude_from_loudest_speaker;
        e->input_is_cascade = is_cascade;
    } else {
        e->output_is_peer = is_peer;
        e->output_is_cascade = is_cascade;
        if (fast_switching != nullptr)
            e->fast_switching = *fast_switching;
    }
}

void mixer_set_frame_size_ms(mixer_t* m, uint32_t ms)
{
    if (m != nullptr)
        m->frame_size_ms = ms;
}

void mixer_set_switching(mixer_t* m, uint32_t min_switch_time, uint32_t sensitivity, uint32_t decay_rate, bool fast)
{
    if (m == nullptr)
        return;
    mixer_switching& s = fast ? m->fast : m->normal;
    // decay_rate is in thousandths: 5 becomes 0.005.
    s.decay = float(decay_rate) * 0.001f;
    s.min_switch_time = min_switch_time;
    s.sensitivity = sensitivity;
}

void mixer_set_new_loudest_callback(mixer_t* m, void* context, mixer_new_loudest_callback_t callback)
{
    if (m == nullptr)
        return;
    m->new_loudest_context = context;
    m->new_loudest_callback = callback;
}

void mixer_set_trace(mixer_t* m, const zq_trace_stuff* trace)
{
    if (m != nullptr && trace != nullptr)
        m->trace = *trace;
}

void mixer_set_max_channels(mixer_t* m, int channels)
{
    // A count outside 1 to 4 is ignored, and the previous limit stays.
    if (m != nullptr && channels >= 1 && channels <= 4)
        m->max_channels = uint32_t(channels);
}

void mixer_set_output_lipsync(mixer_t* m, bool on)
{
    if (m != nullptr)
        m->output_lipsync = on;
}

void mixer_set_enable_pelk_audio_forwarding(mixer_t* m, bool on)
{
    if (m != nullptr)
        m->pelk_forwarding = on;
}

void mixer_set_ensure_share_over_main(mixer_t* m, bool on)
{
    if (m != nullptr)
        m->ensure_share_over_main = on;
}

int mixer_get_bypass_mode(mixer_t*)
{
    // Returns 0 for every mixer.
    return 0;
}

uint32_t mixer_get_last_csrc(bool forwarding, mixer_entry_t* e)
{
    // These three helpers choose the packet FIFO in forwarding mode and the resync FIFO otherwise,
    // as input_connected does.
    return forwarding ? e->packet_fifo->get_last_csrc() : audio_resync_fifo_get_last_csrc(e->fifo);
}

float mixer_get_energy(bool forwarding, mixer_entry_t* e)
{
    return forwarding ? e->packet_fifo->get_smooth_energy() : audio_resync_fifo_get_energy(e->fifo);
}

float mixer_get_noise_floor(bool forwarding, mixer_entry_t* e)
{
    return forwarding ? e->packet_fifo->get_noise_floor() : audio_resync_fifo_get_noise_floor(e->fifo);
}

void mixer_stats_reset(mixer_t* m)
{
    int count = 0;
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next) {
        zq_media_assertf(count++ < 10000, "void mixer_stats_reset(mixer_t*)");
        // Passes true, whereas the input report passes false after printing an entry.
        audio_resync_fifo_stats_reset(e->fifo, true);
    }
}

namespace {

// The cursor's entry, advancing the cursor; null when the walk is over.
mixer_entry_t* next_report_entry(mixer_t* m, void** cursor)
{
    // A null cursor starts at the first entry. The cursor becomes null after the last entry, so
    // the call after that starts the walk again at the first.
    auto* e = static_cast<mixer_entry_t*>(*cursor);
    if (e == nullptr)
        e = m->entries.next;
    if (e == nullptr)
        return nullptr;
    zq_media_assertf(e->marker == MIXER_MARKER, "e->marker==MIXER_MARKER");
    *cursor = e->next;
    return e;
}

} // namespace

int mixer_get_input_report_string(mixer_t* m, void** cursor, char* buf, uint32_t len)
{
    mixer_entry_t* e = next_report_entry(m, cursor);
    // Returns 0 for an unconnected entry as well as at the end of the walk. The cursor has
    // advanced in both cases.
    if (e == nullptr || !input_connected(m, e) || len == 0)
        return 0;
    uint32_t n = zq_text_append(buf, len, "Index %d\n", e->index);
    // The FIFO statistics are appended only while room remains beyond the terminator.
    if (n + 1 < len)
        n += audio_resync_fifo_get_stats_string(e->fifo, buf + n, int(len - n));
    n += zq_text_append(buf + n, len - n, " Mix %u/%u/%u %d OR=%d sw %u/%u NF %u\n", e->delivered_samples,
                        e->spare_samples, e->refused_samples, int(e->heard_inputs), int(e->output_rate),
                        unsigned(e->switch_ins), unsigned(e->switch_outs), e->nonfinite_count);
    // Passes false, unlike mixer_stats_reset, which passes true.
    audio_resync_fifo_stats_reset(e->fifo, false);
    return int(n);
}

int mixer_get_input_status_report_string(mixer_t* m, void** cursor, char* buf, uint32_t len)
{
    mixer_entry_t* e = next_report_entry(m, cursor);
    if (e == nullptr || !input_connected(m, e) || len == 0)
        return 0;
    // An entry with nothing to show yields 0, even though it is connected.
    if (!e->suppressed && !e->selected && e->speaking <= 0 && !e->bad_audio)
        return 0;
    uint32_t n = zq_text_append(buf, len, "Index %d\n", e->index);
    if (e->suppressed)
        n += zq_text_append(buf + n, len - n, "IsMuted ");
    if (e->mixed)
        n += zq_text_append(buf + n, len - n, "IsMixed ");
    if (e->speaking > 0 && !e->suppressed)
        n += zq_text_append(buf + n, len - n, "IsSpeaking ");
    if (e->bad_audio)
        n += zq_text_append(buf + n, len - n, "BadAudio ");
    n += zq_text_append(buf + n, len - n, "\n");
    // Clearing speaking means IsSpeaking appears again only after later ticks raise the count
    // above zero.
    e->speaking = 0;
    return int(n);
}
