#pragma once
// Writes SIP traffic into a log as readable lines between a "BEGINNING OF MESSAGE"
// and an "END OF MESSAGE" line: non-printable bytes escaped, SRTP key material masked.

#include <atomic>
#include <cstdint>

class LoggingInterface;

// Process-wide switches, written by the program entry and its configuration watch.
extern std::atomic<bool> server_sip_traffic_trace_enabled;
extern std::atomic<bool> server_async_trace_enabled;

// The direction character printed after the trace identifier.
enum ServerSipTrafficDirection : uint32_t
{
    SERVER_SIP_TRAFFIC_RECEIVED = '<',
    SERVER_SIP_TRAFFIC_SENT = '>',
};

// One direction of one transport. Not locked: its owner calls it from one thread at a time.
class ServerSipTrafficTracer
{
public:
    static constexpr uint32_t kLineSize = 256;
    static constexpr int kTraceIdMax = 128;

    // stream_mode: the bytes are a stream that may split or join messages (received
    // TCP/TLS); otherwise every call is one whole message.
    ServerSipTrafficTracer(ServerSipTrafficDirection direction, bool stream_mode);

    void writeMultiLine(const uint8_t* data, uint32_t length, LoggingInterface* logger, const char* trace_id);

    uint32_t m_direction;
    uint32_t m_parse_state;
    uint8_t m_stream_mode;
    uint8_t m_at_message_start;
    int32_t m_body_remaining;

private:
    // Applies the byte transition; true when the byte is to be printed as '*'.
    bool byteTransition(uint8_t byte);
    void lineEndTransition(uint8_t byte);
    void writeLine(LoggingInterface* logger, const char* trace_id, const char* line, uint32_t length) const;
};
