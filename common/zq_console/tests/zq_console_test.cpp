/*
 * Tests the line-editing console against FakeTerminal, a provider that keeps a virtual screen, so
 * each check compares the drawn input line with the cursor shown as '|'. ConsoleTest gives every
 * test a fresh console with prompt "zq> " and a temporary directory for history files; type feeds
 * keys through input, and enter adds inputComplete to run the line. TestCommand records each run
 * and completion request and answers through the command server. The tests cover editing keys, the
 * line limit, command lookup, executeCommand, history keeping and storage, tab completion, output
 * written above the input line, concurrent logging, the Linux provider's bytes and the input
 * handler's creation checks.
 */
#include "common/zq_console/zq_console.h"

#include "common/logging/logging_hub.h"
#include "common/logging/tests/test_allocator.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_console/tests/console_fakes.h"
#include "common/zq_console/zq_console_linux.h"
#include "common/zq_console/zq_console_support.h"
#include "common/zq_environment/zq_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Records every run; answers through the command server.
class TestCommand : public ZqConsoleCommandProvider
{
public:
    explicit TestCommand(const char* answer = nullptr, const char* help = nullptr, const char* syntax = nullptr)
        : m_answer(answer), m_help(help), m_syntax(syntax)
    {
    }
    // Copies every word of the run so that tests can compare the exact split; the answer includes
    // the word count, for example "alpha says 2" for "ALPHA x".
    void execute(int word_count, const char** words, ZqConsoleCommandServer* server) override
    {
        std::vector<std::string> run;
        for (int i = 0; i < word_count; i++)
            run.emplace_back(words[i]);
        runs.push_back(run);
        if (m_answer)
            server->printf("%s %d", m_answer, word_count);
        // A second word of "load" makes the command load the third word as a history file through
        // the server, which is how the console's file loading is reached from a running command.
        if (word_count > 1 && std::string(words[1]) == "load")
            loaded = server->commandLoadFile("load_history", words[2]);
    }
    // Records which word is being completed and how many words the line has, then offers its
    // candidates; the console, not the command, narrows them to those that match.
    void completeTab(int word_count, const char** words, unsigned index,
                     ZqConsoleCommandCompletionHandler* handler) override
    {
        tab_calls++;
        last_tab_index = index;
        last_tab_words = word_count;
        (void)words;
        for (const std::string& c : candidates)
            handler->supplyCompletion(c.c_str());
        // The capture-less lambda converts to the plain function pointer; the handler gets itself
        // back as the context and so can supply each registered command name.
        if (offer_commands)
            handler->enumerateCommands([](void* context, const char* name) {
                static_cast<ZqConsoleCommandCompletionHandler*>(context)->supplyCompletion(name);
            });
    }
    const char* getHelp() override { return m_help; }
    const char* getSyntax() override { return m_syntax; }

    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> candidates;
    bool offer_commands = false;
    int tab_calls = 0;
    // Sentinels that show completeTab was never called.
    unsigned last_tab_index = 99;
    int last_tab_words = -1;
    bool loaded = false;

private:
    const char* m_answer;
    const char* m_help;
    const char* m_syntax;
};

class ConsoleTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Called before any console is created in each test, as the provider test and the
        // pseudo-terminal child also do.
        zq_environment_initialise_multithreading(nullptr, true);
        char pattern[] = "/tmp/zq_console_XXXXXX";
        // A separate directory per test keeps the history files of different tests apart; TearDown
        // removes it.
        m_dir = mkdtemp(pattern);
        m_console = ZqConsole::Create(permanentAllocator(), &m_terminal, "zq> ");
        ASSERT_NE(m_console, nullptr);
    }
    void TearDown() override { (void)!system(("rm -rf '" + m_dir + "'").c_str()); }

    void type(const std::string& text)
    {
        // Casting through unsigned char keeps bytes above 127 positive when they widen to the int
        // that input takes.
        for (char c : text)
            m_console->input(static_cast<unsigned char>(c));
    }
    void enter(const std::string& text)
    {
        type(text);
        m_console->inputComplete();
    }
    // The line as the terminal shows it, with the cursor as '|'.
    std::string screen() const
    {
        // shown drops trailing blanks, so when the cursor sits past the last visible character the
        // string is padded back out before '|' is inserted at the cursor column.
        std::string s = m_terminal.shown();
        if (m_terminal.cursor > s.size())
            s.append(m_terminal.cursor - s.size(), ' ');
        s.insert(m_terminal.cursor, "|");
        return s;
    }
    std::string readFile(const std::string& name) const
    {
        std::ifstream in(m_dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFile(const std::string& name, const std::string& text) const
    {
        std::ofstream(m_dir + "/" + name) << text;
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    bool printed(const std::string& line) const
    {
        for (const std::string& l : m_terminal.lines)
            if (l == line)
                return true;
        return false;
    }
    // Counts exact matches over finished lines only, so the line still being edited is never
    // counted.
    int countPrinted(const std::string& line) const
    {
        int n = 0;
        for (const std::string& l : m_terminal.lines)
            n += l == line;
        return n;
    }

    std::string m_dir;
    FakeTerminal m_terminal;
    ZqConsole* m_console = nullptr; // never destroyed: the console has no destroy operation
};

TEST_F(ConsoleTest, CreationDrawsThePrompt)
{
    EXPECT_EQ(screen(), "zq> |");
    // Both creation functions refuse a missing allocator or provider by returning null.
    EXPECT_EQ(ZqConsole::Create(nullptr, &m_terminal, "p"), nullptr);
    EXPECT_EQ(ZqConsoleCreate(permanentAllocator(), nullptr, "p"), nullptr);
    FakeTerminal other;
    const std::string long_prompt(40, 'p');
    ASSERT_NE(ZqConsoleCreate(permanentAllocator(), &other, long_prompt.c_str()), nullptr);
    // A 40-character prompt is drawn as its first 31 characters.
    EXPECT_EQ(other.shown(), std::string(31, 'p'));
    TestAllocator failing;
    failing.fail = true;
    // A failing allocation also makes creation return null rather than a half-built console.
    EXPECT_EQ(ZqConsole::Create(&failing, &other, "p"), nullptr);
}

TEST_F(ConsoleTest, EditingKeysChangeLineAndCursor)
{
    type("helo");
    EXPECT_EQ(screen(), "zq> helo|");
    m_console->inputCursorLeft();
    type("l");
    EXPECT_EQ(screen(), "zq> hell|o");
    m_console->inputCursorHome();
    EXPECT_EQ(screen(), "zq> |hello");
    // At column zero there is nothing to delete and left moves no further; right at the end of the
    // line does nothing either.
    m_console->inputDelete(); // nothing before the cursor
    m_console->inputCursorLeft();
    EXPECT_EQ(screen(), "zq> |hello");
    type("s");
    m_console->inputCursorEnd();
    m_console->inputCursorRight();
    EXPECT_EQ(screen(), "zq> shello|");
    m_console->inputDelete();
    m_console->inputDelete();
    EXPECT_EQ(screen(), "zq> shel|"); // the old tail is blanked out
    // Tab, bell, escape and values outside the byte range all reach input without changing the
    // line; tab completion is only reached through inputTab.
    m_console->input('\t');
    m_console->input(7);
    m_console->input(0x1b);
    m_console->input(300);
    m_console->input(-1);
    EXPECT_EQ(screen(), "zq> shel|");
    // The console tells the provider when drawing is finished.
    EXPECT_GT(m_terminal.finished, 0);
}

TEST_F(ConsoleTest, LineStopsAt224Characters)
{
    const std::string full(224, 'a');
    type(full);
    // The line already holds 224 characters, so both keys are dropped.
    type("bc");
    EXPECT_EQ(screen(), "zq> " + full + "|");
    m_console->inputCursorHome();
    // Inserting at the start is refused too: a full line takes no more characters wherever the
    // cursor is.
    type("x");
    EXPECT_EQ(screen(), "zq> |" + full);
}

TEST_F(ConsoleTest, ProviderThatCannotMoveRedrawsOnAFreshLine)
{
    FakeTerminal plain(false);
    ZqConsole* console = ZqConsole::Create(permanentAllocator(), &plain, "> ");
    console->input('a');
    console->input('b');
    EXPECT_EQ(plain.shown(), "> ab"); // extending needs no cursor moves
    EXPECT_TRUE(plain.lines.empty());
    // Deleting needs a step back that this provider refuses, so the console ends the current line
    // and draws the prompt and shortened input again on a fresh one.
    console->inputDelete();
    EXPECT_EQ(plain.shown(), "> a");
    EXPECT_EQ(plain.lines.back(), "> ab");
}

TEST_F(ConsoleTest, CommandsRunInAlphabeticalOrderCaseInsensitively)
{
    TestCommand zeta, alpha("alpha says"), beta;
    EXPECT_TRUE(m_console->registerCommand("zeta", &zeta));
    EXPECT_TRUE(m_console->registerCommand("Alpha", &alpha));
    EXPECT_TRUE(m_console->registerCommand("beta", &beta));
    std::vector<std::string> names;
    m_console->enumerateCommands(
        [](void* context, const char* name) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
        &names);
    // Names are sorted without regard to case but keep the spelling they were registered with.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));

    enter("ALPHA x");
    ASSERT_EQ(alpha.runs.size(), 1u);
    // Lookup ignores case, and the command sees the word as it was typed.
    EXPECT_EQ(alpha.runs[0], (std::vector<std::string>{"ALPHA", "x"}));
    EXPECT_TRUE(printed("alpha says 2"));
    EXPECT_TRUE(zeta.runs.empty());
    EXPECT_EQ(screen(), "zq> |");

    enter("alp");
    // Only whole names match; a prefix of a command is reported as unrecognised.
    EXPECT_TRUE(printed("error: unrecognised command \"alp\""));
    enter("zeta   \"two words\"  last");
    ASSERT_EQ(zeta.runs.size(), 1u);
    // Runs of blanks separate words, and quotes join "two words" into one word without the quotes.
    EXPECT_EQ(zeta.runs[0], (std::vector<std::string>{"zeta", "two words", "last"}));
    enter("beta 1 2 3 4 5 6 7 8 9 10 11");
    // The line has twelve words, and only the first ten reach the command.
    EXPECT_EQ(beta.runs.back().size(), 10u); // at most ten words
}

TEST_F(ConsoleTest, EqualNamesAllRun)
{
    TestCommand first, second;
    m_console->registerCommand("same", &first);
    m_console->registerCommand("SAME", &second);
    enter("same");
    // Registering an equal name a second time does not replace the first: one line runs both
    // providers.
    EXPECT_EQ(first.runs.size(), 1u);
    EXPECT_EQ(second.runs.size(), 1u);
    // A null name or a null provider is refused.
    EXPECT_FALSE(m_console->registerCommand(nullptr, &first));
    EXPECT_FALSE(m_console->registerCommand("x", nullptr));
    const std::string long_name(80, 'n');
    m_console->registerCommand(long_name.c_str(), &first);
    // The 80-character name is found by typing its first 63 characters, which is the second run of
    // first.
    enter(std::string(63, 'n'));
    EXPECT_EQ(first.runs.size(), 2u);
}

TEST_F(ConsoleTest, ExecuteCommandAnswersIntoTheBuffer)
{
    TestCommand status("status is", "shows the status", "status [detail]");
    m_console->registerCommand("status", &status);
    const size_t lines_before = m_terminal.lines.size();
    char out[64];
    TextBuffer<char> answer(out, sizeof(out));
    // The length covers all ten characters of "status now", which splits into two words, so the
    // answer in the buffer is "status is 2".
    EXPECT_TRUE(m_console->executeCommand("status now", 10, &answer));
    EXPECT_STREQ(out, "status is 2");
    // An unknown command, an empty line and a null text all return false.
    EXPECT_FALSE(m_console->executeCommand("nothing here", 12, &answer));
    EXPECT_FALSE(m_console->executeCommand("", 0, &answer));
    EXPECT_FALSE(m_console->executeCommand(nullptr, 3, &answer));
    EXPECT_EQ(m_terminal.lines.size(), lines_before); // nothing drawn
    EXPECT_EQ(m_console->getHistoryCount(), 0u);       // nothing stored
    // Without a buffer the answer goes to the console's printf, after the prompt.
    EXPECT_TRUE(m_console->executeCommand("status", 6, nullptr));
    // With no buffer the answer goes to the terminal, appended to the prompt line and ended there.
    EXPECT_EQ(m_terminal.lines.back(), "zq> status is 1");
}

// The console's printf ends the line under the prompt; whatever is drawn next
// starts on that fresh line instead of stepping back over the old input line.
TEST_F(ConsoleTest, DrawingAfterAnAnswerStartsOnTheFreshLine)
{
    TestCommand status("status is");
    m_console->registerCommand("status", &status);

    type("ab");
    EXPECT_TRUE(m_console->executeCommand("status", 6, nullptr));
    // The answer follows the typed "ab" on the same line, and that line is ended.
    EXPECT_EQ(m_terminal.lines.back(), "zq> abstatus is 1");
    type("c");
    // After the answer the console draws the prompt and the whole input again on the fresh line
    // instead of only echoing "c".
    EXPECT_EQ(screen(), "zq> abc|"); // the prompt and line are drawn again, not just the new key

    EXPECT_TRUE(m_console->executeCommand("status", 6, nullptr));
    m_console->write("log line");
    // Writing after an answer must not step back over the old input line; the fake records any
    // step past column zero.
    EXPECT_FALSE(m_terminal.stepped_past_start);
    EXPECT_EQ(m_terminal.lines.back(), "log line");
    EXPECT_EQ(screen(), "zq> abc|");

    EXPECT_TRUE(m_console->executeCommand("status", 6, nullptr));
    m_console->inputCursorLeft();
    EXPECT_FALSE(m_terminal.stepped_past_start);
    EXPECT_EQ(screen(), "zq> ab|c");
}

TEST_F(ConsoleTest, EnumerationGivesHelpAndSyntax)
{
    TestCommand with("a", "the help", "the syntax"), without;
    m_console->registerCommand("with", &with);
    m_console->registerCommand("without", &without);
    std::vector<std::string> seen;
    m_console->enumerateCommands(
        [](void* context, const char* name, const char* help, const char* syntax) {
            static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) + "/" +
                                                                       (help ? help : "null") + "/" +
                                                                       (syntax ? syntax : "null"));
        },
        &seen);
    // Enumeration passes each command's help and syntax as the command returned them, null
    // included.
    EXPECT_EQ(seen, (std::vector<std::string>{"with/the help/the syntax", "without/null/null"}));

    // Help is printed on standard output, for the exact name only.
    fflush(stdout);
    // Standard output is pointed at a file in the test directory, with a flush before and after
    // each switch so that buffered bytes land in the right file.
    const int saved = dup(1);
    const std::string out_path = path("stdout");
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    EXPECT_TRUE(m_console->commandGetHelp("with"));
    EXPECT_TRUE(m_console->commandGetHelp("WITH"));
    // All three calls return true, but only the first adds anything to the file: "WITH" and
    // "without" print nothing.
    EXPECT_TRUE(m_console->commandGetHelp("without"));
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(readFile("stdout"), "\"with\" - the help\n");
}

TEST_F(ConsoleTest, HistoryKeepsEachNewLineOnceNewestFirst)
{
    m_console->setCommandHistoryStoragePath(path("history").c_str());
    // Entering "one" twice in a row stores it once; "one" after "two" is stored again, so the
    // count is three.
    enter("one");
    enter("one");
    enter("two");
    enter("one");
    EXPECT_EQ(m_console->getHistoryCount(), 3u);
    // Index zero is the newest entry, and the file lists entries newest first as well.
    EXPECT_STREQ(m_console->getHistoryEntry(0), "one");
    EXPECT_STREQ(m_console->getHistoryEntry(1), "two");
    EXPECT_EQ(readFile("history"), "one\ntwo\none\n");
    // An index past the last entry gives null.
    EXPECT_EQ(m_console->getHistoryEntry(3), nullptr);
}

TEST_F(ConsoleTest, HistoryHoldsOneHundredAndSavesFifty)
{
    m_console->setCommandHistoryStoragePath(path("history").c_str());
    for (int i = 1; i <= 101; i++)
        enter("line " + std::to_string(i));
    EXPECT_EQ(m_console->getHistoryCount(), 100u);
    EXPECT_STREQ(m_console->getHistoryEntry(0), "line 101");
    EXPECT_STREQ(m_console->getHistoryEntry(99), "line 2");
    std::string expected;
    for (int i = 101; i > 51; i--)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(readFile("history"), expected);
    // A long line is kept as its first 223 characters.
    enter(std::string(224, 'z'));
    EXPECT_EQ(std::string(m_console->getHistoryEntry(0)), std::string(223, 'z'));
}

TEST_F(ConsoleTest, EveryLineWarnsWithoutAStoragePath)
{
    // The second "first" warns as well: the warning comes with every entered line while no path is
    // set.
    enter("first");
    enter("first");
    const std::string warning = "WARNING: cannot store history in file: \"\". set filename if not set";
    EXPECT_EQ(countPrinted(warning), 2);
    // A path inside a directory that does not exist also fails, and the warning names the path.
    m_console->setCommandHistoryStoragePath(path("no/such/dir/history").c_str());
    enter("second");
    EXPECT_TRUE(printed("WARNING: cannot store history in file: \"" + path("no/such/dir/history") +
                        "\". set filename if not set"));
}

TEST_F(ConsoleTest, BrowsingTheHistory)
{
    m_console->setCommandHistoryStoragePath(path("history").c_str());
    // With an empty history the up key leaves the line as it is.
    m_console->inputCursorUp(); // empty history: nothing
    EXPECT_EQ(screen(), "zq> |");
    enter("older");
    enter("newer");
    type("draft");
    m_console->inputCursorLeft();
    m_console->inputCursorUp();
    // Browsing replaces the draft with the newest entry and puts the cursor at its end.
    EXPECT_EQ(screen(), "zq> newer|");
    m_console->inputCursorUp();
    EXPECT_EQ(screen(), "zq> older|");
    m_console->inputCursorUp(); // no older entry
    EXPECT_EQ(screen(), "zq> older|");
    m_console->inputCursorDown();
    EXPECT_EQ(screen(), "zq> newer|");
    m_console->inputCursorDown();
    // Stepping down past the newest entry brings back the draft that was being typed, with the
    // cursor at its end rather than where it was left.
    EXPECT_EQ(screen(), "zq> draft|");
    m_console->inputCursorDown(); // not browsing: nothing
    EXPECT_EQ(screen(), "zq> draft|");
    m_console->inputCursorUp();
    m_console->inputCursorUp();
    m_console->inputComplete(); // runs "older", which becomes the newest entry
    // Running a browsed entry stores it again as the newest, and the up key shows it first.
    EXPECT_STREQ(m_console->getHistoryEntry(0), "older");
    m_console->inputCursorUp();
    EXPECT_EQ(screen(), "zq> older|");
}

TEST_F(ConsoleTest, LoadingAHistoryFile)
{
    m_console->setCommandHistoryStoragePath(path("history").c_str());
    enter("typed before");
    std::string file;
    for (int i = 0; i < 60; i++)
        file += "loaded " + std::to_string(i) + "\n";
    // The file has a 300-character line and a blank line before "after the gap".
    writeFile("seed", "first\n" + std::string(300, 'x') + "\nthird\n\nafter the gap\n");
    EXPECT_TRUE(m_console->loadCommandHistory(path("seed").c_str()));
    // Reading stops at the blank line, so three entries are loaded, in file order ahead of "typed
    // before", and the long one is cut to 223 characters.
    EXPECT_EQ(m_console->getHistoryCount(), 4u);
    EXPECT_STREQ(m_console->getHistoryEntry(0), "first");
    EXPECT_EQ(std::string(m_console->getHistoryEntry(1)), std::string(223, 'x'));
    EXPECT_STREQ(m_console->getHistoryEntry(2), "third");
    EXPECT_STREQ(m_console->getHistoryEntry(3), "typed before");
    // Loading also rewrites the storage file in the new order.
    EXPECT_EQ(readFile("history"), "first\n" + std::string(223, 'x') + "\nthird\ntyped before\n");

    writeFile("many", file);
    EXPECT_TRUE(m_console->loadCommandHistory(path("many").c_str()));
    EXPECT_EQ(m_console->getHistoryCount(), 54u); // 50 read, 4 kept
    // The first fifty lines of the file are read, still in file order, and the four older entries
    // follow them.
    EXPECT_STREQ(m_console->getHistoryEntry(49), "loaded 49");
    EXPECT_STREQ(m_console->getHistoryEntry(50), "first");

    EXPECT_FALSE(m_console->loadCommandHistory(nullptr));
    EXPECT_FALSE(m_console->loadCommandHistory(path("missing").c_str()));
    // A null path or a missing file returns false and leaves the history untouched.
    EXPECT_EQ(m_console->getHistoryCount(), 54u);
}

TEST_F(ConsoleTest, LoadHistoryCommandThroughTheServer)
{
    writeFile("seed", "from file\n");
    TestCommand loader;
    m_console->registerCommand("history", &loader);
    m_console->setCommandHistoryStoragePath(path("history").c_str());
    enter("history load " + path("seed"));
    EXPECT_TRUE(loader.loaded);
    EXPECT_STREQ(m_console->getHistoryEntry(0), "from file");
    // Called directly with "load" instead of "load_history" as its first argument, the same file
    // is refused.
    EXPECT_FALSE(m_console->commandLoadFile("load", path("seed").c_str()));
}

TEST_F(ConsoleTest, TabCompletesCommandNames)
{
    TestCommand status, stats, other;
    m_console->registerCommand("status", &status);
    m_console->registerCommand("stats", &stats);
    m_console->registerCommand("other", &other);
    m_console->inputTab(); // three candidates share nothing
    EXPECT_EQ(screen(), "zq> |");
    const size_t before = m_terminal.lines.size();
    type("s");
    m_console->inputTab();
    EXPECT_EQ(screen(), "zq> stat|");
    // Listing the candidates adds three finished lines: the input line as it stood, then the two
    // matching names.
    ASSERT_EQ(m_terminal.lines.size(), before + 3);
    EXPECT_EQ(m_terminal.lines[before + 1], "  stats");
    EXPECT_EQ(m_terminal.lines[before + 2], "  status");
    type("u");
    m_console->inputTab();
    // A single candidate is completed in full and followed by a blank, ready for the next word.
    EXPECT_EQ(screen(), "zq> status |");
    m_console->inputComplete();
    EXPECT_EQ(status.runs.size(), 1u);
}

TEST_F(ConsoleTest, TabOnAnEmptyLineListsAndKeepsTheCommonStart)
{
    TestCommand status, stats;
    m_console->registerCommand("status", &status);
    m_console->registerCommand("stats", &stats);
    m_console->inputTab();
    // Tab on an empty line considers every command; with only "stats" and "status" they share
    // "stat", which is filled in along with the listing.
    EXPECT_EQ(screen(), "zq> stat|");
    EXPECT_TRUE(printed("  stats"));
    EXPECT_TRUE(printed("  status"));
    type("x");
    m_console->inputTab(); // no candidate: nothing changes
    EXPECT_EQ(screen(), "zq> statx|");
}

TEST_F(ConsoleTest, TabCompletesArgumentsThroughTheCommand)
{
    TestCommand show;
    show.candidates = {"Calls", "call-trace", "config"};
    m_console->registerCommand("show", &show);
    type("SHOW cAl");
    m_console->inputTab();
    // The command is found without regard to case and is asked about word index 1 of a two-word
    // line.
    EXPECT_EQ(show.last_tab_index, 1u);
    EXPECT_EQ(show.last_tab_words, 2);
    EXPECT_EQ(screen(), "zq> SHOW cAll|"); // common part of "ls" and "l-trace"
    type("-");
    m_console->inputTab();
    // Matching ignores case, so the typed "cAll-" is kept and only "trace" and a blank are added.
    EXPECT_EQ(screen(), "zq> SHOW cAll-trace |");
    // A new word after a blank, and a quoted word that gets its closing quote.
    m_console->inputTab();
    // After the blank the cursor starts a new, empty word, so the index moves to 2.
    EXPECT_EQ(show.last_tab_index, 2u);
    type("\"conf");
    m_console->inputTab();
    // The opening quote is kept, matching uses the text after it, and completion adds the closing
    // quote and a blank.
    EXPECT_EQ(screen(), "zq> SHOW cAll-trace \"config\" |");
    // Unknown commands complete nothing.
    m_console->inputComplete();
    type("nope ca");
    m_console->inputTab();
    // "nope" is not registered, so there is no command to ask and the line stays as typed.
    EXPECT_EQ(screen(), "zq> nope ca|");
}

TEST_F(ConsoleTest, CommandMayOfferCommandNames)
{
    TestCommand help, status;
    help.offer_commands = true;
    m_console->registerCommand("help", &help);
    m_console->registerCommand("status", &status);
    type("help st");
    m_console->inputTab();
    // The help command's candidates are command names, and "st" matches only "status" here because
    // "stats" is not registered.
    EXPECT_EQ(screen(), "zq> help status |");
}

TEST_F(ConsoleTest, WriteGoesAboveTheInputLine)
{
    type("typing a long line");
    m_console->inputCursorLeft();
    m_console->write("short");
    // The line above is padded with blanks to the width of the old input line: "zq> typing a long
    // line" is 22 characters, so "short" gets 17 blanks.
    EXPECT_EQ(m_terminal.lines.back(), "short" + std::string(17, ' ')); // the old input line blanked
    // The input line is drawn again below the output with the cursor where it was.
    EXPECT_EQ(screen(), "zq> typing a long lin|e");

    m_console->write("$RED$alarm$red$ quiet$white$");
    // Each name between dollar signs becomes a control sequence call on the provider and is
    // removed from the visible text.
    EXPECT_EQ(m_terminal.colours, (std::vector<std::string>{"RED", "red", "white"}));
    EXPECT_NE(m_terminal.raw.find("{RED}alarm{red} quiet{white}"), std::string::npos);
    EXPECT_EQ(m_terminal.lines.back().substr(0, 11), "alarm quiet");

    m_console->writeMultiLine("first\n\nsecond\nthird");
    const size_t n = m_terminal.lines.size();
    // The text is split at each line end, and the empty line between "first" and "second" adds no
    // line of its own.
    EXPECT_EQ(m_terminal.lines[n - 3].substr(0, 5), "first");
    EXPECT_EQ(m_terminal.lines[n - 2].substr(0, 6), "second");
    EXPECT_EQ(m_terminal.lines[n - 1].substr(0, 5), "third");
    m_console->writef("value %d", 42);
    EXPECT_EQ(m_terminal.lines.back().substr(0, 8), "value 42");
    EXPECT_EQ(screen(), "zq> typing a long lin|e");
}

// Log lines from many threads reach the console whole, one per line, while keys arrive.
TEST_F(ConsoleTest, LogSinkFromManyThreads)
{
    LoggingHubImpl* hub = LoggingHub::Create(permanentAllocator(), "console hub", true);
    hub->registerSink(m_console, ZqConsoleSupport::consoleLoggingSinkFn);
    std::vector<std::thread> threads;
    // Four threads of fifty messages each give 200 log lines while the main thread types 100 keys.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([hub, t] {
            std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("TEST");
            for (int i = 0; i < 50; i++)
                log->messageInfo("thread %d message %d", t, i);
        });
    for (int i = 0; i < 100; i++)
        type("k");
    for (auto& t : threads)
        t.join();
    int messages = 0;
    for (const std::string& line : m_terminal.lines)
    {
        const size_t at = line.find(" : INFO    : thread ");
        if (at == std::string::npos)
            continue;
        messages++;
        // A second level marker on the same line would mean two messages were interleaved.
        EXPECT_EQ(line.find(" : INFO    : ", at + 1), std::string::npos) << line;
    }
    EXPECT_EQ(messages, 200);
    // Every key survives the concurrent writes, and the input line is drawn again after the last
    // message.
    EXPECT_EQ(screen(), "zq> " + std::string(100, 'k') + "|");
    LoggingHub::Destroy(hub);
}

TEST(ConsoleProviderLinux, WritesTheTerminalSequences)
{
    zq_environment_initialise_multithreading(nullptr, true);
    ZqConsoleProviderLinux* provider = ZqConsoleProviderLinux::create(permanentAllocator());
    ASSERT_NE(provider, nullptr);
    fflush(stdout);
    const int saved = dup(1);
    char out_path[] = "/tmp/zq_console_out_XXXXXX";
    const int fd = mkstemp(out_path);
    dup2(fd, 1);
    close(fd);
    // Nine colour names are sent, and the expected bytes hold eight sequences: "purple" writes
    // nothing.
    provider->outputText("ab", 2);
    provider->controlSequence("RED", 3);
    provider->controlSequence("red", 3);
    provider->controlSequence("Cyan", 4);
    provider->controlSequence("blue", 4);
    provider->controlSequence("WHITE", 5);
    provider->controlSequence("green", 5);
    provider->controlSequence("yellow", 6);
    provider->controlSequence("Magenta", 7);
    provider->controlSequence("purple", 6);
    provider->cursorUp(3);
    provider->cursorBack(2);
    provider->cursorForwards(2, true);
    provider->cursorForwards(1, false);
    provider->backspaceAndDelete(1);
    provider->outputNewLine();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    unlink(out_path);
    EXPECT_EQ(s.str(), "ab\33[31;1m\33[31m\33[36;1m\33[34m\33[37;1m\33[32m\33[33m\33[35;1m"
                       "\33[3A\b\b  \t\b \b\33[0m\n");
    TestAllocator failing;
    failing.fail = true;
    EXPECT_EQ(ZqConsoleProviderLinuxCreate(&failing), nullptr);
}

TEST(ConsoleInputHandler, RefusesMissingArguments)
{
    RecordingConsole console;
    TestAllocator allocator;
    EXPECT_EQ(ZqConsoleSupport::ZqConsoleInputHandler::Create(nullptr, &console), nullptr);
    EXPECT_EQ(ZqConsoleSupport::ZqConsoleInputHandler::Create(&allocator, nullptr), nullptr);
    // A failing allocator makes creation return null as well.
    allocator.fail = true;
    EXPECT_EQ(ZqConsoleSupport::ZqConsoleInputHandler::Create(&allocator, &console), nullptr);
    allocator.fail = false;
    ZqConsoleSupport::ZqConsoleInputHandler* handler = ZqConsoleSupport::ZqConsoleInputHandler::Create(&allocator, &console);
    ASSERT_NE(handler, nullptr);
    // A working creation makes one allocation with this tag, and Destroy releases everything the
    // handler allocated.
    EXPECT_EQ(allocator.countTagged("ZqConsoleInputHandler"), 1u);
    handler->Destroy();
    EXPECT_EQ(allocator.live(), 0u);
}

} // namespace
