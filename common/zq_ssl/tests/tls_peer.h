// Loopback TLS peers for handshake tests: openssl s_server as the server,
// a blocking client connection made with the module's own contexts.
#pragma once

#include <openssl/ssl.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq_ssl_test
{
class TestServer
{
public:
    // openssl s_server with the PKI's "<name>-chain.pem" and "<name>.key".
    explicit TestServer(const std::string& name, const std::vector<std::string>& extra = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// A client handshake on the context against 127.0.0.1:port; true when it
// completed.
bool clientHandshake(SSL_CTX* context, uint16_t port, const char* server_name = nullptr);
// A context trusting the PKI's root file.
SSL_CTX* contextTrustingRoot(long flags, const char* host = nullptr, int purpose = 0);
} // namespace zq_ssl_test
