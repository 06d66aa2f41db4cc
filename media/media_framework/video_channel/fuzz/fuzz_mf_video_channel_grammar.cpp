// The video channel's control vocabulary over outside texts: any text parses
// or is refused, inside its length, without a crash.
#include <cstdint>
#include <vector>

#include "media/media_framework/video_channel/mf_video_channel_message.h"

namespace {
void quiet(void*, const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const mf_grammar_sink_t sink{quiet, nullptr};
    mf_video_channel_message_t record;
    mf_grammar_parse(&mf_video_channel_vocabulary, &record, text.data(), uint32_t(size), &sink);
    return 0;
}
