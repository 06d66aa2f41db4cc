// Reports of the audio decoder and the RTP clock-rate fix-up that runs with
// the text report.

#include <nlohmann/json.hpp>

#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Appends at buf + n. Once n reaches size it passes zero space, and each report function clamps
// its return value to size.
#define APPEND(...) n += zq_text_append(buf + n, size > n ? size - n : 0, __VA_ARGS__)

// Clears only the per-interval statistics. Cumulative counters such as codec_changes,
// timestamp_resets, late_skipped, cn_packets, frames_total and json_reports are left as they are.
void clear_interval(audio_decoder_t* dec)
{
    dec->largest_packet = 0;
    dec->energy_max_valid = false;
    dec->energy_min_valid = false;
    dec->octets_received = 0;
    dec->frames_decoded = 0;
    dec->output_overflow = 0;
    dec->decoded_time_90k = 0;
    dec->concealed_time_90k = 0;
    dec->dtx_concealed_time_90k = 0;
    interval_counts_clear(&dec->concealment_durations);
    audio_power_array_clear(&dec->power);
    dec->jitter_min_valid = false;
    dec->jitter_max_valid = false;
}

// Linear search of pt_table; returns nullptr when pt was never configured.
audio_decoder_pt_entry* table_entry(audio_decoder_t* dec, uint8_t pt)
{
    for (audio_decoder_pt_entry& e : dec->pt_table)
        if (e.payload_type != 255 && e.payload_type == pt)
            return &e;
    return nullptr;
}

// Senders whose RTP timestamps do not run at the configured clock: 90 kHz
// stamped at 48 kHz, or 32 kHz stamped at 21.333 kHz.
uint32_t clock_fixup(audio_decoder_t* dec, char* buf, uint32_t size)
{
    uint32_t n = 0;
    if (dec->fixup_rate != 0) {
        const uint32_t measured = rtp_rx_get_measured_rtp_clock_rate(dec->rx[0]);
        // The ratio is only used when a configured rate was kept, so a zero rate never reaches the
        // division.
        const double ratio = dec->fixup_configured_rate != 0 ? double(measured) / dec->fixup_configured_rate : 0;
        if (dec->fixup_configured_rate != 0 && ratio > 0.9 && ratio < 1.1) {
            audio_decoder_pt_entry* e = table_entry(dec, dec->fixup_payload_type);
            if (e != nullptr)
                e->info.rtp_clock_rate = dec->fixup_configured_rate;
            dec->slots[0].payload_type = 255;
            dec->fixup_payload_type = 255;
            dec->fixup_rate = 0;
            dec->fixup_configured_rate = 0;
            // Returns without a report line on the call that restores the rate.
            return 0;
        }
    } else if (dec->main_rtp_clock_rate == 90000 || dec->main_rtp_clock_rate == 32000) {
        const bool ninety = dec->main_rtp_clock_rate == 90000;
        const uint32_t measured = rtp_rx_get_measured_rtp_clock_rate(dec->rx[0]);
        // The windows are about ±2400 around 48000 and ±1000 around 21333.
        const bool in_range = ninety ? measured >= 45601 && measured <= 50399 : measured >= 20301 && measured <= 22299;
        audio_decoder_pt_entry* e = table_entry(dec, dec->slots[0].payload_type);
        if (in_range && e != nullptr) {
            dec->fixup_configured_rate = e->info.rtp_clock_rate;
            dec->fixup_rate = ninety ? 48000 : 21333;
            e->info.rtp_clock_rate = dec->fixup_rate;
            dec->fixup_payload_type = dec->slots[0].payload_type;
            // Unbinds the main slot so that it no longer runs with the old rate and is bound again
            // from the updated entry.
            dec->slots[0].payload_type = 255;
        }
    }
    // Printed on every report while the fix-up is active, including the call that first turns it
    // on.
    if (dec->fixup_payload_type != 255)
        APPEND("RtpTimestampFixup %d %d %d\n", dec->fixup_payload_type, dec->fixup_rate,
               rtp_rx_get_measured_rtp_clock_rate(dec->rx[0]));
    return n;
}

} // namespace

uint32_t get_packets_lost(audio_decoder_t* dec)
{
    // Drops on the main receiver less the packets received on rx[1] and rx[2]. For example, 10
    // drops with 3 and 2 received gives 5; a negative result is returned as 0.
    const int64_t lost = int64_t(rtp_rx_get_num_packets_dropped(dec->rx[0])) -
                         int64_t(rtp_rx_get_num_packets_received(dec->rx[1])) -
                         int64_t(rtp_rx_get_num_packets_received(dec->rx[2]));
    rtp_rx_report_reset(dec->rx[1], 0);
    rtp_rx_report_reset(dec->rx[2], 0);
    return lost > 0 ? uint32_t(lost) : 0;
}

uint32_t audio_decoder_get_report(audio_decoder_t* dec, char* buf, uint32_t size, bool reset)
{
    // Leaves an empty string in buf even when dec is null, so the caller never reads stale text.
    if (buf != nullptr && size > 0)
        buf[0] = 0;
    uint32_t n = 0;
    if (dec == nullptr || buf == nullptr)
        return 0;
    const audio_decoder_slot* main = &dec->slots[0];
    APPEND("PayloadType %d\n", main->payload_type);
    if (dec->codec_changes > 1)
        APPEND("CodecChangeCount %d\n", dec->codec_changes);
    APPEND("DecoderOctetsReceived %d\n", dec->octets_received);
    APPEND("FramesDecoded %d\n", dec->frames_decoded);
    APPEND("MaxChannels %d\n", main->info.max_channels);
    APPEND("NumChannelsReceived %d\n", dec->last_channels);
    if (dec->timestamp_resets)
        APPEND("ExpectedTSReset %d\n", dec->timestamp_resets);
    if (dec->jitter_min_valid && dec->jitter_min)
        APPEND("InOrderJitterBufferMinLevel %d\n", dec->jitter_min);
    if (dec->jitter_max_valid && dec->jitter_max)
        APPEND("InOrderJitterBufferMaxLevel %d\n", dec->jitter_max);
    if (dec->late_skipped)
        APPEND("PacketsSkippedLate %d\n", dec->late_skipped);
    if (dec->cn_packets)
        APPEND("ComfortNoisePackets %d\n", dec->cn_packets);
    if (dec->cn_outputs)
        APPEND("ComfortNoiseOutput %d\n", dec->cn_outputs);
    if (dec->dtmf_packets)
        APPEND("DtmfPackets %d\n", dec->dtmf_packets);
    if (dec->concealment_requests)
        APPEND("ConcealedAudioRequest %d\n", dec->concealment_requests);
    if (dec->concealment_gaps)
        APPEND("ConcealedAudioGap %d\n", dec->concealment_gaps);
    if (dec->output_overflow)
        APPEND("OutputBufferOverflow %d\n", dec->output_overflow);
    // Asks the main codec for its statistics through its control call; the lines are printed only
    // when the codec marks the stats as valid.
    if (main->context != nullptr && main->fns != nullptr && main->fns->control != nullptr) {
        audio_codec_stats_t stats = {};
        audio_codec_control_t c = {};
        c.get_stats = 1;
        c.stats = &stats;
        main->fns->control(main->context, &c);
        if (stats.valid) {
            if (stats.frames_ok)
                APPEND("CodecFramesOK %d\n", stats.frames_ok);
            if (stats.frames_error)
                APPEND("CodecFramesError %d\n", stats.frames_error);
            if (stats.frames_bad_length)
                APPEND("CodecFramesBadLength %d\n", stats.frames_bad_length);
            if (stats.frames_swap_correction)
                APPEND("CodecFramesSwapCorrection %d\n", stats.frames_swap_correction);
        }
    }
    APPEND("DecodedTime90khz %d\n", int(dec->decoded_time_90k));
    APPEND("ConcealedTime90khz %d\n", int(dec->concealed_time_90k));
    APPEND("DtxConcealedTime90khz %d\n", int(dec->dtx_concealed_time_90k));
    if (dec->concealment_durations.n > 0) {
        APPEND("ConcealmentDurations");
        for (int i = 0; i < dec->concealment_durations.n; i++)
            APPEND(" %d", dec->concealment_durations.counts[i]);
        APPEND("\n");
    }
    // This call also resets the report counters of rx[1] and rx[2].
    APPEND("PacketsLost %d\n", get_packets_lost(dec));
    // The sub-reports write directly at buf + n and are skipped once the buffer is full.
    if (n < size)
        n += rtp_rx_get_report(dec->rx[0], buf + n, size - n, reset);
    if (n < size)
        n += lipsync_get_report(&dec->lipsync, buf + n, size - n);
    if (n < size)
        n += clock_fixup(dec, buf + n, size - n);
    if (dec->linked)
        APPEND("DecoderLink %s %L64x %d\n", dec->master ? "Master" : "Slave", dec->link_id, dec->last_target_result);
    for (int i = 0; i < dec->power.count; i++)
        APPEND("MeanSquarePow %.8f\n", double(dec->power.values[i]));
    // Clears the interval only after every value has been written.
    if (reset)
        clear_interval(dec);
    return n < size ? n : size;
}

void audio_decoder_get_json_report(audio_decoder_t* dec, nlohmann::json& out, bool reset)
{
    if (dec == nullptr)
        return;
    // Folds the interval frame count into the running total before framesReceived is reported.
    dec->frames_total += dec->frames_decoded;
    nlohmann::json report = nlohmann::json::object();
    report["reportCount"] = dec->json_reports++;
    report["payloadType"] = int(dec->slots[0].payload_type);
    report["csi"] = dec->csrc_count > 0 ? dec->csrc[0] : 0u;
    report["framesReceived"] = dec->frames_total;
    report["numConnections"] = dec->last_connections;
    // -44.0 stands in when no energy was measured in the interval.
    report["minEnergy"] = dec->energy_min_valid ? double(dec->energy_min) : -44.0;
    report["maxEnergy"] = dec->energy_max_valid ? double(dec->energy_max) : -44.0;
    report["maxPacketSizeInOctets"] = dec->largest_packet;
    rtp_rx_get_json_report(dec->rx[0], report, reset);
    out["event"] = "AudioStreamIngressReport";
    out["report"] = report;
    if (reset)
        clear_interval(dec);
}

uint32_t audio_decoder_get_energy_report(audio_decoder_t* dec, char* buf, uint32_t size)
{
    if (buf != nullptr && size > 0)
        buf[0] = 0;
    uint32_t n = 0;
    if (dec == nullptr || buf == nullptr)
        return 0;
    APPEND("Energy %f\n", double(dec->last_energy));
    for (int i = 0; i < dec->csrc_count; i++)
        APPEND("Csrc %L32x\n", dec->csrc[i]);
    return n < size ? n : size;
}

// Always returns 0 and writes nothing into the buffer.
uint32_t audio_decoder_get_qoem_report(audio_decoder_t*, char*, uint32_t)
{
    return 0;
}

void audio_decoder_reset_report(audio_decoder_t* dec)
{
    if (dec != nullptr)
        clear_interval(dec);
}
