#pragma once
// A management-shell user store served by the credential cache stand-in,
// and transactions through the real libpam against libpam_qrv.so.

#include "pam/testing/pam_test_harness.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

class PamQrvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!pam_testing::enter_private_var(why)) {
            GTEST_SKIP() << "no private mount namespace: " << why;
        }
        m_dir = pam_testing::make_temp_dir();
        m_store = m_dir + "/store.json";
        m_audit = m_dir + "/audit.log";
        setenv("CONFSTORE_FILE", m_store.c_str(), 1);
        setenv("AUTHAUDIT_FILE", m_audit.c_str(), 1);
        pam_testing::write_service(m_dir, "qrv", ZQ_BINARY_DIR "/pam/qrv/libpam_qrv.so");
        pam_testing::write_service(m_dir, "qrv-nochecks", ZQ_BINARY_DIR "/pam/qrv/libpam_qrv.so", "nochecks");
        m_hash = pam_testing::openssl_sha256_crypt("Secret-12", "saltsalt");
        // alice: password Secret-12, valid until far ahead.
        tree.put("users.616c696365.password", m_hash);
        tree.put("users.616c696365.salt", "$5$saltsalt");
        tree.put("users.616c696365.uid", "1000");
        tree.put("users.616c696365.reset", "false");
        tree.put("users.616c696365.date", "2099-Jan-01");
        tree.put("users.616c696365.lastchange", "2020-Jan-01");
    }

    void save()
    {
        std::ostringstream json;
        boost::property_tree::write_json(json, tree);
        pam_testing::write_file(m_store, json.str());
    }

    // Saves the tree and starts the daemon (once per test).
    void serve(const std::string& fault = "none")
    {
        save();
        m_daemon = std::make_unique<pam_testing::ChildProcess>(
            ZQ_BINARY_DIR "/platform/credcache_daemon/credcache",
            std::map<std::string, std::string>{{"CONFSTORE_FILE", m_store}, {"CREDCACHE_FAULT", fault}});
        ASSERT_TRUE(m_daemon->ready());
    }

    std::unique_ptr<pam_testing::PamTransaction> start(const char* user = "alice", const char* service = "qrv")
    {
        auto t = std::make_unique<pam_testing::PamTransaction>(m_dir, service, user);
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

    static std::string day(int offset)
    {
        return boost::gregorian::to_simple_string(boost::gregorian::day_clock::local_day() +
                                                  boost::gregorian::days(offset));
    }

    boost::property_tree::ptree tree;
    std::string m_dir;
    std::string m_store;
    std::string m_audit;
    std::string m_hash;
    std::unique_ptr<pam_testing::ChildProcess> m_daemon;
};
