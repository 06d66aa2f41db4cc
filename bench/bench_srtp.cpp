// SRTP through srtp_process (packet copy, locking, recovery wrapper, index
// bookkeeping) against the raw libsrtp2 calls on the same packets. Like
// srtp_process, the raw side leaves the caller's packet as it was: it
// protects or unprotects a buffer it refills or copies first. Raw and
// wrapped calls alternate in blocks of 64 timed on this thread's CPU clock,
// so a busy machine slows both alike; the counters give nanoseconds per
// packet for each and the overhead in percent. A third block makes and drops
// the packet copy srtp_process hands back (srtp_copy_create and
// rtp_packet_destroy alone): copy_pct is that share of the raw call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/encryption/srtp_copy.h"
#include "media/media_common/rtp/rtp_packet.h"

namespace {

constexpr int kBlock = 64;

uint64_t thread_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

std::vector<uint8_t> key_for(zq_srtp_profile_t profile)
{
    std::vector<uint8_t> k(profile == SRTP_AEAD_AES_128_GCM ? 28 : profile == SRTP_AEAD_AES_256_GCM ? 44 : 30);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = uint8_t(i * 13 + 1);
    return k;
}

srtp_t raw_session(zq_srtp_profile_t profile, const std::vector<uint8_t>& key, bool outbound)
{
    srtp_policy_t p;
    memset(&p, 0, sizeof(p));
    srtp_crypto_policy_set_from_profile_for_rtp(&p.rtp, srtp_profile_t(profile));
    srtp_crypto_policy_set_from_profile_for_rtcp(&p.rtcp, srtp_profile_t(profile));
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    p.key = const_cast<uint8_t*>(key.data());
    srtp_t s = nullptr;
    srtp_create(&s, &p);
    return s;
}

void fill(uint8_t* b, int size, uint16_t seq)
{
    memset(b, 0x5A, size_t(size));
    b[0] = 0x80;
    b[1] = 96;
    b[2] = uint8_t(seq >> 8);
    b[3] = uint8_t(seq);
    b[8] = 0x12;
    b[11] = 0x34;
}

void report(benchmark::State& state, uint64_t raw_ns, uint64_t ours_ns, uint64_t copy_ns, int64_t packets)
{
    state.counters["raw_ns"] = double(raw_ns) / double(packets);
    state.counters["srtp_process_ns"] = double(ours_ns) / double(packets);
    state.counters["overhead_pct"] = 100.0 * (double(ours_ns) - double(raw_ns)) / double(raw_ns);
    state.counters["copy_pct"] = 100.0 * double(copy_ns) / double(raw_ns);
}

// The copy srtp_process makes of every packet, made and dropped.
uint64_t time_copies(rtp_packet_t* const* packets, size_t count)
{
    const uint64_t t0 = thread_ns();
    for (int i = 0; i < kBlock; ++i) {
        rtp_packet_t* c = srtp_copy_create(nullptr, packets[size_t(i) % count]);
        benchmark::DoNotOptimize(c);
        rtp_packet_destroy(c);
    }
    return thread_ns() - t0;
}

void Protect(benchmark::State& state, zq_srtp_profile_t profile)
{
    srtp_context_init();
    const int size = int(state.range(0));
    const std::vector<uint8_t> key = key_for(profile);
    srtp_t raw = raw_session(profile, key, true);
    srtp_context_t* ctx = srtp_context_create(nullptr, true, "bench");
    srtp_context_configure(ctx, 0, true, profile, key.data(), uint32_t(key.size()));
    std::vector<uint8_t> buffer(size_t(size) + 64);
    fill(buffer.data(), size, 0);
    rtp_packet_t* pkt = rtp_packet_create_copy(nullptr, buffer.data(), size, "bench", false);
    uint16_t raw_seq = 0, seq = 0;
    uint64_t raw_ns = 0, ours_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        uint64_t t0 = thread_ns();
        for (int i = 0; i < kBlock; ++i) {
            fill(buffer.data(), size, ++raw_seq);
            int length = size;
            benchmark::DoNotOptimize(srtp_protect(raw, buffer.data(), &length));
        }
        uint64_t t1 = thread_ns();
        for (int i = 0; i < kBlock; ++i) {
            rtp_packet_rewrite_sequence_number(pkt, ++seq);
            rtp_packet_t* out = srtp_process(ctx, pkt, nullptr);
            benchmark::DoNotOptimize(out);
            rtp_packet_destroy(out);
        }
        uint64_t t2 = thread_ns();
        raw_ns += t1 - t0;
        ours_ns += t2 - t1;
        copy_ns += time_copies(&pkt, 1);
    }
    report(state, raw_ns, ours_ns, copy_ns, int64_t(state.iterations()) * kBlock);
    rtp_packet_destroy(pkt);
    srtp_context_destroy(ctx);
    srtp_dealloc(raw);
}

// With rollover-counter recovery on (as receivers run it) the stream settles
// on its first good packet, after which no packet needs a retry copy.
void Unprotect(benchmark::State& state, zq_srtp_profile_t profile, bool recovery)
{
    srtp_context_init();
    const int size = int(state.range(0));
    const std::vector<uint8_t> key = key_for(profile);
    srtp_t sender = raw_session(profile, key, true);
    srtp_t raw = raw_session(profile, key, false);
    srtp_context_t* ctx = srtp_context_create(nullptr, false, "bench");
    srtp_context_configure(ctx, 0, true, profile, key.data(), uint32_t(key.size()));
    if (recovery)
        srtp_context_roc_retry_enable(ctx, 3, 8, 1000);
    std::vector<std::vector<uint8_t>> wire(kBlock, std::vector<uint8_t>(size_t(size) + 64));
    std::vector<int> lengths(kBlock);
    std::vector<rtp_packet_t*> packets(kBlock);
    std::vector<uint8_t> scratch(size_t(size) + 64);
    uint16_t seq = 0;
    uint64_t raw_ns = 0, ours_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            fill(wire[size_t(i)].data(), size, ++seq);
            lengths[size_t(i)] = size;
            srtp_protect(sender, wire[size_t(i)].data(), &lengths[size_t(i)]);
            packets[size_t(i)] =
                rtp_packet_create_copy(nullptr, wire[size_t(i)].data(), lengths[size_t(i)], "bench", false);
        }
        uint64_t t0 = thread_ns();
        for (int i = 0; i < kBlock; ++i) {
            int length = lengths[size_t(i)];
            memcpy(scratch.data(), wire[size_t(i)].data(), size_t(length));
            benchmark::DoNotOptimize(srtp_unprotect(raw, scratch.data(), &length));
        }
        uint64_t t1 = thread_ns();
        for (int i = 0; i < kBlock; ++i) {
            rtp_packet_t* out = srtp_process(ctx, packets[size_t(i)], nullptr);
            benchmark::DoNotOptimize(out);
            rtp_packet_destroy(out);
        }
        uint64_t t2 = thread_ns();
        raw_ns += t1 - t0;
        ours_ns += t2 - t1;
        copy_ns += time_copies(packets.data(), packets.size());
        for (rtp_packet_t* p : packets)
            rtp_packet_destroy(p);
    }
    report(state, raw_ns, ours_ns, copy_ns, int64_t(state.iterations()) * kBlock);
    srtp_context_destroy(ctx);
    srtp_dealloc(raw);
    srtp_dealloc(sender);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(160)->Arg(1200);
}

} // namespace

BENCHMARK_CAPTURE(Protect, aes_cm_128_sha1_80, SRTP_AES_128_CM_SHA1_80)->Apply(Sizes);
BENCHMARK_CAPTURE(Protect, aead_aes_128_gcm, SRTP_AEAD_AES_128_GCM)->Apply(Sizes);
BENCHMARK_CAPTURE(Protect, aead_aes_256_gcm, SRTP_AEAD_AES_256_GCM)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, aes_cm_128_sha1_80, SRTP_AES_128_CM_SHA1_80, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, aead_aes_128_gcm, SRTP_AEAD_AES_128_GCM, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, aead_aes_256_gcm, SRTP_AEAD_AES_256_GCM, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, aes_cm_128_sha1_80_recovery, SRTP_AES_128_CM_SHA1_80, true)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, aead_aes_128_gcm_recovery, SRTP_AEAD_AES_128_GCM, true)->Apply(Sizes);
