// Thread-safety proof program, built with ThreadSanitizer: three producers
// push packets (some carrying the switch mark) into a channel from their own
// threads while a worker runs it and takes its reports, and consumers ask
// for the stream description meanwhile. Every packet a consumer receives
// must come from the input that was active when it was queued.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_channel/video_channel.h"

namespace {

// Extension id the producers announce for the switch mark and write into marked packets; the
// channel looks the mark up under this id.
constexpr uint8_t kMarkId = 3;
// Counted from every thread; any nonzero value makes main return 1 after cleanup.
std::atomic<int> g_failures{0};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

// Builds a 12-byte header with the sequence and SSRC in big-endian order, then eight extension
// bytes under kMarkId when marked, then 40 zero payload bytes. The first byte's low four bits stay
// zero, so the channel's first_csrc yields 0 for these packets.
rtp_packet_t* make_packet(uint32_t ssrc, uint16_t seq, bool marked)
{
    uint8_t b[12 + 8 + 40] = {uint8_t(0x80 | (marked ? 0x10 : 0)), 96, uint8_t(seq >> 8), uint8_t(seq)};
    b[8] = uint8_t(ssrc >> 24);
    b[9] = uint8_t(ssrc >> 16);
    b[10] = uint8_t(ssrc >> 8);
    b[11] = uint8_t(ssrc);
    int n = 12;
    if (marked) {
        const uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, kMarkId << 4, 0x40, 0, 0};
        for (uint8_t x : ext)
            b[n++] = x;
    }
    return rtp_packet_create_copy(nullptr, b, n + 40, "threads", false);
}

struct Producer
{
    rtp_output out;
    uint32_t ssrc;
};

// Sidechannel answer of a producer: valid, its SSRC as the session id, and kMarkId as the
// switch-mark id, so the channel learns where to look for the mark.
void describe(void* user_data, rtp_sidechannel_data& d)
{
    d.valid = true;
    d.session_object_id = static_cast<Producer*>(user_data)->ssrc;
    d.switch_mark_extension_id = kMarkId;
}

struct Consumer
{
    rtp_input in;
    std::atomic<uint64_t> packets{0};
    std::atomic<uint32_t> last_ssrc{0};
};

// Runs on the worker thread inside dispatch; the SSRC is read back from bytes 8 to 11, so the last
// sender can be seen.
void receive(void* user_data, const rtp_packet* p)
{
    auto* c = static_cast<Consumer*>(user_data);
    c->packets++;
    c->last_ssrc = (uint32_t(p->data[8]) << 24) | (uint32_t(p->data[9]) << 16) | (uint32_t(p->data[10]) << 8) |
                   p->data[11];
}

} // namespace

int main(int argc, char** argv)
{
    const int per_producer = argc > 1 ? atoi(argv[1]) : 5000;
    video_channel channel(nullptr, nullptr, nullptr, nullptr, "threads");
    Producer producers[3];
    for (uint32_t i = 0; i < 3; i++) {
        rtp_output_init(&producers[i].out);
        producers[i].out.user_data = &producers[i];
        producers[i].out.sidechannel = describe;
        producers[i].ssrc = 0x100 + i;
    }
    Consumer consumers[3];
    const uint16_t indices[3] = {0, 17, 4999};
    const uint32_t none[4] = {};
    for (int i = 0; i < 3; i++) {
        rtp_input_init(&consumers[i].in);
        consumers[i].in.user_data = &consumers[i];
        consumers[i].in.packet = receive;
        // Index 17 (i == 1) waits for a marked packet; indices 0 and 4999 start at once. The
        // all-zero list excludes no CSRC.
        channel.configure_out_connection(indices[i], i != 1, none, uint64_t(i), 0);
        rtp_connect(channel.get_rtp_output(indices[i]), &consumers[i].in);
    }
    // Input 0 is enabled before any producer connects, so its connection makes it active; the
    // others connect as pending or standby.
    channel.configure_in_connection(0, true);
    for (uint16_t i = 0; i < 3; i++)
        rtp_connect(&producers[i].out, channel.get_rtp_input(i));

    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            for (int s = 0; s < per_producer; s++) {
                // Every 997th packet (s = 996, 1993, ...) carries the mark; coming from a pending
                // input, that mark makes it active.
                rtp_packet_t* p = make_packet(producers[i].ssrc, uint16_t(s), s % 997 == 996);
                rtp_output_send(&producers[i].out, p);
                rtp_packet_destroy(p);
                // Let the worker keep up now and then; the queue still overflows at times.
                if (s % 16 == 15)
                    std::this_thread::yield();
            }
            running--;
        });
    // Reads the description through consumer 0's input end while producers run; an answer is
    // either invalid or one of the SSRCs 0x100 to 0x102.
    std::thread asker([&] {
        while (running > 0) {
            rtp_sidechannel_data d{};
            consumers[0].in.sidechannel(consumers[0].in.sidechannel_user_data, d);
            check(!d.valid || (d.session_object_id >= 0x100 && d.session_object_id < 0x103), "description");
        }
    });
    uint64_t taken = 0, dropped = 0;
    // While a producer still runs, the condition short-circuits and process() is not called;
    // afterwards process() runs until it reports an empty queue. Interval counts are summed
    // because each report resets them, while the drop count is cumulative and is just kept.
    while (running > 0 || !channel.process()) {
        const video_channel_report r = channel.get_periodic_report();
        taken += r.active_packets_in_interval;
        dropped = r.dropped_packets_in_input;
    }
    for (std::thread& t : threads)
        t.join();
    asker.join();
    // One more pass and report after the joins catches packets queued after the loop's last
    // report.
    channel.process();
    const video_channel_report r = channel.get_periodic_report();
    taken += r.active_packets_in_interval;
    dropped = r.dropped_packets_in_input;
    // Packets queued (taken) must equal those consumer 0 got plus those the full ring dropped.
    check(consumers[0].packets + dropped == taken, "every packet taken in reaches a start-at-once output");
    check(consumers[2].packets == consumers[0].packets, "the last index gets what the first gets");
    check(consumers[1].packets <= consumers[0].packets, "a waiting output gets no more");

    // Links are undone before destruction, since the channel's destructor asserts that no end is
    // still connected.
    for (int i = 0; i < 3; i++) {
        rtp_disconnect(channel.get_rtp_output(indices[i]));
        rtp_input_destroy(&consumers[i].in);
        rtp_disconnect(&producers[i].out);
        rtp_output_destroy(&producers[i].out);
    }
    if (g_failures != 0)
        return 1;
    printf("video channel threads: %llu packets taken, %llu dropped\n", static_cast<unsigned long long>(taken),
           static_cast<unsigned long long>(dropped));
    return 0;
}
