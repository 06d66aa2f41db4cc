/*
 * Tests the logging hub through sinks that copy every message into a vector of Captured records.
 * HubFixture gives each test a fresh hub with a counting allocator and checks at teardown that
 * every block went back, so its tests use only loggers from createLoggerSharedPtr and release them
 * before the test ends. Tests that need createLogger use permanentHub or CreateAsync on the shared
 * permanent allocator and never destroy that hub, because destroying a hub that still lists
 * loggers is fatal, as the last test shows. The thread tests check that the plain hub runs its
 * sinks one at a time and that the asynchronous hub does not.
 */
#include "common/logging/logging_hub.h"
#include "common/logging/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Owns copies of the strings, since the sink parameters live on the logging thread's stack and are
// gone once the sink returns.
struct Captured
{
    LOG_LEVEL level;
    bool audit;
    std::string logger;
    std::string text;
    uint64_t time;
    int64_t seconds;
};

// user must point to a std::vector<Captured>; the push_back is not locked, so the tests use this
// sink only where deliveries do not overlap.
void captureSink(void* user, LoggingSinkParametersImplementation* params)
{
    static_cast<std::vector<Captured>*>(user)->push_back({params->level, params->audit, params->logger_name,
                                                          params->text, params->time,
                                                          params->real_time.m_seconds});
}

std::vector<std::string> texts(const std::vector<Captured>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.text);
    return out;
}

// A hub that is destroyed at the end of the test, with its own allocator.
struct HubFixture : testing::Test
{
    // The timer is started before any message, since each message's time field comes from
    // zq_timer_now().
    void SetUp() override
    {
        zq_timer_init();
        hub = LoggingHub::Create(&allocator, "logging hub", true);
        ASSERT_NE(hub, nullptr);
        hub->registerSink(&messages, captureSink);
    }
    void TearDown() override
    {
        // Every shared logger made in a test body has been released by now; a logger still on the
        // list here would be fatal.
        LoggingHub::Destroy(hub);
        EXPECT_EQ(allocator.live(), 0u); // hub, sinks and loggers all went back
    }
    TestAllocator allocator;
    LoggingHubImpl* hub = nullptr;
    std::vector<Captured> messages;
};

// A hub whose loggers come from createLogger and so can never be destroyed.
LoggingHubImpl* permanentHub(std::vector<Captured>* messages)
{
    zq_timer_init();
    // Never destroyed, so the loggers it hands out can stay on its list for the life of the
    // process.
    LoggingHubImpl* hub = LoggingHub::Create(permanentAllocator(), "logging hub", true);
    if (hub && messages)
        hub->registerSink(messages, captureSink);
    return hub;
}

TEST_F(HubFixture, OperationsSetLevelAndAudit)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("SYSTEM");
    ASSERT_TRUE(log);
    struct Case
    {
        std::function<void()> call;
        LOG_LEVEL level;
        bool audit;
    };
    // LOG_LEVEL_UNUSED is passed through unchanged, and audit is set only by messageLogAudit,
    // whatever the level.
    const Case cases[] = {
        {[&] { log->messageError("m"); }, LOG_LEVEL_ERROR, false},
        {[&] { log->messageWarning("m"); }, LOG_LEVEL_WARNING, false},
        {[&] { log->messageInfo("m"); }, LOG_LEVEL_INFO, false},
        {[&] { log->messageTrace("m"); }, LOG_LEVEL_TRACE, false},
        {[&] { log->message("m"); }, LOG_LEVEL_PLAIN, false},
        {[&] { log->messageLog(LOG_LEVEL_UNUSED, "m"); }, LOG_LEVEL_UNUSED, false},
        {[&] { log->messageLogAudit(LOG_LEVEL_ERROR, "m"); }, LOG_LEVEL_ERROR, true},
        {[&] { log->messageLogAudit(LOG_LEVEL_PLAIN, "m"); }, LOG_LEVEL_PLAIN, true},
    };
    for (const Case& c : cases)
    {
        messages.clear();
        c.call();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].level, c.level);
        EXPECT_EQ(messages[0].audit, c.audit);
        EXPECT_EQ(messages[0].logger, "SYSTEM");
        EXPECT_EQ(messages[0].text, "m");
    }
}

// The va_list methods need a variadic caller to build their list; fn selects which one of them
// receives it.
void callVa(LoggingInterface& log, void (LoggingInterface::*fn)(const char*, va_list), const char* format, ...)
{
    va_list args;
    va_start(args, format);
    (log.*fn)(format, args);
    va_end(args);
}

void callVLevel(LoggingInterface& log, LOG_LEVEL level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log.vMessageLog(level, format, args);
    va_end(args);
}

TEST_F(HubFixture, VaListFormsAndPrintfEngine)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("NETWORK");
    callVa(*log, &LoggingInterface::vaMessageInfo, "%d-%s", 7, "x");
    // %L64u prints a 64-bit unsigned value, here the largest one, 2^64 - 1.
    callVa(*log, &LoggingInterface::vaMessageTrace, "%L64u", uint64_t{18446744073709551615u});
    callVLevel(*log, LOG_LEVEL_WARNING, "%05d|%-3s|", 42, "a");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].level, LOG_LEVEL_INFO);
    EXPECT_EQ(messages[0].text, "7-x");
    EXPECT_EQ(messages[1].level, LOG_LEVEL_TRACE);
    EXPECT_EQ(messages[1].text, "18446744073709551615");
    EXPECT_EQ(messages[2].level, LOG_LEVEL_WARNING);
    EXPECT_FALSE(messages[2].audit);
    // %05d pads 42 with zeros to five digits and %-3s pads "a" on the right to three characters.
    EXPECT_EQ(messages[2].text, "00042|a  |");
}

TEST_F(HubFixture, StampsBothClocks)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    const uint64_t before = zq_timer_now();
    const int64_t wall_before = time(nullptr);
    log->messageInfo("x");
    const uint64_t after = zq_timer_now();
    ASSERT_EQ(messages.size(), 1u);
    // Both stamps must fall between readings taken just before and just after the call: the timer
    // from zq_timer_now() and the wall clock in seconds from time().
    EXPECT_GE(messages[0].time, before);
    EXPECT_LE(messages[0].time, after);
    EXPECT_GE(messages[0].seconds, wall_before);
    EXPECT_LE(messages[0].seconds, time(nullptr));
}

TEST_F(HubFixture, LongMessageIsCutAt511)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    const std::string long_text(600, 'z');
    log->messageInfo("%s", long_text.c_str());
    log->messageInfo("%s", std::string(511, 'y').c_str());
    ASSERT_EQ(messages.size(), 2u);
    // 600 characters come out as 511, while 511 pass unchanged, so the limit is kMessageSize minus
    // the terminator.
    EXPECT_EQ(messages[0].text, std::string(511, 'z'));
    EXPECT_EQ(messages[1].text, std::string(511, 'y'));
}

TEST(LoggingHub, HubWithoutSinksDropsMessages)
{
    TestAllocator allocator;
    // No mutex and no sinks: the message is formatted and then dropped, and the logger is released
    // in the inner scope before Destroy.
    LoggingHubImpl* hub = LoggingHub::Create(&allocator, "hub", false);
    ASSERT_NE(hub, nullptr);
    {
        std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("QUIET");
        log->messageError("nobody listens %d", 1);
    }
    LoggingHub::Destroy(hub);
    EXPECT_EQ(allocator.live(), 0u);
}

TEST_F(HubFixture, SinkRegisteredTwiceRunsTwiceInOrder)
{
    std::vector<Captured> second;
    hub->registerSink(&second, captureSink);
    hub->registerSink(&messages, captureSink);
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    log->messageInfo("once");
    EXPECT_EQ(texts(messages), (std::vector<std::string>{"once", "once"}));
    EXPECT_EQ(texts(second), (std::vector<std::string>{"once"}));
    // Three sinks are listed in registration order: the fixture's, second, then messages again;
    // duplicates are not merged, and each registration takes one block tagged "sink_fn".
    EXPECT_EQ(allocator.countTagged("sink_fn"), 3u);
}

TEST_F(HubFixture, SharedLoggersAreSharedAndFreedByLastOwner)
{
    // While any owner remains, the same name gives back the same object, allocated once under the
    // logger's name as its tag.
    std::shared_ptr<LoggingInterface> a = hub->createLoggerSharedPtr("SYSTEM");
    std::shared_ptr<LoggingInterface> b = hub->createLoggerSharedPtr("SYSTEM");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(hub->getLogger("SYSTEM"), a.get());
    EXPECT_EQ(allocator.countTagged("SYSTEM"), 1u); // tagged with the logger's name
    a.reset();
    EXPECT_EQ(hub->getLogger("SYSTEM"), b.get());
    b.reset();
    // Releasing the last owner takes the logger off the list and frees its block, which is why the
    // name can be reused below.
    EXPECT_EQ(hub->getLogger("SYSTEM"), nullptr);
    EXPECT_EQ(allocator.countTagged("SYSTEM"), 0u);
    // A new one can be made under the same name afterwards.
    std::shared_ptr<LoggingInterface> c = hub->createLoggerSharedPtr("SYSTEM");
    EXPECT_EQ(hub->getLogger("SYSTEM"), c.get());
}

TEST(LoggingHub, CreateLoggerReturnsTheSameLogger)
{
    LoggingHubImpl* hub = permanentHub(nullptr);
    ASSERT_NE(hub, nullptr);
    LoggingInterface* a = hub->createLogger("NETWORK");
    EXPECT_EQ(hub->createLogger("NETWORK"), a);
    EXPECT_NE(hub->createLogger("network"), a); // case-sensitive
    EXPECT_EQ(hub->getLogger("NETWORK"), a);
    EXPECT_STREQ(hub->getName(*a), "NETWORK");
    // A logger from createLogger has no owning shared pointer, so shared_from_this on it throws
    // std::bad_weak_ptr.
    EXPECT_THROW(hub->createLoggerSharedPtr("NETWORK"), std::bad_weak_ptr);
}

TEST(LoggingHub, AsyncHubMakesANewLoggerEveryTime)
{
    zq_timer_init();
    AsyncLoggingHub* hub = LoggingHub::CreateAsync(permanentAllocator(), "async");
    ASSERT_NE(hub, nullptr);
    LoggingInterface* a = hub->createLogger("NETWORK");
    LoggingInterface* b = hub->createLogger("NETWORK");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // Lookup by name returns the first match on the list, which is the earlier logger.
    EXPECT_EQ(hub->getLogger("NETWORK"), a); // the older one
}

TEST(LoggingHub, LongNamesAreCutTo63)
{
    LoggingHubImpl* hub = permanentHub(nullptr);
    const std::string name(70, 'n');
    LoggingInterface* a = hub->createLogger(name.c_str());
    ASSERT_NE(a, nullptr);
    // 70 characters are cut to kLoggerNameSize - 1 = 63.
    EXPECT_EQ(std::string(hub->getName(*a)), std::string(63, 'n'));
    // The full 70-character name never matches the stored 63 characters, so a second createLogger
    // with it makes another logger.
    EXPECT_EQ(hub->getLogger(name.c_str()), nullptr);
    EXPECT_EQ(hub->getLogger(std::string(63, 'n').c_str()), a);
    LoggingInterface* b = hub->createLogger(name.c_str());
    EXPECT_NE(a, b);
}

TEST(LoggingHub, EnumeratesInCreationOrder)
{
    struct Names : LoggerEnumerator
    {
        explicit Names(LoggingHub* h) : hub(h) {}
        void enumerateLogger(LoggingInterface& logger) override { names.push_back(hub->getName(logger)); }
        LoggingHub* hub;
        std::vector<std::string> names;
    };
    LoggingHubImpl* hub = permanentHub(nullptr);
    hub->createLogger("SYSTEM");
    std::shared_ptr<LoggingInterface> dns = hub->createLoggerSharedPtr("DNS");
    hub->createLogger("NETWORK");
    Names all(hub);
    hub->enumerateLoggers(all);
    // Permanent and shared loggers share one list in creation order; resetting the only owner of
    // "DNS" removes it from the list.
    EXPECT_EQ(all.names, (std::vector<std::string>{"SYSTEM", "DNS", "NETWORK"}));
    dns.reset();
    Names rest(hub);
    hub->enumerateLoggers(rest);
    EXPECT_EQ(rest.names, (std::vector<std::string>{"SYSTEM", "NETWORK"}));
}

TEST(LoggingHub, AllocationFailures)
{
    TestAllocator allocator;
    allocator.fail = true;
    // With every allocation failing, each factory returns null instead of a half-built hub.
    EXPECT_EQ(LoggingHub::Create(&allocator, "hub", true), nullptr);
    EXPECT_EQ(LoggingHub::CreateAsync(&allocator, "hub"), nullptr);
    EXPECT_EQ(LoggingHub::createShared(&allocator, "hub", false), nullptr);

    allocator.fail = false;
    std::shared_ptr<LoggingHub> hub = LoggingHub::createShared(&allocator, "LoggingHub", false);
    ASSERT_TRUE(hub);
    EXPECT_EQ(allocator.countTagged("LoggingHub"), 1u);
    allocator.fail = true;
    std::vector<Captured> messages;
    // A failed sink allocation is not reported, so messages never receives the message logged
    // below once allocation works again.
    hub->registerSink(&messages, captureSink); // silently nothing
    EXPECT_EQ(hub->createLogger("X"), nullptr);
    EXPECT_FALSE(hub->createLoggerSharedPtr("X"));
    allocator.fail = false;
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("X");
    log->messageInfo("lost");
    EXPECT_TRUE(messages.empty());
    log.reset();
    // The logger is released before the hub, and the shared hub pointer hands the hub back to the
    // allocator.
    hub.reset();
    EXPECT_EQ(allocator.live(), 0u);
}

TEST(LoggingHub, MessagesAllocateNothing)
{
    TestAllocator allocator;
    LoggingHubImpl* hub = LoggingHub::Create(&allocator, "hub", true);
    std::vector<Captured> messages;
    messages.reserve(100);
    hub->registerSink(&messages, captureSink);
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    // The counter also counts failed calls, so any allocation on the message path would show up as
    // a difference.
    const size_t before = allocator.allocations;
    for (int i = 0; i < 100; ++i)
        log->messageInfo("message %d", i);
    EXPECT_EQ(allocator.allocations, before);
    EXPECT_EQ(messages.size(), 100u);
    log.reset();
    LoggingHub::Destroy(hub);
}

struct MultiLineCase
{
    std::string text;
    const char* prefix;
    std::vector<std::string> lines;
};

TEST_F(HubFixture, WriteMultiLine)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    const MultiLineCase cases[] = {
        {std::string("a\r\n\r\nb", 6), "P", {"Pa", "Pb"}},
        {"one\ntwo\rthree", nullptr, {"one", "two", "three"}},
        {"\r\n\n\r", "P", {}},
        {"", "P", {}},
        {"  indented  \n", "> ", {">   indented  "}},
    };
    for (const MultiLineCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        messages.clear();
        log->writeMultiLine(LOG_LEVEL_INFO, c.text.data(), static_cast<unsigned>(c.text.size()), c.prefix);
        EXPECT_EQ(texts(messages), c.lines);
        for (const auto& m : messages)
            EXPECT_EQ(m.level, LOG_LEVEL_INFO);
    }
}

TEST_F(HubFixture, WriteMultiLineReadsNothingPastLength)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    // Not terminated: ASan stops any read past the block.
    std::unique_ptr<char[]> block(new char[5]);
    memcpy(block.get(), "abcde", 5);
    log->writeMultiLine(LOG_LEVEL_TRACE, block.get(), 5, "");
    log->writeMultiLine(LOG_LEVEL_TRACE, block.get(), 3, "");
    EXPECT_EQ(texts(messages), (std::vector<std::string>{"abcde", "abc"}));
}

TEST_F(HubFixture, HexDump)
{
    std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>("ABCDEFGHIJKLMNOP"[i % 16]);
    data[16] = 0x00;
    data[17] = 0x7f;
    data[18] = 0x20;
    data[19] = 0xff;
    log->hexDump(LOG_LEVEL_INFO, data, sizeof(data), 16);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP");
    // 16 bytes at three characters each plus 16 characters gives 64; the short line is 4*3 + 36 +
    // 4 = 52.
    EXPECT_EQ(messages[0].text.size(), 64u);
    EXPECT_EQ(messages[1].text, "00 7F 20 FF " + std::string(36, ' ') + ".. .");
    EXPECT_EQ(messages[1].text.size(), 52u);

    messages.clear();
    log->hexDump(LOG_LEVEL_TRACE, data, 3, "pfx: ", 4);
    ASSERT_EQ(messages.size(), 1u);
    // With 4 per line and 3 bytes: the prefix, "41 42 43 ", three pad blanks, then "ABC".
    EXPECT_EQ(messages[0].text, "pfx: 41 42 43    ABC");
    EXPECT_EQ(messages[0].level, LOG_LEVEL_TRACE);

    messages.clear();
    log->hexDump(LOG_LEVEL_INFO, data, 0, 16);
    log->hexDump(LOG_LEVEL_INFO, data, 20, 0); // refused rather than looping
    EXPECT_TRUE(messages.empty());

    // Lines longer than the 128-character line buffer are cut, not overrun.
    std::vector<unsigned char> wide(64, 'w');
    log->hexDump(LOG_LEVEL_INFO, wide.data(), wide.size(), 64);
    ASSERT_EQ(messages.size(), 1u);
    // 64*3 + 64 = 256 characters would be needed; the test expects the line cut to 127.
    EXPECT_EQ(messages[0].text.size(), 127u);
}

// Sinks of the plain hub run one at a time, under its mutex.
TEST(LoggingHub, SinksNeverOverlapOnThePlainHub)
{
    struct State
    {
        std::atomic<bool> inside{false};
        int count = 0; // guarded by the hub mutex
        bool overlapped = false;
    } state;
    auto sink = [](void* user, LoggingSinkParametersImplementation*) {
        State* s = static_cast<State*>(user);
        // exchange reports whether another call was still inside; count is a plain int because the
        // hub mutex alone must keep increments from racing.
        if (s->inside.exchange(true))
            s->overlapped = true;
        ++s->count;
        s->inside = false;
    };
    TestAllocator allocator;
    LoggingHubImpl* hub = LoggingHub::Create(&allocator, "hub", true);
    hub->registerSink(&state, sink);
    {
        std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("T");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i)
                    log->messageTrace("%d", i);
            });
        for (auto& t : threads)
            t.join();
    }
    // 4 threads * 2000 messages: no message may be lost or delivered twice.
    EXPECT_EQ(state.count, 8000);
    EXPECT_FALSE(state.overlapped);
    LoggingHub::Destroy(hub);
}

// Sinks of the asynchronous hub run outside its mutex: two threads can be in
// one sink together, and a sink may use the hub.
TEST(LoggingHub, AsyncHubCallsSinksOutsideItsMutex)
{
    struct State
    {
        std::atomic<int> inside{0};
        std::atomic<bool> met{false};
        AsyncLoggingHub* hub = nullptr;
    } state;
    auto sink = [](void* user, LoggingSinkParametersImplementation*) {
        State* s = static_cast<State*>(user);
        ++s->inside;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Each call waits until both threads are inside the sink together; the 30-second deadline
        // lets a hub that serializes its sinks fail the test instead of hanging it.
        while (s->inside.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (s->inside.load() >= 2)
            s->met = true;
        // Would wait for itself on the plain hub.
        s->hub->getLogger("T");
    };
    zq_timer_init();
    state.hub = LoggingHub::CreateAsync(permanentAllocator(), "async");
    ASSERT_NE(state.hub, nullptr);
    state.hub->registerSink(&state, sink);
    LoggingInterface* log = state.hub->createLogger("T");
    std::thread a([&] { log->messageInfo("a"); });
    std::thread b([&] { log->messageInfo("b"); });
    a.join();
    b.join();
    EXPECT_TRUE(state.met);
}

TEST(LoggingHub, AsyncSinkRegisteredDuringDeliveryMissesThatMessage)
{
    // Static, so the captureless lambda can name it and it outlives the test, because the
    // never-destroyed hub keeps pointers to both objects.
    static std::vector<Captured> late;
    struct State
    {
        AsyncLoggingHub* hub;
        bool registered = false;
    };
    static State state;
    auto first = [](void* user, LoggingSinkParametersImplementation*) {
        State* s = static_cast<State*>(user);
        if (!s->registered)
        {
            s->registered = true;
            s->hub->registerSink(&late, captureSink);
        }
    };
    zq_timer_init();
    state.hub = LoggingHub::CreateAsync(permanentAllocator(), "async");
    state.hub->registerSink(&state, first);
    LoggingInterface* log = state.hub->createLogger("T");
    log->messageInfo("one");
    // "one" is delivered from the sink list as it stood before first registered late, so only
    // "two" reaches late.
    EXPECT_TRUE(late.empty());
    log->messageInfo("two");
    EXPECT_EQ(texts(late), (std::vector<std::string>{"two"}));
}

TEST(LoggingHubDeathTest, DestroyingAHubWithLoggersIsFatal)
{
    // The child process aborts in Destroy because a createLogger logger is still listed; the
    // pattern matches the failing assertion's text.
    EXPECT_DEATH(
        {
            TestAllocator* allocator = new TestAllocator;
            LoggingHubImpl* hub = LoggingHub::Create(allocator, "hub", true);
            hub->createLogger("SYSTEM");
            LoggingHub::Destroy(hub);
        },
        "logger_list.length\\(\\) == 0");
}

} // namespace
