// The pacer in real time, seen by the network analyser on the loopback
// interface: 1200-byte packets of a 1000 kbit/s stream leave about 691
// ticks (7.7 ms) apart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

// Target of the pacer's send callback: a UDP socket sending to a loopback port. The count is
// atomic because the pacer's worker thread increments it.
struct Sink
{
    Udp socket;
    uint16_t to = 0;
    std::atomic<int> sent{0};
};

void send_out(void* user, rtp_packet_t* p)
{
    Sink* s = static_cast<Sink*>(user);
    s->socket.send_to(s->to, p->data, size_t(p->length));
    ++s->sent;
}

// tshark captures only the destination port on lo and writes one inter-frame delta per line. The
// test waits until its log reports that capture has begun.
TEST(PacerOnTheWire, PacketsLeaveAtTheStreamsBandwidth)
{
    if (!have_program("tshark"))
        GTEST_SKIP() << "tshark missing";
    const std::string dir = scratch_dir();
    rtp_context_t* rtp = zq_media_get_default_rtp_context();
    Sink sink;
    sink.to = free_udp_port();
    const int count = 30;
    Child tshark("exec tshark -i lo -f 'udp dst port " + std::to_string(sink.to) + "' -l"
                 " -T fields -e frame.time_delta_displayed > " + dir + "/deltas.txt 2> " + dir + "/tshark.log");
    ASSERT_TRUE(wait_for([&] { return read_file(dir + "/tshark.log").find("Capturing on") != std::string::npos; },
                         60))
        << read_file(dir + "/tshark.log");

    // Probes until the analyser shows one: capture is live from then on.
    const std::string deltas_path = dir + "/deltas.txt";
    // The probe is a bare 12-byte RTP header, version 2 and payload type 96, with the remaining
    // bytes zero.
    const uint8_t probe[12] = {0x80, 96};
    ASSERT_TRUE(wait_for([&] {
        sink.socket.send_to(sink.to, probe, sizeof(probe));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !lines_of(read_file(deltas_path)).empty();
    }, 60));
    // The probe lines are counted so the paced packets can be taken as the lines after them.
    const size_t probes = lines_of(read_file(deltas_path)).size();
    rtp->pacing_user = &sink;
    rtp->pacing_send = send_out;
    const uint32_t index = 3001;
    rtp_pacing_init_index(rtp, index, "wire test");
    std::atomic<bool> stop{false};
    // The pacer runs on the real clock from this thread, about every 200 µs, while the main thread
    // queues the packets.
    std::thread worker([&] {
        while (!stop) {
            rtp_tx_packet_pacing_run(rtp);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < count; ++i) {
        // 1188 payload bytes plus the 12-byte header make 1200-byte packets at a pacing bandwidth
        // of 1000.
        std::vector<uint8_t> payload(1188, uint8_t(i));
        const std::vector<uint8_t> b = rtp_bytes(96, uint16_t(i), 0, 7, payload);
        rtp_packet_t* p = rtp_packet_create_copy(rtp, b.data(), int32_t(b.size()), "wire", false);
        p->flags |= RTP_PACKET_IS_VIDEO;
        p->pacing_stream_id = uint16_t(index);
        p->pacing_bandwidth = 1000;
        rtp_paced_send(rtp, p);
        rtp_packet_destroy(p);
    }
    EXPECT_TRUE(wait_for([&] { return sink.sent.load() == count; }, 60));
    stop = true;
    worker.join();
    // The send hook is cleared before deinit so nothing reaches the sink afterwards.
    rtp->pacing_send = nullptr;
    rtp_pacing_deinit_index(rtp, index);
    // tshark's -l flushes each line, but delivery still lags, so the test waits for all the lines
    // before stopping it.
    wait_for([&] { return lines_of(read_file(deltas_path)).size() >= probes + count; }, 30);
    tshark.interrupt();
    tshark.finish();

    std::vector<std::string> deltas = lines_of(read_file(deltas_path));
    ASSERT_GE(deltas.size(), probes + count) << read_file(dir + "/tshark.log");
    deltas.erase(deltas.begin(), deltas.end() - count);  // the paced packets; the first gap is from a probe
    double sum = 0;
    // The loop starts at 1, which leaves 29 gaps between the 30 paced packets, hence count − 1.
    for (size_t i = 1; i < deltas.size(); ++i)
        sum += std::stod(deltas[i]);
    const double mean_ms = sum / double(count - 1) * 1000.0;
    // 691 ticks at 90 kHz is about 7.68 ms, checked to within 1 ms.
    EXPECT_NEAR(mean_ms, 691.0 / 90.0, 1.0);
}

} // namespace
