#pragma once
// Shared pieces of the font tests: the fonts, polling with a generous
// deadline, and a way to hold the font thread still.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "media/fonts/zq_font.h"

namespace zq_font_test {

inline const char* kLatinFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* kChineseFont = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

template <class F>
bool wait_until(F done, int seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline uint32_t posted(zq_font_job_queue_t* q)
{
    return __atomic_load_n(&q->posted, __ATOMIC_ACQUIRE);
}

inline uint32_t taken(zq_font_job_queue_t* q)
{
    return __atomic_load_n(&q->taken, __ATOMIC_ACQUIRE);
}

inline bool drained(zq_font_job_queue_t* q)
{
    return wait_until([q] { return taken(q) == posted(q); });
}

// Holds the font thread in a load of a named pipe (its open waits for a
// writer) until release; the slot stays empty afterwards.
class ThreadHold
{
public:
    ThreadHold(zq_font_job_queue_t* q, unsigned slot) : q_(q)
    {
        char dir[] = "/tmp/zq_font_hold_XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/pipe.ttf";
        mkfifo(path_.c_str(), 0600);
        while (!zq_font_load(q, slot, path_.c_str()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held_ = drained(q);
    }
    ~ThreadHold() { release(); }
    bool held() const { return held_; }
    void release()
    {
        if (path_.empty())
            return;
        const int fd = open(path_.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);  // the reader finds an empty file and gives up
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        path_.clear();
        drained(q_);
    }

private:
    zq_font_job_queue_t* q_;
    std::string dir_, path_;
    bool held_ = false;
};

} // namespace zq_font_test
