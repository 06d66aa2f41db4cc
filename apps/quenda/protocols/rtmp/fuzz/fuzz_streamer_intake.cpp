// Arbitrary RTP packets through the header reader and the sequence checks.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apps/quenda/protocols/rtmp/streamer_intake.h"
#include "common/logging/logging_interface.h"

using namespace Quenda::Cmgr;

namespace {

class NullLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullLogger logger;
    RtpStreamIntake intake(&logger, "f:", true);
    intake.setPayloadType(96);
    size_t position = 0;
    // Each record is one length byte and up to that many packet bytes, clipped at the end of the
    // input.
    while (position < size) {
        size_t length = data[position++];
        if (length > size - position)
            length = size - position;
        // An exact-size copy per packet lets the sanitizer catch header reads past the end.
        uint8_t* copy = new uint8_t[length ? length : 1];
        memcpy(copy, data + position, length);
        RtpHeaderInfo header;
        if (parseRtpHeader(copy, uint32_t(length), &header)) {
            // A parsed header must never place the payload beyond the end of the packet.
            if (header.payload_offset > length)
                __builtin_trap();
            auto decision = intake.evaluate(header);
            // Only odd-length packets commit, so both evaluate alone and evaluate followed by
            // commit get exercised.
            if (length & 1)
                intake.commit(header, decision);
        }
        delete[] copy;
        position += length;
    }
    return 0;
}
