#pragma once
// The "analysis" object type: measures a media path end to end. Reference
// and compared pictures go to a video analysis context; reference and
// compared audio go to two WAV files that an outside program scores once
// the analysis stops. The results leave as "AnalysisReport".

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"
#include "media/audio/resampler/audioframe_resampler.h"
#include "media/audio/wav_file/zq_wav_file.h"
#include "media/media_framework/analysis/mf_analysis_compare.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/grammar/mf_report.h"
#include "media/video/include/video_connection.h"
#include "media/video/video_analysis/video_analysis.h"

// The comparison program used until "audio_analysis_exe" names another.
#ifndef MF_ANALYSIS_DEFAULT_PROGRAM
#define MF_ANALYSIS_DEFAULT_PROGRAM "/usr/lib/quenda/audio_compare"
#endif

struct mf_analysis_context;

struct mf_analysis_video_input_t
{
    video_input_t input;
    struct mf_analysis_context* owner;
    int index;
};

struct mf_analysis_context
{
    mf_global_context* framework;
    mf_object_t* object;
    uint64_t handle;
    video_analysis_t* va;  // none before the first start
    bool running;
    audioframe_context_t* audio_context;
    uint32_t sample_rate;
    audio_input_t reference_input;
    mf_analysis_video_input_t video_inputs[2];
    audio_resync_fifo_t* compare_fifo;
    audioframe_resampler_t* resampler;
    zq_lock_t lock;  // running, va, start_time_ms and the writers against the input callbacks
    uint64_t start_time_ms;  // 0: no start pending
    wav_writer_t* reference_writer;
    wav_writer_t* compare_writer;
    char program_path[MF_ANALYSIS_PATH_SIZE];
    mf_analysis_files_t files;  // the reference, compared and result paths
    // A comparison runs off the worker; its report waits here until it ends.
    bool comparing;
    bool result_created;  // the result file is this object's own
    uint32_t program_limit_ms;
    mf_analysis_comparison_t comparison;
    mf_report_t report;
};

extern const mf_object_call_table_t mf_analysis_call_table;

void mf_analysis_create(mf_global_context* ctx, mf_object_t* object);
void mf_analysis_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_analysis_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                 mf_data_block_t* block);
uint64_t mf_analysis_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_input_t* mf_analysis_get_audio_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
video_input_t* mf_analysis_get_video_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// Opens a WAV writer on a name made anew in the object's private directory;
// none (with an error sent) when the name exists, is a link or cannot be made.
wav_writer_t* mf_analysis_open_writer(mf_analysis_context* c, const char* path);
// The comparison's end: appends its lines to the waiting report, sends it
// and removes the three files.
void mf_analysis_finish_comparison(mf_analysis_context* c);
