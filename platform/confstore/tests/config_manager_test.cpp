/*
 * Tests config::Manager against a temporary JSON store named through CONFSTORE_FILE: dotted-path
 * reads and writes, increment, commit-only storage in transactions, raised errors, and a
 * set-user-id copy that ignores the variable. Each fixture test starts from the same small
 * document in a fresh directory, which TearDown removes. on_disk parses the file directly, so
 * assertions see what was stored rather than the manager's in-memory tree.
 */
#include "platform/confstore/config_manager.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/testing/setuid_copy_test.h"

namespace {

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/confstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir + "/store.json";
        // The path is read when a Manager is constructed, so the variable must be set first.
        setenv("CONFSTORE_FILE", m_file.c_str(), 1);
        std::ofstream(m_file) << R"({"users":{"61":{"uid":"5","failed_logins":"2"}}})";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    boost::property_tree::ptree on_disk()
    {
        std::ifstream in(m_file);
        boost::property_tree::ptree t;
        boost::property_tree::read_json(in, t);
        return t;
    }

    std::string m_dir;
    std::string m_file;
};

TEST_F(ConfigManagerTest, ReadsAndWritesByDottedPath)
{
    config::Manager m(true);
    EXPECT_EQ(m.get_subtree("users.61").get<std::string>("uid"), "5");
    EXPECT_FALSE(m.get_subtree_optional("users.62"));
    EXPECT_THROW(m.get_subtree("users.62"), std::runtime_error);

    m.put_string("users.61.last_login", "Last login x");
    // The seeded "2" becomes "3".
    m.increment("users.61.failed_logins");
    m.increment("users.61.lock_count");  // missing counts as 0
    boost::property_tree::ptree record;
    record.put("password", "h");
    m.put_subtree("users.62", record);

    const auto t = on_disk();
    EXPECT_EQ(t.get<std::string>("users.61.last_login"), "Last login x");
    EXPECT_EQ(t.get<std::string>("users.61.failed_logins"), "3");
    EXPECT_EQ(t.get<std::string>("users.61.lock_count"), "1");
    EXPECT_EQ(t.get<std::string>("users.62.password"), "h");
    EXPECT_EQ(config::string_cast(42L), "42");
}

TEST_F(ConfigManagerTest, TransactionStoresAtCommitOnly)
{
    {
        config::Manager m(true);
        m.begin_transaction();
        m.put_string("users.61.uid", "9");
        // The read sees the uncommitted write while the file still holds "5".
        EXPECT_EQ(m.get_subtree("users.61").get<std::string>("uid"), "9");
        EXPECT_EQ(on_disk().get<std::string>("users.61.uid"), "5");
        m.commit_transaction();
    }
    EXPECT_EQ(on_disk().get<std::string>("users.61.uid"), "9");
    {
        config::Manager m(true);
        m.begin_transaction();
        m.put_string("users.61.uid", "10");
    }  // destroyed uncommitted: dropped
    EXPECT_EQ(on_disk().get<std::string>("users.61.uid"), "9");
}

TEST_F(ConfigManagerTest, ErrorsAreRaisedWithADescription)
{
    config::Manager m(true);
    // "two" is not an integer, so the increment raises and the file keeps "two".
    m.put_string("users.61.failed_logins", "two");
    EXPECT_THROW(m.increment("users.61.failed_logins"), std::runtime_error);
    // The file is overwritten behind the manager's back; the next read reloads it and fails to
    // parse.
    std::ofstream(m_file) << "{ broken";
    EXPECT_THROW(m.get_subtree_optional("users"), std::runtime_error);
    // No transaction was begun, so commit raises.
    EXPECT_THROW(m.commit_transaction(), std::runtime_error);
}

// Runs inside a set-user-id-root copy of this program started by nobody (see
// below): the file setting must be ignored, so the store is looked for at its
// fixed place, here an empty private /var.
TEST(ConfigManagerSetuid, Child)
{
    const char* file = std::getenv("CONFSTORE_SETUID_CHILD");
    if (file == nullptr) {
        GTEST_SKIP() << "run by IgnoresTheFileSettingInSetUserIdPrograms";
    }
    ASSERT_NO_FATAL_FAILURE(platform_testing::enter_setuid_child_sandbox());
    setenv("CONFSTORE_FILE", file, 1);
    // The fixed store directory is absent in the empty private /var, so the lock file cannot be
    // created and the constructor raises.
    EXPECT_THROW(config::Manager m(true), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(std::string(file) + ".lock"));
}

TEST(ConfigManagerSetuid, IgnoresTheFileSettingInSetUserIdPrograms)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a set-user-id copy";
    }
    // Runs the Child test in a set-user-id copy, passing the store file name through
    // CONFSTORE_SETUID_CHILD.
    platform_testing::run_setuid_copy("confstore", "ConfigManagerSetuid.Child", "CONFSTORE_SETUID_CHILD",
                                      "store.json");
}

}  // namespace
