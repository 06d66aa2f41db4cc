// The "analysis" control messages: "audio_analysis_exe" names the audio
// comparison program, "start" schedules an analysis, "stop" ends it and
// reports, after the comparison program when one is named.
#include "media/media_framework/analysis/mf_analysis.h"
#include "media/media_framework/analysis/mf_analysis_message.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Stores the text with a relaxed atomic write so another thread can read the object's current
// activity without taking a lock; every caller here passes a string literal, which outlives the
// object.
void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Three outcomes: a missing argument is refused, an empty text clears program_path so a later stop
// reports without running any comparison, and any other text must pass
// mf_analysis_program_acceptable before it is kept.
void apply_program(mf_analysis_context* c, const mf_analysis_message_t& m)
{
    const char* path = m.audio_analysis_exe.path;
    if (path == nullptr) {
        mf_errorf(c->framework, c->handle, "analysis: audio_analysis_exe needs a program path, refused");
        return;
    }
    // An empty path turns the audio comparison off.
    if (path[0] != '\0' && !mf_analysis_program_acceptable(path)) {
        mf_errorf(c->framework, c->handle,
                  "analysis: %s is not an absolute path of an executable file, audio_analysis_exe refused", path);
        return;
    }
    // The acceptance check limits a non-empty path to fewer than MF_ANALYSIS_PATH_SIZE characters,
    // the size of program_path, so a path that passed is copied whole.
    snprintf(c->program_path, sizeof(c->program_path), "%s", path);
}

// Only schedules the start, by setting a due time under the lock: a clock of 5000 with delay 250
// gives 5250, and with no delay 5000. A second start before that time replaces the first.
void apply_start(mf_analysis_context* c, const mf_analysis_message_t& m)
{
    zq_lock(&c->lock);
    c->start_time_ms = mf_millisecond_clock(c->framework) + (m.start.delay_present ? m.start.delay : 0);
    zq_unlock(&c->lock);
}

// The frame rate is matched frames per second of analysed time: 300 matched over a duration of
// 10000 ms gives 30.0, and a zero duration gives 0 rather than a division by zero.
void append_video_lines(mf_report_t* r, const video_analysis_results_t& v)
{
    const double duration = double(v.duration);
    mf_report_appendf(r, "VideoLatency %f\n", double(v.data[7].mean));
    mf_report_appendf(r, "VideoLatencyDev %f\n", double(v.data[7].sd));
    mf_report_appendf(r, "VideoEncodedFrameRate %f\n", duration > 0 ? double(v.matched) * 1000.0 / duration : 0.0);
    mf_report_appendf(r, "VideoTimeMs %f\n", duration);
    mf_report_appendf(r, "VideoFrames %u\n", unsigned(v.all));
    mf_report_appendf(r, "VideoNonSkippedFrames %u\n", unsigned(v.matched));
    mf_report_appendf(r, "VideoDiscardableFrames %u\n", unsigned(v.discardable));
    mf_report_appendf(r, "VideoIntraFrames %u\n", unsigned(v.intra));
    mf_report_appendf(r, "VideoSkippedFrames %u\n", unsigned(v.skipped));
    mf_report_appendf(r, "VideoLtrFrames %u\n", unsigned(v.long_term_reference));
    mf_report_appendf(r, "VideoSuperPFrames %u\n", unsigned(v.sp));
    mf_report_appendf(r, "VideoReadErrors %u\n", unsigned(v.frame_number_errors));
    mf_report_appendf(r, "VideoPsnrY %f\n", double(v.data[0].mean));
    mf_report_appendf(r, "VideoPsnrU %f\n", double(v.data[1].mean));
    mf_report_appendf(r, "VideoPsnrV %f\n", double(v.data[2].mean));
    mf_report_appendf(r, "VideoPsnrYNonSkipped %f\n", double(v.data[3].mean));
    mf_report_appendf(r, "VideoPsnrUNonSkipped %f\n", double(v.data[4].mean));
    mf_report_appendf(r, "VideoPsnrVNonSkipped %f\n", double(v.data[5].mean));
}

// The name is set just before each send, both for the reports apply_stop sends itself and for the
// one sent later by mf_analysis_finish_comparison.
void send_report(mf_analysis_context* c)
{
    c->report.name = "AnalysisReport";
    mf_report_send(c->framework, c->handle, &c->report);
}

// Starts the comparison over the two closed WAV files; false when it cannot
// run (the reason sent as an error).
bool start_comparison(mf_analysis_context* c, bool files_made)
{
    if (!files_made) {
        mf_errorf(c->framework, c->handle, "analysis: the WAV files could not be made, no audio comparison");
        return false;
    }
    // The result file is created fresh with mode 0600 before the program starts, so the program's
    // standard output lands in a file this object made.
    const int fd = mf_analysis_create_file(c->files.result_path);
    if (fd < 0) {
        mf_errorf(c->framework, c->handle, "analysis: cannot make %s, no audio comparison", c->files.result_path);
        return false;
    }
    // Set as soon as the file exists, so the caller's removal covers it even when the spawn then
    // fails.
    c->result_created = true;
    const bool started = mf_analysis_comparison_start(&c->comparison, c->program_path, c->files.reference_path,
                                                      c->files.compare_path, fd, c->program_limit_ms);
    // The program holds its own copy of the descriptor as its standard output, so this copy closes
    // whether or not the start succeeded.
    close(fd);
    if (!started)
        mf_errorf(c->framework, c->handle, "analysis: the audio comparison program %s could not be started",
                  c->program_path);
    return started;
}

// The steps run in order. First, under one hold of the lock, the video results and fifo statistics
// are taken and running goes false. The report is then either sent, or the writers close under a
// second hold and the comparison starts.
void apply_stop(mf_analysis_context* c)
{
    video_analysis_results_t results;
    zq_lock(&c->lock);
    // Refused when nothing runs, and also before the first start has made the video analysis
    // context.
    if (!c->running || c->va == nullptr) {
        zq_unlock(&c->lock);
        mf_errorf(c->framework, c->handle, "analysis: no analysis is running, stop refused");
        return;
    }
    video_analysis_end_analysis(c->va, &results);
    c->running = false;
    mf_report_t* r = &c->report;
    mf_report_begin(r, "AnalysisReport");
    append_video_lines(r, results);
    // The reference producer takes from the fifo under the lock too: its
    // statistics are read between two of its frames.
    mf_report_advance(r, audio_resync_fifo_get_stats_string(c->compare_fifo, mf_report_tail(r),
                                                            int(mf_report_room(r))));
    zq_unlock(&c->lock);
    mf_report_appendf(r, "\n");
    // Without a program the report goes out at once, holding only the video and fifo lines.
    if (c->program_path[0] == '\0') {
        send_report(c);
        return;
    }

    // The frames stopped with running; the writers close so the files are complete.
    zq_lock(&c->lock);
    // Both writers must have opened; if either is missing, its WAV file is absent or incomplete.
    const bool files_made = c->reference_writer != nullptr && c->compare_writer != nullptr;
    wav_writer_destroy(c->reference_writer);
    wav_writer_destroy(c->compare_writer);
    c->reference_writer = nullptr;
    c->compare_writer = nullptr;
    zq_unlock(&c->lock);
    // On success the begun report stays in c->report, and nothing is sent from here.
    if (start_comparison(c, files_made)) {
        // The report leaves from the periodic run once the program has ended.
        c->comparing = true;
        return;
    }
    // AudioFail 2 covers missing WAV files, a result file that could not be made, and a program
    // that could not start. The three files go and result_created clears, since the result file is
    // gone.
    mf_report_appendf(r, "AudioFail 2\n");
    send_report(c);
    mf_analysis_files_remove(&c->files);
    c->result_created = false;
}

} // namespace

// collect blocks until the watcher has returned, that is until the program is reaped, so the end
// read after it is final. The report begun by apply_stop receives the audio lines here.
void mf_analysis_finish_comparison(mf_analysis_context* c)
{
    const bool exited_ok = mf_analysis_comparison_collect(&c->comparison);
    c->comparing = false;
    mf_report_t* r = &c->report;
    if (mf_analysis_comparison_end(&c->comparison) == MF_ANALYSIS_PROGRAM_TIMED_OUT)
        mf_errorf(c->framework, c->handle, "analysis: the audio comparison program ran past %u ms and was ended",
                  unsigned(c->program_limit_ms));
    // A timed-out, cancelled or lost program, or any non-zero exit, gives AudioFail 2 without the
    // result file being read.
    if (!exited_ok) {
        mf_report_appendf(r, "AudioFail 2\n");
    } else {
        float mos = 0.0f, latency = 0.0f;
        switch (mf_analysis_read_result(c->files.result_path, &mos, &latency)) {
        case MF_ANALYSIS_RESULT_OK:
            mf_report_appendf(r, "AudioMOS %f\n", double(mos));
            // Latency arrives in samples and is converted at 16000 per second: 320 samples give
            // 320 / 16000 * 1000 = 20 ms.
            mf_report_appendf(r, "AudioLatency %f\n", double(latency) / 16000.0 * 1000.0);
            break;
        // AudioFail 1 and 3 carry the same numbers as MF_ANALYSIS_RESULT_UNREADABLE and
        // MF_ANALYSIS_RESULT_NO_OUTPUT.
        case MF_ANALYSIS_RESULT_UNREADABLE:
            mf_report_appendf(r, "AudioFail 1\n");
            break;
        case MF_ANALYSIS_RESULT_NO_OUTPUT:
            mf_report_appendf(r, "AudioFail 3\n");
            break;
        }
    }
    send_report(c);
    // Only the three files are removed; the private directory stays.
    mf_analysis_files_remove(&c->files);
    c->result_created = false;
}

// A null state skips the message; only the two activity markers are set.
void mf_analysis_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                 mf_data_block_t*)
{
    set_activity(object, "analysis process message");
    auto* c = static_cast<mf_analysis_context*>(object->state);
    if (c != nullptr) {
        mf_analysis_message_t m;
        // Number 0, an unknown message, falls to default and gets this error on top of any error
        // the parser sent.
        switch (mf_process_analysis_message(ctx, object->handle, &m, text, length)) {
        case MF_ANALYSIS_AUDIO_ANALYSIS_EXE:
            apply_program(c, m);
            break;
        case MF_ANALYSIS_START:
            apply_start(c, m);
            break;
        case MF_ANALYSIS_STOP:
            apply_stop(c);
            break;
        default:
            mf_errorf(ctx, object->handle, "Unrecognised analysis message.");
            break;
        }
    }
    set_activity(object, "analysis process message done");
}
