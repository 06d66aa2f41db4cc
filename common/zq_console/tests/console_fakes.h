#pragma once
// Test doubles of the console's two ends: a console that records what is
// written to it, and a provider that keeps a virtual screen.

#include "common/zq_console/zq_console.h"

#include <string>
#include <vector>

class RecordingConsole : public ZqConsoleInterface
{
public:
    void write(const char* text, unsigned length) override { writes.emplace_back(text, length); }
    bool registerCommand(const char*, ZqConsoleCommandProvider*) override { return false; }
    void setCommandHistoryStoragePath(const char*) override {}
    bool loadCommandHistory(const char*) override { return false; }
    bool executeCommand(const char*, unsigned, TextBuffer<char>*) override { return false; }
    void enumerateCommands(void (*)(void*, const char*, const char*, const char*), void*) override {}
    using ZqConsoleInterface::write;

    std::vector<std::string> writes;
};

// A terminal of finished lines plus the current line with a cursor column;
// colour changes are recorded inline as {NAME}.
class FakeTerminal : public ZqConsoleProvider
{
public:
    explicit FakeTerminal(bool can_move = true) : m_can_move(can_move) {}

    unsigned outputText(const char* text, unsigned length) override
    {
        for (unsigned i = 0; i < length; i++)
        {
            if (cursor < current.size())
                current[cursor] = text[i];
            else
                current.push_back(text[i]);
            cursor++;
        }
        raw.append(text, length);
        return length;
    }
    bool outputNewLine() override
    {
        lines.push_back(current);
        current.clear();
        cursor = 0;
        raw += "\n";
        return true;
    }
    bool cursorBack(unsigned count) override
    {
        if (!m_can_move)
            return false;
        if (count > cursor)
            stepped_past_start = true; // a real terminal would stop at the margin
        cursor = count > cursor ? 0 : cursor - count;
        raw += "<" + std::to_string(count);
        return true;
    }
    bool controlSequence(const char* name, unsigned length) override
    {
        colours.emplace_back(name, length);
        raw += "{" + std::string(name, length) + "}";
        return m_can_move;
    }
    void outputFinished() override { finished++; }

    // The current line without trailing blanks.
    std::string shown() const
    {
        std::string s = current;
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }

    std::vector<std::string> lines;
    std::string current;
    size_t cursor = 0;
    std::string raw;
    std::vector<std::string> colours;
    int finished = 0;
    bool stepped_past_start = false;

private:
    bool m_can_move;
};
