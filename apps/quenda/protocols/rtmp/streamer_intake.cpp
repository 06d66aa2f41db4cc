/*
 * Helpers for a streamed call's receive side. parseRtpHeader reads an RTP header's fields and
 * locates the payload. RtpStreamIntake judges each packet against the stream's last sequence
 * number and SSRC in two steps: evaluate, then commit, so a caller can abandon a packet in
 * between. It counts received and lost packets per report interval and in total. StreamTimeBase
 * maps RTP timestamps to milliseconds on the local clock, anchored by the first sender report of
 * either stream, and streamerBitrateRequest turns a buffer level change into a bit-rate bounded by
 * the call bandwidth.
 */
#include "apps/quenda/protocols/rtmp/streamer_intake.h"

#include <algorithm>
#include <cmath>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_string_utils.h"

namespace Quenda::Cmgr {

namespace {

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
constexpr uint64_t kNtpToUnixSeconds = 2208988800ull;

// factor scales the rate for each level step; floor is the fraction of call bandwidth below which
// no request goes.
struct LevelFactors
{
    double factor;
    double floor;
};
// Indexed by buffer level, clamped to 3.
constexpr LevelFactors kLevels[4] = {{1.0, 0.75}, {0.9, 0.7}, {0.5, 0.4}, {0.1, 0.1}};

// Treats a sequence of 0–15 after one above 65519 as a wrap; for example, 3 after 65530.
bool sequenceWrapped(uint32_t last, uint32_t seq)
{
    return seq <= 15 && last > 65519;
}

}  // namespace

bool parseRtpHeader(const uint8_t* p, uint32_t length, RtpHeaderInfo* header)
{
    if (length < 12)
        return false;
    // The CSRC count in the low four bits adds four bytes each.
    uint32_t offset = 12 + 4u * (p[0] & 0x0F);
    if (offset > length)
        return false;
    if (p[0] & 0x10) {
        // The extension's own 4-byte header must be inside before it is read.
        if (offset + 4 > length)
            return false;
        uint32_t words = uint32_t(p[offset + 2]) << 8 | p[offset + 3];
        // The extension length counts 32-bit words after its own header; a length of 2 with no
        // CSRCs puts the payload at 24.
        offset += 4 * (words + 1);
        if (offset > length)
            return false;
    }
    // With padding, the last byte gives the padding size, and at least one payload byte must
    // remain before it.
    if ((p[0] & 0x20) && offset + p[length - 1] >= length)
        return false;
    header->marker = (p[1] & 0x80) != 0;
    header->payload_type = p[1] & 0x7F;
    header->sequence = uint16_t(p[2] << 8 | p[3]);
    header->time_stamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    header->ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    header->payload_offset = offset;
    return true;
}

RtpStreamIntake::RtpStreamIntake(LoggingInterface* logger, const char* name, bool video)
    : m_logger(logger), m_video(video)
{
    zq_string_copy(m_name, sizeof(m_name), name ? name : "");
}

RtpStreamIntake::Decision RtpStreamIntake::evaluate(const RtpHeaderInfo& header)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Decision d;
    // A packet of another payload type returns the decision as constructed and changes nothing.
    if (header.payload_type != m_payload_type)
        return d;
    const uint32_t last = m_last_sequence;
    const uint32_t seq = header.sequence;
    // A new SSRC is accepted whatever its sequence once any packet was seen.
    if (header.ssrc != m_ssrc && last != 0) {
        d.kind = Kind_Accept;
        d.ssrc_change = true;
        return d;
    }
    // The rest of a frame that had a gap keeps the constructed decision; newer_while_gap marks
    // those that advance the sequence, so commit can move the last sequence past them.
    if (m_gap_pending && header.time_stamp == m_gap_time_stamp) {
        d.newer_while_gap = last < seq || sequenceWrapped(last, seq);
        return d;
    }
    // A last sequence of 0 means nothing was seen yet. With last 100: 101 is accepted, 100 or 99
    // discarded, and 105 a gap.
    if (last == 0 || seq == last + 1 || (last >= seq && sequenceWrapped(last, seq)))
        d.kind = Kind_Accept;
    else if (last >= seq)
        d.kind = Kind_Discard;
    else
        d.kind = Kind_Gap;
    return d;
}

void RtpStreamIntake::commit(const RtpHeaderInfo& header, const Decision& d)
{
    const char* medium = m_video ? "video" : "audio";
    bool gap = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (d.kind == Kind_Discard) {
            if (d.newer_while_gap)
                m_last_sequence = header.sequence;
        } else {
            if (d.ssrc_change)
                m_logger->messageInfo("%s saw a ssrc change, was %08X now %08X", m_name, m_ssrc, header.ssrc);
            if (d.kind == Kind_Gap) {
                // The sequence difference is added as lost, e.g. 5 for 100 followed by 105.
                m_lost += header.sequence - m_last_sequence;
                m_gap_time_stamp = header.time_stamp;
                m_gap_pending = true;
                gap = true;
            }
            ++m_received;
            m_last_sequence = header.sequence;
            m_ssrc = header.ssrc;
            // A marker ends the frame, so later packets of the next frame are judged by sequence
            // again.
            if (header.marker) {
                ++m_frames;
                m_gap_pending = false;
            }
        }
    }
    if (d.kind == Kind_Discard)
        m_logger->messageInfo("%s Discarding %s packet with seq num %u, payload type %u and ssrc %08X", m_name, medium,
                              unsigned(header.sequence), unsigned(header.payload_type), header.ssrc);
    if (gap)
        m_logger->messageInfo("%s detected dropped packets in the %s rtp stream", m_name, medium);
}

RtpStreamIntake::Report RtpStreamIntake::takeReport()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The interval counts go out and then restart from zero; the totals keep everything.
    Report r{m_ssrc, m_lost, m_received, m_last_sequence};
    m_total_lost += m_lost;
    m_total_received += m_received;
    m_lost = 0;
    m_received = 0;
    return r;
}

uint32_t RtpStreamIntake::packetsReceived()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_total_received + m_received;
}

uint32_t RtpStreamIntake::ssrc()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ssrc;
}

uint32_t RtpStreamIntake::lost()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_total_lost + m_lost;
}

StreamTimeBase::StreamTimeBase(LoggingInterface* logger, const char* name) : m_logger(logger)
{
    zq_string_copy(m_name, sizeof(m_name), name ? name : "");
}

void StreamTimeBase::senderReport(bool video, uint32_t ntp_seconds, uint32_t ntp_fraction, uint32_t rtp_time_stamp,
                                  uint64_t now)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Stream& s = stream(video);
    // Converts the report's NTP time to Unix milliseconds; a fraction of 0x40000000 adds 250 ms.
    s.report_ntp = (uint64_t(ntp_seconds) - kNtpToUnixSeconds) * 1000 + (uint64_t(ntp_fraction) * 1000 >> 32);
    s.report_rtp = rtp_time_stamp;
    // Both streams anchor on the first report of either one, so audio and video share one local
    // base.
    if (s.base_local == 0) {
        if (m_initial_ntp == 0) {
            m_initial_ntp = s.report_ntp;
            m_initial_local = now;
        }
        s.base_ntp = m_initial_ntp;
        s.base_local = m_initial_local;
    }
}

uint64_t StreamTimeBase::time(bool video, uint32_t rtp_time_stamp, uint64_t now)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Stream& s = stream(video);
    uint64_t result;
    // Until a sender report and a clock rate are known, the current time is used, forced strictly
    // upward: a second frame at 7100 gets 7101.
    if (s.base_local == 0 || s.clock_khz == 0) {
        result = now;
        // Frames taken in the same millisecond (after a stall) would share a
        // time, or a clock step back would send them backwards; a peer wants
        // each frame of a stream later than the one before.
        if (s.previous_local && result <= s.previous)
            result = s.previous + 1;
        s.previous_local = true;
    } else {
        s.previous_local = false;
        int64_t d = int32_t(rtp_time_stamp - s.report_rtp);
        // The signed 32-bit difference lets a timestamp just before the report count backwards.
        // With base_local 5000, reports 2000 ms apart and 9000 ticks at clock_khz 90, the result
        // is 7100.
        result = s.base_local + (s.report_ntp - s.base_ntp) + uint64_t(d / int64_t(s.clock_khz));
    }
    // A jump of over a second (including the first call, when previous is 0) logs the next ten
    // computations.
    if (result > s.previous + 1000)
        s.log_countdown = 10;
    if (s.log_countdown) {
        m_logger->messageInfo("%s: calc TS as %L64u, prev %L64u, RTP TS %L64u, BNTP TS %L64u, CR %u", m_name, result,
                              s.previous, uint64_t(rtp_time_stamp), s.base_ntp, s.clock_khz);
        m_logger->messageInfo("%s: SR RTP TS %L64u, NTP TS %L64u, RT TS %L64u, CR %u", m_name, uint64_t(s.report_rtp),
                              s.report_ntp, s.base_local, s.clock_khz);
        --s.log_countdown;
    }
    s.previous = result;
    return result;
}

// Worsening steps multiply the rate by each level's factor passed; improving steps divide by them.
// From 0 to 2, a rate of 1,000,000 becomes 900,000 and then 450,000; from 2 back to 0, a rate of
// 450,000 becomes 900,000 and then 1,000,000.
uint32_t streamerBitrateRequest(BufferLevel previous, BufferLevel level, uint32_t rate, uint32_t call_bandwidth,
                                uint32_t current_bandwidth)
{
    const uint32_t P = std::min<uint32_t>(previous, 3), L = std::min<uint32_t>(level, 3);
    uint32_t t = rate;
    if (L > P) {
        for (uint32_t k = P + 1; k <= L; ++k)
            t = uint32_t(std::trunc(double(t) * kLevels[k].factor));
    } else if (L < P) {
        for (uint32_t k = P; k > L; --k)
            t = uint32_t(std::min(4294967295.0, std::trunc(double(t) / kLevels[k].factor)));
    } else if (L != 0) {
        t = uint32_t(std::trunc(double(rate) * kLevels[L].factor));
    } else if (current_bandwidth >= call_bandwidth) {
        t = call_bandwidth;
    } else {
        t = uint32_t(std::min<double>(std::trunc(double(rate) * 1.1), call_bandwidth));
    }
    // Example: a call bandwidth of 2,000,000 at level 2 gives a floor of 800,000.
    const uint32_t floor = uint32_t(std::trunc(double(call_bandwidth) * kLevels[L].floor));
    // Floors never exceed the call bandwidth, so the bounds stay ordered. With a call bandwidth of
    // 0 the result is 0.
    return std::clamp(t, floor, call_bandwidth);
}

}  // namespace Quenda::Cmgr
