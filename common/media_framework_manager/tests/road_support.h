#pragma once
// What the road tests share, each run in a child process so that the
// manager and the framework start fresh: checks that end the child, polling,
// the manager and the framework set up as the endpoint does, and the
// manager thread acting on changes for the application.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "common/media_framework_manager/tests/manager_fixture.h"
#include "media/mf_remote/routing/mf_remote.h"

// In the child: says what failed, "<road> failed: <what> (<condition>)", and ends it with status 1.
#define MFM_CHILD_CHECK(road, cond, what)                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s failed: %s (%s)\n", road, what, #cond);           \
            fflush(stderr);                                                       \
            _exit(1);                                                             \
        }                                                                         \
    } while (0)

namespace mfm_test {

inline bool poll_until(const std::function<bool()>& pred, int timeout_ms = 30000)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The manager with the endpoint's values and the framework in the local
// mode, as the endpoint starts them; the framework's handle.
inline mf_handle_t start_endpoint_framework()
{
    MediaFrameworkManagerParametersImplementation p = {10, 500, 100, 20, 1, 100, 16, allocator(), &logger()};
    media_framework_manager_init(&p);
    mf_load();
    return mf_remote_init(MF_REMOTE_MODE_LOCAL, allocator(), media_framework_manager_get_status_callback(),
                          media_framework_manager_get_data_callback(), "Quenda", 0, "");
}

// The endpoint's manager thread: waits for changes and acts on them for the
// application, under the application's lock, until stopped.
class ManagerThread
{
public:
    explicit ManagerThread(MediaFrameworkManagerChangeNotifier* application)
        : m_thread([this, application] {
              while (!m_stop.load()) {
                  media_framework_manager_wait_for_changes(50);
                  std::lock_guard<std::mutex> g(application_lock);
                  media_framework_manager_act_on_changes(application);
              }
          })
    {
    }
    ~ManagerThread() { stop(); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    std::thread::id id() const { return m_id; }

    std::mutex application_lock;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    const std::thread::id m_id = m_thread.get_id();
};

} // namespace mfm_test
