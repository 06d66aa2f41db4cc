// Arbitrary RTP payloads through the H.264 and LATM reassembly: the first
// byte of each record picks the medium, the marker and the length.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apps/quenda/protocols/rtmp/stream_reassembly.h"
#include "common/logging/logging_interface.h"

using namespace Quenda::Cmgr;

namespace {

// Drops every log message so that fuzzing prints nothing.
class NullLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

// Reads every byte handed on and traps when a claimed length exceeds the buffer's capacity.
class Sink final : public StreamReassemblyOwner
{
public:
    bool reassembly_sendVideo(QuendaByteBuffer* b, uint32_t n, uint64_t) override { return touch(b, n); }
    bool reassembly_sendAudio(QuendaByteBuffer* b, uint32_t n, uint64_t) override { return touch(b, n); }
    uint64_t reassembly_videoTime(uint32_t ts) override { return ts; }
    uint64_t reassembly_audioTime(uint32_t ts) override { return ts; }
    void reassembly_requestKeyframe() override {}
    bool touch(QuendaByteBuffer* b, uint32_t n)
    {
        if (n > b->capacity())
            __builtin_trap();
        for (uint32_t i = 0; i < n; ++i)
            sum += b->data()[i];
        // Gives the caller a fresh, uninitialised block of n bytes in place of the data just read.
        b->allocate(n);
        return true;
    }
    uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullLogger logger;
    Sink sink;
    StreamReassembly reassembly(&sink, &logger, "f:");
    size_t position = 0;
    uint32_t ts = 0;
    // Each record is a control byte, a length byte, and up to that many payload bytes. A trailing
    // record shorter than 2 bytes is ignored.
    while (position + 2 <= size) {
        uint8_t control = data[position];
        size_t length = data[position + 1];
        position += 2;
        // The length is clipped to what is left, so the last record can be shorter than its length
        // byte says.
        if (length > size - position)
            length = size - position;
        // Each payload gets its own exact-size heap block so that reads past it are caught. A zero
        // length still allocates one byte.
        uint8_t* copy = new uint8_t[length ? length : 1];
        memcpy(copy, data + position, length);
        // Bit 0 picks video over audio, bits 1 and 2 set the payload's two flags, and bit 3 calls
        // connected after the packet. Timestamps rise by 3000 per record.
        StreamPayload payload{copy, uint32_t(length), ts += 3000, (control & 2) != 0, (control & 4) != 0};
        if (control & 1)
            reassembly.processVideoPacket(payload);
        else
            reassembly.processAudioPacket(payload);
        if (control & 8)
            reassembly.connected();
        delete[] copy;
        position += length;
    }
    return 0;
}
