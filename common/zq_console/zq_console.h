/*
 * Declares the console's contracts and the one class that fulfils them. ZqConsoleInterface is what
 * the keyboard loop and the log sinks call, and ZqConsoleProvider is where ZqConsole sends
 * everything it draws. A registered ZqConsoleCommandProvider receives the split words of a line
 * together with a ZqConsoleCommandServer, through which it prints its answer. Tab completion
 * reaches the provider through ZqConsoleCommandCompletion, which fills a
 * COMPLETION_BUFFER_STRUCTURE. ZqConsole implements both the interface and the server, and keeps
 * its line, display and history in fixed arrays and its commands in an intrusive linked list.
 * Every base class has a protected destructor, so no object can be deleted through these
 * interfaces.
 */
#pragma once
// Interactive console: a prompt with a line editor, a command history kept in
// a file, a registry of named commands with tab completion, and a way to run
// a command line given as text and collect its answer. Output goes through a
// ZqConsoleProvider (the Linux one drives a terminal with ANSI sequences).

#include "common/include/linked_list/linked_list.h"

#include <cstdarg>
#include <cstdint>

class MemoryAllocator;
class ZqMutex;
template <typename CharType>
class TextBuffer;
class ZqConsoleCommandProvider;

class ZqConsoleInterface
{
public:
    virtual void write(const char* text, unsigned length) = 0;
    virtual bool registerCommand(const char* name, ZqConsoleCommandProvider* provider) = 0;
    // The key hooks default to doing nothing, so an implementation that only writes text or runs
    // commands need not override them.
    virtual void input(int character) { (void)character; }
    virtual void inputDelete() {}
    virtual void inputComplete() {}
    virtual void inputCursorLeft() {}
    virtual void inputCursorRight() {}
    virtual void inputCursorUp() {}
    virtual void inputCursorDown() {}
    virtual void inputCursorHome() {}
    virtual void inputCursorEnd() {}
    virtual void inputTab() {}
    virtual void setCommandHistoryStoragePath(const char* path) = 0;
    virtual bool loadCommandHistory(const char* path) = 0;
    // Runs the command line with its answer collected in `answer` (may be null);
    // false when no command of that name exists.
    virtual bool executeCommand(const char* text, unsigned length, TextBuffer<char>* answer) = 0;
    virtual void enumerateCommands(void (*callback)(void* context, const char* name, const char* help,
                                                    const char* syntax),
                                   void* context) = 0;

    // Convenience overloads built on the pure write(text, length); a derived class that overrides
    // write must bring these back with a using-declaration, as ZqConsole does.
    void write(const char* text);
    void writef(const char* format, ...);
    // Each non-empty line between line feeds in a write of its own.
    void writeMultiLine(const char* text);

protected:
    virtual ~ZqConsoleInterface() = default;
};

// How a command answers, and what it may ask of the console.
class ZqConsoleCommandServer
{
public:
    // Commands send their answer through this call; whether it reaches the terminal or a
    // TextBuffer depends on which server was passed to execute.
    virtual void printf(const char* format, ...) = 0;
    // Each optional service returns false from its default, and a command can treat that result as
    // the service being unavailable from this server.
    virtual bool enumerateCommands(void (*callback)(void* context, const char* name), void* context)
    {
        (void)callback;
        (void)context;
        return false;
    }
    virtual bool commandGetHelp(const char* name)
    {
        (void)name;
        return false;
    }
    virtual bool commandLoadFile(const char* command, const char* path)
    {
        (void)command;
        (void)path;
        return false;
    }

protected:
    virtual ~ZqConsoleCommandServer() = default;
};

class ZqConsoleCommandCompletionHandler
{
public:
    // The length-taking form is the one implementations override; the single-argument overload
    // declared below is a non-virtual helper beside it.
    virtual void supplyCompletion(const char* candidate, unsigned length) = 0;
    // Offers every registered command name as a candidate.
    virtual void enumerateCommands(void (*callback)(void* context, const char* name)) = 0;
    void supplyCompletion(const char* candidate);

protected:
    virtual ~ZqConsoleCommandCompletionHandler() = default;
};

// One command.
class ZqConsoleCommandProvider
{
public:
    // words holds word_count entries, and the command name is among the words the console split
    // from the line.
    virtual void execute(int word_count, const char** words, ZqConsoleCommandServer* server) = 0;
    // index picks the word being completed; the default offers no candidates, so commands without
    // completion need not override it.
    virtual void completeTab(int word_count, const char** words, unsigned index,
                             ZqConsoleCommandCompletionHandler* handler)
    {
        (void)word_count;
        (void)words;
        (void)index;
        (void)handler;
    }
    // Both default to null, which means the command supplies no help or syntax text.
    virtual const char* getHelp() { return nullptr; }
    virtual const char* getSyntax() { return nullptr; }

protected:
    virtual ~ZqConsoleCommandProvider() = default;
};

// Terminal output.
class ZqConsoleProvider
{
public:
    // Returns the count of bytes it reports as written; the Linux provider always reports the full
    // length.
    virtual unsigned outputText(const char* text, unsigned length) = 0;
    virtual bool outputNewLine() = 0;
    // The cursor and control operations default to false with no output, whereas the Linux
    // provider overrides each of them to return true.
    virtual bool cursorUp(unsigned count)
    {
        (void)count;
        return false;
    }
    virtual bool cursorBack(unsigned count)
    {
        (void)count;
        return false;
    }
    virtual bool cursorForwards(unsigned count, bool blanks)
    {
        (void)count;
        (void)blanks;
        return false;
    }
    virtual bool backspaceAndDelete(unsigned count)
    {
        (void)count;
        return false;
    }
    virtual bool controlSequence(const char* name, unsigned length)
    {
        (void)name;
        (void)length;
        return false;
    }
    // Called with no arguments and a no-op by default, so a provider may use it as a point to
    // flush buffered output.
    virtual void outputFinished() {}

protected:
    virtual ~ZqConsoleProvider() = default;
};

struct ZqConsoleRegisteredCommand
{
    // The name buffer starts zero-filled and is set separately, so a new entry carries an empty
    // name until it is filled.
    explicit ZqConsoleRegisteredCommand(ZqConsoleCommandProvider* command) : m_command(command) {}

    // An intrusive link that points back at its owner, so the command list needs no separate node
    // allocations.
    LinkedListLink<ZqConsoleRegisteredCommand> m_link{this};
    // Holds at most 63 characters plus the terminator.
    char m_name[64] = {};
    ZqConsoleCommandProvider* m_command;
};

// One tab completion in progress.
struct COMPLETION_BUFFER_STRUCTURE
{
    // Points into the text being completed rather than owning a copy, so that text must outlive
    // the completion.
    const char* prefix;
    unsigned prefix_length;
    // Fixed at 256 bytes, which is more than kLineSize, so any candidate that fits a line also
    // fits here.
    char common[256];
    unsigned common_length;
    unsigned candidates;
};

class ZqConsoleCommandCompletion : public ZqConsoleCommandCompletionHandler
{
public:
    // Every pointer passed in is borrowed; the caller keeps the buffer and the server alive for as
    // long as this object is used.
    ZqConsoleCommandCompletion(COMPLETION_BUFFER_STRUCTURE* buffer, ZqConsoleCommandServer* server, bool listing)
        : m_buffer(buffer), m_server(server), m_listing(listing)
    {
    }
    using ZqConsoleCommandCompletionHandler::supplyCompletion;
    void supplyCompletion(const char* candidate, unsigned length) override;
    void enumerateCommands(void (*callback)(void* context, const char* name)) override;
    // Lets one completion object switch between collecting candidates and listing them through the
    // server.
    void setListing(bool listing) { m_listing = listing; }

private:
    COMPLETION_BUFFER_STRUCTURE* m_buffer;
    ZqConsoleCommandServer* m_server;
    bool m_listing;
};

class ZqConsole;

// The command server of executeCommand: answers go to the buffer, or to the
// console's printf when there is none.
class ZqConsoleRemoteCommandServer : public ZqConsoleCommandServer
{
public:
    // Both pointers are stored as given; answer may be null, as executeCommand allows.
    ZqConsoleRemoteCommandServer(ZqConsole* console, TextBuffer<char>* answer) : m_console(console), m_answer(answer)
    {
    }
    void printf(const char* format, ...) override;

private:
    ZqConsole* m_console;
    TextBuffer<char>* m_answer;
};

class ZqConsole : public ZqConsoleInterface, public ZqConsoleCommandServer
{
public:
    // kPromptSize plus kLineSize is 32 + 224 = 256, which is exactly kDisplaySize, so the display
    // buffer can hold the longest prompt and the longest line together.
    static constexpr unsigned kPromptSize = 32;
    static constexpr unsigned kLineSize = 224;
    // m_history has kHistoryEntries slots, while kHistoryEntriesSaved is a separate and smaller
    // limit of 50.
    static constexpr unsigned kHistoryEntries = 100;
    static constexpr unsigned kHistoryEntriesSaved = 50;
    static constexpr unsigned kHistoryPathSize = 128;
    static constexpr unsigned kDisplaySize = 256;
    // A Words value stores at most 10 word pointers, and all of them point into its 512-byte
    // buffer.
    static constexpr unsigned kMaximumWords = 10;
    static constexpr unsigned kWordBufferSize = 512;
    static constexpr unsigned kFormatSize = 256;

    // Null when an argument is missing or an allocation fails; draws the prompt.
    static ZqConsole* Create(MemoryAllocator* allocator, ZqConsoleProvider* provider, const char* prompt);

    using ZqConsoleInterface::write;
    void write(const char* text, unsigned length) override;
    bool registerCommand(const char* name, ZqConsoleCommandProvider* provider) override;
    void input(int character) override;
    void inputDelete() override;
    void inputComplete() override;
    void inputCursorLeft() override;
    void inputCursorRight() override;
    void inputCursorUp() override;
    void inputCursorDown() override;
    void inputCursorHome() override;
    void inputCursorEnd() override;
    void inputTab() override;
    void setCommandHistoryStoragePath(const char* path) override;
    bool loadCommandHistory(const char* path) override;
    bool executeCommand(const char* text, unsigned length, TextBuffer<char>* answer) override;
    void enumerateCommands(void (*callback)(void* context, const char* name, const char* help, const char* syntax),
                           void* context) override;

    void printf(const char* format, ...) override;
    bool enumerateCommands(void (*callback)(void* context, const char* name), void* context) override;
    bool commandGetHelp(const char* name) override;
    bool commandLoadFile(const char* command, const char* path) override;

    // Inspection, for the program and its tests.
    unsigned getHistoryCount() const { return m_history_count; }
    // Reads from m_history, whose valid entries are counted by getHistoryCount.
    const char* getHistoryEntry(unsigned index) const;

private:
    // Each entry stores its text in a line-sized array together with an explicit length.
    struct HistoryEntry
    {
        char text[kLineSize];
        uint32_t length;
    };
    struct Words
    {
        char buffer[kWordBufferSize];
        unsigned used;
        const char* words[kMaximumWords];
        unsigned count;
        // Lets completion tell when the word under the cursor began with a quote that has not yet
        // been closed.
        bool last_open_quote; // the last word's quote is still open
    };

    ZqConsole(MemoryAllocator* allocator, ZqConsoleProvider* provider);
    ~ZqConsole() = default;

    // Both calls take an unsigned line argument, which places the lock and the unlock at a given
    // point in the source.
    void lock(unsigned line);
    void unlock(unsigned line);
    // Static, so it splits text into the caller's Words without touching any console state.
    static void splitWords(const char* text, unsigned length, Words* words);
    bool runCommands(const Words& words, ZqConsoleCommandServer* server);
    void redraw();
    void newDisplay(const char* text, unsigned length, unsigned cursor);
    void lineEnded();
    void showLine(const char* text, unsigned length);
    void storeHistory(const char* text, unsigned length);
    void saveHistory();
    bool loadHistory(const char* path);
    void offerCommandNames(ZqConsoleCommandCompletionHandler* handler);
    void completionSearch(const Words& words, bool names, unsigned index, ZqConsoleCommandCompletionHandler* handler);

    // Fixed at 128 bytes, and zero-filled until a storage path is set.
    char m_history_path[kHistoryPathSize] = {};
    MemoryAllocator* m_allocator;
    ZqConsoleProvider* m_provider;
    // Starts null and is not set by the constructor's initialiser list.
    ZqMutex* m_mutex = nullptr;
    char m_prompt[kPromptSize] = {};
    unsigned m_prompt_length = 0;
    char m_line[kLineSize] = {};
    unsigned m_line_length = 0;
    unsigned m_cursor = 0;
    // Starts at -1, the value it holds before any history browsing begins.
    int m_browse_index = -1;
    // A separate buffer the size of m_line, alongside its own length.
    char m_saved_line[kLineSize] = {};
    unsigned m_saved_length = 0;
    // Has room for the prompt plus the line, and its own cursor sits next to it in
    // m_display_cursor.
    char m_display[kDisplaySize] = {};
    unsigned m_display_length = 0;
    unsigned m_display_cursor = 0;
    HistoryEntry m_history[kHistoryEntries] = {};
    unsigned m_history_count = 0;
    // Holds the registered commands through each entry's m_link.
    LinkedList<ZqConsoleRegisteredCommand> m_commands;
};

// A free-function counterpart to ZqConsole::Create that takes the same three arguments.
ZqConsole* ZqConsoleCreate(MemoryAllocator* allocator, ZqConsoleProvider* provider, const char* prompt);
