/*
 * Extends the served-store fixture with two PAM services that load libpam_qrv.so, one plain and
 * one with `nochecks`. It also seeds one user record whose hash is Secret-12 with salt saltsalt.
 * Tests change `tree`, publish it with `serve()` or `save()`, and open transactions with
 * `start()`.
 */
#pragma once
// A management-shell user store served by the credential cache stand-in,
// and transactions through the real libpam against libpam_qrv.so.

#include "pam/testing/store_test_fixture.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <memory>
#include <string>

#include "zq_test_paths.h"

class PamQrvTest : public pam_testing::ServedStoreTest {
protected:
    void SetUp() override
    {
        pam_testing::ServedStoreTest::SetUp();
        // When the base fixture skipped, no services are written and nothing is seeded.
        if (IsSkipped()) {
            return;
        }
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

    std::unique_ptr<pam_testing::PamTransaction> start(const char* user = "alice", const char* service = "qrv")
    {
        auto t = std::make_unique<pam_testing::PamTransaction>(m_dir, service, user);
        // Expected rather than asserted, so a failed start is reported but the caller still gets
        // the transaction.
        EXPECT_EQ(t->start_result(), PAM_SUCCESS);
        return t;
    }

    // Returns dates in the "2099-Jan-01" form that the store uses, offset from today's local date.
    static std::string day(int offset)
    {
        return boost::gregorian::to_simple_string(boost::gregorian::day_clock::local_day() +
                                                  boost::gregorian::days(offset));
    }

    // The hash of Secret-12 with salt saltsalt, the value expected when a change must leave the
    // store alone.
    std::string m_hash;
};
