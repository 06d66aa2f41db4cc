// The video channel object on one framework worker: 30 fps H.264-sized RTP
// (an I-frame of 30 packets each second, 4 packets per other frame) from a
// producer object into input 0, forwarded to 5000 connected sink objects.
// Reported from the worker's own CPU clock, so a loaded machine does not
// stretch it: the cost per packet and output ("ns_per_packet_output"), the
// engine's null dispatch per message measured in the same run (mf_data into
// an object whose process_rtp only counts, "null_ns_per_message"), their
// ratio ("ratio", goal 0.25 or less), and the most packets one run of the
// channel forwarded ("max_run_packets", at most one 512-packet batch).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_thread_clocks.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/video_channel/mf_video_channel.h"
#include "media/mf_remote/routing/mf_remote.h"

namespace {

// The number of sinks created and outputs configured. It is also the divisor that turns deliveries
// into packets in the watched runs and in ns_per_packet_output.
constexpr uint16_t kOutputs = 5000;
// The sinks take kFirstSink through kFirstSink + 4999, which is 0xA0000..0xA1387, clear of the
// three handles before them.
constexpr mf_object_handle_t kChannel = 0x90000, kSource = 0x90001, kNull = 0x90002, kFirstSink = 0xA0000;
// Payload after the 12-byte header, so each posted packet is 1112 bytes.
constexpr int kPacketBytes = 1100;

// ---- counting ----

std::atomic<uint64_t> g_null_seen{0};
std::atomic<uint64_t> g_last_sink_seen{0};  // the last output's sink: every earlier one has the packet too
uint64_t g_deliveries = 0;                  // written on the one worker only
// The largest number of packets one channel run delivered to every output. It is reset before the
// timed loop.
uint64_t g_max_run_packets = 0;

// Reading the first byte makes the dispatch touch the packet data. The release pairs with the
// acquire loads in the benchmark's waits.
bool null_rtp(mf_global_context*, mf_object_t*, rtp_packet* packet)
{
    benchmark::DoNotOptimize(packet->data[0]);
    g_null_seen.fetch_add(1, std::memory_order_release);
    return false;
}

// ---- the producer: posted packets leave through its output 0 ----

struct source_context
{
    rtp_output out;
};

// Every posted packet goes straight out through output 0, which framework() connects to the
// channel's input 0.
bool source_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    rtp_output_send(&static_cast<source_context*>(object->state)->out, packet);
    return true;
}

void source_run(mf_global_context*, mf_object_t*) {}

// The state is taken from the framework's allocator; its being non-null is what framework()'s
// created() waits for.
void source_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<source_context*>(mf_malloc(ctx, sizeof(source_context), "bench source"));
    rtp_output_init(&s->out);
    object->state = s;
}

rtp_output* source_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    return index == 0 ? &static_cast<source_context*>(object->state)->out : nullptr;
}

// ---- the sinks ----

struct sink_context
{
    rtp_input in;
    bool last;
};

// Runs once for each packet at each sink. A plain g_deliveries++ is enough because num_threads=1
// puts every object on one worker.
void sink_packet(void* user, const rtp_packet* packet)
{
    benchmark::DoNotOptimize(packet->length);
    g_deliveries++;
    if (static_cast<sink_context*>(user)->last)
        g_last_sink_seen.fetch_add(1, std::memory_order_release);
}

// user_data points back at this context so that sink_packet can read last.
void sink_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<sink_context*>(mf_malloc(ctx, sizeof(sink_context), "bench sink"));
    rtp_input_init(&s->in);
    s->in.user_data = s;
    s->in.packet = sink_packet;
    // Only the handle kFirstSink + 4999 is marked last.
    s->last = object->handle == kFirstSink + kOutputs - 1;
    object->state = s;
}

rtp_input* sink_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    return index == 0 ? &static_cast<sink_context*>(object->state)->in : nullptr;
}

// ---- the channel, its runs watched for their batch size ----

void watched_run(mf_global_context* ctx, mf_object_t* object)
{
    // A run that forwards 30 packets adds 150000 deliveries, and 150000 / 5000 records 30.
    const uint64_t before = g_deliveries;
    mf_video_channel_run(ctx, object);
    g_max_run_packets = std::max(g_max_run_packets, (g_deliveries - before) / kOutputs);
}

uint64_t watched_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due)
{
    const uint64_t before = g_deliveries;
    // The channel's own periodic run, watched the same way; its next due value is passed back
    // unchanged.
    const uint64_t next = mf_video_channel_periodic_run(ctx, object, due);
    g_max_run_packets = std::max(g_max_run_packets, (g_deliveries - before) / kOutputs);
    return next;
}

// Registered in framework(). The channel entry copies the real video channel's table and replaces
// only the name and the two run hooks, so the channel's other behaviour stays as it is.
const mf_object_call_table_t kTables[] = {
    [] {
        mf_object_call_table_t t = mf_video_channel_call_table;
        t.name = "bench_video_channel";
        t.run = watched_run;
        t.periodic_run = watched_periodic_run;
        return t;
    }(),
    [] {
        mf_object_call_table_t t{};
        t.name = "bench_rtp_source";
        t.priority = 5;
        t.notify_on_run = 1;
        t.media_type = 1;
        t.process_rtp = source_rtp;
        t.run = source_run;
        t.create = source_create;
        t.get_rtp_output = source_output;
        return t;
    }(),
    [] {
        mf_object_call_table_t t{};
        t.name = "bench_rtp_sink";
        t.priority = 2;
        t.media_type = 1;
        t.create = sink_create;
        t.get_rtp_input = sink_input;
        return t;
    }(),
    [] {
        mf_object_call_table_t t{};
        t.name = "bench_null_rtp";
        t.priority = 9;
        t.media_type = 2;
        t.process_rtp = null_rtp;
        return t;
    }(),
};

// ---- the worker's CPU clock ----

using bench_clocks::workers_cpu_ns;

// ---- set-up ----

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

// Texts sent to handle 0 carry the create and connect commands; other handles receive an object's
// own configuration.
void control(mf_handle_t fw, mf_object_handle_t object, const std::string& text)
{
    mf_remote_control(fw, object, text.data(), uint32_t(text.size()));
}

// Polls every 1 ms with no timeout, so a condition that never holds stops the benchmark.
void wait_for(const std::function<bool()>& done)
{
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs once. It posts every create text before waiting for any object. It then makes input 0
// active, connects the source to it and connects each output i to sink i. It returns only after
// the channel reports 5000 connected outputs and input 0 active.
mf_handle_t framework()
{
    static mf_handle_t h = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        for (const mf_object_call_table_t& t : kTables)
            mf_register_object(&t);
        mf_remote_config_t config{};
        config.allocator = a;
        config.status_callback = on_status;
        config.data_callback = on_data;
        config.name = "bench";
        // A single worker is what lets g_deliveries stay a plain counter and workers_cpu_ns follow
        // the one thread doing the work.
        config.options = "set_affinity=0;num_threads=1;threads_per_group=1";
        config.data_threads = 1;
        config.quick_exit = true;
        const mf_handle_t fw = mf_remote_init(MF_REMOTE_MODE_LOCAL, &config, nullptr);
        auto create = [fw](mf_object_handle_t handle, const char* type) {
            control(fw, 0, std::string("create ") + type + "\nhandle " + std::to_string(handle));
        };
        auto created = [fw](mf_object_handle_t handle) {
            wait_for([&] { return mf_lookup_object(fw, handle) != nullptr && mf_lookup_object(fw, handle)->state; });
        };
        create(kChannel, "bench_video_channel");
        create(kSource, "bench_rtp_source");
        create(kNull, "bench_null_rtp");
        for (uint16_t i = 0; i < kOutputs; i++)
            create(kFirstSink + i, "bench_rtp_sink");
        created(kChannel);
        created(kSource);
        for (uint16_t i = 0; i < kOutputs; i++)
            created(kFirstSink + i);
        control(fw, kChannel, "input_configuration\nindex 0\ninitial_state active");
        control(fw, 0, "connect\nproducer_handle " + std::to_string(kSource) + "\nconsumer_handle " +
                           std::to_string(kChannel) + "\nconsumer_index 0");
        for (uint16_t i = 0; i < kOutputs; i++) {
            control(fw, kChannel, "output_configuration\nindex " + std::to_string(i) + "\ninitial_state active");
            control(fw, 0, "connect\nproducer_handle " + std::to_string(kChannel) + "\nproducer_index " +
                               std::to_string(i) + "\nconsumer_handle " + std::to_string(kFirstSink + i));
        }
        // The channel's context is read straight through the object's state to watch its
        // connection progress.
        auto* c = static_cast<mf_video_channel_context*>(mf_lookup_object(fw, kChannel)->state);
        wait_for([c] { return c->channel->connected_outputs() == kOutputs; });
        wait_for([c] { return c->channel->active_input() == 0; });
        return fw;
    }();
    return h;
}

// The sequence number and timestamp are written big-endian into the header, the marker flag shares
// byte 1 with payload type 96, and the payload is 1100 bytes of 0x5A.
std::vector<uint8_t> packet(uint16_t seq, uint32_t timestamp, bool marker)
{
    std::vector<uint8_t> p(12 + kPacketBytes, 0x5A);
    const uint8_t header[12] = {0x80, uint8_t((marker ? 0x80 : 0) | 96), uint8_t(seq >> 8), uint8_t(seq),
                                uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                                uint8_t(timestamp), 0x12, 0x34, 0x56, 0x78};
    memcpy(p.data(), header, sizeof(header));
    return p;
}

void BM_ChannelThirtyFpsToFiveThousandSinks(benchmark::State& state)
{
    const mf_handle_t fw = framework();
    // The engine's null dispatch: one message into a counting object.
    constexpr int kNullMessages = 20000;
    const std::vector<uint8_t> probe = packet(1, 0, false);
    uint64_t null_target = g_null_seen.load();
    const uint64_t null_cpu_start = workers_cpu_ns();
    for (int i = 0; i < kNullMessages; i++) {
        mf_remote_data(fw, kNull, probe.data(), uint32_t(probe.size()), true);
        // The loop waits after every 256 posts: at i = 255 it waits until 256 more messages have
        // been seen, which keeps the data queue within its limit.
        if (i % 256 == 255)  // within the data queue's limit
            wait_for([&] { return g_null_seen.load(std::memory_order_acquire) >= null_target + uint64_t(i + 1); });
    }
    null_target += kNullMessages;
    wait_for([&] { return g_null_seen.load(std::memory_order_acquire) >= null_target; });
    // Worker CPU time, not wall time, divided over the 20000 messages.
    const double null_ns = double(workers_cpu_ns() - null_cpu_start) / kNullMessages;

    uint16_t seq = 0;
    uint32_t frame = 0;
    uint64_t packets = 0;
    // The count continues from its current value because the framework and its counters live on
    // across benchmark runs.
    uint64_t target = g_last_sink_seen.load();
    g_max_run_packets = 0;
    const uint64_t cpu_start = workers_cpu_ns();
    for (auto _ : state) {
        // Every 30th frame is an I-frame of 30 packets and the others have 4, so 30 frames make 30
        // + 29 × 4 = 146 packets. The last packet of each frame carries the marker, and the
        // timestamp advances 3000 per frame.
        const int count = frame % 30 == 0 ? 30 : 4;
        for (int i = 0; i < count; i++) {
            const std::vector<uint8_t> p = packet(seq++, frame * 3000, i == count - 1);
            mf_remote_data(fw, kSource, p.data(), uint32_t(p.size()), true);
        }
        frame++;
        packets += uint64_t(count);
        target += uint64_t(count);
        // The loop waits until the last sink has every packet of this frame, so at most one frame
        // is in flight.
        wait_for([&] { return g_last_sink_seen.load(std::memory_order_acquire) >= target; });
    }
    const double per_output = double(workers_cpu_ns() - cpu_start) / double(packets * kOutputs);
    state.SetItemsProcessed(int64_t(packets * kOutputs));
    state.counters["ns_per_packet_output"] = per_output;
    state.counters["null_ns_per_message"] = null_ns;
    // Channel cost per packet and output over null dispatch cost per message, with a goal of 0.25
    // or less.
    state.counters["ratio"] = per_output / null_ns;
    state.counters["max_run_packets"] = double(g_max_run_packets);
}
BENCHMARK(BM_ChannelThirtyFpsToFiveThousandSinks)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
