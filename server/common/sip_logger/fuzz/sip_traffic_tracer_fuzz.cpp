// Outside bytes through the SIP tracer in both modes, cut into two calls at a chosen
// offset; every text line stays within the line buffer.
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"

#include <cstdlib>
#include <cstring>

namespace {

class CheckingLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
        // "SIP trace #id<: " then at most one line buffer.
        if (strlen(text) > strlen("SIP trace #f<: ") + ServerSipTrafficTracer::kLineSize)
            abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool stream_mode = (data[0] & 1) != 0;
    data += 1;
    size -= 1;
    const size_t cut = data[0] % size;
    CheckingLogger logger;
    ServerSipTrafficTracer tracer(SERVER_SIP_TRAFFIC_RECEIVED, stream_mode);
    tracer.writeMultiLine(data, uint32_t(cut), &logger, "f");
    tracer.writeMultiLine(data + cut, uint32_t(size - cut), &logger, "f");
    return 0;
}
