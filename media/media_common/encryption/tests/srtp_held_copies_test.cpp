// SRTP's copies as a receiver's threads hold them: the thread that runs
// SRTP makes one copy per packet and drops some at once (a refused or
// duplicate packet), while a reorder queue and a depacketizer on threads of
// their own each hold a reference for a while and drop it there, so the
// last drop of a copy lands on any of the three threads, often while the
// next packet is being copied. The context goes away with copies still held.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

struct HeldCopy
{
    rtp_packet_t* packet;
    std::vector<uint8_t> bytes;  // as the copy was handed out
};

// One holder's queue: taken in bursts, each copy kept until `depth` later
// ones have come, so copies of several sizes are held at once.
class Holder
{
public:
    explicit Holder(size_t depth) : m_depth(depth), m_thread([this] { run(); }) {}

    void give(rtp_packet_t* p, const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_incoming.push_back(HeldCopy{p, bytes});
        m_wake.notify_one();
    }

    // Drops everything left and returns how many copies changed while held.
    int finish()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_done = true;
            m_wake.notify_one();
        }
        m_thread.join();
        return m_damaged;
    }

private:
    void drop(HeldCopy& c)
    {
        if (std::vector<uint8_t>(c.packet->data, c.packet->data + c.packet->length) != c.bytes ||
            c.packet->marker != RTP_PACKET_MARKER_ALIVE)
            m_damaged++;
        rtp_packet_destroy(c.packet);
    }

    void run()
    {
        std::deque<HeldCopy> held;
        for (;;) {
            std::deque<HeldCopy> taken;
            bool done = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_done || !m_incoming.empty(); });
                taken.swap(m_incoming);
                done = m_done;
            }
            for (HeldCopy& c : taken) {
                held.push_back(std::move(c));
                if (held.size() > m_depth) {
                    drop(held.front());
                    held.pop_front();
                }
            }
            if (done)
                break;
        }
        for (HeldCopy& c : held)
            drop(c);
    }

    const size_t m_depth;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<HeldCopy> m_incoming;
    bool m_done = false;
    int m_damaged = 0;
    std::thread m_thread;
};

std::vector<uint8_t> media_packet(int i)
{
    // Sizes that grow past the last copy's block and shrink again: a voice
    // frame, a video slice, a header-only keep-alive.
    static const size_t kPayloads[] = {160, 1180, 40, 1400, 0, 600, 1180, 160};
    const size_t n = kPayloads[size_t(i) % std::size(kPayloads)];
    std::vector<uint8_t> payload(n);
    for (size_t k = 0; k < n; ++k)
        payload[k] = uint8_t(i * 31 + int(k));
    return rtp_bytes(96, uint16_t(i), uint32_t(i) * 3000u, 0x0BADCAFE, payload);
}

} // namespace

TEST(SrtpHeldCopies, KeepTheirBytesUntilTheirLastHolderDropsThem)
{
    constexpr int kPackets = 8000;
    const std::vector<uint8_t> key(30, 0x5A);
    // The media environment first: it fixes the allocators before any is made.
    rtp_packet_destroy(rtp_packet_create_copy(nullptr, key.data(), int32_t(key.size()), "test", false));
    srtp_context_t* srtp = srtp_context_create(nullptr, true, "held");
    ASSERT_NE(srtp, nullptr);
    srtp_context_configure(srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), uint32_t(key.size()));
    rtp_context_t* rtp = srtp->rtp != nullptr ? srtp->rtp : zq_media_get_default_rtp_context();
    uint32_t in_use_before = 0;
    rtp_stats(rtp, &in_use_before, nullptr);

    Holder queue(3), depacketizer(5);
    int damaged = 0;
    std::thread receiver([&] {
        for (int i = 0; i < kPackets; ++i) {
            const std::vector<uint8_t> bytes = media_packet(i);
            rtp_packet_t* src = rtp_packet_create_copy(nullptr, bytes.data(), int32_t(bytes.size()), "test", false);
            rtp_packet_t* copy = srtp_process(srtp, src, nullptr);
            rtp_packet_destroy(src);
            ASSERT_NE(copy, nullptr);
            const std::vector<uint8_t> sent(copy->data, copy->data + copy->length);
            switch (i % 4) {
            case 0:  // dropped here at once: its block is the next copy's
                rtp_packet_destroy(copy);
                break;
            case 1:  // the queue's alone
                queue.give(copy, sent);
                break;
            default:  // both hold it; whichever drops last frees it
                depacketizer.give(rtp_packet_reference(copy), sent);
                queue.give(copy, sent);
                break;
            }
        }
    });
    receiver.join();
    // Gone while both holders still have copies of it.
    srtp_context_destroy(srtp);
    damaged += queue.finish();
    damaged += depacketizer.finish();
    EXPECT_EQ(damaged, 0) << "copies whose bytes changed while still held";
    uint32_t in_use = 0;
    rtp_stats(rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, in_use_before);
}
