#include "apps/quenda/cmgr/call_configuration.h"
#include "apps/quenda/cmgr/vimb_packets.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"

#include <cstring>
#include <memory>

namespace {

// Formats every message, so that format and argument mismatches show up.
class FormattingLogger final : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rtcp::VimbConfiguration out;
    Rtcp::vimb_configuration_parse(Rtcp::VIMB_NAME, data, size, &out);
    // Give the fixed-length packet a fair chance: pad or cut the input to 1032 bytes too.
    uint8_t packet[Rtcp::VIMB_CONFIGURATION_SIZE];
    memset(packet, 0, sizeof(packet));
    memcpy(packet, data, size < sizeof(packet) ? size : sizeof(packet));
    if (size >= 8)
    {
        // Keep the magics often enough to reach the text fields.
        const uint8_t head[] = {0x12, 0xEF, 0xCD, 0xAB};
        const uint8_t tail[] = {0x78, 0x56, 0x34, 0x12};
        if (data[0] & 1)
        {
            memcpy(packet, head, 4);
            memcpy(packet + 1028, tail, 4);
        }
    }
    if (Rtcp::vimb_configuration_parse(Rtcp::VIMB_NAME, packet, sizeof(packet), &out) == Rtcp::VIMB_PARSE_OK)
    {
        if (strlen(out.recordingPath) > 511 || strlen(out.streamUrl) > 511)
            __builtin_trap();
    }

    auto logger = std::make_shared<FormattingLogger>();
    Quenda::Cmgr::CallConfiguration config(1, size > 0 ? int32_t(data[size - 1] % 3) : 0, logger);
    config.applicationPacketReceived(Rtcp::VIMB_NAME, packet, sizeof(packet), true);
    config.configure(nullptr, [](const std::string&, const std::string& url) {
        Quenda::Cmgr::maskStreamUrlForLog(url);
        return true;
    });
    return 0;
}
