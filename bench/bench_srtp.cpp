// SRTP through srtp_process (packet copy, locking, recovery wrapper, index
// bookkeeping) against the raw libsrtp2 calls on the same packets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/rtp/rtp_packet.h"

namespace {

constexpr int kBatch = 256;

std::vector<uint8_t> key_for(zq_srtp_profile_t profile)
{
    std::vector<uint8_t> k(profile == SRTP_AEAD_AES_128_GCM ? 28 : 30);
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

void Protect(benchmark::State& state, zq_srtp_profile_t profile, bool ours)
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
    uint16_t seq = 0;
    for (auto _ : state) {
        ++seq;
        if (ours) {
            rtp_packet_rewrite_sequence_number(pkt, seq);
            rtp_packet_t* out = srtp_process(ctx, pkt, nullptr);
            benchmark::DoNotOptimize(out);
            rtp_packet_destroy(out);
        } else {
            fill(buffer.data(), size, seq);
            int length = size;
            benchmark::DoNotOptimize(srtp_protect(raw, buffer.data(), &length));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    rtp_packet_destroy(pkt);
    srtp_context_destroy(ctx);
    srtp_dealloc(raw);
}

void Unprotect(benchmark::State& state, zq_srtp_profile_t profile, bool ours)
{
    srtp_context_init();
    const int size = int(state.range(0));
    const std::vector<uint8_t> key = key_for(profile);
    srtp_t sender = raw_session(profile, key, true);
    srtp_t raw = raw_session(profile, key, false);
    srtp_context_t* ctx = srtp_context_create(nullptr, false, "bench");
    srtp_context_configure(ctx, 0, true, profile, key.data(), uint32_t(key.size()));
    std::vector<std::vector<uint8_t>> wire(kBatch, std::vector<uint8_t>(size_t(size) + 64));
    std::vector<int> lengths(kBatch);
    std::vector<rtp_packet_t*> packets(kBatch);
    uint16_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) {
            fill(wire[size_t(i)].data(), size, ++seq);
            lengths[size_t(i)] = size;
            srtp_protect(sender, wire[size_t(i)].data(), &lengths[size_t(i)]);
            if (ours)
                packets[size_t(i)] = rtp_packet_create_copy(nullptr, wire[size_t(i)].data(), lengths[size_t(i)],
                                                            "bench", false);
        }
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            if (ours) {
                rtp_packet_t* out = srtp_process(ctx, packets[size_t(i)], nullptr);
                benchmark::DoNotOptimize(out);
                rtp_packet_destroy(out);
            } else {
                benchmark::DoNotOptimize(srtp_unprotect(raw, wire[size_t(i)].data(), &lengths[size_t(i)]));
            }
        }
        state.PauseTiming();
        if (ours) {
            for (rtp_packet_t* p : packets)
                rtp_packet_destroy(p);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * size);
    srtp_context_destroy(ctx);
    srtp_dealloc(raw);
    srtp_dealloc(sender);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(160)->Arg(1200);
}

} // namespace

BENCHMARK_CAPTURE(Protect, raw_aes_cm, SRTP_AES_128_CM_SHA1_80, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Protect, srtp_process_aes_cm, SRTP_AES_128_CM_SHA1_80, true)->Apply(Sizes);
BENCHMARK_CAPTURE(Protect, raw_gcm, SRTP_AEAD_AES_128_GCM, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Protect, srtp_process_gcm, SRTP_AEAD_AES_128_GCM, true)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, raw_aes_cm, SRTP_AES_128_CM_SHA1_80, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, srtp_process_aes_cm, SRTP_AES_128_CM_SHA1_80, true)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, raw_gcm, SRTP_AEAD_AES_128_GCM, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Unprotect, srtp_process_gcm, SRTP_AEAD_AES_128_GCM, true)->Apply(Sizes);
