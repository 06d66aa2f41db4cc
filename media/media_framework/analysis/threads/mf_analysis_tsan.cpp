// ThreadSanitizer proof for the analysis object's inputs: a reference audio
// producer and two picture producers on threads of their own against the
// worker's "start", periodic runs and "stop" (which ends the video analysis
// and closes the WAV writers). The framework, audio and video services are
// small stand-ins with plain counters, so only this object's code is
// instrumented and an unguarded touch of them is a race.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "media/media_framework/analysis/mf_analysis.h"
#include "media/media_framework/analysis/mf_analysis_message.h"

namespace {
// Counts every report passed to mf_report_send; main exits 0 only when this equals the number of
// start/stop cycles, so each cycle must send exactly one.
std::atomic<int> g_reports{0};
// Counts only texts that begin with the 19 characters of "AnalysisStartReport"; main expects one
// per "start" message.
std::atomic<int> g_start_reports{0};
// One input shared by every fifo: audio_resync_fifo_create re-initialises it and
// audio_resync_fifo_get_input always returns it.
audio_input_t g_fifo_input;
// The single frame both get-frame functions hand back, so the caller never owns the frames it
// takes.
audioframe_t g_fifo_frame;
} // namespace

// ---- stand-ins ----
void* mf_malloc(mf_global_context*, uint64_t size, const char*)
{
    // calloc gives zeroed memory, so any context allocated through here starts with every field
    // zero.
    return calloc(1, size_t(size));
}
void mf_free(mf_global_context*, void* block)
{
    free(block);
}
void mf_errorf(mf_global_context*, mf_object_handle_t, const char*, ...) {}
void mf_send_report(mf_global_context*, mf_object_handle_t, const char* text)
{
    // A prefix compare, so any text starting with the report name counts, whatever follows.
    if (strncmp(text, "AnalysisStartReport", 19) == 0)
        g_start_reports++;
}
uint64_t mf_millisecond_clock(mf_global_context*)
{
    // The + 1 keeps the result nonzero even at the steady clock's epoch.
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) +
           1;
}
media_clock* mf_get_media_clock(mf_global_context*)
{
    // The code under test gets null here and for the environment and frame context; every function
    // below that takes them ignores the argument.
    return nullptr;
}
media_environment* mf_get_media_environment(mf_global_context*)
{
    return nullptr;
}
audioframe_context_t* mf_get_audioframe_context(mf_global_context*)
{
    return nullptr;
}
void mf_report_begin(mf_report_t* report, const char* name)
{
    report->name = name;
    // The length covers the name line, so later appends write after it.
    report->length = uint32_t(snprintf(report->text, sizeof(report->text), "%s\n", name));
}
void mf_report_appendf(mf_report_t* report, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Appends at the current length and adds the count vsnprintf returns.
    report->length +=
        uint32_t(vsnprintf(report->text + report->length, sizeof(report->text) - report->length, format, args));
    va_end(args);
}
char* mf_report_tail(mf_report_t* report)
{
    return report->text + report->length;
}
uint32_t mf_report_room(const mf_report_t* report)
{
    return uint32_t(sizeof(report->text)) - report->length;
}
void mf_report_advance(mf_report_t* report, uint32_t written)
{
    report->length += written;
}
void mf_report_send(mf_global_context*, mf_object_handle_t, mf_report_t*)
{
    g_reports++;
}
// "start", "stop" and an empty "audio_analysis_exe" are all this proof sends.
uint32_t mf_process_analysis_message(mf_global_context*, uint64_t, mf_analysis_message_t* m, char* text, uint32_t)
{
    // Zeroes the record, then maps "start" and "stop" to their codes; any other text, such as the
    // one exe message main sends, becomes audio_analysis_exe with an empty path.
    memset(m, 0, sizeof(*m));
    if (strcmp(text, "start") == 0)
        return MF_ANALYSIS_START;
    if (strcmp(text, "stop") == 0)
        return MF_ANALYSIS_STOP;
    m->audio_analysis_exe.path = "";
    return MF_ANALYSIS_AUDIO_ANALYSIS_EXE;
}
void do_zq_media_assertf_fileline(int, const char* file, int line, const char* format, ...)
{
    fprintf(stderr, "assert %s:%d %s\n", file, line, format);
    abort();
}
wav_writer_t* wav_writer_create(const char*)
{
    // Zeroed, so file stays null and wav_writer_destroy closes nothing unless a file was set.
    auto* w = static_cast<wav_writer_t*>(calloc(1, sizeof(wav_writer_t)));
    audio_input_init(&w->input);
    return w;
}
bool wav_writer_input_add_frame(void* writer, audioframe_t*)
{
    // Adds 320 bytes per frame, whatever the frame, to a plain counter with no lock, so concurrent
    // unguarded calls show up under ThreadSanitizer.
    static_cast<wav_writer_t*>(writer)->data_bytes += 320;
    return true;
}
void wav_writer_destroy(wav_writer_t* w)
{
    if (w != nullptr && w->file != nullptr)
        fclose(w->file);
    free(w);
}
audio_resync_fifo_t* audio_resync_fifo_create(media_environment*, uint32_t, const char*, audioframe_allocator_cache_t*)
{
    // Each create resets the shared input before the fifo itself is allocated.
    audio_input_init(&g_fifo_input);
    return static_cast<audio_resync_fifo_t*>(calloc(1, sizeof(audio_resync_fifo_t)));
}
void audio_resync_fifo_destroy(audio_resync_fifo_t* f)
{
    free(f);
}
audio_input_t* audio_resync_fifo_get_input(audio_resync_fifo_t*)
{
    return &g_fifo_input;
}
void audio_resync_fifo_set_sample_rate(audio_resync_fifo_t* f, uint32_t rate)
{
    f->sample_rate = rate;
}
audioframe_t* audio_resync_fifo_get_10ms_frame(audio_resync_fifo_t* f, audio_sample_type_t, bool)
{
    // Plain unguarded counter, reset by audio_resync_fifo_stats_reset and printed by the stats
    // string.
    f->frames_taken++;
    return &g_fifo_frame;
}
audioframe_t* audio_resync_fifo_get_20ms_frame(audio_resync_fifo_t* f, audio_sample_type_t, bool)
{
    f->frames_taken++;
    return &g_fifo_frame;
}
void audio_resync_fifo_stats_reset(audio_resync_fifo_t* f, bool)
{
    f->frames_taken = 0;
}
uint32_t audio_resync_fifo_get_stats_string(audio_resync_fifo_t* f, char* buffer, int length)
{
    return uint32_t(snprintf(buffer, size_t(length), "RFifo %u", f->frames_taken));
}
audioframe_resampler_t* audioframe_resampler_create(media_environment*, const char*)
{
    return static_cast<audioframe_resampler_t*>(calloc(1, sizeof(audioframe_resampler_t)));
}
void audioframe_resampler_destroy(audioframe_resampler_t* r)
{
    free(r);
}
audioframe_t* audioframe_resample(audioframe_resampler_t* r, audioframe_t* frame, uint32_t out_rate,
                                  audioframe_allocator_cache_t*)
{
    // Records the rate and returns the input frame unchanged, which is why audioframe_destroy
    // below must do nothing.
    r->output_rate = out_rate;
    return frame;
}
// Frames reaching here are either a producer thread's own frame or g_fifo_frame, neither of them
// heap memory, so destroying them is a no-op.
void audioframe_destroy(audioframe_t*) {}
video_analysis_t* video_analysis_create(media_clock_t*, int capacity)
{
    auto* va = static_cast<video_analysis_t*>(calloc(1, sizeof(video_analysis_t)));
    va->capacity = capacity;
    return va;
}
void video_analysis_destroy(video_analysis_t* va)
{
    free(va);
}
int video_analysis_add_surface(video_analysis_t* va, int index, videosurface_t*)
{
    // Counts surfaces per input index with no lock; video_analysis_end_analysis reads input 0's
    // count as all and input 1's as matched.
    va->fifo[index].count++;
    return 1;
}
void video_analysis_end_analysis(video_analysis_t* va, video_analysis_results_t* r)
{
    memset(r, 0, sizeof(*r));
    r->all = va->fifo[0].count;
    r->matched = va->fifo[1].count;
}

int main()
{
    static mf_object_t object;
    object.handle = 0xA5;
    mf_analysis_create(nullptr, &object);
    auto* c = static_cast<mf_analysis_context*>(object.state);
    // A null state means create refused; the program exits with 1 before any thread starts.
    if (c == nullptr)
        return 1;
    char exe[] = "audio_analysis_exe ";
    // Sent once, before the threads exist, as the only configuration message.
    mf_analysis_process_message(nullptr, &object, exe, uint32_t(strlen(exe)), nullptr);
    constexpr int kCycles = 300;
    // go releases all three producer threads together; finished stops them only after the last
    // cycle.
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    audioframe_t frame{};
    frame.num_samples = 160;
    frame.metadata.sample_rate = 16000;
    std::thread audio([&] {
        while (!go.load()) {
        }
        audio_input_t* in = mf_analysis_get_audio_input(nullptr, &object, 0);
        for (int i = 0; !finished.load(); i++) {
            // Alternates 320- and 160-sample frames on every pass.
            frame.num_samples = i % 2 ? 160 : 320;  // this thread's own frame
            in->add_frame(in->user_data, &frame);
            // Reads fullness while the main thread is starting and stopping, so this path is
            // checked for races too.
            in->get_fullness_ms(in->user_data);
        }
    });
    std::thread pictures[2];
    for (int k = 0; k < 2; k++) {
        pictures[k] = std::thread([&, k] {
            while (!go.load()) {
            }
            // Picture thread k feeds input k, so inputs 0 and 1 are each driven by their own
            // thread.
            video_input_t* in = mf_analysis_get_video_input(nullptr, &object, uint16_t(k));
            videosurface_t dummy{};
            while (!finished.load())
                in->add_surface(in->context, &dummy);
        });
    }
    go = true;
    int stops = 0;
    // Each cycle sends start, sleeps 2 ms so the producers deliver, runs the periodic task once,
    // then sends stop.
    for (int cycle = 0; cycle < kCycles; cycle++) {
        char start[] = "start";
        char stop[] = "stop";
        mf_analysis_process_message(nullptr, &object, start, 5, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        mf_analysis_periodic_run(nullptr, &object, 0);
        std::this_thread::yield();
        mf_analysis_process_message(nullptr, &object, stop, 4, nullptr);
        stops++;
    }
    // The threads are joined before mf_analysis_destroy, so no producer touches the object after
    // it is freed.
    finished = true;
    audio.join();
    pictures[0].join();
    pictures[1].join();
    mf_analysis_destroy(nullptr, &object);
    printf("starts %d reports %d stops %d\n", g_start_reports.load(), g_reports.load(), stops);
    // Returns 0 only if both counters equal kCycles (300), and 2 otherwise.
    return g_start_reports.load() == kCycles && g_reports.load() == kCycles ? 0 : 2;
}
