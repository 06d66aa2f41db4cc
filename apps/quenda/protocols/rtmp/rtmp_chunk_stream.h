#pragma once

// The RTMP chunk stream: the writer that splits a message into chunks with
// compressed headers, and the reader that rebuilds messages from chunks.
// Chunks and headers cut by the end of a received block are completed from
// the next block.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "apps/quenda/protocols/rtmp/quenda_byte_buffer.h"

class LoggingInterface;

namespace Quenda::Cmgr {

enum RtmpMessageType : uint8_t
{
    RtmpMessageType_SetChunkSize = 1,
    RtmpMessageType_Abort = 2,
    RtmpMessageType_Acknowledgement = 3,
    RtmpMessageType_UserControl = 4,
    RtmpMessageType_WindowAcknowledgementSize = 5,
    RtmpMessageType_SetPeerBandwidth = 6,
    RtmpMessageType_Audio = 8,
    RtmpMessageType_Video = 9,
    RtmpMessageType_Amf0Command = 20,
};

// Largest chunk size or message length taken from a server.
constexpr uint32_t RTMP_MAX_RECEIVE_SIZE = 16u * 1024 * 1024;
constexpr uint32_t RTMP_STREAM_BUFFER_SIZE = 4116;

// One chunk stream, on either side.
struct RtmpStream
{
    QuendaByteBuffer msg_buffer{RTMP_STREAM_BUFFER_SIZE};
    uint32_t msg_length = 0;
    uint32_t msg_buffer_written = 0;
    uint32_t msg_stream_id = 0;
    uint32_t time_stamp = 0;
    uint32_t delta = 0;
    uint8_t msg_type = 0;
    bool used = false;      // send side: a message was written on it
    bool extended = false;  // receive side: the last header had an extended time
};

// Sending side: one table of chunk streams and the chunk size.
class RtmpChunkWriter
{
public:
    using Sink = std::function<void(const uint8_t* data, uint32_t length)>;

    explicit RtmpChunkWriter(LoggingInterface* logger, const char* prefix) : m_logger(logger), m_prefix(prefix) {}

    // Writes the message as chunks to sink; bytes written (0 for an empty message).
    uint32_t write(const uint8_t* data, uint32_t length, uint8_t type, uint32_t cs_id, uint32_t msg_stream_id,
                   uint64_t time, const Sink& sink);
    // The table is emptied by the next write, on the writing thread.
    void requestClear() { m_clear = true; }
    void setChunkSize(uint32_t size) { m_chunk_size = size; }
    uint32_t chunkSize() const { return m_chunk_size; }

private:
    LoggingInterface* m_logger;
    const char* m_prefix;
    std::map<uint32_t, RtmpStream> m_streams;
    std::atomic<bool> m_clear{false};
    uint32_t m_chunk_size = 128;
};

// Receiving side. processChunkMsg gets every complete message.
class RtmpParser
{
public:
    enum Result
    {
        Result_Ok,
        Result_NeedMore,  // the rest of the block was kept for the next one
        Result_Failed,    // the stream cannot go on (oversized message)
    };

    RtmpParser(LoggingInterface* logger, const char* prefix, uint32_t& chunk_size,
               std::map<uint32_t, RtmpStream>& streams)
        : m_parser_logger(logger), m_parser_prefix(prefix), m_chunk_size(chunk_size), m_streams(streams)
    {
    }

    // Reads every chunk of the block; parts of a chunk at its end are kept.
    Result parseChunks(const uint8_t* data, size_t length);
    // Forgets a partly received chunk (new connection).
    void resetParser();

    virtual void processChunkMsg(const RtmpStream& message, uint32_t cs_id) = 0;

protected:
    ~RtmpParser() = default;

private:
    // One step: a chunk header and what payload is there, or the rest of a
    // cut chunk. Bytes consumed; 0 when a header is cut (needs more).
    size_t parseChunkMsg(const uint8_t* data, size_t length, Result* result);

    LoggingInterface* m_parser_logger;
    const char* m_parser_prefix;
    uint32_t& m_chunk_size;
    std::map<uint32_t, RtmpStream>& m_streams;
    std::vector<uint8_t> m_carry;     // a cut chunk header
    uint32_t m_cut_cs_id = 0;         // chunk stream of a cut payload
    uint32_t m_cut_remaining = 0;     // payload bytes of that chunk still to come
};

}  // namespace Quenda::Cmgr
