// Peer data blocks from other media processes into a master decoder: as they
// come, and with the first message's checksum made right so that the
// payload checks are reached.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/video_decoder/video_decoder.h"

namespace {

void no_request(void*, uint8_t, uint32_t, uint32_t, bool, uint32_t) {}

video_decoder_t* master()
{
    // Built once: a master peer with one slave, whose identifiers 2 and 3 are the ones written
    // into the copy below.
    static video_decoder_t* d = [] {
        video_decoder_t* m = video_decoder_create(nullptr, no_request, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  "fuzz", nullptr, nullptr, nullptr, nullptr, nullptr);
        video_decoder_set_peer_config(m, sync_master, 0, 0, 1, 1);
        video_decoder_add_slave_peer(m, 2, 3);
        return m;
    }();
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    video_decoder_t* d = master();
    video_decoder_process_peer_message(d, data, int(size));
    // The copy needs 32 bytes to rewrite: checksum at 0, marker at 4, length read from 12,
    // identifiers at 16 and 24.
    if (size >= 32) {
        std::vector<uint8_t> b(data, data + size);
        const uint32_t marker = VIDEO_DECODER_PEER_MARKER;
        const uint64_t framework = 2, object = 3;
        memcpy(b.data() + 4, &marker, 4);
        memcpy(b.data() + 16, &framework, 8);
        memcpy(b.data() + 24, &object, 8);
        uint32_t length;
        memcpy(&length, b.data() + 12, 4);
        // The hash covers 28 bytes from the marker on plus the payload, so it is set only when the
        // stated length fits after byte 32; 40 bytes with length 8 hash bytes 4 to 39. Otherwise
        // the input's checksum stays.
        if (length <= size - 32) {
            const uint32_t sum = zq_media_util_block_hash(b.data() + 4, 28 + length);
            memcpy(b.data(), &sum, 4);
        }
        video_decoder_process_peer_message(d, b.data(), int(b.size()));
    }
    // These run on every input, empty ones included.
    video_decoder_update_aggregated_lpu(d);
    video_decoder_update_aggregated_usage_hint(d);
    char text[2048];
    video_decoder_get_peer_report(d, text, sizeof text);
    return 0;
}
