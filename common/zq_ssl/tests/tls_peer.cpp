/*
 * Starts openssl s_server for a PKI leaf on a fresh loopback port and stops it when the object is
 * destroyed. clientHandshake drives one blocking handshake through the module's Ssl::createSsl
 * against such a server. contextTrustingRoot builds the client context with Ssl::set_verify over
 * the PKI's root file.
 */
#include "tls_peer.h"

#include "test_pki.h"
#include "test_processes.h"

#include "common/zq_ssl/zq_ssl.h"

#include <openssl/err.h>

#include <unistd.h>

#include <cstring>

namespace zq_ssl_test
{
TestServer::TestServer(const std::string& name, const std::vector<std::string>& extra)
{
    const Pki& p = pki();
    m_port = freeLoopbackPort();
    std::vector<std::string> arguments = {"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(m_port),
                                          "-cert", p.path(name + ".pem"), "-key", p.path(name + ".key")};
    // Every leaf except selfsigned also sends the intermediate, so the client can chain it to the
    // root.
    if (name != "selfsigned")
        arguments.insert(arguments.end(), {"-cert_chain", p.path("int.pem")});
    // Extra arguments, such as -status_file, come last.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    m_pid = startProcess(arguments, p.dir + "/s_server_" + std::to_string(m_port) + ".log");
    waitForListener(m_port);
}

TestServer::~TestServer()
{
    stopProcess(m_pid);
}

bool clientHandshake(SSL_CTX* context, uint16_t port, const char* server_name)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    SSL* connection = Ssl::createSsl(context);
    bool done = false;
    if (connection != nullptr)
    {
        // SSL_set_fd does not take over the descriptor, so the socket is closed separately after
        // SSL_free.
        SSL_set_fd(connection, fd);
        if (server_name != nullptr)
            SSL_set_tlsext_host_name(connection, server_name);
        done = SSL_connect(connection) == 1;
        if (done)
            SSL_shutdown(connection);
        SSL_free(connection);
    }
    // Clears any errors the handshake left in this thread's queue, so later OpenSSL calls start
    // clean.
    ERR_clear_error();
    close(fd);
    return done;
}

SSL_CTX* contextTrustingRoot(long flags, const char* host, int purpose)
{
    SSL_CTX* context = Ssl::createSSL_CTX();
    Ssl::VerifyParameters parameters;
    if (host != nullptr)
        parameters.host_name = CharArrayPointer{host, static_cast<uint32_t>(strlen(host))};
    parameters.purpose = purpose;
    if (!Ssl::set_verify(context, flags, pki().path("root.pem").c_str(), &parameters))
    {
        // The failed context is freed, and the nullptr returned here is what the fixture's SetUp
        // asserts against.
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}
} // namespace zq_ssl_test
