// RTP receive and send paths. Receive: rtp_rx_receive + rtp_rx_get_packets
// with AES-CM unprotect at release, against raw srtp_unprotect of the same
// packets, alternating in blocks of 64 timed on this thread's CPU clock.
// Send: builder + sender + rtp_paced_send + pacing run over 500 streams.
// Both count heap allocations per packet in the timed part.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/rtp/rtp_tx.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
// Under a sanitizer the malloc hook is left out, so g_allocations stays at zero and the allocation
// counters read 0.
#define ZQ_BENCH_NO_MALLOC_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_BENCH_NO_MALLOC_HOOK 1
#endif

namespace {

// Shared by all threads and only ever added to, so relaxed ordering is enough. Each window takes
// the difference of two loads.
std::atomic<uint64_t> g_allocations{0};
// Per-thread switch, so only allocations made by the benchmark thread inside a timed window are
// counted.
thread_local bool t_counting = false;

void note_allocation()
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#ifndef ZQ_BENCH_NO_MALLOC_HOOK
// The replacement malloc, calloc and realloc count the call and then forward to these glibc entry
// points. free is not counted.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t size)
{
    note_allocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    note_allocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size)
{
    note_allocation();
    return __libc_realloc(block, size);
}
#endif

namespace {

// Packets are handled in batches of 64. Raw unprotect and rtp_rx alternate batch by batch on the
// same packets.
constexpr int kBlock = 64;

// This thread's CPU time in nanoseconds, so time spent by other threads or while descheduled does
// not count.
uint64_t thread_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Zeroing the policy leaves every field not set here at zero. The SSRC is matched as any outbound
// or any inbound, and the key is the 30-byte master key and salt.
srtp_t raw_session(const std::vector<uint8_t>& key, bool outbound)
{
    srtp_policy_t p;
    memset(&p, 0, sizeof(p));
    srtp_crypto_policy_set_from_profile_for_rtp(&p.rtp, srtp_profile_aes128_cm_sha1_80);
    srtp_crypto_policy_set_from_profile_for_rtcp(&p.rtcp, srtp_profile_aes128_cm_sha1_80);
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    p.key = const_cast<uint8_t*>(key.data());
    srtp_t s = nullptr;
    srtp_create(&s, &p);
    return s;
}

void ReceivePath(benchmark::State& state)
{
    srtp_context_init();
    const int size = int(state.range(0));
    // 30 bytes is the AES-128 key (16) plus the salt (14) for this profile. The same key drives
    // the sender, the raw receiver and rtp_rx.
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i * 7 + 3);
    srtp_t sender = raw_session(key, true);
    srtp_t raw = raw_session(key, false);
    rtp_rx_t* rx = rtp_rx_create(nullptr, "bench rx");
    rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 1);
    rtp_rx_set_srtp(rx, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    // The extra 64 bytes leave room for the authentication tag that srtp_protect appends.
    std::vector<std::vector<uint8_t>> wire(kBlock, std::vector<uint8_t>(size_t(size) + 64));
    std::vector<int> lengths(kBlock);
    std::vector<rtp_packet_t*> packets(kBlock);
    rtp_packet_t* out[16];
    uint16_t seq = 1;
    uint32_t ts = 0;
    uint64_t raw_ns = 0, ours_ns = 0, allocations = 0, raw_allocations = 0;
    int64_t released = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            uint8_t* b = wire[size_t(i)].data();
            // The filler sets the payload and the header's bytes 9 and 10. Byte 0 then sets
            // version 2, byte 1 payload type 96, bytes 2–3 the sequence and 4–7 the timestamp,
            // while bytes 8 and 11 set the SSRC's outer bytes.
            memset(b, 0x5A, size_t(size));
            b[0] = 0x80;
            b[1] = 96;
            b[2] = uint8_t(seq >> 8);
            b[3] = uint8_t(seq);
            // Four packets share each timestamp, which advances 3000 ticks of the 90000 Hz clock
            // configured for rtp_rx.
            if (i % 4 == 0)
                ts += 3000;
            b[4] = uint8_t(ts >> 24), b[5] = uint8_t(ts >> 16), b[6] = uint8_t(ts >> 8), b[7] = uint8_t(ts);
            b[8] = 0x12;
            b[11] = 0x34;
            ++seq;
            lengths[size_t(i)] = size;
            srtp_protect(sender, b, &lengths[size_t(i)]);
            // rtp_rx gets a copy taken while the packet is still protected, because the raw
            // unprotect below decrypts the wire buffers in place.
            packets[size_t(i)] = rtp_packet_create_copy(nullptr, b, lengths[size_t(i)], "bench", false);
        }
        // The two windows each take their own before-and-after counts, so raw and rtp_rx
        // allocations are kept apart.
        const uint64_t r0 = g_allocations.load();
        t_counting = true;
        const uint64_t t0 = thread_ns();
        for (int i = 0; i < kBlock; ++i)
            benchmark::DoNotOptimize(srtp_unprotect(raw, wire[size_t(i)].data(), &lengths[size_t(i)]));
        const uint64_t t1 = thread_ns();
        t_counting = false;
        raw_allocations += g_allocations.load() - r0;
        const uint64_t a0 = g_allocations.load();
        t_counting = true;
        // Each packet is received and then whatever rtp_rx releases is drained, up to 16 at a
        // time. Released packets are destroyed inside the timed window.
        for (int i = 0; i < kBlock; ++i) {
            rtp_rx_receive(rx, packets[size_t(i)]);
            const int n = rtp_rx_get_packets(rx, out, 16);
            for (int k = 0; k < n; ++k)
                rtp_packet_destroy(out[k]);
            released += n;
        }
        t_counting = false;
        const uint64_t t2 = thread_ns();
        allocations += g_allocations.load() - a0;
        raw_ns += t1 - t0;
        ours_ns += t2 - t1;
        for (rtp_packet_t* p : packets)
            rtp_packet_destroy(p);
    }
    const double packets_done = double(state.iterations()) * kBlock;
    state.counters["raw_ns"] = double(raw_ns) / packets_done;
    state.counters["rx_ns"] = double(ours_ns) / packets_done;
    // The overhead compares rtp_rx with raw unprotect. For example, 1000 ns raw against 1300 ns rx
    // gives 30%.
    state.counters["overhead_pct"] = 100.0 * (double(ours_ns) - double(raw_ns)) / double(raw_ns);
    // libsrtp2's crypto backend may allocate inside srtp_unprotect itself
    // (Debian's NSS build does, per packet); the receiver's own share is
    // the difference.
    state.counters["raw_allocs_per_packet"] = double(raw_allocations) / packets_done;
    state.counters["rx_allocs_per_packet"] = double(allocations) / packets_done;
    state.counters["added_allocs_per_packet"] = (double(allocations) - double(raw_allocations)) / packets_done;
    // The share of received packets that rtp_rx_get_packets handed back during the run.
    state.counters["released_pct"] = 100.0 * double(released) / packets_done;
    rtp_rx_destroy(rx);
    srtp_dealloc(raw);
    srtp_dealloc(sender);
}

// Output callback: each built packet goes to rtp_paced_send on the context passed as user, and the
// result is always RTP_OUTPUT_OK.
rtp_output_errorcode_t to_pacer(void* user, rtp_packet_t* p)
{
    rtp_paced_send(static_cast<rtp_context_t*>(user), p);
    return RTP_OUTPUT_OK;
}

// Stands in for the actual send: it reads the length so the call is not optimised away, and sends
// nothing.
void drop_packet(void*, rtp_packet_t* p)
{
    benchmark::DoNotOptimize(p->length);
}

void SendPath(benchmark::State& state)
{
    const int streams = int(state.range(0));
    // The default context's pacing_send is redirected to drop_packet for the run and reset to
    // nullptr afterwards.
    rtp_context_t* rtp = zq_media_get_default_rtp_context();
    rtp->pacing_send = drop_packet;
    std::vector<rtp_tx_t*> txs;
    for (int s = 0; s < streams; ++s) {
        rtp_tx_t* tx = rtp_tx_create(nullptr, "bench tx");
        rtp_tx_set_output_callback(tx, rtp, to_pacer);
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_is_video(pb, true);
        rtp_packet_builder_set_tx_bandwidth(pb, 0);  // unpaced: each run sends what was filed
        txs.push_back(tx);
    }
    uint32_t ts = 0;
    uint64_t allocations = 0;
    // Each iteration builds one 1000-byte packet per stream at a new timestamp, then runs pacing
    // once. The allocation count covers both the building and the pacing.
    for (auto _ : state) {
        ts += 3000;
        const uint64_t a0 = g_allocations.load();
        t_counting = true;
        for (rtp_tx_t* tx : txs) {
            rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
            rtp_packet_builder_set_timestamp(pb, ts, 1);
            uint8_t* d = rtp_packet_data(pb, 1000);
            memset(d, 0x11, 1000);
            rtp_packet_bytes_written(pb, 1000);
            rtp_packet_end(pb, true, true, nullptr, 0);
        }
        rtp_tx_packet_pacing_run(rtp);
        t_counting = false;
        allocations += g_allocations.load() - a0;
    }
    // One packet per stream per iteration. For example, 500 streams over 10 iterations with 250
    // allocations gives 0.05 per packet.
    state.counters["allocs_per_packet"] = double(allocations) / (double(state.iterations()) * streams);
    state.SetItemsProcessed(int64_t(state.iterations()) * streams);
    for (rtp_tx_t* tx : txs)
        rtp_tx_destroy(tx);
    rtp->pacing_send = nullptr;
}

} // namespace

// Packet sizes of 160 and 1200 bytes before protection, header included.
BENCHMARK(ReceivePath)->Arg(160)->Arg(1200);
BENCHMARK(SendPath)->Arg(500);
