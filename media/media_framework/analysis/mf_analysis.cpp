// The "analysis" object: context, inputs and the periodic run that starts
// an analysis and hands on a finished comparison's report. Its control
// messages are in mf_analysis_apply.cpp.
#include "media/media_framework/analysis/mf_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Returned by every periodic run and used as the table's notify_min_interval; at 90 kHz, 900 ticks
// are 10 ms.
constexpr uint64_t kPeriodTicks = 900;  // 10 ms
constexpr int kVideoCapacity = 6000;
// The rate of the compared stream's fifo and the rate to which its frames are resampled before
// they are written.
constexpr uint32_t kSampleRate = 16000;

// Each object's files carry a number of their own.
std::atomic<int32_t> g_next_number{0};

void set_activity(mf_object_t* object, const char* text)
{
    // Only the pointer to a constant text is published, so a relaxed store is enough for a reader
    // to see a whole text.
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

mf_analysis_context* context_of(mf_object_t* object)
{
    return static_cast<mf_analysis_context*>(object->state);
}

float reference_level(void*)
{
    // Reports a fixed 100 ms for both the space left and the fullness, so producers never see this
    // input as full or empty.
    return 100.0f;
}

void reference_notify(void*, audio_connection_notification) {}

void reference_connection(void*, bool, bool) {}

// On the reference producer's thread: each reference frame brings a frame
// of the same length out of the compared stream's fifo, so both files grow
// together.
bool reference_add_frame(void* user, audioframe_t* frame)
{
    auto* c = static_cast<mf_analysis_context*>(user);
    zq_lock(&c->lock);
    if (frame == nullptr || c->compare_fifo == nullptr) {
        zq_unlock(&c->lock);
        return false;
    }
    // A frame is treated as 10 ms when its sample count times 100 equals its rate: 160 samples at
    // 16000 Hz is 10 ms. Any other frame, such as 320 samples at 16000 Hz, takes a 20 ms frame.
    const bool ten_ms =
        frame->metadata.sample_rate != 0 && uint64_t(uint32_t(frame->num_samples)) * 100u == frame->metadata.sample_rate;
    // The compared frame is pulled even when no analysis is running, so the fifo is drained at the
    // reference's pace.
    audioframe_t* compared = ten_ms ? audio_resync_fifo_get_10ms_frame(c->compare_fifo, AS_S16, false)
                                    : audio_resync_fifo_get_20ms_frame(c->compare_fifo, AS_S16, false);
    audioframe_t* resampled =
        compared != nullptr ? audioframe_resample(c->resampler, compared, c->sample_rate, nullptr) : nullptr;
    // The lock, held through the whole call, keeps the periodic run from swapping the writers
    // while a frame is written.
    if (c->running) {
        if (c->reference_writer != nullptr)
            wav_writer_input_add_frame(c->reference_writer, frame);
        if (c->compare_writer != nullptr && resampled != nullptr)
            wav_writer_input_add_frame(c->compare_writer, resampled);
    }
    if (resampled != nullptr)
        audioframe_destroy(resampled);
    if (compared != nullptr)
        audioframe_destroy(compared);
    zq_unlock(&c->lock);
    return true;
}

// On the video producers' threads.
void add_picture(void* context, videosurface* picture)
{
    auto* in = static_cast<mf_analysis_video_input_t*>(context);
    mf_analysis_context* c = in->owner;
    zq_lock(&c->lock);
    // in->index (0 or 1) tells the video analysis which of the two streams the picture belongs to.
    if (c->running && c->va != nullptr && picture != nullptr)
        video_analysis_add_surface(c->va, in->index, picture);
    zq_unlock(&c->lock);
}

void release(mf_global_context* ctx, mf_analysis_context* c)
{
    // A running comparison is cancelled before its files are removed below.
    if (c->comparing) {
        mf_analysis_comparison_cancel(&c->comparison);
        c->comparing = false;
    }
    if (c->compare_fifo != nullptr)
        audio_resync_fifo_destroy(c->compare_fifo);
    wav_writer_destroy(c->reference_writer);
    wav_writer_destroy(c->compare_writer);
    video_analysis_destroy(c->va);
    if (c->resampler != nullptr)
        audioframe_resampler_destroy(c->resampler);
    mf_analysis_files_remove_all(&c->files);
    audio_input_destroy(&c->reference_input);
    for (mf_analysis_video_input_t& v : c->video_inputs)
        video_input_destroy(&v.input);
    // The lock is destroyed last, after every producer callback that takes it has been torn down.
    zq_lock_destroy(&c->lock);
    mf_free(ctx, c);
}

} // namespace

wav_writer_t* mf_analysis_open_writer(mf_analysis_context* c, const char* path)
{
    // An empty path means no file is kept for that stream, and the writer stays null.
    if (path[0] == '\0')
        return nullptr;
    const int fd = mf_analysis_create_file(path);
    if (fd < 0) {
        // A failed open only logs; the object keeps working without this file, and the next start
        // tries again.
        mf_errorf(c->framework, c->handle, "analysis: cannot make %s (%s), its audio is not written", path,
                  strerror(errno));
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        mf_errorf(c->framework, c->handle, "analysis: cannot write %s, its audio is not written", path);
        return nullptr;
    }
    wav_writer_t* w = wav_writer_create(nullptr);
    w->file = file;
    return w;
}

void mf_analysis_create(mf_global_context* ctx, mf_object_t* object)
{
    set_activity(object, "analysiscreated 1");
    auto* c = static_cast<mf_analysis_context*>(mf_malloc(ctx, sizeof(mf_analysis_context), "mf_analysis"));
    // On failure object->state is not set, so every other entry point sees no context.
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "analysis: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->framework = ctx;
    c->object = object;
    c->handle = object->handle;
    c->audio_context = mf_get_audioframe_context(ctx);
    audio_input_init(&c->reference_input);
    c->reference_input.user_data = c;
    c->reference_input.connection_user_data = c;
    c->reference_input.get_space_left_ms = reference_level;
    c->reference_input.get_fullness_ms = reference_level;
    c->reference_input.add_frame = reference_add_frame;
    c->reference_input.notify = reference_notify;
    c->reference_input.connection_notify = reference_connection;
    zq_lock_init(&c->lock, "mf analysis");
    for (int i = 0; i < 2; i++) {
        c->video_inputs[i].owner = c;
        c->video_inputs[i].index = i;
        video_input_init(&c->video_inputs[i].input, &c->video_inputs[i], add_picture, nullptr, nullptr);
    }
    // fetch_add gives each object a distinct number, which mf_analysis_files_init uses for its
    // file names.
    const int32_t number = g_next_number.fetch_add(1);
    const bool have_files = mf_analysis_files_init(&c->files, number);
    snprintf(c->program_path, sizeof(c->program_path), "%s", MF_ANALYSIS_DEFAULT_PROGRAM);
    c->program_limit_ms = MF_ANALYSIS_PROGRAM_LIMIT_MS;
    set_activity(object, "analysis created 1b");
    c->sample_rate = kSampleRate;
    media_environment* env = mf_get_media_environment(ctx);
    c->compare_fifo = audio_resync_fifo_create(env, kSampleRate, "mf_analysis", nullptr);
    if (c->compare_fifo != nullptr)
        audio_resync_fifo_set_sample_rate(c->compare_fifo, kSampleRate);
    c->resampler = audioframe_resampler_create(env, "none");
    // release copes with a partly built context, so the checks are made only after everything has
    // been attempted.
    if (!have_files || c->compare_fifo == nullptr || c->resampler == nullptr) {
        mf_errorf(ctx, object->handle, "analysis: %s, create refused",
                  have_files ? "the audio fifo or resampler cannot be made" : "no private directory for its files");
        release(ctx, c);
        return;
    }
    c->reference_writer = mf_analysis_open_writer(c, c->files.reference_path);
    c->compare_writer = mf_analysis_open_writer(c, c->files.compare_path);
    // The context is published only after it is fully built, so the entry points that read
    // object->state never see half a context.
    object->state = c;
    set_activity(object, "analysis created 2");
}

void mf_analysis_destroy(mf_global_context* ctx, mf_object_t* object)
{
    set_activity(object, "analysis destroy1");
    mf_analysis_context* c = context_of(object);
    if (c != nullptr) {
        // The engine has disconnected every producer first.
        release(ctx, c);
        object->state = nullptr;
    }
    set_activity(object, "analysis destroy2");
}

audio_input_t* mf_analysis_get_audio_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_analysis_context* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    // Input 0 is the reference stream, and input 1 is the fifo of the compared stream.
    if (index == 0)
        return &c->reference_input;
    if (index == 1)
        return audio_resync_fifo_get_input(c->compare_fifo);
    return nullptr;
}

video_input_t* mf_analysis_get_video_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_analysis_context* c = context_of(object);
    if (c == nullptr || index > 1)
        return nullptr;
    return &c->video_inputs[index].input;
}

uint64_t mf_analysis_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    set_activity(object, "analysis periodic run1");
    mf_analysis_context* c = context_of(object);
    if (c == nullptr) {
        set_activity(object, "analysis periodic run ok");
        return kPeriodTicks;
    }
    // A comparison that has ended is finished before the start check, so comparing can clear and a
    // waiting start can begin in the same run.
    if (c->comparing && mf_analysis_comparison_end(&c->comparison) != MF_ANALYSIS_PROGRAM_RUNNING)
        mf_analysis_finish_comparison(c);

    bool started = false;
    zq_lock(&c->lock);
    // A start waits while a comparison still reads the last analysis's files.
    if (c->start_time_ms != 0 && !c->running && !c->comparing && c->start_time_ms < mf_millisecond_clock(ctx)) {
        if (c->reference_writer == nullptr)
            c->reference_writer = mf_analysis_open_writer(c, c->files.reference_path);
        if (c->compare_writer == nullptr)
            c->compare_writer = mf_analysis_open_writer(c, c->files.compare_path);
        // Each start replaces the previous video analysis with a new, empty one.
        video_analysis_destroy(c->va);
        c->va = video_analysis_create(mf_get_media_clock(ctx), kVideoCapacity);
        c->running = true;
        c->start_time_ms = 0;
        // The compared stream's fifo statistics restart with the analysis.
        audio_resync_fifo_stats_reset(c->compare_fifo, true);
        started = true;
    }
    zq_unlock(&c->lock);
    if (started)
        mf_send_report(ctx, c->handle, "AnalysisStartReport\n");
    set_activity(object, "analysis periodic run ok");
    return kPeriodTicks;
}

namespace {

// Built by a constexpr function so that the table below can be constant-initialized and is in
// place before any dynamic initialization runs.
constexpr mf_object_call_table_t analysis_table()
{
    mf_object_call_table_t t{};
    t.name = "analysis";
    t.priority = 8;
    t.notify_on_run = 1;
    t.notify_min_interval = 900;
    t.process_message = mf_analysis_process_message;
    t.periodic_run = mf_analysis_periodic_run;
    t.create = mf_analysis_create;
    t.destroy = mf_analysis_destroy;
    t.get_audio_input = mf_analysis_get_audio_input;
    t.get_video_input = mf_analysis_get_video_input;
    t.media_type = 2;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_analysis_call_table = analysis_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_analysis_link_anchor() {}
