// Any text into the RTP muxer's control-message parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/media_framework/rtp_muxer/mf_rtp_muxer_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy so that reads past the text are caught.
    std::vector<char> text(data, data + size);
    mf_rtp_muxer_message_t message;
    const int kind = mf_process_rtp_muxer_message(nullptr, 0, &message, text.data(), uint32_t(size));
    if (kind < 0 || kind > 10)
        __builtin_trap();
    if (message.path != nullptr &&
        (message.path < text.data() || message.path + message.path_length > text.data() + size))
        __builtin_trap();
    return 0;
}
