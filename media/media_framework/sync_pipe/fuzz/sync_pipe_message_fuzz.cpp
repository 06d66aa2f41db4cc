// The sync pipe's control-message parser over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/media_framework/sync_pipe/mf_sync_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so a read past the counted text is caught.
    std::vector<char> text(data, data + size);
    mf_sync_pipe_message_t message;
    mf_process_sync_pipe_message(nullptr, 1, &message, text.data(), uint32_t(text.size()));
    return 0;
}
