// The video channel with one active input and 5000 connected outputs: the
// cost of each delivered packet beside a plain loop over the same consumer
// functions, and the heap allocations per packet (none expected).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_allocation_counter.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_channel/video_channel.h"

namespace {

constexpr uint16_t kOutputs = 5000;

// One output's receiver. Its rtp_input is connected to a channel output, and user_data points back
// at the Consumer so that consume can add to octets.
struct Consumer
{
    rtp_input in;
    uint64_t octets = 0;
};

void consume(void* user_data, const rtp_packet* packet)
{
    // Adds each delivered packet's length, giving every delivery a small amount of real work.
    static_cast<Consumer*>(user_data)->octets += uint64_t(packet->length);
}

rtp_packet_t* make_packet()
{
    // A 12-byte header followed by 1000 payload bytes; every element not listed is zero.
    uint8_t bytes[12 + 1000] = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xA0};
    return rtp_packet_create_copy(nullptr, bytes, int32_t(sizeof(bytes)), "bench", false);
}

struct Setup
{
    std::unique_ptr<video_channel> channel;
    // Held through unique_ptr so each Consumer keeps its address while the vector grows, since
    // rtp_connect is given &c->in.
    std::vector<std::unique_ptr<Consumer>> consumers;
    rtp_output producer{};

    Setup()
    {
        channel = std::make_unique<video_channel>(nullptr, nullptr, nullptr, nullptr, "bench");
        rtp_output_init(&producer);
        channel->configure_in_connection(0, true);
        rtp_connect(&producer, channel->get_rtp_input(0));
        // An all-zero array passed to every output's configuration.
        const uint32_t none[4] = {};
        for (uint16_t i = 0; i < kOutputs; i++) {
            consumers.push_back(std::make_unique<Consumer>());
            Consumer* c = consumers.back().get();
            rtp_input_init(&c->in);
            c->in.user_data = c;
            c->in.packet = consume;
            channel->configure_out_connection(i, true, none, 0, 0);
            rtp_connect(channel->get_rtp_output(i), &c->in);
        }
    }
    // Every output and the producer are disconnected before the channel itself is destroyed.
    ~Setup()
    {
        for (uint16_t i = 0; i < kOutputs; i++)
            rtp_disconnect(channel->get_rtp_output(i));
        rtp_disconnect(&producer);
        channel.reset();
    }
};

void BM_VideoChannelDeliver(benchmark::State& state)
{
    Setup setup;
    rtp_packet_t* packet = make_packet();
    ZqBench::AllocationCounter allocations(state, "allocs_per_input_packet");
    for (auto _ : state) {
        rtp_output_send(&setup.producer, packet);
        // process follows each send, so every iteration includes the channel's delivery to all
        // 5000 outputs.
        setup.channel->process();
    }
    // One item per output, so items per second counts delivered packets.
    state.SetItemsProcessed(int64_t(state.iterations()) * kOutputs);
    rtp_packet_destroy(packet);
}
BENCHMARK(BM_VideoChannelDeliver);

// The same consumer functions called in a plain loop: the floor the channel is measured against.
void BM_PlainLoopDeliver(benchmark::State& state)
{
    Setup setup;
    rtp_packet_t* packet = make_packet();
    std::vector<rtp_output*> outputs;
    for (uint16_t i = 0; i < kOutputs; i++)
        outputs.push_back(setup.channel->get_rtp_output(i));
    for (auto _ : state) {
        // Calls the function and user data each output holds after Setup connected it, skipping
        // the channel entirely.
        for (rtp_output* out : outputs)
            out->packet(out->packet_user_data, packet);
        // Keeps the octets updates from being optimised away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOutputs);
    rtp_packet_destroy(packet);
}
BENCHMARK(BM_PlainLoopDeliver);

} // namespace
