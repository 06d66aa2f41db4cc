/*
 * Splits outgoing RTMP messages into chunks and rebuilds incoming messages from chunks.
 * RtmpChunkWriter keeps, per chunk stream id, the header fields of the last message written and
 * picks the most compressed header type those fields allow; each chunk is built in the stream's
 * own buffer and handed to a sink callback. RtmpParser is fed raw blocks through parseChunks,
 * which calls parseChunkMsg once per chunk step. It keeps a header cut by the block end in m_carry
 * and a cut payload as m_cut_cs_id and m_cut_remaining, and hands each completed message to
 * processChunkMsg. Its chunk size and stream table are references to its owner's members.
 */
#include "apps/quenda/protocols/rtmp/rtmp_chunk_stream.h"

#include <algorithm>

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace Quenda::Cmgr {

namespace {

// Largest value of the 24-bit time field; a time at or above it is sent as this marker followed by
// a 4-byte extended time, and the parser uses the same test to expect those 4 bytes.
constexpr uint32_t kExtendedTime = 0xFFFFFF;
// Basic header (3) + message header (11) + extended time (4), with room.
constexpr uint32_t kChunkOverhead = 20;

uint32_t readU24(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint8_t* putU24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
    return p + 3;
}

uint8_t* putU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return p + 4;
}

// Ids 2 to 63 share one byte with fmt in the top two bits; 64 to 319 use marker 0 and one byte of
// id minus 64; larger ids use marker 1 and two bytes of id minus 64, low byte first. Example:
// cs_id 400 gives 336, written as 0x50 then 0x01 after the marker byte.
uint8_t* putBasicHeader(uint8_t* p, uint8_t fmt, uint32_t cs_id)
{
    if (cs_id < 64) {
        *p++ = uint8_t(fmt << 6 | cs_id);
    } else if (cs_id < 320) {
        *p++ = uint8_t(fmt << 6);
        *p++ = uint8_t(cs_id - 64);
    } else {
        *p++ = uint8_t(fmt << 6 | 1);
        *p++ = uint8_t((cs_id - 64) & 0xFF);
        *p++ = uint8_t((cs_id - 64) >> 8);
    }
    return p;
}

}  // namespace

// Every chunk of the message is built in stream.msg_buffer, so the buffer is reused chunk after
// chunk and the sink must consume or copy each one before returning. The result counts header and
// payload bytes of all chunks.
uint32_t RtmpChunkWriter::write(const uint8_t* data, uint32_t length, uint8_t type, uint32_t cs_id,
                                uint32_t msg_stream_id, uint64_t time, const Sink& sink)
{
    ZQ_FATAL_ASSERT(cs_id >= 2);
    // A clear asked for by requestClear is applied here, so only the writing thread changes the
    // table; exchange takes each request once.
    if (m_clear.exchange(false))
        m_streams.clear();
    auto found = m_streams.find(cs_id);
    if (found == m_streams.end()) {
        m_logger->messageTrace("%s snd: create new chunk stream %u", m_prefix, cs_id);
        found = m_streams.emplace(cs_id, RtmpStream()).first;
    }
    RtmpStream& stream = found->second;
    // The buffer must hold a full chunk with its largest header; if it cannot grow, the message is
    // dropped and 0 returned, as for an empty message.
    if (stream.msg_buffer.capacity() < m_chunk_size + kChunkOverhead &&
        !stream.msg_buffer.grow(m_chunk_size + kChunkOverhead, false)) {
        m_logger->messageError("%s snd: no memory for a chunk of %u bytes, message dropped", m_prefix, m_chunk_size);
        return 0;
    }
    if (length == 0)
        return 0;

    const uint32_t time32 = uint32_t(time);
    uint8_t fmt = 0;
    uint32_t delta = 0;
    // fmt 0 is used for the first message on a stream, another message stream id or a time that
    // went back; fmt 1 when only the delta can be reused; fmt 2 when type and length repeat; fmt 3
    // when the delta repeats too. Example: last message at time 1000 with delta 40, type 9, length
    // 500; a new one at 1040 with type 9 and length 500 has delta 40 and gets fmt 3.
    if (stream.used && stream.msg_stream_id == msg_stream_id && time32 >= stream.time_stamp) {
        delta = time32 - stream.time_stamp;
        if (stream.msg_type == type && stream.msg_length == length)
            fmt = delta == stream.delta ? 3 : 2;
        else
            fmt = 1;
    }
    const uint32_t time_field = fmt == 0 ? time32 : delta;
    // The extended test uses the field actually sent: the absolute time for fmt 0 and the delta
    // otherwise.
    const bool extended = time_field >= kExtendedTime;

    uint32_t written = 0;
    // The first chunk carries the chosen header; later chunks are fmt 3 with only the basic
    // header. Example: chunk size 128 and a 300-byte message give payloads of 128, 128 and 44.
    for (uint32_t offset = 0; offset < length; offset += m_chunk_size) {
        uint8_t* begin = stream.msg_buffer.data();
        uint8_t* p = putBasicHeader(begin, offset == 0 ? fmt : 3, cs_id);
        if (offset == 0) {
            if (fmt <= 2)
                p = putU24(p, extended ? kExtendedTime : time_field);
            if (fmt <= 1) {
                p = putU24(p, length);
                *p++ = type;
            }
            if (fmt == 0) {
                // The message stream id alone is little-endian.
                *p++ = uint8_t(msg_stream_id);
                *p++ = uint8_t(msg_stream_id >> 8);
                *p++ = uint8_t(msg_stream_id >> 16);
                *p++ = uint8_t(msg_stream_id >> 24);
            }
        }
        // The extended time is repeated on every chunk of the message, continuation chunks too,
        // matching the parser's rule for fmt 3 chunks.
        if (extended)
            p = putU32(p, time_field);
        uint32_t payload = std::min(m_chunk_size, length - offset);
        memcpy(p, data + offset, payload);
        p += payload;
        uint32_t chunk = uint32_t(p - begin);
        sink(begin, chunk);
        written += chunk;
    }
    // The state is saved only after all chunks, so the next message is compared with this one; a
    // fmt 0 message leaves delta at 0.
    stream.used = true;
    stream.msg_length = length;
    stream.msg_stream_id = msg_stream_id;
    stream.time_stamp = time32;
    stream.delta = fmt == 0 ? 0 : delta;
    stream.msg_type = type;
    return written;
}

void RtmpParser::resetParser()
{
    m_carry.clear();
    m_cut_cs_id = 0;
    m_cut_remaining = 0;
}

// The carried header is parsed with at most 18 bytes of this block, the most one header can need
// (3 + 11 + 4); the rest of the block is then parsed chunk by chunk, and bytes that do not form a
// full header are kept in m_carry.
RtmpParser::Result RtmpParser::parseChunks(const uint8_t* data, size_t length)
{
    Result result = Result_Ok;
    std::vector<uint8_t> joined;
    if (!m_carry.empty()) {
        // A header cut last time: parse it with the start of this block. Only
        // as much is joined as one header can need.
        size_t take = std::min(length, size_t(18));
        joined = m_carry;
        joined.insert(joined.end(), data, data + take);
        size_t carried = m_carry.size();
        m_carry.clear();
        size_t used = parseChunkMsg(joined.data(), joined.size(), &result);
        if (result == Result_Failed)
            return result;
        if (used == 0) {
            // Still cut: keep everything for the next block.
            m_carry.assign(joined.begin(), joined.end());
            return Result_NeedMore;
        }
        // What the joined parse took from this block.
        // The carry held only a cut header, so a parse that got anywhere used it all.
        ZQ_FATAL_ASSERT(used >= carried);
        // Example: a carry of 5 bytes and a joined parse that used 16 skips the first 11 bytes of
        // this block.
        size_t from_block = used - carried;
        data += from_block;
        length -= from_block;
    }
    while (length > 0) {
        size_t used = parseChunkMsg(data, length, &result);
        if (result == Result_Failed)
            return result;
        if (used == 0) {
            m_carry.assign(data, data + length);
            return Result_NeedMore;
        }
        data += used;
        length -= used;
    }
    return m_carry.empty() ? Result_Ok : Result_NeedMore;
}

// A return of 0 means the header is cut, and the same bytes are parsed again from their start once
// more arrive.
size_t RtmpParser::parseChunkMsg(const uint8_t* data, size_t length, Result* result)
{
    *result = Result_Ok;
    uint32_t cs_id;
    size_t position = 0;
    // A chunk whose payload was cut by the last block resumes here with no header.
    bool continuation = m_cut_remaining > 0;
    if (continuation) {
        cs_id = m_cut_cs_id;
    } else {
        if (length < 1)
            return 0;
        uint8_t fmt = data[0] >> 6;
        cs_id = data[0] & 0x3F;
        position = 1;
        if (cs_id == 0) {
            if (length < 2)
                return 0;
            cs_id = data[1] + 64u;
            position = 2;
        } else if (cs_id == 1) {
            if (length < 3)
                return 0;
            cs_id = data[1] + data[2] * 256u + 64u;
            position = 3;
        }
        static const uint32_t header_sizes[4] = {11, 7, 3, 0};
        uint32_t header = header_sizes[fmt];
        if (length < position + header)
            return 0;
        auto found = m_streams.find(cs_id);
        if (found == m_streams.end()) {
            m_parser_logger->messageInfo("%s RTMP Created new Rx stream %u", m_parser_prefix, cs_id);
            found = m_streams.emplace(cs_id, RtmpStream()).first;
        }
        RtmpStream& stream = found->second;
        const uint8_t* h = data + position;
        uint32_t field = 0;
        // fmt 0 gives an absolute time, fmt 1 and 2 a delta, and all three start a new message;
        // fmt 3 either continues the current message or starts one with the last header's fields.
        switch (fmt) {
        case 0:
            field = readU24(h);
            stream.time_stamp = field;
            stream.msg_length = readU24(h + 3);
            stream.msg_type = h[6];
            stream.msg_stream_id = uint32_t(h[7]) | uint32_t(h[8]) << 8 | uint32_t(h[9]) << 16 |
                                   uint32_t(h[10]) << 24;
            stream.delta = 0;
            stream.msg_buffer_written = 0;
            break;
        case 1:
            field = readU24(h);
            stream.delta = field;
            stream.msg_length = readU24(h + 3);
            stream.msg_type = h[6];
            stream.msg_buffer_written = 0;
            break;
        case 2:
            field = readU24(h);
            stream.delta = field;
            stream.msg_buffer_written = 0;
            break;
        default:
            // A type-3 message after a type-0 one repeats its time as delta.
            if (stream.msg_buffer_written == 0 && stream.delta == 0)
                stream.delta = stream.time_stamp;
            field = stream.delta;
            break;
        }
        position += header;
        // A type-3 chunk carries the extended time whenever the header it
        // continues did.
        bool has_extended = fmt == 3 ? stream.extended : field >= kExtendedTime;
        if (fmt != 3)
            stream.extended = has_extended;
        if (has_extended) {
            if (length < position + 4)
                return 0;
            uint32_t extended = readU32(data + position);
            position += 4;
            if (fmt == 0)
                stream.time_stamp = extended;
            else if (fmt != 3 || stream.msg_buffer_written == 0)
                stream.delta = extended;
        }
        // An oversized length fails the stream; returning length marks the rest of the block as
        // used.
        if (stream.msg_length > RTMP_MAX_RECEIVE_SIZE) {
            m_parser_logger->messageError("%s RTMP message of %u bytes on stream %u is too long", m_parser_prefix,
                                          stream.msg_length, cs_id);
            *result = Result_Failed;
            return length;
        }
        // Example: chunk size 128, message length 300 and 256 bytes already received give a chunk
        // payload of 44.
        m_cut_cs_id = cs_id;
        m_cut_remaining = std::min(m_chunk_size, stream.msg_length - stream.msg_buffer_written);
    }

    RtmpStream& stream = m_streams[cs_id];
    uint32_t take = uint32_t(std::min(size_t(m_cut_remaining), length - position));
    // The buffer grows with what arrives, not with what a header announces.
    if (stream.msg_buffer_written + take > stream.msg_buffer.capacity() &&
        !stream.msg_buffer.grow(std::min(stream.msg_length, stream.msg_buffer_written + m_cut_remaining), true)) {
        m_parser_logger->messageError("%s RTMP no memory for a message of %u bytes", m_parser_prefix,
                                      stream.msg_length);
        *result = Result_Failed;
        return length;
    }
    if (take)
        memcpy(stream.msg_buffer.data() + stream.msg_buffer_written, data + position, take);
    stream.msg_buffer_written += take;
    m_cut_remaining -= take;
    position += take;
    if (m_cut_remaining > 0)
        return position;  // the chunk goes on in the next block
    if (stream.msg_buffer_written < stream.msg_length) {
        m_parser_logger->messageInfo("%s RTMP Stream %u didn't receive all data, waiting for next chunk",
                                     m_parser_prefix, cs_id);
        return position;
    }
    ZQ_FATAL_ASSERT(stream.msg_buffer_written == stream.msg_length);
    // On completion the time advances by the delta; while the time is still 0, the delta becomes
    // the time and the message stream id is set to 0.
    if (stream.delta != 0) {
        if (stream.time_stamp == 0) {
            m_parser_logger->messageWarning("%s RTMP Invalid first header type on stream %u", m_parser_prefix, cs_id);
            stream.time_stamp = stream.delta;
            stream.msg_stream_id = 0;
        } else {
            stream.time_stamp += stream.delta;
        }
    }
    if (stream.msg_type >= RtmpMessageType_SetChunkSize && stream.msg_type <= RtmpMessageType_SetPeerBandwidth) {
        if (cs_id != 2)
            m_parser_logger->messageWarning("%s RTMP Received control message on stream %u", m_parser_prefix, cs_id);
        if (stream.msg_stream_id != 0)
            m_parser_logger->messageWarning("%s RTMP Received control message with stream id %u", m_parser_prefix,
                                            stream.msg_stream_id);
    }
    processChunkMsg(stream, cs_id);
    stream.msg_buffer_written = 0;
    return position;
}

}  // namespace Quenda::Cmgr
