#pragma once
// Fixture shared by the tests of the smaller login modules: a private /var
// with the credential cache stand-in serving a JSON store, the configuration
// store and audit stand-ins on files in a test directory, and PAM
// transactions through the real libpam.

#include "pam/testing/store_test_fixture.h"

#include <ctime>
#include <memory>
#include <string>

class LoginModuleTest : public pam_testing::ServedStoreTest {
protected:
    void SetUp() override
    {
        pam_testing::ServedStoreTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        // alice (users.616c696365) exists with a hash and uid 1000.
        tree.put("users.616c696365.password", "$5$saltsalt$hash");
        tree.put("users.616c696365.uid", "1000");
    }

    // A service file naming the module for every stack, with the given arguments.
    void service(const std::string& name, const std::string& module, const std::string& args = "")
    {
        pam_testing::write_service(m_dir, name, module, args);
    }

    std::unique_ptr<pam_testing::PamTransaction> start(const std::string& service_name, const char* user = "alice")
    {
        auto t = std::make_unique<pam_testing::PamTransaction>(m_dir, service_name, user);
        EXPECT_EQ(t->start_result(), PAM_SUCCESS);
        return t;
    }
};
