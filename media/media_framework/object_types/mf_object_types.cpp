#include "media/media_framework/object_types/mf_object_types.h"

namespace {

constexpr mf_object_call_table_t table(const char* name, uint8_t priority, uint8_t notify_on_run,
                                       uint32_t notify_min_interval, uint64_t media_type)
{
    mf_object_call_table_t t{};
    t.name = name;
    t.priority = priority;
    t.notify_on_run = notify_on_run;
    t.notify_min_interval = notify_min_interval;
    t.media_type = media_type;
    return t;
}

} // namespace

// Without members until the audio file object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_file_call_table;
const mf_object_call_table_t mf_audio_file_call_table = table("audio_file", 8, 1, 900, 2);
// Without members until the audio streamer object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_streamer_call_table;
const mf_object_call_table_t mf_audio_streamer_call_table = table("audio_streamer", 8, 1, 900, 2);
// Without members until the audio decoder object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_decoder_call_table;
const mf_object_call_table_t mf_audio_decoder_call_table = table("audio_decoder", 9, 1, 900, 2);
// Without members until the audio encoder object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_encoder_call_table;
const mf_object_call_table_t mf_audio_encoder_call_table = table("audio_encoder", 8, 1, 450, 2);
// Without members until the audio mixer object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_mixer_call_table;
const mf_object_call_table_t mf_audio_mixer_call_table = table("audio_mixer", 8, 1, 450, 2);
// Without members until the audio token reader object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_token_reader_call_table;
const mf_object_call_table_t mf_audio_token_reader_call_table = table("audio_token_reader", 1, 1, 450, 2);
// Without members until the audio grab object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_audio_grab_call_table;
const mf_object_call_table_t mf_audio_grab_call_table = table("audio_grab", 5, 1, 450, 2);
// Without members until the video canvas object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_canvas_call_table;
const mf_object_call_table_t mf_video_canvas_call_table = table("video_canvas", 2, 1, 3000, 1);
// Without members until the video memstreamer object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_memstreamer_call_table;
const mf_object_call_table_t mf_video_memstreamer_call_table = table("video_memstreamer", 2, 0, 3000, 1);
// Without members until the video compose object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_compose_call_table;
const mf_object_call_table_t mf_video_compose_call_table = table("video_compose", 2, 0, 1500, 1);
// Without members until the video scaler object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_scaler_call_table;
const mf_object_call_table_t mf_video_scaler_call_table = table("video_scaler", 2, 1, 1500, 1);
// Without members until the video decoder object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_decoder_call_table;
const mf_object_call_table_t mf_video_decoder_call_table = table("video_decoder", 5, 0, 3000, 1);
// Without members until the video encoder object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_encoder_call_table;
const mf_object_call_table_t mf_video_encoder_call_table = table("video_encoder", 2, 1, 0, 1);
// Without members until the video channel object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_channel_call_table;
const mf_object_call_table_t mf_video_channel_call_table = table("video_channel", 8, 0, 0, 1);
// Without members until the video file object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_file_call_table;
const mf_object_call_table_t mf_video_file_call_table = table("video_file", 2, 1, 1000, 1);
// Without members until the video bitmapifier object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_bitmapifier_call_table;
const mf_object_call_table_t mf_video_bitmapifier_call_table = table("video_bitmapifier", 2, 1, 1000, 1);
// Without members until the video modifier object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_video_modifier_call_table;
const mf_object_call_table_t mf_video_modifier_call_table = table("video_modifier", 2, 0, 1500, 1);
// Without members until the analysis object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_analysis_call_table;
const mf_object_call_table_t mf_analysis_call_table = table("analysis", 8, 1, 900, 2);
// Without members until the sync pipe library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_sync_pipe_call_table;
const mf_object_call_table_t mf_sync_pipe_call_table = table("sync_pipe", 8, 1, 900, 2);
// Without members until the resilience encoder object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_tuln_encoder_call_table;
const mf_object_call_table_t mf_tuln_encoder_call_table = table("tuln_encoder", 7, 1, 450, 4);
// Without members until the resilience decoder object library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_tuln_decoder_call_table;
const mf_object_call_table_t mf_tuln_decoder_call_table = table("tuln_decoder", 9, 1, 900, 4);
// Without members until the pipe source library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_pipe_source_call_table;
const mf_object_call_table_t mf_pipe_source_call_table = table("pipe_source", 2, 1, 1000, 1);
// Without members until the pipe sink library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_pipe_sink_call_table;
const mf_object_call_table_t mf_pipe_sink_call_table = table("pipe_sink", 2, 1, 1000, 1);
// Without members until the RTP muxer library is linked, whose table takes its place.
[[gnu::weak]] extern const mf_object_call_table_t mf_rtp_muxer_call_table;
const mf_object_call_table_t mf_rtp_muxer_call_table = table("rtp_muxer", 2, 0, 3000, 1);
