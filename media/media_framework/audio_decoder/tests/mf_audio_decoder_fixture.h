#pragma once
// A framework of this process running audio decoder objects, with every
// status and data item it sends recorded, and a collecting consumer joined
// straight to an object's output.

#include <mutex>
#include <vector>

#include "media/audio/include/audio_connection.h"
#include "media/media_framework/audio_decoder/mf_audio_decoder.h"
#include "media/media_framework/fixtures/mf_engine_fixture.h"

namespace mf_audio_decoder_test {

using namespace mf_fixture;

constexpr mf_handle_t kFramework = 0xBEEF0155;

inline mf_global_context* framework()
{
    return engine_framework("audio decoder test", kFramework);
}

// One audio decoder object, created through the engine and destroyed at the
// end, its output first let go by a joined collector.
struct object : engine_object<mf_audio_decoder_context>
{
    explicit object(mf_object_handle_t h) : engine_object(framework(), h, "audio_decoder", "ad") {}
    ~object()
    {
        if (joined)
            audio_disconnect(mf_audio_decoder_get_output(ctx, o, 0));
    }

    // A consumer that keeps every decoded sample (taken on the object's worker).
    struct collector
    {
        audio_input_t input;
        std::mutex mutex;
        std::vector<int16_t> pcm;
        uint32_t sample_rate = 0;
        int frames = 0;
    };
    void join(collector* c)
    {
        audio_input_init(&c->input);
        c->input.user_data = c;
        c->input.add_frame = [](void* u, audioframe_t* f) {
            collector* k = static_cast<collector*>(u);
            std::lock_guard<std::mutex> lock(k->mutex);
            k->frames++;
            k->sample_rate = f->metadata.sample_rate;
            if (f->sample_type == AS_S16)
                k->pcm.insert(k->pcm.end(), audioframe_s16(f), audioframe_s16(f) + f->num_samples);
            return true;
        };
        audio_connect(mf_audio_decoder_get_output(ctx, o, 0), &c->input);
        joined = true;
    }

    bool joined = false;
};

} // namespace mf_audio_decoder_test
