// Audio encoder: configuration and the per-run packetising of the FIFO's
// audio.

#include "media/audio/audio_encoder/audio_encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/text_utils/zq_string_utils.h"
#include "media/audio/audio_encoder/audio_shared_encoder.h"
#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/dtmf/dtmf_generate.h"
#include "media/audio/resampler/zq_resampler.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Used both before installing a new codec and on destroy. Clearing context and fns makes
// audio_encoder_process and the control setters see no codec until the next successful configure.
void release_codec(audio_encoder_t* enc)
{
    if (enc->context != nullptr && enc->fns != nullptr && enc->fns->destroy != nullptr)
        enc->fns->destroy(enc->context);
    enc->context = nullptr;
    enc->fns = nullptr;
    destroy_shared_encoder(enc->shared);
    enc->shared = nullptr;
}

// Maps digits 0 to 9 to codes 0 to 9, '*' to 10, '#' to 11, and A to D (either case) to 12 to 15.
// Anything else, such as the ',' pause, gives -1. For those characters no event packet is sent,
// but the job still waits out the time before moving on.
int event_code(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    if (c >= 'a' && c <= 'd')
        return 12 + (c - 'a');
    return -1;
}

// One telephone-event packet before this round's audio, when the job has one due.
void send_rfc2833(audio_encoder_t* enc)
{
    // The job persists across rounds, and each call sends at most one event packet.
    audio_encoder_rfc2833_job& job = enc->rfc2833;
    // A payload type of 255 means none was configured (the value set in create). The job then
    // stays pending without sending anything.
    if (job.index >= job.count || enc->rfc2833_payload_type == 255)
        return;
    const char ch = job.digits[job.index];
    const int code = event_code(ch);
    // On the first call for a character, the event's start and end are fixed in RTP clock units.
    // For example, a 50 ms gap plus 100 ms duration at an 8000 Hz clock gives an end 1200 ticks
    // after the start. A ',' uses pause_ms in place of the duration.
    if (!job.started) {
        job.started = true;
        job.event_start = enc->next_timestamp;
        const int ms = job.gap_ms + (ch == ',' ? job.pause_ms : job.duration_ms);
        job.event_end = job.event_start + uint32_t(int64_t(ms) * enc->rtp_clock_rate / 1000);
    }
    if (code >= 0 && job.packets_sent < job.packets_per_event) {
        rtp_packet_builder* pb = enc->builder;
        const int codec_pt = rtp_packet_builder_get_payload_type(pb);
        // The builder's payload type is switched to the event type and restored after the packet.
        // This lets the codec packet later in the same round keep its own type.
        rtp_packet_builder_set_payload_type(pb, enc->rfc2833_payload_type);
        rtp_packet_builder_set_timestamp(pb, job.event_start, enc->render_ntp);
        uint8_t* d = rtp_packet_data(pb, 4);
        const bool last = job.packets_sent + 1 == job.packets_per_event;
        // For example, 100 ms at an 8000 Hz event clock gives 800, stored big-endian as bytes 3
        // and 32.
        const uint32_t duration = uint32_t(uint64_t(enc->rfc2833_clock_rate) * uint32_t(job.duration_ms) / 1000);
        d[0] = uint8_t(code);
        // The low bits carry a volume of 9, and the 0x80 bit marks the final packet of the event.
        d[1] = uint8_t(9 | (last ? 0x80 : 0));
        d[2] = uint8_t(duration >> 8);
        d[3] = uint8_t(duration);
        rtp_packet_bytes_written(pb, 4);
        // Only the first packet of each event carries the marker bit.
        rtp_packet_end(pb, job.packets_sent == 0, true, nullptr, 0);
        rtp_packet_builder_set_payload_type(pb, codec_pt);
        job.packets_sent++;
    }
    const bool sent_all = code < 0 || job.packets_sent >= job.packets_per_event;
    // The signed difference survives timestamp wraparound. For example, an end of 0xFFFFFFF0 and a
    // next timestamp of 0x10 give +0x20, so the job advances.
    if (sent_all && int32_t(enc->next_timestamp - job.event_end) >= 0) {
        job.index++;
        job.packets_sent = 0;
        job.started = false;
        // Zeroing count once every character is done stops audio_encoder_process from calling this
        // again.
        if (job.index >= job.count)
            job.count = 0;
    }
}

} // namespace

// Maps energy above the floor to 0 to 99. Below 1 it gives 0, from 1 to 20 it gives 1 to about 90,
// from 20 to 40 it gives 90 to 98, and 40 or more gives 99. For example, d = 10 gives int(9/19*89
// + 1) = 43, and d = 30 gives int(94.5) = 94.
uint8_t audio_encoder_activity_byte(float energy, float floor)
{
    const float d = energy - floor;
    if (d < 1)
        return 0;
    if (d < 20)
        return uint8_t(int((d - 1) / 19 * 89 + 1));
    if (d < 40)
        return uint8_t(int(90 + (d - 20) / 20 * 9));
    return 99;
}

// The level is -10·log10 of the mean square, clamped so results outside 0 to 127 become 127. For
// example, 0.001 gives 30. Zero, negative or NaN input, or a frame flagged silent, also gives 127.
uint8_t audio_encoder_rfc6464_level(float mean_square, bool flagged_silent)
{
    if (!(mean_square > 0) || flagged_silent)
        return 127;
    const int level = int(-10.0 * log10(double(mean_square)));
    return level < 0 || level > 127 ? 127 : uint8_t(level);
}

// The record lives in the environment's block allocator: it is zeroed, then constructed in place.
// audio_encoder_destroy must run the destructor and return the memory to that same allocator.
audio_encoder_t* audio_encoder_create(media_environment* env, rtp_packet_builder* builder, const char* name)
{
    ensure_media_environment(&env);
    void* block = media_block_alloc(env->block_allocator, sizeof(audio_encoder_t), nullptr);
    if (block == nullptr)
        return nullptr;
    memset(block, 0, sizeof(audio_encoder_t));
    audio_encoder_t* enc = new (block) audio_encoder_t();
    enc->environment = env;
    enc->allocator = env->block_allocator;
    enc->clock = env->clock;
    enc->afc = env->afc;
    enc->builder = builder;
    zq_string_copy(enc->name, sizeof(enc->name), name != nullptr ? name : "");
    enc->cache = audioframe_allocator_cache_create(enc->afc, "encoder");
    enc->resampler = resampler_create(env, 16000, "enc");
    zq_media_assertf(enc->resampler != 0, "enc->resampler!=0");
    enc->mixed = audio_resync_fifo_create(env, 16000, "enc mixed input", enc->cache);
    enc->fifo = audiofifo_create(env, 120, AS_S16, enc->cache);
    audiofifo_set_clip_limiting(enc->fifo, true, 32767);
    // Audio written to input 0 passes through the resampler into the FIFO, which is where
    // audio_encoder_process takes its frames.
    audio_connect(resampler_get_output(enc->resampler), audiofifo_get_input(enc->fifo));
    enc->channels = 1;
    enc->rud_switch = true;
    // The first RTP timestamp is random unless audio_encoder_set_timestamp overrides it.
    enc->next_timestamp = zq_rand();
    enc->inband.tone[0] = 3000;
    enc->inband.tone[1] = 3000;
    enc->inband.tone[2] = 1000;
    enc->inband.tone[3] = 1000;
    enc->rfc2833_payload_type = 255;
    enc->rfc2833_clock_rate = 8000;
    enc->min_energy = 0;
    // max_energy starts at -100, so any observed energy above that raises it. min_energy starts at
    // 0, so it only drops for negative energies.
    enc->max_energy = -100;
    enc->last_noisy_ms = enc->clock != nullptr ? media_clock_millisecond(enc->clock) : 0;
    audio_power_array_init(&enc->power, AUDIO_ENCODER_POWER_VALUES);
    // -1 marks that no packet has been sent yet. The first packet therefore never counts as
    // following an empty payload and gets no talkspurt marker.
    enc->last_payload_length = -1;
    return enc;
}

// The resampler output is disconnected before the FIFO it feeds is destroyed. The allocator is
// saved before the destructor runs, because the record itself is freed last.
void audio_encoder_destroy(audio_encoder_t* enc)
{
    if (enc == nullptr)
        return;
    audio_disconnect(resampler_get_output(enc->resampler));
    release_codec(enc);
    resampler_destroy(enc->resampler);
    audio_resync_fifo_destroy(enc->mixed);
    audiofifo_destroy(enc->fifo);
    audioframe_allocator_cache_destroy(enc->cache);
    media_block_allocator* allocator = enc->allocator;
    enc->~audio_encoder_t();
    media_block_free(allocator, enc);
}

// Index 0 is the main input through the resampler. Index 1 is a mixed input held in the resync
// FIFO and added to each frame during processing. Any other index gives null.
audio_input_t* audio_encoder_get_input(audio_encoder_t* enc, uint16_t index)
{
    if (index == 0)
        return resampler_get_input(enc->resampler);
    if (index == 1)
        return audio_resync_fifo_get_input(enc->mixed);
    return nullptr;
}

// The unnamed second argument is ignored. A null info leaves no codec, so audio_encoder_process
// returns at once.
void audio_encoder_configure(audio_encoder_t* enc, uint8_t, const audio_codec_info_t* info)
{
    release_codec(enc);
    if (info == nullptr)
        return;
    enc->rtp_timestamp_differs = info->sample_rate != info->rtp_clock_rate;
    enc->sample_rate = info->sample_rate;
    enc->rtp_clock_rate = info->rtp_clock_rate;
    enc->info = *info;
    enc->context = create_encoder(enc->afc, info, &enc->fns, enc->name);
    resampler_set_output_sample_rate(enc->resampler, info->sample_rate);
    audiofifo_set_desired_sample_rate(enc->fifo, info->sample_rate);
    audio_resync_fifo_set_sample_rate(enc->mixed, info->sample_rate);
    // Channel counts outside 1 to 4 fall back to mono, because the sample type table is indexed by
    // 1 to 4.
    const int channels = info->max_channels >= 1 && info->max_channels <= 4 ? info->max_channels : 1;
    audiofifo_set_desired_sample_type(enc->fifo, num_channels_to_s16_type_array[channels]);
    enc->packet_ms = float(info->frames_per_rtp_packet) * info->frame_size_ms;
    // The sample count is rounded to nearest. For example, 2 frames of 10 ms give 20 ms, and at
    // 16000 Hz that is (320000 + 500) / 1000 = 320.
    enc->samples_per_packet = int((float(info->sample_rate) * enc->packet_ms + 500.0f) / 1000.0f);
    // rud_active is decided only here, so a later audio_encoder_rud_configure switch takes effect
    // at the next configure. When active, one trailing byte per packet is reserved for the
    // activity byte.
    enc->rud_active = info->name != nullptr && strcmp(info->name, "aac_rud") == 0 && enc->rud_switch;
    rtp_packet_builder_reserve_trailing_bytes(enc->builder, enc->rud_active ? 1 : 0);
    enc->activity_energy = 0;
}

void audio_encoder_configure_rfc2833(audio_encoder_t* enc, uint8_t payload_type, uint32_t rtp_clock_rate)
{
    if (enc == nullptr)
        return;
    enc->rfc2833_payload_type = payload_type;
    enc->rfc2833_clock_rate = rtp_clock_rate;
}

// Each call sends up to AUDIO_ENCODER_MAX_ROUNDS packets, stopping early once the FIFO holds less
// than one packet of audio.
void audio_encoder_process(audio_encoder_t* enc)
{
    if (enc == nullptr || enc->context == nullptr)
        return;
    for (int round = 0; round < AUDIO_ENCODER_MAX_ROUNDS && enc->samples_per_packet > 0; round++) {
        if (audiofifo_fullness_ms(enc->fifo) < enc->packet_ms)
            break;
        const int c = audio_sample_num_channels(audiofifo_sample_type(enc->fifo));
        // The channel count rises at once but falls only after more than 250 consecutive frames
        // with fewer channels. This avoids switching the codec's input layout on brief dips.
        if (c >= enc->channels) {
            enc->channels = c;
            enc->fewer_channel_frames = 0;
        } else if (++enc->fewer_channel_frames > 250) {
            enc->channels = c;
            enc->fewer_channel_frames = 0;
        }
        const int max = enc->info.max_channels >= 1 ? enc->info.max_channels : 1;
        const int take = enc->channels < max ? enc->channels : max;
        const audio_sample_type_t type = num_channels_to_s16_type_array[take >= 1 && take <= 4 ? take : 1];
        audioframe_t* frame = audiofifo_get_frame(enc->fifo, type, enc->sample_rate, uint32_t(enc->samples_per_packet));
        // A missing frame still uses up a round.
        if (frame == nullptr)
            continue;
        audioframe_validate(frame, "audio_encoder");
        // Frames at the wrong rate are counted and dropped without sending a packet or advancing
        // the timestamp.
        if (frame->metadata.sample_rate != enc->sample_rate) {
            enc->wrong_sample_rate++;
            audioframe_destroy(frame);
            continue;
        }
        // The mixed input is requested with the same sample type and sample count as the frame, so
        // the two can be summed.
        if (audio_resync_fifo_input_connected(enc->mixed)) {
            audioframe_t* m = audio_resync_fifo_get_frame(enc->mixed, frame->sample_type,
                                                          uint32_t(frame->num_samples), false);
            if (m != nullptr) {
                frame = audioframe_accumulate_and_destroy(frame, m, enc->cache);
                audioframe_destroy(m);
            }
        }
        if (frame->metadata.flags & AF_LIPSYNC_DELAY_SET) {
            rtp_packet_builder_set_lipsync_uncompensated_delay(enc->builder, frame->metadata.lipsync_uncompensated_delay);
            enc->uncompensated_delay = frame->metadata.lipsync_uncompensated_delay;
        }
        enc->render_ntp = (frame->metadata.flags & AF_NTP_TIME_SET) ? frame->metadata.ntp_time : 0;

        // In-band digits are mixed into the audio itself. samples_done tracks the position within
        // the digit sequence across rounds.
        if (enc->inband.count > 0) {
            bool done = false;
            audioframe_accumulate_dtmf(&frame, enc->inband.digits, enc->inband.count, enc->inband.duration_ms,
                                       enc->inband.gap_ms, enc->inband.samples_done, enc->inband.tone[0],
                                       enc->inband.tone[1], enc->inband.tone[2], enc->inband.tone[3],
                                       enc->inband.subchannel, enc->inband.pause_ms, &done);
            enc->inband.samples_done += frame->num_samples;
            if (done)
                enc->inband.count = 0;
        }

        // Energy metadata is computed only when the mean-square power, RFC 6464 level or activity
        // byte will use it.
        if (enc->mean_square_enabled || enc->rfc6464_id != 0 || enc->rud_active)
            audioframe_ensure_metadata_set(frame, AF_ENERGY_BITS);
        if (enc->mean_square_enabled && (frame->metadata.flags & AF_ENERGY_BITS) == AF_ENERGY_BITS)
            audio_power_array_add(&enc->power, frame->metadata.mean_square, enc->packet_ms / 100.0f);
        if (enc->rfc6464_id != 0) {
            // A frame counts as silent only when both the level-set and level-silent flags are
            // present.
            const bool silent = (frame->metadata.flags & (AF_LEVEL_SET | AF_LEVEL_SILENT)) ==
                                (AF_LEVEL_SET | AF_LEVEL_SILENT);
            const uint8_t level = audio_encoder_rfc6464_level(frame->metadata.mean_square, silent);
            rtp_packet_builder_configure_rfc5285_header_extension(enc->builder, enc->rfc6464_id, &level, 1);
        }

        uint8_t activity = 0;
        if (enc->rud_active) {
            // The floor drops at once to any lower energy but otherwise rises by 1% of the gap per
            // packet. For example, a floor of 10 with energy 30 becomes 10.2.
            const float e = frame->metadata.energy;
            const float floor_before = enc->activity_energy;
            if (enc->activity_energy > e)
                enc->activity_energy = e;
            else
                enc->activity_energy = 0.99f * enc->activity_energy + 0.01f * e;
            (void)floor_before;
            activity = enc->activity_override ? enc->activity_value
                                              : audio_encoder_activity_byte(e, enc->activity_energy);
        }

        // A due telephone-event packet goes out before this round's audio packet.
        if (enc->rfc2833.count > 0)
            send_rfc2833(enc);

        if (frame->metadata.flags & AF_ENERGY_SET) {
            const float e = frame->metadata.energy;
            if (e > enc->max_energy)
                enc->max_energy = e;
            if (e < enc->min_energy)
                enc->min_energy = e;
        }
        if (enc->send_csrc && (frame->metadata.flags & AF_CSRC_SET))
            rtp_packet_builder_set_csrc(enc->builder, 1, &frame->metadata.csrc);

        rtp_packet_builder_set_timestamp(enc->builder, enc->next_timestamp, enc->render_ntp);
        uint8_t* buffer = rtp_packet_data(enc->builder, AUDIO_ENCODER_PAYLOAD_ROOM);
        int n = 0;
        bool own = true;
        // A frame with a stream id is first offered to the shared encoder. Its output is used only
        // after more than nine consecutive successes. Until then the own codec encodes into the
        // same buffer, replacing n.
        if (frame->metadata.flags & AF_STREAM_ID_SET) {
            int in_used = 0;
            n = audio_shared_encoder_encode(&enc->shared, &enc->info, frame->metadata.stream_id, frame, &in_used,
                                            buffer, AUDIO_ENCODER_PAYLOAD_ROOM);
            if (n > 0) {
                enc->shared_streak++;
                if (enc->shared_streak > 9) {
                    own = false;
                    enc->shared_success++;
                }
            } else {
                enc->shared_streak = 0;
            }
        } else {
            enc->shared_streak = 0;
        }
        if (own) {
            n = 0;
            // encode_frame is preferred, and process is the fallback, fed two bytes per sample.
            // Any input process leaves unused is counted and printed. With neither entry, n stays
            // 0 and the packet has an empty payload.
            if (enc->fns->encode_frame != nullptr) {
                enc->fns->encode_frame(enc->context, frame, buffer, AUDIO_ENCODER_PAYLOAD_ROOM, &n);
            } else if (enc->fns->process != nullptr) {
                const int bytes = frame->num_samples * 2;
                int in_used = 0;
                enc->fns->process(enc->context, frame->samples, bytes, &in_used, buffer, AUDIO_ENCODER_PAYLOAD_ROOM,
                                  &n);
                if (in_used != bytes) {
                    printf("audio_encoder: input used error %d / %d [%s]\n", in_used / 2, frame->num_samples,
                           enc->fns->names != nullptr ? enc->fns->names : "");
                    enc->input_not_used += uint32_t(bytes - in_used);
                }
            }
        }
        rtp_packet_bytes_written(enc->builder, n);
        // Marks the start of a talkspurt: the first non-empty payload after an empty one, when the
        // codec info asks for it.
        const bool marker = enc->info.marker_on_talkspurt && enc->last_payload_length == 0 && n > 0;
        rtp_packet_end(enc->builder, marker, true, enc->rud_active ? &activity : nullptr, enc->rud_active ? 1 : 0);
        enc->last_payload_length = n;
        const uint32_t samples = uint32_t(frame->num_samples);
        // The timestamp is scaled when the RTP clock differs from the sample rate. For example,
        // 320 samples at 16000 Hz with an 8000 Hz clock advance it by 160.
        enc->next_timestamp += enc->rtp_timestamp_differs
                                   ? uint32_t(uint64_t(samples) * enc->rtp_clock_rate / enc->sample_rate)
                                   : samples;
        audioframe_destroy(frame);
    }
}

// Does nothing unless a codec with a control entry is installed.
void audio_encoder_set_throttle(audio_encoder_t* enc, uint16_t level)
{
    if (enc == nullptr || enc->context == nullptr || enc->fns->control == nullptr)
        return;
    audio_codec_control_t c = {};
    c.set_throttle = 1;
    c.throttle_level = level;
    enc->fns->control(enc->context, &c);
}

void audio_encoder_set_packet_loss_hint(audio_encoder_t* enc, unsigned loss)
{
    if (enc == nullptr)
        return;
    if (loss > 255)
        loss = 255;
    const unsigned h = enc->packet_loss;
    // The estimate moves halfway up on rises and 1/16 down on falls, rounded. For example, 0 then
    // 100 gives 50, and 50 then 0 gives 47. The value is kept even when no codec is installed.
    enc->packet_loss = uint16_t(loss > h ? (h + loss + 1) / 2 : (15 * h + loss + 8) / 16);
    if (enc->context != nullptr && enc->fns->control != nullptr) {
        audio_codec_control_t c = {};
        c.set_packet_loss = 1;
        c.packet_loss = enc->packet_loss;
        enc->fns->control(enc->context, &c);
    }
}

// The unnamed int is ignored. Each call replaces any pending job of the same kind and restarts it
// from the first filtered digit.
void audio_encoder_dtmf_string(audio_encoder_t* enc, const char* digits, int length, int character_duration_ms,
                               int character_gap_ms, int pause_ms, bool inband, int, int packets_per_event, int tone1,
                               int tone2, int tone3, int tone4, audio_subchannel_t subchannel)
{
    if (enc == nullptr)
        return;
    if (length > AUDIO_ENCODER_MAX_DIGITS)
        length = AUDIO_ENCODER_MAX_DIGITS;
    if (inband) {
        audio_encoder_inband_dtmf& j = enc->inband;
        j.count = dtmf_filter_digits(digits, length, j.digits, AUDIO_ENCODER_MAX_DIGITS);
        j.duration_ms = character_duration_ms;
        j.gap_ms = character_gap_ms;
        j.pause_ms = pause_ms;
        j.samples_done = 0;
        j.tone[0] = tone1;
        j.tone[1] = tone2;
        j.tone[2] = tone3;
        j.tone[3] = tone4;
        j.subchannel = subchannel;
    } else {
        audio_encoder_rfc2833_job& j = enc->rfc2833;
        j.count = dtmf_filter_digits(digits, length, j.digits, AUDIO_ENCODER_MAX_DIGITS);
        j.packets_per_event = packets_per_event;
        j.pause_ms = pause_ms;
        j.duration_ms = character_duration_ms;
        j.gap_ms = character_gap_ms;
        j.index = 0;
        j.packets_sent = 0;
        j.started = false;
    }
}

void audio_encoder_set_rfc6464_id(audio_encoder_t* enc, uint16_t id)
{
    if (enc != nullptr)
        enc->rfc6464_id = id;
}

void audio_encoder_set_send_csrc(audio_encoder_t* enc, bool on)
{
    if (enc != nullptr)
        enc->send_csrc = on;
}

void audio_encoder_enable_mean_square_pow(audio_encoder_t* enc, bool on)
{
    if (enc != nullptr)
        enc->mean_square_enabled = on;
}

void audio_encoder_set_timestamp(audio_encoder_t* enc, uint32_t rtp_timestamp)
{
    if (enc != nullptr)
        enc->next_timestamp = rtp_timestamp;
}

void audio_encoder_set_trace(audio_encoder_t* enc, const zq_trace_stuff* trace)
{
    if (enc != nullptr && trace != nullptr)
        enc->trace = *trace;
}

// The switch is read only by audio_encoder_configure. The override and its value apply from the
// next processed packet.
void audio_encoder_rud_configure(audio_encoder_t* enc, bool on, bool override, uint8_t value)
{
    if (enc == nullptr)
        return;
    enc->rud_switch = on;
    enc->activity_override = override;
    enc->activity_value = value;
}
