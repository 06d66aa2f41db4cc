// The video encoder's control vocabulary over outside texts: any text parses
// or is refused, inside its length, without a crash; a recognised message's
// argument points into the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/media_framework/video_encoder/mf_video_encoder_message.h"

namespace {
void quiet(void*, const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const mf_grammar_sink_t sink{quiet, nullptr};
    mf_video_encoder_message_t m;
    memset(&m, 0, sizeof(m));
    const uint32_t number = mf_grammar_parse(&mf_video_encoder_vocabulary, &m, text.data(), uint32_t(size), &sink);
    if (number > MF_VIDEO_ENCODER_RTP_PACKET_OUTPUT)
        abort();
    const char* argument = nullptr;
    if (number == MF_VIDEO_ENCODER_CONFIGURE)
        argument = m.configure.codec;
    else if (number == MF_VIDEO_ENCODER_RECORD_RTP || number == MF_VIDEO_ENCODER_RECORD_INPUT_VIDEO)
        argument = m.record.path;
    if (argument != nullptr && (argument < text.data() || argument > text.data() + size))
        abort();
    return 0;
}
