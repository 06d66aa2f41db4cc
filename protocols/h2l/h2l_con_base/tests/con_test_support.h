// Fixtures for the connection tests: a byte-stream connection that records
// what it is asked, an owner that records what it hears and a logger that
// keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "common/async_comm/connection.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/h2l/h2l_con_base/h2l_connection_base.h"

namespace h2l_test
{
inline void environment()
{
    if (zq_environment_memory_allocator == nullptr)
    {
        zq_environment_initialise_multithreading(nullptr, true);
    }
    zq_timer_init();
}

// Keeps every line as "LEVEL text"; safe from any thread.
class RecordingLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
        const char* word = level == LOG_LEVEL_ERROR ? "ERROR" : level == LOG_LEVEL_WARNING ? "WARNING"
                           : level == LOG_LEVEL_INFO ? "INFO" : "OTHER";
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::string(word) + " " + text);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that start with the prefix.
    int count(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& line : lines())
        {
            n += line.rfind(prefix, 0) == 0;
        }
        return n;
    }
    bool contains(const std::string& text)
    {
        for (const std::string& line : lines())
        {
            if (line.find(text) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A byte-stream connection that keeps what it is lent and counts closes.
class FakeConnection : public async_comm::Connection
{
public:
    void setDelegate(std::weak_ptr<async_comm::ConnectionDelegate>) override {}
    void readMessage(async_comm::ByteVectorPtr buffer, size_t count) override
    {
        ASSERT_TRUE(buffer);
        ASSERT_FALSE(readBuffer) << "a second outstanding read";
        ASSERT_GT(buffer->capacity(), 0u);
        readSizes.push_back(count);
        readBuffer = std::move(buffer);
    }
    void writeMessage(async_comm::ByteVectorPtr buffer) override
    {
        ASSERT_FALSE(writeBuffer) << "a second outstanding write";
        writes.emplace_back(buffer->begin(), buffer->end());
        writeBuffer = std::move(buffer);
    }
    void close() override { ++closes; }

    std::vector<size_t> readSizes;
    std::vector<async_comm::ByteVector> writes;
    async_comm::ByteVectorPtr readBuffer;
    async_comm::ByteVectorPtr writeBuffer;
    int closes = 0;
};
} // namespace h2l_test
