// Thread-safety proof of the session wrapper, built with ThreadSanitizer:
// receive threads call dataReceived, media threads send reports and
// feedback, and an RTCP thread delivers pending changes, all at once on one
// session. Exits 0 when every delivery arrived and nothing was lost.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/rtcp/rtcp_bytes.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// Plain heap allocator for the wrapper. Static allocation always returns null, and the reported
// alignment is 16.
struct HeapAllocator : MemoryAllocator
{
    void* allocateDynamic(uint32_t size, const char*) override { return std::malloc(size); }
    void releaseDynamic(void* block) override { std::free(block); }
    void* allocateStatic(uint32_t, const char*) override { return nullptr; }
    uint32_t getAlignment() override { return 16; }
};

// Wakes the RTCP thread, as the call manager's semaphore does.
struct Owner : RtcpSessionWrapperInterfaceOwner
{
    std::mutex mutex;
    std::condition_variable wake;
    // Counts notifications since the RTCP thread last reset it. The wait predicate reads it, so a
    // notification posted while that thread is inside processChanges still ends the next wait at
    // once.
    int posted = 0;
    void rtcpSessionWrapperChangesPending() override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ++posted;
        wake.notify_one();
    }
};

struct ObjectOwner : RtcpSessionWrappedObjectOwner
{
    // The counters are atomic because the callbacks can arrive from receive threads and the RTCP
    // thread, and main reads them afterwards.
    std::atomic<uint32_t> pli{0};
    std::atomic<uint32_t> sr{0};
    std::atomic<uint32_t> srPackets{0};
    std::atomic<uint32_t> nacks{0};
    void rtcpObjectPliRequested() override { pli++; }
    void rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report) override
    {
        sr++;
        // packetCount is summed rather than counted, so reports that get combined still add up to
        // one per SR datagram. The check expects 2 * rounds.
        srPackets += report->packetCount;
    }
    void rtcpObjectGenericNackReceived(const uint8_t*, uint32_t) override { nacks++; }
};

std::atomic<uint64_t> transmitted{0};
void transmit(void*, uint32_t, const uint8_t*, uint32_t) { transmitted++; }

// Builds a minimal RTCP packet: version 2 with fmt in the low bits, and a length in 32-bit words
// minus one. Example: an SR (type 200) is 28 bytes with length field 6; feedback packets are 16
// bytes with length 3.
std::vector<uint8_t> packet(uint8_t type, uint8_t fmt, uint32_t ssrc, uint32_t media)
{
    std::vector<uint8_t> b(type == 200 ? 28 : 16, 0);
    b[0] = uint8_t(0x80 | fmt);
    b[1] = type;
    Rtcp::put16(&b[2], uint32_t(b.size() / 4 - 1));
    Rtcp::put32(&b[4], ssrc);
    Rtcp::put32(&b[8], media);
    if (type == 200)
        Rtcp::put32(&b[20], 1);  // one packet per report
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    // Round count comes from the first argument, defaulting to 2000. atoi gives 0 for text that is
    // not a number, and then every loop is skipped.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    zq_environment_initialise_multithreading(nullptr, true);
    zq_environment_initialise_mutex_debug(true, false);
    HeapAllocator allocator;
    Owner owner;
    RtcpSessionWrapperInterface* wrapper = rtcp_session_wrapper_create(&allocator, nullptr, &owner);
    RtcpSessionWrappedInterface* session = wrapper->createSession(nullptr);
    session->setTransmitter(&transmit, nullptr, 1);
    session->setSsrc(0, 0x1000);
    session->setFastRtcpMode(true);
    ObjectOwner encoderOwner, decoderOwner;
    RtcpSessionWrappedObjectInterface* encoder = session->registerEncoder(&encoderOwner, 0);
    RtcpSessionWrappedObjectInterface* decoder = session->registerDecoder(&decoderOwner, 0);
    // The range covers 0x5001, the sender SSRC of the SRs that the receivers inject, so those
    // reports reach decoderOwner.
    decoder->setDecoderRange(0x5000, 0x5fff);

    std::atomic<bool> done{false};
    // Waits for a post or at most 5 ms, clears posted, then processes changes. It leaves only once
    // done is set and nothing is pending, so work queued by the last calls is still delivered.
    std::thread rtcpThread([&] {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> hold(owner.mutex);
                owner.wake.wait_for(hold, std::chrono::milliseconds(5), [&] { return owner.posted > 0; });
                owner.posted = 0;
            }
            wrapper->processChanges();
            if (done.load() && wrapper->getPendingOperationCount() == 0)
                break;
        }
    });
    std::vector<std::thread> receivers;
    // Two receivers each send one PLI, SR and NACK per round. That makes 6 * rounds datagrams in
    // total and 2 * rounds of each kind.
    for (int t = 0; t < 2; ++t)
        receivers.emplace_back([&] {
            // PLI and NACK name media SSRC 0x1000, the local SSRC set above, so they are routed to
            // the encoder.
            const std::vector<uint8_t> pli = packet(206, 1, 0x9999, 0x1000);
            const std::vector<uint8_t> sr = packet(200, 0, 0x5001, 0);
            const std::vector<uint8_t> nack = packet(205, 1, 0x9999, 0x1000);
            for (int i = 0; i < rounds; ++i)
            {
                session->dataReceived(pli.data(), uint32_t(pli.size()), uint64_t(i));
                session->dataReceived(sr.data(), uint32_t(sr.size()), uint64_t(i));
                session->dataReceived(nack.data(), uint32_t(nack.size()), uint64_t(i));
            }
        });
    // Exercises the send side and the failure-count read while the receivers run. The counts are
    // read only to race with their updates.
    std::thread media([&] {
        Rtcp::SenderReport report;
        report.ssrc = 0x1000;
        report.packetCount = 1;
        Rtcp::DecoderReport received;
        received.ssrc = 0x5001;
        received.received = 1;
        for (int i = 0; i < rounds; ++i)
        {
            encoder->processEncoderReport(&report);
            decoder->processDecoderReport(&received);
            encoder->requestPli(0x5001, 0);
            encoder->sendGenericNack(0x5001, 0, uint32_t(i), 0);
            uint32_t auth, replay, crypto;
            session->getFailureCounts(&auth, &replay, &crypto);
        }
    });
    for (std::thread& t : receivers)
        t.join();
    media.join();
    // done is set only after every producer has joined, so the RTCP thread's final drain sees all
    // queued work.
    done = true;
    rtcpThread.join();

    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok)
        {
            std::fprintf(stderr, "FAILED: %s\n", what);
            ++failures;
        }
    };
    check(session->getNumDataReceived() == uint32_t(6 * rounds), "every datagram counted");
    check(session->getNumGenericNackReceived() == uint32_t(2 * rounds), "every NACK counted");
    check(encoderOwner.nacks.load() == uint32_t(2 * rounds), "every NACK delivered at once");
    // Only a range is checked for PLIs: at least one delivery and at most one per received PLI,
    // since deliveries may be combined.
    check(encoderOwner.pli.load() >= 1 && encoderOwner.pli.load() <= uint32_t(2 * rounds), "PLIs delivered");
    check(decoderOwner.srPackets.load() == uint32_t(2 * rounds), "SRs combined without loss");
    check(transmitted.load() >= uint64_t(2 * rounds), "feedback transmitted");
    check(wrapper->getPendingOperationCount() == 0, "nothing left pending");

    // Teardown goes from objects to session to wrapper, the reverse of creation.
    encoder->Deregister();
    decoder->Deregister();
    session->Destroy();
    wrapper->Destroy();
    std::printf("%s: %d failures\n", failures == 0 ? "ok" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
