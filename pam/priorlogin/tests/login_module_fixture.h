#pragma once
// Fixture shared by the tests of the smaller login modules: a private /var
// with the credential cache stand-in serving a JSON store, the configuration
// store and audit stand-ins on files in a test directory, and PAM
// transactions through the real libpam.

#include "pam/testing/pam_test_harness.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>

class LoginModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!pam_testing::enter_private_var(why)) {
            GTEST_SKIP() << "no private mount namespace: " << why;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        m_dir = pam_testing::make_temp_dir();
        m_store = m_dir + "/store.json";
        m_audit = m_dir + "/audit.log";
        setenv("CONFSTORE_FILE", m_store.c_str(), 1);
        setenv("AUTHAUDIT_FILE", m_audit.c_str(), 1);
        // alice (users.616c696365) exists with a hash and uid 1000.
        tree.put("users.616c696365.password", "$5$saltsalt$hash");
        tree.put("users.616c696365.uid", "1000");
    }

    // A service file naming the module for every stack, with the given arguments.
    void service(const std::string& name, const std::string& module, const std::string& args = "")
    {
        pam_testing::write_service(m_dir, name, module, args);
    }

    void save()
    {
        std::ostringstream json;
        boost::property_tree::write_json(json, tree);
        pam_testing::write_file(m_store, json.str());
    }

    // Saves the tree and starts the daemon; later saves are seen at once,
    // since the stand-in reads the store on every request.
    void serve(const std::string& fault = "none")
    {
        save();
        m_daemon = std::make_unique<pam_testing::ChildProcess>(
            ZQ_BINARY_DIR "/platform/credcache_daemon/credcache",
            std::map<std::string, std::string>{{"CONFSTORE_FILE", m_store}, {"CREDCACHE_FAULT", fault}});
        ASSERT_TRUE(m_daemon->ready());
    }

    std::unique_ptr<pam_testing::PamTransaction> start(const std::string& service_name, const char* user = "alice")
    {
        auto t = std::make_unique<pam_testing::PamTransaction>(m_dir, service_name, user);
        EXPECT_EQ(t->start_result(), PAM_SUCCESS);
        return t;
    }

    boost::property_tree::ptree stored()
    {
        std::istringstream json(pam_testing::read_file(m_store));
        boost::property_tree::ptree t;
        boost::property_tree::read_json(json, t);
        return t;
    }

    boost::property_tree::ptree tree;
    std::string m_dir;
    std::string m_store;
    std::string m_audit;
    std::unique_ptr<pam_testing::ChildProcess> m_daemon;
};
