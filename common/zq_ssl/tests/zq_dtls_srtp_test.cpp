// DTLS-SRTP endpoints against each other in memory and against the openssl
// tool's DTLS server and client over loopback UDP.
#include "cmake/zq_test_ports.h"
#include "common/zq_ssl/zq_dtls_srtp.h"

#include "common/logging/logging_interface.h"
#include "common/session_description/media_description.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_ssl/tests/test_pki.h"
#include "common/zq_ssl/tests/test_processes.h"
#include "common/zq_ssl/zq_dtls_srtp_rate_limiter.h"
#include "common/zq_timer/zq_timer.h"
#include "common/zq_environment/zq_environment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Ssl::DtlsSrtpInterface;
using Bytes = std::vector<uint8_t>;

// Keeps every formatted log line with its level so tests can count messages. Each message is
// formatted into a local buffer before the lock is taken, and lines returns a copy so count can
// scan it while other threads keep logging.
class CapturingLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(level, text);
    }
    std::vector<std::pair<LOG_LEVEL, std::string>> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t count(LOG_LEVEL level, const std::string& part)
    {
        size_t n = 0;
        for (const auto& line : lines())
            n += line.first == level && line.second.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<LOG_LEVEL, std::string>> m_lines;
};

// Records events; datagrams stay in the endpoint until the test takes them.
class Events : public Ssl::DtlsSrtpEventHandler
{
public:
    void packetAvailable() override { ++available; }
    void resetNeeded() override { ++resets; }
    void handshakeComplete() override { ++completions; }

    // The counters are atomic because the endpoint may call back from a thread other than the
    // test's, such as the one that resends flights.
    std::atomic<int> available{0};
    std::atomic<int> resets{0};
    std::atomic<int> completions{0};
};

struct Endpoint
{
    // events is declared before dtls, so its address is valid when the endpoint is created in this
    // initialiser. The endpoint is destroyed in the destructor body, before events goes away.
    Endpoint(int bits, LoggingInterface* logger = nullptr)
        : dtls(Ssl::createDtlsSrtp(&events, bits, logger))
    {
    }
    ~Endpoint() { DtlsSrtpInterface::Destroy(dtls); }
    std::vector<Bytes> take()
    {
        std::vector<Bytes> out;
        uint8_t buffer[2048];
        // Drains every queued datagram through a 2048-byte buffer; a return of 0 from
        // getPacketToSend ends the loop.
        while (size_t n = dtls->getPacketToSend(buffer, sizeof(buffer)))
            out.emplace_back(buffer, buffer + n);
        return out;
    }

    Events events;
    DtlsSrtpInterface* dtls;
};

Bytes join(const std::vector<Bytes>& datagrams)
{
    Bytes out;
    for (const Bytes& d : datagrams)
        out.insert(out.end(), d.begin(), d.end());
    return out;
}

// Moves datagrams both ways until neither side has any; coalesce sends each
// flight as one datagram of several records.
void pump(Endpoint& a, Endpoint& b, bool coalesce = false)
{
    // Runs at most 20 rounds, so a pair that keeps talking cannot loop forever. Both sides are
    // drained before either is fed, so one round's replies go out in the next round.
    for (int round = 0; round < 20; ++round)
    {
        std::vector<Bytes> from_a = a.take();
        std::vector<Bytes> from_b = b.take();
        if (from_a.empty() && from_b.empty())
            return;
        // Only a's datagrams are merged, so the endpoint passed first is the one whose flights
        // test multi-record parsing on the other side.
        if (coalesce && !from_a.empty())
            from_a = {join(from_a)};
        for (const Bytes& d : from_a)
            b.dtls->packetReceived(d.data(), d.size());
        for (const Bytes& d : from_b)
            a.dtls->packetReceived(d.data(), d.size());
    }
}

Bytes fingerprintOf(X509* certificate, const EVP_MD* md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // X509_digest writes the digest's length into length, for example 32 for SHA-256, so the
    // returned vector is exactly the fingerprint.
    X509_digest(certificate, md, digest, &length);
    return Bytes(digest, digest + length);
}

Bytes fingerprintOfFile(const std::string& path)
{
    X509* certificate = zq_ssl_test::loadCertificate(path);
    // EXPECT rather than ASSERT lets the helper still return a value; a missing certificate fails
    // the test here.
    EXPECT_NE(nullptr, certificate);
    Bytes digest = fingerprintOf(certificate, EVP_sha256());
    X509_free(certificate);
    return digest;
}

Bytes localFingerprint()
{
    uint8_t buffer[32];
    // A SHA-256 fingerprint is 32 bytes, and the call returns the number of bytes it wrote.
    EXPECT_EQ(32, DtlsSrtpInterface::getLocalCertificateFingerprint(buffer, sizeof(buffer),
                                                                      DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    return Bytes(buffer, buffer + 32);
}

struct Keys
{
    int profile = 0;
    Bytes local;
    Bytes remote;
};

Keys keysOf(DtlsSrtpInterface* dtls, size_t key_salt)
{
    Keys keys;
    // The 0xEE fill marks bytes the endpoint left untouched, and 64 bytes covers the largest key
    // plus salt of 44. After the call, both vectors are cut to one side's key-and-salt length.
    keys.local.assign(64, 0xEE);
    keys.remote.assign(64, 0xEE);
    keys.profile = dtls->getDtlsSrtpProfileAndKey(keys.local.data(), keys.remote.data());
    keys.local.resize(key_salt);
    keys.remote.resize(key_salt);
    return keys;
}

class DtlsSrtp : public ::testing::Test
{
protected:
    void SetUp() override { zq_ssl_test::pki(); }
};

// The list always comes out in the same profile order, joined by colons, whatever bits are set.
// Bits that name no profile, such as 0x1 and 0, give an empty string.
TEST(DtlsSrtpProfiles, ListFollowsFixedOrder)
{
    struct Case
    {
        int bits;
        const char* list;
    } cases[] = {
        {0x82, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80"},
        {0x186, "SRTP_AEAD_AES_128_GCM:SRTP_AEAD_AES_256_GCM:SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32"},
        {0x4, "SRTP_AES128_CM_SHA1_32"},
        {0x1, ""},
        {0, ""},
    };
    for (const Case& c : cases)
    {
        char buffer[256];
        Ssl::dtlsSrtpProfileList(buffer, sizeof(buffer), c.bits);
        EXPECT_STREQ(c.list, buffer) << c.bits;
    }
}

// The endpoint exports twice this many bytes after the handshake.
TEST(DtlsSrtpProfiles, KeySaltLengthsPerProfile)
{
    // Each length is one side's master key plus salt, for example 16 + 14 = 30 for the AES-CM
    // profiles and 32 + 12 = 44 for AES-256-GCM. Unknown or reserved profiles give 0.
    EXPECT_EQ(30u, MediaDescription::getKeySaltLength(srtp_profile_aes128_cm_sha1_80));
    EXPECT_EQ(30u, MediaDescription::getKeySaltLength(srtp_profile_aes128_cm_sha1_32));
    EXPECT_EQ(28u, MediaDescription::getKeySaltLength(srtp_profile_aead_aes_128_gcm));
    EXPECT_EQ(44u, MediaDescription::getKeySaltLength(srtp_profile_aead_aes_256_gcm));
    EXPECT_EQ(0u, MediaDescription::getKeySaltLength(srtp_profile_reserved));
    EXPECT_EQ(0u, MediaDescription::getKeySaltLength(static_cast<srtp_profile_t>(3)));
}

TEST(DtlsSrtpFingerprint, HashLengths)
{
    EXPECT_EQ(20u, DtlsSrtpInterface::getHashLength(DtlsSrtpInterface::FINGERPRINT_HASH_SHA1));
    EXPECT_EQ(32u, DtlsSrtpInterface::getHashLength(DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    EXPECT_EQ(16u, DtlsSrtpInterface::getHashLength(DtlsSrtpInterface::FINGERPRINT_HASH_MD5));
    // A hash value outside the known ones gives length 0.
    EXPECT_EQ(0u, DtlsSrtpInterface::getHashLength(static_cast<DtlsSrtpInterface::FINGERPRINT_HASH>(4)));
}

TEST(RateLimiterCounted, WindowsAndDrops)
{
    // The window is 1000 ms and admits 3 units: 1 at 100 and 2 at 200 fill it, so 1 more at 1099,
    // still before 100 + 1000, is refused. Each refused call adds one drop. At 1100 a new window
    // opens and takes all 3, while 4 at once exceeds the limit even in a fresh window, making 3
    // drops.
    ZqRateLimiterCounted limiter(1000, 3);
    EXPECT_TRUE(limiter.withinLimit(100, 1));
    EXPECT_TRUE(limiter.withinLimit(200, 2));
    EXPECT_FALSE(limiter.withinLimit(1099, 1)); // 4 in the window opened at 100
    EXPECT_FALSE(limiter.withinLimit(1099, 1));
    EXPECT_EQ(2u, limiter.drops());
    EXPECT_TRUE(limiter.withinLimit(1100, 3)); // a new window
    EXPECT_FALSE(limiter.withinLimit(5000, 4)); // one amount beyond the limit
    EXPECT_EQ(3u, limiter.drops());
}

TEST_F(DtlsSrtp, LocalFingerprintIsTheDtlsCertificatesDigest)
{
    X509* certificate = zq_ssl_test::loadCertificate("cacert.pem");
    ASSERT_NE(nullptr, certificate);
    // Both digests must match those taken directly from cacert.pem, so the endpoint's certificate
    // is that file.
    EXPECT_EQ(fingerprintOf(certificate, EVP_sha256()), localFingerprint());
    uint8_t sha1[20];
    EXPECT_EQ(20, DtlsSrtpInterface::getLocalCertificateFingerprint(sha1, sizeof(sha1),
                                                                     DtlsSrtpInterface::FINGERPRINT_HASH_SHA1));
    EXPECT_EQ(fingerprintOf(certificate, EVP_sha1()), Bytes(sha1, sha1 + 20));
    X509_free(certificate);
    uint8_t small[8];
    // A buffer shorter than the digest is refused with -1.
    EXPECT_EQ(-1, DtlsSrtpInterface::getLocalCertificateFingerprint(small, sizeof(small),
                                                                     DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
}

// Both profiles families: the client's local keys are the server's remote
// ones, and the other way round.
TEST_F(DtlsSrtp, InMemoryHandshakeMirrorsKeysForEachProfile)
{
    struct Case
    {
        int bits;
        int profile;
        size_t key_salt;
    } cases[] = {
        {Ssl::DTLS_SRTP_AES128_CM_SHA1_80, 1, 30},
        {Ssl::DTLS_SRTP_AES128_CM_SHA1_32, 2, 30},
        {Ssl::DTLS_SRTP_AEAD_AES_128_GCM | Ssl::DTLS_SRTP_AES128_CM_SHA1_80, 7, 28},
        {Ssl::DTLS_SRTP_AEAD_AES_256_GCM, 8, 44},
    };
    for (const Case& c : cases)
    {
        // Each case makes a fresh pair, so no state carries over between profiles.
        Endpoint client(c.bits), server(c.bits);
        ASSERT_NE(nullptr, client.dtls);
        const Bytes fingerprint = localFingerprint(); // both use the process's certificate
        ASSERT_TRUE(client.dtls->setExpectedPeerFingerprint(fingerprint.data(), fingerprint.size(),
                                                            DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
        ASSERT_TRUE(server.dtls->setExpectedPeerFingerprint(fingerprint.data(), fingerprint.size(),
                                                            DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
        // The server must be waiting before the client's first flight arrives.
        server.dtls->awaitConnection();
        client.dtls->initiateConnection();
        // initiateConnection queues the ClientHello and announces it before returning.
        EXPECT_GT(client.events.available.load(), 0);
        pump(client, server);
        ASSERT_EQ(1, client.events.completions.load()) << c.bits;
        ASSERT_EQ(1, server.events.completions.load()) << c.bits;
        const Keys client_keys = keysOf(client.dtls, c.key_salt);
        const Keys server_keys = keysOf(server.dtls, c.key_salt);
        // With the GCM and CM bits both set, the GCM profile, 7, is chosen.
        EXPECT_EQ(c.profile, client_keys.profile);
        EXPECT_EQ(c.profile, server_keys.profile);
        EXPECT_EQ(client_keys.local, server_keys.remote);
        EXPECT_EQ(client_keys.remote, server_keys.local);
        // These last checks show that the two directions differ and that the endpoint really wrote
        // over the 0xEE fill.
        EXPECT_NE(client_keys.local, client_keys.remote);
        EXPECT_NE(Bytes(c.key_salt, 0xEE), client_keys.local);
    }
}

TEST_F(DtlsSrtp, MultiRecordDatagramsAreAcceptedAndCutOnesDropped)
{
    Endpoint client(Ssl::DTLS_SRTP_AES128_CM_SHA1_80), server(Ssl::DTLS_SRTP_AES128_CM_SHA1_80);
    server.dtls->awaitConnection();
    client.dtls->initiateConnection();
    const Bytes hello = join(client.take());
    // The first flight must be longer than one 13-byte DTLS record header, so cutting a byte still
    // leaves part of a record.
    ASSERT_GT(hello.size(), 13u);

    // Cut by one byte, or followed by a partial header: dropped unseen.
    server.dtls->packetReceived(hello.data(), hello.size() - 1);
    Bytes padded = hello;
    padded.insert(padded.end(), 5, 0x16);
    server.dtls->packetReceived(padded.data(), padded.size());
    EXPECT_EQ(0, server.events.available.load());
    // A null, empty datagram is also ignored without any reply.
    server.dtls->packetReceived(nullptr, 0);
    EXPECT_EQ(0, server.events.available.load());

    server.dtls->packetReceived(hello.data(), hello.size());
    EXPECT_GT(server.events.available.load(), 0);
    // The client's later flights go as single datagrams of several records.
    std::vector<Bytes> reply = server.take();
    ASSERT_GT(reply.size(), 1u); // several records, delivered as one datagram
    const Bytes flight = join(reply);
    // The server's several records reach the client as one datagram, and pump then also merges the
    // client's flights.
    client.dtls->packetReceived(flight.data(), flight.size());
    pump(client, server, true);
    EXPECT_EQ(1, client.events.completions.load());
    EXPECT_EQ(1, server.events.completions.load());
}

TEST_F(DtlsSrtp, KeysAreWithheldUntilThePeerIsConfirmed)
{
    CapturingLogger log;
    Endpoint client(Ssl::DTLS_SRTP_AES128_CM_SHA1_80, &log), server(Ssl::DTLS_SRTP_AES128_CM_SHA1_80);
    // Asking before the handshake returns profile 0 and logs exactly one error.
    Keys early = keysOf(client.dtls, 30);
    EXPECT_EQ(0, early.profile);
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "Attempting to get DTLS SRTP profile and key before DTLS completes"));

    server.dtls->awaitConnection();
    client.dtls->initiateConnection();
    pump(client, server);
    ASSERT_EQ(1, client.events.completions.load());

    // No expected fingerprint and no confirmation: nothing is released.
    Keys withheld = keysOf(client.dtls, 30);
    EXPECT_EQ(0, withheld.profile);
    // The fill is untouched, so no key bytes were written.
    EXPECT_EQ(Bytes(30, 0xEE), withheld.local);

    uint8_t peer[32];
    ASSERT_EQ(32, client.dtls->getPeerCertificateFingerprint(peer, sizeof(peer),
                                                             DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    // Both ends use the process's certificate, so the peer's fingerprint equals the local one.
    EXPECT_EQ(localFingerprint(), Bytes(peer, peer + 32));
    uint8_t small[8] = {};
    EXPECT_EQ(-1, client.dtls->getPeerCertificateFingerprint(small, sizeof(small),
                                                             DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    // A refused buffer is left as it was, all zeros.
    EXPECT_EQ(Bytes(8, 0), Bytes(small, small + 8));
    // An unknown hash type returns 0 rather than -1.
    EXPECT_EQ(0, client.dtls->getPeerCertificateFingerprint(peer, sizeof(peer),
                                                            static_cast<DtlsSrtpInterface::FINGERPRINT_HASH>(9)));

    // Confirming releases the keys on this endpoint only.
    client.dtls->confirmPeerFingerprint();
    EXPECT_EQ(1, keysOf(client.dtls, 30).profile);
    // The server's owner never confirmed.
    EXPECT_EQ(0, keysOf(server.dtls, 30).profile);
}

TEST_F(DtlsSrtp, WrongExpectedFingerprintEndsTheHandshake)
{
    Endpoint client(Ssl::DTLS_SRTP_AES128_CM_SHA1_80), server(Ssl::DTLS_SRTP_AES128_CM_SHA1_80);
    Bytes wrong = localFingerprint();
    // Flipping one bit gives a fingerprint the server's certificate cannot match.
    wrong[0] ^= 1;
    // A 20-byte value does not fit SHA-256 and is refused; the full 32 bytes of the wrong digest
    // are then accepted.
    EXPECT_FALSE(client.dtls->setExpectedPeerFingerprint(wrong.data(), 20,
                                                         DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    ASSERT_TRUE(client.dtls->setExpectedPeerFingerprint(wrong.data(), wrong.size(),
                                                        DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    server.dtls->awaitConnection();
    client.dtls->initiateConnection();
    pump(client, server);
    EXPECT_EQ(0, client.events.completions.load());
    EXPECT_EQ(0, server.events.completions.load());
    // The client's fatal alert reaches the server.
    EXPECT_EQ(1, server.events.resets.load());
    EXPECT_EQ(0, keysOf(client.dtls, 30).profile);
}

TEST_F(DtlsSrtp, SecondCompletionIsNotReportedAgain)
{
    Endpoint client(Ssl::DTLS_SRTP_AES128_CM_SHA1_80), server(Ssl::DTLS_SRTP_AES128_CM_SHA1_80);
    server.dtls->awaitConnection();
    client.dtls->initiateConnection();
    pump(client, server);
    ASSERT_EQ(1, client.events.completions.load());
    // After completion the data travels as application records. pump carries them across, but the
    // server does not report completion again.
    ASSERT_TRUE(client.dtls->sendApplicationData(reinterpret_cast<const uint8_t*>("ping"), 4));
    pump(client, server);
    EXPECT_EQ(1, server.events.completions.load());
    uint8_t data[16];
    EXPECT_EQ(4, server.dtls->getApplicationData(data, sizeof(data)));
    EXPECT_EQ(0, memcmp(data, "ping", 4));
    // A zero-length send is refused.
    EXPECT_FALSE(client.dtls->sendApplicationData(data, 0));
}

// A session that completed and then failed starts afresh: the new
// handshake is reported and its keys replace the old ones.
TEST_F(DtlsSrtp, ResetAfterCompletionReportsNewKeys)
{
    Endpoint client(Ssl::DTLS_SRTP_AES128_CM_SHA1_80), server(Ssl::DTLS_SRTP_AES128_CM_SHA1_80);
    // Confirmed before the handshake, so the server's first keys are released as soon as it
    // completes.
    server.dtls->confirmPeerFingerprint();
    server.dtls->awaitConnection();
    client.dtls->initiateConnection();
    // Run until the server has completed; its last flight is held back.
    for (int round = 0; round < 10 && server.events.completions.load() == 0; ++round)
    {
        for (const Bytes& d : client.take())
            server.dtls->packetReceived(d.data(), d.size());
        if (server.events.completions.load() != 0)
            break;
        for (const Bytes& d : server.take())
            client.dtls->packetReceived(d.data(), d.size());
    }
    ASSERT_EQ(1, server.events.completions.load());
    const Keys first = keysOf(server.dtls, 30);
    ASSERT_EQ(1, first.profile);
    // The server's last flight is thrown away, so the client never completes and is still in its
    // handshake when the bad record arrives.
    server.take();

    // A malformed ChangeCipherSpec makes the client fail with a fatal alert,
    // which the completed server reads with its application data.
    const uint8_t bad_ccs[] = {20, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 100, 0, 1, 2};
    client.dtls->packetReceived(bad_ccs, sizeof(bad_ccs));
    for (const Bytes& d : client.take())
        server.dtls->packetReceived(d.data(), d.size());
    uint8_t data[64];
    // The data read here is not used; the read is what makes the server process the alert and call
    // resetNeeded.
    server.dtls->getApplicationData(data, sizeof(data));
    ASSERT_EQ(1, server.events.resets.load());

    server.dtls->reset();
    EXPECT_EQ(0u, server.take().size()); // performs the reset
    // A fresh client takes the place of the failed one; the reset server accepts its new
    // ClientHello.
    Endpoint second_client(Ssl::DTLS_SRTP_AES128_CM_SHA1_80);
    second_client.dtls->initiateConnection();
    pump(second_client, server);
    ASSERT_EQ(1, second_client.events.completions.load());
    EXPECT_EQ(2, server.events.completions.load());
    // The confirmation belonged to the old peer.
    EXPECT_EQ(0, keysOf(server.dtls, 30).profile);
    server.dtls->confirmPeerFingerprint();
    second_client.dtls->confirmPeerFingerprint();
    const Keys second = keysOf(server.dtls, 30);
    EXPECT_EQ(1, second.profile);
    // The new handshake derives new keys, and they mirror the second client's.
    EXPECT_NE(first.local, second.local);
    EXPECT_EQ(second.local, keysOf(second_client.dtls, 30).remote);
}

TEST_F(DtlsSrtp, AlertWarningsAreRateLimited)
{
    // The limiter is the process's: a run before this one (--gtest_repeat)
    // must have left its window.
    static int runs = 0;
    // The first run goes ahead at once; later runs wait 1050 ms, a little more than one window.
    if (runs++ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    CapturingLogger log;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    // A fatal handshake-failure alert in epoch 0.
    const uint8_t alert[] = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40};
    // All endpoints are made before timing starts, so the cost of creating them cannot push the
    // alerts into a second window.
    for (int i = 0; i < 21; ++i)
    {
        endpoints.push_back(std::make_unique<Endpoint>(Ssl::DTLS_SRTP_AES128_CM_SHA1_80, &log));
        endpoints.back()->dtls->awaitConnection();
    }
    // The 21 alerts must share one 1000 ms window: only the cheap steps are timed.
    const uint64_t first = zq_timer_now();
    for (int i = 0; i < 21; ++i)
    {
        endpoints[i]->dtls->packetReceived(alert, sizeof(alert));
        // Each alert is fatal, so each endpoint asks for one reset, whether or not its warning was
        // logged.
        EXPECT_EQ(1, endpoints[i]->events.resets.load()) << i;
    }
    if (zq_timer_now() - first >= 1000)
        GTEST_SKIP() << "the machine stalled for a whole rate-limit window; the count cannot be judged";
    // The drops are counted for the life of the process.
    ASSERT_FALSE(log.lines().empty());
    unsigned drops = 0;
    // The format skips to the first parenthesis and reads the number of drops the process has
    // counted so far, which earlier tests or runs may have made nonzero.
    ASSERT_EQ(1, sscanf(log.lines().front().second.c_str(), "%*[^(](after %u drops)", &drops));
    // 20 of the 21 alerts are logged in the window, all with the same drop count, so the 21st was
    // the one dropped.
    EXPECT_EQ(20u, log.count(LOG_LEVEL_WARNING, "F type alert received with code 228: handshake failure (after " +
                                                    std::to_string(drops) + " drops)"));
    // The next window's first warning tells of the drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    Endpoint late(Ssl::DTLS_SRTP_AES128_CM_SHA1_80, &log);
    late.dtls->awaitConnection();
    late.dtls->packetReceived(alert, sizeof(alert));
    // The late warning carries one more drop, the one from the 21st alert, and is the only new
    // line: 20 + 1 = 21.
    EXPECT_EQ(1u, log.count(LOG_LEVEL_WARNING, "(after " + std::to_string(drops + 1) + " drops)"));
    EXPECT_EQ(21u, log.lines().size());
}

// Takes every other announced datagram from inside packetAvailable, where
// the endpoints' lock is already held; the rest stay for the owner's threads.
class DrainingEvents : public Ssl::DtlsSrtpEventHandler
{
public:
    void packetAvailable() override
    {
        // The pointer is read once. It is null before the test sets it and after the test clears
        // it, so no call reaches a destroyed endpoint.
        DtlsSrtpInterface* endpoint = dtls.load();
        // Odd announcements drain here and even ones return, so both paths are exercised; for
        // example, announcements 1 and 3 drain, while 2 and 4 leave their datagrams to the test's
        // threads.
        if (endpoint == nullptr || (++announced & 1) == 0)
            return;
        uint8_t buffer[2048];
        while (endpoint->getPacketToSend(buffer, sizeof(buffer)) != 0)
            ++taken_inside;
    }
    void resetNeeded() override { ++resets; }
    void handshakeComplete() override {}

    std::atomic<DtlsSrtpInterface*> dtls{nullptr};
    std::atomic<int> announced{0};
    std::atomic<int> resets{0};
    std::atomic<int> taken_inside{0};
};

// Ends the process when the guarded steps hang, so a deadlock fails the
// test instead of stalling the run.
class HangGuard
{
public:
    explicit HangGuard(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // With the predicate, wait_for returns false only when the limit passed without
              // m_done being set.
              if (!m_cond.wait_for(lock, limit, [this] { return m_done; }))
              {
                  fprintf(stderr, "the endpoint's operations hung for %lld s\n",
                          static_cast<long long>(limit.count()));
                  abort();
              }
          })
    {
    }
    ~HangGuard()
    {
        {
            // The flag is set under the mutex, so the watcher cannot miss the wake-up between its
            // check and its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    std::thread m_thread;
};

// Two threads drain one client endpoint while the test keeps failing its
// session with a fatal alert and resetting it. Every operation must hold
// the endpoints' lock: a drain that reads the network BIO while another
// drain's reset frees it is a use after free (or a hang) under ASan.
TEST_F(DtlsSrtp, ConcurrentDrainsAndResetsAreSerialised)
{
    constexpr int kResets = 200;
    // 90 s is longer than the loop's own 60 s deadline, so a slow run ends at that deadline and
    // only a real hang aborts.
    HangGuard guard(std::chrono::seconds(90));
    DrainingEvents events;
    DtlsSrtpInterface* dtls = Ssl::createDtlsSrtp(&events, Ssl::DTLS_SRTP_AES128_CM_SHA1_80, nullptr);
    ASSERT_NE(nullptr, dtls);
    // Set after creation, so any callback that arrives earlier sees null and does nothing.
    events.dtls = dtls;
    dtls->initiateConnection();

    std::atomic<bool> stop{false};
    std::atomic<int> taken_outside{0};
    auto drain = [&] {
        uint8_t buffer[2048];
        while (!stop.load())
        {
            if (dtls->getPacketToSend(buffer, sizeof(buffer)) != 0)
                ++taken_outside;
            else
                std::this_thread::yield();
        }
    };
    std::thread first(drain), second(drain);

    // A fatal handshake-failure alert in epoch 0, as a failing peer sends it.
    const uint8_t alert[] = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40};
    int requested = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (requested < kResets && std::chrono::steady_clock::now() < deadline)
    {
        // The alert fails the current session. A drain then carries out any reset requested
        // earlier, and the new session's ClientHello is queued.
        dtls->packetReceived(alert, sizeof(alert));
        // The drains perform each reset; the fresh session fails again.
        if (events.resets.load() > requested)
        {
            dtls->reset();
            ++requested;
        }
        else
            std::this_thread::yield();
    }
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(kResets, requested);
    // What is left, with the last reset if no drain got to it.
    uint8_t rest[2048];
    // The drains have stopped, so this loop runs alone and picks up whatever was queued last.
    while (dtls->getPacketToSend(rest, sizeof(rest)) != 0)
        ++taken_outside;
    // The first session and each reset one sent a ClientHello, taken from
    // either side of the lock.
    EXPECT_GE(taken_outside.load() + events.taken_inside.load(), kResets + 1);
    // At least one datagram must have been taken inside packetAvailable, where the lock is already
    // held.
    EXPECT_GT(events.taken_inside.load(), 0);
    // Cleared before Destroy, so callbacks raised during destruction return early.
    events.dtls = nullptr;
    DtlsSrtpInterface::Destroy(dtls);
}

// ---- against the openssl tool over loopback UDP ----

// A child process with standard input held open, output to a file.
struct Tool
{
    pid_t pid = -1;
    int input = -1;
    std::string log;

    void start(const std::vector<std::string>& arguments, const std::string& log_file)
    {
        log = log_file;
        int fds[2];
        // The pipe's write end stays open in input, so the tool never sees the end of its input
        // and quit.
        ASSERT_EQ(0, pipe(fds));
        // Built before fork: the child of a multithreaded process must not allocate.
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0)
        {
            // Output and errors both go to the log file, and standard input is the pipe's read
            // end. The write end is closed in the child so that only the parent holds it.
            const int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fds[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            close(fds[1]);
            execvp(argv[0], argv.data());
            // _exit skips the parent's exit handlers in the child if exec fails, and 127 marks
            // that failure.
            _exit(127);
        }
        close(fds[0]);
        input = fds[1];
    }
    // Waits for a text in the output; the output from there on.
    std::string waitFor(const std::string& text, int timeout_ms = 20000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 20)
        {
            const std::string output = zq_ssl_test::readFile(log);
            const size_t at = output.find(text);
            // A match counts only once its line is complete, so the returned text starts at the
            // match and holds at least that whole line.
            if (at != std::string::npos && output.find('\n', at) != std::string::npos)
                return output.substr(at);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An empty result means the text did not appear within the timeout, checked every 20 ms.
        return std::string();
    }
    ~Tool()
    {
        // Closes the input, then sends SIGTERM and waits, so no tool outlives the test or is left
        // as a zombie.
        if (input >= 0)
            close(input);
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// Carries an endpoint's datagrams over a UDP socket on 127.0.0.1.
class UdpHarness : public Ssl::DtlsSrtpEventHandler
{
public:
    UdpHarness(int bits, bool drop_first)
        : m_dropFirst(drop_first)
    {
        // Binding to port 0 on loopback lets the system pick a port, which getsockname then reads
        // into port.
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        // The endpoint is created before the receiver starts, because receive passes every
        // datagram to dtls.
        dtls = Ssl::createDtlsSrtp(this, bits, nullptr);
        m_receiver = std::thread([this] { receive(); });
    }
    ~UdpHarness() override
    {
        // The receiver polls in 20 ms steps, so it notices m_stop and is joined before the
        // endpoint it feeds is destroyed.
        m_stop = true;
        m_receiver.join();
        DtlsSrtpInterface::Destroy(dtls);
        close(m_socket);
    }
    void setPeer(uint16_t peer_port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peer.sin_family = AF_INET;
        m_peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_peer.sin_port = htons(peer_port);
    }
    bool waitComplete(int timeout_ms = 20000)
    {
        // Polls every 10 ms and returns true once any completion has been reported.
        for (int waited = 0; waited < timeout_ms && completions.load() == 0; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return completions.load() > 0;
    }

    void packetAvailable() override
    {
        uint8_t buffer[2048];
        while (size_t n = dtls->getPacketToSend(buffer, sizeof(buffer)))
        {
            // The lock guards m_peer, which the receiver may update, and sent against callbacks
            // from several threads.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++sent;
            if (m_dropFirst && sent == 1)
                continue; // lost on the way: the retransmit thread must resend it
            sendto(m_socket, buffer, n, 0, reinterpret_cast<sockaddr*>(&m_peer), sizeof(m_peer));
        }
    }
    void resetNeeded() override { ++resets; }
    void handshakeComplete() override { ++completions; }

    uint16_t port = 0;
    DtlsSrtpInterface* dtls = nullptr;
    std::atomic<int> completions{0};
    std::atomic<int> resets{0};
    int sent = 0;

private:
    void receive()
    {
        while (!m_stop)
        {
            pollfd p{m_socket, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(m_socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_peer = from; // the client's address, for the server role
            }
            dtls->packetReceived(buffer, static_cast<size_t>(n));
        }
    }

    int m_socket = -1;
    bool m_dropFirst;
    std::mutex m_mutex;
    sockaddr_in m_peer{};
    std::atomic<bool> m_stop{false};
    std::thread m_receiver;
};

uint16_t freeUdpPort()
{
    return ZqTestPorts::freePort();
}

Bytes exportedKeys(const std::string& output)
{
    const std::string marker = "Keying material: ";
    const size_t at = output.find(marker);
    Bytes out;
    if (at == std::string::npos)
        return out;
    // Reads hex digit pairs after the marker until a non-hex character, so "1a2b" gives bytes 0x1a
    // and 0x2b. With no marker the result is empty, and the caller's size check then fails.
    for (size_t i = at + marker.size(); i + 1 < output.size() && isxdigit(output[i]) && isxdigit(output[i + 1]); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(output.substr(i, 2), nullptr, 16)));
    return out;
}

struct ToolCase
{
    const char* name;
    int bits;
    int profile;
    size_t key;
    size_t salt;
};

// Names each case in test listings; the default would dump its pointers.
void PrintTo(const ToolCase& c, std::ostream* os)
{
    *os << c.name;
}

// Key plus salt equals getKeySaltLength for each profile: 16 + 14 = 30, 16 + 12 = 28 and 32 + 12 =
// 44. profile is the value getDtlsSrtpProfileAndKey returns.
const ToolCase kToolCases[] = {
    {"SRTP_AES128_CM_SHA1_80", Ssl::DTLS_SRTP_AES128_CM_SHA1_80, 1, 16, 14},
    {"SRTP_AEAD_AES_128_GCM", Ssl::DTLS_SRTP_AEAD_AES_128_GCM, 7, 16, 12},
    {"SRTP_AEAD_AES_256_GCM", Ssl::DTLS_SRTP_AEAD_AES_256_GCM, 8, 32, 12},
};

// The halves of the exported material for one side, key then salt.
Bytes sideOf(const Bytes& material, const ToolCase& c, bool client)
{
    // The exported material is laid out as client key, server key, client salt, server salt. For
    // SRTP_AES128_CM_SHA1_80, with key 16 and salt 14, the client's side is bytes 0 to 15 and 32
    // to 45, and the server's side is bytes 16 to 31 and 46 to 59.
    Bytes out(material.begin() + (client ? 0 : c.key), material.begin() + (client ? c.key : 2 * c.key));
    const size_t salt_at = 2 * c.key + (client ? 0 : c.salt);
    out.insert(out.end(), material.begin() + salt_at, material.begin() + salt_at + c.salt);
    return out;
}

std::vector<std::string> toolArguments(const char* mode, const ToolCase& c, const std::string& certificate,
                                       const std::string& key, const std::string& address_option,
                                       const std::string& address)
{
    // Twice the key plus salt covers both sides, for example 2 * (16 + 14) = 60 bytes.
    const size_t length = 2 * (c.key + c.salt);
    return {"openssl", mode, "-dtls1_2", "-use_srtp", c.name, "-keymatexport", "EXTRACTOR-dtls_srtp",
            "-keymatexportlen", std::to_string(length), "-cert", certificate, "-key", key, address_option, address};
}

class DtlsSrtpTool : public DtlsSrtp, public ::testing::WithParamInterface<ToolCase>
{
};

TEST_P(DtlsSrtpTool, ClientAgainstOpensslServer)
{
    const ToolCase& c = GetParam();
    const zq_ssl_test::Pki& p = zq_ssl_test::pki();
    const uint16_t server_port = freeUdpPort();
    Tool server;
    server.start(toolArguments("s_server", c, p.path("other.pem"), p.path("other.key"), "-accept",
                               "127.0.0.1:" + std::to_string(server_port)),
                 p.root + "/s_server_" + std::to_string(c.profile) + ".log");
    // The server must be listening before the harness sends its first datagram.
    ASSERT_FALSE(server.waitFor("ACCEPT").empty());

    // The first ClientHello is lost: the retransmit thread resends it.
    UdpHarness harness(c.bits, true);
    // The tool uses other.pem, so the endpoint expects that certificate's SHA-256 digest rather
    // than the process's own.
    const Bytes expected = fingerprintOfFile(p.path("other.pem"));
    ASSERT_TRUE(harness.dtls->setExpectedPeerFingerprint(expected.data(), expected.size(),
                                                         DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    harness.setPeer(server_port);
    harness.dtls->initiateConnection();
    ASSERT_TRUE(harness.waitComplete());
    const Bytes material = exportedKeys(server.waitFor("Keying material: "));
    ASSERT_EQ(2 * (c.key + c.salt), material.size());

    // 44 bytes holds the largest key plus salt; both vectors are then cut to this case's length.
    Bytes local(44, 0), remote(44, 0);
    EXPECT_EQ(c.profile, harness.dtls->getDtlsSrtpProfileAndKey(local.data(), remote.data()));
    local.resize(c.key + c.salt);
    remote.resize(c.key + c.salt);
    // As the client, the endpoint's local keys are the client half of the tool's export, and its
    // remote keys are the server half.
    EXPECT_EQ(sideOf(material, c, true), local);
    EXPECT_EQ(sideOf(material, c, false), remote);
}

TEST_P(DtlsSrtpTool, ServerAgainstOpensslClient)
{
    const ToolCase& c = GetParam();
    const zq_ssl_test::Pki& p = zq_ssl_test::pki();
    // No datagram is dropped here; the harness learns the client's address from the client's first
    // datagram.
    UdpHarness harness(c.bits, false);
    const Bytes expected = fingerprintOfFile(p.path("other.pem"));
    ASSERT_TRUE(harness.dtls->setExpectedPeerFingerprint(expected.data(), expected.size(),
                                                         DtlsSrtpInterface::FINGERPRINT_HASH_SHA256));
    harness.dtls->awaitConnection();
    Tool client;
    client.start(toolArguments("s_client", c, p.path("other.pem"), p.path("other.key"), "-connect",
                               "127.0.0.1:" + std::to_string(harness.port)),
                 p.root + "/s_client_" + std::to_string(c.profile) + ".log");
    ASSERT_TRUE(harness.waitComplete());
    const Bytes material = exportedKeys(client.waitFor("Keying material: "));
    ASSERT_EQ(2 * (c.key + c.salt), material.size());

    Bytes local(44, 0), remote(44, 0);
    EXPECT_EQ(c.profile, harness.dtls->getDtlsSrtpProfileAndKey(local.data(), remote.data()));
    local.resize(c.key + c.salt);
    remote.resize(c.key + c.salt);
    // In the server role the halves swap, so local is the server half.
    EXPECT_EQ(sideOf(material, c, false), local);
    EXPECT_EQ(sideOf(material, c, true), remote);
}

// Runs both tool tests once for each entry in kToolCases.
INSTANTIATE_TEST_SUITE_P(Profiles, DtlsSrtpTool, ::testing::ValuesIn(kToolCases));
} // namespace
