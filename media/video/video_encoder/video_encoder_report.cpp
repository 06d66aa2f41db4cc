// The encoder object's text and JSON reports, latency and overload figures.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "media/video/video_encoder/video_encoder.h"
#include "media/video/video_passthrough/video_passthrough.h"

namespace {

// Appends printf-style text to a caller's buffer. length stays at most size-1, so the buffer stays
// terminated and text past the end is cut off.
struct report_writer
{
    char* buffer;
    uint32_t size;
    uint32_t length;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once only the terminator's byte is left, every later add does nothing.
        if (length + 1 >= size)
            return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(buffer + length, size - length, format, args);
        va_end(args);
        if (n > 0)
            length = length + uint32_t(n) < size ? length + uint32_t(n) : size - 1;
    }
};

// With 5 frames or fewer, the previous overload value is kept. The multiply is done in 64 bits so
// frames_dropped*100 cannot overflow.
void update_overload(video_encoder_t* e)
{
    if (e->frames_in > 5)
        e->overload = uint32_t(uint64_t(e->frames_dropped) * 100 / e->frames_in);
}

} // namespace

// Clears only the per-period frame, skip, I-frame, recovery and latency-tolerance counters.
// idr_frames_total, quality, latency, passthrough figures and overload are left as they are.
void video_encoder_reset_report(video_encoder_t* e)
{
    e->frames_in = 0;
    e->frames_dropped = 0;
    memset(e->skips, 0, sizeof(e->skips));
    e->iframes = 0;
    e->iframes_in_total = 0;
    e->iframe_reason_ssrc_change = e->iframe_reason_startup = e->iframe_reason_new_size = 0;
    e->iframe_reason_fur = e->iframe_reason_periodic = 0;
    e->recovery_sequence_starts = 0;
    e->high_latency_tolerant_frames = 0;
}

uint32_t video_encoder_get_report(video_encoder_t* e, char* buffer, uint32_t size, bool reset)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // The buffer holds an empty string even if no add succeeds.
    buffer[0] = '\0';
    report_writer w{buffer, size, 0};
    w.add("EncoderFramesIn %u\n", e->frames_in);
    w.add("EncoderFramesDropped %u\n", e->frames_dropped);
    w.add("EncoderMode %s\n", e->passthrough_active != 0 ? "Passthrough" : "Normal");
    w.add("RecoverySequenceStart %u\n", unsigned(e->recovery_sequence_starts));
    w.add("EncoderAvgQuality %d\n", e->quality_count != 0 ? int(e->quality_sum / e->quality_count) : 100);
    // Quality is cleared here on every call, unlike the counters that only reset clears.
    e->quality_sum = 0;
    e->quality_count = 0;
    if ((e->remote_feature_flags & (1u << 15)) != 0)
        w.add("RemoteLayoutInfoVersion %u\n", e->remote_feature_flags >> 28);
    if (e->codec_fns != nullptr && e->codec_fns->size_report != nullptr && e->codec != nullptr) {
        video_encoder_size_report_t r{};
        e->codec_fns->size_report(e->codec, &r);
        w.add("EncodedWidth %u\n", r.width);
        w.add("EncodedHeight %u\n", r.height);
        w.add("AvgEncodeTimeUs %u\n", r.average_encode_time);
    }
    if (e->num_consumers != 0)
        w.add("NumConsumers %u\n", unsigned(e->num_consumers));
    if (e->consumer_max_width != 0 || e->consumer_max_height != 0) {
        w.add("ConsumerMaxWidth %u\n", unsigned(e->consumer_max_width));
        w.add("ConsumerMaxHeight %u\n", unsigned(e->consumer_max_height));
    }
    if (e->consumer_max_bit_rate != 0)
        w.add("ConsumerMaxBitRate %u\n", e->consumer_max_bit_rate);
    if (e->lipsync_uncompensated_delay != 0)
        w.add("LipSyncUncompensatedDelay %" PRId64 "\n", e->lipsync_uncompensated_delay);
    if (e->iframes != 0) {
        w.add("IFrames %u\n", unsigned(e->iframes));
        if (e->iframe_reason_fur != 0)
            w.add("IFrameReasonFur %u\n", e->iframe_reason_fur);
        if (e->iframe_reason_new_size != 0)
            w.add("IFrameReasonNewSize %u\n", e->iframe_reason_new_size);
        if (e->iframe_reason_periodic != 0)
            w.add("IFrameReasonPeriodic %u\n", e->iframe_reason_periodic);
        if (e->iframe_reason_ssrc_change != 0)
            w.add("IFrameReasonSsrcChange %u\n", e->iframe_reason_ssrc_change);
        if (e->iframe_reason_startup != 0)
            w.add("IFrameReasonStartup %u\n", e->iframe_reason_startup);
    }
    // The total wraps modulo 65536, so a wrapped total of 0 hides the per-reason lines.
    uint16_t skips = 0;
    for (uint16_t s : e->skips)
        skips = uint16_t(skips + s);
    if (skips != 0) {
        w.add("CodecFrameSkips %u\n", unsigned(skips));
        for (uint8_t r = 0; r < VIDEO_ENCODER_SKIP_REASONS; r++)
            if (e->skips[r] != 0)
                w.add("CodecFrameSkips%s %u\n", video_encoder_skip_reason_to_string(r), unsigned(e->skips[r]));
    }
    if (e->passthrough_failure_flags != 0) {
        // The header ends in a comma so the listed names can follow on the same line.
        w.add("PassthroughFailureReason [0x%x],", e->passthrough_failure_flags);
        if (w.length + 1 < w.size)
            w.length += video_passthrough_write_failure_flags(e->passthrough_failure_flags, w.buffer + w.length,
                                                              w.size - w.length);
        // The comma of the last name ends the line.
        if (w.length + 1 < w.size && w.length > 0)
            w.buffer[w.length - 1] = '\n';
        w.add("PassthroughFlags 0x%x\n", e->passthrough_failure_flags);
    }
    if (e->passthrough_active != 0) {
        w.add("PassthroughFrameWidth %u\n", unsigned(e->passthrough_width));
        w.add("PassthroughFrameHeight %u\n", unsigned(e->passthrough_height));
        w.add("PassthroughFramePeriod %u\n", e->passthrough_period);
        w.add("PassthroughFrameCount %u\n", e->passthrough_frame_count);
        w.add("PassthroughJoinCount %u\n", e->passthrough_join_count);
        w.add("PassthroughState %u\n", e->passthrough_state);
    }
    if (e->high_latency_tolerant_frames != 0)
        w.add("HighLatencyTolerantFrames %u\n", unsigned(e->high_latency_tolerant_frames));
    // Recomputed before any reset so it covers the period just reported. After a reset, frames_in
    // is 0, so the value holds until more than 5 frames arrive.
    update_overload(e);
    if (reset)
        video_encoder_reset_report(e);
    return w.length;
}

void video_encoder_get_json_report(video_encoder_t* e, nlohmann::json& json, bool reset)
{
    // Each period's I-frames are added once, however often the report is taken.
    e->idr_frames_total += uint32_t(e->iframes - e->iframes_in_total);
    e->iframes_in_total = e->iframes;
    // A null json is turned into an object, so the caller may pass an empty value.
    if (json.is_null())
        json = nlohmann::json::object();
    json["idrFrames"] = e->idr_frames_total;
    update_overload(e);
    if (reset)
        video_encoder_reset_report(e);
}

// Each output pointer may be null. A zero count divides by 1 and so gives an average of 0. All
// latency fields are cleared after reading, whether or not any pointer was given.
void video_encoder_get_latency(video_encoder_t* e, uint32_t* out_avg, uint32_t* out_max, uint32_t* in_avg,
                               int32_t* in_max)
{
    if (out_avg != nullptr)
        *out_avg = e->out_latency_sum / (e->out_latency_count != 0 ? e->out_latency_count : 1);
    if (out_max != nullptr)
        *out_max = e->out_latency_max;
    if (in_avg != nullptr)
        *in_avg = e->in_latency_sum / (e->in_latency_count != 0 ? e->in_latency_count : 1);
    if (in_max != nullptr)
        *in_max = e->in_latency_max;
    e->out_latency_sum = e->out_latency_count = e->out_latency_max = 0;
    e->in_latency_sum = e->in_latency_count = 0;
    e->in_latency_max = 0;
}

// Returns the value from the last report call and does not recompute it.
uint32_t video_encoder_get_overload(video_encoder_t* e)
{
    return e->overload;
}
