// Test helpers shared by the encoder tests: this system's own H.264 decoder
// over an Annex B stream, and a media environment whose clock moves only
// when the test says so.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace h264_test {

// Pictures of our own decoder with the standard reference list and its
// modifications, cropped planes in output order; the errors it reported
// and, when asked, each picture's motion hints.
inline std::vector<std::vector<uint8_t>> decode_ours(const std::vector<uint8_t>& stream, uint32_t* errors,
                                                     std::vector<std::vector<mhint_mb_t>>* hints = nullptr)
{
    struct Collector
    {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<std::vector<mhint_mb_t>> hints;
        uint32_t errors = 0;
        static void output(void* context, video_decoder_output_t* out)
        {
            auto* self = static_cast<Collector*>(context);
            self->errors |= out->error;
            const videosurface* s = out->picture;
            if (s == nullptr)
                return;
            std::vector<uint8_t> f;
            for (int y = 0; y < s->height; y++)
                f.insert(f.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
            for (const uint8_t* plane : {s->u, s->v})
                for (int y = 0; y < (s->height + 1) / 2; y++)
                    f.insert(f.end(), plane + y * s->stride_uv, plane + y * s->stride_uv + (s->width + 1) / 2);
            self->frames.push_back(std::move(f));
            self->hints.emplace_back();
            if (s->mh != nullptr)
                self->hints.back().assign(s->mh->macroblocks, s->mh->macroblocks + s->mh->num_mbs);
        }
    } c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    p.codec_name = "h264";
    p.decoder_name = "test";
    void* d = h264_decoder_fns.create(&p);
    video_decoder_input_t in{stream.data(), int(stream.size()), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
    *errors = c.errors;
    if (hints != nullptr)
        *hints = c.hints;
    return c.frames;
}

// An environment whose clock moves only when the test says so.
inline media_environment_t* test_environment()
{
    static media_environment_t env = [] {
        media_environment_t e = *zq_media_get_default_media_environment();
        e.clock = media_clock_create(zq_media_get_default_block_allocator(), 1000, -1);
        return e;
    }();
    return &env;
}

} // namespace h264_test
