// ThreadSanitizer proof for the audio file object: the reader's callback on
// a "media clock" thread against the periodic run on a worker, and a
// producer feeding the input while "output" replaces the writer behind it.
// The framework and WAV services are small stand-ins so only this object's
// code is instrumented.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "media/media_framework/audio_file/mf_audio_file.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {
// Counts reports sent for the object; the exit check at the end needs at least one.
std::atomic<int> g_reports{0};
// Counts notifies; the exit check needs this to equal kRounds exactly.
std::atomic<int> g_notifies{0};
} // namespace

// ---- stand-ins ----
void* mf_malloc(mf_global_context*, uint64_t size, const char*)
{
    // calloc zeroes every block, so each context or writer starts with all fields zero.
    return calloc(1, size_t(size));
}
void mf_free(mf_global_context*, void* block)
{
    free(block);
}
void mf_errorf(mf_global_context*, mf_object_handle_t, const char*, ...) {}
void mf_object_notify(mf_global_context*, mf_object_t*)
{
    g_notifies++;
}
media_environment* mf_get_media_environment(mf_global_context*)
{
    return nullptr;
}
void mf_report_begin(mf_report_t* report, const char* name)
{
    report->name = name;
    report->length = uint32_t(snprintf(report->text, sizeof(report->text), "%s\n", name));
}
void mf_report_appendf(mf_report_t* report, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report->length +=
        uint32_t(vsnprintf(report->text + report->length, sizeof(report->text) - report->length, format, args));
    va_end(args);
}
void mf_report_send(mf_global_context*, mf_object_handle_t, mf_report_t*)
{
    g_reports++;
}
void mf_audio_file_process_message(mf_global_context*, mf_object_t*, char*, uint32_t, mf_data_block_t*) {}
void do_zq_media_assertf_fileline(int, const char* file, int line, const char* format, ...)
{
    fprintf(stderr, "assert %s:%d %s\n", file, line, format);
    // Any assertion ends the run at once, and the process exits with an abort status.
    abort();
}
wav_writer_t* wav_writer_create(const char*)
{
    auto* w = static_cast<wav_writer_t*>(calloc(1, sizeof(wav_writer_t)));
    audio_input_init(&w->input);
    // user_data points back at the writer, so add_frame through this input reaches the writer's
    // data_bytes.
    w->input.user_data = w;
    return w;
}
audio_input_t* wav_writer_get_input(wav_writer_t* w)
{
    return &w->input;
}
// Plain counting: a frame taken while "output" frees the writer would race.
bool wav_writer_input_add_frame(void* writer, audioframe_t*)
{
    static_cast<wav_writer_t*>(writer)->data_bytes += 320;
    return true;
}
void wav_writer_destroy(wav_writer_t* w)
{
    if (w != nullptr)
        audio_input_destroy(&w->input);
    free(w);
}
void wav_reader_destroy(wav_reader_t*) {}
audio_output_t* wav_reader_get_output(wav_reader_t*, uint16_t)
{
    return nullptr;
}

int main()
{
    // Being static, the object starts zeroed apart from the handle set next.
    static mf_object_t object;
    object.handle = 0xAF;
    mf_audio_file_create(nullptr, &object);
    auto* c = static_cast<mf_audio_file_context_t*>(object.state);
    // Exits with 1 when create left no context.
    if (c == nullptr)
        return 1;
    constexpr int kRounds = 20000;
    std::atomic<bool> go{false};
    std::thread clock([&] {
        // Each thread spins here until go is set, so all three start together and their calls
        // overlap.
        while (!go.load()) {
        }
        for (int i = 1; i <= kRounds; i++)
            mf_audio_file_data_added_callback(c, uint32_t(i * 10), i % 50 == 0);
    });
    std::thread producer([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kRounds; i++) {
            // The input is asked for again each round, so a writer replaced on the worker thread
            // is reached through a fresh lookup.
            audio_input_t* in = mf_audio_file_get_input(nullptr, &object, 0);
            in->get_space_left_ms(in->user_data);
            in->add_frame(in->user_data, nullptr);
        }
    });
    std::thread worker([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kRounds; i++) {
            mf_audio_file_periodic_run(nullptr, &object, 0);
            // Every 100th round replaces the writer, 200 times over 20000 rounds, while the
            // producer is still adding frames.
            if (i % 100 == 0)
                mf_audio_file_replace_writer(c, wav_writer_create(nullptr));
        }
    });
    go = true;
    clock.join();
    producer.join();
    worker.join();
    // One more run after all threads have joined, before destroy.
    mf_audio_file_periodic_run(nullptr, &object, 0);
    mf_audio_file_destroy(nullptr, &object);
    printf("reports %d notifies %d\n", g_reports.load(), g_notifies.load());
    // Returns 0 only with at least one report and exactly kRounds notifies, and 2 otherwise.
    return g_reports.load() > 0 && g_notifies.load() == kRounds ? 0 : 2;
}
