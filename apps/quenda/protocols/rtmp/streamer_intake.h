#pragma once

// The streamer's per-packet checks before anything is queued: the RTP header
// (read only once the whole of it is inside the packet), the stream's
// sequence, SSRC and gap state, the local time of RTP time stamps from the
// sender reports, and the video bit rate asked for at each buffer level.
// The sequence state is decided first and changed only once the packet has
// passed SRTP, so that a forged packet cannot move it.

#include <cstdint>
#include <mutex>

#include "apps/quenda/protocols/rtmp/rtmp_client.h"

class LoggingInterface;

namespace Quenda::Cmgr {

struct RtpHeaderInfo
{
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t time_stamp = 0;
    uint32_t ssrc = 0;
    uint32_t payload_offset = 0;  // 12 + 4 * CSRC count + extension
};

// False when the packet is shorter than its own header (CSRCs and extension
// included) or its padding count reaches past the header.
bool parseRtpHeader(const uint8_t* packet, uint32_t length, RtpHeaderInfo* header);

// One stream's sequence, SSRC and gap state with its counters.
class RtpStreamIntake
{
public:
    enum Kind
    {
        Kind_Accept,
        Kind_Discard,
        Kind_Gap,  // accepted after lost packets
    };
    struct Decision
    {
        Kind kind = Kind_Discard;
        bool ssrc_change = false;
        bool newer_while_gap = false;  // a discarded packet that still moves the sequence on
    };
    struct Report
    {
        uint32_t ssrc = 0;
        uint32_t lost = 0;
        uint32_t received = 0;
        uint32_t last_sequence = 0;
    };

    RtpStreamIntake(LoggingInterface* logger, const char* name, bool video);

    void setPayloadType(uint8_t payload_type) { m_payload_type = payload_type; }
    // What the packet would do, without changing anything.
    Decision evaluate(const RtpHeaderInfo& header);
    // Applies a decision once the packet passed SRTP.
    void commit(const RtpHeaderInfo& header, const Decision& decision);
    // The figures since the last report, added to the totals.
    Report takeReport();
    uint32_t packetsReceived();
    uint32_t ssrc();
    uint32_t lost();

private:
    std::mutex m_mutex;
    LoggingInterface* m_logger;
    char m_name[20] = {};
    bool m_video;
    uint8_t m_payload_type = 0xFF;
    uint32_t m_ssrc = 0;
    uint32_t m_last_sequence = 0;
    uint32_t m_total_received = 0, m_total_lost = 0;
    uint32_t m_received = 0, m_lost = 0;
    uint32_t m_frames = 0;
    uint32_t m_gap_time_stamp = 0;
    bool m_gap_pending = false;
};

// Local times of RTP time stamps: the first sender report of either stream
// fixes one mapping for both.
class StreamTimeBase
{
public:
    explicit StreamTimeBase(LoggingInterface* logger, const char* name);

    // NTP seconds since 1900 and the 32-bit fraction.
    void senderReport(bool video, uint32_t ntp_seconds, uint32_t ntp_fraction, uint32_t rtp_time_stamp, uint64_t now);
    void setClockRate(bool video, uint32_t clock_rate_hz) { stream(video).clock_khz = clock_rate_hz / 1000; }
    // Local ms of an RTP time stamp; the local clock until a report came.
    uint64_t time(bool video, uint32_t rtp_time_stamp, uint64_t now);

private:
    struct Stream
    {
        uint64_t base_local = 0;
        uint64_t base_ntp = 0;
        uint32_t report_rtp = 0;
        uint64_t report_ntp = 0;
        uint64_t previous = uint64_t(-2000);
        uint32_t clock_khz = 0;
        uint32_t log_countdown = 0;
        bool previous_local = false;  // previous came from the local clock
    };
    Stream& stream(bool video) { return video ? m_video : m_audio; }

    std::mutex m_mutex;
    LoggingInterface* m_logger;
    char m_name[20] = {};
    uint64_t m_initial_ntp = 0;
    uint64_t m_initial_local = 0;
    Stream m_audio, m_video;
};

// The video bit rate to ask for when the buffer level goes from previous to
// level, given the measured send rate, the call bandwidth and what the call
// asks for now.
uint32_t streamerBitrateRequest(BufferLevel previous, BufferLevel level, uint32_t rate, uint32_t call_bandwidth,
                                uint32_t current_bandwidth);

}  // namespace Quenda::Cmgr
