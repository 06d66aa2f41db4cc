// Object-type costs in one program: the control-text grammar alone over the
// recorder's audio decoder texts (texts per second, heap allocations per
// text), and per-message costs of the framework's null-type RTP entry
// (mf_data to a process_rtp that only counts) beside "rtcp_lipsync" and
// "lipsync_link" sent to a live audio decoder through mf_remote_control.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_allocation_counter.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/audio_decoder/mf_audio_decoder_message.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/mf_remote/routing/mf_remote.h"

// Called first in framework()'s one-time set-up, before the environment, the allocator and
// mf_load.
extern "C" void mf_audio_decoder_link_anchor();

namespace {

// BM_GrammarRecorderTexts cycles through these in order with i = (i + 1) & 3, which only works
// while there are exactly four entries.
const char* const kRecorderTexts[] = {
    "configure speex_wb\npayload_type 97\nbit_rate 16000",
    "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80",
    "rtcp_lipsync\nntp_time e8f0abc1d2e3f405\nrtp_time 12345678\nuid 10000",
    "lipsync_link",
};

// The grammar sink's callback: it ignores whatever the parser reports, so reporting adds nothing
// to the measured cost but the call.
void quiet(void*, const char*) {}

// Each iteration copies one literal into a writable buffer and parses it there, because
// mf_grammar_parse is handed a mutable char buffer rather than the literal.
void BM_GrammarRecorderTexts(benchmark::State& state)
{
    // Lengths are taken once, outside the timed loop, so strlen is not counted; lengths[i] + 1
    // makes the memcpy also carry the terminator.
    size_t lengths[4];
    for (int i = 0; i < 4; i++)
        lengths[i] = strlen(kRecorderTexts[i]);
    const mf_grammar_sink_t sink{quiet, nullptr};
    mf_audio_decoder_message_t record;
    // Each text in kRecorderTexts, with its terminator, must fit these 128 bytes: the memcpy takes
    // no bound.
    char text[128];
    // The parse results are summed and passed to DoNotOptimize so that the parse calls cannot be
    // dropped.
    uint32_t sum = 0;
    int i = 0;
    ZqBench::AllocationCounter allocations(state, "allocs_per_text");
    for (auto _ : state) {
        memcpy(text, kRecorderTexts[i], lengths[i] + 1);
        sum += mf_grammar_parse(&mf_audio_decoder_vocabulary, &record, text, uint32_t(lengths[i]), &sink);
        // Wraps 0..3: i = 3 gives 4 & 3 = 0, back to the first text.
        i = (i + 1) & 3;
    }
    benchmark::DoNotOptimize(sum);
    // One text parsed per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_GrammarRecorderTexts);

// ---- one framework with a counting null type and a live decoder ----

std::atomic<uint64_t> g_null_packets{0};

// The null type's process_rtp: it only bumps the counter that BM_NullTypeRtpData polls, and
// relaxed order is enough because only the count is read.
bool count_rtp(mf_global_context*, mf_object_t*, rtp_packet*)
{
    g_null_packets.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Any non-null state will do: framework() treats an object as created once its state is non-null,
// so pointing it at the object itself satisfies that wait.
void create_null(mf_global_context*, mf_object_t* object)
{
    object->state = object;
}

void destroy_null(mf_global_context*, mf_object_t* object)
{
    object->state = nullptr;
}

// Built as a constexpr so kNullTable is a constant; every field not set here stays zero or null
// from t{}.
constexpr mf_object_call_table_t null_table()
{
    mf_object_call_table_t t{};
    t.name = "bench_null_rtp";
    t.priority = 9;
    t.process_rtp = count_rtp;
    t.create = create_null;
    t.destroy = destroy_null;
    t.media_type = 2;
    return t;
}
const mf_object_call_table_t kNullTable = null_table();

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

// These handles appear both in the create texts and in the lookups, so they must not collide.
constexpr mf_object_handle_t kNull = 70001, kDecoder = 70002;

// The lambda runs once, on the first call from any benchmark, and every later call gets the same
// handle. The null type is registered before any create text names it. Both objects are created by
// texts sent to handle 0, such as "create bench_null_rtp\nhandle 70001". Each one is polled every
// 1 ms until it can be looked up with a non-null state.
mf_handle_t framework()
{
    static mf_handle_t h = [] {
        mf_audio_decoder_link_anchor();
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_register_object(&kNullTable);
        const mf_handle_t fw = mf_remote_init(MF_REMOTE_MODE_LOCAL, a, on_status, on_data, "bench", 0, "");
        for (auto [handle, type] : {std::pair{kNull, "bench_null_rtp"}, std::pair{kDecoder, "audio_decoder"}}) {
            const std::string text = std::string("create ") + type + "\nhandle " + std::to_string(handle);
            mf_remote_control(fw, 0, text.data(), uint32_t(text.size()));
            while (mf_lookup_object(fw, handle) == nullptr || mf_lookup_object(fw, handle)->state == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // sizeof - 1 leaves out the terminator. Nothing waits for this text to be processed.
        const char configure[] = "configure speex_wb\npayload_type 97\nbit_rate 16000";
        mf_remote_control(fw, kDecoder, configure, sizeof(configure) - 1);
        return fw;
    }();
    return h;
}

// Messages the object's queues have taken so far (read without the queue locks:
// the worker counts under them, and a stale read only waits one more round).
uint64_t processed(mf_object_t* o)
{
    uint64_t n = 0;
    // Sums over every queue, so the count holds whichever queue a message lands in.
    for (mf_message_queue_t& q : o->queues)
        n += __atomic_load_n(&q.processed, __ATOMIC_RELAXED);
    return n;
}

void wait_processed(mf_object_t* o, uint64_t target)
{
    while (processed(o) < target)
        std::this_thread::yield();
}

// Packets posted per iteration. The loop waits for the whole batch, so each iteration times 256
// mf_data calls and their processing.
constexpr int kBatch = 256;
// A command queue holds max_mq_command (32) texts; a poster facing a full queue
// retries after 1 ms, which would measure the retry instead of the message.
constexpr int kControlBatch = 32;

void BM_NullTypeRtpData(benchmark::State& state)
{
    const mf_handle_t fw = framework();
    const uint8_t packet[172] = {0x80, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};
    for (auto _ : state) {
        // The target is read before posting. It holds only because nothing else posts to the null
        // object.
        const uint64_t target = g_null_packets.load() + kBatch;
        for (int i = 0; i < kBatch; i++)
            mf_data(fw, kNull, packet, sizeof(packet), true);
        while (g_null_packets.load() < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
// Real time, because the work happens on framework threads and not on the benchmark's own thread.
BENCHMARK(BM_NullTypeRtpData)->UseRealTime();

void BM_DecoderRtcpLipsync(benchmark::State& state)
{
    const mf_handle_t fw = framework();
    mf_object_t* o = mf_lookup_object(fw, kDecoder);
    // The uid is the decoder's own handle, 70002.
    const std::string text = "rtcp_lipsync\nntp_time e8f0abc1d2e3f405\nrtp_time 12345678\nuid " + std::to_string(kDecoder);
    for (auto _ : state) {
        // As in the RTP case, the target is taken before the batch, so a wait covers exactly these
        // 32 texts.
        const uint64_t target = processed(o) + kControlBatch;
        for (int i = 0; i < kControlBatch; i++)
            mf_remote_control(fw, kDecoder, text.data(), uint32_t(text.size()));
        wait_processed(o, target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kControlBatch);
}
BENCHMARK(BM_DecoderRtcpLipsync)->UseRealTime();

void BM_DecoderLipsyncLink(benchmark::State& state)
{
    const mf_handle_t fw = framework();
    mf_object_t* o = mf_lookup_object(fw, kDecoder);
    const char text[] = "lipsync_link";
    uint8_t record[64] = {};
    for (auto _ : state) {
        const uint64_t target = processed(o) + kControlBatch;
        for (int i = 0; i < kControlBatch; i++)
            mf_remote_control(fw, kDecoder, text, sizeof(text) - 1, record, sizeof(record), nullptr);
        wait_processed(o, target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kControlBatch);
}
BENCHMARK(BM_DecoderLipsyncLink)->UseRealTime();

} // namespace
