// Thread-safety proof, built with ThreadSanitizer: producer threads fill the
// entries' resynchronising FIFOs (three rates) and packet FIFOs (RTP with a
// level element) while one thread runs the ticks of a mixing and a
// forwarding mixer and reads their reports.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/audio/include/audio_connection.h"
#include "media/audio/mixer/mixer.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"

namespace {

// Atomic so the callbacks can update them from whichever thread delivers frames and packets while
// main reads them at the end.
std::atomic<long> g_received{0};
std::atomic<long> g_forwarded{0};

// Adds the sample count of every delivered frame and returns true, accepting it.
bool consume(void*, audioframe_t* f)
{
    g_received += f->num_samples;
    return true;
}

void forwarded(void*, const rtp_packet*)
{
    g_forwarded++;
}

// user_data is the shared description given to both senders, so every query gets a valid
// description with audio level extension id 1.
void sidechannel(void* u, rtp_sidechannel_data& d)
{
    d = *static_cast<rtp_sidechannel_data*>(u);
}

// Fixed bytes with the sequence number and SSRC written big-endian into them and the level value
// placed after, followed by 160 payload bytes of 0xd5.
std::vector<uint8_t> packet(uint16_t seq, uint32_t ssrc, uint8_t level)
{
    std::vector<uint8_t> v = {0x91, 8, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0,
                              uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc),
                              0, 0, 0x10, uint8_t(ssrc & 0xff), 0xBE, 0xDE, 0, 1, 0x10, level, 0, 0};
    v.resize(v.size() + 160, 0xd5);
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    // Tick count comes from the first argument, 300 by default; atoi gives 0 for non-numeric text,
    // which runs no ticks.
    const int ticks = argc > 1 ? atoi(argv[1]) : 300;
    media_environment* env = zq_media_get_default_media_environment();
    rtp_context_t* rtp = rtp_init(nullptr, env->clock, "threads", 0);
    mixer_t* mix = mixer_create(nullptr, "threads");
    mixer_t* fwd = mixer_create(nullptr, "forward");
    // Only the second mixer forwards packets; the first mixes the three PCM inputs.
    mixer_set_enable_pelk_audio_forwarding(fwd, true);

    const uint32_t rates[3] = {16000, 8000, 48000};
    audio_output_t producers[3];
    audio_input_t consumers[3];
    // Mixer inputs and outputs are indexed from 1, so producer i feeds input i+1 and consumer i
    // reads output i+1.
    for (int i = 0; i < 3; i++) {
        audio_output_init(&producers[i]);
        audio_connect(&producers[i], mixer_get_input(mix, i + 1));
        audio_input_init(&consumers[i]);
        consumers[i].add_frame = consume;
        audio_connect(mixer_get_output(mix, i + 1), &consumers[i]);
    }
    rtp_sidechannel_data description{};
    description.valid = true;
    description.audio_level_extension_id = 1;
    rtp_output senders[2];
    for (int i = 0; i < 2; i++) {
        rtp_output_init(&senders[i]);
        senders[i].user_data = &description;
        senders[i].sidechannel = sidechannel;
        rtp_connect(&senders[i], mixer_get_rtp_input(fwd, i + 1));
    }
    rtp_input sink;
    rtp_input_init(&sink);
    sink.packet = forwarded;
    rtp_connect(mixer_get_rtp_output(fwd, 3), &sink);
    mixer_set_usage_hint(fwd, false, 3, false, false, false, true, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            uint64_t n = 0;
            while (!stop.load()) {
                // One 10 ms block per frame, 160, 80 and 480 samples for the three rates, paced by
                // the 10 ms sleep below.
                const int count = int(rates[i] / 100);
                audioframe_t* f = audioframe_create(nullptr, AS_S16, count, nullptr);
                for (int k = 0; k < count; k++, n++)
                    audioframe_s16(f)[k] = int16_t(6000 * sin(2 * M_PI * (500 + 200 * i) * double(n) / rates[i]));
                f->metadata.sample_rate = rates[i];
                f->metadata.flags |= AF_CSRC_SET;
                f->metadata.csrc = uint32_t(i + 1);
                // The thread then drops the reference it created.
                audio_output_add_frame_locked(&producers[i], f);
                audioframe_destroy(f);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            uint16_t seq = 0;
            while (!stop.load()) {
                // SSRCs 0x100 and 0x101 with levels 20 and 30, one packet every 5 ms; seq wraps
                // after 65535 as a uint16_t.
                const auto bytes = packet(seq++, uint32_t(0x100 + i), uint8_t(20 + 10 * i));
                rtp_packet_t* p = rtp_packet_create_copy(rtp, bytes.data(), int32_t(bytes.size()), "t", true);
                rtp_output_send(&senders[i], p);
                rtp_packet_destroy(p);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

    char report[4096];
    for (int t = 0; t < ticks; t++) {
        mixer_run(mix, false);
        mixer_run(fwd, false);
        // Reads every input report while the producers keep writing: each call advances the
        // cursor, which comes back as nullptr after the last entry, and each report overwrites the
        // buffer.
        void* cursor = nullptr;
        do
            mixer_get_input_report_string(mix, &cursor, report, sizeof(report));
        while (cursor != nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Each thread sees stop at its next loop check, so join returns once every thread finishes its
    // current iteration.
    stop = true;
    for (std::thread& t : threads)
        t.join();

    // Every connection to both mixers is removed and the endpoints destroyed before the mixers
    // themselves are destroyed.
    for (int i = 0; i < 3; i++) {
        audio_disconnect(&producers[i]);
        audio_output_destroy(&producers[i]);
        audio_disconnect(mixer_get_output(mix, i + 1));
        audio_input_destroy(&consumers[i]);
    }
    for (int i = 0; i < 2; i++) {
        rtp_disconnect(&senders[i]);
        rtp_output_destroy(&senders[i]);
    }
    rtp_disconnect(mixer_get_rtp_output(fwd, 3));
    rtp_input_destroy(&sink);
    mixer_destroy(mix);
    mixer_destroy(fwd);
    printf("received %ld samples, forwarded %ld packets\n", g_received.load(), g_forwarded.load());
    // Exit status is 0 only when some samples and some packets both arrived.
    return g_received.load() > 0 && g_forwarded.load() > 0 ? 0 : 1;
}
