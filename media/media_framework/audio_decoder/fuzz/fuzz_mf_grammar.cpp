// The control-text grammar over outside texts with every vocabulary built so
// far: any text parses or is refused, inside its length, without a crash.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_framework/audio_decoder/mf_audio_decoder_message.h"

namespace {
void quiet(void*, const char*) {}
const mf_vocabulary_t* const kVocabularies[] = {&mf_audio_decoder_vocabulary};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const mf_grammar_sink_t sink{quiet, nullptr};
    for (const mf_vocabulary_t* vocabulary : kVocabularies) {
        std::vector<char> copy = text;
        mf_audio_decoder_message_t record;
        mf_grammar_parse(vocabulary, &record, copy.data(), uint32_t(size), &sink);
    }
    return 0;
}
