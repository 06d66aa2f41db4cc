#pragma once
// Test consumers for the decoder's outputs and small helpers shared by the
// decoder's tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/video/include/video_connection.h"
#include "media/video/videosurface/videosurface.h"

// A consumer on one output: keeps every picture's planes (I420, packed) and
// answers the producer's query with the configured record (or offers none).
struct TestConsumer
{
    explicit TestConsumer(bool with_query = true)
    {
        video_input_init(&input, this, add_surface, with_query ? get_backchannel : nullptr, nullptr);
    }
    ~TestConsumer()
    {
        if (input.connected_to != nullptr)
            video_disconnect(input.connected_to);
        video_input_destroy(&input);
    }

    void want(int w, int h, bool unscaled = false)
    {
        memset(&answer, 0, sizeof answer);
        answer.max_size_present = 1;
        answer.max_width = uint16_t(w);
        answer.max_height = uint16_t(h);
        answer.unscaled = unscaled;
    }

    static void add_surface(void* context, videosurface* s)
    {
        TestConsumer* c = static_cast<TestConsumer*>(context);
        c->sizes.emplace_back(s->width, s->height);
        c->timestamps.push_back(s->metadata.producer_u64[0]);
        c->presentation.push_back(s->metadata.timestamp);
        c->flags.push_back(s->metadata.flags);
        c->ntp.push_back(s->metadata.ntp_time);
        if (c->keep_planes) {
            // Scaled pictures may still be in the making on the work queue.
            videosurface_sync(s, VIDEOSURFACE_PLANE_LUMA | VIDEOSURFACE_PLANE_CHROMA);
            c->formats.push_back(s->fmt);
            std::vector<uint8_t> planes;
            planes.reserve(size_t(s->width * s->height * 3 / 2));
            for (int y = 0; y < s->height; ++y)
                planes.insert(planes.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
            for (const uint8_t* p : {s->u, s->v})
                for (int y = 0; y < s->height / 2; ++y)
                    planes.insert(planes.end(), p + y * s->stride_uv, p + y * s->stride_uv + s->width / 2);
            c->pictures.push_back(std::move(planes));
        }
    }
    static void get_backchannel(void* context, video_backchannel_data_t* data)
    {
        *data = static_cast<TestConsumer*>(context)->answer;
    }

    video_input_t input;
    video_backchannel_data_t answer{};
    bool keep_planes = false;
    std::vector<std::pair<int, int>> sizes;
    std::vector<uint64_t> timestamps;    // the extended RTP timestamp
    std::vector<uint64_t> presentation;  // the time consumers read
    std::vector<uint32_t> flags;
    std::vector<uint64_t> ntp;
    std::vector<uint32_t> formats;
    std::vector<std::vector<uint8_t>> pictures;
};
