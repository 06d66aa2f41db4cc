// Feeds outside bytes to the SDP parser in two pieces, writes what it built
// and parses that text again: the writer's output must always be readable.

#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_writer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
class QuietLogger : public SdpParser::Logger
{
public:
    void logMessage(const char*, va_list) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietLogger logger;
    char scratch[512];
    SdpParser parser(scratch, sizeof(scratch), &logger);
    const char* text = reinterpret_cast<const char*>(data);
    size_t split = size > 0 ? data[0] % (size + 1) : 0;
    if (parser.writeData(text, split))
        parser.writeData(text + split, size - split);
    SessionDescription* description = parser.getSessionDescription();
    if (description == nullptr)
        return 0;

    static std::vector<char> buffer(1 << 17);
    SessionDescriptionWriterParams params{};
    params.hoistIceCredentials = (size & 1) != 0;
    params.hoistSetupAndFingerprint = (size & 2) != 0;
    TextBuffer<char> output(buffer.data(), static_cast<uint32_t>(buffer.size()));
    uint32_t length = writeSdp(&output, description, &params);
    if (length != 0)
    {
        static std::vector<char> rescratch(4096);
        SdpParser again(rescratch.data(), rescratch.size(), &logger);
        if (!again.writeData(buffer.data(), length))
            __builtin_trap();
    }

    // Answering the body as an offer must not fault either.
    SessionDescription* local = description->clone();
    local->answerOffer(description);
    local->matchPayloadTypes(description);
    SessionDescription::free(local);
    SessionDescription::free(description);
    return 0;
}
