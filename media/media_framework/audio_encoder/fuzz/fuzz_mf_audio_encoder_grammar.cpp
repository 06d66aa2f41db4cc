// The audio encoder's control vocabulary over outside texts: any text parses
// or is refused, inside its length, and a codec or path argument points into
// the text it came from.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/media_framework/audio_encoder/mf_audio_encoder_message.h"

namespace {
void quiet(void*, const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const mf_grammar_sink_t sink{quiet, nullptr};
    mf_audio_encoder_message_t record;
    const uint32_t number =
        mf_grammar_parse(&mf_audio_encoder_vocabulary, &record, text.data(), uint32_t(size), &sink);
    if (number > mf_audio_encoder_vocabulary.message_count)
        abort();
    const char* argument = nullptr;
    if (number == MF_AUDIO_ENCODER_CONFIGURE)
        argument = record.configure.codec;
    else if (number == MF_AUDIO_ENCODER_RECORD_RTP)
        argument = record.record_rtp.path;
    if (argument != nullptr && (argument < text.data() || argument > text.data() + size))
        abort();
    return 0;
}
