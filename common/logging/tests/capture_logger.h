/*
 * Stores each message's formatted text in arrival order under a mutex, so that several threads may
 * log into one instance while a test reads it.
 */
#pragma once
// A logger for tests: keeps every message, formatted, for later checks.

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"

class CaptureLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    // Level and audit are dropped; formatting happens before the lock is taken, into a
    // kMessageSize buffer.
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(text);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines.size();
    }
    // Lines holding the part.
    size_t count(const std::string& part)
    {
        size_t n = 0;
        // Works on the copy that lines() returns, and a line counts once however often part occurs
        // in it.
        for (auto& line : lines())
            n += line.find(part) != std::string::npos;
        return n;
    }
    bool contains(const std::string& part) { return count(part) != 0; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
