/*
 * Checks the escaping filter on fixed inputs: printable and UTF-8 text pass unchanged, control
 * bytes including NUL, carriage return, tab, escape and DEL become \xNN, and empty input stays
 * empty.
 */
#include "clients/backend/logging/escaping_filter.h"

#include <string>

#include <gtest/gtest.h>

using Client::Backend::Logging::EscapingFilter;

TEST(EscapingFilter, ControlCharactersBecomeHexEscapes)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, UTF-8 \xc3\xa9 kept", "plain text, UTF-8 \xc3\xa9 kept"},
        {"alice\nERROR : forged", "alice\\x0aERROR : forged"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\t\x1b[31m\x7f", "\\x0d\\x09\\x1b[31m\\x7f"},
        {"", ""},
    };
    EscapingFilter filter;
    for (const auto& c : cases) {
        char storage[256];
        // 256 bytes is larger than the escaped output of every case.
        TextBuffer<char> line(storage, uint32_t(sizeof(storage)));
        filter.syslogMessageFilterPlainFn(&line, c.in.data(), uint32_t(c.in.size()));
        EXPECT_EQ(std::string(line.getBuffer(), line.getUsed()), c.out) << c.in;
    }
    // Marked runs are still dropped.
    char storage[16];
    TextBuffer<char> line(storage, uint32_t(sizeof(storage)));
    // EscapingFilter overrides only the plain filter, so this checks the inherited command filter.
    filter.syslogMessageFilterCommandFn(&line, "secret", 6);
    EXPECT_EQ(line.getUsed(), 0u);
}
