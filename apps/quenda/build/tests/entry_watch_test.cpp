// What the entry watches while quenda runs: a statfs that hangs, a lock held too
// long, the syslog sink as a private /dev/log receives it, and streamer mode,
// which waits for no media framework.
#include "apps/quenda/build/tests/quenda_process.h"
#include "zq_test_paths.h"

namespace {

using namespace quenda_test;

TEST(QuendaEntryWatch, StatfsHangTearsCallsDownOnce)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    // Every statfs takes 26 s: the first begins at start-up and is unresponsive from 20 s on.
    quenda.environment = {{"QUENDA_TEST_STATFS_DELAY_MS", "26000"}};
    const uint16_t port = freePort();
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(port), "-sips-port", "0",
                  "-recording-dir", dir.path()});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(port) + " now present"))
        << quenda.output();
    // The call is held until quenda tears it down.
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call_until_bye.xml") + " -m 1", port, "127.0.0.1", "sipp", 90000),
              0)
        << sippLog(dir) << quenda.output();
    EXPECT_NE(quenda.output().find("NFS statfs unresponsive for 2"), std::string::npos) << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("statfs no longer hanging")) << quenda.output();
    EXPECT_EQ(quenda.count("NFS statfs unresponsive"), 1u) << "one report and one teardown per hang";
}

TEST(QuendaEntryWatch, LockHeldTooLongIsReported)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    quenda.environment = {{"QUENDA_TEST_HOLD_LOCK_MS", "15000"}};
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", "0", "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("lockup detected")) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("test->held")) << quenda.output();
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
}

TEST(QuendaEntryWatch, NoLockupReportWhileNothingIsHeld)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", "0", "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    // The watchdog only looks once the clock is past 10 s.
    std::this_thread::sleep_for(13s);
    EXPECT_EQ(quenda.output().find("lockup detected"), std::string::npos) << quenda.output();
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
}

TEST(QuendaEntryWatch, SyslogReceivesLevelsAndFilteredText)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    quenda.environment = {{"SYSLOG_IDENT", "quenda-test"}};
    const uint16_t port = freePort();
    const std::string script = std::string(ZQ_SHARED_TEST_DATA_DIR) + "/syslog_namespace.sh";
    quenda.start({"/usr/bin/unshare", "-m", script, dir.path(), dummyBinary(),
                  "-local-address", "127.0.0.1", "-sip-port", std::to_string(port), "-sips-port", "0", "-async-trace"});
    const std::string syslog = dir.file("syslog.txt");
    ASSERT_TRUE(waitFor([&] { return readFile(syslog).find("numMediaFrameworkActive") != std::string::npos; }))
        << readFile(syslog) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", port), 0) << sippLog(dir);
    ASSERT_TRUE(waitFor([&] { return readFile(syslog).find("remote teardown") != std::string::npos; }));
    const std::string text = readFile(syslog);
    // LOG_USER with ERROR 3, WARNING 4, INFO 6.
    EXPECT_NE(text.find("<12>"), std::string::npos) << text;
    EXPECT_NE(text.find("quenda-test: WARNING : no limit set for maximum number of calls"), std::string::npos) << text;
    EXPECT_NE(text.find("<11>"), std::string::npos);
    EXPECT_NE(text.find("quenda-test: ERROR : nfsMonitorThreadFn statfs error"), std::string::npos) << text;
    EXPECT_NE(text.find("<14>"), std::string::npos);
    EXPECT_NE(text.find("quenda-test: INFO : Quenda instance id: "), std::string::npos) << text;
    // The asynchronous trace colours its lines between '$' pairs; syslog gets them without.
    EXPECT_NE(quenda.output().find("$GREEN$connection"), std::string::npos) << quenda.output();
    EXPECT_NE(text.find("INFO : connection "), std::string::npos) << text;
    EXPECT_EQ(text.find("$GREEN$"), std::string::npos);
    EXPECT_EQ(text.find("GREEN"), std::string::npos);
    // The wrapper passes SIGTERM on and records quenda's exit status.
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
    EXPECT_EQ(readFile(dir.file("rc.txt")), "0\n");
}

TEST(QuendaEntryWatch, StreamerWaitsForNoMediaFramework)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    quenda.start({quendaBinary(), "-streamer", "-local-address", "127.0.0.1", "-sip-port", "0", "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 0")) << quenda.output();
    EXPECT_EQ(quenda.output().find("media framework manager started up"), std::string::npos);
    EXPECT_NE(quenda.output().find("using 1 streamer worker"), std::string::npos);
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
}

} // namespace

namespace {

using namespace quenda_test;

TEST(QuendaEntryWatch, SipTraceFollowsTheConfiguredTime)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    quenda.setConfiguration(R"({"streamer":{"sip":{"trace_ts":"0"}}})");
    // The option is overridden by the file.
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", "0", "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("SIP traffic tracing now enabled")) << quenda.output();
    quenda.setConfiguration(R"({"streamer":{"sip":{"trace_ts":"tomorrow"}}})");
    ASSERT_TRUE(quenda.waitForOutput("ignoring invalid SIP trace time \"tomorrow\" in config")) << quenda.output();
    EXPECT_EQ(quenda.count("SIP traffic tracing now"), 1u) << "an invalid time changes nothing";
    // A deadline a few seconds ahead keeps tracing on, then turns it off once passed.
    const long deadline = long(time(nullptr)) + 4;
    quenda.setConfiguration(R"({"streamer":{"sip":{"trace_ts":")" + std::to_string(deadline) + R"("}}})");
    ASSERT_TRUE(quenda.waitForOutput("SIP traffic tracing now disabled")) << quenda.output();
    EXPECT_GE(long(time(nullptr)), deadline);
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
}

// The recorder on a small file system: under 200 MiB available refuses new calls.
TEST(QuendaEntryWatch, RecorderOnALowDiskRefuses)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    const uint16_t port = freePort();
    run("mkdir -p '" + dir.file("recordings") + "'");
    quenda.start({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                  "mount --make-rprivate / && mount -t tmpfs -o size=150m tmpfs \"$0\" && exec \"$@\"",
                  dir.file("recordings"), quendaBinary(), "-local-address", "127.0.0.1", "-sip-port",
                  std::to_string(port), "-sips-port", "0", "-recording-dir", dir.file("recordings")});
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("refused_call.xml") + " -m 1", port), 0) << sippLog(dir) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: rejecting call NFS low on space (150MB left)")) << quenda.output();
}

} // namespace
