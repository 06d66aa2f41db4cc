// The machine's load while a real-time test runs, seen from outside the
// program under test: the kernel's run queue and steal time, sampled from
// /proc/stat, and the test's own senders falling behind their clocks. A test
// tells a machine too busy to run its peers on time from a fault of the
// program by these, never by the program's own log.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace quenda_test {

class MachineLoad
{
public:
    MachineLoad() : m_cores(int(sysconf(_SC_NPROCESSORS_ONLN)))
    {
        readCpu(&m_firstSteal, &m_firstTotal);
        m_sampler = std::thread([this] {
            while (!m_stop.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~MachineLoad() { stop(); }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    void stop()
    {
        if (m_sampler.joinable()) {
            m_stop = true;
            m_sampler.join();
            readCpu(&m_lastSteal, &m_lastTotal);
        }
    }

    // Per cent of the samples with more runnable tasks than cores.
    int crowdedPercent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples == 0 ? 0 : m_crowded * 100 / m_samples;
    }
    // Per cent of the CPU time taken by the hypervisor from this machine.
    double stealPercent() const
    {
        const uint64_t total = m_lastTotal - m_firstTotal;
        return total == 0 ? 0.0 : 100.0 * double(m_lastSteal - m_firstSteal) / double(total);
    }
    int peakRunnable() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_peak;
    }
    int cores() const { return m_cores; }

    // Loaded: the run queue exceeded the cores in a quarter of the samples,
    // or a twentieth of the CPU time was stolen.
    bool loaded() const { return crowdedPercent() >= 25 || stealPercent() >= 5.0; }

    std::string describe() const
    {
        char text[160];
        snprintf(text, sizeof(text), "run queue above %d cores in %d%% of samples (peak %d), steal %.1f%%", m_cores,
                 crowdedPercent(), peakRunnable(), stealPercent());
        return text;
    }

private:
    void sample()
    {
        std::ifstream stat("/proc/stat");
        for (std::string line; std::getline(stat, line);) {
            int running = 0;
            if (sscanf(line.c_str(), "procs_running %d", &running) == 1) {
                // The sampler itself is one of them.
                running--;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_samples++;
                m_crowded += running > m_cores;
                m_peak = std::max(m_peak, running);
            }
        }
    }

    static void readCpu(uint64_t* steal, uint64_t* total)
    {
        std::ifstream stat("/proc/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        uint64_t value = 0;
        *steal = *total = 0;
        for (int i = 0; i < 8 && fields >> value; i++) {
            *total += value;
            if (i == 7)
                *steal = value;
        }
    }

    const int m_cores;
    std::thread m_sampler;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    int m_samples = 0;
    int m_crowded = 0;
    int m_peak = 0;
    uint64_t m_firstSteal = 0, m_firstTotal = 0, m_lastSteal = 0, m_lastTotal = 0;
};

// Says which way a test was judged: on stdout, as a test property, and as a
// line of the file ZQ_LOAD_LOG names (when set), from which a CI run counts
// how often its real-time tests took the loaded path.
inline void reportLoadPath(bool loaded, const std::string& why)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
    const std::string line = "load path: " + name + " " + (loaded ? "loaded" : "idle") + " (" + why + ")";
    printf("%s\n", line.c_str());
    fflush(stdout);
    ::testing::Test::RecordProperty("load_path", loaded ? "loaded" : "idle");
    if (const char* log = getenv("ZQ_LOAD_LOG"); log != nullptr && *log != '\0')
        std::ofstream(log, std::ios::app) << line << "\n";
}

}  // namespace quenda_test
