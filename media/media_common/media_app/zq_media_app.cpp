// The set-up runs its process-wide steps once; the keepalive thread checks
// the last checkpoint every second. Timeout, time and name are plain words
// written without a lock: the watchdog may see a new time with an old name,
// which only affects its message.
#include "media/media_common/media_app/zq_media_app.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

#include "common/crash_handler/crash_handler.h"
#include "common/include/zq_debugout/zq_debugout.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/graph/graph.h"

namespace {

// The first caller moves it from 0 to 1 by compare-exchange and sets it to 2 once every once-only
// step is done; other callers spin until 2, so none returns before set-up has finished.
std::atomic<int> g_app_once{0};  // 0 none, 1 claimed, 2 done
std::atomic<bool> g_is_media_app{false};

// Same three states, but 2 is stored by the watchdog thread itself, so keepalive_init returns only
// once that thread is running.
std::atomic<int> g_keepalive_once{0};
// Zero means disabled: while it holds 0, the watchdog checks nothing.
std::atomic<uint32_t> g_timeout_ms{0};
// Media-clock milliseconds of the last poke; it is seeded before the watchdog starts so that the
// first check does not measure from zero.
std::atomic<uint64_t> g_checkpoint_ms{0};
std::atomic<const char*> g_checkpoint_name{"(unset)"};
char g_names[2][128];
std::atomic<int> g_name_slot{0};
media_environment_t* g_environment = nullptr;

uint64_t now_ms()
{
    return media_clock_millisecond(get_default_media_clock());
}

void raise_open_file_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Only the soft limit is raised, to the hard limit capped at 4096: hard 1024 with soft 256
    // gives 1024, an unlimited hard limit gives 4096, and a soft limit already at or above the
    // target is left alone.
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY || want > 4096)
        want = 4096;
    if (want > limit.rlim_cur) {
        limit.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void watchdog(void*)
{
    zq_debugout_thread_init("media app keepalive thread", g_environment->allocator, 128);
    g_keepalive_once.store(2);
    for (;;) {
        // Checks once a second, so a missed deadline is reported up to about a second late.
        zq_sleep(1000);
        const uint32_t timeout = g_timeout_ms.load();
        const uint64_t interval = now_ms() - g_checkpoint_ms.load();
        if (timeout != 0 && interval > timeout)
            zq_media_assertf(0, "keepalive failed timeout=%dms interval=%dms last checkpoint='%s'", int(timeout),
                             int(interval), g_checkpoint_name.load());
    }
}

void keepalive_init()
{
    if (g_keepalive_once.load() == 2)
        return;
    int expected = 0;
    if (g_keepalive_once.compare_exchange_strong(expected, 1)) {
        // The environment must exist before the thread starts, because the watchdog reads its
        // allocator.
        ensure_media_environment(&g_environment);
        g_checkpoint_ms.store(now_ms());
        const bool started = zq_thread_start_impl(watchdog, nullptr, nullptr, "keepalive_init", __LINE__, __func__);
        if (!started)
            zq_fatal_assert_fail("started", "media/media_common/media_app", __LINE__, __PRETTY_FUNCTION__);
    }
    while (g_keepalive_once.load() != 2)
        zq_sleep(1);
}

} // namespace

void zq_media_app_init(int clock_mode, const char* configuration, bool enable_crash)
{
    // This and check_graph_config run on every call; only the block in between is once-only.
    zq_media_environment_init(clock_mode, configuration);
    int expected = 0;
    if (g_app_once.compare_exchange_strong(expected, 1)) {
        g_is_media_app.store(true);
        raise_open_file_limit();
        work_queue_init(zq_media_get_default_media_environment());
        zq_debugout_thread_init("media app thread", zq_media_get_default_media_environment()->allocator, 128);
        if (enable_crash)
            enable_crash_handler();
        crash_handler_enable_media_debug();
        g_app_once.store(2);
    } else {
        while (g_app_once.load() != 2)
            zq_sleep(1);
    }
    check_graph_config();
}

bool zq_is_media_app()
{
    return g_is_media_app.load();
}

void zq_media_util_keepalive_poke(const char* checkpoint_name)
{
    keepalive_init();
    g_checkpoint_ms.store(now_ms());
    // The caller's text may be temporary: keep a copy, alternating between
    // two buffers so the watchdog never reads one being rewritten by the next poke.
    const int slot = g_name_slot.fetch_add(1) & 1;
    // A null name is stored as empty text, and longer names are cut to 127 characters.
    snprintf(g_names[slot], sizeof(g_names[slot]), "%s", checkpoint_name != nullptr ? checkpoint_name : "");
    g_checkpoint_name.store(g_names[slot]);
}

void zq_media_app_keepalive_enable(uint32_t timeout_ms)
{
    // Poking before storing the timeout gives the watchdog a fresh checkpoint, so enabling never
    // fires against an old one; disable clears the timeout first for the same reason.
    zq_media_util_keepalive_poke("keepalive_enable");
    g_timeout_ms.store(timeout_ms);
}

void zq_media_app_keepalive_disable()
{
    g_timeout_ms.store(0);
    zq_media_util_keepalive_poke("keepalive_disable");
}

void lock_debug_show() {}
