#pragma once

// Turns the RTP payloads of a streamed call into RTMP message bodies: H.264
// (single NAL units, STAP-A, FU-A) into AVC sequence headers and access units
// with 4-byte NAL lengths, MP4A-LATM into AAC sequence headers and raw AAC
// frames. One instance per call, used by one thread at a time; what leaves it
// goes through its owner (the streamer), which times and queues it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "apps/quenda/protocols/rtmp/quenda_byte_buffer.h"

class LoggingInterface;

namespace Quenda::Cmgr {

// Largest access unit or fragmented NAL unit kept; a larger one is dropped
// and a key frame asked for.
constexpr uint32_t STREAM_MAX_UNIT_SIZE = 4u * 1024 * 1024;

class StreamReassemblyOwner
{
public:
    // The RTMP client's sendVideo and sendAudio: true when the body was taken
    // (the buffer then holds a fresh block), false when it was refused.
    virtual bool reassembly_sendVideo(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms) = 0;
    virtual bool reassembly_sendAudio(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms) = 0;
    // Local time of an RTP time stamp of the stream (from the sender reports).
    virtual uint64_t reassembly_videoTime(uint32_t rtp_time_stamp) = 0;
    virtual uint64_t reassembly_audioTime(uint32_t rtp_time_stamp) = 0;
    virtual void reassembly_requestKeyframe() = 0;

protected:
    ~StreamReassemblyOwner() = default;
};

// One RTP payload (or an error record, which clears the video state).
struct StreamPayload
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t rtp_time_stamp = 0;
    bool marker = false;
    bool error = false;
};

class StreamReassembly
{
public:
    StreamReassembly(StreamReassemblyOwner* owner, LoggingInterface* logger, const char* name);

    void processVideoPacket(const StreamPayload& payload);
    void processAudioPacket(const StreamPayload& payload);
    // A new RTMP connection: known parameter sets and audio configuration go
    // out again. Safe from any thread; applied with the next packet.
    void connected() { m_reconnected = true; }

    bool videoConfigurationPending() const { return m_video_configuration_pending; }
    bool audioConfigurationPending() const { return m_audio_configuration_pending; }

private:
    void applyReconnection();
    void processVideoNal(const uint8_t* nal, uint32_t length, uint32_t rtp_time_stamp, bool marker);
    void attachVideoHandlerAndSend(bool key_frame, uint32_t rtp_time_stamp);
    bool sendAudioConfiguration(uint32_t rtp_time_stamp);
    void resetFragment();
    void resetAccessUnit() { m_access_unit_position = 5; }
    void dropOversized(const char* what);
    static bool sameBytes(const std::vector<uint8_t>& stored, const uint8_t* data, uint32_t length);

    StreamReassemblyOwner* m_owner;
    LoggingInterface* m_logger;
    char m_name[20] = {};

    bool m_video_configuration_pending = false;
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    QuendaByteBuffer m_access_unit{128 * 1024};
    uint32_t m_access_unit_position = 5;
    uint8_t m_last_nal_type = 0;
    QuendaByteBuffer m_fragment{128 * 1024};
    uint32_t m_fragment_position = 0;
    bool m_key_frame_sent = false;

    QuendaByteBuffer m_audio_frame{512};
    std::optional<uint8_t> m_sub_frames;
    std::optional<uint32_t> m_audio_configuration;
    bool m_audio_configuration_pending = false;
    std::atomic<bool> m_reconnected{false};
};

}  // namespace Quenda::Cmgr
