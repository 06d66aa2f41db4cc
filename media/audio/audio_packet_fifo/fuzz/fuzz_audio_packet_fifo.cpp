// Outside datagrams through the packet FIFO's input: header parsing, the
// level element and the CSRC read, then taken back out.
#include <cstddef>
#include <cstdint>

#include "media/audio/audio_packet_fifo/audio_packet_fifo.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static rtp_context_t* rtp = rtp_init(nullptr, get_default_media_clock(), "fuzz", 0);
    // One FIFO serves every input. It is built once and connected to a producer whose side channel
    // names extension id 1, so the level and CSRC reads run on every datagram.
    static audio_packet_fifo* fifo = [] {
        audio_packet_fifo* f = audio_packet_fifo_create(nullptr);
        rtp_sidechannel_data d{};
        d.valid = true;
        d.audio_level_extension_id = 1;
        // These are static so the output and its record outlive the lambda that connects them.
        static rtp_output out;
        rtp_output_init(&out);
        static rtp_sidechannel_data description = d;
        out.user_data = &description;
        out.sidechannel = [](void* u, rtp_sidechannel_data& s) { s = *static_cast<rtp_sidechannel_data*>(u); };
        rtp_connect(&out, f->get_rtp_input());
        return f;
    }();
    // Empty datagrams and those over 1500 bytes are skipped.
    if (size == 0 || size > 1500)
        return 0;
    rtp_packet_t* p = rtp_packet_create_copy(rtp, data, int32_t(size), "fuzz", true);
    if (p == nullptr)
        return 0;
    audio_packet_fifo_process_packet(fifo, p);
    rtp_packet_destroy(p);
    const rtp_packet* taken[AUDIO_PACKET_FIFO_TAKE_ENTRIES];
    // Draining every queued packet after each input keeps the ring from filling across runs.
    const uint32_t n = fifo->get_rtp_packets(taken);
    for (uint32_t i = 0; i < n; i++)
        rtp_packet_destroy_const(taken[i]);
    return 0;
}
