/*
 * Helpers shared by the mixer tests. advance_ms moves the simulated clock, Producer pushes
 * generated or recorded 16-bit audio into a mixer input, and Consumer sits on a mixer output and
 * records every frame it gets. In each tick a test sends from its producers, advances the clock
 * and calls mixer_run, then checks the consumers' vectors.
 */
#pragma once
// Mixer test fixture: producers that feed an entry's resynchronising FIFO
// through their own audio output, consumers that ask a format and keep what
// they receive, all on the asynchronous media clock.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/include/audio_connection.h"
#include "media/audio/mixer/mixer.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"

namespace mixer_test {

inline void advance_ms(uint32_t ms)
{
    // The clock is given ms times 1000, so 20 ms advances it by 20000.
    media_clock_asynchronous_mode_advance(zq_media_get_default_media_environment()->clock, uint64_t(ms) * 1000u);
}

struct Producer
{
    audio_output_t out;
    uint32_t rate;
    double frequency;
    double amplitude;
    uint32_t csrc = 0;
    // Counts samples across all send_ms calls. This keeps the sine phase continuous and indexes
    // recorded from where the last frame stopped.
    uint64_t sample = 0;
    const std::vector<int16_t>* recorded = nullptr;   // samples to play instead of a sine
    Producer(mixer_t* m, int index, uint32_t r, double f, double a) : rate(r), frequency(f), amplitude(a)
    {
        audio_output_init(&out);
        audio_connect(&out, mixer_get_input(m, index));
    }
    ~Producer()
    {
        audio_disconnect(&out);
        audio_output_destroy(&out);
    }
    void send_ms(uint32_t ms)
    {
        // Integer division truncates: 10 ms gives 160 samples at 16000 Hz and 220 at 22050 Hz.
        const int n = int(rate * ms / 1000);
        audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
        for (int i = 0; i < n; i++, sample++) {
            if (recorded != nullptr)
                audioframe_s16(f)[i] = sample < recorded->size() ? (*recorded)[sample] : 0;
            else
                audioframe_s16(f)[i] = int16_t(std::lround(amplitude * sin(2 * M_PI * frequency * double(sample) / rate)));
        }
        f->metadata.sample_rate = rate;
        // A csrc of 0 means the frame carries no CSRC.
        if (csrc != 0) {
            f->metadata.flags |= AF_CSRC_SET;
            f->metadata.csrc = csrc;
        }
        audio_output_add_frame_locked(&out, f);
        audioframe_destroy(f);
    }
};

struct Consumer
{
    audio_input_t in;
    uint32_t rate;
    audio_sample_type_t type;
    std::vector<float> samples;
    std::vector<uint32_t> rates;
    std::vector<audio_sample_type_t> types;
    std::vector<uint32_t> csrcs;
    std::vector<std::vector<float>> frames;
    bool keep_frames = false;
    Consumer(mixer_t* m, int index, uint32_t r, audio_sample_type_t t) : rate(r), type(t)
    {
        audio_input_init(&in);
        in.user_data = this;
        // The mixer asks this callback for the format to deliver. A rate of 0 is passed on
        // unchanged.
        in.get_desired_format = [](void* u, audio_connection_format* f) {
            auto* c = static_cast<Consumer*>(u);
            f->valid = true;
            f->sample_rate = c->rate;
            f->sample_type_valid = true;
            f->sample_type = c->type;
        };
        in.add_frame = [](void* u, audioframe_t* f) {
            auto* c = static_cast<Consumer*>(u);
            c->rates.push_back(f->metadata.sample_rate);
            c->types.push_back(f->sample_type);
            // 0xffffffff marks a frame that carried no CSRC.
            c->csrcs.push_back((f->metadata.flags & AF_CSRC_SET) ? f->metadata.csrc : 0xffffffffu);
            // Every frame is stored as float whatever type it arrived in, so samples is the plain
            // concatenation, and types keeps the delivered type.
            audioframe_t* fl = audioframe_convert(f, AS_FLOAT, nullptr);
            std::vector<float> v(audioframe_float(fl), audioframe_float(fl) + fl->num_samples);
            audioframe_destroy(fl);
            c->samples.insert(c->samples.end(), v.begin(), v.end());
            if (c->keep_frames)
                c->frames.push_back(std::move(v));
            return true;
        };
        audio_connect(mixer_get_output(m, index), &in);
        // Kept so the destructor disconnects the same output.
        out = mixer_get_output(m, index);
    }
    ~Consumer()
    {
        audio_disconnect(out);
        audio_input_destroy(&in);
    }
    audio_output_t* out;
};

} // namespace mixer_test
