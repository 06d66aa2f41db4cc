// Arbitrary server bytes through the chunk reader, split into two blocks at a
// point taken from the input: it must stay inside what it was given and
// never hand on a message longer than what it collected.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "apps/quenda/protocols/rtmp/rtmp_chunk_stream.h"
#include "common/logging/logging_interface.h"

using namespace Quenda::Cmgr;

namespace {

class NullLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

class Reader final : public RtmpParser
{
public:
    explicit Reader(LoggingInterface* logger) : RtmpParser(logger, "f:", chunk_size, streams) {}
    void processChunkMsg(const RtmpStream& m, uint32_t) override
    {
        // Reads every byte of the message so an overrun shows.
        for (uint32_t i = 0; i < m.msg_length; ++i)
            sum += m.msg_buffer.data()[i];
        // A Set Chunk Size message changes how the rest is read, as in the client.
        if (m.msg_type == 1 && m.msg_length >= 4) {
            const uint8_t* p = m.msg_buffer.data();
            uint32_t size = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            if (size != 0 && size <= 65536)
                chunk_size = size;
        }
    }
    uint32_t chunk_size = 128;
    std::map<uint32_t, RtmpStream> streams;
    uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static NullLogger logger;
    Reader reader(&logger);
    size_t cut = data[0] % (size);
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    cut = cut > length ? length : cut;
    uint8_t* first = new uint8_t[cut ? cut : 1];
    memcpy(first, body, cut);
    uint8_t* second = new uint8_t[length - cut ? length - cut : 1];
    memcpy(second, body + cut, length - cut);
    if (reader.parseChunks(first, cut) != RtmpParser::Result_Failed)
        reader.parseChunks(second, length - cut);
    delete[] first;
    delete[] second;
    return 0;
}
