// Lync extension elements from received reports: reading accumulates, and
// writing back always fits the 256-byte extension buffer.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtcpSessionWrapperLyncExtensionData lync;
    lync.readFromBuffer(data, size);
    lync.readFromBuffer(data, size);
    uint8_t buffer[256];
    const size_t written = lync.writeToBuffer(buffer, sizeof(buffer));
    if (written > sizeof(buffer) || (written & 3) != 0)
        abort();
    RtcpSessionWrapperLyncExtensionData again;
    again.readFromBuffer(buffer, written);
    return 0;
}
