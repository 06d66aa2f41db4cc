// Feeds outside bytes to the SDP parser in two pieces, writes what it built
// and parses that text again: the writer's output must always be readable.
// The same parser is then reset and fed the bytes again in small pieces: it
// must read them exactly as a new parser does, and as one that took them in
// one piece (a failure leaves the same state whatever the chunking).

#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
class QuietLogger : public SdpParser::Logger
{
public:
    void logMessage(const char*, va_list) override {}
};

// Feeds the bytes in pieces of `piece` until the parser refuses one; the
// written text of what it built (empty when nothing was built).
std::string readInPieces(SdpParser* parser, const char* text, size_t size, size_t piece, bool* ok)
{
    *ok = true;
    for (size_t i = 0; i < size && *ok; i += piece)
        *ok = parser->writeData(text + i, size - i < piece ? size - i : piece);
    SessionDescription* description = parser->getSessionDescription();
    if (description == nullptr)
        return std::string();
    // A kept unreadable connection line is terminated inside its field and names its kind.
    const char* unread = description->unreadConnectionLine;
    const size_t unreadLength = strnlen(unread, sizeof(description->unreadConnectionLine));
    if (unreadLength == sizeof(description->unreadConnectionLine) ||
        (unreadLength > 0 && (unreadLength < 2 || unread[0] != 'c' || unread[1] != '=')))
        __builtin_trap();
    static std::vector<char> buffer(1 << 17);
    SessionDescriptionWriterParams params{};
    TextBuffer<char> output(buffer.data(), static_cast<uint32_t>(buffer.size()));
    uint32_t length = writeSdp(&output, description, &params);
    SessionDescription::free(description);
    return std::string(buffer.data(), length);
}

void checkResetAndChunking(SdpParser* reused, const char* text, size_t size, size_t piece)
{
    QuietLogger logger;
    reused->reset();
    bool reusedOk = false;
    std::string again = readInPieces(reused, text, size, piece, &reusedOk);

    char scratch[512];
    SdpParser fresh(scratch, sizeof(scratch), &logger);
    bool freshOk = false;
    std::string first = readInPieces(&fresh, text, size, piece, &freshOk);

    char wholeScratch[512];
    SdpParser whole(wholeScratch, sizeof(wholeScratch), &logger);
    bool wholeOk = false;
    std::string inOne = readInPieces(&whole, text, size, size == 0 ? 1 : size, &wholeOk);

    if (reusedOk != freshOk || again != first || wholeOk != freshOk || inOne != first)
        __builtin_trap();
}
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
    checkResetAndChunking(&parser, text, size, size > 1 ? data[1] % 7 + 1 : 1);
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
