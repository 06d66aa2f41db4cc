// RTP receiver statistics: interarrival jitter, measured clock rate, burst
// and gap accounting, and the text, JSON and diagnostics reports.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_diagnostics/media_diagnostics.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace rtp_rx_internal {

// Extends the 32-bit RTP timestamp to 64 bits and updates the interarrival jitter. step is the
// signed 32-bit difference from the previous timestamp, so a forward wrap from 0xFFFFFFF0 to 0x10
// gives +0x20. Because each later update adds step, the low 32 bits of extended_timestamp stay
// equal to the packet timestamp, which the closing assert checks.
void timestamp_statistics(rtp_rx_t* rx, rtp_packet_t* p)
{
    const uint32_t t = p->timestamp;
    const int32_t step = int32_t(t - rx->last_timestamp);
    // A zero extended timestamp marks the first packet. It is seeded one 2^32 wrap above t, so t =
    // 0x10 gives 0x1_0000_0010.
    if (rx->extended_timestamp == 0)
        rx->extended_timestamp = uint64_t(t) + (uint64_t(1) << 32);
    else
        rx->extended_timestamp += uint64_t(int64_t(step));
    const uint32_t r = rx->clock_rate;
    // Only forward steps with a known clock rate update jitter. Duplicates and reordered packets
    // (step <= 0) are skipped, and a zero rate would divide by zero.
    if (r != 0 && step > 0) {
        // Rescales the media time to 90 kHz ticks, the scale jitter_ms divides by 90. For example,
        // a 48000 Hz clock at extended value 48000 gives 90000.
        const uint32_t media = uint32_t(rx->extended_timestamp * 90000 / r);
        const int32_t transit = int32_t(uint32_t(p->handover_time) - media);
        // The first sample only stores its transit, because the difference needs a previous one.
        if (rx->jitter_samples > 0) {
            const float d = std::fabs(float(int64_t(transit) - int64_t(rx->previous_transit)));
            // Moves jitter 1/16 of the way toward the new transit difference. From 0 with d = 160,
            // jitter becomes 10.
            rx->jitter += (d - rx->jitter) / 16.0f;
        }
        rx->previous_transit = transit;
        ++rx->jitter_samples;
    }
    // Updated even for skipped steps, so the next step is measured from this packet.
    rx->last_timestamp = t;
    rx->reported_timestamp = t;
    rx->last_arrival_ms = uint32_t(rtp_millisecond_clock(rx->rtp));
    p->x_timestamp = rx->extended_timestamp;
    ZQ_FATAL_ASSERT((p->x_timestamp & 0xffffffff) == p->timestamp);
}

// Estimates the sender's actual clock from timestamp advance over arrival time, both rescaled to
// 90 kHz. Nothing is measured until more than 16 packets have arrived since reset. The call that
// crosses that point records only a baseline. A rate is computed once more than 90000 ticks
// (video) or 30000 ticks have elapsed. Each measurement becomes the next baseline.
void measure_clock_rate(rtp_rx_t* rx)
{
    const uint32_t arrival = uint32_t(rx->last_arrival);
    if (!rx->clock_measurement_started) {
        if (rx->packets_since_reset > 16) {
            rx->clock_measurement_started = true;
            rx->measurement_timestamp = rx->last_timestamp;
            rx->measurement_arrival = arrival;
        }
        return;
    }
    // Unsigned subtraction keeps the span correct across a 32-bit wrap of the arrival value.
    const uint32_t span = arrival - rx->measurement_arrival;
    if (span > (rx->current_entry_is_video ? 90000u : 30000u)) {
        rx->measured_clock_rate =
            uint32_t(uint64_t(uint32_t(rx->last_timestamp - rx->measurement_timestamp)) * 90000 / span);
        rx->measurement_timestamp = rx->last_timestamp;
        rx->measurement_arrival = arrival;
    }
}

// Classifies a released packet as burst or gap. Bit 16 of the history is this packet's loss flag,
// and the low 16 bits show whether other set entries are near it. a is added to the time of
// whichever state the packet lands in. Until 16 history entries exist, the only effect is that
// in_gap is set exactly when the history is all zero.
void burst_gap_released(rtp_rx_t* rx, uint32_t a)
{
    const uint32_t h = rx->loss_or_recovered_history;
    const uint32_t x = (h >> 16) & 1;
    if (rx->history_length < 16) {
        rx->in_gap = h == 0;
        return;
    }
    if (rx->in_gap) {
        // Within a gap, the gap only ends when this packet is set and another set bit is among the
        // low 16. For example, h = 0x10000 stays a gap packet with one loss, while h = 0x10001
        // enters a burst.
        if (x == 0 || (h & 0xFFFF) == 0) {
            ++rx->gap_packets;
            rx->gap_losses += x;
            rx->gap_time += a;
            return;
        }
        ++rx->bursts_entered;
        rx->in_gap = false;
        ++rx->burst_packets;
        rx->burst_losses += x;
        rx->burst_time += a;
        return;
    }
    // Outside a gap, any set bit in the 17-bit window keeps the burst going. Only a fully clear
    // window starts a gap.
    if ((h & 0x1FFFF) != 0) {
        ++rx->burst_packets;
        rx->burst_losses += x;
        rx->burst_time += a;
        return;
    }
    ++rx->gaps_entered;
    rx->in_gap = true;
    ++rx->gap_packets;
    rx->gap_losses += x;
    rx->gap_time += a;
}

// Counts a lost packet against the current state, without adding time. A set bit 16 turns a gap
// into a burst and counts a burst loss. Otherwise the packet is counted in the current state with
// no loss. Short histories only clear in_gap.
void burst_gap_lost(rtp_rx_t* rx)
{
    const uint32_t x = (rx->loss_or_recovered_history >> 16) & 1;
    if (rx->history_length < 16) {
        rx->in_gap = false;
        return;
    }
    if (x == 1 && rx->in_gap) {
        ++rx->bursts_entered;
        rx->in_gap = false;
    }
    if (x == 1) {
        ++rx->burst_packets;
        ++rx->burst_losses;
    } else if (rx->in_gap) {
        ++rx->gap_packets;
    } else {
        ++rx->burst_packets;
    }
}

} // namespace rtp_rx_internal

using namespace rtp_rx_internal;

namespace {

// Converts jitter from 90 kHz ticks to milliseconds, rounding half up. For example, 135 ticks
// gives 1.5 + 0.5, which truncates to 2.
uint32_t jitter_ms(const rtp_rx_t* rx)
{
    return uint32_t(rx->jitter / 90.0f + 0.5f);
}

// totals_added is cleared together with the period counters. Without that, the next JSON report
// would subtract the old period's values from the new, smaller counters.
void end_period(rtp_rx_t* rx, uint64_t start)
{
    memset(&rx->c, 0, sizeof(rx->c));
    memset(&rx->totals_added, 0, sizeof(rx->totals_added));
    rx->report_period_start = start;
}

} // namespace

// Appends one "Name value" line per statistic into buffer and returns the characters written.
// Marker checks and the clock measurement run first, so the values reflect the latest packets.
uint32_t rtp_rx_get_report(rtp_rx_t* rx, char* buffer, uint32_t size, bool reset)
{
    check_markers(rx);
    measure_clock_rate(rx);
    const rtp_rx_counters& c = rx->c;
    const uint64_t now = rtp_microsecond_clock(rx->rtp);
    uint32_t n = 0;
    // n is the running offset, and each append is given only the space left after it.
    auto put = [&](const char* format, auto... values) { n += zq_text_append(buffer + n, size - n, format, values...); };
    // Zero counters are left out of the report.
    auto put_if = [&](const char* format, uint32_t value) {
        if (value != 0)
            put(format, int(value));
    };
    put("ReportPeriod %d\n", int((now - rx->report_period_start) / 1000));
    put("PacketsReceived %d\n", int(c.PacketsReceived));
    put("Ssrc %L32x\n", rx->current_ssrc);
    put("HighestSeq %d\n", int(rx->highest_sequence));
    put("RtpTimestampFrequency %d\n", int(rx->clock_rate));
    put("RtpTimestampArrivalTimeNow %L32x\n", rx->reported_timestamp);
    uint32_t roc = 0;
    if (srtp_context_get_roc(rx->srtp, rx->current_ssrc, &roc))
        put("SrtpROC %d\n", int(roc));
    put("OctetsReceived %d\n", int(c.OctetsReceived));
    put_if("FECPacketsReceived %d\n", c.FECPacketsReceived);
    put_if("PacketsDropped %d\n", c.PacketsDropped);
    put_if("PacketsDroppedNotRtp %d\n", c.PacketsDroppedNotRtp);
    put_if("PacketsDroppedUnknownPt %d\n", c.PacketsDroppedUnknownPt);
    put_if("PacketsDroppedWrongSsrc %d\n", c.PacketsDroppedWrongSsrc);
    put_if("PacketsDroppedOverflow %d\n", c.PacketsDroppedOverflow);
    put_if("PacketsDroppedLate %d\n", c.PacketsDroppedLate);
    put_if("PacketsRetransmittedDroppedLate %d\n", c.PacketsRetransmittedDroppedLate);
    put_if("PacketsTulnFECRecoveredDroppedLate %d\n", c.PacketsTulnFECRecoveredDroppedLate);
    if (c.MaxSeqLateness != 0)
        put("MaxSeqLateness %u\n", unsigned(c.MaxSeqLateness));
    if (c.MaxTimeLateness != 0) {
        // Converts lateness from RTP ticks to milliseconds. For example, 4500 ticks at 90000 Hz
        // gives 50. It reports 0 when the rate is unknown.
        const unsigned ms = rx->clock_rate != 0 ? unsigned(double(c.MaxTimeLateness) * 1000.0 / rx->clock_rate) : 0u;
        put("MaxTimeLateness %u\n", ms);
    }
    put_if("PacketsDroppedDecryptionFailed %d\n", c.PacketsDroppedDecryptionFailed);
    put_if("PacketsFECRecovered %d\n", c.PacketsFECRecovered);
    put_if("PacketsTulnFECRecovered %d\n", c.PacketsTulnFECRecovered);
    put_if("PacketsTulnFECRecoveredInvalid %d\n", c.PacketsTulnFECRecoveredInvalid);
    put_if("PacketsRetransmitted %d\n", c.PacketsRetransmitted);
    put_if("PacketsRtxInvalid %d\n", c.PacketsRtxInvalid);
    put_if("PacketsAlreadyRecovered %d\n", c.PacketsAlreadyRecovered);
    put_if("LargestPacketReceived %d\n", c.LargestPacketReceived);
    put_if("DuplicatesReceived %d\n", c.DuplicatesReceived);
    put_if("PacketsNoPayload %d\n", c.PacketsNoPayload);
    put("NetworkJitter %d\n", int(jitter_ms(rx)));
    if (rx->reorder_delay != 0 && rx->clock_rate != 0)
        put("MaxJitterReorderDelay %d\n", int(uint32_t(uint64_t(rx->reorder_delay) * 1000 / rx->clock_rate)));
    for (uint8_t i = 0; i < rx->csrc_count; ++i)
        put("Csrc %L32x\n", rx->csrc[i]);
    // Each burst entered ends a gap. The +1 counts the current gap and keeps the divisor non-zero
    // when no burst has occurred.
    put("GapDuration %u\n", unsigned(rx->gap_time / (90 * (uint64_t(rx->bursts_entered) + 1))));
    // Percentage of gap packets that were losses. For example, 3 losses in 200 gap packets prints
    // 1.50.
    put("GapDensity %4.2f\n", rx->gap_packets != 0 ? double(rx->gap_losses) / rx->gap_packets * 100.0 : 0.0);
    put("BurstDuration %u\n", unsigned(rx->burst_time / (90 * (uint64_t(rx->gaps_entered) + 1))));
    put("BurstDensity %4.2f\n", rx->burst_packets != 0 ? double(rx->burst_losses) / rx->burst_packets * 100.0 : 0.0);
    if (rx->abs_send_time_enabled) {
        const uint32_t estimate = get_bandwidth_estimate(rx->estimator);
        if (estimate != 0)
            put("WebrtcBandwidthEstimate %u\n", unsigned(estimate));
    }
    if (rx->total_recovered_rocs > 0)
        put("TotalRecoveredROCs %d\n", int(rx->total_recovered_rocs));
    put_if("TotalResets %d\n", rx->total_resets);
    // Runs before the optional reset, so the diagnostics see this period's counters.
    rtp_rx_diagnostics_stream(rx);
    if (reset)
        end_period(rx, now);
    return n;
}

// Fills object with running totals rather than period counts, then optionally starts a new period.
// It always returns 0.
int rtp_rx_get_json_report(rtp_rx_t* rx, nlohmann::json& object, bool reset)
{
    check_markers(rx);
    measure_clock_rate(rx);
    // Each period value reaches the totals once, however many reports read it.
    const rtp_rx_totals period = {rx->c.PacketsReceived, rx->c.PacketsDropped,          rx->c.OctetsReceived,
                                  rx->c.PacketsTulnFECRecovered, rx->c.PacketsRetransmitted, rx->c.DuplicatesReceived};
    rtp_rx_totals& t = rx->totals;
    rtp_rx_totals& a = rx->totals_added;
    // For example, a period count of 100 with 0 already added raises the total by 100. A later
    // read of 130 in the same period adds only 30.
    t.PacketsReceived += period.PacketsReceived - a.PacketsReceived;
    t.PacketsDropped += period.PacketsDropped - a.PacketsDropped;
    t.OctetsReceived += period.OctetsReceived - a.OctetsReceived;
    t.PacketsTulnFECRecovered += period.PacketsTulnFECRecovered - a.PacketsTulnFECRecovered;
    t.PacketsRetransmitted += period.PacketsRetransmitted - a.PacketsRetransmitted;
    t.DuplicatesReceived += period.DuplicatesReceived - a.DuplicatesReceived;
    a = period;
    const uint64_t now = rtp_microsecond_clock(rx->rtp);
    object["reportPeriod"] = int64_t((now - rx->report_period_start) / 1000);
    object["packetsReceived"] = uint64_t(t.PacketsReceived);
    object["ssrc"] = uint64_t(rx->current_ssrc);
    object["rtpSeq"] = uint64_t(rx->highest_sequence);
    object["rtpTimestamp"] = uint64_t(rx->reported_timestamp);
    object["octetsReceived"] = uint64_t(t.OctetsReceived);
    object["packetsDropped"] = uint64_t(t.PacketsDropped);
    object["packetsTulnFECRecovered"] = uint64_t(t.PacketsTulnFECRecovered);
    object["packetsRetransmitted"] = uint64_t(t.PacketsRetransmitted);
    object["packetsDuplicated"] = uint64_t(t.DuplicatesReceived);
    // Milliseconds since the last timestamped packet. The 32-bit subtraction stays correct across
    // a wrap of the millisecond clock.
    object["timeSinceLastTimestampMs"] = uint64_t(uint32_t(uint32_t(rtp_millisecond_clock(rx->rtp)) - rx->last_arrival_ms));
    if (rx->total_resets != 0)
        object["totalResets"] = uint64_t(rx->total_resets);
    rtp_rx_diagnostics_stream(rx);
    if (reset)
        end_period(rx, now);
    return 0;
}

// Tolerates a null receiver. The caller supplies the new period start in microseconds.
void rtp_rx_report_reset(rtp_rx_t* rx, uint64_t period_start_us)
{
    if (rx != nullptr)
        end_period(rx, period_start_us);
}

uint32_t rtp_rx_get_measured_rtp_clock_rate(rtp_rx_t* rx)
{
    return rx != nullptr ? rx->measured_clock_rate : 0;
}

// Sends loss, jitter and reorder diagnostics. It stays silent when diagnostics are off, when no
// packet has arrived since reset, or within 4 s (in microseconds) of the first packet.
void rtp_rx_diagnostics_stream(rtp_rx_t* rx)
{
    if (rx == nullptr || !rx->diagnostics_enabled || rx->packets_since_reset == 0)
        return;
    const uint32_t since = uint32_t(rtp_microsecond_clock(rx->rtp)) - uint32_t(rx->first_packet_time);
    if (since <= 4000000)
        return;
    const uint32_t lifetime = 2000;
    auto send = [&](int kind, int severity, uint32_t value) {
        media_diagnostic(rx->diagnostics_id, media_diagnostic_message_type(kind),
                         media_diagnostic_message_severity(severity), value, lifetime);
    };
    const rtp_rx_counters& c = rx->c;
    // Decryption failures with no good packet are reported at the highest severity.
    if (c.PacketsDroppedDecryptionFailed != 0 && c.PacketsReceived == 0)
        send(52, 3, 0);
    if (c.PacketsReceived != 0) {
        // Loss per mille, smoothed with gain 0.3. For example, 5 dropped and 95 received gives 50,
        // which moves a smoothed 0 to 15.
        const float rate = 1000.0f * float(c.PacketsDropped) / float(c.PacketsReceived + c.PacketsDropped);
        rx->smoothed_loss += (rate - rx->smoothed_loss) * 0.3f;
        // Values from 10 to 19 send no loss message.
        const int v = int(rx->smoothed_loss);
        if (v >= 100)
            send(50, 3, uint32_t(v));
        else if (v >= 50)
            send(50, 2, uint32_t(v));
        else if (v >= 20)
            send(50, 1, uint32_t(v));
        else if (v <= 9)
            send(50, 0, uint32_t(v < 0 ? 0 : v));
    } else {
        // A period with no received packets is reported as 100 at the highest severity.
        send(50, 3, 100);
    }
    rx->smoothed_jitter += (float(jitter_ms(rx)) - rx->smoothed_jitter) * 0.3f;
    const int j = int(rx->smoothed_jitter);
    send(53, j > 200 ? 3 : j > 100 ? 2 : j > 50 ? 1 : 0, uint32_t(j < 0 ? 0 : j));
    // Reorder depth is converted from RTP ticks to milliseconds. It is 0 when the depth or clock
    // rate is zero.
    const uint32_t reorder =
        rx->reorder_depth != 0 && rx->clock_rate != 0 ? uint32_t(uint64_t(rx->reorder_depth) * 1000 / rx->clock_rate) : 0;
    send(54, reorder > 150 ? 3 : reorder > 75 ? 2 : reorder > 35 ? 1 : 0, reorder);
}
