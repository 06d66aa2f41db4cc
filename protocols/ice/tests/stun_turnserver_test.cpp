// A real TURN server on loopback: Binding, the 401 challenge and an authenticated
// Allocate, built with the writers and read with the readers and checks.
#include "cmake/zq_test_ports.h"
#include "common/data_structures/zq_md5.h"
#include "protocols/ice/tests/stun_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace stun_test;

class StunTurnServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // When the binary is missing the test is skipped before mkdtemp, so m_dir stays empty and
        // TearDown removes nothing.
        if (access("/usr/bin/turnserver", X_OK) != 0)
            GTEST_SKIP() << "turnserver is not installed";
        // mkdtemp rewrites the trailing XXXXXX in place, so after the call the array holds the
        // path of the new directory.
        char pattern[] = "/tmp/zq_stun_turn_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        // coturn listens on TCP as well as UDP: a kernel-picked UDP port may be an
        // outgoing TCP connection's port already, and coturn then never answers.
        m_port = ZqTestPorts::freePort("127.0.0.1");
        ASSERT_NE(0, m_port);
        // The user u with password p in realm zq.test is the long-term credential the first test
        // hashes into its key. The pid file, user database and log all go inside m_dir, so
        // TearDown can remove them, and log() reads back the same turnserver.log.
        ASSERT_TRUE(m_server.start({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                    "--listening-port=" + std::to_string(m_port), "--lt-cred-mech", "--user=u:p",
                                    "--realm=zq.test", "--no-tls", "--no-dtls", "--no-cli",
                                    "--pidfile=" + m_dir + "/turnserver.pid", "--userdb=" + m_dir + "/turndb",
                                    "--log-file=stdout", "--simple-log"},
                                   m_dir + "/turnserver.log"));
    }
    // The server is stopped before its files are removed. The cleanup unlinks only the three named
    // files, and rmdir removes the directory only once it is empty.
    void TearDown() override
    {
        m_server.stop();
        if (!m_dir.empty()) {
            for (const char* f : {"/turnserver.pid", "/turnserver.log", "/turndb"})
                unlink((m_dir + f).c_str());
            rmdir(m_dir.c_str());
        }
    }

    // Returns the whole server log as one string; tests stream it into a failed assertion so a
    // missing reply shows what coturn reported.
    std::string log() const
    {
        std::ifstream in(m_dir + "/turnserver.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Sends the request until a message with its id comes back; the server may still
    // be starting on a loaded machine.
    Bytes exchange(const Stun::Message& request)
    {
        // The loop has two limits: 30 seconds in all, or the moment the server process is no
        // longer running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && m_server.running()) {
            // The request is resent each round because UDP may drop it or the server may not yet
            // be bound. Every copy carries the same transaction id, so a reply to any copy is
            // accepted.
            m_client.sendTo(request.data(), request.size(), m_port);
            // The first receive waits up to 250 ms, and the later ones use a zero timeout to drain
            // what is already queued. A datagram that does not parse or belongs to another
            // transaction is skipped, and the loop then sends again.
            for (Bytes reply = m_client.receive(250); !reply.empty(); reply = m_client.receive(0)) {
                Stun::Message m;
                // The id is compared against the request's own bytes from offset 4, so only a
                // reply to this very request ends the exchange.
                if (m.parse(reply.data(), uint32_t(reply.size())) && m.matchesId(request.data() + 4))
                    return reply;
            }
        }
        // An empty result means the deadline passed or the server exited; every caller asserts it
        // is not empty and prints the log.
        return {};
    }

    // A failed ASSERT here returns only from this helper; gtest still records the failure, which
    // fails the test.
    static void newRequest(Stun::Message& m, Stun::Method method)
    {
        // generateTransactionId fills the 16 bytes that initialise takes as the new message's id.
        uint8_t id[16];
        Stun::generateTransactionId(id);
        ASSERT_TRUE(m.initialise(Stun::ClassRequest, method, id, 0));
    }

    std::string m_dir;
    uint16_t m_port = 0;
    Child m_server;
    LoopbackUdp m_client;
};

// The three steps share one server and one client socket, so the Allocate's mapped port can be
// compared with the Binding's.
TEST_F(StunTurnServer, BindingAllocateChallengeAndAuthenticatedAllocate)
{
    // Binding: the response names our socket.
    Stun::Message binding;
    newRequest(binding, Stun::MethodBinding);
    ASSERT_TRUE(binding.addAttributeString(Stun::Software, "zq"));
    // The fingerprint is added after every other attribute and before finalise, as STUN requires
    // FINGERPRINT to be the last attribute.
    ASSERT_TRUE(binding.addAttributeFingerprint());
    binding.finalise();
    const Bytes binding_reply = exchange(binding);
    ASSERT_FALSE(binding_reply.empty()) << log();
    Stun::Message response;
    ASSERT_TRUE(response.parse(binding_reply.data(), uint32_t(binding_reply.size())));
    EXPECT_EQ(Stun::ClassResponse, response.getClass());
    EXPECT_EQ(Stun::MethodBinding, response.getMethod());
    IpAddress mapped;
    uint16_t mapped_port = 0;
    ASSERT_TRUE(response.findAttributeXorAddress(Stun::XorMappedAddress, &mapped, &mapped_port));
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&mapped));
    // On loopback no NAT sits between client and server, so the reflected port must equal the
    // client socket's own port.
    EXPECT_EQ(m_client.port(), mapped_port);
    EXPECT_TRUE(response.checkFingerprint());

    // Allocate without credentials: 401 with REALM and NONCE.
    Stun::Message allocate;
    newRequest(allocate, Stun::MethodAllocate);
    ASSERT_TRUE(allocate.addAttributeU32(Stun::RequestedTransport, 0x11000000));
    ASSERT_TRUE(allocate.addAttributeFingerprint());
    allocate.finalise();
    const Bytes challenge_reply = exchange(allocate);
    ASSERT_FALSE(challenge_reply.empty()) << log();
    Stun::Message challenge;
    ASSERT_TRUE(challenge.parse(challenge_reply.data(), uint32_t(challenge_reply.size())));
    EXPECT_EQ(Stun::ClassError, challenge.getClass());
    uint16_t code = 0;
    // A null text buffer with length 0 asks only for the error code.
    ASSERT_TRUE(challenge.findAttributeError(&code, nullptr, 0));
    EXPECT_EQ(401, code);
    char realm[64], nonce[128];
    ASSERT_GT(challenge.findAttributeString(Stun::Realm, realm, sizeof(realm)), 0u);
    EXPECT_STREQ("zq.test", realm);
    const uint32_t nonce_length = challenge.findAttributeString(Stun::Nonce, nonce, sizeof(nonce));
    ASSERT_GT(nonce_length, 0u);
    // A nonce that fills the whole buffer could have been cut short. It is sent back unchanged
    // below, so it must fit with room for the terminator.
    ASSERT_LT(nonce_length, sizeof(nonce));

    // Authenticated Allocate: long-term key MD5("u:zq.test:p").
    const std::string credentials = "u:zq.test:p";
    zq_md5_ctx_t context;
    zq_MD5_Init(&context);
    zq_MD5_Update(&context, credentials.data(), credentials.size());
    uint8_t key[16];
    zq_MD5_Final(key, &context);
    Stun::Message authenticated;
    newRequest(authenticated, Stun::MethodAllocate);
    ASSERT_TRUE(authenticated.addAttributeU32(Stun::RequestedTransport, 0x11000000));
    ASSERT_TRUE(authenticated.addAttributeU32(Stun::Lifetime, 600));
    ASSERT_TRUE(authenticated.addAttributeString(Stun::Username, "u"));
    // Realm and nonce are echoed exactly as the challenge gave them; the server checks both before
    // it checks the integrity.
    ASSERT_TRUE(authenticated.addAttributeString(Stun::Realm, realm));
    ASSERT_TRUE(authenticated.addAttributeString(Stun::Nonce, nonce));
    // MESSAGE-INTEGRITY goes in before FINGERPRINT, so the fingerprint also covers the integrity
    // attribute.
    ASSERT_TRUE(authenticated.addAttributeMessageIntegrity(key, sizeof(key), false));
    ASSERT_TRUE(authenticated.addAttributeFingerprint());
    authenticated.finalise();
    const Bytes allocated_reply = exchange(authenticated);
    ASSERT_FALSE(allocated_reply.empty()) << log();
    Stun::Message allocated;
    ASSERT_TRUE(allocated.parse(allocated_reply.data(), uint32_t(allocated_reply.size())));
    uint16_t error = 0;
    // The error code is streamed so that, if the server refused, the failure shows its code.
    EXPECT_FALSE(allocated.findAttributeError(&error, nullptr, 0)) << error;
    EXPECT_EQ(Stun::ClassResponse, allocated.getClass());
    EXPECT_EQ(Stun::MethodAllocate, allocated.getMethod());
    // The server signs its success response with the same long-term key. Flipping one bit of the
    // key must break the check, which shows the check depends on the key. The bit is flipped back
    // because Refresh reuses the key.
    EXPECT_TRUE(allocated.checkMessageIntegrity(key, sizeof(key), false));
    EXPECT_TRUE(allocated.checkFingerprint());
    key[0] ^= 1;
    EXPECT_FALSE(allocated.checkMessageIntegrity(key, sizeof(key), false));
    key[0] ^= 1;
    IpAddress relayed;
    uint16_t relayed_port = 0;
    ASSERT_TRUE(allocated.findAttributeXorAddress(Stun::XorRelayedAddress, &relayed, &relayed_port));
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&relayed));
    // A zero relayed port would mean no relay port was allocated.
    EXPECT_NE(0, relayed_port);
    ASSERT_TRUE(allocated.findAttributeXorAddress(Stun::XorMappedAddress, &mapped, &mapped_port));
    EXPECT_EQ(m_client.port(), mapped_port);
    uint32_t lifetime = 0;
    EXPECT_TRUE(allocated.findAttributeU32(Stun::Lifetime, &lifetime));
    EXPECT_GT(lifetime, 0u);

    // Release the allocation: Refresh with lifetime 0, same credentials.
    Stun::Message refresh;
    newRequest(refresh, Stun::MethodRefresh);
    // A lifetime of 0 asks the server to delete the allocation, so each run leaves nothing behind.
    // The nonce from the first challenge is reused.
    ASSERT_TRUE(refresh.addAttributeU32(Stun::Lifetime, 0));
    ASSERT_TRUE(refresh.addAttributeString(Stun::Username, "u"));
    ASSERT_TRUE(refresh.addAttributeString(Stun::Realm, realm));
    ASSERT_TRUE(refresh.addAttributeString(Stun::Nonce, nonce));
    ASSERT_TRUE(refresh.addAttributeMessageIntegrity(key, sizeof(key), false));
    ASSERT_TRUE(refresh.addAttributeFingerprint());
    refresh.finalise();
    const Bytes refreshed_reply = exchange(refresh);
    ASSERT_FALSE(refreshed_reply.empty()) << log();
    Stun::Message refreshed;
    ASSERT_TRUE(refreshed.parse(refreshed_reply.data(), uint32_t(refreshed_reply.size())));
    EXPECT_EQ(Stun::ClassResponse, refreshed.getClass());
    EXPECT_TRUE(refreshed.checkMessageIntegrity(key, sizeof(key), false));
}

// Only the key is wrong here: user, realm and a fresh nonce are all correct, so a 401 can come
// only from the integrity check. The key has a first byte of 1 followed by zeros.
TEST_F(StunTurnServer, WrongIntegrityIsRefused)
{
    Stun::Message allocate;
    newRequest(allocate, Stun::MethodAllocate);
    allocate.addAttributeU32(Stun::RequestedTransport, 0x11000000);
    allocate.finalise();
    const Bytes challenge_reply = exchange(allocate);
    ASSERT_FALSE(challenge_reply.empty()) << log();
    Stun::Message challenge;
    ASSERT_TRUE(challenge.parse(challenge_reply.data(), uint32_t(challenge_reply.size())));
    char nonce[128];
    ASSERT_GT(challenge.findAttributeString(Stun::Nonce, nonce, sizeof(nonce)), 0u);

    const uint8_t wrong[16] = {1};
    Stun::Message authenticated;
    newRequest(authenticated, Stun::MethodAllocate);
    authenticated.addAttributeU32(Stun::RequestedTransport, 0x11000000);
    authenticated.addAttributeString(Stun::Username, "u");
    authenticated.addAttributeString(Stun::Realm, "zq.test");
    authenticated.addAttributeString(Stun::Nonce, nonce);
    authenticated.addAttributeMessageIntegrity(wrong, sizeof(wrong), false);
    authenticated.finalise();
    const Bytes reply = exchange(authenticated);
    ASSERT_FALSE(reply.empty()) << log();
    Stun::Message refused;
    ASSERT_TRUE(refused.parse(reply.data(), uint32_t(reply.size())));
    EXPECT_EQ(Stun::ClassError, refused.getClass());
    uint16_t code = 0;
    ASSERT_TRUE(refused.findAttributeError(&code, nullptr, 0));
    EXPECT_EQ(401, code);
}

} // namespace
