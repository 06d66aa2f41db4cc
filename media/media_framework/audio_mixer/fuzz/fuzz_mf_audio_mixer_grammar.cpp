// The mixer's control vocabulary over outside texts: any text parses or is
// refused, inside its length, without a crash.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_framework/audio_mixer/mf_audio_mixer_message.h"

namespace {
void quiet(void*, const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const mf_grammar_sink_t sink{quiet, nullptr};
    mf_audio_mixer_message_t record;
    const uint32_t number = mf_grammar_parse(&mf_audio_mixer_vocabulary, &record, text.data(), uint32_t(size), &sink);
    if (number > MF_AUDIO_MIXER_STATS_RESET)
        __builtin_trap();
    return 0;
}
