// Media configuration file syntax, its place in the debug directory, the
// dump-file names, the safe debug-file rule and thread placement.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "media/media_common/misc/zq_cpu_placement.h"
#include "media/media_common/tests/test_support.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"

namespace {

// Runs the key lookup on an in-memory string, so no case needs a file on disk. fmemopen takes a
// non-const buffer, hence the cast, but the "r" mode only reads it.
bool find_in(const char* content, const char* key, char* value, int size)
{
    FILE* f = fmemopen(const_cast<char*>(content), strlen(content), "r");
    const bool found = zq_configfile_detail::find_value(f, key, value, size);
    fclose(f);
    return found;
}

// Collects the whole standard output of a shell command. An empty string comes back when popen
// fails, so the searches made on the result simply fail.
std::string run_command(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p) != nullptr)
        out += buffer;
    pclose(p);
    return out;
}

} // namespace

TEST(ConfigFileSyntax, ValueTable)
{
    struct Case
    {
        const char* content;
        const char* key;
        bool found;
        const char* value;
    };
    // The cases pin down the line rules. A key matches only at the start of a line and only with
    // the same case, so commented or prefixed lines are skipped. The first match wins. Spaces
    // around '=' and a trailing "\r" are dropped but trailing spaces stay. An empty value still
    // counts as found, and a last line without a newline is still read.
    const Case cases[] = {
        {"#graph=1\nmygraph = 3\n", "graph", true, "3"},
        {"graph=1\ngraph=2\n", "graph", true, "1"},
        {"graph\n", "graph", false, ""},
        {"x=1 graph\n", "graph", false, ""},
        {"graph =   a b  \r\n", "graph", true, "a b  "},
        {"graph=\n", "graph", true, ""},
        {"Graph=1\n", "graph", false, ""},
        {"graph=last", "graph", true, "last"},
        {"", "graph", false, ""},
    };
    for (const Case& c : cases) {
        // Starts empty, so a found empty value and a miss look the same in the buffer; only the
        // returned flag tells them apart.
        char value[64] = "";
        EXPECT_EQ(find_in(c.content, c.key, value, sizeof(value)), c.found) << c.content;
        if (c.found)
            EXPECT_STREQ(value, c.value) << c.content;
    }
}

TEST(ConfigFileSyntax, BoolWords)
{
    struct Case
    {
        const char* text;
        bool recognised;
        bool value;
    };
    // Only these eight exact lowercase words are recognised; a trailing space, a capital letter or
    // any other number is rejected.
    const Case cases[] = {{"true", true, true},   {"on", true, true},    {"1", true, true},   {"yes", true, true},
                          {"false", true, false}, {"off", true, false},  {"0", true, false},  {"no", true, false},
                          {"yes ", false, false}, {"Yes", false, false}, {"2", false, false}, {"", false, false}};
    for (const Case& c : cases) {
        // Preset to the opposite of the expected value, so a successful parse must visibly change
        // it and a rejected word must leave it as it was.
        bool out = !c.value;
        const bool preset = out;
        EXPECT_EQ(zq_configfile_detail::parse_bool(c.text, &out), c.recognised) << c.text;
        EXPECT_EQ(out, c.recognised ? c.value : preset) << c.text;
    }
}

TEST(Fresh, ConfigFileInDebugDirectory)
{
    if (!in_fresh("ConfigFileInDebugDirectory"))
        GTEST_SKIP();
    const std::string dir = getenv("ZQ_TEST_DIR");
    // The trailing slash matters, because the config path is the debug path, the company name and
    // "config.txt" joined directly, as the path check below shows.
    media_set_debug_file_path((dir + "/").c_str());
    media_set_company_name("Acme");
    char company[8];
    media_get_company_name(company, sizeof(company));
    EXPECT_STREQ(company, "Acme");
    write_text_file(dir + "/Acmeconfig.txt",
                    "# comment graph=1\n"
                    "graph = big graph\n"
                    "lipsync_disable = yes \n"
                    "overlay_server_name=on\n"
                    "number=12345678901234567890\n"
                    "audiodec=true\n"
                    "dump=1\n");
    EXPECT_EQ(std::string(zq_configfile_path()), dir + "/Acmeconfig.txt");

    char text[64];
    EXPECT_TRUE(zq_configfile_get_string_parameter("graph", text, sizeof(text)));
    EXPECT_STREQ(text, "big graph");
    char tiny[4];
    // A four-byte buffer keeps three characters and the terminator, so "big graph" is cut to "big"
    // and the call still reports success.
    EXPECT_TRUE(zq_configfile_get_string_parameter("graph", tiny, sizeof(tiny)));
    EXPECT_STREQ(tiny, "big");
    EXPECT_FALSE(zq_configfile_get_string_parameter("graph", nullptr, 4));
    strcpy(text, "stale");
    // A missing key reports failure and also clears the buffer to an empty string.
    EXPECT_FALSE(zq_configfile_get_string_parameter("absent", text, sizeof(text)));
    EXPECT_STREQ(text, "");

    bool flag = true;
    // The stored value is "yes " with its trailing space, which the bool parser rejects, so the
    // call fails and leaves the flag untouched.
    EXPECT_FALSE(zq_configfile_get_bool_parameter("lipsync_disable", &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(zq_configfile_get_bool_parameter("overlay_server_name", &flag));
    EXPECT_TRUE(flag);
    int32_t number = 0;
    EXPECT_TRUE(zq_configfile_get_int_parameter("number", &number));
    // The expected value means only the first fifteen digits are read and then wrapped to 32 bits:
    // 123456789012345 modulo 2^32 is 2249056121, which as int32_t is -2045911175.
    EXPECT_EQ(number, int32_t(uint32_t(uint64_t(123456789012345LL))));
    int32_t untouched = 5;
    EXPECT_FALSE(zq_configfile_get_int_parameter("absent", &untouched));
    EXPECT_EQ(untouched, 5);

    // Dump names: debug path + "zq_trace_" + the time with every non-alphanumeric
    // character replaced by '_' + '_' + key.
    const std::string prefix = zq_configfile_dump_prefix();
    // rfind starting at position 0 works as a starts-with test.
    ASSERT_EQ(prefix.rfind(dir + "/zq_trace_", 0), 0u) << prefix;
    // Only the part after the directory is checked, since the directory itself may contain other
    // characters.
    for (size_t i = dir.size() + 1; i < prefix.size(); i++)
        ASSERT_TRUE(isalnum(static_cast<unsigned char>(prefix[i])) || prefix[i] == '_') << prefix;
    char name[512];
    const int n = zq_configfile_get_file_prefix("audiodec", name, sizeof(name));
    EXPECT_EQ(std::string(name), prefix + "audiodec");
    // The return value is the length written: the prefix plus the eight characters of "audiodec".
    EXPECT_EQ(size_t(n), prefix.size() + 8);
    // A key whose value is not a recognised true word gives length 0.
    EXPECT_EQ(zq_configfile_get_file_prefix("lipsync_disable", name, sizeof(name)), 0);

    // A dump file opens only for a key set to true. It is named prefix plus key and created with
    // owner-only permissions 0600.
    FILE* f = zq_configfile_debug_open("dump");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat((prefix + "dump").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zq_configfile_debug_open("graph"), nullptr);

    // A planted link is not followed.
    const std::string target = dir + "/target";
    write_text_file(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    // Creating through a symbolic link fails instead of writing to the link's target, which keeps
    // its text.
    EXPECT_EQ(zq_media_debug_file_create((dir + "/link").c_str(), false), nullptr);
    EXPECT_EQ(read_text_file(target), "keep");
    // Supplied names: base names only, never over an existing file.
    FILE* supplied = zq_media_debug_file_create_supplied("capture.rtp");
    ASSERT_NE(supplied, nullptr);
    fclose(supplied);
    // The second call fails because the name already exists; supplied names never overwrite a
    // file.
    EXPECT_EQ(zq_media_debug_file_create_supplied("capture.rtp"), nullptr);
    EXPECT_EQ(zq_media_debug_file_create_supplied("../escape"), nullptr);
    EXPECT_EQ(zq_media_debug_file_create_supplied("sub/name"), nullptr);
    EXPECT_EQ(zq_media_debug_file_create_supplied(""), nullptr);
    struct stat cst;
    // The first supplied file lands in the debug directory under its own name.
    EXPECT_EQ(stat((dir + "/capture.rtp").c_str(), &cst), 0);
}

TEST(ConfigFile, ReadsFromTheDebugDirectory)
{
    const std::string dir = make_temp_dir();
    // Runs the Fresh test above in a separate process, with the temporary directory passed in its
    // environment, so the debug path and company name it sets stay out of this process.
    const ChildResult r = run_fresh("ConfigFileInDebugDirectory", {"ZQ_TEST_DIR=" + dir});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.output;
    // The child must also have printed the dump-prefix notice naming the new directory.
    EXPECT_NE(r.output.find("configfile debug: name is " + dir + "/zq_trace_"), std::string::npos) << r.output;
    remove_tree(dir);
}

TEST(Fresh, NoConfigFile)
{
    if (!in_fresh("NoConfigFile"))
        GTEST_SKIP();
    // The working directory is empty: every read fails, strings come back empty.
    EXPECT_EQ(std::string(zq_configfile_path()), "Orvelconfig.txt");
    char text[8] = "x";
    EXPECT_FALSE(zq_configfile_get_string_parameter("graph", text, sizeof(text)));
    EXPECT_STREQ(text, "");
    bool b = true;
    EXPECT_FALSE(zq_configfile_get_bool_parameter("graph", &b));
    int32_t i = 3;
    EXPECT_FALSE(zq_configfile_get_int_parameter("graph", &i));
    EXPECT_EQ(i, 3);
    EXPECT_EQ(zq_configfile_debug_open("graph"), nullptr);
}

TEST(ConfigFile, MissingFileReadsNothing)
{
    const std::string dir = make_temp_dir();
    // The third argument makes the empty temporary directory the child's working directory, so no
    // config file can be found.
    const ChildResult r = run_fresh("NoConfigFile", {}, dir);
    EXPECT_EQ(r.code, 0) << r.output;
    remove_tree(dir);
}

TEST(ThreadPlacement, AffinityAndRealTime)
{
    // Affinity is set to CPU 3 below, which exists only when at least four CPUs are online.
    if (sysconf(_SC_NPROCESSORS_ONLN) < 4)
        GTEST_SKIP() << "needs CPU 3";
    struct Result
    {
        bool affinity = false;
        bool real_time = false;
        // Starts true, so a false value proves the call really ran and refused.
        bool bad_affinity = true;
        pid_t tid = 0;
        std::string taskset;
        std::string chrt;
    } result;
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer that pthread_create needs.
    // The placement calls act on the calling thread, so they run in a new thread rather than the
    // test thread.
    pthread_create(
        &thread, nullptr,
        [](void* arg) -> void* {
            Result* r = static_cast<Result*>(arg);
            // taskset and chrt need the kernel thread id to address this one thread.
            r->tid = pid_t(syscall(SYS_gettid));
            // A CPU number far beyond the machine's range must be refused.
            r->bad_affinity = zq_cpu_set_current_thread_affinity(5000);
            r->affinity = zq_cpu_set_current_thread_affinity(3);
            r->real_time = zq_cpu_set_current_thread_real_time();
            r->taskset = run_command("taskset -cp " + std::to_string(r->tid) + " 2>&1");
            r->chrt = run_command("chrt -p " + std::to_string(r->tid) + " 2>&1");
            return nullptr;
        },
        &result);
    pthread_join(thread, nullptr);
    EXPECT_FALSE(result.bad_affinity);
    ASSERT_TRUE(result.affinity);
    EXPECT_NE(result.taskset.find("current affinity list: 3\n"), std::string::npos) << result.taskset;
    // A real-time policy needs privileges the environment may lack. Affinity has already been
    // checked by this point, so the skip loses only the scheduling checks.
    if (!result.real_time)
        GTEST_SKIP() << "real-time priority not permitted here; affinity checked";
    EXPECT_NE(result.chrt.find("scheduling policy: SCHED_FIFO"), std::string::npos) << result.chrt;
    EXPECT_NE(result.chrt.find("scheduling priority: 99"), std::string::npos) << result.chrt;
    // Both NUMA calls are expected to report no NUMA support.
    EXPECT_FALSE(zq_cpu_set_numa());
    EXPECT_FALSE(zq_numa_is_available());
}
