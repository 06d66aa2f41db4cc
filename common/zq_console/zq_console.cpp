/*
 * Implements a line-editing console that draws a prompt and an editable input line through a
 * provider, keeps a command history and runs registered commands by name. Each key-input method
 * changes m_line while holding m_mutex and then calls redraw. redraw joins the prompt and the line
 * and passes them to newDisplay, which compares them with what is already on screen (m_display,
 * m_display_length, m_display_cursor) and outputs only what changed. Completing a line stores it
 * in history, with the newest entry at index 0 and a copy saved to a file, splits it into words
 * and runs every command whose name matches the first word. Any code that moves the terminal to a
 * new line must call lineEnded, so the next draw does not step back over text that is no longer
 * there.
 */
#include "common/zq_console/zq_console.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// History text is capped one below the line size, which leaves room for the terminating zero that
// storeHistory and loadHistory write after the text.
constexpr unsigned kHistoryTextMaximum = ZqConsole::kLineSize - 1;

unsigned minimum(unsigned a, unsigned b)
{
    return a < b ? a : b;
}

bool sameName(const char* a, const char* b)
{
    // Typed command names match case-insensitively, so "HELP" runs a command registered as "help".
    return zq_string_compare_case_insensitive(a, b) == 0;
}

} // namespace

// ---- ZqConsoleInterface helpers ----

void ZqConsoleInterface::write(const char* text)
{
    // Null text is ignored; otherwise the length comes from strlen.
    if (text != nullptr)
        write(text, static_cast<unsigned>(strlen(text)));
}

void ZqConsoleInterface::writef(const char* format, ...)
{
    // The formatted text is built in a fixed kFormatSize buffer before it is written.
    char text[ZqConsole::kFormatSize];
    va_list args;
    va_start(args, format);
    zq_vsprintf(text, sizeof(text), format, args);
    va_end(args);
    write(text);
}

// Each newline-separated segment goes out as its own write call, and empty segments are skipped:
// "a\n\nb" becomes write("a",1) and then write("b",1).
void ZqConsoleInterface::writeMultiLine(const char* text)
{
    if (text == nullptr)
        return;
    const char* start = text;
    for (const char* p = text;; p++)
    {
        if (*p == '\n' || *p == '\0')
        {
            if (p > start)
                write(start, static_cast<unsigned>(p - start));
            if (*p == '\0')
                return;
            start = p + 1;
        }
    }
}

// ---- completion ----

void ZqConsoleCommandCompletionHandler::supplyCompletion(const char* candidate)
{
    if (candidate != nullptr)
        supplyCompletion(candidate, static_cast<unsigned>(strlen(candidate)));
}

// Narrows b->common to the longest continuation shared by every candidate that starts with the
// prefix; in listing mode it prints each match instead. Example: prefix "he" with "help" gives
// common "lp", then "hello" (rest "llo") shares one character, so common becomes "l" and
// candidates becomes 2.
void ZqConsoleCommandCompletion::supplyCompletion(const char* candidate, unsigned length)
{
    COMPLETION_BUFFER_STRUCTURE* b = m_buffer;
    // A candidate shorter than the prefix cannot match.
    if (candidate == nullptr || length < b->prefix_length)
        return;
    // The prefix test ignores case, but the shared continuation below compares bytes exactly.
    if (zq_string_compare_case_insensitive(candidate, b->prefix_length, b->prefix, b->prefix_length) != 0)
        return;
    if (m_listing)
    {
        char name[ZqConsole::kFormatSize];
        zq_string_copy(name, sizeof(name), candidate, length);
        m_server->printf("  %s", name);
        return;
    }
    const char* rest = candidate + b->prefix_length;
    const unsigned rest_length = length - b->prefix_length;
    if (b->candidates == 0)
    {
        // The first match sets common, clipped so that common and its terminator fit the buffer.
        b->common_length = minimum(rest_length, sizeof(b->common) - 1);
        memcpy(b->common, rest, b->common_length);
        b->common[b->common_length] = '\0';
    }
    else
    {
        // Later matches can only shorten common to the part they share with it; common never
        // grows.
        unsigned shared = 0;
        while (shared < b->common_length && shared < rest_length && b->common[shared] == rest[shared])
            shared++;
        b->common_length = shared;
        b->common[shared] = '\0';
    }
    b->candidates++;
}

void ZqConsoleCommandCompletion::enumerateCommands(void (*callback)(void* context, const char* name))
{
    // The completion object itself is passed as the callback context.
    m_server->enumerateCommands(callback, this);
}

// ---- remote command server ----

void ZqConsoleRemoteCommandServer::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // When an answer buffer was given, command output goes into it; otherwise the output is
    // printed on the console.
    if (m_answer != nullptr)
    {
        m_answer->vprintf(format, args);
    }
    else
    {
        char text[ZqConsole::kFormatSize];
        zq_vsprintf(text, sizeof(text), format, args);
        // The text is passed through "%s", so a '%' in it is not read as a format directive.
        m_console->printf("%s", text);
    }
    va_end(args);
}

// ---- ZqConsole ----

ZqConsole* ZqConsoleCreate(MemoryAllocator* allocator, ZqConsoleProvider* provider, const char* prompt)
{
    return ZqConsole::Create(allocator, provider, prompt);
}

ZqConsole::ZqConsole(MemoryAllocator* allocator, ZqConsoleProvider* provider)
    : m_allocator(allocator), m_provider(provider)
{
}

// Fails with nullptr if the allocator or provider is null, or if allocation or mutex creation
// fails. In the mutex case the object is destroyed and its memory released before returning.
ZqConsole* ZqConsole::Create(MemoryAllocator* allocator, ZqConsoleProvider* provider, const char* prompt)
{
    if (allocator == nullptr || provider == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(ZqConsole), "ZqConsole");
    if (memory == nullptr)
        return nullptr;
    ZqConsole* console = new (memory) ZqConsole(allocator, provider);
    // A null prompt is stored as an empty prompt.
    console->m_prompt_length = zq_string_copy(console->m_prompt, kPromptSize, prompt ? prompt : "");
    console->m_mutex = ZqMutex::Create(allocator, "console->m_mutex", __FILE__, __LINE__);
    if (console->m_mutex == nullptr)
    {
        console->~ZqConsole();
        allocator->releaseDynamic(memory);
        return nullptr;
    }
    // The first draw shows the prompt with an empty input line.
    console->redraw();
    return console;
}

void ZqConsole::lock(unsigned line)
{
    // The caller's line number goes to the mutex along with this file's name.
    m_mutex->lock(__FILE__, line);
}

void ZqConsole::unlock(unsigned line)
{
    m_mutex->unlock(__FILE__, line);
}

const char* ZqConsole::getHistoryEntry(unsigned index) const
{
    // Index 0 is the newest entry; an index past the end gives nullptr.
    return index < m_history_count ? m_history[index].text : nullptr;
}

// ---- drawing ----

void ZqConsole::newDisplay(const char* text, unsigned length, unsigned cursor)
{
    // Fast path: when the cursor is at the end of both the old and new text and the new text
    // begins with what is shown, only the new tail is output. Example: "> ab" with cursor 4
    // changing to "> abc" with cursor 5 outputs only "c".
    const bool extends = cursor == length && m_display_cursor == m_display_length && length >= m_display_length &&
                         memcmp(text, m_display, m_display_length) == 0;
    if (extends)
    {
        if (length > m_display_length)
            m_provider->outputText(text + m_display_length, length - m_display_length);
    }
    else
    {
        bool fresh = false;
        // Step back to the start of the displayed text. If the provider cannot move back, drawing
        // starts on a new line, where there is no old text to blank.
        if (m_display_cursor > 0 && !m_provider->cursorBack(m_display_cursor))
        {
            m_provider->outputNewLine();
            fresh = true;
        }
        m_provider->outputText(text, length);
        // When the new text is shorter, the leftover old characters are overwritten with spaces
        // and the cursor steps back. Example: old length 10, new length 7 writes 3 blanks and
        // moves back 3.
        if (!fresh && m_display_length > length)
        {
            static const char blanks[kDisplaySize] = {
#define ZQ_BLANKS16 ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '
                ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16,
                ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16, ZQ_BLANKS16,
#undef ZQ_BLANKS16
            };
            const unsigned extra = m_display_length - length;
            m_provider->outputText(blanks, extra);
            m_provider->cursorBack(extra);
        }
        // Leaves the terminal cursor at the logical cursor position.
        if (cursor < length)
            m_provider->cursorBack(length - cursor);
    }
    // Records what is now on screen for the next comparison.
    memcpy(m_display, text, length);
    m_display_length = length;
    m_display_cursor = cursor;
    m_provider->outputFinished();
}

void ZqConsole::redraw()
{
    char text[kDisplaySize];
    memcpy(text, m_prompt, m_prompt_length);
    memcpy(text + m_prompt_length, m_line, m_line_length);
    // The screen cursor is offset by the prompt: with prompt "> " and m_cursor 3, the display
    // cursor is 5.
    newDisplay(text, m_prompt_length + m_line_length, m_prompt_length + m_cursor);
}

// The terminal is on a fresh line: nothing of the input line is displayed.
void ZqConsole::lineEnded()
{
    m_display_length = 0;
    m_display_cursor = 0;
}

void ZqConsole::showLine(const char* text, unsigned length)
{
    // Text longer than the line is clipped, and the cursor goes to its end.
    m_line_length = minimum(length, kLineSize);
    memcpy(m_line, text, m_line_length);
    m_cursor = m_line_length;
}

// ---- editing ----

void ZqConsole::input(int character)
{
    lock(__LINE__);
    // Only printable byte values are inserted, and only while the line has room. The range check
    // keeps isprint within its valid input. Other keys still cause a redraw.
    if (character >= 0 && character <= 255 && isprint(character) && m_line_length < kLineSize)
    {
        // Shifts the tail right by one to open a gap at the cursor.
        memmove(m_line + m_cursor + 1, m_line + m_cursor, m_line_length - m_cursor);
        m_line[m_cursor] = static_cast<char>(character);
        m_line_length++;
        m_cursor++;
    }
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputDelete()
{
    lock(__LINE__);
    // Removes the character before the cursor; at column 0 nothing changes.
    if (m_cursor > 0)
    {
        memmove(m_line + m_cursor - 1, m_line + m_cursor, m_line_length - m_cursor);
        m_line_length--;
        m_cursor--;
    }
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputCursorLeft()
{
    lock(__LINE__);
    if (m_cursor > 0)
        m_cursor--;
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputCursorRight()
{
    lock(__LINE__);
    if (m_cursor < m_line_length)
        m_cursor++;
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputCursorHome()
{
    lock(__LINE__);
    m_cursor = 0;
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputCursorEnd()
{
    lock(__LINE__);
    m_cursor = m_line_length;
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputCursorUp()
{
    lock(__LINE__);
    // A browse index of -1 means a new line is being edited. The first Up saves that line so Down
    // can restore it, then shows the newest entry.
    if (m_browse_index < 0)
    {
        if (m_history_count > 0)
        {
            m_saved_length = minimum(m_line_length, kHistoryTextMaximum);
            memcpy(m_saved_line, m_line, m_saved_length);
            m_browse_index = 0;
            showLine(m_history[0].text, m_history[0].length);
        }
    }
    else if (static_cast<unsigned>(m_browse_index) + 1 < m_history_count)
    {
        // Each further Up moves one entry older and stops at the oldest.
        m_browse_index++;
        showLine(m_history[m_browse_index].text, m_history[m_browse_index].length);
    }
    redraw();
    unlock(__LINE__);
}

void ZqConsole::inputCursorDown()
{
    lock(__LINE__);
    // Down from the newest entry restores the saved line and ends browsing; when not browsing,
    // Down does nothing.
    if (m_browse_index == 0)
    {
        showLine(m_saved_line, m_saved_length);
        m_browse_index = -1;
    }
    else if (m_browse_index > 0)
    {
        m_browse_index--;
        showLine(m_history[m_browse_index].text, m_history[m_browse_index].length);
    }
    redraw();
    unlock(__LINE__);
}

// ---- words and commands ----

void ZqConsole::splitWords(const char* text, unsigned length, Words* words)
{
    // Each word is copied with its terminator into one shared buffer. Fields beyond kMaximumWords,
    // or fields that would overflow kWordBufferSize, are dropped.
    words->used = 0;
    words->count = 0;
    words->last_open_quote = false;
    zq_string_separate(
        text, length,
        [](void* user, const char* field, uint32_t field_length, bool quoted, bool ended_by_separator) {
            Words* w = static_cast<Words*>(user);
            if (w->count >= kMaximumWords || w->used + field_length + 1 > kWordBufferSize)
                return;
            char* word = w->buffer + w->used;
            memcpy(word, field, field_length);
            word[field_length] = '\0';
            w->used += field_length + 1;
            w->words[w->count++] = word;
            // Tracks only the last kept field; inputTab uses this to close an open quote.
            w->last_open_quote = quoted && !ended_by_separator;
        },
        words, ' ', false);
}

// Every registered command with a matching name runs, since registration allows duplicate names.
// Returns whether any command ran.
bool ZqConsole::runCommands(const Words& words, ZqConsoleCommandServer* server)
{
    if (words.count == 0)
        return false;
    bool ran = false;
    for (ZqConsoleRegisteredCommand* command : m_commands)
    {
        if (sameName(command->m_name, words.words[0]))
        {
            // Arguments are passed argc/argv style, with the command name as element 0.
            command->m_command->execute(static_cast<int>(words.count), const_cast<const char**>(words.words), server);
            ran = true;
        }
    }
    return ran;
}

void ZqConsole::inputComplete()
{
    lock(__LINE__);
    // Moves to a new line before running the command, so its output appears below the entered
    // line.
    m_provider->outputNewLine();
    lineEnded();
    if (m_line_length > 0)
    {
        // Only non-empty lines are stored, and entering a line ends history browsing.
        storeHistory(m_line, m_line_length);
        m_browse_index = -1;
        Words words;
        splitWords(m_line, m_line_length, &words);
        // A line holding only spaces yields no words and reports no error.
        if (!runCommands(words, this) && words.count > 0)
            printf("error: unrecognised command \"%s\"", words.words[0]);
    }
    // Clears the line and redraws a bare prompt.
    m_line_length = 0;
    m_cursor = 0;
    redraw();
    unlock(__LINE__);
}

bool ZqConsole::registerCommand(const char* name, ZqConsoleCommandProvider* provider)
{
    if (name == nullptr || provider == nullptr)
        return false;
    lock(__LINE__);
    // Records come from the console's allocator; the name is copied, clipped, into the record's
    // own buffer.
    void* memory = m_allocator->allocateDynamic(sizeof(ZqConsoleRegisteredCommand), "ZqConsoleRegisteredCommand");
    if (memory == nullptr)
    {
        unlock(__LINE__);
        return false;
    }
    ZqConsoleRegisteredCommand* record = new (memory) ZqConsoleRegisteredCommand(provider);
    zq_string_copy(record->m_name, sizeof(record->m_name), name);
    ZqConsoleRegisteredCommand* after = nullptr;
    // Keeps the list sorted without regard to case: the new record goes before the first greater
    // name, so equal names follow the existing ones. Example: adding "exit" to "echo","help"
    // places it before "help".
    for (ZqConsoleRegisteredCommand* command : m_commands)
    {
        if (zq_string_compare_case_insensitive(command->m_name, record->m_name) > 0)
        {
            after = command;
            break;
        }
    }
    if (after != nullptr)
        record->m_link.addBefore(&after->m_link);
    else
        record->m_link.addToEnd(&m_commands);
    unlock(__LINE__);
    return true;
}

bool ZqConsole::executeCommand(const char* text, unsigned length, TextBuffer<char>* answer)
{
    if (text == nullptr)
        return false;
    lock(__LINE__);
    Words words;
    splitWords(text, length, &words);
    // Commands run with the console locked, and their output goes to the answer buffer through the
    // remote server.
    ZqConsoleRemoteCommandServer server(this, answer);
    const bool ran = runCommands(words, &server);
    unlock(__LINE__);
    return ran;
}

void ZqConsole::enumerateCommands(void (*callback)(void* context, const char* name, const char* help,
                                                   const char* syntax),
                                  void* context)
{
    if (callback == nullptr)
        return;
    lock(__LINE__);
    for (ZqConsoleRegisteredCommand* command : m_commands)
        callback(context, command->m_name, command->m_command->getHelp(), command->m_command->getSyntax());
    unlock(__LINE__);
}

bool ZqConsole::enumerateCommands(void (*callback)(void* context, const char* name), void* context)
{
    // Unlike the overload above, this overload takes no lock and returns false only for a null
    // callback.
    if (callback == nullptr)
        return false;
    for (ZqConsoleRegisteredCommand* command : m_commands)
        callback(context, command->m_name);
    return true;
}

bool ZqConsole::commandGetHelp(const char* name)
{
    if (name == nullptr)
        return true;
    for (ZqConsoleRegisteredCommand* command : m_commands)
    {
        if (strcmp(command->m_name, name) == 0)
        {
            const char* help = command->m_command->getHelp();
            if (help != nullptr)
                zq_printf("\"%s\" - %s\n", command->m_name, help);
            break;
        }
    }
    return true;
}

bool ZqConsole::commandLoadFile(const char* command, const char* path)
{
    // Acts only on the "load_history" command.
    if (command == nullptr || strcmp(command, "load_history") != 0)
        return false;
    // Commands run under m_mutex already.
    loadHistory(path);
    return true;
}

void ZqConsole::printf(const char* format, ...)
{
    char text[kFormatSize];
    va_list args;
    va_start(args, format);
    const uint32_t length = zq_vsprintf(text, sizeof(text), format, args);
    va_end(args);
    // The length is capped at kFormatSize - 1, the most text the buffer holds before its
    // terminator.
    m_provider->outputText(text, minimum(length, kFormatSize - 1));
    m_provider->outputNewLine();
    // The terminal is now on a fresh line; the next drawing must start over
    // rather than step back over an input line that is no longer there.
    lineEnded();
}

// ---- writing above the input line ----

void ZqConsole::write(const char* text, unsigned length)
{
    if (text == nullptr)
        return;
    lock(__LINE__);
    // Returns to the start of the input line so the text overwrites it. If that fails, the text
    // starts on a new line instead.
    if (m_display_cursor > 0 && !m_provider->cursorBack(m_display_cursor))
    {
        m_provider->outputNewLine();
        lineEnded();
    }
    // Counts the characters printed so any leftover part of the overwritten input line can be
    // blanked.
    struct Filter
    {
        ZqConsoleProvider* provider;
        unsigned shown;
    } filter{m_provider, 0};
    // zq_string_filter splits the text on '$' into plain runs, which are printed and counted, and
    // control runs, which go to controlSequence and are not counted.
    zq_string_filter(
        text, length, '$',
        [](void* user, const char* run, uint32_t run_length) {
            Filter* f = static_cast<Filter*>(user);
            f->provider->outputText(run, run_length);
            f->shown += run_length;
        },
        [](void* user, const char* run, uint32_t run_length) {
            static_cast<Filter*>(user)->provider->controlSequence(run, run_length);
        },
        &filter);
    // Pads with spaces where the input line was longer than the text: a display of 12 and a text
    // of 5 gets 7 spaces.
    if (m_display_length > filter.shown)
    {
        for (unsigned i = filter.shown; i < m_display_length; i++)
            m_provider->outputText(" ", 1);
    }
    // The input line is then redrawn below the written text.
    m_provider->outputNewLine();
    lineEnded();
    redraw();
    unlock(__LINE__);
}

// ---- history ----

void ZqConsole::storeHistory(const char* text, unsigned length)
{
    // A line equal to the newest entry is not stored again, but the file is still rewritten.
    length = minimum(length, kHistoryTextMaximum);
    const bool repeat =
        m_history_count > 0 && m_history[0].length == length && memcmp(m_history[0].text, text, length) == 0;
    if (!repeat)
    {
        // Shifts older entries down one slot; when history is full, the oldest entry is dropped.
        const unsigned kept = minimum(m_history_count, kHistoryEntries - 1);
        memmove(&m_history[1], &m_history[0], kept * sizeof(HistoryEntry));
        memcpy(m_history[0].text, text, length);
        m_history[0].text[length] = '\0';
        m_history[0].length = length;
        m_history_count = kept + 1;
    }
    saveHistory();
}

void ZqConsole::saveHistory()
{
    // An empty path skips the file and prints a warning, which also calls lineEnded.
    FILE* file = m_history_path[0] != '\0' ? fopen(m_history_path, "w") : nullptr;
    if (file == nullptr)
    {
        printf("WARNING: cannot store history in file: \"%s\". set filename if not set", m_history_path);
        return;
    }
    // Only the newest kHistoryEntriesSaved entries are written, newest first, one per line.
    const unsigned count = minimum(m_history_count, kHistoryEntriesSaved);
    for (unsigned i = 0; i < count; i++)
    {
        fwrite(m_history[i].text, 1, m_history[i].length, file);
        fputc('\n', file);
    }
    fclose(file);
}

void ZqConsole::setCommandHistoryStoragePath(const char* path)
{
    lock(__LINE__);
    zq_string_copy(m_history_path, sizeof(m_history_path), path ? path : "");
    unlock(__LINE__);
}

bool ZqConsole::loadCommandHistory(const char* path)
{
    lock(__LINE__);
    const bool loaded = loadHistory(path);
    unlock(__LINE__);
    return loaded;
}

// Reads lines into a temporary array and places them ahead of the current history, so the file's
// first line becomes index 0. It then saves to m_history_path rather than to path. Callers must
// hold m_mutex.
bool ZqConsole::loadHistory(const char* path)
{
    if (path == nullptr)
        return false;
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return false;
    HistoryEntry* loaded = static_cast<HistoryEntry*>(
        m_allocator->allocateDynamic(kHistoryEntriesSaved * sizeof(HistoryEntry), "ZqConsole history load"));
    if (loaded == nullptr)
    {
        fclose(file);
        return false;
    }
    unsigned count = 0;
    bool end = false;
    while (count < kHistoryEntriesSaved && !end)
    {
        HistoryEntry& entry = loaded[count];
        entry.length = 0;
        int c;
        while ((c = fgetc(file)) != EOF && c != '\n')
        {
            // Overlong lines are clipped, but the rest of the line is still read and discarded.
            if (entry.length < kHistoryTextMaximum)
                entry.text[entry.length++] = static_cast<char>(c);
        }
        entry.text[entry.length] = '\0';
        // A last line without a newline still counts, because end is checked only at the top of
        // the loop.
        if (c == EOF)
            end = true;
        // The first empty line ends the history; so does the end of the file.
        if (entry.length == 0)
            break;
        count++;
    }
    fclose(file);

    // Existing entries move behind the loaded ones, and those that no longer fit are dropped.
    const unsigned kept = minimum(m_history_count, kHistoryEntries - count);
    memmove(&m_history[count], &m_history[0], kept * sizeof(HistoryEntry));
    memcpy(&m_history[0], loaded, count * sizeof(HistoryEntry));
    m_history_count = count + kept;
    m_allocator->releaseDynamic(loaded);
    saveHistory();
    return true;
}

// ---- tab completion ----

void ZqConsole::offerCommandNames(ZqConsoleCommandCompletionHandler* handler)
{
    for (ZqConsoleRegisteredCommand* command : m_commands)
        handler->supplyCompletion(command->m_name);
}

// In name mode every command name is offered. Otherwise only the first command with a matching
// name is asked to complete argument index, unlike runCommands, which runs every match.
void ZqConsole::completionSearch(const Words& words, bool names, unsigned index,
                                 ZqConsoleCommandCompletionHandler* handler)
{
    if (names)
    {
        offerCommandNames(handler);
        return;
    }
    for (ZqConsoleRegisteredCommand* command : m_commands)
    {
        if (sameName(command->m_name, words.words[0]))
        {
            command->m_command->completeTab(static_cast<int>(words.count), const_cast<const char**>(words.words),
                                            index, handler);
            return;
        }
    }
}

void ZqConsole::inputTab()
{
    lock(__LINE__);
    Words words;
    splitWords(m_line, m_line_length, &words);
    // A trailing blank means a new word is being started.
    const bool ends_in_blank = m_line_length > 0 && m_line[m_line_length - 1] == ' ';
    // Examples: "" and "he" complete command names; "help " completes argument 1 from an empty
    // prefix; "help ve" completes argument 1 from prefix "ve".
    const bool names = words.count == 0 || (words.count == 1 && !ends_in_blank);

    // Zeroed so that the candidate count and common text start empty.
    COMPLETION_BUFFER_STRUCTURE buffer = {};
    unsigned index = 0;
    if (names)
    {
        buffer.prefix = words.count ? words.words[0] : "";
    }
    else if (ends_in_blank)
    {
        buffer.prefix = "";
        index = words.count;
    }
    else
    {
        buffer.prefix = words.words[words.count - 1];
        index = words.count - 1;
    }
    buffer.prefix_length = static_cast<unsigned>(strlen(buffer.prefix));
    ZqConsoleCommandCompletion handler(&buffer, this, false);
    completionSearch(words, names, index, &handler);

    // With no match the line is left as it was and nothing is redrawn.
    if (buffer.candidates == 0)
    {
        unlock(__LINE__);
        return;
    }
    // Appends only as much as fits in the remaining room on the line.
    auto append = [this](const char* text, unsigned length) {
        const unsigned room = kLineSize - m_line_length;
        length = minimum(length, room);
        memcpy(m_line + m_line_length, text, length);
        m_line_length += length;
    };
    // The shared continuation is appended even when it is empty.
    append(buffer.common, buffer.common_length);
    // With a single match, an open quote is closed and a space is added so the next word can be
    // typed.
    if (buffer.candidates == 1)
    {
        if (words.last_open_quote)
            append("\"", 1);
        append(" ", 1);
    }
    m_cursor = m_line_length;
    // With several matches, each is listed on its own line below, and the extended input line is
    // redrawn under the list.
    if (buffer.candidates > 1)
    {
        m_provider->outputNewLine();
        lineEnded();
        handler.setListing(true);
        completionSearch(words, names, index, &handler);
    }
    redraw();
    unlock(__LINE__);
}
