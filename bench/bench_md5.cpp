// MD5 throughput over message sizes typical of TURN keys and RTMP auth, and bulk.
#include "common/data_structures/zq_md5.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_Md5(benchmark::State& state)
{
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
    uint8_t digest[16];
    for (auto _ : state) {
        zq_md5_ctx_t ctx;
        zq_MD5_Init(&ctx);
        zq_MD5_Update(&ctx, data.data(), data.size());
        zq_MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 16);
