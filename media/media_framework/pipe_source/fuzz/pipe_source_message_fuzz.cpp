// Any text into the pipe source's control-message parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/media_framework/pipe_source/mf_pipe_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy so that reads past the text are caught.
    std::vector<char> text(data, data + size);
    mf_pipe_source_message_t message;
    const int kind = mf_process_pipe_source_message(nullptr, 0, &message, text.data(), uint32_t(size));
    if (kind < 0 || kind > 2)
        __builtin_trap();
    return 0;
}
