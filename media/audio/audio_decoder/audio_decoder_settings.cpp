// Settings of the audio decoder: stores, or forwards to its receivers.

#include <cstring>

#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/audio/wav_file/zq_wav_file.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"

// Every receiver in dec->rx gets the same profile and key, so the comfort-noise and
// telephone-event streams authenticate with the main stream's key; a null decoder changes nothing.
void audio_decoder_set_srtp(audio_decoder_t* dec, uint32_t ssrc, bool wildcard, zq_srtp_profile_t profile,
                            const uint8_t* key, uint32_t key_len)
{
    if (dec == nullptr)
        return;
    for (rtp_rx* rx : dec->rx)
        rtp_rx_set_srtp(rx, ssrc, wildcard, profile, key, key_len);
}

// The rollover counter for ssrc is handed to each receiver alike, in the same way as the key.
void audio_decoder_set_srtp_roc(audio_decoder_t* dec, uint32_t ssrc, uint32_t roc)
{
    if (dec == nullptr)
        return;
    for (rtp_rx* rx : dec->rx)
        rtp_rx_set_srtp_roc(rx, ssrc, roc);
}

void audio_decoder_clear_srtp(audio_decoder_t* dec)
{
    if (dec == nullptr)
        return;
    for (rtp_rx* rx : dec->rx)
        rtp_rx_clear_srtp(rx);
}

// Retry limits reach every receiver in dec->rx, like the keys above.
void audio_decoder_roc_retry_enable(audio_decoder_t* dec, uint32_t max_retries, uint32_t grace_time_ms,
                                    uint32_t max_ssrcs)
{
    if (dec == nullptr)
        return;
    for (rtp_rx* rx : dec->rx)
        rtp_rx_roc_retry_enable(rx, max_retries, max_ssrcs, grace_time_ms);
}

// Only the first receiver, dec->rx[0], gets the loss-mask callback; the other receivers are left
// as they are, and the same holds for the next few settings.
void audio_decoder_set_loss_mask_report(audio_decoder_t* dec, audio_decoder_loss_mask_fn fn, void* user)
{
    if (dec != nullptr)
        rtp_rx_set_loss_mask_callback(dec->rx[0], fn, user);
}

void audio_decoder_enable_high_misorder(audio_decoder_t* dec, bool on)
{
    if (dec != nullptr)
        rtp_rx_enable_high_misorder(dec->rx[0], on);
}

void audio_decoder_set_high_latency_threshold(audio_decoder_t* dec, uint32_t ms)
{
    if (dec != nullptr)
        rtp_rx_set_high_latency_threshold(dec->rx[0], ms);
}

// The tolerance is held twice, in the first receiver and in dec->jitter_tolerance_ms, so both
// sides read the same value; no other receiver is touched.
void audio_decoder_set_jitter_tolerance_ms(audio_decoder_t* dec, uint32_t ms)
{
    if (dec == nullptr)
        return;
    rtp_rx_set_jitter_tolerance_ms(dec->rx[0], ms);
    dec->jitter_tolerance_ms = ms;
}

// Stored on the decoder only; no receiver learns it.
void audio_decoder_set_reset_lateness_threshold_ms(audio_decoder_t* dec, uint32_t ms)
{
    if (dec != nullptr)
        dec->reset_lateness_ms = ms;
}

void audio_decoder_set_diagnostics_enabled(audio_decoder_t* dec, bool on, uint64_t object_id)
{
    if (dec != nullptr)
        rtp_rx_set_diagnostics_enabled(dec->rx[0], on, object_id);
}

// A null trace leaves both decoder and receivers as they were; dec->trace is a copy of *trace, so
// the caller's struct need not outlive it for the decoder's own use.
void audio_decoder_set_trace(audio_decoder_t* dec, const zq_trace_stuff* trace)
{
    if (dec == nullptr || trace == nullptr)
        return;
    dec->trace = *trace;
    for (rtp_rx* rx : dec->rx)
        rtp_rx_set_trace(rx, trace);
}

void audio_decoder_set_audioframe_trace(audio_decoder_t* dec, bool on)
{
    if (dec != nullptr)
        dec->trace_flag = on ? AF_TRACE : 0;
}

void audio_decoder_set_rfc6464_id(audio_decoder_t* dec, uint16_t id)
{
    if (dec != nullptr)
        dec->rfc6464_id = id;
}

void audio_decoder_set_csrc_override(audio_decoder_t* dec, uint32_t csrc)
{
    if (dec != nullptr)
        dec->csrc_override = csrc;
}

void audio_decoder_set_subchannel_filter(audio_decoder_t* dec, audio_subchannel_t subchannel)
{
    if (dec != nullptr)
        dec->subchannel_filter = subchannel;
}

void audio_decoder_set_concealment_duration_intervals(audio_decoder_t* dec, int n, const uint32_t* bounds)
{
    if (dec != nullptr)
        interval_counts_set_intervals(&dec->concealment_durations, n, bounds);
}

void audio_decoder_enable_mean_square_pow(audio_decoder_t* dec, bool on)
{
    if (dec != nullptr)
        dec->mean_square_enabled = on;
}

void audio_decoder_rud_configure(audio_decoder_t* dec, bool on)
{
    if (dec != nullptr)
        dec->rud_switch = on;
}

// audio_decoder_lipsync pushes its target to the shared sync only when linked, master and a
// nonzero link_id all hold, so a link_id of 0 keeps the decoder's target local.
void audio_decoder_link(audio_decoder_t* dec, bool master, uint64_t link_id)
{
    if (dec == nullptr)
        return;
    dec->linked = true;
    dec->master = master;
    dec->link_id = link_id;
}

void audio_decoder_lipsync_link(audio_decoder_t* dec, const uint8_t* data, int data_len, bool match, uint32_t ssrc)
{
    if (dec == nullptr)
        return;
    // The record is copied whole into ls_link_v2a_t, so any other length trips the assertion.
    zq_media_assertf(data_len == int(sizeof(ls_link_v2a_t)), "data_len==sizeof(ls_link_v2a_t)");
    // With match set, a record about a stream other than the one being decoded is ignored.
    if (match && ssrc != dec->current_ssrc)
        return;
    ls_link_v2a_t link;
    // memcpy rather than a cast, since data is a byte buffer with no alignment guarantee for the
    // struct.
    memcpy(&link, data, sizeof(link));
    lipsync_set_video_sender_time(&dec->lipsync, link.video_sender);
    lipsync_set_video_render_time(&dec->lipsync, link.video_render);
}

void audio_decoder_set_lipsync(audio_decoder_t* dec, uint64_t ntp, uint32_t rtp_timestamp, int, bool enabled)
{
    // Nothing is set until the main slot has a codec context; the clock rate used is
    // main_rtp_clock_rate, which the peer test shows can be a substituted rate such as 48000.
    if (dec == nullptr || dec->slots[0].context == nullptr)
        return;
    lipsync_enable(&dec->lipsync, enabled);
    ls_ts_t ts = {};
    ts.ntp = ntp;
    ts.rtp = rtp_timestamp;
    ts.clock_rate = dec->main_rtp_clock_rate;
    lipsync_set_audio_sender_time(&dec->lipsync, ts);
}

uint32_t audio_decoder_lipsync_get_debug(audio_decoder_t* dec, char* buf, uint32_t size)
{
    return dec != nullptr ? lipsync_get_debug(&dec->lipsync, buf, size) : 0;
}

void audio_decoder_lipsync(audio_decoder_t* dec)
{
    // Runs at most once per 2000 ms of decoder clock: it picks the connected output with the
    // lowest index that offers a lipsync callback, feeds that output's render time to the lip-sync
    // state, and hands the resulting target on.
    if (dec == nullptr || dec->clock == nullptr)
        return;
    const uint64_t now = media_clock_millisecond(dec->clock);
    // With last_lipsync_ms at 0 and the clock at 1000 ms, nothing happens; at 3001 ms it runs, and
    // the next run waits until 5001 ms. last_lipsync_ms moves only when a run goes ahead.
    if (now < dec->last_lipsync_ms + 2000)
        return;
    dec->last_lipsync_ms = now;
    audio_decoder_output_record* chosen = nullptr;
    // With outputs 7 and 3 both connected and offering callbacks, 3 is chosen and 7's callback is
    // never asked.
    for (audio_decoder_output_record* r = dec->outputs; r != nullptr; r = r->next)
        if (r->output.connected_to != nullptr && r->output.lipsync != nullptr &&
            (chosen == nullptr || r->index < chosen->index))
            chosen = r;
    if (chosen == nullptr)
        return;
    audio_connection_lipsync_data data = {};
    if (chosen->output.lipsync(chosen->output.user_data, &data)) {
        // The render stamp is tagged with the current SSRC, whatever source the output reported.
        data.source_id = dec->current_ssrc;
        ls_ts_t render = {};
        render.ntp = data.ntp_time;
        render.rtp = data.rtp_timestamp;
        render.clock_rate = data.rtp_clock_rate;
        render.source = data.source_id;
        lipsync_set_audio_render_time(&dec->lipsync, render);
        ls_ts_t video_target = {};
        lipsync_run(&dec->lipsync, &video_target, &dec->target);
        if (dec->linked && dec->master && dec->link_id != 0)
            lipsync_sync_set_target_render(dec->clock, dec->link_id, &dec->target);
    }
    // This also runs when the output's callback returned false, so the record then carries the
    // target left by an earlier run.
    if (dec->link_data_fn != nullptr) {
        // The 40-byte record the paired video decoder takes: the target, then 8 bytes it ignores.
        static_assert(sizeof(ls_ts_t) == 32, "lip-sync time stamps are 32 bytes");
        // Only the 32-byte target is copied in; bytes 32 to 39 stay zero.
        uint8_t record[40] = {};
        memcpy(record, &dec->target, sizeof(dec->target));
        dec->link_data_fn(dec->link_data_user, chosen->index, record, int(sizeof(record)));
    }
}

void audio_decoder_dtmf_detection(audio_decoder_t* dec, audio_decoder_dtmf_fn fn, void* user, bool detect,
                                  bool suppress, int)
{
    if (dec == nullptr)
        return;
    dec->dtmf_fn = fn;
    dec->dtmf_user = user;
    dec->dtmf_detect = detect;
    dec->dtmf_suppress = suppress;
}

void audio_decoder_set_recording_callback(audio_decoder_t* dec, void* user, audio_decoder_recording_fn fn)
{
    if (dec == nullptr)
        return;
    dec->recording_user = user;
    dec->recording_fn = fn;
}

namespace {
bool recording_allowed()
{
    // Recording is off unless the parameter exists and reads true; a missing entry gives false.
    bool on = false;
    return zq_configfile_get_bool_parameter("recording", &on) && on;
}
} // namespace

bool audio_decoder_record_output_audio(audio_decoder_t* dec, const char* name)
{
    if (dec == nullptr)
        return false;
    // Any earlier writer is closed first, so a call with a null or empty name, or while recording
    // is off, stops recording and returns false.
    wav_writer_destroy(dec->wav);
    dec->wav = nullptr;
    if (name == nullptr || name[0] == 0 || !recording_allowed())
        return false;
    // Made anew (exclusive, no link followed, owner only) before the writer opens it.
    FILE* f = zq_media_debug_file_create_supplied(name);
    if (f == nullptr)
        return false;
    // Only the creation matters here: the handle is closed, and the writer reopens the same file
    // by its full debug path.
    fclose(f);
    char path[1024];
    media_get_debug_file_path(path, sizeof(path), name);
    dec->wav = wav_writer_create(path);
    // A writer that came back without an open file is discarded, so dec->wav is non-null only
    // while a file is open.
    if (dec->wav != nullptr && dec->wav->file == nullptr) {
        wav_writer_destroy(dec->wav);
        dec->wav = nullptr;
    }
    return dec->wav != nullptr;
}

bool audio_decoder_record_rtp(audio_decoder_t* dec, const char* name, bool after_decryption)
{
    if (dec == nullptr)
        return false;
    // As with audio output, any running capture stops first and each refusal leaves dec->capture
    // null; the name must also pass the debug file-name check, so "../cap.rtp" is refused.
    rtp_file_writer_destroy(dec->capture);
    dec->capture = nullptr;
    if (name == nullptr || name[0] == 0 || !recording_allowed() || !zq_media_debug_file_name_is_safe(name))
        return false;
    rtp_file_writer_t* w = rtp_file_writer_create(dec->environment, name, false);
    if (w->file == nullptr) {
        rtp_file_writer_destroy(w);
        return false;
    }
    dec->capture = w;
    dec->capture_after_decryption = after_decryption;
    return true;
}

void audio_decoder_rfc2833_event(audio_decoder_t* dec, audio_decoder_rfc2833_fn fn, void* user)
{
    if (dec == nullptr)
        return;
    dec->rfc2833_fn = fn;
    dec->rfc2833_user = user;
}

void audio_decoder_enable_rawdata_cb(audio_decoder_t* dec)
{
    if (dec != nullptr)
        dec->raw_mode = true;
}

void audio_decoder_set_raw_data_callback(audio_decoder_t* dec, void* user, audio_decoder_raw_data_fn fn)
{
    if (dec == nullptr)
        return;
    dec->raw_user = user;
    dec->raw_fn = fn;
}

void audio_decoder_set_lipsync_link_data_callback(audio_decoder_t* dec, void* user, audio_decoder_link_data_fn fn)
{
    if (dec == nullptr)
        return;
    dec->link_data_user = user;
    dec->link_data_fn = fn;
}

void audio_decoder_set_main_current_fns(audio_decoder_t* dec, const audio_codec_fns_t* fns)
{
    // Only the main slot's function table is swapped; slots[0].context is left as it was.
    if (dec != nullptr)
        dec->slots[0].fns = fns;
}

void audio_decoder_set_agc_enabled(audio_decoder_t*, bool) {}
void audio_decoder_set_qoem_report_enabled(audio_decoder_t*, bool) {}
void audio_decoder_set_qoem_async_module(audio_decoder_t*, void*) {}
