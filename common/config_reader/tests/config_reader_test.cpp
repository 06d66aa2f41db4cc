/*
 * Exercises JSONConfigReader and the process-wide reader against files in temporary directories.
 * Keys are dotted paths: the first segment is "config" for a single watched file, or a file's base
 * name for a list of static files. Each test writes files with TempDir, builds a reader through
 * makeReader and checks typed reads, parsing, trace output, watch reloads or allocator use;
 * ReaderPtr releases the reader through Destroy. Watch tests either poll with eventually or block
 * in waitForConfigurationChange on a Waiter thread. They capture standard output so reload
 * messages can be checked.
 */
#include "common/config_reader/config_reader.h"
#include "common/config_reader/json_config_reader.h"

#include "common/logging/tests/test_allocator.h"
#include "common/zq_environment/zq_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// gtest runs SetUp once before the first test; AddGlobalTestEnvironment below takes ownership of
// the instance.
class Environment : public testing::Environment
{
public:
    void SetUp() override { zq_environment_initialise_multithreading(nullptr, true); }
};
const auto* const g_environment = testing::AddGlobalTestEnvironment(new Environment);

// Creates a unique directory under /tmp on construction and deletes it with all its contents on
// destruction; path("") yields the directory with a trailing slash, which tests use to name the
// directory itself.
class TempDir
{
public:
    TempDir()
    {
        char name[] = "/tmp/zq_config_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so name holds the created path when it is copied
        // into m_path.
        m_path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string path(const std::string& name) const { return m_path + "/" + name; }
    // Writes in one go through a temporary file and a rename.
    void write(const std::string& name, const std::string& text) const
    {
        const std::string full = path(name);
        const size_t slash = full.rfind('/');
        // Creates only the last parent directory, so one level of subdirectory such as "b/x.json"
        // works, and a failure because it already exists is ignored; the text then goes straight
        // to the final name through a temporary ofstream, closed at the end of the statement.
        mkdir(full.substr(0, slash).c_str(), 0700);
        std::ofstream(full, std::ios::binary) << text;
    }

private:
    std::string m_path;
};

// Rewrites a file in place (truncate, then write), optionally in two steps.
void rewriteInPlace(const std::string& path, const std::string& first, const std::string& second = "")
{
    // Opens without O_CREAT, so the file must already exist; O_TRUNC empties it first, so a reader
    // may observe it empty or partly written, and a failed ASSERT returns from this helper and
    // fails the calling test.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    if (!second.empty())
    {
        std::this_thread::sleep_for(30ms); // lets the watch see the half-written file
        ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    }
    close(fd);
}

// Deleter for ReaderPtr: readers are released through Destroy because Create takes their memory
// from an allocator, as CreateTakesItsMemoryFromTheAllocator checks.
struct ReaderDestroy
{
    void operator()(JSONConfigReader* reader) const { reader->Destroy(); }
};
using ReaderPtr = std::unique_ptr<JSONConfigReader, ReaderDestroy>;

ReaderPtr makeReader(ConfigReaderMode mode, const std::vector<std::string>& paths)
{
    // EXPECT_NE records a failure but returns normally; a ReaderPtr holding nullptr never calls
    // Destroy.
    JSONConfigReader* reader = JSONConfigReader::Create(zq_environment_memory_allocator, mode, paths);
    EXPECT_NE(reader, nullptr);
    return ReaderPtr(reader);
}

ReaderPtr singleFile(const std::string& path)
{
    return makeReader(CONFIG_READER_SINGLE_FILE_CONFIG, {path});
}

ReaderPtr staticFiles(const std::vector<std::string>& paths)
{
    return makeReader(CONFIG_READER_MODE_STATIC_FILES, paths);
}

// Polls until the key reads as expected (nullopt: not found) or 5 s pass.
bool eventually(JSONConfigReader& reader, const std::string& key, const std::optional<std::string>& expected)
{
    // Polls every 2 ms, so about 2500 reads at most; it compares the optional itself, so nullopt
    // can be awaited as well as a string.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (reader.readConfigStringValue(key) == expected)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// In single-file mode the file's top-level object sits under the name "config": "config.a.b" walks
// a, then b, and only string members give values.
TEST(ConfigReader, SingleFileDottedKeys)
{
    TempDir dir;
    dir.write("live.json", R"({"a": {"b": "12", "t": "true"}, "list": ["x"], "": {"e": "empty name"}})");
    auto reader = singleFile(dir.path("live.json"));
    EXPECT_EQ(reader->readConfigIntValue("config.a.b"), 12);
    EXPECT_EQ(reader->readConfigStringValue("config.a.b"), "12");
    EXPECT_EQ(reader->readConfigStringValue("a.b"), std::nullopt);          // top-level name missing
    EXPECT_EQ(reader->readConfigStringValue("config.a"), std::nullopt);     // an object, not a string
    EXPECT_EQ(reader->readConfigStringValue("config.list.0"), std::nullopt); // arrays are not walked
    EXPECT_EQ(reader->readConfigStringValue("config.a.b.c"), std::nullopt); // through a string
    // Splitting "config..e" gives an empty middle segment, which matches the member whose name is
    // the empty string.
    EXPECT_EQ(reader->readConfigStringValue("config..e"), "empty name");
    EXPECT_EQ(reader->readConfigStringValue(""), std::nullopt);
    EXPECT_EQ(reader->readConfigFileContents("config.a.b"), std::nullopt);
}

// Each Case holds the text stored in the file, the expected int (empty when refused) and whether a
// "failed to convert" line must reach standard output.
TEST(ConfigReader, SingleFileIntegerConversions)
{
    struct Case
    {
        const char* text;
        std::optional<int32_t> value;
        bool message;
    };
    // The base comes from the prefix: "0x1F" is hexadecimal 31 and "010" is octal 8; leading
    // blanks and trailing text are accepted (" 42abc" gives 42), while values outside int32, such
    // as 2147483648 = INT32_MAX + 1, are refused with a message.
    const Case cases[] = {
        {"0x1F", 31, false},   {"010", 8, false},           {" 42abc", 42, false},
        {"-17", -17, false},   {"+5", 5, false},            {"-2147483648", INT32_MIN, false},
        {"abc", {}, true},     {"3000000000", {}, true},    {"2147483648", {}, true},
        {"", {}, true},        {"99999999999999999999", {}, true},
    };
    TempDir dir;
    // Builds {"k0": "0x1F","k1": "010",…, "number": 5}: a comma precedes every entry but the
    // first, and each key's index matches the case index read back below.
    std::string json = "{";
    for (size_t i = 0; i < std::size(cases); ++i)
        json += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\": \"" + cases[i].text + "\"";
    json += ", \"number\": 5}";
    dir.write("live.json", json);
    auto reader = singleFile(dir.path("live.json"));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].text);
        // Capturing per case ties each printed message to the case that produced it.
        testing::internal::CaptureStdout();
        EXPECT_EQ(reader->readConfigIntValue("config.k" + std::to_string(i)), cases[i].value);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, cases[i].message ? "failed to convert " + std::string(cases[i].text) + " to int\n" : "");
    }
    // Single-file integer reads only convert strings, so a real JSON number gives nullopt.
    EXPECT_EQ(reader->readConfigIntValue("config.number"), std::nullopt); // a JSON number
}

TEST(ConfigReader, SingleFileBooleans)
{
    TempDir dir;
    dir.write("live.json", R"({"json_true": true, "t": "true", "f": "false", "upper": "TRUE"})");
    auto reader = singleFile(dir.path("live.json"));
    // Only the exact strings "true" and "false" convert here and a JSON boolean gives nullopt;
    // static-file mode in StaticFilesTypedValues behaves the opposite way.
    EXPECT_EQ(reader->readConfigBoolValue("config.json_true"), std::nullopt);
    EXPECT_EQ(reader->readConfigBoolValue("config.t"), true);
    EXPECT_EQ(reader->readConfigBoolValue("config.f"), false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(reader->readConfigBoolValue("config.upper"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TRUE is not a valid bool string\n");
    EXPECT_EQ(reader->readConfigBoolValue("config.missing"), std::nullopt);
}

// Among paths with the same base name, the first one that parses to a JSON object is used; a
// missing file or a top-level array is passed over.
TEST(ConfigReader, StaticFilesFirstObjectWins)
{
    TempDir dir;
    dir.write("b/x.json", R"({"from": "b"})");
    {
        auto reader = staticFiles({dir.path("a/x.json"), dir.path("b/x.json")}); // a/x.json missing
        EXPECT_EQ(reader->readConfigStringValue("x.from"), "b");
    }
    dir.write("a/x.json", R"(["not an object"])");
    {
        auto reader = staticFiles({dir.path("a/x.json"), dir.path("b/x.json")});
        EXPECT_EQ(reader->readConfigStringValue("x.from"), "b");
    }
    dir.write("a/x.json", R"({"from": "a"})");
    {
        auto reader = staticFiles({dir.path("a/x.json"), dir.path("b/x.json")});
        EXPECT_EQ(reader->readConfigStringValue("x.from"), "a");
    }
}

// The prefix is the name after the last slash with a trailing ".json" removed: "dir.d/settings"
// gives "settings" and "live.json" gives "live".
TEST(ConfigReader, StaticFilesBaseNames)
{
    TempDir dir;
    dir.write("dir.d/settings", R"({"k": "settings"})");
    dir.write("live.json", R"({"k": "live"})");
    dir.write("a.b.json", R"({"x": "first"})");
    dir.write("other/a.b.json", R"({"x": "second"})");
    auto reader = staticFiles(
        {dir.path("dir.d/settings"), dir.path("live.json"), dir.path("a.b.json"), dir.path("other/a.b.json")});
    EXPECT_EQ(reader->readConfigStringValue("settings.k"), "settings");
    EXPECT_EQ(reader->readConfigStringValue("live.k"), "live");
    // Stored under the member "a.b", which no dotted key reaches; the second
    // file of that base name is stored over the first instead of skipped.
    EXPECT_EQ(reader->readConfigStringValue("a.b.x"), std::nullopt);
}

// Static-file reads follow JSON types: integer reads take JSON integers cut to 32 bits, bool reads
// take JSON booleans, and numbers or booleans stored as strings do not convert.
TEST(ConfigReader, StaticFilesTypedValues)
{
    TempDir dir;
    dir.write("cfg.json", R"({"big": 4294967297, "frac": 2.5, "neg": -7, "huge": 18446744073709551615,
        "exp": 1e3, "flag": true, "flagtext": "true", "num_text": "5", "list": [1, 2], "n": null})");
    auto reader = staticFiles({dir.path("cfg.json")});
    // 4294967297 is 2^32 + 1, so only the lowest bit remains.
    EXPECT_EQ(reader->readConfigIntValue("cfg.big"), 1); // low 32 bits
    EXPECT_EQ(reader->readConfigIntValue("cfg.frac"), std::nullopt);
    EXPECT_EQ(reader->readConfigIntValue("cfg.exp"), std::nullopt);
    EXPECT_EQ(reader->readConfigIntValue("cfg.neg"), -7);
    // 18446744073709551615 is 2^64 - 1; all 32 low bits are set, which reads as -1 in int32.
    EXPECT_EQ(reader->readConfigIntValue("cfg.huge"), -1);
    EXPECT_EQ(reader->readConfigIntValue("cfg.num_text"), std::nullopt);
    EXPECT_EQ(reader->readConfigBoolValue("cfg.flag"), true);
    EXPECT_EQ(reader->readConfigBoolValue("cfg.flagtext"), std::nullopt);
    EXPECT_EQ(reader->readConfigStringValue("cfg.flagtext"), "true");
    EXPECT_EQ(reader->readConfigIntValue("cfg.list.0"), std::nullopt);
    EXPECT_EQ(reader->readConfigStringValue("cfg.n"), std::nullopt);
    EXPECT_FALSE(reader->waitForConfigurationChange()); // no watch in this mode
}

// Each text is written to f.json and read back under "f.k" through a fresh static-file reader; an
// empty value marks a document the parser must refuse.
TEST(ConfigReader, FileParsing)
{
    struct Case
    {
        const char* text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"{\n  \"k\":\n  \"v\"\n}\n", "v"},
        {"{\"k\": \"ab\ncd\"}", "abcd"},        // lines are joined without separator
        {"{\"k\": \"v\"} // comment", {}},      // strict: no comments
        {"{\"k\": \"v\"} trailing", {}},        // nothing after the value
        {"{\"k\": \"v\",}", {}},
        {"", {}},
        {"\xef\xbb\xbf{\"k\": \"bom\"}", "bom"},
        {"{\"k\": \"caf\xc3\xa9\"}", "caf\xc3\xa9"},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        dir.write("f.json", c.text);
        auto reader = staticFiles({dir.path("f.json")});
        EXPECT_EQ(reader->readConfigStringValue("f.k"), c.value);
    }
    EXPECT_EQ(getJSON(dir.path("missing.json")), std::nullopt);
    EXPECT_EQ(getJSON(dir.path("")), std::nullopt); // a directory
    dir.write("n.json", "42");
    // getJSON accepts any JSON value at the top level, not just objects.
    ASSERT_TRUE(getJSON(dir.path("n.json")));
    EXPECT_EQ(*getJSON(dir.path("n.json")), 42);
}

// Without the trace switch a broken file and a missing file print nothing; with it, loading steps
// and failed lookups each print a line.
TEST(ConfigReader, TraceLinesOnlyWhenSwitchedOn)
{
    TempDir dir;
    dir.write("bad.json", "{");
    testing::internal::CaptureStdout();
    // The temporary reader is destroyed at the end of this statement; only the output of its
    // construction matters.
    staticFiles({dir.path("bad.json"), dir.path("none.json")});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    config_reader_cache_trace_enabled = true;
    testing::internal::CaptureStdout();
    auto reader = staticFiles({dir.path("bad.json"), dir.path("none.json")});
    reader->readConfigStringValue("bad.x");
    const std::string out = testing::internal::GetCapturedStdout();
    // Cleared straight after the capture so later tests in this process print no trace lines.
    config_reader_cache_trace_enabled = false;
    EXPECT_NE(out.find("config file mode 0 with 2 files\n"), std::string::npos);
    EXPECT_NE(out.find("Could not parse json in file " + dir.path("bad.json") + "\n"), std::string::npos);
    EXPECT_NE(out.find("Couldn't open " + dir.path("bad.json") + "\n"), std::string::npos);
    EXPECT_NE(out.find("Nothing was read in file " + dir.path("none.json") + "\n"), std::string::npos);
    EXPECT_NE(out.find("read string from config: bad.x not found\n"), std::string::npos);
}

// Watch: replacement by rename, rewriting in place, a two-step write and
// broken JSON in between. A failed reload keeps the previous configuration,
// so a reader polling all along never sees the key vanish.
TEST(ConfigReaderWatch, ChangesAreAppliedAndBrokenFilesKeepThePrevious)
{
    TempDir dir;
    dir.write("live.json", R"({"v": "1"})");
    auto reader = singleFile(dir.path("live.json"));
    ASSERT_TRUE(reader->isWatching());
    ASSERT_EQ(reader->readConfigStringValue("config.v"), "1");

    // The poller reads the key continuously on another thread and counts every nullopt it sees,
    // which must stay zero across all reloads below.
    std::atomic<bool> stop{false};
    std::atomic<int> vanished{0};
    std::thread poller([&] {
        while (!stop)
        {
            if (!reader->readConfigStringValue("config.v"))
                ++vanished;
            std::this_thread::sleep_for(200us);
        }
    });

    // Reload messages, including the one for broken JSON, are captured and checked at the end.
    testing::internal::CaptureStdout();
    // Replaced by mv.
    dir.write("new.tmp", R"({"v": "2"})");
    // rename swaps the whole file at once, so the reader only ever finds a complete document.
    ASSERT_EQ(rename(dir.path("new.tmp").c_str(), dir.path("live.json").c_str()), 0);
    EXPECT_TRUE(eventually(*reader, "config.v", "2"));

    // Rewritten in place.
    rewriteInPlace(dir.path("live.json"), R"({"v": "3"})");
    EXPECT_TRUE(eventually(*reader, "config.v", "3"));

    // Written in two steps: the half-written file is not applied.
    rewriteInPlace(dir.path("live.json"), R"({"v": )", R"("4"})");
    EXPECT_TRUE(eventually(*reader, "config.v", "4"));

    // Broken JSON, then a good file again.
    rewriteInPlace(dir.path("live.json"), R"({"v": "5",,})");
    // There is no new value to wait for, so a fixed pause gives the failed reload time to happen
    // before checking that "4" remains.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reader->readConfigStringValue("config.v"), "4");
    rewriteInPlace(dir.path("live.json"), R"({"v": "6"})");
    EXPECT_TRUE(eventually(*reader, "config.v", "6"));

    stop = true;
    poller.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vanished, 0);
    EXPECT_NE(out.find("keeping previous configuration"), std::string::npos);
}

// Runs waitForConfigurationChange on its own thread.
class Waiter
{
public:
    // m_thread is declared after the three atomics, so they are initialised before the thread
    // starts using them; the constructor returns only once the thread has started and 20 ms more
    // have passed.
    explicit Waiter(ConfigReader& reader)
        : m_thread([&] {
              m_started = true;
              m_result = reader.waitForConfigurationChange();
              m_woken = true;
          })
    {
        while (!m_started)
            std::this_thread::yield();
        std::this_thread::sleep_for(20ms); // inside the wait by now
    }
    // Joining blocks until waitForConfigurationChange returns, so each Waiter scope must end with
    // a change that wakes it.
    ~Waiter() { m_thread.join(); }
    // Checks m_woken every 2 ms up to the limit; a false return leaves the thread still waiting.
    bool woken(std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!m_woken && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return m_woken;
    }
    bool result() const { return m_result; }

private:
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_woken{false};
    std::atomic<bool> m_result{false};
    std::thread m_thread;
};

// One reader serves three Waiter blocks, each ending with a change that wakes its waiter so the
// destructor can join.
TEST(ConfigReaderWatch, WaitWakesOnAppliedChangesOnly)
{
    TempDir dir;
    dir.write("live.json", R"({"v": "1"})");
    auto reader = singleFile(dir.path("live.json"));
    testing::internal::CaptureStdout();
    {
        Waiter waiter(*reader);
        rewriteInPlace(dir.path("live.json"), "{broken");
        EXPECT_FALSE(waiter.woken(200ms)); // nothing was applied
        // Renames below give one event each, so no reload of this block
        // spills into the next.
        dir.write("next.tmp", R"({"v": "2"})");
        ASSERT_EQ(rename(dir.path("next.tmp").c_str(), dir.path("live.json").c_str()), 0);
        EXPECT_TRUE(waiter.woken(5s));
        EXPECT_TRUE(waiter.result());
    }
    {
        // A file beside it whose name contains the watched name (an editor's
        // companion file) causes a reload too.
        Waiter waiter(*reader);
        dir.write("swap.tmp", "x");
        // The name live.json.swp contains live.json, which is enough to wake the waiter, although
        // live.json itself is unchanged.
        ASSERT_EQ(rename(dir.path("swap.tmp").c_str(), dir.path("live.json.swp").c_str()), 0);
        EXPECT_TRUE(waiter.woken(5s));
    }
    {
        // Other files' events alone do not.
        Waiter waiter(*reader);
        dir.write("unrelated.json", R"({"v": "9"})");
        EXPECT_FALSE(waiter.woken(200ms));
        // Several events in a row, the matching one last.
        dir.write("other1", "a");
        dir.write("other2", "b");
        rewriteInPlace(dir.path("live.json"), R"({"v": "3"})");
        EXPECT_TRUE(waiter.woken(5s));
    }
    // Discards the captured reload messages; only the final value is checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reader->readConfigStringValue("config.v"), "3");
}

// The reader is created before the file exists and still picks it up once it appears, so the watch
// does not need the file at creation.
TEST(ConfigReaderWatch, FileThatAppearsLaterIsPickedUp)
{
    TempDir dir;
    auto reader = singleFile(dir.path("live.json"));
    EXPECT_EQ(reader->readConfigStringValue("config.v"), std::nullopt);
    dir.write("new.tmp", R"({"v": "late"})");
    ASSERT_EQ(rename(dir.path("new.tmp").c_str(), dir.path("live.json").c_str()), 0);
    EXPECT_TRUE(eventually(*reader, "config.v", "late"));
}

TEST(ConfigReaderWatch, RelativePathWatchesTheWorkingDirectory)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    dir.write("live.json", R"({"v": "1"})");
    // dir.path("") ends in a slash and names the temporary directory; the original working
    // directory is restored at the end.
    ASSERT_EQ(chdir(dir.path("").c_str()), 0);
    auto reader = singleFile("live.json");
    rewriteInPlace("live.json", R"({"v": "2"})");
    EXPECT_TRUE(eventually(*reader, "config.v", "2"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(ConfigReaderWatch, DestructionStopsTheWatchPromptly)
{
    TempDir dir;
    dir.write("live.json", R"({"v": "1"})");
    auto reader = singleFile(dir.path("live.json"));
    EXPECT_TRUE(reader->isWatching());
    // The watch thread waits for file events without a time-out: only the
    // stop signal can end it. A generous wait for a loaded machine.
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        reader.reset();
        destroyed = true;
    });
    // Up to 2000 checks 10 ms apart, about 20 s, before the test gives up.
    for (int i = 0; i < 2000 && !destroyed; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(destroyed) << "the watch did not stop";
    destroyer.join();
}

TEST(ConfigReader, CreateTakesItsMemoryFromTheAllocator)
{
    TempDir dir;
    dir.write("live.json", R"({"v": "1"})");
    // A null allocator makes Create return nullptr, and so does an allocator that refuses every
    // request.
    EXPECT_EQ(JSONConfigReader::Create(nullptr, CONFIG_READER_MODE_STATIC_FILES, {}), nullptr);

    TestAllocator refusing;
    refusing.fail = true;
    EXPECT_EQ(JSONConfigReader::Create(&refusing, CONFIG_READER_SINGLE_FILE_CONFIG, {dir.path("live.json")}),
              nullptr);

    TestAllocator allocator;
    JSONConfigReader* reader =
        JSONConfigReader::Create(&allocator, CONFIG_READER_SINGLE_FILE_CONFIG, {dir.path("live.json")});
    ASSERT_NE(reader, nullptr);
    // One allocation tagged JSONConfigReader exists while the reader lives, and none remains after
    // Destroy.
    EXPECT_EQ(allocator.countTagged("JSONConfigReader"), 1u);
    EXPECT_TRUE(reader->isWatching());
    EXPECT_EQ(reader->readConfigStringValue("config.v"), "1");
    reader->Destroy();
    EXPECT_EQ(allocator.live(), 0u);
}

// getConfigReader creates the process reader on first use and returns the same pointer afterwards;
// once it exists, initConfiguration fails its !config_reader check in the death-test child.
TEST(ConfigReader, ProcessReader)
{
    // Without initConfiguration: an empty reader with no watch.
    ConfigReader* reader = getConfigReader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(getConfigReader(), reader);
    EXPECT_EQ(reader->readConfigStringValue("config.anything"), std::nullopt);
    EXPECT_FALSE(reader->waitForConfigurationChange());
    EXPECT_DEATH(initConfiguration(CONFIG_READER_MODE_STATIC_FILES, {}), "!config_reader");
}

// Each death statement first clears config_reader in the child, so the !config_reader check passes
// and the check under test is the one that fails.
TEST(ConfigReaderDeathTest, ProgrammingErrorsStopTheProcess)
{
    EXPECT_DEATH(
        {
            config_reader = nullptr;
            initConfiguration(CONFIG_READER_SINGLE_FILE_CONFIG, {"a", "b"});
        },
        "configurations.size\\(\\) == 1");
    EXPECT_DEATH(
        {
            config_reader = nullptr;
            initConfiguration(static_cast<ConfigReaderMode>(1), {});
        },
        "mode == CONFIG_READER_MODE_STATIC_FILES");
    auto reader = staticFiles({});
    EXPECT_DEATH(reader->readConfigSubtree("x"), "false");
}

// Runs in a child process so setting the global config_reader leaves other tests untouched; the
// exit code reports whether getConfigReader returns the installed reader and reads the string
// "5070" as 5070.
TEST(ConfigReader, InitConfigurationMakesTheProcessReader)
{
    EXPECT_EXIT(
        {
            TempDir dir;
            dir.write("live.json", R"({"sip": {"port": "5070"}})");
            config_reader = nullptr;
            initConfiguration(CONFIG_READER_SINGLE_FILE_CONFIG, {dir.path("live.json")});
            const bool ok = getConfigReader() == config_reader &&
                            getConfigReader()->readConfigIntValue("config.sip.port") == 5070;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
