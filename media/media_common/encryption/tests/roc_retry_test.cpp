// Rollover-counter recovery bounds: grace time, excluded streams, the ROC
// shortcut of set_packet_index and switching recovery off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "media/media_common/encryption/roc_retry.h"
#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/encryption/srtp_index.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

std::vector<uint8_t> key30()
{
    std::vector<uint8_t> k(30);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = uint8_t(i * 5 + 1);
    return k;
}

// Master key and salt length of a profile used here.
uint32_t key_length(zq_srtp_profile_t profile)
{
    return profile == SRTP_AEAD_AES_128_GCM ? 28 : 30;
}

// A sender whose stream for one SSRC has rolled over `roc` times.
class Sender
{
public:
    Sender(uint32_t ssrc, uint32_t roc, zq_srtp_profile_t profile = SRTP_AES_128_CM_SHA1_80)
        : m_ssrc(ssrc), m_key(key30())
    {
        srtp_context_init();
        srtp_policy_t p;
        memset(&p, 0, sizeof(p));
        EXPECT_EQ(srtp_crypto_policy_set_from_profile_for_rtp(&p.rtp, srtp_profile_t(profile)), srtp_err_status_ok);
        EXPECT_EQ(srtp_crypto_policy_set_from_profile_for_rtcp(&p.rtcp, srtp_profile_t(profile)),
                  srtp_err_status_ok);
        p.ssrc.type = ssrc_specific;
        p.ssrc.value = ssrc;
        p.key = m_key.data();
        EXPECT_EQ(srtp_create(&m_session, &p), srtp_err_status_ok);
        // The library's own counter, not roc times 65536 protected packets.
        EXPECT_EQ(srtp_set_stream_roc(m_session, ssrc, roc), srtp_err_status_ok);
    }
    ~Sender() { srtp_dealloc(m_session); }

    // A protected packet with this sequence number, handed over at `time`.
    rtp_packet_t* packet(uint16_t seq, uint64_t time)
    {
        std::vector<uint8_t> b = rtp_bytes(96, seq, seq, m_ssrc, std::vector<uint8_t>(40, 7));
        int length = int(b.size());
        b.resize(b.size() + 16);
        EXPECT_EQ(srtp_protect(m_session, b.data(), &length), srtp_err_status_ok);
        rtp_packet_t* p = rtp_packet_create_copy(nullptr, b.data(), length, "t", false);
        p->handover_time = time;
        return p;
    }

private:
    uint32_t m_ssrc;
    std::vector<uint8_t> m_key;
    srtp_t m_session = nullptr;
};

struct Receiver
{
    explicit Receiver(zq_srtp_profile_t profile = SRTP_AES_128_CM_SHA1_80)
    {
        srtp = srtp_context_create(nullptr, false, "rx");
        const std::vector<uint8_t> k = key30();
        srtp_context_configure(srtp, 0, true, profile, k.data(), key_length(profile));
        srtp_context_roc_retry_enable(srtp, 3, 8, 1000);
    }
    ~Receiver() { srtp_context_destroy(srtp); }

    // Status of one unprotect through the wrapper; the packet is dropped.
    srtp_err_status_t take(rtp_packet_t* p, bool* recovered = nullptr)
    {
        bool r = false;
        const srtp_err_status_t s = srtp->session->unprotect(p, &r, nullptr);
        if (recovered != nullptr)
            *recovered = r;
        rtp_packet_destroy(p);
        return s;
    }

    const roc_retry::SsrcStream* entry(uint32_t ssrc)
    {
        for (uint32_t i = 0; i < srtp->session->stream_count(); ++i) {
            if (srtp->session->streams()[i].ssrc == ssrc)
                return &srtp->session->streams()[i];
        }
        return nullptr;
    }

    srtp_context_t* srtp;
};

} // namespace

TEST(RocRetry, GraceTimeBoundsNewStreams)
{
    Sender a(0xA, 0), b(0xB, 1), c(0xC, 1);
    Receiver rx;
    EXPECT_EQ(rx.take(a.packet(1, 1000)), srtp_err_status_ok);
    // 0.8 s after the first good packet: tried (ROC 1 authenticates at once).
    bool recovered = false;
    EXPECT_EQ(rx.take(b.packet(10, 1000 + 72000), &recovered), srtp_err_status_ok);
    EXPECT_TRUE(recovered);
    // 1.2 s after it: recovery switches itself off.
    EXPECT_EQ(rx.take(c.packet(10, 1000 + 108000)), srtp_err_status_auth_fail);
    EXPECT_EQ(rx.srtp->session->max_retries(), 0u);
    EXPECT_EQ(rx.take(c.packet(11, 1000 + 108001)), srtp_err_status_auth_fail);
    EXPECT_EQ(rx.entry(0xC), nullptr);
}

TEST(RocRetry, RetriesAreBoundedPerStream)
{
    Sender s(0xD, 5);
    Receiver rx;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rx.take(s.packet(uint16_t(i), 0)), srtp_err_status_auth_fail) << i;
    const roc_retry::SsrcStream* e = rx.entry(0xD);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attempts, 3u);  // ROC 1, 2, 3 tried, then no more
    EXPECT_EQ(e->retry_limit, 3u);

    // Pointing the stream at ROC 5 by index (low 16 bits 0) re-arms it.
    ASSERT_TRUE(srtp_context_set_packet_index(rx.srtp, 0xD, 5ull << 16));
    EXPECT_EQ(e->retry_limit, 6u);
    EXPECT_EQ(e->attempts, 4u);
    bool recovered = false;
    EXPECT_EQ(rx.take(s.packet(5, 0), &recovered), srtp_err_status_ok);
    EXPECT_TRUE(recovered);
    EXPECT_EQ(e->retry_limit, 0u);
    uint64_t index = 0;
    ASSERT_TRUE(srtp_context_get_packet_index(rx.srtp, 0xD, &index));
    EXPECT_EQ(index, 5ull * 65536 + 5);
    EXPECT_EQ(rx.take(s.packet(6, 0), &recovered), srtp_err_status_ok);
    EXPECT_FALSE(recovered);
}

TEST(RocRetry, StreamsWithTheirOwnPolicyAreNeverRetried)
{
    Sender s(0xE, 1);
    srtp_context_t* srtp = srtp_context_create(nullptr, false, "rx");
    const std::vector<uint8_t> k = key30();
    srtp_context_configure(srtp, 0xE, false, SRTP_AES_128_CM_SHA1_80, k.data(), 30);
    srtp_context_roc_retry_enable(srtp, 3, 8, 1000);
    for (int i = 0; i < 3; ++i) {
        rtp_packet_t* p = s.packet(uint16_t(i), 0);
        bool r = false;
        EXPECT_EQ(srtp->session->unprotect(p, &r, nullptr), srtp_err_status_auth_fail);
        rtp_packet_destroy(p);
    }
    ASSERT_EQ(srtp->session->stream_count(), 1u);
    EXPECT_EQ(srtp->session->streams()[0].retry_limit, 0u);
    EXPECT_EQ(srtp->session->streams()[0].attempts, 0u);

    // An index that is not a whole ROC goes to the library directly.
    ASSERT_TRUE(srtp_context_set_packet_index(srtp, 0xE, (1ull << 16) + 3));
    rtp_packet_t* p = s.packet(3, 0);
    bool r = false;
    EXPECT_EQ(srtp->session->unprotect(p, &r, nullptr), srtp_err_status_ok);
    rtp_packet_destroy(p);
    uint64_t index = 0;
    ASSERT_TRUE(srtp_context_get_packet_index(srtp, 0xE, &index));
    EXPECT_EQ(index, 65536u + 3);

    // Index 0 returns the advanced stream to its initial state.
    ASSERT_TRUE(srtp_context_set_packet_index(srtp, 0xE, 0));
    ASSERT_TRUE(srtp_context_get_packet_index(srtp, 0xE, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(srtp_context_get_packet_index(srtp, 0x99, &index));

    srtp->session->configure_roc_retry(0, 8, 1000);
    EXPECT_EQ(srtp->session->max_retries(), 0u);
    EXPECT_EQ(srtp->session->max_streams(), 0u);
    EXPECT_EQ(srtp->session->streams(), nullptr);
    srtp_context_destroy(srtp);
}

TEST(RocRetry, AeadRetryStartsFromTheReceivedBytes)
{
    // A failed GCM attempt leaves the bytes decrypted; the retry with the
    // right counter must still see what arrived.
    Sender s(0xF, 2, SRTP_AEAD_AES_128_GCM);
    Receiver rx(SRTP_AEAD_AES_128_GCM);
    EXPECT_EQ(rx.take(s.packet(7, 0)), srtp_err_status_auth_fail);  // ROC 1 tried
    bool recovered = false;
    rtp_packet_t* p = s.packet(8, 0);
    uint64_t index = 0;
    ASSERT_EQ(rx.srtp->session->unprotect(p, &recovered, &index), srtp_err_status_ok);
    EXPECT_TRUE(recovered);
    EXPECT_EQ(index, 2ull * 65536 + 8);
    EXPECT_EQ(std::vector<uint8_t>(p->data + 12, p->data + p->length), std::vector<uint8_t>(40, 7));
    rtp_packet_destroy(p);
    // Settled: later packets pass directly, a bad one is not retried.
    EXPECT_EQ(rx.take(s.packet(9, 0), &recovered), srtp_err_status_ok);
    EXPECT_FALSE(recovered);
    rtp_packet_t* bad = s.packet(10, 0);
    bad->data[20] ^= 1;
    EXPECT_EQ(rx.take(bad, &recovered), srtp_err_status_auth_fail);
    EXPECT_EQ(rx.entry(0xF)->attempts, 2u);
    EXPECT_EQ(rx.take(s.packet(11, 0), &recovered), srtp_err_status_ok);
}
