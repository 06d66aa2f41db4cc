#pragma once
// Lip sync: keeps a call's audio and video played with the same delay from
// capture to playout. From capture pairs (RTCP sender reports) and render
// pairs of each stream it computes both delays, their skew, and target render
// times that give both streams the larger delay. Also a line fit from RTP
// timestamps to local NTP time, and a process-wide table through which
// decoders that share no controller exchange targets.

#include <cstdint>

struct media_environment;
struct media_clock;

struct ls_ts_t
{
    uint64_t ntp;          // 32.32
    uint64_t delay;        // NTP units added to reach a target
    uint32_t rtp;
    uint32_t clock_rate;   // Hz; 0 = no valid value
    uint32_t source;
};

#define LIPSYNC_AGE_AUDIO_SENDER 0
#define LIPSYNC_AGE_VIDEO_SENDER 1
#define LIPSYNC_AGE_AUDIO_RENDER 2
#define LIPSYNC_AGE_VIDEO_RENDER 3
#define LIPSYNC_AGE_INVALID 1000

struct lipsync
{
    media_environment* environment;
    media_clock* clock;
    ls_ts_t audio_sender;
    ls_ts_t audio_render;
    ls_ts_t video_sender;
    ls_ts_t video_render;
    uint32_t ages[4];
    uint32_t video_source;
    uint32_t audio_source;
    uint64_t last_run_ms;
    uint32_t runs;
    uint32_t out_of_range;
    uint32_t in_sync;
    float skew_limit_ms;
    float skew_ms;
    bool enabled;
    const char* name;
};
typedef lipsync lipsync_t;

struct lipsync_jitter_tracker
{
    media_environment* environment;
    media_clock* clock;
    uint32_t clock_rate;
    uint32_t source;
    uint32_t fitted;
    uint32_t outliers;
    uint64_t last_ts;
    uint64_t slope;               // NTP units per RTP tick
    int64_t offset;               // NTP units
    int64_t outlier_threshold;    // NTP units
};
typedef lipsync_jitter_tracker lipsync_jitter_tracker_t;

// Process-wide controls, changed by the framework's debug commands.
void lipsync_set_global_enable(bool enabled);
bool lipsync_get_global_enable();
void lipsync_set_video_delay_skew(float ms);
float lipsync_get_video_delay_skew();

void lipsync_init(lipsync_t* ls, media_environment* environment, const char* name);
void lipsync_set_audio_sender_time(lipsync_t* ls, ls_ts_t ts);
void lipsync_set_audio_render_time(lipsync_t* ls, ls_ts_t ts);
void lipsync_set_video_sender_time(lipsync_t* ls, ls_ts_t ts);
void lipsync_set_video_render_time(lipsync_t* ls, ls_ts_t ts);
void lipsync_run(lipsync_t* ls, ls_ts_t* video_target, ls_ts_t* audio_target);
void lipsync_enable(lipsync_t* ls, bool enabled);
uint32_t lipsync_get_report(lipsync_t* ls, char* buffer, uint32_t size);
uint32_t lipsync_get_debug(lipsync_t* ls, char* buffer, uint32_t size);

void lipsync_jitter_tracker_init(lipsync_jitter_tracker_t* t, media_environment* environment);
void lipsync_jitter_tracker_add_sample(lipsync_jitter_tracker_t* t, uint64_t ts, uint32_t clock_rate, uint32_t source);
bool lipsync_jitter_tracker_get_result(lipsync_jitter_tracker_t* t, ls_ts_t* out);

// The lip-sync table (key 0 is never stored).
int lipsync_sync_set_target_render(media_clock* clock, uint64_t key, const ls_ts_t* target);
// 0 copied; 1 no entry; 2 set more than 10000 ms ago (nothing copied).
uint8_t lipsync_sync_get_target_render(media_clock* clock, uint64_t key, ls_ts_t* out);
void lipsync_sync_clear_state(uint64_t key);
