// Captures the layer's system-log lines for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/network_socket_async/async_syslog.h"

namespace async_test {

class SyslogCapture
{
public:
    // Clears lines left by an earlier capture before installing the hook, so get() returns only
    // what was logged while this object lives; the list and its mutex are statics shared by every
    // instance.
    SyslogCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        async_network::g_async_syslog_hook = &hook;
    }
    // Only uninstalls the hook; the captured lines stay until the next capture's constructor
    // clears them.
    ~SyslogCapture() { async_network::g_async_syslog_hook = nullptr; }

    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // Matches a substring anywhere in any captured line, and works on a locked copy from get().
    bool contains(const std::string& text)
    {
        for (const std::string& l : get())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static void hook(int priority, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Each line is stored as the decimal priority, one space, then the text unchanged, so a
        // trailing newline in the text stays in the line.
        lines().push_back(std::to_string(priority) + " " + text);
    }
    // Function-local statics are built on first use; this lets the hook, a plain static function
    // with no object, reach the same mutex and list.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

} // namespace async_test
