/*
 * Tests how a requested recording name becomes file locations. parseRecordingPath accepts names
 * made of a kind, a hyphenated GUID and a stamp of fourteen digits with a signed four-digit
 * offset, optionally after a tenants part. configureRecordingPath maps the captured pieces to a
 * sub-directory under a root, creates it and fills RecordingPaths with the .mp4, .temp and .log
 * paths. It refuses existing recordings unless overwrite is set, can fall back to a default path
 * built from a given clock, and reports a root that is missing, a file, or mounted read-only. Each
 * fixture test gets its own temporary root and a capturing logger.
 */
#include "apps/quenda/cmgr/recording_path.h"

#include "common/logging/tests/capture_logger.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace Quenda::Cmgr;

namespace {

const std::string kGuid = "6f1c2b3a-0d4e-4f5a-9b8c-7d6e5f4a3b2c";
const std::string kTenant = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kStamp = "20261214005300+0100";

class RecordingPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/recording_path_XXXXXX";
        // mkdtemp fills in the X characters of pattern in place, so the buffer holds the
        // directory's name afterwards.
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
    }
    void TearDown() override
    {
        std::error_code error;
        // The error_code overload keeps cleanup from throwing if the root is already gone or
        // partly unreadable.
        fs::remove_all(m_root, error);
    }
    // now supplies the clock for the default path; allowDefault lets a name that does not match
    // fall back to it instead of being refused.
    bool configure(const std::string& path, bool overwrite = false, bool allowDefault = false, std::time_t now = 0)
    {
        return configureRecordingPath(&m_logger, "call 7:", m_root, path, overwrite, allowDefault, &m_paths, now);
    }

    fs::path m_root;
    CaptureLogger m_logger;
    RecordingPaths m_paths;
};

struct ParseCase
{
    const char* label;
    std::string path;
    bool accepted;
    std::string tenant;
    std::string kind;
    std::string identifier;
};

}  // namespace

// A rejected name is always logged with the same line ending in "submatches 0". Accepted names log
// nothing.
TEST(RecordingPathParse, PatternTable)
{
    const std::string upper = "6F1C2B3A-0D4E-4F5A-9B8C-7D6E5F4A3B2C";
    const ParseCase cases[] = {
        {"spaces", "spaces_" + kGuid + "_" + kStamp, true, "", "spaces", kGuid},
        {"tenant", "tenants_" + kTenant + "_spaces_" + kGuid + "_" + kStamp, true, kTenant, "spaces", kGuid},
        {"forwardedCalls", "forwardedCalls_" + kGuid + "_20261214005300-0500", true, "", "forwardedCalls", kGuid},
        {"upper-case hex", "tenants_" + upper + "_spaces_" + upper + "_" + kStamp, true, upper, "spaces", upper},
        {"kind space", "space_" + kGuid + "_" + kStamp, false, "", "", ""},
        {"kind Spaces", "Spaces_" + kGuid + "_" + kStamp, false, "", "", ""},
        {"GUID without hyphens", "spaces_6f1c2b3a0d4e4f5a9b8c7d6e5f4a3b2c_" + kStamp, false, "", "", ""},
        {"13 digits", "spaces_" + kGuid + "_2026121400530+0100", false, "", "", ""},
        {"no sign", "spaces_" + kGuid + "_202612140053000100", false, "", "", ""},
        {"character before", "xspaces_" + kGuid + "_" + kStamp, false, "", "", ""},
        {"character after", "spaces_" + kGuid + "_" + kStamp + "x", false, "", "", ""},
        {"path climbing", "../spaces_" + kGuid + "_" + kStamp, false, "", "", ""},
        {"slash inside", "spaces_" + kGuid + "_" + kStamp + "/../../etc", false, "", "", ""},
        {"newline after", "spaces_" + kGuid + "_" + kStamp + "\n", false, "", "", ""},
        {"empty", "", false, "", "", ""},
    };
    for (const auto& c : cases)
    {
        CaptureLogger logger;
        RecordingPathParts parts = parseRecordingPath(&logger, "call 1:", c.path);
        EXPECT_EQ(c.accepted, parts.success) << c.label;
        if (c.accepted)
        {
            EXPECT_EQ(c.tenant, parts.tenant) << c.label;
            EXPECT_EQ(c.kind, parts.kind) << c.label;
            EXPECT_EQ(c.identifier, parts.identifier) << c.label;
            EXPECT_EQ(0u, logger.size()) << c.label;
        }
        else
        {
            EXPECT_TRUE(logger.contains("call 1: incoming recording path \"" + c.path +
                                        "\" did not match expected format, submatches 0"))
                << c.label;
        }
    }
}

TEST_F(RecordingPathTest, LocationsFromTheCapturedPieces)
{
    struct
    {
        std::string path;
        fs::path sub;
    } cases[] = {
        {"spaces_" + kGuid + "_" + kStamp, m_root / "spaces" / kGuid},
        {"tenants_" + kTenant + "_spaces_" + kGuid + "_" + kStamp, m_root / "tenants" / kTenant / "spaces" / kGuid},
        {"forwardedCalls_" + kGuid + "_" + kStamp, m_root / "forwardedCalls" / kGuid},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(configure(c.path)) << c.path;
        // The file name is the stamp with an extension; the tenant, when present, adds its own two
        // directory levels above the kind.
        EXPECT_EQ(c.sub / (kStamp + ".mp4"), m_paths.finalPath);
        EXPECT_EQ(c.sub / (kStamp + ".temp"), m_paths.temporaryPath);
        EXPECT_EQ(c.sub / (kStamp + ".log"), m_paths.logPath);
        // The sub-directory must really exist after configure, and its creation is logged.
        EXPECT_TRUE(fs::is_directory(c.sub));
        EXPECT_TRUE(m_logger.contains("call 7: creating new recording sub-directory \"" + c.sub.string() + "\""));
        EXPECT_TRUE(m_logger.contains("call 7: recording will be available at " + m_paths.finalPath.string()));
    }
}

TEST_F(RecordingPathTest, RefusedPathsCreateNothing)
{
    EXPECT_FALSE(configure("../../spaces_" + kGuid + "_" + kStamp));
    EXPECT_FALSE(configure("spaces_" + kGuid + "_" + kStamp + "/x"));
    // A refused name must not create anything under the root.
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(RecordingPathTest, DefaultPathFromAFixedClock)
{
    // Fixing TZ makes the formatted offset +0000 whatever the host's zone, and it is unset again
    // at the end.
    ASSERT_EQ(0, setenv("TZ", "UTC", 1));
    tzset();
    // 2023-11-14 22:13:20 UTC: year, day, month, hour, minute, second.
    ASSERT_TRUE(configure("not a recording path", false, true, 1700000000));
    fs::path sub = m_root / "spaces" / "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(sub / "20231411221320+0000.mp4", m_paths.finalPath);
    EXPECT_TRUE(m_logger.contains("call 7: using default recording path with current time 20231411221320+0000"));
    EXPECT_TRUE(m_logger.contains("did not match expected format"));
    unsetenv("TZ");
    tzset();
}

TEST_F(RecordingPathTest, ExistingRecordingAndOverwrite)
{
    std::string path = "spaces_" + kGuid + "_" + kStamp;
    ASSERT_TRUE(configure(path));
    std::ofstream(m_paths.finalPath) << "old";
    std::ofstream(m_paths.logPath) << "log";

    // Without overwrite, an existing .mp4 makes configure fail.
    EXPECT_FALSE(configure(path, false));
    EXPECT_TRUE(m_logger.contains("call 7: recording \"" + m_paths.finalPath.string() + "\" already exists"));
    EXPECT_FALSE(m_logger.contains("overwriting"));

    // With overwrite, the recording is replaced and the existing log file is appended to rather
    // than truncated.
    EXPECT_TRUE(configure(path, true));
    EXPECT_TRUE(m_logger.contains("call 7: recording \"" + m_paths.finalPath.string() +
                                  "\" already exists, overwriting"));
    EXPECT_TRUE(m_logger.contains("call 7: recording log file \"" + m_paths.logPath.string() +
                                  "\" already exists, appending"));
}

TEST_F(RecordingPathTest, MissingDirectoryAndFileInPlaceOfIt)
{
    std::string path = "spaces_" + kGuid + "_" + kStamp;
    // A root that does not exist is refused before any sub-directory is attempted.
    EXPECT_FALSE(configureRecordingPath(&m_logger, "call 7:", m_root / "absent", path, false, false, &m_paths, 0));
    EXPECT_TRUE(m_logger.contains("call 7: recording directory \"" + (m_root / "absent").string() +
                                  "\" does not exist"));

    // A regular file passes the existence check and fails when the
    // sub-directory cannot be made.
    fs::path file = m_root / "file";
    std::ofstream(file) << "x";
    // A file in place of the root passes the existence check and only fails when the sub-directory
    // is created under it.
    EXPECT_FALSE(configureRecordingPath(&m_logger, "call 7:", file, path, false, false, &m_paths, 0));
    EXPECT_TRUE(m_logger.contains("call 7: failed to create new recording dir \"" +
                                  (file / "spaces" / kGuid).string() + "\", msg \""));
}

TEST_F(RecordingPathTest, ReadOnlyBindMountIsRefused)
{
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    std::string root = m_root.string();
    std::string path = "spaces_" + kGuid + "_" + kStamp;
    pid_t pid = fork();
    if (pid == 0)
    {
        // The child gets its own mount namespace and makes all mounts private, so the read-only
        // bind of the root onto itself never reaches the parent. Exit code 77 means this setup was
        // not possible here.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
        CaptureLogger logger;
        RecordingPaths paths;
        // Results are reported through exit codes, since gtest assertions in the forked child
        // would not reach the parent's report.
        if (configureRecordingPath(&logger, "call 7:", root, path, false, false, &paths, 0))
            _exit(1);
        if (!logger.contains("call 7: no write permissions for creating directory 'spaces/" + kGuid + "' on NFS"))
            _exit(2);
        // The refused attempt must leave the root empty.
        _exit(fs::is_empty(root) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 means no private namespace could be made, so the test is skipped rather than failed.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}
