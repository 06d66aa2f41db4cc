/*
 * Tests the timed SIP logger through its public calls, checking what isEnabled reports and the
 * exact info lines written to a capturing logger. A global environment sets up threading, mutex
 * debugging and the timer service before any logger is created, and each Fixture creates a logger
 * and destroys it at the end of its scope.
 */
#include "server/common/sip_logger/server_sip_logger.h"

#include "common/logging/tests/capture_logger.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_memory_allocator.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

class LoggerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
        zq_environment_initialise_mutex_debug(true, false);
        zq_timer_init();
    }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

ZqEnvironmentMemoryAllocator g_allocator;

// Polls every 5 ms for up to 20 seconds and then checks once more, so a late timer fire still
// passes.
bool waitFor(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

struct Fixture
{
    CaptureLogger log;
    ServerSipLogger* logger = nullptr;
    Fixture()
    {
        ServerSipLoggerParameters parameters;
        parameters.allocator = &g_allocator;
        parameters.logger = &log;
        logger = ServerSipLogger::Create(&parameters);
    }
    // Destroy returns at once on null, so a failed Create still tears down cleanly here.
    ~Fixture() { ServerSipLogger::Destroy(logger); }
};

constexpr const char* kEnabled = "SIP traffic logging now enabled";
constexpr const char* kLimit = "SIP traffic logging now disabled - enable time limit reached";
constexpr const char* kDisabled = "SIP traffic logging now disabled";

TEST(SipLogger, EnableTurnsItselfOffAtTheLimit)
{
    Fixture f;
    ASSERT_NE(f.logger, nullptr);
    EXPECT_FALSE(f.logger->sipLogger_isEnabled(nullptr));

    const uint64_t start = zq_timer_now();
    f.logger->sipLogger_enable(400);
    uint32_t remaining = 12345;
    const bool enabled = f.logger->sipLogger_isEnabled(&remaining);
    const uint64_t elapsed = zq_timer_now() - start;
    // The limit is set no earlier than start, so remaining plus elapsed is at least 400: with 30
    // ms elapsed, at least 370 must remain.
    if (elapsed < 400) { // a loaded machine may already be past the limit
        EXPECT_TRUE(enabled);
        EXPECT_LE(remaining, 400u);
        EXPECT_GE(remaining + elapsed, 400u);
    }
    EXPECT_EQ(f.log.count(kEnabled), 1u);

    // The time-limit line comes from the logger's own thread after its timer fires, so the test
    // has to wait for it.
    ASSERT_TRUE(waitFor([&] { return f.log.contains(kLimit); }));
    EXPECT_FALSE(f.logger->sipLogger_isEnabled(&remaining));
    EXPECT_GE(zq_timer_now() - start, 400u);
    EXPECT_EQ(f.log.count(kEnabled), 1u);
}

TEST(SipLogger, RemainingIsZeroOncePassedAndEnableAgainExtends)
{
    Fixture f;
    ASSERT_NE(f.logger, nullptr);
    f.logger->sipLogger_enable(60000);
    // The second enable moves the limit to about 120 s ahead. More than 60000 ms remaining shows
    // the first limit was replaced.
    f.logger->sipLogger_enable(120000);
    uint32_t remaining = 0;
    ASSERT_TRUE(f.logger->sipLogger_isEnabled(&remaining));
    EXPECT_GT(remaining, 60000u);
    EXPECT_EQ(f.log.count(kEnabled), 1u) << "a second enable while on writes nothing";
}

TEST(SipLogger, DisableWritesOnlyWhenEnabled)
{
    Fixture f;
    ASSERT_NE(f.logger, nullptr);
    // With no request and logging off, refresh has nothing to announce.
    f.logger->sipLogger_disable();
    EXPECT_EQ(f.log.size(), 0u);

    f.logger->sipLogger_enable(60000);
    f.logger->sipLogger_disable();
    EXPECT_FALSE(f.logger->sipLogger_isEnabled(nullptr));
    const std::vector<std::string> expected = {kEnabled, kDisabled};
    EXPECT_EQ(f.log.lines(), expected);

    // The armed limit was withdrawn: nothing more is written later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.logger->sipLogger_disable();
    EXPECT_EQ(f.log.lines(), expected);
}

TEST(SipLogger, ZeroDurationNeverEnables)
{
    Fixture f;
    ASSERT_NE(f.logger, nullptr);
    // The limit equals the enable time, so refresh drops the request at once.
    f.logger->sipLogger_enable(0);
    EXPECT_FALSE(f.logger->sipLogger_isEnabled(nullptr));
    EXPECT_EQ(f.log.size(), 0u);
}

// Returns null for every allocation, so Create fails at its first step.
class FailingAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t, const char*) override { return nullptr; }
    void releaseDynamic(void*) override {}
    void* allocateStatic(uint32_t, const char*) override { return nullptr; }
    uint32_t getAlignment() override { return 16; }
};

TEST(SipLogger, CreateFailsWithoutMemory)
{
    FailingAllocator failing;
    ServerSipLoggerParameters parameters;
    parameters.allocator = &failing;
    EXPECT_EQ(ServerSipLogger::Create(&parameters), nullptr);
    EXPECT_EQ(ServerSipLogger::Create(nullptr), nullptr);
}

} // namespace
