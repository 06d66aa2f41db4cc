#pragma once
// One test driver per process with a scratch directory; mixer objects either
// run by the framework, or held outside its scheduling ("loose") so that a
// test calls their operations itself on its own thread; producers that feed
// a mixer entry with a tone; helpers to read statuses and WAV files.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmake/zq_test_file.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_framework/audio_mixer/mf_audio_mixer.h"
#include "media/media_framework/fixtures/mf_driver_fixture.h"

namespace mf_audio_mixer_test {

using mf_fixture::report_value;
using mf_fixture::run;
using mf_fixture::wait_until;
using mf_testing::ZqMfTestDriver;

// Goes when the test program ends: the driver keeps every RTP packet it
// routes there as a file.
inline const std::string& scratch()
{
    static const std::string dir = mf_fixture::make_scratch_removed_at_exit("mf_audio_mixer");
    return dir;
}

inline ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("audio mixer test", scratch());
    return d;
}

inline mf_global_context* framework()
{
    return mf_get_global_context(driver()->framework());
}

inline std::vector<std::string> texts(mf_object_handle_t object, mf_status_t type)
{
    return mf_fixture::texts_of(driver(), object, type);
}

inline std::vector<std::string> reports(mf_object_handle_t object, const std::string& name)
{
    return mf_fixture::named(texts(object, MF_STATUS_REPORT), name);
}

// Sends a control text to an object run by the framework and waits until it
// has been applied.
inline void send(mf_object_handle_t handle, const std::string& text, const std::string& type = "audio_mixer")
{
    mf_fixture::send_applied(driver(), handle, text, {}, type);
}

// A mixer object outside the framework's scheduling: its operations are
// called by the test alone. Its statuses still go through the framework.
struct loose_mixer
{
    explicit loose_mixer(mf_object_handle_t h) : handle(h)
    {
        ctx = framework();
        object = new mf_object_t();
        object->handle = h;
        object->framework = ctx;
        snprintf(object->tag, sizeof(object->tag), "loose_mixer_%llx", static_cast<unsigned long long>(h));
        mf_audio_mixer_create(ctx, object);
    }
    ~loose_mixer()
    {
        mf_audio_mixer_destroy(ctx, object);
        delete object;
    }
    mf_audio_mixer_context_t* context() const { return static_cast<mf_audio_mixer_context_t*>(object->state); }
    mixer_t* mixer() const { return context()->mixer; }
    void send(const std::string& text)
    {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        mf_audio_mixer_process_message(ctx, object, buffer.data(), uint32_t(text.size()), nullptr);
    }
    mf_global_context* ctx;
    mf_object_handle_t handle;
    mf_object_t* object;
};

// A producer joined to one entry's input, sending a tone block by block.
struct tone_producer
{
    tone_producer(audio_input_t* input, double hz, double amplitude, uint32_t rate = 16000)
        : frequency(hz), level(amplitude), sample_rate(rate)
    {
        audio_output_init(&out);
        audio_connect(&out, input);
    }
    ~tone_producer()
    {
        audio_disconnect(&out);
        audio_output_destroy(&out);
    }
    void send_ms(uint32_t ms)
    {
        const int n = int(sample_rate * ms / 1000);
        audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
        for (int i = 0; i < n; i++, sample++) {
            const double phase = 2 * M_PI * frequency * double(sample) / sample_rate;
            audioframe_s16(f)[i] = int16_t(std::lround(level * sin(phase)));
        }
        f->metadata.sample_rate = sample_rate;
        audio_output_add_frame_locked(&out, f);
        audioframe_destroy(f);
    }
    audio_output_t out;
    double frequency;
    double level;
    uint32_t sample_rate;
    uint64_t sample = 0;
};

// Samples of a mono WAV file of 16-bit integers or 32-bit floats (as the
// audio file object writes the mixer's float frames), data chunk found by
// name; and its rate.
inline std::vector<double> wav_samples(const std::string& path, uint32_t* rate = nullptr)
{
    const std::vector<uint8_t> d = zq_test_read_file(path);
    if (d.size() < 36)
        return {};
    const uint16_t format = uint16_t(d[20] | d[21] << 8);
    const uint16_t bits = uint16_t(d[34] | d[35] << 8);
    if (rate != nullptr)
        *rate = uint32_t(d[24] | d[25] << 8 | d[26] << 16 | d[27] << 24);
    const size_t width = format == 3 && bits == 32 ? 4 : format == 1 && bits == 16 ? 2 : 0;
    if (width == 0)
        return {};
    for (size_t at = 12; at + 8 <= d.size();) {
        const uint32_t size = uint32_t(d[at + 4] | d[at + 5] << 8 | d[at + 6] << 16 | d[at + 7] << 24);
        if (memcmp(&d[at], "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, d.size() - at - 8) / width;
            std::vector<double> s(n);
            for (size_t i = 0; i < n; i++) {
                const uint8_t* b = &d[at + 8 + i * width];
                if (width == 2) {
                    int16_t v;
                    memcpy(&v, b, 2);
                    s[i] = v;
                } else {
                    float v;
                    memcpy(&v, b, 4);
                    s[i] = v;
                }
            }
            return s;
        }
        at += 8 + size;
    }
    return {};
}

// Power of one frequency over n samples from `from` (Goertzel).
inline double tone_power(const std::vector<double>& s, size_t from, size_t n, double hz, double rate)
{
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        const double c = s[from + i] + k * a - b;
        b = a;
        a = c;
    }
    return a * a + b * b - k * a * b;
}

} // namespace mf_audio_mixer_test
