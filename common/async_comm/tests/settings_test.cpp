// TLS settings filled from the process's TLS files, and the error line of a
// socket that cannot be made.
#include <gtest/gtest.h>

#include "common/async_comm/tests/comm_test_support.h"
#include "common/logging/tests/capture_logger.h"
#include "common/zq_ssl/zq_ssl.h"

using namespace comm_test;

namespace {

// Checks that populateSSLContextFromZqSsl overwrites the certificate, key and chain files from the
// Ssl paths, clears insert_empty_fragments and sets a fixed cipher list, while version, verify
// mode, CA file and verify host keep what the caller set. A second test opens a connection with
// TLS files that do not exist and expects one line through async_comm_logger and no delegate
// event.
TEST(PopulateSslContext, FillsFilesAndCiphersAndKeepsTheRest)
{
    async_network::SSLContext ssl;
    ssl.min_tls_version = 2;
    ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER;
    ssl.ca_file = "/kept/ca.pem";
    ssl.verify_host = "kept.example";
    ssl.insert_empty_fragments = true;
    // Set only to show that the fill overwrites it.
    ssl.certificate_file = "/replaced";
    async_comm::populateSSLContextFromZqSsl(ssl);

    // Ssl may give a null path, which is expected to become an empty string.
    auto text = [](const char* path) { return std::string(path != nullptr ? path : ""); };
    EXPECT_EQ(ssl.certificate_file, text(Ssl::crt_path()));
    EXPECT_EQ(ssl.private_key_file, text(Ssl::key_path()));
    EXPECT_EQ(ssl.chain_file, text(Ssl::ca_bundle_path()));
    // Set true above, so the fill forces it back to false.
    EXPECT_FALSE(ssl.insert_empty_fragments);
    EXPECT_EQ(ssl.cipher_list, "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                               "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH");
    EXPECT_EQ(ssl.min_tls_version, 2u);
    EXPECT_EQ(ssl.verify_mode, async_network::SSL_VERIFY_MODE_PEER);
    EXPECT_EQ(ssl.ca_file, "/kept/ca.pem");
    EXPECT_EQ(ssl.verify_host, "kept.example");
}

TEST(StartSocket, ASocketThatCannotBeMadeIsLoggedAndTheDelegateHearsNothing)
{
    environment();
    ServiceThread loop;
    auto logger = std::make_shared<CaptureLogger>();
    // The logger is global; it is detached right after the open so it records only this call.
    async_comm::async_comm_logger = logger;
    auto delegate = std::make_shared<StreamDelegate>();
    async_network::SSLContext ssl;
    ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER;
    ssl.ca_file = "/nonexistent/ca.pem";
    ssl.certificate_file = "/nonexistent/cert.pem";
    ConnectionPtr connection;
    ASSERT_TRUE(on_loop(loop.service, [&]() {
        // A connection object still comes back even though its socket could not be made.
        connection = async_comm::client::openConnection(loop.service, delegate, "127.0.0.1", free_port(), &ssl);
        return bool(connection);
    }));
    async_comm::async_comm_logger.reset();
    // The line lists the context as set above; fields nobody set print empty.
    EXPECT_EQ(logger->lines(),
              std::vector<std::string>{"async_comm::startSocket: creation of socket failed! (ctx: version=0 mode=1 "
                                       "verify_file=/nonexistent/ca.pem certificate_file=/nonexistent/cert.pem "
                                       "certificate_chain_file= private_key_file= fullchain_file=)"});
    // A short wait so that a late failure callback would show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(delegate->events.events().empty());
    on_loop(loop.service, [&]() {
        connection.reset();
        return true;
    });
}

} // namespace
