#pragma once
// Shared pieces of the SIP message tests: a logger that keeps every line, a
// stack over it, parsing a text whole or in pieces, and a byte-exact
// comparison of two records.

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/sip_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

class RecordingLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
        lines.emplace_back(text);
        levels.push_back(level);
    }
    bool saw(const std::string& text) const
    {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::vector<std::string> lines;
    std::vector<LOG_LEVEL> levels;
};

// One parse: the record, the logger and what parse reported.
struct ParsedMessage
{
    RecordingLogger logger;
    Sip::SipStack stack{&logger};
    std::unique_ptr<Sip::MessageData> message = std::make_unique<Sip::MessageData>();
    std::vector<char> scratch = std::vector<char>(4096);
    bool ok = false;
    bool complete = false;
    size_t consumed = 0;
    std::string printed; // standard output during the parse
};

// Feeds `text` in pieces of `piece` bytes (0: whole); stops at completion or error.
inline std::unique_ptr<ParsedMessage> parseSip(const std::string& text, size_t piece = 0, bool captureOutput = true)
{
    auto out = std::make_unique<ParsedMessage>();
    Sip::SipParser parser(&out->stack, out->scratch.data(), out->scratch.size(), out->message.get());
    if (captureOutput)
        testing::internal::CaptureStdout();
    if (piece == 0)
        piece = text.empty() ? 1 : text.size();
    out->ok = true;
    for (size_t i = 0; i < text.size() && out->ok && !out->complete;)
    {
        const size_t n = std::min(piece, text.size() - i);
        size_t consumed = 0;
        out->ok = parser.parse(text.data() + i, n, &consumed, &out->complete);
        out->consumed += consumed;
        i += n;
        if (out->complete && consumed < n)
            break;
    }
    if (captureOutput)
    {
        fflush(stdout);
        out->printed = testing::internal::GetCapturedStdout();
    }
    return out;
}

// Every byte of the two records equal, the Record-Route texts compared by value.
inline void expectSameRecord(const Sip::MessageData& a, const Sip::MessageData& b)
{
    ASSERT_EQ(a.recordRoute.size(), b.recordRoute.size());
    for (uint32_t i = 0; i < a.recordRoute.size(); ++i)
    {
        EXPECT_STREQ(a.recordRoute[i].line, b.recordRoute[i].line);
        EXPECT_EQ(a.recordRoute[i].lr, b.recordRoute[i].lr);
    }
    std::vector<unsigned char> x(sizeof(Sip::MessageData)), y(sizeof(Sip::MessageData));
    memcpy(x.data(), static_cast<const void*>(&a), x.size());
    memcpy(y.data(), static_cast<const void*>(&b), y.size());
    const size_t routes = offsetof(Sip::MessageData, recordRoute);
    memset(x.data() + routes, 0, sizeof(Sip::RecordRouteList));
    memset(y.data() + routes, 0, sizeof(Sip::RecordRouteList));
    size_t firstDifference = x.size();
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i])
        {
            firstDifference = i;
            break;
        }
    EXPECT_EQ(firstDifference, x.size()) << "records differ at byte offset " << firstDifference;
}

inline std::string str(const char* text, uint64_t length)
{
    return std::string(text, length);
}
