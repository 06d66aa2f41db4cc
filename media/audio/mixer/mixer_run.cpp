// One tick of the mixer: inputs read and levelled, the mix chosen, one mix per
// rate class cross-fed between the classes, every output given the mix
// without its own voice, single streams and packets forwarded to multi-stream
// outputs, and the loudest speakers followed.

#include <cmath>
#include <cstring>

#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/mixer/mixer.h"
#include "media/audio/mixer/multistream_group_processing.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Just above the -44 floor, so an entry sitting at the floor never becomes a candidate, since
// add_candidate needs a strictly greater level.
constexpr float kCandidateStart = -43.99999f;
// Capacity of list and mix; mixer_run clamps list_max to it.
constexpr int kMaxCandidates = 32;
// Indexed by sample type number 0 to 9. deliver looks up the lesser of the mix type and the output
// type here to get the float type it delivers in.
const audio_sample_type_t kFloatVersion[10] = {AS_UNKNOWN,      AS_FLOAT,     AS_FLOAT,      AS_FLOAT_STEREO,
                                               AS_FLOAT_STEREO, AS_FLOAT_LCR, AS_FLOAT_LCR,  AS_FLOAT_LCRA,
                                               AS_FLOAT_LCRA,   AS_ENCODED};

struct candidate
{
    float level = kCandidateStart;
    mixer_entry_t* entry = nullptr;
};

// Scratch state built fresh for each tick in mixer_run. Its destructor releases the class mixes,
// final frames and converted copies, so no pass needs to free them.
struct tick_state
{
    uint64_t ntp = 0;
    int active_inputs = 0;
    // 0 is the loudest entry not excluded; 1 the loudest not excluded and not peer; 2 the loudest
    // not excluded, aux and not cascade; 3 the loudest of all. Trackers 0 to 3 use candidates 0,
    // 1, 3 and 3.
    candidate candidates[4];
    // Sorted by level, loudest first, holding at most list_max entries.
    mixer_entry_t* list[kMaxCandidates] = {};
    int list_count = 0;
    int list_max = 0;
    mixer_entry_t* mix[kMaxCandidates] = {};
    int mix_count = 0;
    MultistreamGroupController<mixer_entry_t> groups;
    int num_groups = 0;
    int class_outputs[NUM_INDICES] = {};
    int class_selected[NUM_INDICES] = {};
    audioframe_t* class_mix[NUM_INDICES] = {};
    int class_mix_inputs[NUM_INDICES] = {};
    audioframe_t* final_frame[NUM_INDICES] = {};
    int final_inputs[NUM_INDICES] = {};
    // One converted copy of each class's final frame per channel count 0 to 4, shared by every
    // normal output of that class and layout.
    audioframe_t* converted[NUM_INDICES][5] = {};
    // The first two mixed input frames, used by deliver's two-party shortcut.
    audioframe_t* first_mixed[2] = {};
    int mixed_count = 0;
    audio_sample_type_t mix_type = AS_FLOAT;
    uint32_t frame_ms = 10;

    ~tick_state()
    {
        for (int i = 0; i < NUM_INDICES; i++) {
            audioframe_safe_destroy(&class_mix[i]);
            audioframe_safe_destroy(&final_frame[i]);
            for (audioframe_t*& c : converted[i])
                audioframe_safe_destroy(&c);
        }
    }
};

#define WALK_BOUND(count) zq_media_assertf((count)++ < 10000, "count++<10000")

void release_packets(mixer_entry_t* e)
{
    for (int i = 0; i < int(AUDIO_PACKET_FIFO_TAKE_ENTRIES) && e->packets[i] != nullptr; i++) {
        rtp_packet_destroy_const(e->packets[i]);
        e->packets[i] = nullptr;
    }
}

uint8_t input_class_of(uint32_t rate, bool peer)
{
    // Peer inputs: 8000 Hz goes to 5, 16000 Hz to 6, any other rate to 7.
    if (peer)
        return rate == 8000 ? 5 : rate == 16000 ? 6 : 7;
    // 44100 Hz and any unlisted rate fall into class 3.
    return rate == 8000 ? 0 : rate == 16000 ? 1 : rate == 32000 ? 2 : rate == 48000 ? 4 : 3;
}

// A frame of exactly n samples: the same frame, or a copy cut or padded with silence.
audioframe_t* fit_length(mixer_t* m, audioframe_t* frame, int n)
{
    // Takes ownership of frame. At length n it is returned as is. Otherwise it is destroyed and a
    // zero frame of n samples is returned with the first min(length, n) samples copied: 441
    // samples cut to 440 drop the last one.
    if (frame == nullptr || frame->num_samples == n)
        return frame;
    audioframe_t* out =
        audioframe_create_zero_frame(m->afc, frame->sample_type, n, frame->metadata.sample_rate, m->cache);
    if (out != nullptr) {
        audioframe_copy_samples(frame, 0, out, 0, frame->num_samples < n ? frame->num_samples : n);
        // The energy flags are cleared because they described the uncut frame.
        out->metadata.flags &= ~AF_ENERGY_BITS;
    }
    audioframe_destroy(frame);
    return out;
}

audioframe_resampler_t* ensure_resampler(mixer_t* m, audioframe_resampler_t** r)
{
    if (*r == nullptr)
        *r = audioframe_resampler_create(m->environment, "mixer afr");
    return *r;
}

// frame resampled to rate through r (created on first use), n samples; null on failure.
audioframe_t* resample_to(mixer_t* m, audioframe_resampler_t** r, audioframe_t* frame, uint32_t rate, int n)
{
    if (frame == nullptr)
        return nullptr;
    // At the same rate, a new reference is taken, so the caller owns the result and destroys it
    // without touching the source.
    if (frame->metadata.sample_rate == rate)
        return fit_length(m, audioframe_reference(frame), n);
    if (ensure_resampler(m, r) == nullptr)
        return nullptr;
    // The resampler is kept in *r and reused on later ticks.
    return fit_length(m, audioframe_resample(*r, frame, rate, m->cache), n);
}

int class_samples(const tick_state& t, int i)
{
    // For example class 3 at 10 ms gives 44100 * 10 / 1000 = 441 samples, and at 20 ms gives 882.
    return int(index_to_sample_rate(uint32_t(i)) * t.frame_ms / 1000);
}

bool input_connected(mixer_t* m, mixer_entry_t* e)
{
    return m->pelk_forwarding ? e->packet_fifo->audio_rtp_input_connected() : audio_resync_fifo_input_connected(e->fifo);
}

// Formats, classes, groups and deletion of idle entries.
void entry_pass(mixer_t* m, tick_state& t)
{
    int count = 0;
    int outputs = 0;
    mixer_entry_t* prev = &m->entries;
    for (mixer_entry_t* e = m->entries.next; e != nullptr;) {
        WALK_BOUND(count);
        zq_media_assertf(e->marker == MIXER_MARKER, "e->marker==MIXER_MARKER");
        // next is read now because the entry may be deleted further down this loop.
        mixer_entry_t* next = e->next;
        e->heard_inputs = 0;
        const bool in_connected = input_connected(m, e);
        // Counts connected inputs that are neither comfort noise nor muted; reading_pass
        // suppresses comfort noise when more than one exists.
        if (in_connected && !e->comfort_noise && !e->input_muted)
            t.active_inputs++;
        if (!m->pelk_forwarding) {
            const float concealed = audio_reync_fifo_get_concealed_fraction(e->fifo);
            // Hysteresis: flagged above 0.2 concealed and cleared below 0.05, unchanged in
            // between.
            if (concealed > 0.2f)
                e->bad_audio = true;
            else if (concealed < 0.05f)
                e->bad_audio = false;
            audio_resync_fifo_match_input_sample_rate(e->fifo);
            const uint32_t rate = audio_resync_fifo_get_sample_rate(e->fifo);
            // A new input rate re-derives the class and drops the frame held at the old rate.
            if (rate != e->input_rate) {
                e->input_rate = rate;
                e->input_class = input_class_of(rate, e->input_is_peer);
                audioframe_safe_destroy(&e->frame);
            }
        }
        // switch_ins and switch_outs count changes of mixed since the previous tick; the input
        // report prints them.
        if (e->mixed && !e->was_mixed)
            e->switch_ins++;
        if (!e->mixed && e->was_mixed)
            e->switch_outs++;
        e->was_mixed = e->mixed;

        const bool out_connected = e->output.connected_to != nullptr;
        if (out_connected && !m->pelk_forwarding) {
            // Ordinals number the connected outputs in list order. -1, set in forwarding mode and
            // for free outputs, makes mix and deliver skip the entry.
            e->output_ordinal = int16_t(outputs++);
            audio_connection_format fmt{};
            // The desired format is read under the output's lock, so a concurrent disconnection
            // cannot clear the entry mid-call.
            zq_lock(&e->output.lock);
            if (e->output.connected_to != nullptr && e->output.get_desired_format != nullptr)
                e->output.get_desired_format(e->output.user_data, &fmt);
            zq_unlock(&e->output.lock);
            uint32_t rate = fmt.valid ? fmt.sample_rate : 0;
            uint32_t type = fmt.valid && fmt.sample_type_valid ? uint32_t(fmt.sample_type) : 0;
            // A subchannel output is always given the four-channel float type.
            if (e->output_subchannel != AUDIO_SUBCHANNEL_NORMAL)
                type = AS_FLOAT_LCRA;
            // With no rate requested, the output follows the input rate, or 16 kHz while the input
            // has none.
            if (rate == 0)
                rate = e->input_rate != 0 ? e->input_rate : 16000;
            int cls;
            // Rates round up to a class: 44100 requested gives 48000 in class 4; 22050 gives 32000
            // in class 2.
            if (rate <= 8000) {
                e->output_rate = 8000;
                cls = 0;
            } else if (rate <= 16000) {
                e->output_rate = 16000;
                cls = 1;
            } else if (rate <= 32000) {
                e->output_rate = 32000;
                cls = 2;
            } else {
                e->output_rate = 48000;
                cls = 4;
            }
            // Peer outputs fold into 5, 6 or 7, so 32 and 48 kHz peers both land in class 7.
            if (e->output_is_peer)
                cls = cls == 0 ? 5 : cls == 1 ? 6 : 7;
            e->output_class = uint8_t(cls);
            // Only types 1 to 8 are taken; 0 or 9 and above keep the previous output type.
            if (type != 0 && type < 9)
                e->output_sample_type = type;
        } else {
            e->output_ordinal = -1;
        }

        const bool any_output =
            out_connected || (m->pelk_forwarding && e->rtp_output_end->connected_to != nullptr);
        // An unmuted cascade or grouped output joins its group, keyed by multistream_group_index,
        // so a cascade with no group uses the all-ones key. An aux output becomes the group's
        // share output; others fill up to MULTISTREAM_MAX_OUTPUTS. Overflow is logged once, until
        // the entry fits again.
        if (any_output && (e->output_is_cascade || e->multistream_group_index != uint32_t(-1)) &&
            !e->output_muted) {
            auto& g = t.groups.m_groups[e->multistream_group_index];
            if (e->output_subchannel == AUDIO_SUBCHANNEL_AUX) {
                g.share_output = e;
            } else if (g.count < MULTISTREAM_MAX_OUTPUTS) {
                if (g.count == 0)
                    t.num_groups++;
                g.outputs[g.count++] = e;
                e->group_overflow_logged = false;
            } else if (!e->group_overflow_logged) {
                e->group_overflow_logged = true;
                zq_media_logf(6, 4, "num_connected_multistream_outputs: %d exceeds the max streams per multistream group\n",
                              g.count + 1);
            }
        } else {
            e->forward_source = nullptr;   // outside any group: no stream of its own
        }

        // An entry without an audio output is deleted unless its input is connected, or, in
        // forwarding mode, its RTP output is connected.
        if (!out_connected) {
            e->output_rate = 0;
            e->output_ordinal = -1;
            const bool keep = m->pelk_forwarding
                                  ? (e->rtp_output_end->connected_to != nullptr || in_connected)
                                  : in_connected;
            if (!keep) {
                mixer_entry_delete(m, e);
                e = next;
                continue;
            }
        }
        prev = e;
        e = next;
    }
    (void)prev;
}

void add_candidate(candidate& c, mixer_entry_t* e)
{
    // Ties keep the earlier entry in list order.
    if (e->level > c.level) {
        c.level = e->level;
        c.entry = e;
    }
}

// Inserts before the first strictly quieter entry, so equal levels keep walk order. When full, a
// newcomer no louder than the last is dropped; otherwise the last falls off. With list_max 2
// holding -10 and -20, a -15 entry takes position 1 and -20 is dropped.
void insert_in_list(tick_state& t, mixer_entry_t* e)
{
    int pos = t.list_count;
    for (int i = 0; i < t.list_count; i++)
        if (t.list[i]->level < e->level) {
            pos = i;
            break;
        }
    if (t.list_count == t.list_max) {
        if (pos >= t.list_count)
            return;   // not louder than the last
        t.list_count--;
    }
    for (int i = t.list_count; i > pos; i--)
        t.list[i] = t.list[i - 1];
    t.list[pos] = e;
    t.list_count++;
}

// Reading, levels and candidates.
void reading_pass(mixer_t* m, tick_state& t)
{
    int count = 0;
    int position = 0;
    // position is compared with rolling_loudest_index.
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next, position++) {
        WALK_BOUND(count);
        const bool connected = input_connected(m, e);
        if (m->pelk_forwarding) {
            // Packets from the previous tick are released before this tick's packets are taken.
            release_packets(e);
            if (connected)
                e->packet_fifo->get_rtp_packets(e->packets);
        } else {
            audioframe_safe_destroy(&e->frame);
            if (connected) {
                const audio_sample_type_t type = audio_resync_fifo_sample_type(e->fifo);
                const uint32_t rate = audio_resync_fifo_get_sample_rate(e->fifo);
                // For example 22050 Hz at 10 ms gives 220500, not a multiple of 1000, so 220
                // samples are read, the count truncated.
                if (rate != 0 && (rate * t.frame_ms) % 1000 != 0)
                    // A rate such as 22050 Hz has no whole block of 10 ms: read the nearest count.
                    e->frame = audio_resync_fifo_get_frame(e->fifo, type, rate * t.frame_ms / 1000, false);
                else
                    e->frame = m->frame_size_ms == 20 ? audio_resync_fifo_get_20ms_frame(e->fifo, type, false)
                                                      : audio_resync_fifo_get_10ms_frame(e->fifo, type, false);
            }
        }
        e->last_csrc = mixer_get_last_csrc(m->pelk_forwarding, e);
        float energy = mixer_get_energy(m->pelk_forwarding, e);
        float floor = mixer_get_noise_floor(m->pelk_forwarding, e);
        // c is the energy clamped to the -44 floor; the level smoothing and the speaking test use
        // it.
        float c = energy > -44.0f ? energy : -44.0f;
        if (m->pelk_forwarding) {
            e->level = energy;
        } else {
            // The level rises by half the gap and falls by a tenth: -40 toward -20 becomes -30;
            // -20 toward -40 becomes -22.
            e->level += (c - e->level) * (c > e->level ? 0.5f : 0.1f);
            if (position == rolling_loudest_index)
                e->level = -0.5f;
        }
        // Any non-finite value resets level, energy, floor and c to -44 and is counted in
        // nonfinite_count, printed as NF in the input report.
        if (!std::isfinite(e->level) || !std::isfinite(energy) || !std::isfinite(floor)) {
            e->nonfinite_count++;
            e->level = energy = floor = c = -44.0f;
        }
        e->selected = false;
        // Counted for every unmuted connected output, including entries that are later skipped or
        // left unselected.
        if (e->output.connected_to != nullptr && !e->output_muted)
            t.class_outputs[e->output_class]++;

        bool silent;
        // The frame's own silence flag, when present, wins over the level test of -42 or below.
        if (e->frame != nullptr && (e->frame->metadata.flags & AF_LEVEL_SET) != 0)
            silent = (e->frame->metadata.flags & AF_LEVEL_SILENT) != 0;
        else
            silent = e->level <= -42.0f;
        if (silent)
            e->silence_count++;
        else
            e->silence_count /= 2;
        e->suppressed = e->silence_count > 39;

        // Unusable inputs are suppressed and never become candidates or list members.
        if (!connected || e->input_muted || (!m->pelk_forwarding && e->input_rate == 0)) {
            e->suppressed = true;
            e->speaking = 0;
            continue;
        }
        // A silent input is not suppressed. It stays listed only while groups exist, so grouped
        // outputs still have a stream to forward.
        if (silent) {
            e->suppressed = false;
            e->speaking = 0;
            if (t.num_groups == 0)
                continue;
        }
        // Comfort noise is dropped once more than one real input is active.
        if (e->comfort_noise && t.active_inputs > 1) {
            e->suppressed = true;
            e->speaking = 0;
            continue;
        }
        // speaking rises while c is more than 4 above the noise floor and falls otherwise, and may
        // go below zero.
        if (c - floor > 4.0f)
            e->speaking++;
        else
            e->speaking--;
        add_candidate(t.candidates[3], e);
        if (!e->exclude_from_loudest_speaker) {
            add_candidate(t.candidates[0], e);
            if (!e->input_is_peer)
                add_candidate(t.candidates[1], e);
            if (e->input_subchannel == AUDIO_SUBCHANNEL_AUX && !e->input_is_cascade)
                add_candidate(t.candidates[2], e);
        }
        insert_in_list(t, e);
    }
}

bool in_entries(mixer_entry_t* const* list, int n, mixer_entry_t* e)
{
    for (int i = 0; i < n; i++)
        if (list[i] == e)
            return true;
    return false;
}

// The mix list, selection and multi-stream groups.
void choose(mixer_t* m, tick_state& t)
{
    // The mix is the first mixer_max_mix entries of the list, copied before the list is adjusted
    // below.
    t.mix_count = t.list_count < mixer_max_mix ? t.list_count : mixer_max_mix;
    for (int i = 0; i < t.mix_count; i++)
        t.mix[i] = t.list[i];
    // A full mix made only of peers gives its last slot to the loudest non-peer candidate.
    if (t.mix_count == mixer_max_mix && t.mix_count > 0 && t.candidates[1].entry != nullptr) {
        bool non_peer = false;
        for (int i = 0; i < t.mix_count; i++)
            non_peer = non_peer || !t.mix[i]->input_is_peer;
        if (!non_peer)
            t.mix[t.mix_count - 1] = t.candidates[1].entry;
    }
    // The same peer rule is applied to a full list, then an aux non-cascade candidate is ensured.
    // If the peer swap was made, the aux swap uses the slot before it. These list changes reach
    // only the groups, not the mix.
    if (t.list_count == t.list_max && t.list_count > 0) {
        int last = t.list_count - 1;
        bool non_peer = false;
        for (int i = 0; i < last; i++)
            non_peer = non_peer || !t.list[i]->input_is_peer;
        if (!non_peer && t.candidates[1].entry != nullptr && !in_entries(t.list, last, t.candidates[1].entry)) {
            t.list[last] = t.candidates[1].entry;
            last--;
        }
        bool aux = false;
        for (int i = 0; i < t.list_count; i++)
            aux = aux || (t.list[i]->input_subchannel == AUDIO_SUBCHANNEL_AUX && !t.list[i]->input_is_cascade);
        if (!aux && last >= 0 && t.candidates[2].entry != nullptr)
            t.list[last] = t.candidates[2].entry;
    }
    // selected and class_selected are counted from the mix, not from the list.
    for (int i = 0; i < t.mix_count; i++) {
        t.mix[i]->selected = true;
        t.class_selected[t.mix[i]->input_class]++;
    }
    // Each non-empty group is handed the whole list, not just the mix.
    for (auto& [group, g] : t.groups.m_groups)
        if (g.count > 0)
            t.groups.process_multistream_group_outputs(t.list, t.list_count, group, m->ensure_share_over_main);
}

// Mix type, subchannels, quiet cut and the class mixes.
void mix(mixer_t* m, tick_state& t)
{
    int out_channels = 0;
    int count = 0;
    // Finds the widest layout any delivering output wants; a subchannel output counts as 4.
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next) {
        WALK_BOUND(count);
        if (e->output_ordinal < 0)
            continue;
        const int c = e->output_subchannel != AUDIO_SUBCHANNEL_NORMAL
                          ? 4
                          : audio_sample_num_channels(audio_sample_type_t(e->output_sample_type));
        out_channels = c > out_channels ? c : out_channels;
    }
    int in_channels = 0;
    for (int i = 0; i < t.mix_count; i++) {
        mixer_entry_t* e = t.mix[i];
        const int c = e->input_subchannel != AUDIO_SUBCHANNEL_NORMAL
                          ? 4
                          : (e->frame != nullptr ? audio_sample_num_channels(e->frame->sample_type) : 1);
        in_channels = c > in_channels ? c : in_channels;
    }
    // Channels are the least of max_channels and the widest output and input. With the default
    // max_channels of 1 the mix is mono, and with no outputs the count is 0, which also gives
    // AS_FLOAT.
    int channels = int(m->max_channels);
    channels = out_channels < channels ? out_channels : channels;
    channels = in_channels < channels ? in_channels : channels;
    t.mix_type = channels == 2 ? AS_FLOAT_STEREO : channels == 3 ? AS_FLOAT_LCR : channels == 4 ? AS_FLOAT_LCRA : AS_FLOAT;
    for (int i = 0; i < t.mix_count; i++) {
        mixer_entry_t* e = t.mix[i];
        // A 16-bit subchannel input is placed into its subchannel of the mix type before mixing.
        if (e->input_subchannel != AUDIO_SUBCHANNEL_NORMAL && e->frame != nullptr &&
            e->frame->sample_type == AS_S16) {
            audioframe_t* placed = audioframe_insert_rud_subchannel(e->frame, e->input_subchannel, t.mix_type);
            audioframe_destroy(e->frame);
            e->frame = placed;
        }
    }

    // The reference is the second-loudest mixed level, or the only one.
    const float ref = t.mix_count >= 2 ? t.mix[1]->level : t.mix_count == 1 ? t.mix[0]->level : -44.0f;
    for (int p = 0; p < t.mix_count; p++) {
        mixer_entry_t* e = t.mix[p];
        e->mixed = true;
        // Quiet means more than the threshold below the reference, or under -41: with reference
        // -10, a level of -25 is quiet because -10 > 12 - 25. After 25 quiet ticks, an entry at
        // position mixer_min_mix or later leaves the mix.
        if (ref > mixer_min_max_threshold + e->level || e->level < -41.0f) {
            e->quiet_count++;
            if (p >= mixer_min_mix && e->quiet_count > 25)
                e->mixed = false;
        } else {
            e->quiet_count = 0;
        }
        // Forwarding needs only the mixed flags, so no audio is summed then.
        if (!e->mixed || e->frame == nullptr || m->pelk_forwarding)
            continue;
        const int cls = e->input_class;
        audioframe_t*& mixf = t.class_mix[cls];
        if (mixf != nullptr && (mixf->metadata.sample_rate != e->frame->metadata.sample_rate ||
                                mixf->num_samples != e->frame->num_samples))
            continue;   // an odd rate that the class mix does not share is left out this tick
        if (mixf == nullptr) {
            // The first input is force-copied so that accumulating does not alter the input's own
            // frame, which deliver later subtracts.
            mixf = audioframe_convert_force_copy(e->frame, t.mix_type, m->cache);
            if (mixf == nullptr)
                continue;
            audioframe_validate(mixf, "create mix frame");
        } else {
            audioframe_t* add = audioframe_convert(e->frame, t.mix_type, m->cache);
            mixf = audioframe_accumulate_and_destroy(mixf, add, m->cache);
            audioframe_destroy(add);
        }
        t.class_mix_inputs[cls]++;
        // first_mixed keeps only two frames, but mixed_count counts every mixed input.
        if (t.mixed_count < 2)
            t.first_mixed[t.mixed_count] = e->frame;
        t.mixed_count++;
    }
}

audioframe_t* silent_frame(mixer_t* m, tick_state& t, int i)
{
    return audioframe_create_zero_frame(m->afc, t.mix_type, class_samples(t, i), index_to_sample_rate(uint32_t(i)),
                                        m->cache);
}

// Final frames per class and the cross-feed between classes.
void final_frames(mixer_t* m, tick_state& t)
{
    for (int i = 0; i < NUM_INDICES; i++) {
        // A non-peer class with selected inputs and outputs starts from its own mix, or from
        // silence when all its inputs were left out.
        if (!index_to_peer(uint32_t(i)) && t.class_selected[i] > 0 && t.class_outputs[i] > 0) {
            zq_media_assertf(t.final_frame[i] == 0, "final_frame[i]==0");
            t.final_frame[i] = t.class_mix[i] != nullptr ? audioframe_reference(t.class_mix[i]) : silent_frame(m, t, i);
            t.final_inputs[i] = t.class_mix_inputs[i];
        }
    }
    // Every class with outputs now has a final frame, and every selected class has a mix to feed
    // the others.
    for (int i = 0; i < NUM_INDICES; i++) {
        if (t.class_outputs[i] > 0 && t.final_frame[i] == nullptr)
            t.final_frame[i] = silent_frame(m, t, i);
        if (t.class_selected[i] > 0 && t.class_mix[i] == nullptr)
            t.class_mix[i] = silent_frame(m, t, i);
    }
    for (int i = 0; i < NUM_INDICES; i++) {
        if (t.final_frame[i] == nullptr)
            continue;
        // Each final frame adds every other selected class's mix, resampled to its rate and
        // length. Peer-to-peer pairs are skipped, so a peer class hears only non-peer classes, and
        // never its own class.
        for (int j = 0; j < NUM_INDICES; j++) {
            if (j == i || t.class_selected[j] == 0 || t.class_mix[j] == nullptr)
                continue;
            if (index_to_peer(uint32_t(i)) && index_to_peer(uint32_t(j)))
                continue;
            // One resampler per class pair, held by the mixer across ticks.
            audioframe_t* conv = resample_to(m, &m->class_resamplers[i][j], t.class_mix[j],
                                             t.final_frame[i]->metadata.sample_rate, t.final_frame[i]->num_samples);
            if (conv == nullptr)
                continue;
            audioframe_t* sum = audioframe_add(t.final_frame[i], conv, m->cache);
            audioframe_destroy(conv);
            audioframe_destroy(t.final_frame[i]);
            t.final_frame[i] = sum;
            t.final_inputs[i] += t.class_mix_inputs[j];
        }
        audioframe_t* f = t.final_frame[i];
        zq_media_assertf(f != 0, "final_frame[i]!=0");
        // The stream id is stamped only when this tick holds the sole reference and no id was set.
        if (__atomic_load_n(&f->ref_cnt, __ATOMIC_ACQUIRE) == 1 && (f->metadata.flags & AF_STREAM_ID_SET) == 0) {
            f->metadata.flags |= AF_STREAM_ID_SET;
            f->metadata.stream_id = m->stream_ids[i];
        }
    }
}

uint32_t stamped_csrc(mixer_t* m, mixer_entry_t* e)
{
    // Fast-switching outputs use tracker 3, others tracker 2; both follow candidate 3. When the
    // output's own entry is the one followed, the previous speaker is reported instead; 0 when
    // there is none.
    const mixer_tracker& tr = m->trackers[e->fast_switching ? 3 : 2];
    mixer_entry_t* who = tr.current == e ? tr.previous : tr.current;
    return who != nullptr ? who->last_csrc : 0;
}

// What each output receives.
void deliver(mixer_t* m, tick_state& t)
{
    int count = 0;
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next) {
        WALK_BOUND(count);
        if (e->output_ordinal < 0)
            continue;
        e->heard_inputs = 0;
        // An unselected entry drops both its resamplers, including the one its forwarded outputs
        // use.
        if (!e->selected) {
            audioframe_resampler_destroy(e->output_resampler);
            audioframe_resampler_destroy(e->forward_resampler);
            e->output_resampler = e->forward_resampler = nullptr;
        }
        // Sample types are compared by number, and the lesser one is mapped to its float type.
        const audio_sample_type_t lesser =
            audio_sample_type_t(uint32_t(t.mix_type) < e->output_sample_type ? uint32_t(t.mix_type)
                                                                               : e->output_sample_type);
        audio_sample_type_t type = kFloatVersion[lesser];
        const bool grouped = e->output_is_cascade || e->multistream_group_index != uint32_t(-1);
        // For example 48000 Hz at 10 ms gives 480 samples.
        const int out_samples = int(e->output_rate * t.frame_ms / 1000);
        audioframe_t* frame = nullptr;
        bool normal = false;

        // A muted normal output gets silence; a muted grouped output gets nothing at all.
        if (e->output_muted) {
            if (grouped)
                continue;
            frame = audioframe_create_zero_frame(m->afc, type, class_samples(t, e->output_class), e->output_rate,
                                                 m->cache);
        } else if (grouped) {
            // A grouped output receives its source's frame, resampled, then force-copied so that
            // the CSRC stamp lands only on this copy.
            mixer_entry_t* s = e->forward_source;
            if (s == nullptr || s->frame == nullptr)
                continue;
            frame = resample_to(m, &s->forward_resampler, s->frame, e->output_rate, out_samples);
            if (frame == nullptr)
                continue;
            audioframe_t* own = audioframe_convert_force_copy(frame, frame->sample_type, m->cache);
            audioframe_destroy(frame);
            frame = own;
            frame->metadata.flags |= AF_CSRC_SET;
            frame->metadata.csrc = s->last_csrc;
        } else if (!e->mixed || (index_to_peer(e->input_class) && index_to_peer(e->output_class))) {
            normal = true;
            audioframe_t* f = t.final_frame[e->output_class];
            zq_media_assertf(f != 0, "final_frame[i]!=0");
            const int ch = audio_sample_num_channels(type);
            audioframe_t*& copy = t.converted[e->output_class][ch];
            if (copy == nullptr) {
                copy = audioframe_convert(f, type, m->cache);
                audioframe_validate(copy, "Mixer convert for output");
            }
            frame = audioframe_reference(copy);
            e->heard_inputs = int16_t(t.final_inputs[e->output_class]);
        } else {
            normal = true;
            audioframe_t* f = t.final_frame[e->output_class];
            zq_media_assertf(f != 0, "final_frame[i]!=0");
            // With self-subtraction off, a mixed entry also hears itself.
            if (!mixer_subtract_self) {
                frame = audioframe_reference(f);
            } else if (t.mixed_count == 2 && (t.first_mixed[0] == e->frame || t.first_mixed[1] == e->frame)) {
                audioframe_t* other = t.first_mixed[0] == e->frame ? t.first_mixed[1] : t.first_mixed[0];
                if (other->metadata.sample_rate == e->output_rate) {
                    // Two parties: each hears the other's frame itself, in its own sample type.
                    type = e->frame->sample_type;
                    frame = audioframe_reference(other);
                }
            }
            // Otherwise this entry's own frame, resampled to the final frame's rate and length, is
            // subtracted. If that fails, a silence frame is sent, marked as mixer silence.
            if (frame == nullptr) {
                audioframe_t* own = resample_to(m, &e->output_resampler, e->frame, f->metadata.sample_rate,
                                                f->num_samples);
                if (own == nullptr) {
                    frame = audioframe_create_zero_frame(m->afc, type, f->num_samples, f->metadata.sample_rate,
                                                         m->cache);
                    if (frame != nullptr)
                        frame->metadata.frame_type = AF_TYPE_MIXER_SILENCE;
                } else {
                    frame = audioframe_subtract(f, own, m->cache);
                    audioframe_destroy(own);
                    if (frame != nullptr)
                        audioframe_validate(frame, "mixer sub self");
                }
            }
            // One input fewer, since the entry's own voice was removed.
            e->heard_inputs = int16_t(t.final_inputs[e->output_class] - 1);
        }
        if (frame == nullptr)
            continue;
        if (e->output_subchannel != AUDIO_SUBCHANNEL_NORMAL) {
            audioframe_t* x = audioframe_extract_rud_subchannel(frame, e->output_subchannel);
            audioframe_destroy(frame);
            frame = x;
        }
        audioframe_t* out;
        // With lipsync, a private copy is stamped with the tick's NTP time; the two-party grouped
        // case also gets a private copy. Otherwise the conversion may share the frame.
        if (m->output_lipsync) {
            out = audioframe_convert_force_copy(frame, type, m->cache);
            out->metadata.flags |= AF_NTP_TIME_SET;
            out->metadata.ntp_time = t.ntp;
        } else if (t.mixed_count == 2 && t.num_groups > 0 && !e->output_is_cascade) {
            out = audioframe_convert_force_copy(frame, type, m->cache);
        } else {
            out = audioframe_convert(frame, type, m->cache);
        }
        audioframe_destroy(frame);
        if (out == nullptr)
            continue;
        audioframe_ensure_metadata_set(out, AF_ENERGY_SET | AF_DURATION_SET);
        if (normal) {
            // Normal frames may still be shared through the converted cache or the final frame, so
            // a private copy is made before the CSRC is stamped.
            if (__atomic_load_n(&out->ref_cnt, __ATOMIC_ACQUIRE) != 1) {
                audioframe_t* own = audioframe_convert_force_copy(out, out->sample_type, m->cache);
                audioframe_destroy(out);
                out = own;
            }
            out->metadata.flags |= AF_CSRC_SET;
            out->metadata.csrc = stamped_csrc(m, e);
        }
        audioframe_validate(out, "mixer output");
        const int n = out->num_samples;
        // Frames refused by the consumer, or offered with no connection, count as refused samples.
        if (audio_output_add_frame_locked(&e->output, out))
            e->delivered_samples += uint32_t(n);
        else
            e->refused_samples += uint32_t(n);
        audioframe_destroy(out);
    }
}

// One tracker; true when the followed speaker changed.
bool run_tracker(mixer_tracker& tr, const candidate& cand, const mixer_switching& sw, uint64_t now)
{
    mixer_entry_t* c = cand.entry;
    if (c == nullptr)
        return false;
    // A tracker with no speaker adopts the first candidate at once.
    if (tr.current == nullptr) {
        tr.current = c;
        tr.held_level = c->level;
        tr.switch_time_us = tr.level_time_us = now;
        tr.csrc = c->input_is_cascade ? c->last_csrc : 0;
        return true;
    }
    mixer_entry_t* cur = tr.current;
    float level;
    bool cascade_moved = false;
    // A muted current speaker, or an excluded one on trackers 0 and 1, is held at -44 so the
    // candidate can displace it.
    if (cur->input_muted || (cur->exclude_from_loudest_speaker && tr.honour_exclusion)) {
        level = -44.0f;
    } else if (cur->input_is_cascade && cur->last_csrc != tr.csrc) {
        level = -44.0f;
        cascade_moved = true;
        if (c->input_is_cascade && c->last_csrc == tr.csrc && c != cur) {
            if (tr.previous == c)
                tr.previous = cur;
            tr.current = c;
            cur = c;
            level = c->level;
            cascade_moved = false;
        }
    } else {
        level = cur->level;
    }
    const uint64_t since_level_ms = (now - tr.level_time_us) / 1000;
    // For example held -10 with 2000 ms elapsed and decay 0.005 gives -10 - 2000 * 0.0025 = -15.
    // The result is capped at -5, so the bar never stays above -5.
    float decayed = tr.held_level - float(since_level_ms) * sw.decay * 0.5f;
    decayed = decayed < -5.0f ? decayed : -5.0f;
    // A current speaker above the decayed bar renews the held level and its time.
    if (level > decayed) {
        tr.held_level = level;
        tr.level_time_us = now;
        decayed = level;
    }
    const bool other = c != tr.current || (cascade_moved && c == tr.current);
    // A switch needs the hold time passed, a different candidate (or a moved cascade), a level
    // above the bar by half the sensitivity (2.5 for sensitivity 5), and a level above -24.
    if ((now - tr.switch_time_us) / 1000 > sw.min_switch_time && other &&
        c->level > decayed + 0.5f * float(sw.sensitivity) && c->level > -24.0f) {
        tr.held_level = c->level;
        tr.previous = tr.current;
        tr.current = c;
        tr.switch_time_us = tr.level_time_us = now;
        tr.csrc = c->input_is_cascade ? c->last_csrc : 0;
        return true;
    }
    return false;
}

void trackers(mixer_t* m, tick_state& t)
{
    const uint64_t now = media_clock_microsecond(m->clock);
    // Maps each tracker to its candidate.
    const int candidate_of[MIXER_NUM_TRACKERS] = {0, 1, 3, 3};
    bool changed = false;
    for (int k = 0; k < MIXER_NUM_TRACKERS; k++) {
        const bool c = run_tracker(m->trackers[k], t.candidates[candidate_of[k]], k == 3 ? m->fast : m->normal, now);
        // Only changes on trackers 0 and 1 fire the callback.
        changed = changed || (c && k < 2);
    }
    const mixer_tracker& t1 = m->trackers[0];
    const mixer_tracker& t2 = m->trackers[1];
    // The callback reports trackers 0 and 1, and fires only while tracker 0's held level is above
    // -500.
    if (changed && m->new_loudest_callback != nullptr && t1.held_level > -500.0f) {
        if (m->trace.fn != nullptr)
            m->trace.fn(m->trace.context1, m->trace.context2, "%s new loudest index %d vol %f", m->name,
                        t1.current != nullptr ? t1.current->index : -1, double(t1.held_level));
        m->new_loudest_callback(m->new_loudest_context, t1.current != nullptr ? t1.current->index : -1, t1.held_level,
                                t1.current != nullptr ? t1.current->last_csrc : 0,
                                t2.current != nullptr ? t2.current->index : -1, t2.held_level,
                                t2.current != nullptr ? t2.current->last_csrc : 0);
    }
}

} // namespace

void mixer_rtp_packets_forwarding(mixer_t* m)
{
    int count = 0;
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next) {
        WALK_BOUND(count);
        // Only entries given a source by the group processing forward anything.
        mixer_entry_t* s = e->forward_source;
        if (s == nullptr)
            continue;
        rtp_sidechannel_data description{};
        s->packet_fifo->get_sidechannel_data(description);
        // The source's description is copied only when valid; otherwise the output keeps its last
        // one.
        if (description.valid)
            e->packet_fifo->set_sidechannel_data(description);
        // Sends each packet the source took this tick, up to the first null.
        for (int i = 0; i < int(AUDIO_PACKET_FIFO_TAKE_ENTRIES) && s->packets[i] != nullptr; i++)
            rtp_output_send(e->rtp_output_end, s->packets[i]);
    }
}

bool mixer_run(mixer_t* m, bool wait_for_input)
{
    zq_media_assertf(m->marker == MIXER_MARKER, "m->marker==MIXER_MARKER");
    const float frame_ms = m->frame_size_ms == 20 ? 20.0f : 10.0f;
    bool ready = true;
    int count = 0;
    for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next) {
        WALK_BOUND(count);
        // Only mixed entries are checked, and only outside forwarding. Any short FIFO marks the
        // tick not ready.
        if (e->mixed && !m->pelk_forwarding && !audio_resync_fifo_ensure_fullness(e->fifo, frame_ms))
            ready = false;
    }
    // With wait_for_input, a tick that is not ready returns false and does not count toward
    // run_count.
    if (!ready && wait_for_input)
        return false;
    m->run_count++;

    tick_state t;
    t.frame_ms = uint32_t(frame_ms);
    t.ntp = media_clock_ntp(m->clock);
    entry_pass(m, t);
    // The cascade limit applies when groups exist, clamped to between 1 and 32.
    t.list_max = t.num_groups > 0 ? mixer_cascade_max_mix : mixer_max_mix;
    t.list_max = t.list_max > kMaxCandidates ? kMaxCandidates : t.list_max < 1 ? 1 : t.list_max;
    if (rolling_loudest) {
        int n = 0;
        for (mixer_entry_t* e = m->entries.next; e != nullptr; e = e->next)
            n++;
        // Moves to the next list position every 3000 ms: with 3 entries, 7500 ms gives position 2
        // % 3 = 2.
        rolling_loudest_index = n > 0 ? int((media_clock_millisecond(m->clock) / 3000) % uint64_t(n)) : -1;
    } else {
        rolling_loudest_index = -1;
    }
    reading_pass(m, t);
    choose(m, t);
    mix(m, t);
    // Forwarding mode builds no final frames and delivers no audio, only packets.
    if (!m->pelk_forwarding) {
        final_frames(m, t);
        deliver(m, t);
    }
    mixer_rtp_packets_forwarding(m);
    // Trackers run last, on the levels and candidates this tick produced.
    trackers(m, t);
    return true;
}
