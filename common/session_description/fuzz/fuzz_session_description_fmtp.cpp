// fmtp parameters from outside SDP, for every codec of the table: items
// split at ";" and "=" as the SDP parser splits them, some given before the
// codec is named. Written parameters must be read back the same way.
#include "common/session_description/media_codec.h"
#include "common/session_description/tests/fmtp_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
void apply(MediaCodec* codec, const std::string& parameters)
{
    size_t start = 0;
    while (start <= parameters.size())
    {
        size_t end = parameters.find(';', start);
        if (end == std::string::npos)
            end = parameters.size();
        std::string item = parameters.substr(start, end - start);
        size_t equals = item.find('=');
        if (equals == std::string::npos)
            codec->setParameter(nullptr, 0, item.data(), item.size());
        else
            codec->setParameter(item.data(), equals, item.data() + equals + 1, item.size() - equals - 1);
        start = end + 1;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    auto codecValue = static_cast<MediaCodec::MEDIA_CODEC_CODEC>(data[0] % MediaCodec::MEDIA_CODEC_COUNT);
    bool beforeName = (data[1] & 1) != 0;
    std::string parameters(reinterpret_cast<const char*>(data + 2), size - 2);

    MediaCodec* codec = MediaCodec::allocate(96);
    codec->clockRate = (data[1] & 2) != 0 ? 32000 : 16000;
    if (beforeName)
        apply(codec, parameters);
    codec->setCodec(codecValue);
    if (!beforeName)
        apply(codec, parameters);

    std::string first = fmtpOf(codec);
    char engine[32];
    codec->toDspCodec(engine, (data[1] >> 2) % 33);
    codec->getAv1LevelParameters();

    // What the family writes, it reads back to the same configuration.
    MediaCodec* copy = MediaCodec::allocate(96);
    copy->setCodec(codecValue);
    apply(copy, first);
    if (fmtpOf(copy) != first && !first.empty())
        std::abort();
    MediaCodec* clone = codec->clone();
    if (fmtpOf(clone) != first)
        std::abort();
    MediaCodec::free(clone);
    MediaCodec::free(copy);
    MediaCodec::free(codec);
    return 0;
}
