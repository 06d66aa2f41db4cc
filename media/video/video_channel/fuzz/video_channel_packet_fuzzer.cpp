// Arbitrary bytes as RTP packets into a channel: a pending input (switch
// marks read from the header extension) and an active one, each delivering
// to outputs that wait for the mark or exclude CSRCs.
#include <cstdint>
#include <cstring>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_channel/video_channel.h"

namespace {

void count(void* user_data, const rtp_packet* packet)
{
    *static_cast<uint64_t*>(user_data) += uint64_t(packet->length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint64_t delivered = 0;
    video_channel channel(nullptr, nullptr, nullptr, nullptr, "fuzz");
    rtp_output producers[2];
    rtp_input consumers[2];
    for (int i = 0; i < 2; i++) {
        rtp_output_init(&producers[i]);
        producers[i].user_data = &producers[i];
        producers[i].sidechannel = [](void*, rtp_sidechannel_data& d) {
            d.valid = true;
            d.switch_mark_extension_id = 1;
        };
        rtp_input_init(&consumers[i]);
        consumers[i].user_data = &delivered;
        consumers[i].packet = count;
    }
    channel.configure_in_connection(0, true);
    rtp_connect(&producers[0], channel.get_rtp_input(0));
    rtp_connect(&producers[1], channel.get_rtp_input(1));
    const uint32_t exclude[4] = {0x01020304u, 0, 0, 0};
    channel.configure_out_connection(0, false, exclude, 1, 1);
    channel.configure_out_connection(4999, true, exclude, 2, 2);
    rtp_connect(channel.get_rtp_output(0), &consumers[0]);
    rtp_connect(channel.get_rtp_output(4999), &consumers[1]);

    // Each packet: a length byte, then that many bytes; the length's low bit picks the input.
    size_t at = 0;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        rtp_packet_t* p = rtp_packet_create_copy(nullptr, data + at, int32_t(take), "fuzz", false);
        at += take;
        if (p == nullptr)
            continue;
        rtp_output_send(&producers[n & 1], p);
        rtp_packet_destroy(p);
        channel.process();
    }
    channel.get_periodic_report();

    rtp_disconnect(channel.get_rtp_output(0));
    rtp_disconnect(channel.get_rtp_output(4999));
    for (int i = 0; i < 2; i++) {
        rtp_disconnect(&producers[i]);
        rtp_output_destroy(&producers[i]);
        rtp_input_destroy(&consumers[i]);
    }
    return 0;
}
