// Bytes from a peer through the frame reader and every payload through the
// receiver of payloads (no transport, no framework: callbacks only).
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/mf_remote/routing/mf_remote.h"
#include "media/mf_remote/routing/mf_remote_frame.h"

namespace {
void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char* text)
{
    volatile size_t n = strlen(text);
    (void)n;
}
void on_data(mf_handle_t, mf_object_handle_t, const char* tag, const uint8_t* data, uint32_t length)
{
    volatile size_t n = strlen(tag);
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum = uint8_t(sum + data[i]);
    (void)n;
}
void on_backchannel(mf_handle_t, mf_object_handle_t, uint64_t, const uint8_t* record)
{
    volatile uint8_t last = record[MF_PIPE_BACKCHANNEL_DATA_SIZE - 1];
    (void)last;
}

struct Handler : mf_remote_frame_handler_t
{
    bool frame_sender_changed(uint8_t) override { return true; }
    void frame_payload(uint8_t sender, uint8_t* payload, uint32_t length) override
    {
        // Exact-size copy so that any read beyond the payload is caught.
        std::vector<uint8_t> copy(payload, payload + length);
        const uint32_t tag = length >= 4 ? copy[0] : 0;
        // Tags 2 and 3 enter a framework; none exists here, so keep to the
        // ones that end in callbacks and the length checks of all.
        if (tag == 2 || tag == 3) {
            if (length > 24)
                copy.resize(24);
        }
        mf_remote_packet_in(sender, copy.data(), uint32_t(copy.size()));
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        mf_remote_set_received_callbacks(on_status, on_data);
        mf_remote_set_backchannel_receiver(on_backchannel);
        return true;
    }();
    (void)once;
    std::vector<uint8_t> buffer(data, data + size);
    Handler handler;
    uint8_t peer = 255;
    int error = 0;
    mf_remote_parse_frames(buffer.data(), buffer.size(), &peer, &handler, &error);
    return 0;
}
