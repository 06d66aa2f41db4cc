#pragma once
// Fixtures for tests against the credential cache stand-in, inside the private /var.

#include "pam/testing/pam_test_harness.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "zq_test_paths.h"

namespace pam_testing {

// A test directory with the path of its JSON store. Skipped without a private
// mount namespace: a derived SetUp returns when IsSkipped().
class PrivateStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enter_private_var(why)) {
            GTEST_SKIP() << "no private mount namespace: " << why;
        }
        m_dir = make_temp_dir();
        m_store = m_dir + "/store.json";
    }

    std::string m_dir;
    std::string m_store;
};

// The store as a property tree, served by the stand-in daemon; the configuration
// store and audit stand-ins point at files in the test directory.
class ServedStoreTest : public PrivateStoreTest {
protected:
    void SetUp() override
    {
        PrivateStoreTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_audit = m_dir + "/audit.log";
        setenv("CONFSTORE_FILE", m_store.c_str(), 1);
        setenv("AUTHAUDIT_FILE", m_audit.c_str(), 1);
    }

    void save()
    {
        std::ostringstream json;
        boost::property_tree::write_json(json, tree);
        write_file(m_store, json.str());
    }

    // Saves the tree and starts the daemon; later saves are seen at once,
    // since the stand-in reads the store on every request.
    void serve(const std::string& fault = "none")
    {
        save();
        m_daemon = std::make_unique<ChildProcess>(
            ZQ_BINARY_DIR "/platform/credcache_daemon/credcache",
            std::map<std::string, std::string>{{"CONFSTORE_FILE", m_store}, {"CREDCACHE_FAULT", fault}});
        ASSERT_TRUE(m_daemon->ready());
    }

    boost::property_tree::ptree stored()
    {
        std::istringstream json(read_file(m_store));
        boost::property_tree::ptree t;
        boost::property_tree::read_json(json, t);
        return t;
    }

    boost::property_tree::ptree tree;
    std::string m_audit;
    std::unique_ptr<ChildProcess> m_daemon;
};

}  // namespace pam_testing
