#include "apps/quenda/cmgr/vimb_packets.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rtcp::VimbConfiguration out;
    // Give the fixed-length packet a fair chance: pad or cut the input to 1032 bytes too.
    Rtcp::vimb_configuration_parse(Rtcp::VIMB_NAME, data, size, &out);
    uint8_t packet[Rtcp::VIMB_CONFIGURATION_SIZE];
    memset(packet, 0, sizeof(packet));
    memcpy(packet, data, size < sizeof(packet) ? size : sizeof(packet));
    if (Rtcp::vimb_configuration_parse(Rtcp::VIMB_NAME, packet, sizeof(packet), &out) == Rtcp::VIMB_PARSE_OK)
    {
        if (strlen(out.recordingPath) > 511 || strlen(out.streamUrl) > 511)
            __builtin_trap();
    }
    return 0;
}
