// Drives the console with arbitrary keys and history files: the first byte
// picks how much of the input is a history file to load, the rest are keys,
// decoded as the keyboard loop decodes them, plus writes with colour markers.
#include "common/zq_console/zq_console.h"

#include "common/memory_allocator/tests/malloc_allocator.h"
#include "common/zq_environment/zq_environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Keeps a cursor within a bounded line, as a terminal would.
class NullTerminal : public ZqConsoleProvider
{
public:
    unsigned outputText(const char* text, unsigned length) override
    {
        for (unsigned i = 0; i < length; i++)
            m_sum += static_cast<unsigned char>(text[i]);
        m_column += length;
        return length;
    }
    bool outputNewLine() override
    {
        m_column = 0;
        return true;
    }
    bool cursorBack(unsigned count) override
    {
        if (count > m_column)
            abort(); // the console stepped back past the start of the line
        m_column -= count;
        return true;
    }
    bool controlSequence(const char* name, unsigned length) override
    {
        if (length > 0 && name[0] == '$')
            abort(); // markers never reach the provider
        return true;
    }

private:
    unsigned m_column = 0;
    unsigned m_sum = 0;
};

class Command : public ZqConsoleCommandProvider
{
public:
    void execute(int word_count, const char** words, ZqConsoleCommandServer* server) override
    {
        for (int i = 0; i < word_count; i++)
            if (words[i] == nullptr)
                abort();
        server->printf("%d", word_count);
    }
    void completeTab(int, const char**, unsigned, ZqConsoleCommandCompletionHandler* handler) override
    {
        handler->supplyCompletion("alpha");
        handler->supplyCompletion("alphabet");
        handler->supplyCompletion("\"quoted\"");
    }
};

struct Setup
{
    Setup()
    {
        zq_environment_initialise_multithreading(nullptr, true);
        char pattern[] = "/tmp/zq_console_fuzz_XXXXXX";
        dir = mkdtemp(pattern);
        console = ZqConsole::Create(&allocator, &terminal, "fz> ");
        console->setCommandHistoryStoragePath((dir + "/history").c_str());
        static Command command;
        console->registerCommand("stat", &command);
        console->registerCommand("status", &command);
        console->registerCommand("Stats", &command);
    }
    ~Setup()
    {
        unlink((dir + "/history").c_str());
        unlink((dir + "/seed").c_str());
        rmdir(dir.c_str());
    }
    MallocAllocator allocator;
    NullTerminal terminal;
    ZqConsole* console;
    std::string dir;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size == 0)
        return 0;
    ZqConsole* console = setup.console;
    const size_t history = data[0] < size - 1 ? data[0] : size - 1;
    const std::string seed = setup.dir + "/seed";
    if (FILE* f = fopen(seed.c_str(), "w"))
    {
        fwrite(data + 1, 1, history, f);
        fclose(f);
        console->loadCommandHistory(seed.c_str());
    }
    const uint8_t* keys = data + 1 + history;
    const size_t count = size - 1 - history;
    for (size_t i = 0; i < count; i++)
    {
        const int c = keys[i];
        switch (c)
        {
        case 8:
        case 127:
            console->inputDelete();
            break;
        case '\t':
            console->inputTab();
            break;
        case '\n':
        case '\r':
            console->inputComplete();
            break;
        case 1: console->inputCursorUp(); break;
        case 2: console->inputCursorDown(); break;
        case 3: console->inputCursorLeft(); break;
        case 4: console->inputCursorRight(); break;
        case 5: console->inputCursorHome(); break;
        case 6: console->inputCursorEnd(); break;
        case 7:
        {
            // The rest of the input is a text written above the line.
            console->write(reinterpret_cast<const char*>(keys + i + 1), static_cast<unsigned>(count - i - 1));
            i = count;
            break;
        }
        default:
            console->input(c);
            break;
        }
    }
    console->executeCommand(reinterpret_cast<const char*>(keys), static_cast<unsigned>(count), nullptr);
    return 0;
}
