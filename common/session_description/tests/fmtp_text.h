#pragma once

// Test helpers: fmtp parameters as one "name=value;name=value" text, and
// applying such a text to a codec the way the SDP parser splits it.

#include "common/session_description/media_codec.h"

#include <cstring>
#include <string>

class FmtpText : public MediaCodec::ParameterWriter
{
public:
    void writeParameter(const char* name, size_t nameLength, const char* value, size_t valueLength) override
    {
        separate();
        text.append(name, nameLength).append("=").append(value, valueLength);
    }
    void writeParameter(const char* name, size_t nameLength, uint32_t value) override
    {
        separate();
        text.append(name, nameLength).append("=").append(std::to_string(value));
    }
    void writeParameter(const char* bare, size_t length) override
    {
        separate();
        text.append(bare, length);
    }

    std::string text;

private:
    void separate()
    {
        if (!text.empty())
            text += ";";
    }
};

inline std::string fmtpOf(const MediaCodec* codec)
{
    FmtpText out;
    codec->getParameters(&out);
    return out.text;
}

// Applies "a=b;c" items; false at the first refused item.
inline bool applyFmtp(MediaCodec* codec, const std::string& parameters)
{
    if (parameters.empty())
        return true;
    size_t start = 0;
    while (start <= parameters.size())
    {
        size_t end = parameters.find(';', start);
        if (end == std::string::npos)
            end = parameters.size();
        std::string item = parameters.substr(start, end - start);
        size_t equals = item.find('=');
        bool ok = equals == std::string::npos
                      ? codec->setParameter("", 0, item.data(), item.size())
                      : codec->setParameter(item.data(), equals, item.data() + equals + 1, item.size() - equals - 1);
        if (!ok)
            return false;
        start = end + 1;
    }
    return true;
}

// A codec of a dynamic payload type named by its rtpmap name.
inline MediaCodec* makeCodec(const char* name, uint8_t payloadType = 96)
{
    MediaCodec* codec = MediaCodec::allocate(payloadType);
    codec->setCodec(name, std::strlen(name));
    return codec;
}
