// The "audio_decoder" object: context, operations, engine callbacks and the
// periodic reports. Its control messages are in mf_audio_decoder_apply.cpp.
#include "media/media_framework/audio_decoder/mf_audio_decoder.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// 450000 ticks at 90 per millisecond is 5000 ms, the longest wait periodic_tasks ever returns.
constexpr uint64_t kLongestPeriodTicks = 450000;  // 5 s
// A 10 ms block whose energy is below this counts as leading silence while recording.
constexpr float kSilenceEnergy = -20.0f;

mf_audio_decoder_context* context_of(mf_object_t* object)
{
    return static_cast<mf_audio_decoder_context*>(object->state);
}

void set_activity(mf_object_t* object, const char* text)
{
    // Only the pointer is stored, so every label passed in is a string literal that outlives the
    // object.
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

void on_raw_data(void* user, uint8_t* packet, unsigned length)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    mf_dispatch_nal(c->framework, c->handle, packet, int(length));
}

void on_lipsync_link_data(void* user, int, uint8_t* data, int length)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    mf_dispatch_lipsync_data(c->framework, c->handle, data, length);
}

void on_rfc2833(void* user, rfc2833_event_t* event)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    mf_report_t report;
    mf_report_begin(&report, "DecoderRFC2833");
    mf_report_appendf(&report, "Event %d\nVolume %d\nDuration %d\nTimestamp %u\n", int(event->event),
                      int(event->volume), int(event->duration), event->timestamp);
    mf_report_send(c->framework, c->handle, &report);
}

// The output's request entry: called on the consumer's thread.
void on_output_request(void* user, int code, float)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    // Codes are ORed into one bit set, so several requests arriving before a run merge into a
    // single process call.
    __atomic_fetch_or(&c->pending_requests, uint32_t(code), __ATOMIC_ACQ_REL);
    // Posts a run and schedules the object so that mf_audio_decoder_run takes the bits soon.
    mf_object_post_run(c->framework, c->object, true);
    mf_schedule_object(c->framework, c->object, 2);
}

void send_decoder_report(mf_audio_decoder_context* c)
{
    // json_reports is set false in create, so the text form is used unless it is changed
    // elsewhere.
    if (c->json_reports) {
        nlohmann::json content;
        audio_decoder_get_json_report(c->decoder, content, true);
        mf_send_json_report(c->framework, c->handle, "DecoderReport", content);
        return;
    }
    mf_report_t report;
    mf_report_begin(&report, "DecoderReport");
    // The decoder writes straight into the report's free space and the length advances by what it
    // wrote.
    mf_report_advance(&report, audio_decoder_get_report(c->decoder, mf_report_tail(&report), mf_report_room(&report),
                                                        true));
    mf_report_send(c->framework, c->handle, &report);
}

} // namespace

void mf_audio_decoder_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_audio_decoder_context*>(mf_malloc(ctx, sizeof(mf_audio_decoder_context), "mf audio dec"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "audio_decoder: no memory for the object, create refused");
        return;
    }
    // Zeroing leaves record_buffer null and report_count 0, which makes finish_recording a no-op
    // and forces an immediate first report.
    memset(c, 0, sizeof(*c));
    c->decoder = audio_decoder_create(mf_get_media_environment(ctx), object->tag);
    // state is assigned only at the end, after every step has succeeded, so a failed create leaves
    // no context behind.
    if (c->decoder == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "audio_decoder: the decoder could not be created, create refused");
        return;
    }
    c->handle = object->handle;
    c->framework = ctx;
    c->object = object;
    c->last_report_ms = mf_millisecond_clock(ctx);
    c->json_reports = false;
    audio_decoder_set_raw_data_callback(c->decoder, c, on_raw_data);
    audio_decoder_set_lipsync_link_data_callback(c->decoder, c, on_lipsync_link_data);
    audio_decoder_rfc2833_event(c->decoder, on_rfc2833, c);
    audio_decoder_set_diagnostics_enabled(c->decoder, false, c->handle);
    object->state = c;
}

void mf_audio_decoder_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_decoder_context* c = context_of(object);
    if (c == nullptr)
        return;
    // Runs before the decoder is destroyed, because finishing clears the decoder's recording
    // callback.
    mf_audio_decoder_finish_recording(c);
    audio_decoder_destroy(c->decoder);
    mf_free(ctx, c);
    object->state = nullptr;
}

bool mf_audio_decoder_process_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    mf_audio_decoder_context* c = context_of(object);
    if (c == nullptr)
        return false;
    c->last_ssrc = packet->ssrc;
    set_activity(object, "audio_decoder_packet_rx");
    audio_decoder_packet_rx(c->decoder, packet);
    set_activity(object, "audio_decoder_packet_rx ok");
    return true;
}

void mf_audio_decoder_run(mf_global_context*, mf_object_t* object)
{
    mf_audio_decoder_context* c = context_of(object);
    if (c == nullptr)
        return;
    // Takes every bit on_output_request has set and clears them in one step; a request ORed after
    // this waits for the next run.
    const uint32_t requests = __atomic_exchange_n(&c->pending_requests, 0u, __ATOMIC_ACQ_REL);
    set_activity(object, "audio_decoder_process");
    audio_decoder_process(c->decoder, int(requests));
    set_activity(object, "audio_decoder_process ok");
}

audio_output_t* mf_audio_decoder_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_decoder_context* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    audio_output_t* output = audio_decoder_get_output(c->decoder, index);
    if (output != nullptr) {
        // The request entry is hooked on each call, routing the consumer's requests to this
        // context.
        output->request = on_output_request;
        output->request_user_data = c;
    }
    return output;
}

uint64_t mf_audio_decoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_audio_decoder_context* c = context_of(object);
    if (c == nullptr)
        return kLongestPeriodTicks;
    const uint64_t now = mf_millisecond_clock(ctx);
    uint64_t result = kLongestPeriodTicks;

    // A zero interval disables energy reports.
    if (c->energy_interval_ms != 0) {
        if (now - c->last_energy_ms >= c->energy_interval_ms) {
            mf_report_t report;
            mf_report_begin(&report, "EnergyReport");
            mf_report_advance(&report, audio_decoder_get_energy_report(c->decoder, mf_report_tail(&report),
                                                                       mf_report_room(&report)));
            mf_report_send(ctx, c->handle, &report);
            c->last_energy_ms = now;
        }
        const uint64_t due = c->last_energy_ms + c->energy_interval_ms;
        // Converts milliseconds to 90 kHz ticks: a report due in 500 ms gives 45000 ticks, and an
        // overdue one gives 0.
        const uint64_t ticks = due > now ? (due - now) * 90 : 0;
        if (ticks < result)
            result = ticks;
    }

    // Tried once a minute; the report is sent only if the decoder wrote something, but the time
    // moves on either way.
    if (now - c->last_qoem_ms > 60000) {
        mf_report_t report;
        mf_report_begin(&report, "QoEMReport");
        const uint32_t written =
            audio_decoder_get_qoem_report(c->decoder, mf_report_tail(&report), mf_report_room(&report));
        if (written > 0) {
            mf_report_advance(&report, written);
            mf_report_send(ctx, c->handle, &report);
        }
        c->last_qoem_ms = now;
    }

    // The first five reports come 1000 ms apart, then every 2500 ms; report_count 0 sends the
    // first at once. After the fifth report the count is 5, so the next is due in 2500 ms, or
    // 225000 ticks.
    uint64_t period = c->report_count < 5 ? 1000 : 2500;
    uint64_t report_due = c->last_report_ms + period;
    if (c->report_count == 0 || now >= report_due) {
        audio_decoder_lipsync(c->decoder);
        send_decoder_report(c);
        c->last_report_ms = now;
        if (c->diagnostics) {
            char debug[3840];
            if (audio_decoder_lipsync_get_debug(c->decoder, debug, sizeof(debug)) > 0)
                zq_media_debug(11, debug);
        }
        c->report_count++;
        period = c->report_count < 5 ? 1000 : 2500;
        report_due = now + period;
    }
    const uint64_t report_ticks = report_due > now ? (report_due - now) * 90 : 0;
    // Returns the sooner of the energy and report deadlines, never more than 5 s.
    return report_ticks < result ? report_ticks : result;
}

// ---- recording into a WAV blob ----

bool mf_audio_decoder_start_recording(mf_audio_decoder_context* c, uint64_t blob_handle, uint32_t sample_rate,
                                      uint32_t max_length_ms, bool remove_start_silence)
{
    // Any recording still open is finished first, so a new start replaces it.
    mf_audio_decoder_finish_recording(c);
    if (c->decoder == nullptr)
        return false;
    if (sample_rate < 8000 || sample_rate > 48000) {
        mf_errorf(c->framework, c->handle, "audio_decoder: recording sample rate %u outside 8000 to 48000, not started",
                  sample_rate);
        return false;
    }
    // Samples that fit in max_length_ms: 10000 ms at 16000 Hz gives 160000 samples, or 320128
    // bytes with the extra 128.
    const uint64_t capacity = uint64_t(max_length_ms) * sample_rate / 1000;
    const uint64_t bytes = capacity * sizeof(int16_t) + 128;
    // At least one 10 ms block (sample_rate / 100) is required, and the count must fit the 32-bit
    // capacity field.
    if (capacity < sample_rate / 100 || capacity > UINT32_MAX) {
        mf_errorf(c->framework, c->handle, "audio_decoder: recording of %u ms at %u Hz refused, not started",
                  max_length_ms, sample_rate);
        return false;
    }
    auto* buffer = static_cast<int16_t*>(mf_malloc(c->framework, bytes, "mf audio decoder record buffer"));
    if (buffer == nullptr) {
        mf_errorf(c->framework, c->handle, "audio_decoder: no buffer of %L64u bytes for the recording, not started",
                  bytes);
        return false;
    }
    audioframe_resampler_t* resampler =
        audioframe_resampler_create(mf_get_media_environment(c->framework), "decoder recording resampler");
    if (resampler == nullptr) {
        mf_free(c->framework, buffer);
        mf_errorf(c->framework, c->handle, "audio_decoder: no resampler for the recording, not started");
        return false;
    }
    c->record_resampler = resampler;
    c->blob_handle = blob_handle;
    c->record_sample_rate = sample_rate;
    c->record_capacity = uint32_t(capacity);
    c->record_written = 0;
    c->record_carry_count = 0;
    c->record_carry_rate = 0;
    c->skip_start_silence = true;
    c->remove_start_silence = remove_start_silence;
    c->record_buffer = buffer;
    // The callback is installed last, only after every recording field is set.
    audio_decoder_set_recording_callback(c->decoder, c, mf_audio_decoder_record);
    return true;
}

void mf_audio_decoder_finish_recording(mf_audio_decoder_context* c)
{
    if (c->decoder == nullptr || c->record_buffer == nullptr)
        return;
    // The callback is cleared first so no more blocks arrive; the buffer is freed whether or not
    // the blob is kept.
    audio_decoder_set_recording_callback(c->decoder, nullptr, nullptr);
    if (!mf_blob_create_wav(c->blob_handle, int(c->record_sample_rate), c->record_buffer, int(c->record_written)))
        mf_errorf(c->framework, c->handle, "audio_decoder: recording of %u samples not kept as blob %L64u",
                  c->record_written, c->blob_handle);
    audioframe_resampler_destroy(c->record_resampler);
    c->record_resampler = nullptr;
    mf_free(c->framework, c->record_buffer);
    c->record_buffer = nullptr;
}

namespace {

// One whole 10 ms block at the input rate: dropped while it is leading
// silence, else resampled into the buffer; the recording ends when the next
// block would not fit.
void record_block(mf_audio_decoder_context* c, int16_t* block, int samples, int sample_rate)
{
    // The first block at or above the threshold ends skipping for the rest of the recording.
    if (c->skip_start_silence && c->remove_start_silence) {
        float mean_square = 0;
        if (audio_util_energy_s16(block, samples, &mean_square) < kSilenceEnergy)
            return;
        c->skip_start_silence = false;
    }
    const uint32_t out_block = c->record_sample_rate / 100;
    // Writes one output block of record_sample_rate / 100 samples, e.g. 160 at 16000 Hz, at the
    // current write position.
    audioframe_resample_10ms(c->record_resampler, block, sample_rate, c->record_buffer + c->record_written,
                             int(c->record_sample_rate), 1);
    c->record_written += out_block;
    // With capacity 160000 and 160-sample blocks, the recording ends after exactly 1000 blocks,
    // when written reaches 160000.
    if (c->record_written + out_block > c->record_capacity)
        mf_audio_decoder_finish_recording(c);
}

} // namespace

// Codec frames need not hold whole 10 ms blocks (AAC's 1024 samples at
// 48 kHz): what is left over waits for the next call instead of being lost.
void mf_audio_decoder_record(void* user, int16_t* samples, int num_samples, int sample_rate)
{
    mf_audio_decoder_context* c = static_cast<mf_audio_decoder_context*>(user);
    // At 48000 Hz a block is 480 samples: a 1024-sample frame records two blocks and carries 64,
    // and the next frame first tops the carry up with 416.
    const int block = sample_rate / 100;
    // Rates whose 10 ms block would not fit the carry array are ignored.
    if (c->record_buffer == nullptr || block <= 0 || block > int(sizeof(c->record_carry) / sizeof(int16_t)))
        return;
    // A rate change drops the partial carry, since its samples belong to the old rate.
    if (c->record_carry_rate != uint32_t(sample_rate)) {
        c->record_carry_rate = uint32_t(sample_rate);
        c->record_carry_count = 0;
    }
    int at = 0;
    // The buffer is checked on each pass because record_block may finish the recording in the
    // middle of a frame.
    while (at < num_samples && c->record_buffer != nullptr) {
        const int room = block - int(c->record_carry_count);
        if (c->record_carry_count == 0 && num_samples - at >= block) {
            record_block(c, samples + at, block, sample_rate);
            at += block;
            continue;
        }
        const int take = num_samples - at < room ? num_samples - at : room;
        memcpy(c->record_carry + c->record_carry_count, samples + at, size_t(take) * sizeof(int16_t));
        c->record_carry_count += uint32_t(take);
        at += take;
        if (int(c->record_carry_count) == block) {
            c->record_carry_count = 0;
            record_block(c, c->record_carry, block, sample_rate);
        }
    }
}

namespace {

// Built by a constexpr function so the table can be constant-initialised; every entry not set
// stays zero from t{}.
constexpr mf_object_call_table_t audio_decoder_table()
{
    mf_object_call_table_t t{};
    t.name = "audio_decoder";
    t.priority = 9;
    t.notify_on_run = 1;
    t.notify_min_interval = 900;
    t.process_message = mf_audio_decoder_process_message;
    t.process_rtp = mf_audio_decoder_process_rtp;
    t.run = mf_audio_decoder_run;
    t.periodic_tasks = mf_audio_decoder_periodic_tasks;
    t.create = mf_audio_decoder_create;
    t.destroy = mf_audio_decoder_destroy;
    t.get_audio_output = mf_audio_decoder_get_output;
    t.media_type = 2;
    return t;
}

} // namespace

// constinit requires the table to be initialised at compile time, so it is ready before any code
// runs.
constinit const mf_object_call_table_t mf_audio_decoder_call_table = audio_decoder_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_decoder_link_anchor() {}
