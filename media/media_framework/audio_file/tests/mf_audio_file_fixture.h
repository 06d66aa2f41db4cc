#pragma once
// One test driver per process, a scratch directory for generated media,
// and small helpers to wait for and read the statuses of an object.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_framework/testing/mf_test_driver.h"

namespace mf_audio_file_test {

using mf_testing::ZqMfTestDriver;

inline const std::string& scratch()
{
    static const std::string dir = [] {
        char t[] = "/tmp/mf_audio_file_XXXXXX";
        return std::string(mkdtemp(t));
    }();
    return dir;
}

inline ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("audio file test", scratch());
    return d;
}

inline bool run(const std::string& cmd)
{
    const int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Standard output of a command; empty when it fails.
inline std::string output_of(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline std::vector<std::string> texts(mf_object_handle_t object, mf_status_t type)
{
    std::vector<std::string> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == object && s.type == type)
            out.push_back(s.text);
    return out;
}

inline std::vector<std::string> reports(mf_object_handle_t object, const std::string& name)
{
    std::vector<std::string> out;
    for (const std::string& t : texts(object, MF_STATUS_REPORT))
        if (t.compare(0, name.size() + 1, name + "\n") == 0)
            out.push_back(t);
    return out;
}

// The value of one "Key value" line of a report text; -1 when absent.
inline long long report_value(const std::string& report, const std::string& key)
{
    const std::string needle = "\n" + key + " ";
    const size_t at = report.find(needle);
    return at == std::string::npos ? -1 : std::stoll(report.substr(at + needle.size()));
}

inline mf_object_t* object_of(mf_object_handle_t handle)
{
    return mf_lookup_object(driver()->framework(), handle);
}

// Errors of an object other than the markers that send() uses.
inline std::vector<std::string> errors(mf_object_handle_t object)
{
    std::vector<std::string> out;
    for (const std::string& t : texts(object, MF_STATUS_ERROR))
        if (t.find("zz_applied_") == std::string::npos && t != "Unrecognised audio file message." &&
            t != "Unrecognised audio streamer message.")
            out.push_back(t);
    return out;
}

// Sends a control text and waits until the object has applied it: an
// unknown message sent after it is answered in order, so its error marks
// the point.
inline void send(mf_object_handle_t handle, const std::string& text, const std::string& type = "audio_file")
{
    static int serial = 0;
    const std::string marker = "zz_applied_" + std::to_string(++serial);
    driver()->control(handle, text);
    driver()->control(handle, marker);
    const std::string answer = "Unrecognised message " + marker + " to " + type + ".";
    ASSERT_TRUE(wait_until([&] {
        for (const std::string& t : texts(handle, MF_STATUS_ERROR))
            if (t == answer)
                return true;
        return false;
    })) << text;
}

} // namespace mf_audio_file_test
