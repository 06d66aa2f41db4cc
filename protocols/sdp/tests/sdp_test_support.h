#pragma once

// Helpers shared by the SDP tests: parsing a text in one go or in pieces,
// writing a description, and a field-by-field comparison of two models.

#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_writer.h"

#include <cstdio>
#include <string>
#include <vector>

// Collects every message the parser reports.
class RecordingLogger : public SdpParser::Logger
{
public:
    void logMessage(const char* format, va_list arguments) override
    {
        char line[1024];
        vsnprintf(line, sizeof(line), format, arguments);
        messages.emplace_back(line);
    }
    bool saw(const std::string& text) const
    {
        for (const auto& message : messages)
            if (message.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> messages;
};

// The parse result; owns the description.
struct Parsed
{
    bool ok = false;
    SessionDescription* description = nullptr;
    RecordingLogger logger;

    Parsed() = default;
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() { SessionDescription::free(description); }
};

// Feeds the text in pieces of `piece` bytes (0: all at once) over a scratch buffer of `scratchSize`.
inline void parseSdp(Parsed* out, const std::string& text, size_t piece = 0, size_t scratchSize = 4096)
{
    std::vector<char> scratch(scratchSize);
    SdpParser parser(scratch.data(), scratch.size(), &out->logger);
    out->ok = true;
    if (piece == 0)
        piece = text.size() == 0 ? 1 : text.size();
    for (size_t i = 0; i < text.size() && out->ok; i += piece)
        out->ok = parser.writeData(text.data() + i, std::min(piece, text.size() - i));
    out->description = parser.getSessionDescription();
}

inline std::string writeSdpText(const SessionDescription* description, const SessionDescriptionWriterParams& params)
{
    std::vector<char> buffer(65536);
    TextBuffer<char> output(buffer.data(), static_cast<uint32_t>(buffer.size()));
    uint32_t length = writeSdp(&output, description, &params);
    return std::string(buffer.data(), length);
}

inline std::string writeSdpText(const SessionDescription* description)
{
    std::vector<char> buffer(65536);
    uint32_t length = writeSdp(buffer.data(), buffer.size(), description);
    return std::string(buffer.data(), length);
}

// Empty when the two models agree on every field the dialect carries;
// otherwise one line per difference. Header-extension lines of unknown URIs
// are left out: they are never written.
std::string modelDifferences(const SessionDescription* a, const SessionDescription* b);

// Fmtp parameters of a codec as "a=fmtp" would carry them.
std::string codecParameters(const MediaCodec* codec);

inline MediaDescription* nthMedia(const SessionDescription* description, unsigned index)
{
    MediaDescription* media = description->mediaDescriptions;
    while (media != nullptr && index-- > 0)
        media = media->next;
    return media;
}

inline unsigned mediaCount(const SessionDescription* description)
{
    unsigned count = 0;
    for (MediaDescription* media = description->mediaDescriptions; media != nullptr; media = media->next)
        ++count;
    return count;
}

inline unsigned codecCount(const MediaDescription* media)
{
    unsigned count = 0;
    for (MediaCodec* codec = media->codecs; codec != nullptr; codec = codec->next)
        ++count;
    return count;
}

inline MediaCodec* nthCodec(const MediaDescription* media, unsigned index)
{
    MediaCodec* codec = media->codecs;
    while (codec != nullptr && index-- > 0)
        codec = codec->next;
    return codec;
}

// Turns "\n"-separated lines into CR LF lines.
inline std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}
