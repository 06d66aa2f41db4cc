// RTCP: building a report message, parsing a received compound message
// (against libre's RTCP decoder), the same through SRTCP, and one wrapped
// session's receive-and-deliver path.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"
#include "common/zq_environment/zq_environment.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <re.h>
}

namespace
{

// Stands in for the network: it adds up the length of each message the session sends and reports
// every send as successful, so no socket is needed.
struct NullSender : Rtcp::NetworkSender
{
    size_t bytes = 0;
    bool sendMessage(const uint8_t*, size_t length) override
    {
        bytes += length;
        return true;
    }
};

// An SR with four report blocks and an SDES chunk, as a conference server sends it.
std::vector<uint8_t> compoundMessage()
{
    // 512 bytes holds the sender report with its four blocks plus the SDES chunk.
    uint8_t buffer[512];
    Rtcp::RtcpSession::ReceiverReportBlock blocks[4];
    for (uint32_t i = 0; i < 4; ++i)
    {
        blocks[i].ssrc = 0x1000 + i;
        blocks[i].extendedHighestSequence = 70000 + i;
        blocks[i].lsr = 0x12345678;
        blocks[i].dlsr = 0x8001;
    }
    Rtcp::SenderReport sr;
    sr.ntpSeconds = 3900000000u;
    sr.packetCount = 1000;
    uint8_t cname[] = "server@conference.example";
    Rtcp::RtcpSession::SsrcState::SdesItem item;
    item.type = 1;
    item.data = cname;
    // sizeof counts the terminating NUL, so one is taken off to give the CNAME's 25 characters.
    item.length = sizeof(cname) - 1;
    // SSRC 0x5001 lies inside the decoder range 0x5000–0x5fff that the parse benchmarks set, so
    // their sessions map the message to a known decoder. The SDES chunk is written directly after
    // the report, at offset n, and the two lengths add up to the message size.
    size_t n = Rtcp::RtcpSession::writeReport(buffer, sizeof(buffer), 0x5001, &sr, blocks, 4, nullptr, 0);
    n += Rtcp::RtcpSession::writeSdes(buffer + n, sizeof(buffer) - n, 0x5001, &item);
    return std::vector<uint8_t>(buffer, buffer + n);
}

void BM_RtcpWriteReportMessage(benchmark::State& state)
{
    uint8_t buffer[2048];
    Rtcp::RtcpSession::ReceiverReportBlock blocks[15];
    Rtcp::SenderReport sr;
    Rtcp::RtcpSession::SsrcState::SdesItem item;
    uint8_t cname[] = "rec@quenda";
    item.type = 1;
    item.data = cname;
    // 10 is the character count of "rec@quenda" without its NUL.
    item.length = 10;
    for (auto _ : state)
    {
        size_t n = Rtcp::RtcpSession::writeReport(buffer, sizeof(buffer), 1, &sr, blocks, 15, nullptr, 0);
        n += Rtcp::RtcpSession::writeSdes(buffer + n, sizeof(buffer) - n, 1, &item);
        // DoNotOptimize and ClobberMemory keep the two writes and the buffer contents from being
        // optimised away, since nothing else reads them.
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RtcpWriteReportMessage);

void BM_RtcpParseCompound(benchmark::State& state)
{
    const std::vector<uint8_t> message = compoundMessage();
    NullSender sender;
    Rtcp::EventHandler handler;
    Rtcp::RtcpSession session(&sender, &handler);
    // The session needs its own SSRC, an encoder and a decoder before parsing. The decoder range
    // is what lets the report from SSRC 0x5001 be attributed.
    session.setSsrc(0, 0x1000);
    session.addEncoder(1, 0);
    Rtcp::RtcpSession::DecoderState* decoder = session.addDecoder(2, 0);
    session.setDecoderRange(decoder, 0x5000, 0x5fff);
    for (auto _ : state)
        session.handleRtcpMessage(message.data(), message.size(), 0);
    // Throughput is the compound message's byte count times the iterations, which is the same
    // measure the libre benchmark below reports.
    state.SetBytesProcessed(int64_t(state.iterations() * message.size()));
}
BENCHMARK(BM_RtcpParseCompound);

// libre decodes one packet per call; the caller walks the compound message.
void BM_LibreRtcpDecodeCompound(benchmark::State& state)
{
    std::vector<uint8_t> message = compoundMessage();
    for (auto _ : state)
    {
        // Wraps the message in place: position 0 and end at its size. Each rtcp_decode call then
        // advances the position by one packet.
        struct mbuf buffer = {message.data(), message.size(), 0, message.size()};
        // Four bytes is the RTCP common header. The walk stops when fewer bytes remain or when a
        // decode fails.
        while (mbuf_get_left(&buffer) >= 4)
        {
            struct rtcp_msg* msg = nullptr;
            if (rtcp_decode(&msg, &buffer) != 0)
                break;
            benchmark::DoNotOptimize(msg);
            // Each decoded message is freed in the loop, so the allocation cost is part of the
            // timing.
            mem_deref(msg);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * message.size()));
}
BENCHMARK(BM_LibreRtcpDecodeCompound);

void BM_RtcpSrtcpProtectAndParse(benchmark::State& state)
{
    // The static makes srtp_init run once for all runs of this benchmark.
    static const bool ready = srtp_init() == srtp_err_status_ok;
    if (!ready)
    {
        state.SkipWithError("srtp_init failed");
        return;
    }
    MediaDescription::CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.tag = 1;
    line.profile = srtp_profile_aes128_cm_sha1_80;
    // Both the protecting session and the receiving session are built from this same crypto line,
    // so the key and salt match.
    for (uint32_t i = 0; i < line.getKeySaltLength(); ++i)
        line.keySalt[i] = uint8_t(i * 13 + 1);
    // The far side only protects, so an outbound policy for any SSRC is enough. The policy is
    // released once srtp_create has used it.
    srtp_policy_t* policy = line.createPolicy(ssrc_any_outbound, nullptr);
    srtp_t far = nullptr;
    srtp_create(&far, policy);
    MediaDescription::CryptoLine::releasePolicy(policy);

    const std::vector<uint8_t> plain = compoundMessage();
    NullSender sender;
    Rtcp::EventHandler handler;
    Rtcp::RtcpSession session(&sender, &handler);
    session.setRxEncryption(&line);
    uint8_t buffer[1600];
    for (auto _ : state)
    {
        // srtp_protect_rtcp rewrites the buffer in place and lengthens it, so each iteration
        // starts again from the plain copy. The 1600-byte buffer leaves room for what protection
        // adds.
        std::memcpy(buffer, plain.data(), plain.size());
        int length = int(plain.size());
        // length goes in as the plain size and comes back as the protected size, which is what the
        // session then receives.
        srtp_protect_rtcp(far, buffer, &length);
        session.handleRtcpMessage(buffer, size_t(length), 0);
    }
    srtp_dealloc(far);
}
BENCHMARK(BM_RtcpSrtcpProtectAndParse);

// Serves dynamic blocks from the C heap. Static requests return nullptr, and the alignment
// reported is 16.
struct HeapAllocator : MemoryAllocator
{
    void* allocateDynamic(uint32_t size, const char*) override { return std::malloc(size); }
    void releaseDynamic(void* block) override { std::free(block); }
    void* allocateStatic(uint32_t, const char*) override { return nullptr; }
    uint32_t getAlignment() override { return 16; }
};

// Ignores the wrapper's pending-changes signal, because the benchmark calls processChanges itself
// after every receive.
struct Wake : RtcpSessionWrapperInterfaceOwner
{
    void rtcpSessionWrapperChangesPending() override {}
};

// A received SR through the wrapper's locks, then its delivery.
void BM_RtcpWrapperReceiveAndDeliver(benchmark::State& state)
{
    // The multithreading environment is set up only if no allocator exists yet, so repeated runs
    // do not initialise it twice.
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    HeapAllocator allocator;
    Wake wake;
    RtcpSessionWrapperInterface* wrapper = rtcp_session_wrapper_create(&allocator, nullptr, &wake);
    RtcpSessionWrappedInterface* session = wrapper->createSession(nullptr);
    RtcpSessionWrappedObjectOwner owner;
    RtcpSessionWrappedObjectInterface* decoder = session->registerDecoder(&owner, 0);
    // The range covers the report's SSRC 0x5001, so each received message has a decoder to be
    // delivered to.
    decoder->setDecoderRange(0x5000, 0x5fff);
    const std::vector<uint8_t> message = compoundMessage();
    for (auto _ : state)
    {
        // dataReceived takes the message in under the wrapper's locks. processChanges then
        // performs the delivery, so each timed iteration covers both halves.
        session->dataReceived(message.data(), uint32_t(message.size()), 0);
        wrapper->processChanges();
    }
    // Teardown goes from the inside out: the decoder is deregistered first, then the session is
    // destroyed, then the wrapper.
    decoder->Deregister();
    session->Destroy();
    wrapper->Destroy();
}
BENCHMARK(BM_RtcpWrapperReceiveAndDeliver);

}  // namespace
