// Status texts and data dispatch: the two callbacks through which an
// instance answers its controller, and the Register, KeepAlive and Report texts.
#include <cstdarg>
#include <cstring>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/fonts/video_pipeline_services.h"
#include "media/media_common/media_diagnostics/media_diagnostics.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/mf_remote/mf_pipe_services.h"
#include "media/video/graph/graph.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/layout/layout.h"
#include "media/video/videosurface/videosurface.h"

// The audio codec lists belong to the audio codec adapters; until they are
// built into the program the lists are empty.
__attribute__((weak)) uint32_t audio_decoder_get_supported_codecs(char* buffer, unsigned size)
{
    // The weak definition is used only when no strong definition of this symbol is linked in; it
    // writes an empty string when there is room and returns 0, so the caller adds nothing after
    // the "AudioDecoders " label.
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    return 0;
}

// Same weak fallback for the encoder list: an empty string when there is room, a return of 0, and
// any strong definition linked into the program replaces it.
__attribute__((weak)) uint32_t audio_encoder_get_supported_codecs(char* buffer, unsigned size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    return 0;
}

namespace {

// Channel and level arguments for zq_media_logf: kMfLog with kLogError for the throttled error
// line, kGeneralLog with kLogInfo for the Register line.
constexpr int kGeneralLog = 0;
constexpr int kMfLog = 3;
constexpr int kLogInfo = 1;
constexpr int kLogError = 4;

// Process-wide: errors since the last "sad" line and when it was written.
uint32_t g_error_count = 0;
uint64_t g_last_sad_ms = 0;
bool g_sad_logged = false;
// Guards the three globals above so that errors from several threads update the count, timestamp
// and flag together.
zq_lock_t g_sad_lock = {PTHREAD_MUTEX_INITIALIZER, LOCK_MARKER_GOOD};

void format_and_send(mf_global_context* ctx, mf_object_handle_t object, mf_status_t type, uint32_t size,
                     const char* fmt, va_list arguments)
{
    // The text is built on the stack and handed to the status callback, which sees it only for the
    // duration of the call.
    char text[MF_REPORT_TEXT_SIZE];
    // The requested size is clamped to the stack buffer, so the caller's limit can shorten the
    // text but never push the write past MF_REPORT_TEXT_SIZE.
    if (size > sizeof(text))
        size = sizeof(text);
    zq_vsprintf(text, size, fmt, arguments);
    mf_send_status(ctx, object, type, text);
}

// Appends at *pos within size, keeping *pos at most size.
void append(char* buffer, uint32_t size, uint32_t* pos, const char* fmt, ...);
void append(char* buffer, uint32_t size, uint32_t* pos, const char* fmt, ...)
{
    // Once the buffer is full, every later append returns at once, so a long list of appends needs
    // no checks between calls.
    if (*pos >= size)
        return;
    va_list arguments;
    va_start(arguments, fmt);
    const uint32_t n = zq_vsprintf(buffer + *pos, size - *pos, fmt, arguments);
    va_end(arguments);
    *pos += n < size - *pos ? n : size - *pos;
}

void send_with_overflow_check(mf_global_context* ctx, const char* what, char* text, uint32_t length,
                              mf_status_t type)
{
    // append caps pos at size, so a length above MF_REPORT_TEXT_SIZE-2 means the text filled the
    // buffer and may have been cut; the error is raised through mf_errorf and the cut text is
    // still sent.
    if (length > MF_REPORT_TEXT_SIZE - 2)
        mf_errorf(ctx, 0, "mf report overflow %s (%d/%d)", what, int(length), MF_REPORT_TEXT_SIZE - 1);
    mf_send_status(ctx, 0, type, text);
}

uint32_t per_second(uint64_t value, uint64_t elapsed_us)
{
    // Scales a count over elapsed microseconds to a per-second rate. Example: 300 over 2,000,000
    // gives 150. A zero elapsed time gives 0 instead of dividing.
    return elapsed_us != 0 ? uint32_t(value * 1000000 / elapsed_us) : 0;
}

} // namespace

void mf_send_status(mf_global_context* ctx, mf_object_handle_t object, mf_status_t type, const char* text)
{
    // With no context or no callback the status is dropped silently. The callback gets the
    // controller's handle, not the context pointer.
    if (ctx != nullptr && ctx->status_callback != nullptr)
        ctx->status_callback(ctx->handle, object, type, text);
}

void mf_voutputf(mf_global_context* ctx, mf_object_handle_t object, mf_status_t type, const char* fmt,
                 va_list arguments)
{
    // Every status type goes through this one buffer, so texts longer than MF_STATUS_TEXT_SIZE
    // arrive truncated.
    char text[MF_STATUS_TEXT_SIZE];
    zq_vsprintf(text, sizeof(text), fmt, arguments);
    if (type == MF_STATUS_ERROR) {
        // A null ctx reads the clock as 0, so the time check below relies only on the stored
        // timestamp.
        const uint64_t now = ctx != nullptr ? mf_millisecond_clock(ctx) : 0;
        zq_lock(&g_sad_lock);
        const uint32_t count = ++g_error_count;
        // At most one "mf sad" line is written per second, carrying the number of errors since the
        // last one. Example: errors at 0, 400, 800 and 1500 ms log at 0 with count 1 and at 1500
        // with count 3.
        const bool log = !g_sad_logged || now - g_last_sad_ms > 1000;
        if (log) {
            g_sad_logged = true;
            g_last_sad_ms = now;
            g_error_count = 0;
        }
        // The count and the decision are taken under the lock, but the log call is made after it
        // is released.
        zq_unlock(&g_sad_lock);
        if (log)
            zq_media_logf(kMfLog, kLogError, "mf sad (%d): %s\n", int(count), text);
    }
    // Errors are still sent to the controller every time; only the local log line is throttled.
    mf_send_status(ctx, object, type, text);
}

// mf_infof, mf_errorf, mf_tracef and mf_detailed_tracef differ only in the status type they pass;
// each ends the va_list after mf_voutputf has consumed it.
void mf_infof(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    mf_voutputf(ctx, object, MF_STATUS_INFO, fmt, arguments);
    va_end(arguments);
}

void mf_errorf(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    mf_voutputf(ctx, object, MF_STATUS_ERROR, fmt, arguments);
    va_end(arguments);
}

void mf_tracef(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    mf_voutputf(ctx, object, MF_STATUS_TRACE, fmt, arguments);
    va_end(arguments);
}

void mf_detailed_tracef(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    mf_voutputf(ctx, object, MF_STATUS_DETAILED_TRACE, fmt, arguments);
    va_end(arguments);
}

void mf_send_plea(mf_global_context* ctx, mf_object_handle_t object, const char* text)
{
    mf_send_status(ctx, object, MF_STATUS_PLEA, text);
}

// Plea texts are limited to MF_STATUS_TEXT_SIZE and, unlike mf_voutputf, skip the error throttling
// path.
void mf_send_pleaf(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    format_and_send(ctx, object, MF_STATUS_PLEA, MF_STATUS_TEXT_SIZE, fmt, arguments);
    va_end(arguments);
}

void mf_send_report(mf_global_context* ctx, mf_object_handle_t object, const char* text)
{
    mf_send_status(ctx, object, MF_STATUS_REPORT, text);
}

// Reports may use the full MF_REPORT_TEXT_SIZE.
void mf_send_reportf(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    format_and_send(ctx, object, MF_STATUS_REPORT, MF_REPORT_TEXT_SIZE, fmt, arguments);
    va_end(arguments);
}

// Takes an untyped instance pointer and casts it to mf_global_context. It sends a trace status
// with the report size limit, unlike mf_tracef, which uses mf_voutputf and its status-size buffer.
void mf_trace(void* instance, mf_object_handle_t object, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    format_and_send(static_cast<mf_global_context*>(instance), object, MF_STATUS_TRACE, MF_REPORT_TEXT_SIZE, fmt,
                    arguments);
    va_end(arguments);
}

void mf_catch_fire(mf_global_context* ctx, mf_object_handle_t object, const char* text)
{
    // A null context sends and prints nothing and marks nothing down.
    if (ctx == nullptr)
        return;
    zq_printf("mf_catch_fire: %s\n", text);
    // The fatal status is sent before down is set, so the controller hears of the failure before
    // the instance is marked down. The release store publishes everything written before it to
    // threads that read down with acquire.
    mf_send_status(ctx, object, MF_STATUS_FATAL, text);
    __atomic_store_n(&ctx->down, true, __ATOMIC_RELEASE);
}

void mf_catch_fire(mf_status_callback_t callback, const char* text)
{
    // This overload is for cases with no context: it passes handle 0 and object 0 straight to the
    // given callback.
    if (callback != nullptr)
        callback(0, 0, MF_STATUS_FATAL, text);
}

void mf_send_register_message(mf_global_context* ctx)
{
    char text[MF_REPORT_TEXT_SIZE];
    const uint32_t size = sizeof(text);
    uint32_t pos = 0;
    text[0] = '\0';
    // The Register text is a sequence of "Key value" lines, each ending in a newline.
    append(text, size, &pos, "Register\n");
    append(text, size, &pos, "NumberOfThreads %L32u\n", uint32_t(ctx->num_worker_threads));
    append(text, size, &pos, "MaxObjects %L32u\n", ctx->max_objects);
    append(text, size, &pos, "MaxBlobs %L32u\n", ctx->max_blobs);
    append(text, size, &pos, "MaxApplicationDataLength %d\n", 250);
    append(text, size, &pos, "MaxMessageLength %d\n", 268435456);
    append(text, size, &pos, "MaxStatusLength %d\n", MF_REPORT_TEXT_SIZE);
    append(text, size, &pos, "MaxZqMediaControlLength %d\n", 1150);
    append(text, size, &pos, "PipeType %s\n", mf_pipe_type);
    append(text, size, &pos, "UseIPP No\n");
    append(text, size, &pos, "UseGPU No\n");
    append(text, size, &pos, "VideoDecoders ");
    if (pos < size)
        pos += video_decoder_get_supported_codecs(text + pos, size - pos);
    append(text, size, &pos, "\nVideoEncoders ");
    if (pos < size)
        pos += video_encoder_get_supported_codecs(text + pos, size - pos);
    append(text, size, &pos, "\nAudioDecoders ");
    if (pos < size)
        pos += audio_decoder_get_supported_codecs(text + pos, size - pos);
    append(text, size, &pos, "\nAudioEncoders ");
    if (pos < size)
        pos += audio_encoder_get_supported_codecs(text + pos, size - pos);
    if (pos > size)
        pos = size;
    // Each key from here on starts with a newline, because the codec lists do not end with one.
    append(text, size, &pos, "\nRDPSupported No");
    const zq_cpu_info_t& cpu = ctx->cpu_usage.usage.info;
    append(text, size, &pos, "\nCpu %s", cpu.description != nullptr ? cpu.description : "");
    append(text, size, &pos, "\nCpuProcessors %d", int(cpu.cores));
    append(text, size, &pos, "\nCpuThreads %d", int(cpu.threads));
    append(text, size, &pos, "\nCpuFrequency %d", int(cpu.mhz));
    append(text, size, &pos, "\nCpuRating %d", int(cpu.rating));
    append(text, size, &pos, "\nCpuFeatures %s", cpu.features != nullptr ? cpu.features : "");
    append(text, size, &pos, "\nCpuVirtualized %s", cpu.virtualised ? "Yes" : "No");
    // The reader takes one word: "bhyve bhyve " would leave a stray key behind.
    const int vendor_word = int(strcspn(cpu.hypervisor_vendor, " \t\n"));
    // If the vendor string is empty or starts with whitespace, the span is 0 and the VMVendor line
    // is left out; "%.*s" prints only the first word.
    if (vendor_word > 0)
        append(text, size, &pos, "\nVMVendor %.*s", vendor_word, cpu.hypervisor_vendor);
    append(text, size, &pos, "\n");
    // This is the same overflow test as send_with_overflow_check, written inline so the Register
    // text goes out as a FRAMEWORK status.
    if (pos > MF_REPORT_TEXT_SIZE - 2)
        mf_errorf(ctx, 0, "mf report overflow %s (%d/%d)", "Register", int(pos), MF_REPORT_TEXT_SIZE - 1);
    mf_send_status(ctx, 0, MF_STATUS_FRAMEWORK, text);
    // register_sent is set only after the callback has returned, with release ordering.
    __atomic_store_n(&ctx->register_sent, true, __ATOMIC_RELEASE);
    zq_media_logf(kGeneralLog, kLogInfo, "mf_send_register_message() register sent (handle=0x%L64x) %s", ctx->handle,
                  text);
}

void mf_send_keepalive(mf_global_context* ctx)
{
    // Times are in native clock units. Nothing is sent until a whole keepalive_interval has passed
    // since the reference time.
    const uint64_t now = mf_native_clock_value(ctx);
    if (now - ctx->keepalive_reference_time < ctx->keepalive_interval)
        return;
    mf_send_status(ctx, 0, MF_STATUS_FRAMEWORK, "KeepAlive\n");
    char text[MF_REPORT_TEXT_SIZE];
    static const char kDiagnostics[] = "MediaDiagnostics\n";
    // Copying the terminator means text is still a valid string if diagnostics writes nothing.
    // head leaves out the terminator, so the diagnostic output overwrites it.
    memcpy(text, kDiagnostics, sizeof(kDiagnostics));
    const uint32_t head = sizeof(kDiagnostics) - 1;
    if (media_diagnostic_get_messages(text + head, sizeof(text) - head, true) > 0)
        mf_send_status(ctx, 0, MF_STATUS_REPORT, text);
    // The reference moves ahead by exactly one interval, not to now, so missed intervals are made
    // up on later calls. Example: interval 100, reference 0, call at 250 sends and sets 100; a
    // call at 260 sends again and sets 200.
    ctx->keepalive_reference_time += ctx->keepalive_interval;
    // Every keepalives_per_report-th keepalive also sends the general report and the MediaDebug
    // text. Example: with 5, they go out on the 5th, 10th, and so on.
    if (++ctx->keepalives_since_report >= ctx->keepalives_per_report) {
        mf_send_general_report(ctx);
        ctx->keepalives_since_report = 0;
        static const char kDebug[] = "MediaDebug\n";
        memcpy(text, kDebug, sizeof(kDebug));
        const uint32_t debug_head = sizeof(kDebug) - 1;
        if (zq_media_get_debug(text + debug_head, sizeof(text) - debug_head) > 0)
            mf_send_status(ctx, 0, MF_STATUS_REPORT, text);
        check_graph_config();
    }
}

void mf_send_general_report(mf_global_context* ctx)
{
    const uint64_t native_now = mf_native_clock_value(ctx);
    const uint64_t native_frequency = mf_native_clock_frequency(ctx);
    const uint64_t native_period = native_now - ctx->last_report_time;
    // Converts native ticks to milliseconds. Example: 30,000 ticks at 1,000,000 per second gives
    // 30 ms.
    const uint64_t period_ms = native_period * 1000 / native_frequency;
    // A report within 25 ms of the last one is skipped. The baselines and report_requested are
    // left as they were, so the next call measures from the same start.
    if (period_ms <= 24)
        return;
    const uint64_t hr_now = mf_hr_now(ctx);
    const uint64_t hr_period = hr_now - ctx->last_report_time_hr;
    // The baselines move only when a report is actually built, so consecutive report periods do
    // not overlap.
    ctx->last_report_time = native_now;
    ctx->last_report_time_hr = hr_now;

    uint32_t rtp_in_use = 0;
    uint32_t rtp_max = 0;
    rtp_stats(ctx->rtp, &rtp_in_use, &rtp_max);
    videosurface_stats vs;
    videosurface_get_stats(&vs);
    int objects = 0;
    for (int i = 0; i < ctx->num_object_lists; ++i)
        objects += __atomic_load_n(&ctx->object_lists[i].objects_in_use, __ATOMIC_RELAXED);
    // Counts outstanding blocks in the message allocator, minus num_object_lists.
    const int messages =
        int(media_block_allocator_get_outstanding_allocations(ctx->message_allocator)) - ctx->num_object_lists;

    char text[MF_REPORT_TEXT_SIZE];
    const uint32_t size = sizeof(text);
    uint32_t pos = 0;
    text[0] = '\0';
    append(text, size, &pos, "Report\nReportPeriod %d\nNumObjects %d/%d\n", int(period_ms), objects,
           int(ctx->max_objects));
    if (pos < size)
        pos += mf_load_management_get_report(&ctx->load_management, text + pos, size - pos);
    if (pos > size)
        pos = size;
    append(text, size, &pos, "ProcessCPU %.3f\n", double(mf_get_process_cpu_usage(ctx)));

    mf::MediaProfile total;
    for (int i = 0; i < ctx->num_worker_threads; ++i)
        total += ctx->workers[i].media_profile;
    // Worker profiles are running totals, so the report uses the change since the previous report.
    // Storing the new total and time makes the next report start where this one ends.
    mf::MediaProfile difference(total);
    difference -= ctx->previous_profile_total;
    const uint64_t profile_time = hr_now - ctx->previous_profile_time;
    ctx->previous_profile_total = total;
    ctx->previous_profile_time = hr_now;
    // Each share is a fraction of the total thread time in the period. Example: 2 threads over
    // 1,000,000 units with 500,000 audio units gives 0.250.
    const double divisor = double(profile_time) * double(ctx->num_worker_threads);
    auto share = [&](uint64_t t) { return divisor != 0 ? double(t) / divisor : 0.0; };
    const mf::MediaProfileEntry all = difference.getProfileTotal();
    append(text, size, &pos, "AudioObjectCPU %.3f\n", share(all.get(mf::MediaProfileEntry::AUDIO)));
    append(text, size, &pos, "VideoObjectCPU %.3f\n", share(all.get(mf::MediaProfileEntry::VIDEO)));
    append(text, size, &pos, "AsyncObjectCPU %.3f\n", share(all.get(mf::MediaProfileEntry::ASYNC)));
    append(text, size, &pos, "TulnObjectCPU %.3f\n", share(all.get(mf::MediaProfileEntry::TULN)));
    const mf::MediaProfileEntry& content = difference.getEntry(mf::MediaProfile::CONTENT);
    // The Content lines appear only when the content entry recorded any time this period.
    if (!content.isZero()) {
        append(text, size, &pos, "ContentAudioObjectCPU %.3f\n", share(content.get(mf::MediaProfileEntry::AUDIO)));
        append(text, size, &pos, "ContentVideoObjectCPU %.3f\n", share(content.get(mf::MediaProfileEntry::VIDEO)));
        append(text, size, &pos, "ContentTulnObjectCPU %.3f\n", share(content.get(mf::MediaProfileEntry::TULN)));
    }
    append(text, size, &pos, "RtpPacketsInUse %d\n", int(rtp_in_use));
    append(text, size, &pos, "NumMfMessages %d\n", messages);
    append(text, size, &pos, "MaxRtpPacketsInUse %d\n", int(rtp_max));
    append(text, size, &pos, "VideoSurfacesInUse %d\n", int(vs.in_use));
    append(text, size, &pos, "MaxVideoSurfacesInUse %d\n", int(vs.peak_in_use));
    append(text, size, &pos, "VideoSurfaceMemoryInUse %L64u\n", vs.memory);
    append(text, size, &pos, "MaxVideoSurfaceMemoryInUse %L64u\n", vs.peak_memory);
    append(text, size, &pos, "GPUVideoSurfacesInUse %u\n", vs.gpu_in_use);
    append(text, size, &pos, "GPUMaxVideoSurfacesInUse %u\n", vs.gpu_peak_in_use);
    append(text, size, &pos, "GPUVideoSurfaceMemoryInUse %L64u\n", vs.gpu_memory);
    append(text, size, &pos, "GPUMaxVideoSurfaceMemoryInUse %L64u\n", vs.gpu_peak_memory);
    uint32_t frames = 0;
    uint32_t max_frames = 0;
    audioframe_get_stats(ctx->afc, &frames, &max_frames);
    append(text, size, &pos, "AudioFramesInUse %d\n", int(frames));
    append(text, size, &pos, "MaxAudioFramesInUse %d\n", int(max_frames));
    append(text, size, &pos, "BlobsInUse %d\n", int(mf_get_num_blobs()));
    append(text, size, &pos, "MaxBlobsInUse %d\n", int(mf_get_max_blobs_in_use()));
    if (mf_get_blob_creation_failures() != 0)
        append(text, size, &pos, "BlobCreateFailCount %u\n", mf_get_blob_creation_failures());
    append(text, size, &pos, "VideoCodecMemoryInUse %L64u\n", h264_dec_mem_allocated() + h264_enc_mem_allocated());
    for (int i = 0; i < ctx->num_worker_threads; ++i) {
        mf_worker_state_t* w = &ctx->workers[i];
        const uint32_t processed = __atomic_load_n(&w->messages_processed, __ATOMIC_RELAXED);
        const uint32_t runs = __atomic_load_n(&w->object_runs, __ATOMIC_RELAXED);
        const uint64_t busy = __atomic_load_n(&w->busy_time, __ATOMIC_RELAXED);
        // Utilisation is kept in hundredths of a percent and printed as whole.fraction. Example:
        // busy equal to half of hr_period gives 5000, printed "50.00".
        const uint32_t u = hr_period != 0 ? uint32_t(busy * 10000 / hr_period) : 0;
        append(text, size, &pos, "Thread %L32u\nMessagesProcessed %L32u\nObjectRuns %L32u\nUtilization %u.%02u\n",
               uint32_t(i), processed, runs, u / 100, u % 100);
        // The counters are reduced by the values read rather than set to zero, so increments made
        // between the load and the subtract carry into the next report.
        __atomic_fetch_sub(&w->messages_processed, processed, __ATOMIC_RELAXED);
        __atomic_fetch_sub(&w->object_runs, runs, __ATOMIC_RELAXED);
        __atomic_fetch_sub(&w->busy_time, busy, __ATOMIC_RELAXED);
    }
    uint64_t bytes = 0;
    uint32_t sent = 0;
    uint32_t dropped = 0;
    uint64_t elapsed = 0;
    mf_pipe_source_get_stats(&bytes, &sent, &dropped, &elapsed);
    // The 1,000,000 factor treats elapsed as microseconds. A zero elapsed time prints 0, and the
    // source and sink stats use the same locals one after the other.
    append(text, size, &pos, "PipeSourceBytesPerSecond %L64u\n", elapsed != 0 ? bytes * 1000000 / elapsed : 0);
    append(text, size, &pos, "PipeSourceSurfacesPerSecondSent %d\n", int(per_second(sent, elapsed)));
    append(text, size, &pos, "PipeSourceSurfacesPerSecondDropped %d\n", int(per_second(dropped, elapsed)));
    mf_pipe_sink_get_stats(&bytes, &sent, &dropped, &elapsed);
    append(text, size, &pos, "PipeSinkBytesPerSecond %L64u\n", elapsed != 0 ? bytes * 1000000 / elapsed : 0);
    // For the sink, sent holds the count of surfaces received.
    append(text, size, &pos, "PipeSinkSurfacesPerSecondReceived %d\n", int(per_second(sent, elapsed)));
    append(text, size, &pos, "PipeSinkSurfacesPerSecondDropped %d\n", int(per_second(dropped, elapsed)));
    if (ctx->comms_report != nullptr && pos < size) {
        // The comms callback gets the period in microseconds. Example: 20,000,000 ticks at
        // 10,000,000 per second gives 2,000,000. It returns the length it wrote, which is clamped
        // just below.
        pos += ctx->comms_report(ctx->comms_user_data, text + pos, size - pos, native_period * 1000000 / native_frequency);
        if (pos > size)
            pos = size;
    }
    // The exchange reads and resets the accumulated transmit time in one step. It is printed as a
    // ratio of native_period, or raw when the period is zero.
    const int64_t tx_time = __atomic_exchange_n(&ctx->pipe_stats.transmit_time, int64_t(0), __ATOMIC_RELAXED);
    append(text, size, &pos, "PipeTxTime %.3f\n",
           native_period != 0 ? double(tx_time) / double(native_period) : double(tx_time));
    append(text, size, &pos, "NumPipeSourceObjects %d\n",
           int(__atomic_load_n(&ctx->pipe_stats.pipe_sources, __ATOMIC_RELAXED)));
    append(text, size, &pos, "NumPipeSinkObjects %d\n",
           int(__atomic_load_n(&ctx->pipe_stats.pipe_sinks, __ATOMIC_RELAXED)));
    MemoryAllocatorProviderStats current;
    MemoryAllocatorProviderStats tare;
    // When getStats fails, all four allocator lines print 0.
    const bool have = ctx->memory_allocator->getStats(&current, &tare);
    append(text, size, &pos, "GlobalAllocatorDynamicBytesAllocated %L64u\n", have ? current.dynamic_bytes : 0);
    append(text, size, &pos, "GlobalAllocatorDynamicBytesFreed %L64u\n", have ? current.release_bytes : 0);
    append(text, size, &pos, "GlobalAllocatorDynamicAllocs %L64u\n", have ? current.dynamic_count : 0);
    append(text, size, &pos, "GlobalAllocatorDynamicFrees %L64u\n", have ? current.release_count : 0);
    // The general report is sent as an INFO status, not as REPORT.
    send_with_overflow_check(ctx, "general status", text, pos, MF_STATUS_INFO);
    // The flag is cleared only after the report has been sent; a skipped short-period call leaves
    // it set.
    __atomic_store_n(&ctx->report_requested, false, __ATOMIC_RELEASE);
}

void mf_dispatch_data(mf_global_context* ctx, mf_object_handle_t object, const char* tag, uint8_t* bytes,
                      uint32_t length)
{
    // The tag names the kind of payload for the controller. With no context or no callback the
    // data is dropped.
    if (ctx != nullptr && ctx->data_callback != nullptr)
        ctx->data_callback(ctx->handle, object, tag, bytes, length);
}

void mf_dispatch_layout_info(mf_global_context* ctx, mf_object_handle_t object, layout_info* info)
{
    uint8_t buffer[512 + 3];
    // Serialisation is limited to 512 bytes, and the data is dispatched only when the serializer
    // returns a positive length.
    const int n = layout_info_serialize(info, buffer, 512, nullptr, 0, false, "LayoutInfo");
    if (n > 0)
        mf_dispatch_data(ctx, object, "LayoutInfo", buffer, uint32_t(n));
}

void mf_dispatch_lipsync_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length)
{
    mf_dispatch_data(ctx, object, "LipSyncLink", bytes, uint32_t(length));
}

// This overload ignores its extra argument and forwards to the four-argument form.
void mf_dispatch_lipsync_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length,
                              int unused)
{
    (void)unused;
    mf_dispatch_lipsync_data(ctx, object, bytes, length);
}

void mf_dispatch_application_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length)
{
    mf_dispatch_data(ctx, object, "ApplicationData", bytes, uint32_t(length));
}

void mf_dispatch_rdp_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length)
{
    mf_dispatch_data(ctx, object, "RDP", bytes, uint32_t(length));
}

void mf_dispatch_snapshot(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length)
{
    mf_dispatch_data(ctx, object, "Snapshot", bytes, uint32_t(length));
}

void mf_dispatch_nal(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length)
{
    mf_dispatch_data(ctx, object, "NAL", bytes, uint32_t(length));
}

void mf_dispatch_local_data(mf_global_context* ctx, mf_object_handle_t object, uint64_t a, uint64_t b,
                            uint8_t* bytes, int length)
{
    char tag[64];
    // The tag is "LDATA" followed by both 64-bit values as 16 hex digits each, 39 characters in
    // all, within the 64-byte buffer.
    zq_sprintf(tag, sizeof(tag), "LDATA %016L64x %016L64x", a, b);
    mf_dispatch_data(ctx, object, tag, bytes, uint32_t(length));
}

void mf_send_zq_media_control(mf_global_context* ctx, mf_object_handle_t object, uint32_t ssrc, uint8_t* bytes,
                              int length)
{
    char tag[64];
    // The tag has two lines, the second giving the SSRC in hex.
    zq_sprintf(tag, sizeof(tag), "ZQ_MEDIA_CONTROL\nSsrc %L32x", ssrc);
    mf_dispatch_data(ctx, object, tag, bytes, uint32_t(length));
}

void mf_dispatch_rtp(mf_global_context* ctx, mf_object_handle_t object, rtp_packet* packet)
{
    // Prefix bytes sit just before data, so the start pointer moves back and the dispatched length
    // includes them. A negative prefix count is treated as 0.
    const int prefix = packet->used_prefix_bytes > 0 ? packet->used_prefix_bytes : 0;
    uint8_t* bytes = packet->data - prefix;
    const uint32_t length = uint32_t(prefix + packet->length);
    // Flag bit 0x10000 sends the packet directly, with a tag carrying the pacing stream id, the
    // flags and the pacing bandwidth.
    if ((packet->flags & 0x10000u) != 0) {
        char tag[32];
        zq_sprintf(tag, sizeof(tag), "FPRTP %04x %08x %04x", unsigned(packet->pacing_stream_id), packet->flags,
                   unsigned(packet->pacing_bandwidth));
        mf_dispatch_data(ctx, object, tag, bytes, length);
    } else if ((packet->flags & 0x80000u) != 0) {
        // dispatch_prefix is copied into a buffer one byte larger and terminated, so the tag is a
        // valid string even if the prefix fills its field.
        char tag[sizeof(packet->dispatch_prefix) + 1];
        memcpy(tag, packet->dispatch_prefix, sizeof(packet->dispatch_prefix));
        tag[sizeof(packet->dispatch_prefix)] = '\0';
        mf_dispatch_data(ctx, object, tag, bytes, length);
    } else {
        // Otherwise the packet records which object it is for and goes to the transmit pacer,
        // which is given rtp_packet_reference(packet) rather than the caller's pointer.
        packet->output_handle = object;
        mf_tx_packet_pacing_dispatch_rtp(&ctx->tx_pacing, rtp_packet_reference(packet));
    }
}
