// Audio decoder: reception, codec selection and the per-run decoding of the
// main, comfort-noise and telephone-event streams.

#include "media/audio/audio_decoder/audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "media/audio/audio_encoder/audio_shared_encoder.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/audio/wav_file/zq_wav_file.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"

namespace {

// Shared across all decoders and bumped atomically in audio_decoder_create, so each decoder's
// configured capture file gets its own numeric suffix.
int g_capture_counter = 0;

// Flags for the synthetic silence frame in audio_decoder_decode_buffer: it fills energy, duration,
// mean square, timestamp and clock rate itself and also marks the level as set and silent.
const uint32_t k_silence_flags = AF_ENERGY_SET | AF_DURATION_SET | AF_LEVEL_SILENT | AF_LEVEL_SET |
                                 AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET | AF_MEAN_SQUARE_SET;

// Forwards to the optional trace callback with both contexts. When no callback is installed it
// does nothing, so callers need not check.
template <typename... A>
void trace_line(audio_decoder_t* dec, const char* format, A... args)
{
    if (dec->trace.fn != nullptr)
        dec->trace.fn(dec->trace.context1, dec->trace.context2, format, args...);
}

// Yields 0 when the decoder has no clock, so lipsync bookkeeping still gets a value.
uint64_t now_ms(audio_decoder_t* dec)
{
    return dec->clock != nullptr ? media_clock_millisecond(dec->clock) : 0;
}

// The payload starts after the RTP header. For example, length 172 with header_length 12 gives 160
// bytes at data+12. A packet no longer than its header yields nullptr with *bytes set to 0.
const uint8_t* payload_of(const rtp_packet_t* p, int* bytes)
{
    const int n = p->length - p->header_length;
    *bytes = n > 0 ? n : 0;
    return n > 0 ? p->data + p->header_length : nullptr;
}

// Linear search that returns the first match. 255 marks a free table entry, so payload type 255
// itself is never found.
audio_decoder_pt_entry* find_pt(audio_decoder_t* dec, uint8_t pt)
{
    for (audio_decoder_pt_entry& e : dec->pt_table)
        if (e.payload_type != 255 && e.payload_type == pt)
            return &e;
    return nullptr;
}

// Destroys the codec context only when the context, the function table and its destroy hook all
// exist. Both pointers are cleared afterwards, so a second call is a no-op. The slot's
// payload_type is left for the caller to reset.
void release_slot_codec(audio_decoder_slot* s)
{
    if (s->context != nullptr && s->fns != nullptr && s->fns->destroy != nullptr)
        s->fns->destroy(s->context);
    s->context = nullptr;
    s->fns = nullptr;
}


// Codec change for slot s to payload type pt; false when the packet is to be dropped.
bool decoder_change_codec(audio_decoder_t* dec, int s, uint8_t pt, bool* changed)
{
    *changed = false;
    audio_decoder_slot* slot = &dec->slots[s];
    // Fast path: the same payload type with a live context needs no work, and *changed stays
    // false.
    if (slot->payload_type == pt && slot->context != nullptr)
        return true;
    // A payload type that audio_decoder_configure never registered cannot be decoded, so the
    // caller drops the packet.
    audio_decoder_pt_entry* e = find_pt(dec, pt);
    if (e == nullptr) {
        printf("audio_decoder: payload type %d not found!\n", pt);
        return false;
    }
    *changed = true;
    trace_line(dec, "%s index %d change to '%s'", dec->name, s, e->info.name);
    // The old codec is released and the slot marked unbound before creation. If create_decoder
    // fails, the slot has no context, and the next packet with this type retries instead of taking
    // the fast path.
    release_slot_codec(slot);
    slot->payload_type = 255;
    slot->info = e->info;
    // RUD mode needs both the "aac_rud" codec name and dec->rud_switch. This is the same test
    // audio_decoder_configure uses for the receiver, so both agree.
    const bool rud = e->info.name != nullptr && strcmp(e->info.name, "aac_rud") == 0 && dec->rud_switch;
    const audio_codec_fns_t* fns = nullptr;
    void* context = create_decoder(dec->afc, &slot->info, &fns, dec->name, rud);
    if (context == nullptr)
        return false;
    slot->fns = fns;
    slot->context = context;
    slot->payload_type = pt;
    // Slot 0 is the main stream. Its RTP clock becomes main_rtp_clock_rate, which stamps every
    // output frame, including comfort-noise and DTMF timing. Each main codec change also takes a
    // fresh stream id for the shared encoder.
    if (s == 0) {
        dec->main_rtp_clock_rate = slot->info.rtp_clock_rate;
        dec->stream_id = audioframe_allocate_stream_id();
    }
    return true;
}

// Counts outputs that are connected and have add_frame, and offers the frame to each of them.
// Every refusal adds the frame's sample count to output_overflow. *taken_any reports whether at
// least one accepted. The caller still destroys the frame afterwards.
void offer_to_outputs(audio_decoder_t* dec, audioframe_t* frame, int* connected, bool* taken_any)
{
    *connected = 0;
    *taken_any = false;
    for (audio_decoder_output_record* r = dec->outputs; r != nullptr; r = r->next) {
        audio_output_t* ao = &r->output;
        if (ao->connected_to == nullptr || ao->add_frame == nullptr)
            continue;
        (*connected)++;
        if (ao->add_frame(ao->user_data, frame))
            *taken_any = true;
        else
            dec->output_overflow += uint32_t(frame->num_samples);
    }
}

// Keeps the last, minimum and maximum energy. The valid flags make the first value set both
// extremes, whatever its sign.
void fold_energy(audio_decoder_t* dec, float energy)
{
    dec->last_energy = energy;
    if (!dec->energy_max_valid || energy > dec->energy_max) {
        dec->energy_max = energy;
        dec->energy_max_valid = true;
    }
    if (!dec->energy_min_valid || energy < dec->energy_min) {
        dec->energy_min = energy;
        dec->energy_min_valid = true;
    }
}

// An override wins. Otherwise the first CSRC of the most recently decoded main packet is used. 0
// means "none", so a real CSRC of 0 is never attached.
uint32_t first_csrc(audio_decoder_t* dec)
{
    if (dec->csrc_override != 0)
        return dec->csrc_override;
    return dec->csrc_count > 0 ? dec->csrc[0] : 0;
}

// Converts RTP ticks to 90 kHz units: for example, 160 ticks at 8000 Hz gives 160*90/8 = 1800,
// logged as a 20 ms concealment. Clocks below 1000 Hz are ignored because clock/1000 would be
// zero. The DTX accumulator is folded in or dropped by the next decoded main packet.
void add_concealed_time(audio_decoder_t* dec, uint32_t ticks, uint32_t clock)
{
    if (clock < 1000)
        return;
    const uint64_t ticks90 = uint64_t(ticks) * 90 / (clock / 1000);
    dec->concealed_time_90k += ticks90;
    dec->dtx_accumulator_90k += ticks90;
    interval_counts_add(&dec->concealment_durations, uint32_t(ticks90 / 90), 1);
}

// The recording tap takes 16-bit mono samples.
void record_frame(audio_decoder_t* dec, audioframe_t* frame)
{
    if (dec->recording_fn == nullptr)
        return;
    // 16-bit frames go to the tap as they are, with no conversion.
    if (frame->sample_type == AS_S16) {
        dec->recording_fn(dec->recording_user, audioframe_s16(frame), frame->num_samples,
                          int(frame->metadata.sample_rate));
        return;
    }
    // Other sample types are converted into a temporary S16 frame, which is freed right after the
    // callback. The rate comes from the source frame.
    audioframe_t* mono = audioframe_convert(frame, AS_S16, dec->cache);
    dec->recording_fn(dec->recording_user, audioframe_s16(mono), mono->num_samples, int(frame->metadata.sample_rate));
    audioframe_destroy(mono);
}

} // namespace

audio_decoder_t* audio_decoder_create(media_environment* env, const char* name)
{
    // The decoder lives in block-allocator memory. It is zeroed, then constructed in place, so
    // audio_decoder_destroy must run the destructor and free through the same allocator.
    ensure_media_environment(&env);
    zq_media_assertf(env->block_allocator != 0, "media_environment->block_allocator!=0");
    void* block = media_block_alloc(env->block_allocator, sizeof(audio_decoder_t), nullptr);
    if (block == nullptr)
        return nullptr;
    memset(block, 0, sizeof(audio_decoder_t));
    audio_decoder_t* dec = new (block) audio_decoder_t();
    dec->environment = env;
    dec->allocator = env->block_allocator;
    dec->afc = env->afc;
    dec->clock = env->clock;
    zq_string_copy(dec->name, sizeof(dec->name), name != nullptr ? name : "");
    dec->cache = audioframe_allocator_cache_create(dec->afc, "decoder");
    // One receiver per stream type: index 0 main, 1 comfort noise, 2 telephone events. The names
    // get a " cn" or " dtmf" suffix.
    static const char* const kRxKinds[MAX_AUDIO_STREAM_TYPE] = {"", " cn", " dtmf"};
    for (int i = 0; i < MAX_AUDIO_STREAM_TYPE; i++) {
        zq_sprintf(dec->rx_names[i], sizeof(dec->rx_names[i]), "%s%s", dec->name, kRxKinds[i]);
        dec->rx[i] = rtp_rx_create(env, dec->rx_names[i]);
    }
    // 255 means "no payload type" for slots, the fixup state and the payload-type table alike.
    for (audio_decoder_slot& s : dec->slots)
        s.payload_type = 255;
    dec->fixup_payload_type = 255;
    // -44 is the energy floor used for silence throughout this decoder.
    dec->last_energy = -44;
    dec->last_lipsync_ms = now_ms(dec);
    for (audio_decoder_pt_entry& e : dec->pt_table)
        e.payload_type = 255;
    interval_counts_init(&dec->concealment_durations);
    audio_power_array_init(&dec->power, AUDIO_DECODER_POWER_VALUES);
    dec->dtmf_validation = dtmf_validation_create();
    lipsync_init(&dec->lipsync, env, dec->name);
    dec->rud_switch = false;
    char prefix[256];
    // When the config file gives an "audiodec" prefix, every received packet is written to prefix
    // plus counter plus ".rtp". This happens before any filtering.
    if (zq_configfile_get_file_prefix("audiodec", prefix, sizeof(prefix)) > 0) {
        char file[300];
        snprintf(file, sizeof(file), "%s%d.rtp", prefix, __atomic_fetch_add(&g_capture_counter, 1, __ATOMIC_RELAXED));
        dec->config_capture = rtp_file_writer_create(env, file, false);
    }
    return dec;
}

void audio_decoder_destroy(audio_decoder_t* dec)
{
    // A null decoder is accepted and ignored.
    if (dec == nullptr)
        return;
    wav_writer_destroy(dec->wav);
    rtp_file_writer_destroy(dec->capture);
    rtp_file_writer_destroy(dec->config_capture);
    dtmf_validation_destroy(dec->dtmf_validation);
    // Slots and receivers share the stream-type index range, so both are torn down in one loop.
    for (int i = 0; i < MAX_AUDIO_STREAM_TYPE; i++) {
        release_slot_codec(&dec->slots[i]);
        rtp_rx_destroy(dec->rx[i]);
    }
    audio_decoder_output_record* r = dec->outputs;
    while (r != nullptr) {
        audio_decoder_output_record* next = r->next;
        // Every output must already be disconnected. A still-connected output trips the assertion
        // before its record is freed.
        zq_media_assertf(r->output.connected_to == 0, "ao->connected_to==0");
        audio_output_destroy(&r->output);
        media_block_free(dec->allocator, r);
        r = next;
    }
    // Only a linked master owns the shared lipsync state, so only it clears that state.
    if (dec->linked && dec->master)
        lipsync_sync_clear_state(dec->link_id);
    audioframe_allocator_cache_destroy(dec->cache);
    // The allocator is read out before the destructor runs, because dec must not be touched after
    // that.
    media_block_allocator* allocator = dec->allocator;
    dec->~audio_decoder_t();
    media_block_free(allocator, dec);
}

audio_output_t* audio_decoder_get_output(audio_decoder_t* dec, int index)
{
    // The same index always returns the same output. A new record is pushed at the head of the
    // list, and allocation failure asserts rather than returning null.
    for (audio_decoder_output_record* r = dec->outputs; r != nullptr; r = r->next)
        if (r->index == index)
            return &r->output;
    void* block = media_block_alloc(dec->allocator, sizeof(audio_decoder_output_record), nullptr);
    zq_media_assertf(block != 0, "op!=0");
    audio_decoder_output_record* r = static_cast<audio_decoder_output_record*>(block);
    memset(static_cast<void*>(r), 0, sizeof(*r));
    r->index = index;
    audio_output_init(&r->output);
    r->next = dec->outputs;
    dec->outputs = r;
    return &r->output;
}

bool audio_decoder_configure(audio_decoder_t* dec, uint8_t pt, const audio_codec_info_t* info)
{
    trace_line(dec, "%s dec configure pt=%d codec=%s", dec->name, pt,
               info != nullptr && info->name != nullptr ? info->name : "none");
    // Slots bound to this payload type are unbound but keep their context. The next packet of this
    // type then fails the fast path in decoder_change_codec and rebuilds the codec from the new
    // info.
    for (audio_decoder_slot& s : dec->slots)
        if (s.payload_type == pt)
            s.payload_type = 255;
    // A null info removes the payload type from every receiver and from the table.
    if (info == nullptr) {
        trace_line(dec, "clear payload type");
        for (rtp_rx* rx : dec->rx)
            rtp_rx_clear_payload_type(rx, pt);
        for (audio_decoder_pt_entry& e : dec->pt_table)
            if (e.payload_type == pt)
                e.payload_type = 255;
        return true;
    }
    audio_codec_check_info(info);
    // An existing entry for this type is reused. Otherwise the first free one is taken. A full
    // table makes configuration fail.
    audio_decoder_pt_entry* entry = find_pt(dec, pt);
    if (entry == nullptr)
        for (audio_decoder_pt_entry& e : dec->pt_table)
            if (e.payload_type == 255) {
                entry = &e;
                break;
            }
    if (entry == nullptr) {
        printf("audio_decoder: configure PT %d failed stream index %d- too many PTs?\n", pt, info->stream_type_index);
        return false;
    }
    // Reconfiguring the payload type that the fixup state refers to clears the fixup, so
    // timestamps get no ±9-tick tolerance from it.
    if (entry->payload_type == pt && dec->fixup_payload_type == pt) {
        dec->fixup_payload_type = 255;
        dec->fixup_rate = 0;
        dec->fixup_configured_rate = 0;
    }
    // Packets are routed by stream_type_index. A receiver missing at that index is created again
    // under its stored name.
    rtp_rx* rx = dec->rx[info->stream_type_index];
    if (rx == nullptr)
        rx = dec->rx[info->stream_type_index] =
            rtp_rx_create(dec->environment, dec->rx_names[info->stream_type_index]);
    // Comfort-noise and DTMF receivers rewrite sequence numbers.
    if (info->stream_type_index != AUDIO_STREAM_TYPE_MEDIA)
        rtp_rx_overwrite_sequence_numbers(rx, true);
    const bool rud = info->name != nullptr && strcmp(info->name, "aac_rud") == 0 && dec->rud_switch;
    // The RUD decision is handed to the receiver as its final argument, 1 or 0.
    rtp_rx_set_valid_payload_type(rx, pt, 255, info->rtp_clock_rate, false, rud ? 1 : 0);
    entry->payload_type = pt;
    entry->info = *info;
    return true;
}

void audio_decoder_packet_rx(audio_decoder_t* dec, rtp_packet_t* packet)
{
    if (dec == nullptr || packet == nullptr)
        return;
    if (dec->config_capture != nullptr)
        rtp_file_writer_write(dec->config_capture, packet);
    // Without capture_after_decryption the capture sees packets as received. Otherwise
    // audio_decoder_process writes them after the receiver has handled them.
    if (dec->capture != nullptr && !dec->capture_after_decryption)
        rtp_file_writer_write(dec->capture, packet);
    // With an SRTP session on the main receiver, a packet whose SSRC is not yet configured there
    // but whose payload type is, is also run through the comfort-noise and DTMF receivers' SRTP
    // processing.
    if (rtp_rx_has_srtp_session(dec->rx[0]) && !rtp_rx_has_configured_stream(packet->ssrc, dec->rx[0]) &&
        rtp_rx_has_configured_payload_type(packet->payload_type, dec->rx[0])) {
        rtp_rx_srtp_process(dec->rx[1], packet);
        rtp_rx_srtp_process(dec->rx[2], packet);
    }
    // The main receiver gets the first chance. If it reports an unknown payload type, the packet
    // is offered to the comfort-noise and then the DTMF receiver. Each first copies the main
    // receiver's packet index for that SSRC, and the loop stops at the first that accepts.
    if (rtp_rx_receive(dec->rx[0], packet) == RTP_RX_UNKNOWN_PAYLOAD_TYPE) {
        for (int i = 1; i < MAX_AUDIO_STREAM_TYPE; i++) {
            rtp_rx_copy_packet_index(packet->ssrc, dec->rx[0], dec->rx[i]);
            if (rtp_rx_receive(dec->rx[i], packet) == RTP_RX_OK)
                break;
        }
        return;
    }
    // Start-up trimming: a stream that arrives in a burst is cut back.
    if (dec->runs <= AUDIO_DECODER_STARTUP_RUNS && rtp_rx_num_packets(dec->rx[0]) > 5) {
        rtp_packet_t* p = nullptr;
        if (rtp_rx_get_packets(dec->rx[0], &p, 1) == 1 && p != nullptr)
            rtp_packet_destroy(p);
    }
}

uint32_t audio_decoder_num_packets(audio_decoder_t* dec)
{
    return rtp_rx_num_packets(dec->rx[0]);
}

uint16_t audio_decoder_get_frames_decoded(audio_decoder_t* dec)
{
    // A 16-bit counter, so it wraps after 65535 frames.
    return dec->frames_decoded;
}

void record_frame_size(audio_decoder_t* dec, const rtp_packet_t* packet)
{
    // Tracks the largest whole RTP packet, header included.
    if (packet != nullptr && uint32_t(packet->length) > dec->largest_packet)
        dec->largest_packet = uint32_t(packet->length);
}

// Returns the RTP ticks covered by the frame it produced, or 0 if nothing was produced. Callers
// advance next_timestamp by this value and treat 0 as "stop concealing".
uint32_t audio_decoder_decode_buffer(audio_decoder_t* dec, const uint8_t* payload, int bytes, bool conceal, bool fec)
{
    audio_decoder_slot* slot = &dec->slots[0];
    if (slot->context == nullptr)
        return 0;
    // Counted before decoding, so frames that later fail are still included. The uint16_t cast
    // wraps the total.
    dec->frames_decoded = uint16_t(dec->frames_decoded + slot->info.frames_per_rtp_packet);
    audioframe_t* frame = nullptr;
    bool tap = false;
    // Silence replaces decoding for concealment on codecs marked conceal_with_silence. It also
    // does so whenever level-based silence is active, which discards even real payloads.
    if ((payload == nullptr && conceal && slot->info.conceal_with_silence) || dec->silent_by_level) {
        const float ms = float(slot->info.frames_per_rtp_packet) * slot->info.frame_size_ms;
        // Rounded to the nearest sample: one 20 ms frame at 8000 Hz gives (160000+500)/1000 = 160
        // samples.
        const int n = int((float(slot->info.sample_rate) * ms + 500.0f) / 1000.0f);
        frame = audioframe_create_zero_frame(dec->afc, AS_S16, n, slot->info.sample_rate, dec->cache);
        frame->metadata.energy = -44;
        frame->metadata.mean_square = 0;
        frame->metadata.duration_ms = ms;
        frame->metadata.rtp_timestamp = dec->next_timestamp;
        frame->metadata.rtp_clock_rate = dec->main_rtp_clock_rate;
        frame->metadata.flags |= k_silence_flags;
        frame->metadata.frame_type = AF_TYPE_REAL;
        tap = true;
    } else {
        // FEC is tried only when the codec's control hook reports it available. Otherwise 0 is
        // returned, so the caller falls back to plain concealment.
        if (fec) {
            if (slot->fns->control == nullptr)
                return 0;
            audio_codec_control_t c = {};
            c.query_fec = 1;
            slot->fns->control(slot->context, &c);
            if (!c.fec_available)
                return 0;
        }
        if (slot->fns->decode_frame != nullptr) {
            int used = 0;
            frame = slot->fns->decode_frame(slot->context, payload, bytes, &used);
            if (frame == nullptr)
                return 0;
            const uint32_t rate = frame->metadata.sample_rate;
            // Only rates from 16 to 96 kHz are adopted. The new rate changes later tick results,
            // since ticks are samples times rtp_clock_rate over sample_rate.
            if (rate != slot->info.sample_rate && rate >= 16000 && rate <= 96000) {
                printf("audio decoder [%s] change sample rate %d->%d\n", dec->name, int(slot->info.sample_rate),
                       int(rate));
                slot->info.sample_rate = rate;
            }
            // Only real payloads of a stream with an allocated id are passed to the shared
            // encoder.
            if (dec->stream_id != 0 && payload != nullptr)
                shared_encoder_decoder_input(dec->stream_id, &slot->info, frame, payload, bytes);
            // Decoded AAC reaches the recording tap too (mixed down to mono).
            tap = true;
        } else {
            // Legacy process path: an 8192-sample stack buffer with a guard word just past it. The
            // assertion catches a codec writing too far. Outputs over 2047 samples are rejected,
            // and outputs under one sample yield 0.
            const unsigned max_samples = 8192;
            int16_t temp[max_samples + 1];
            temp[max_samples] = 0x1234;
            int in_used = 0;
            int out_used = 0;
            slot->fns->process(slot->context, payload, bytes, &in_used, temp, int(max_samples * 2), &out_used);
            zq_media_assertf(uint16_t(temp[max_samples]) == 0x1234, "temp[max_samples]==0x1234");
            if (out_used / 2 > 2047) {
                printf("audio decoder [%s] temp[%u]==%d (%p+%d, input_used=%d, output_used=%d)\n", dec->name,
                       max_samples, temp[max_samples], static_cast<const void*>(payload), bytes, in_used, out_used);
                return 0;
            }
            if (out_used < 2)
                return 0;
            frame = audioframe_create_from_s16(dec->afc, temp, out_used / 2, 1, dec->cache);
            tap = true;
        }
        frame->metadata.sample_rate = slot->info.sample_rate;
        frame->metadata.rtp_timestamp = dec->next_timestamp;
        frame->metadata.rtp_clock_rate = dec->main_rtp_clock_rate;
        // A null payload is concealment: either requested by the caller (conceal) or filling a
        // gap. FEC decoding passes the packet's payload, so it counts as real.
        frame->metadata.frame_type = payload != nullptr ? AF_TYPE_REAL
                                                        : (conceal ? AF_TYPE_CONCEALED_ON_REQUEST : AF_TYPE_CONCEALED);
        frame->metadata.flags |= AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET;
        audioframe_ensure_metadata_set(frame, 0x1003);
        // The sender's level stands for the frame's energy (set after the
        // completion, which would compute it from the samples).
        if (dec->level_present) {
            frame->metadata.flags |= AF_ENERGY_SET | AF_LEVEL_SET;
            if (dec->level_is_muted)
                frame->metadata.flags |= AF_LEVEL_SILENT;
            // Energy is clamped to the -44 floor.
            frame->metadata.energy = dec->level_energy > -44 ? dec->level_energy : -44;
        }
        // A non-normal subchannel filter replaces the frame with the extracted RUD subchannel.
        if (dec->subchannel_filter != AUDIO_SUBCHANNEL_NORMAL) {
            audioframe_t* sub = audioframe_extract_rud_subchannel(frame, dec->subchannel_filter);
            audioframe_destroy(frame);
            frame = sub;
        }
        // In-band DTMF detection has no detector here: nothing is reported or changed.
    }

    // NTP time from the lipsync target is attached only when the frame's RTP clock matches the
    // target's clock.
    if (dec->target.clock_rate != 0 && frame->metadata.rtp_clock_rate == dec->target.clock_rate) {
        frame->metadata.flags |= AF_NTP_TIME_SET;
        frame->metadata.ntp_time = dec->target.ntp;
        frame->metadata.ntp_rtp_timestamp = dec->target.rtp;
    }
    frame->metadata.flags |= dec->trace_flag;
    audioframe_ensure_metadata_set(frame, 0x1001);
    // Energy is folded only after metadata completion, so decoded frames without a sender level
    // contribute a computed value.
    fold_energy(dec, frame->metadata.energy);
    if (dec->mean_square_enabled)
        audio_power_array_add(&dec->power, frame->metadata.mean_square, frame->metadata.duration_ms / 100.0f);
    const uint32_t csrc = first_csrc(dec);
    if (csrc != 0) {
        frame->metadata.csrc = csrc;
        frame->metadata.flags |= AF_CSRC_SET;
    }
    if (tap)
        record_frame(dec, frame);
    if (dec->wav != nullptr)
        wav_writer_input_add_frame(dec->wav, frame);
    bool taken = false;
    offer_to_outputs(dec, frame, &dec->last_connections, &taken);
    dec->last_channels = audio_sample_num_channels(frame->sample_type);
    const int samples = frame->num_samples;
    audioframe_destroy(frame);
    // A zero sample rate would divide by zero, so no ticks are reported.
    if (slot->info.sample_rate == 0)
        return 0;
    // For example, 320 samples at 16000 Hz with an 8000 Hz RTP clock cover 160 ticks.
    return uint32_t(uint64_t(samples) * slot->info.rtp_clock_rate / slot->info.sample_rate);
}

// mode bit 0 permits comfort-noise output and bit 1 permits concealment. Mode 0 only drains the
// queues.
void audio_decoder_process(audio_decoder_t* dec, int mode)
{
    if (dec == nullptr)
        return;
    dec->runs++;
    // A linked follower refreshes its render target each run and keeps the previous target when
    // the lookup fails.
    if (dec->linked && !dec->master) {
        ls_ts_t target;
        dec->last_target_result = lipsync_sync_get_target_render(dec->clock, dec->link_id, &target);
        if (dec->last_target_result == 0)
            dec->target = target;
    }

    bool main_packet = false;
    rtp_packet_t* p = nullptr;
    while (rtp_rx_get_packets(dec->rx[0], &p, 1) == 1) {
        if (p == nullptr)
            continue;
        main_packet = true;
        // A new SSRC starts a fresh report and frame total.
        if (p->ssrc != dec->current_ssrc) {
            audio_decoder_reset_report(dec);
            dec->frames_total = 0;
            dec->current_ssrc = p->ssrc;
        }
        // Raw mode hands whole packets to raw_fn and skips decoding and all timestamp bookkeeping.
        if (dec->raw_mode && dec->raw_fn != nullptr) {
            dec->raw_fn(dec->raw_user, p->data, unsigned(p->length));
            rtp_packet_destroy(p);
            p = nullptr;
            continue;
        }
        if (dec->capture != nullptr && dec->capture_after_decryption)
            rtp_file_writer_write(dec->capture, p);
        bool changed = false;
        // A payload type with no usable codec skips decoding, but the packet still counts toward
        // the size maximum and is freed.
        if (decoder_change_codec(dec, 0, p->payload_type, &changed)) {
            if (changed) {
                dec->codec_changes++;
                dec->next_timestamp = p->timestamp;
            }
            // The first main packet after comfort noise resynchronises the expected timestamp, so
            // the silence gap is not concealed.
            if (dec->comfort_noise_active) {
                dec->comfort_noise_active = false;
                dec->next_timestamp = p->timestamp;
            }
            dec->octets_received += uint32_t(p->length);
            if (dec->slots[0].context != nullptr) {
                int bytes = 0;
                const uint8_t* payload = payload_of(p, &bytes);
                const uint32_t clock = dec->main_rtp_clock_rate;
                // Signed distance from the expected timestamp. The int32_t cast keeps wraparound
                // of the 32-bit RTP timestamp correct.
                int32_t diff = int32_t(p->timestamp - dec->next_timestamp);
                // While a fixup is active, jitter of up to ±9 ticks is treated as exact.
                if (dec->fixup_rate != 0 && diff >= -9 && diff <= 9)
                    diff = 0;
                bool skip = false;
                if (diff != 0) {
                    // Tolerance is the larger of 200 ms of ticks (1600 at 8000 Hz) and the ticks
                    // concealed since the last decode.
                    const int32_t tolerance = int32_t(std::max<uint32_t>(clock / 5, dec->concealed_since_decode));
                    // A reset_lateness_ms of zero disables this test. With 100 ms at 8000 Hz,
                    // anything earlier than -800 ticks forces a reset.
                    const bool too_late = uint64_t(dec->reset_lateness_ms) * clock > 999 &&
                                          int64_t(diff) < -int64_t(uint64_t(clock) * dec->reset_lateness_ms / 1000);
                    // Out of range: resynchronise to this packet and decode it normally.
                    if (diff < -tolerance || diff > tolerance || too_late) {
                        dec->timestamp_resets++;
                        dec->next_timestamp = p->timestamp;
                    } else if (diff < -int32_t(clock / 1000)) {
                        dec->late_skipped++;
                        dec->concealed_since_decode = dec->concealed_since_decode > dec->last_decoded_ticks
                                                          ? dec->concealed_since_decode - dec->last_decoded_ticks
                                                          : 0;
                        if (clock != 0) {
                            audio_connection_notification n = {};
                            n.kind = AUDIO_NOTIFICATION_LATE_SAMPLES;
                            n.u.late.late_ms = uint32_t(int64_t(-diff) * 1000 / clock);
                            n.u.late.duration_ms = 20;
                            for (audio_decoder_output_record* r = dec->outputs; r != nullptr; r = r->next)
                                if (r->output.connected_to != nullptr && r->output.notify != nullptr)
                                    r->output.notify(r->output.user_data, n);
                        }
                        skip = true;
                    } else if (diff > int32_t(clock / 1000)) {
                        add_concealed_time(dec, uint32_t(diff), clock);
                        for (int round = 0; round < 11 && diff > 0; round++) {
                            const int32_t last = int32_t(dec->last_decoded_ticks);
                            uint32_t got = 0;
                            // FEC is tried only when the gap is about one frame: strictly between
                            // half and 1.5 times the last decoded size, for example 80 to 240
                            // ticks for 160-tick frames. Success ends the loop.
                            if (last / 2 < diff && diff < 3 * last / 2)
                                got = audio_decoder_decode_buffer(dec, payload, bytes, false, true);
                            if (got != 0)
                                break;
                            got = audio_decoder_decode_buffer(dec, nullptr, 0, false, false);
                            if (got == 0)
                                break;
                            dec->concealment_gaps++;
                            dec->next_timestamp += got;
                            dec->concealed_since_decode += got;
                            diff -= int32_t(got);
                        }
                    }
                }
                // On a marker packet the concealment accumulated since the last decode counts as
                // DTX time. Otherwise it is discarded.
                if (!skip) {
                    if (p->flags & RTP_PACKET_MARKER) {
                        dec->dtx_concealed_time_90k += dec->dtx_accumulator_90k;
                    }
                    dec->dtx_accumulator_90k = 0;
                    // RFC 6464 level: level&0x7f is -dBov. Energy is 0.5*(-0.05-level), so level
                    // 30 gives -15.025 and level 88 or more reaches -44. More than 10 such packets
                    // in a row switch decode_buffer to silence. Level 127 marks the frame muted.
                    if (dec->rfc6464_id != 0) {
                        uint8_t level = 0;
                        if (rtp_packet_get_rfc5285(p, dec->rfc6464_id, &level, 1) == 1) {
                            dec->level_present = true;
                            dec->level_is_muted = (level & 0x7f) == 127;
                            dec->level_energy = 0.5f * (-0.05f - float(level & 0x7f));
                            if (dec->level_energy <= -44) {
                                dec->silence_run++;
                                dec->silent_by_level = dec->silence_run > 10;
                            } else {
                                dec->silence_run = 0;
                                dec->silent_by_level = false;
                            }
                        } else {
                            dec->level_present = false;
                            dec->silence_run = 0;
                            dec->silent_by_level = false;
                        }
                    }
                    // At most 15 CSRCs, the RTP limit, are kept for first_csrc.
                    uint32_t csrc[15];
                    const int n = rtp_packet_get_csrc(p, csrc);
                    dec->csrc_count = uint8_t(n > 0 ? n : 0);
                    for (int i = 0; i < dec->csrc_count; i++)
                        dec->csrc[i] = csrc[i];
                    // After a real decode the expected timestamp is this packet's plus the ticks
                    // produced, and concealment counters restart.
                    const uint32_t got = audio_decoder_decode_buffer(dec, payload, bytes, false, false);
                    dec->concealed_since_decode = 0;
                    dec->last_decoded_ticks = got;
                    dec->next_timestamp = p->timestamp + got;
                    if (clock >= 1000)
                        dec->decoded_time_90k += uint64_t(got) * 90 / (clock / 1000);
                }
            }
        }
        record_frame_size(dec, p);
        rtp_packet_destroy(p);
        p = nullptr;
    }

    // Jitter-buffer depth extremes are tracked only when a jitter tolerance is configured.
    if (dec->jitter_tolerance_ms != 0) {
        const uint32_t level = rtp_rx_get_delay_fifo_size(dec->rx[0]);
        if (!dec->jitter_min_valid || level < dec->jitter_min) {
            dec->jitter_min = level;
            dec->jitter_min_valid = true;
        }
        if (!dec->jitter_max_valid || level > dec->jitter_max) {
            dec->jitter_max = level;
            dec->jitter_max_valid = true;
        }
    }

    // Comfort-noise packets only update the CN codec state, since process is given no output
    // buffer. The first one after speech marks a pending discontinuity, released once generated
    // noise is accepted.
    while (rtp_rx_get_packets(dec->rx[1], &p, 1) == 1) {
        if (p == nullptr)
            continue;
        bool changed = false;
        if (!decoder_change_codec(dec, 1, p->payload_type, &changed)) {
            printf("audio_decoder_cn_packet: error 1\n");
        } else {
            dec->cn_packets++;
            audio_decoder_slot* s = &dec->slots[1];
            if (s->context != nullptr && s->fns->process != nullptr) {
                int bytes = 0;
                const uint8_t* payload = payload_of(p, &bytes);
                int used = 0, out_used = 0;
                s->fns->process(s->context, payload, bytes, &used, nullptr, 0, &out_used);
            }
            if (!dec->comfort_noise_active)
                dec->discontinuity_pending = true;
            dec->comfort_noise_active = true;
        }
        rtp_packet_destroy(p);
        p = nullptr;
    }

    // Telephone events are accepted only when process returns a full, valid rfc2833_event_t. Each
    // is stamped with the packet's timestamp and arrival time, then must pass validation before
    // reaching rfc2833_fn.
    while (rtp_rx_get_packets(dec->rx[2], &p, 1) == 1) {
        if (p == nullptr)
            continue;
        bool changed = false;
        if (!decoder_change_codec(dec, 2, p->payload_type, &changed)) {
            printf("audio_decoder_dtmf_packet: error 1\n");
        } else {
            dec->dtmf_packets++;
            audio_decoder_slot* s = &dec->slots[2];
            if (s->context != nullptr && s->fns->process != nullptr) {
                int bytes = 0;
                const uint8_t* payload = payload_of(p, &bytes);
                rfc2833_event_t event = {};
                int used = 0, out_used = 0;
                s->fns->process(s->context, payload, bytes, &used, &event, int(sizeof(event)), &out_used);
                if (out_used == int(sizeof(event)) && event.valid) {
                    event.timestamp = p->timestamp;
                    event.arrival = p->handover_time;
                    if (dec->dtmf_validation->passDtmfEvent(&event, dec->main_rtp_clock_rate,
                                                            s->info.rtp_clock_rate) &&
                        dec->rfc2833_fn != nullptr)
                        dec->rfc2833_fn(dec->rfc2833_user, &event);
                }
            }
        }
        rtp_packet_destroy(p);
        p = nullptr;
    }

    // Comfort noise or concealment is generated only in runs where no main packet arrived.
    if (mode == 0 || main_packet)
        return;

    audio_decoder_slot* cn = &dec->slots[1];
    const uint32_t main_rate = dec->slots[0].info.sample_rate;
    // One 20 ms frame at the main rate, for example 48000/50 = 960 samples. A rate below 50 would
    // give no samples.
    if (dec->comfort_noise_active && (mode & 1) && cn->context != nullptr && main_rate >= 50) {
        const int n = int(main_rate / 50);
        audioframe_t* frame = audioframe_create(dec->afc, AS_S16, n, dec->cache);
        int used = 0, out_used = 0;
        cn->fns->process(cn->context, nullptr, 0, &used, frame->samples, n * 2, &out_used);
        if (out_used <= 0) {
            audioframe_destroy(frame);
        } else {
            // The codec's output is clipped to the frame size and attenuated to 10% amplitude.
            frame->num_samples = out_used / 2 < n ? out_used / 2 : n;
            audio_util_scale_samples_s16(audioframe_s16(frame), frame->num_samples, 0.1f);
            frame->metadata.sample_rate = main_rate;
            audioframe_ensure_metadata_set(frame, 0x1003);
            frame->metadata.flags |= AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET | dec->trace_flag;
            frame->metadata.rtp_clock_rate = dec->main_rtp_clock_rate;
            frame->metadata.rtp_timestamp = dec->next_timestamp;
            const uint32_t csrc = first_csrc(dec);
            if (csrc != 0) {
                frame->metadata.csrc = csrc;
                frame->metadata.flags |= AF_CSRC_SET;
            }
            int connected = 0;
            bool taken = false;
            offer_to_outputs(dec, frame, &connected, &taken);
            // The timestamp advances by the ticks covered, for example 960 samples at 48000 Hz
            // with a 48000 Hz clock gives 960.
            dec->next_timestamp += uint32_t(uint64_t(frame->num_samples) * dec->main_rtp_clock_rate / main_rate);
            audioframe_destroy(frame);
            if (taken) {
                dec->cn_outputs++;
                if (dec->discontinuity_pending) {
                    rtp_rx_allowed_discontinuity(dec->rx[0]);
                    dec->discontinuity_pending = false;
                }
            }
            // Comfort noise replaces concealment for this run. If the CN codec produced nothing,
            // control falls through to concealment instead.
            return;
        }
    }

    // Requested concealment advances the timestamp and adds to concealed time just like gap
    // filling does. It also counts separately in concealment_requests.
    if ((mode & 2) && dec->slots[0].context != nullptr) {
        const uint32_t got = audio_decoder_decode_buffer(dec, nullptr, 0, true, false);
        dec->next_timestamp += got;
        dec->concealed_since_decode += got;
        dec->concealment_requests++;
        add_concealed_time(dec, got, dec->main_rtp_clock_rate);
    }
}
