/*
 * Turns video-encoder overload reports into a throttle level from 0 to kMaxLevel. Encoders count
 * reports under the lock, and a caller of mf_load_management_get_throttle that asks for an update
 * then judges the current window. Each decision starts a new window. The level is written with
 * atomic stores so callers that skip the update can read it without the lock. The process-wide
 * mf_auto_throttle picks between this level and mf_fixed_throttle.
 */
#include "media/media_framework/engine/mf_load_management.h"

#include <cstring>

#include "media/media_common/include/race_annotations.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

bool mf_auto_throttle = true;
uint32_t mf_fixed_throttle = 0;

namespace {

// Window lengths are microseconds of the environment's media clock.
constexpr uint64_t kMinWindowUs = 2500000;
constexpr uint64_t kDecisionWindowUs = 5000000;
constexpr uint64_t kSilentEncodersUs = 10000000;
constexpr uint32_t kBusyOverload = 10;
constexpr uint32_t kMaxLevel = 6;

uint64_t now_us(mf_load_management* lm)
{
    return media_clock_microsecond(lm->environment->clock);
}

void new_window(mf_load_management* lm, uint64_t now)
{
    lm->window_start = now;
    lm->reports = 0;
    lm->busy_reports = 0;
}

// Raises the level only once two busy windows have built up, then clears both streak counts, so
// each step up needs a fresh streak.
void raise_test(mf_load_management* lm)
{
    if (lm->busy_windows < 2)
        return;
    lm->quiet_windows = 0;
    lm->busy_windows = 0;
    if (lm->throttle_level <= kMaxLevel - 1) {
        __atomic_store_n(&lm->throttle_level, lm->throttle_level + 1, __ATOMIC_RELAXED);
        lm->changed = 1;
    }
}

// After a level change, the first window to pass 2.5 s is thrown away and not judged, which gives
// the encoders time to react. Otherwise a window is judged only after 5 s. With fewer than 5
// reports it waits, and after 10 s it drops to level 0. p is the busy share in percent: 12 busy of
// 20 reports gives 60, a busy window, and five windows in a row under 10 lower the level one step.
void update(mf_load_management* lm)
{
    const uint64_t now = now_us(lm);
    const uint64_t elapsed = now - lm->window_start;
    if (elapsed <= kMinWindowUs)
        return;
    if (lm->changed) {
        lm->changed = 0;
        new_window(lm, now);
        return;
    }
    if (elapsed <= kDecisionWindowUs)
        return;
    if (lm->reports < 5) {
        if (elapsed > kSilentEncodersUs) {
            if (lm->throttle_level != 0)
                lm->changed = 1;
            __atomic_store_n(&lm->throttle_level, 0u, __ATOMIC_RELAXED);
            lm->quiet_windows = 0;
            lm->busy_windows = 0;
            new_window(lm, now);
        }
        return;
    }
    const uint32_t p = lm->busy_reports * 100 / lm->reports;
    if (p < 10) {
        lm->busy_windows = 0;
        if (++lm->quiet_windows >= 5) {
            lm->quiet_windows = 0;
            if (lm->throttle_level > 0) {
                __atomic_store_n(&lm->throttle_level, lm->throttle_level - 1, __ATOMIC_RELAXED);
                lm->changed = 1;
            }
        }
    } else if (p <= 50) {
        // A middle window moves the busy streak one step back instead of clearing it.
        lm->quiet_windows = 0;
        if (lm->busy_windows != 0) {
            lm->busy_windows--;
            raise_test(lm);
        }
    } else {
        lm->quiet_windows = 0;
        lm->busy_windows++;
        raise_test(lm);
    }
    new_window(lm, now);
}

} // namespace

void mf_load_management_init(mf_load_management* lm, media_environment* environment)
{
    memset(static_cast<void*>(lm), 0, sizeof(*lm));
    zq_lock_init(&lm->lock, "mf load management");
    ZQ_ATOMIC_WORD(lm->throttle_level);
    ZQ_ATOMIC_WORD(mf_auto_throttle);
    ZQ_ATOMIC_WORD(mf_fixed_throttle);
    lm->environment = environment;
    lm->window_start = now_us(lm);
}

void mf_load_management_video_encoder_report_load(mf_load_management* lm, uint32_t overload)
{
    zq_lock(&lm->lock);
    lm->reports++;
    if (overload > kBusyOverload)
        lm->busy_reports++;
    zq_unlock(&lm->lock);
}

uint32_t mf_load_management_get_throttle(mf_load_management* lm, bool do_update)
{
    if (do_update) {
        zq_lock(&lm->lock);
        update(lm);
        zq_unlock(&lm->lock);
    }
    if (__atomic_load_n(&mf_auto_throttle, __ATOMIC_RELAXED))
        return __atomic_load_n(&lm->throttle_level, __ATOMIC_RELAXED);
    return __atomic_load_n(&mf_fixed_throttle, __ATOMIC_RELAXED);
}

uint32_t mf_load_management_get_report(mf_load_management* lm, char* buffer, uint32_t size)
{
    return zq_text_append(buffer, size, "ThrottleLevel %u\n", __atomic_load_n(&lm->throttle_level, __ATOMIC_RELAXED));
}
