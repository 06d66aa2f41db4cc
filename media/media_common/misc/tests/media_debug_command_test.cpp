/*
 * Tests the debug command registry and line dispatcher through their public calls. A capturing
 * print function collects every output line into g_out, and the handlers record the words, user
 * pointer and context they receive. Each run() registers the same fixed set of commands again
 * before it dispatches. The tests therefore rely on a repeated registration of an existing name
 * leaving the first entry in place, as the single fec line in the help listing shows. Outputs are
 * compared as whole strings, so the wording, dashes and indentation of the help text are all
 * checked.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/zq_media_util/media_debug_command.h"

namespace {

// Everything the dispatcher prints during one run(); run() clears it before each dispatch.
std::string g_out;
// One entry per record() call: the argv words followed by the user pointer written as a decimal
// number, e.g. {"fec", "3", "1"}.
std::vector<std::vector<std::string>> g_calls;
// Context passed to each record() call, in the same order as g_calls; the tests expect run()'s
// default of 42.
std::vector<unsigned long> g_contexts;

// Print callback handed to the dispatcher. It formats with vsnprintf into a 16384-byte buffer,
// which cuts off anything longer, and appends the result to g_out.
void print(unsigned long, const char* format, ...)
{
    char buffer[16384];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    g_out += buffer;
}

// Handler that accepts every line. It stores argv plus the user pointer's integer value and the
// context, echoes through the print function it was given, and returns true so that no
// invalid-command line follows. It reads argv[0] without a check, so it needs at least one word.
bool record(unsigned long context, media_debug_command_print_fn p, int argc, const char** argv, void* user)
{
    std::vector<std::string> words(argv, argv + argc);
    // Turning the pointer into a number shows which registration ran, e.g. the fec registered with
    // 1 rather than the one registered with 2.
    words.push_back(std::to_string(reinterpret_cast<uintptr_t>(user)));
    g_calls.push_back(words);
    g_contexts.push_back(context);
    p(context, "handled %s\n", argv[0]);
    return true;
}

// Prints one line and returns false; the dispatcher then adds its own invalid-command line after
// the handler's output.
bool refuse(unsigned long context, media_debug_command_print_fn p, int, const char**, void*)
{
    p(context, "refusing\n");
    return false;
}

// Seven registrations under six names; the second fec, and the repeat calls from every run(), are
// the duplicate cases. Names are case sensitive: HELP is an ordinary command, and 'Audio' does not
// reach audio. The doubled percent sign in no's usage text is printed by 'help no' as a single
// one.
void register_all()
{
    media_debug_command_register_command("ls_enable", record, "switch lip sync", "ls_enable <0|1>: lip sync on or off", nullptr);
    media_debug_command_register_command("audio", record, "audio settings", "audio mixer_bypass <on|off>", reinterpret_cast<void*>(7));
    media_debug_command_register_command("fec", record, "first fec", "first", reinterpret_cast<void*>(1));
    media_debug_command_register_command("fec", refuse, "second fec", "second", reinterpret_cast<void*>(2));
    // Null short and long help: the listing shows '(no help)' and 'help bare' shows '(no extended
    // help)'.
    media_debug_command_register_command("bare", record, nullptr, nullptr, nullptr);
    media_debug_command_register_command("no", refuse, "always refuses", "0%% packet loss", nullptr);
    media_debug_command_register_command("HELP", record, "capital help", nullptr, nullptr);
}

// Re-registers the fixed set, clears the captured output and records, then dispatches one line
// with context 42 unless given another. Returns what was printed.
std::string run(const char* text, unsigned long context = 42)
{
    register_all();
    g_out.clear();
    g_calls.clear();
    g_contexts.clear();
    media_debug_command(context, text, print);
    return g_out;
}

// End of every invalid-command message. The dispatcher quotes the whole input line, so 'unknown x'
// gives "media_debug_command: invalid command 'unknown x'" and a newline.
const char* const kInvalidTail = "'\n";

// The listing follows registration order, not sorted order, with one line per name. It is preceded
// by the dispatcher's echo of the line.
TEST(MediaDebugCommand, HelpListsEveryCommandInOrder)
{
    const std::string out = run("help");
    const std::string want =
        "media_debug_command: command 'help'\n"
        "---------------------------------\n          mf debug help\n---------------------------------\n"
        "usage: debug <command>\n   or: debug \"<command> <args>\"\nwhere <command> is one of:\n"
        "  ls_enable: switch lip sync\n  audio: audio settings\n  fec: first fec\n  bare: (no help)\n"
        "  no: always refuses\n  HELP: capital help\n"
        "use debug \"help <command>\" for more info\n---------------------------------\n";
    EXPECT_EQ(out, want);
}

TEST(MediaDebugCommand, HelpOnOneCommand)
{
    EXPECT_EQ(run("help ls_enable"),
              "media_debug_command: command 'help ls_enable'\n---------------------------------\n"
              "  mf debug help on command ls_enable\n---------------------------------\n"
              "  ls_enable: ls_enable <0|1>: lip sync on or off\n---------------------------------\n");
    EXPECT_NE(run("help bare").find("  bare: (no extended help)\n"), std::string::npos);
    EXPECT_NE(run("help no").find("  no: 0% packet loss\n"), std::string::npos);
    // An unknown name after help is reported as an invalid command, quoting the whole line.
    EXPECT_EQ(run("help nothing"), "media_debug_command: command 'help nothing'\n"
                                   "media_debug_command: invalid command 'help nothing'\n");
    // Three words starting with help go to a command named help; none is registered.
    EXPECT_EQ(run("help ls_enable more"), "media_debug_command: command 'help ls_enable more'\n"
                                          "media_debug_command: invalid command 'help ls_enable more'\n");
}

TEST(MediaDebugCommand, DispatchAndQuoting)
{
    // words is what record() must receive, user number included; an empty list means no handler
    // may run. valid says whether the invalid-command line must be absent.
    struct Case { const char* text; std::vector<std::string> words; bool valid; };
    // Only a pair of double quotes around the whole line is removed, with or without a trailing
    // newline; quotes inside a word or at one end of it stay, as the fourth case shows. Spaces,
    // tabs, carriage returns and newlines all separate words. A lone quote, an empty quoted pair,
    // an empty line and whitespace alone dispatch nothing.
    const Case cases[] = {
        {"\"audio mixer_bypass on\"\n", {"audio", "mixer_bypass", "on", "7"}, true},
        {"\"audio mixer_bypass on\"", {"audio", "mixer_bypass", "on", "7"}, true},
        {"  audio\tmixer_bypass \r\n on  ", {"audio", "mixer_bypass", "on", "7"}, true},
        {"audio \"x\" y\"", {"audio", "\"x\"", "y\"", "7"}, true},
        {"fec 3", {"fec", "3", "1"}, true},
        {"HELP", {"HELP", "0"}, true},
        {"\"", {}, false},
        {"\"\"", {}, false},
        {"", {}, false},
        {" \t\n", {}, false},
        {"unknown x", {}, false},
        {"Audio", {}, false},
    };
    for (const Case& k : cases) {
        const std::string out = run(k.text);
        if (k.words.empty()) {
            EXPECT_TRUE(g_calls.empty()) << k.text;
        } else {
            ASSERT_EQ(g_calls.size(), 1u) << k.text;
            EXPECT_EQ(g_calls[0], k.words) << k.text;
            EXPECT_EQ(g_contexts[0], 42u);
        }
        // Built from the raw text, so the message must quote the input exactly as given,
        // whitespace included, e.g. " \t\n".
        const std::string invalid = std::string("media_debug_command: invalid command '") + k.text + kInvalidTail;
        EXPECT_EQ(out.find(invalid) != std::string::npos, !k.valid) << k.text << ": " << out;
    }
}

TEST(MediaDebugCommand, RefusingHandlerAndNullText)
{
    EXPECT_EQ(run("no way", 5), "media_debug_command: command 'no way'\nrefusing\n"
                                "media_debug_command: invalid command 'no way'\n");
    // A null line prints only the no-arguments message: no echo of the command and no
    // invalid-command line.
    EXPECT_EQ(run(nullptr), "media_debug_command with no arguments\n");
}

// A 70-word line. The truncation notice goes to standard output, not through the print callback,
// and it quotes the full line. The handler still gets the first 64 words, audio and w1 to w63, so
// w64 to w69 are dropped.
TEST(MediaDebugCommand, LongLinesKeepSixtyFourWords)
{
    std::string line = "audio";
    for (int i = 1; i < 70; i++)
        line += " w" + std::to_string(i);
    testing::internal::CaptureStdout();
    run(line.c_str());
    const std::string notice = testing::internal::GetCapturedStdout();
    EXPECT_EQ(notice, "media_debug_command: truncating command that exceeds max of 64 tokens ('" + line + "')\n");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].size(), 65u);   // 64 words and the user data
    EXPECT_EQ(g_calls[0][63], "w63");
}

TEST(MediaDebugCommand, SixtyFifthCommandIsRefused)
{
    // Runs in a death-test child, so the 80 extra names stay out of the registry whose help
    // listing other tests compare exactly. The child exits 0 only if help lists 64 names: the six
    // fixed ones plus cmd0 to cmd57. It also requires that cmd79 is neither listed nor dispatched,
    // and that 'fec 1' still reaches the first fec, user data 1.
    EXPECT_EXIT(
        {
            register_all();
            static char names[80][16];
            for (int i = 0; i < 80; i++) {
                // The names live in a static array, so each stays valid for the rest of the child
                // process after registration.
                snprintf(names[i], sizeof(names[i]), "cmd%d", i);
                media_debug_command_register_command(names[i], record, "x", "y", nullptr);
            }
            // The first 64 stay as they are; later ones are not dispatched.
            g_out.clear();
            media_debug_command(1, "help", print);
            int listed = 0;
            for (size_t at = g_out.find("\n  "); at != std::string::npos; at = g_out.find("\n  ", at + 1))
                listed += g_out[at + 3] != ' ';   // command lines, not the indented title
            g_calls.clear();
            media_debug_command(1, "cmd79", print);
            media_debug_command(1, "fec 1", print);
            exit(listed == 64 && g_out.find("  cmd79: x") == std::string::npos && g_calls.size() == 1 &&
                         g_calls[0].back() == "1"
                     ? 0
                     : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
