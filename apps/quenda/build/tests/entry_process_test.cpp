// quenda as a process: SIPp calls over TCP and TLS (through socat) on loopback get a
// receive-only SDES answer or the refusal of the moment (limit, shutdown, disk,
// unauthorised peer, an offer with nothing usable); SIGTERM ends every call with BYE
// and the process with 0.
#include "apps/quenda/build/tests/quenda_process.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

namespace {

using namespace quenda_test;

class QuendaEntryProcess : public ::testing::Test
{
protected:
    // Starts the dummy-consumer program on loopback with SIP on a free port, TLS off
    // unless asked, and waits for the listener.
    void startDummy(std::vector<std::string> extra = {}, bool tls = false)
    {
        sipPort = freePort();
        sipsPort = tls ? freePort() : 0;
        std::vector<std::string> argv = {dummyBinary(), "-local-address", "127.0.0.1", "-sip-port",
                                         std::to_string(sipPort), "-sips-port", std::to_string(sipsPort)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        quenda.start(argv);
        ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) +
                                         " now present"))
            << quenda.output();
        if (tls)
            ASSERT_TRUE(quenda.waitForOutput("TLS async SIP server for 127.0.0.1:" + std::to_string(sipsPort) +
                                             " now present"))
                << quenda.output();
        ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    }

    ScratchDir dir;
    QuendaProcess quenda{dir};
    uint16_t sipPort = 0;
    uint16_t sipsPort = 0;
};

TEST_F(QuendaEntryProcess, TcpCallGetsReceiveOnlySdesAnswer)
{
    startDummy();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 2 -l 1", sipPort), 0) << sippLog(dir)
                                                                                           << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 2: remote teardown")) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("[USAGE] : 0 recordings (0)"));
    EXPECT_NE(quenda.output().find("Using 2000Kbps as call bandwidth"), std::string::npos);
}

TEST_F(QuendaEntryProcess, PlainRtpPcmuOfferIsRefused488WithoutACallAndAGoodCallFollows)
{
    startDummy();
    // SIPp's own caller offers PCMU over plain RTP: nothing this server can record.
    EXPECT_NE(sipp(dir, "-sn uac -m 1", sipPort, "127.0.0.1", "uac", 5000), 0);
    const std::string messages = readFile(dir.file("uac.messages"));
    EXPECT_NE(messages.find("SIP/2.0 488 Not Acceptable Here"), std::string::npos) << messages;
    EXPECT_NE(messages.find("Warning: 399 127.0.0.1 \"m=audio "), std::string::npos) << messages;
    EXPECT_EQ(messages.find("SIP/2.0 200"), std::string::npos) << messages;
    EXPECT_TRUE(quenda.waitForOutput("answered 488 INVITE request from 127.0.0.1:")) << quenda.output();
    EXPECT_EQ(quenda.count("newIncomingCall"), 0u) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.1", "good"), 0)
        << sippLog(dir, "good") << quenda.output();
}

TEST_F(QuendaEntryProcess, SigtermSendsByeToEveryCallAndExitsZero)
{
    startDummy();
    int status = -1;
    std::thread caller([&] {
        status = sipp(dir, "-sf " + scenario("recorder_call_until_bye.xml") + " -m 2 -l 2", sipPort);
    });
    ASSERT_TRUE(quenda.waitForOutput("[USAGE] : 2 recordings (0)")) << quenda.output();
    // Both calls answered before the signal.
    ASSERT_TRUE(waitFor([&] { return quenda.count("answering session description offer") == 2; }));
    const auto signalled = std::chrono::steady_clock::now();
    quenda.signal(SIGTERM);
    const int exitStatus = quenda.waitExit();
    const auto took = std::chrono::steady_clock::now() - signalled;
    caller.join();
    EXPECT_EQ(exitStatus, 0) << quenda.output();
    EXPECT_EQ(status, 0) << "every call got its BYE: " << sippLog(dir);
    // One second in the quiet case; a loaded machine gets leeway.
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    RecordProperty("exit_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(QuendaEntryProcess, ConfiguredLimitRefusesWith488)
{
    // Modes other than the recorder read the streamer keys.
    quenda.setConfiguration(R"({"streamer":{"limit":"0"}})");
    startDummy();
    ASSERT_TRUE(quenda.waitForOutput("maximum number of calls supported: 0")) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("refused_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                     << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: rejecting call, maximum number of streams reached (0)"));
    EXPECT_TRUE(quenda.waitForOutput("call 1: rejecting call, 0 old recordings still tearing down"));
    EXPECT_TRUE(quenda.waitForOutput("call 1: local teardown, reason 8"));

    // The limit follows the file.
    quenda.setConfiguration(R"({"streamer":{"limit":"bad"}})");
    EXPECT_TRUE(quenda.waitForOutput("ignoring invalid limit \"bad\" in config")) << quenda.output();
    quenda.setConfiguration(R"({"streamer":{}})");
    EXPECT_TRUE(quenda.waitForOutput("no limit set for maximum number of calls")) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.1", "second"), 0)
        << sippLog(dir, "second") << quenda.output();
}

TEST_F(QuendaEntryProcess, LimitOptionAndAddressOutsideTheAllowedPeersAreRefused)
{
    quenda.setConfiguration(R"({"streamer":{"limit":"1","sip":{"allowed_peers":"127.0.0.1"}}})");
    startDummy();
    ASSERT_TRUE(quenda.waitForOutput("maximum number of calls supported: 1")) << quenda.output();
    // From 127.0.0.2 the connection is closed at accept: SIPp's call fails.
    EXPECT_NE(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.2", "outsider"), 0);
    EXPECT_TRUE(quenda.waitForOutput("refused connection from 127.0.0.2")) << quenda.output();
    EXPECT_EQ(quenda.output().find("newIncomingCall"), std::string::npos) << "no call reached the manager";
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                     << quenda.output();
}

bool makeCertificate(const ScratchDir& dir)
{
    return run("cd '" + dir.path() +
               "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out cacert.pem -days 30 "
               "-subj /CN=quenda >/dev/null 2>&1") == 0;
}

TEST_F(QuendaEntryProcess, TlsCallFromAnAllowedPeerWithoutVerification)
{
    ASSERT_TRUE(makeCertificate(dir));
    quenda.setConfiguration(R"({"tls":{"sip":{"flags":"0"}}})");
    startDummy({}, true);
    TlsBridge bridge(dir, sipsPort);
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", bridge.port), 0) << sippLog(dir)
                                                                                         << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("supplying contact uri, \"sips:127.0.0.1:" + std::to_string(sipsPort) + "\""))
        << quenda.output();
}

TEST_F(QuendaEntryProcess, TlsClientWithoutCertificateRefusedWhenVerificationIsRequired)
{
    ASSERT_TRUE(makeCertificate(dir));
    // Verification required by default, no trusted file: every TLS client is refused.
    startDummy({}, true);
    TlsBridge bridge(dir, sipsPort);
    EXPECT_NE(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", bridge.port), 0);
    EXPECT_TRUE(quenda.waitForOutput("verification required but no trusted certificates configured"))
        << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("refused secure connection from 127.0.0.1")) << quenda.output();
    EXPECT_EQ(quenda.output().find("newIncomingCall"), std::string::npos);
}

TEST_F(QuendaEntryProcess, NoListenerOfAKindForPortZero)
{
    sipPort = freePort();
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", "0", "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("SIP TCP service not configured"));
    EXPECT_TRUE(quenda.waitForOutput("SIP TLS service not configured"));
    EXPECT_EQ(quenda.output().find("async SIP server for"), std::string::npos);
    quenda.signal(SIGINT);
    EXPECT_EQ(quenda.waitExit(), 0);
}

TEST_F(QuendaEntryProcess, StartUpFailuresExitOne)
{
    quenda.start({dummyBinary(), "-local-address", "::zz"});
    EXPECT_EQ(quenda.waitExit(), 1);
    EXPECT_NE(quenda.output().find("invalid local IP address override \"::zz\""), std::string::npos);
}

// The recorder refuses calls while its recording directory cannot be examined.
TEST_F(QuendaEntryProcess, RecorderWithoutRecordingDirectoryRefuses)
{
    sipPort = freePort();
    quenda.start({quendaBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port",
                  "0", "-recording-dir", dir.file("missing")});
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("statfs error")) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("refused_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                     << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: rejecting call, NFS statfs returned error")) << quenda.output();
    EXPECT_NE(quenda.output().find("[USAGE] : 1 recordings (0)"), std::string::npos);
}

} // namespace

namespace {

using namespace quenda_test;

// A test CA, quenda's certificate, and client certificates from the CA and from a stranger.
bool makePki(const ScratchDir& dir)
{
    return run("cd '" + dir.path() +
               "' && mkdir -p trusted"
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out trusted/ca.pem -days 30"
               " -subj /CN=TestCA >/dev/null 2>&1"
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out cacert.pem -days 30"
               " -subj /CN=quenda >/dev/null 2>&1"
               " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=conference"
               " >/dev/null 2>&1"
               " && openssl x509 -req -in client.csr -CA trusted/ca.pem -CAkey ca.key -CAcreateserial -out client.crt"
               " -days 30 >/dev/null 2>&1"
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.crt -days 30"
               " -subj /CN=stranger >/dev/null 2>&1") == 0;
}

TEST_F(QuendaEntryProcess, TlsClientCertificateFromTheTrustedCaAdmitsThePeer)
{
    ASSERT_TRUE(makePki(dir));
    // Verification required; the address list admits nobody, so only the certificate can.
    quenda.setConfiguration(
        R"({"tls":{"sip":{"flags":"1","trusted":"ca.pem"}},"streamer":{"sip":{"allowed_peers":"192.0.2.1"}}})");
    sipPort = freePort();
    sipsPort = freePort();
    quenda.start({"/usr/bin/unshare", "-m", scenario("certs_namespace.sh"), dir.path(), dir.file("trusted"),
                  dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port",
                  std::to_string(sipsPort)});
    ASSERT_TRUE(quenda.waitForOutput("TLS async SIP server for 127.0.0.1:" + std::to_string(sipsPort) +
                                     " now present"))
        << quenda.output();
    {
        TlsBridge trusted(dir, sipsPort, ",cert=" + dir.file("client.crt") + ",key=" + dir.file("client.key"));
        ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", trusted.port, "127.0.0.1", "trusted"),
                  0)
            << sippLog(dir, "trusted") << quenda.output();
    }
    {
        TlsBridge none(dir, sipsPort);
        EXPECT_NE(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", none.port, "127.0.0.1", "none"), 0);
    }
    {
        TlsBridge stranger(dir, sipsPort, ",cert=" + dir.file("stranger.crt") + ",key=" + dir.file("stranger.key"));
        EXPECT_NE(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", stranger.port, "127.0.0.1", "stranger"),
                  0);
    }
    EXPECT_TRUE(quenda.waitForOutput("refused secure connection from 127.0.0.1")) << quenda.output();
    EXPECT_EQ(quenda.count("newIncomingCall"), 1u) << quenda.output();
    // Plain TCP from loopback is not on the list either.
    EXPECT_NE(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.1", "plain"), 0);
    EXPECT_EQ(quenda.count("newIncomingCall"), 1u);
}

} // namespace

namespace {

using namespace quenda_test;

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child;
    while (in >> child)
        children.push_back(child);
    return children;
}

// Children still running count against the limit as old recordings; once they
// have exited and been reaped, calls are admitted again.
// With no syslog daemon listening, quenda's lines still reach standard output
// and none is written to the system console: a console write takes the logging
// thread milliseconds (a serial console) and held up every call's set-up in a
// burst. The namespace gives the program a console of our own to read.
TEST_F(QuendaEntryProcess, LinesGoToStandardOutputAndNotTheConsoleWhenNoSyslogListens)
{
    const std::string console = dir.file("console");
    sipPort = freePort();
    quenda.start({"/usr/bin/unshare", "-m", scenario("no_syslog_namespace.sh"), console, dummyBinary(),
                  "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) +
                                     " now present"))
        << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort), 0)
        << sippLog(dir) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("remote teardown")) << quenda.output();
    EXPECT_EQ(quenda.count("newIncomingCall"), 1u) << quenda.output();
    ASSERT_TRUE(std::filesystem::exists(console));
    EXPECT_EQ(readFile(console), "") << "written to the console";
}

TEST_F(QuendaEntryProcess, OldRecordingsStillRunningRefuseUntilReaped)
{
    quenda.setConfiguration(R"({"streamer":{"limit":"3"}})");
    quenda.environment = {{"QUENDA_TEST_CHILDREN", "3"}};
    startDummy();
    ASSERT_TRUE(quenda.waitForOutput("maximum number of calls supported: 3")) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("refused_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                     << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: rejecting call, 2 old recordings still tearing down")) << quenda.output();
    EXPECT_NE(quenda.output().find("[USAGE] : 1 / 3 recordings (3)"), std::string::npos) << quenda.output();
    EXPECT_EQ(quenda.output().find("maximum number of streams reached"), std::string::npos);

    const std::vector<pid_t> children = childrenOf(quenda.pid());
    ASSERT_EQ(children.size(), 3u);
    for (pid_t child : children)
        kill(child, SIGKILL);
    // Reaped: no zombie is left behind.
    ASSERT_TRUE(waitFor([&] { return childrenOf(quenda.pid()).empty(); })) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.1", "admitted"), 0)
        << sippLog(dir, "admitted") << quenda.output();
    EXPECT_NE(quenda.output().find("[USAGE] : 1 / 3 recordings (0)"), std::string::npos) << quenda.output();
}

} // namespace

namespace {

using namespace quenda_test;

// baresip insists on SRTP but offers only G.711, which the recorder cannot take:
// the offer is refused with 488 naming the line, and no call is set up.
TEST_F(QuendaEntryProcess, BaresipOfferingOnlyG711IsRefused488WithoutACall)
{
    startDummy();
    // baresip also listens for TLS one port above its SIP port.
    const uint16_t listen = PeerTest::freePortPair();
    writeFile(dir.file("config"),
              "module_path /usr/lib/baresip/modules\n"
              "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule srtp.so\n"
              "module_app account.so\nmodule_app menu.so\n"
              "audio_source ausine,440\naudio_player aufile," +
                  dir.file("received.wav") + "\naudio_alert aufile," + dir.file("alert.wav") +
                  "\nsip_listen 127.0.0.1:" + std::to_string(listen) + "\nnet_interface 127.0.0.1\n");
    writeFile(dir.file("accounts"), "<sip:baresip@127.0.0.1;transport=tcp>;regint=0;mediaenc=srtp-mand\n");
    const std::string target = "sip:quenda@127.0.0.1:" + std::to_string(sipPort) + ";transport=tcp";
    const int status = run("cd '" + dir.path() + "' && HOME='" + dir.path() + "' timeout 90 baresip -f '" +
                           dir.path() + "' -e \"/dial " + target + "\" -t 8 > '" + dir.file("baresip.log") +
                           "' 2>&1");
    const std::string log = readFile(dir.file("baresip.log"));
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("488 Not Acceptable Here"), std::string::npos) << log << quenda.output();
    EXPECT_EQ(log.find("Call established"), std::string::npos) << log;
    EXPECT_TRUE(quenda.waitForOutput("SIP: answered 488 INVITE request from 127.0.0.1:")) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("RTP/SAVP: no codec this server takes")) << quenda.output();
    EXPECT_EQ(quenda.output().find("call 1:"), std::string::npos) << quenda.output();
}

} // namespace

namespace {

using namespace quenda_test;

// Two IPv4 overrides: the first is the main address, SIP is served on both.
TEST_F(QuendaEntryProcess, SipIsServedOnEveryOverrideAddress)
{
    sipPort = freePort();
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-local-address", "127.0.0.2", "-sip-port",
                  std::to_string(sipPort), "-sips-port", "0"});
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        ASSERT_TRUE(quenda.waitForOutput(std::string("TCP async SIP server for ") + address + ":" +
                                         std::to_string(sipPort) + " now present"))
            << quenda.output();
    EXPECT_NE(quenda.output().find("local IPv4 address chosen: 127.0.0.1"), std::string::npos) << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1"));
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.1", "second", 20000,
                   "127.0.0.2"),
              0)
        << sippLog(dir, "second") << quenda.output();
}

} // namespace

namespace {

using namespace quenda_test;

// Calls at 50 per second, many at once: every one is answered and ended, and the
// call count comes back to none.
TEST_F(QuendaEntryProcess, ManyConcurrentCallsAreAllAnswered)
{
    // A sanitised build on a loaded machine may set up fewer than 50 calls a second; this
    // test is about every call being held and answered, the overload refusal has its own.
    quenda.environment = {{"QUENDA_TEST_SETUP_BOUNDS", "0,0"}};
    startDummy();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 150 -r 50 -l 100", sipPort), 0)
        << sippLog(dir) << quenda.output();
    EXPECT_TRUE(waitFor([&] { return quenda.count("remote teardown") == 150; })) << quenda.count("remote teardown");
    EXPECT_TRUE(quenda.waitForOutput("call 150: remote teardown"));
    // Usage lines come with each new call and at shutdown's teardown of all calls: the
    // one written at shutdown is the last, and it shows no call left.
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
    const std::string all = quenda.output();
    EXPECT_NE(all.rfind("[USAGE]"), std::string::npos);
    EXPECT_EQ(all.rfind("[USAGE] : 0 recordings (0)"), all.rfind("[USAGE]")) << "the last usage line shows no call";
}

} // namespace

namespace {

using namespace quenda_test;

// The refusals quenda's warnings sum ("refused N new calls with 503").
size_t refusalsReported(const std::string& log)
{
    static const std::regex refused("refused ([0-9]+) new calls with 503");
    size_t sum = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), refused), end; it != end; ++it)
        sum += std::stoul((*it)[1].str());
    return sum;
}

// The 503 answers SIPp received, from the last row of its -trace_counts file.
size_t refusalsReceived(const ScratchDir& dir)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().find("_counts.csv") == std::string::npos)
            continue;
        std::istringstream lines(readFile(entry.path().string()));
        std::string header, line, last;
        std::getline(lines, header);
        while (std::getline(lines, line))
            if (!line.empty())
                last = line;
        std::istringstream names(header), values(last);
        std::string name, value;
        while (std::getline(names, name, ';') && std::getline(values, value, ';'))
            if (name.size() > 9 && name.compare(name.size() - 9, 9, "_503_Recv") == 0)
                return std::stoul(value);
    }
    return 0;
}

// An INVITE flood far past what the call manager sets up in time: every INVITE is
// answered (200 or 503 with Retry-After) within two seconds, the refusals are summed
// into at most one warning a second, every refusal is in one of them (the flood's last
// second's too, with no refusal after it to report them), and a good call right after
// the flood succeeds.
TEST_F(QuendaEntryProcess, InviteFloodIsRefusedAtOnceAndLeavesGoodCallsUnharmed)
{
    // Bounds for a sanitised build on a loaded machine, which sets up a few dozen calls a
    // second: the defaults suit a release build. Each set-up takes 20 ms, so that the
    // flood of 200 calls a second outruns the set-up however fast the machine is.
    quenda.environment = {{"QUENDA_TEST_SETUP_BOUNDS", "16,500"}, {"QUENDA_TEST_SETUP_DELAY_MS", "20"}};
    startDummy();
    const auto started = std::chrono::steady_clock::now();
    // All calls over one connection: the flood is of INVITEs, not of connections.
    const int status = run("cd '" + dir.path() + "' && timeout 120 sipp -sf " + scenario("flood_call.xml") +
                           " -t t1 -m 600 -r 200 -l 600 127.0.0.1:" + std::to_string(sipPort) + " -i 127.0.0.1 -p " +
                           std::to_string(freePort()) + " -nostdin -recv_timeout 2000 -trace_err -trace_counts -error_file " +
                           dir.file("flood.errors") + " > " + dir.file("flood.out") + " 2>&1");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(status, 0) << "an INVITE went unanswered for 2 s\n" << sippLog(dir, "flood");
    const size_t warnings = quenda.count("overloaded:");
    EXPECT_GE(warnings, 1u) << "the flood was never refused";
    EXPECT_LE(warnings, size_t(seconds.count()) + 2) << "more than one warning a second";
    const size_t received = refusalsReceived(dir);
    EXPECT_GE(received, 1u) << sippLog(dir, "flood");
    // quenda looks at its set-up load once a second.
    const auto reportedBy = std::chrono::steady_clock::now() + 5s;
    while (refusalsReported(quenda.output()) < received && std::chrono::steady_clock::now() < reportedBy)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(refusalsReported(quenda.output()), received) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                        << quenda.output();
    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0);
}

} // namespace

namespace {

using namespace quenda_test;

// The INVITE->200 times of the calls SIPp traced (ms).
std::vector<double> answerTimesMs(const ScratchDir& dir)
{
    std::vector<double> times;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find("_rtt.csv") == std::string::npos)
            continue;
        std::istringstream lines(readFile(entry.path().string()));
        // The header names the columns ("Date_ms;response_time_ms;rtd_no").
        std::string line;
        size_t column = std::string::npos;
        if (std::getline(lines, line)) {
            std::istringstream names(line);
            size_t index = 0;
            for (std::string name; std::getline(names, name, ';'); ++index)
                if (name.rfind("response_time", 0) == 0)
                    column = index;
        }
        while (column != std::string::npos && std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            for (size_t index = 0; index <= column && std::getline(fields, field, ';'); ++index) {
            }
            char* end = nullptr;
            const double ms = strtod(field.c_str(), &end);
            if (end != field.c_str())
                times.push_back(ms);
        }
    }
    return times;
}

// Calls queued behind the call manager's lock while each one's set-up there is slow: the
// lock is handed on between small batches, so the first calls are answered while the rest
// still queue, instead of every call waiting for the whole queue to be delivered.
TEST_F(QuendaEntryProcess, SlowSetUpUnderTheLockDoesNotHoldUpEveryAnswer)
{
    constexpr int kCalls = 24;
    constexpr int kSetupMs = 250;
    // The queue outlasts the overload bound's age on a loaded machine; this test is
    // about handing the lock on, the overload refusal has its own.
    quenda.environment = {{"QUENDA_TEST_SETUP_DELAY_MS", std::to_string(kSetupMs)},
                          {"QUENDA_TEST_SETUP_BOUNDS", "0,0"}};
    startDummy();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m " + std::to_string(kCalls) + " -r 200 -l " +
                            std::to_string(kCalls) + " -trace_rtt -rtt_freq 1",
                   sipPort, "127.0.0.1", "sipp", 60000),
              0)
        << sippLog(dir) << quenda.output();
    const std::vector<double> times = answerTimesMs(dir);
    ASSERT_FALSE(times.empty()) << "no response time traced";
    const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
    // Delivering the whole queue under one hold answers every call together, after
    // kCalls x kSetupMs; handed on, the answers spread over that time. The spread, unlike
    // the first answer's time, holds on a loaded machine.
    EXPECT_GT(*slowest - *fastest, kCalls * kSetupMs / 2)
        << "the answers came together: the first waited for the whole queue (first " << *fastest << " ms)";
}

// A consumer start that takes seconds (a recording disk on a slow NFS server, a child slow
// to start) runs on its own thread without the call manager's lock: calls arriving
// meanwhile are answered at once, and the lock watchdog stays silent.
TEST_F(QuendaEntryProcess, SlowConsumerStartHoldsUpNoOtherCall)
{
    constexpr int kCalls = 10;
    constexpr int kStartMs = 2000;
    quenda.environment = {{"QUENDA_TEST_CONSUMER_START_DELAY_MS", std::to_string(kStartMs)}};
    startDummy();
    // The first start comes about two seconds after the first answer; the INVITEs go on
    // for three more, and the calls are held until the starts have overlapped them.
    std::string held = readFile(scenario("recorder_call.xml"));
    const std::string pause = "<pause milliseconds=\"500\"/>";
    ASSERT_NE(held.find(pause), std::string::npos);
    held.replace(held.find(pause), pause.size(), "<pause milliseconds=\"3000\"/>");
    writeFile(dir.file("held_call.xml"), held);
    ASSERT_EQ(sipp(dir, "-sf held_call.xml -m " + std::to_string(kCalls) + " -r 2 -l " + std::to_string(kCalls) +
                            " -trace_rtt -rtt_freq 1",
                   sipPort, "127.0.0.1", "sipp", 60000),
              0)
        << sippLog(dir) << quenda.output();
    const std::vector<double> times = answerTimesMs(dir);
    ASSERT_EQ(times.size(), size_t(kCalls)) << sippLog(dir);
    // Under the lock, or on the notification thread, an INVITE arriving during a start
    // would wait for it: its answer would take most of kStartMs.
    EXPECT_LT(*std::max_element(times.begin(), times.end()), kStartMs / 2)
        << ::testing::PrintToString(times) << quenda.output();
    // The first call's start ran while the later INVITEs came in.
    EXPECT_EQ(quenda.count("call 1: falling back to SIP headers for recording path"), 1u) << quenda.output();
    EXPECT_EQ(quenda.count("lockup detected"), 0u) << quenda.output();
    // Every call ends, those whose start was still running included.
    EXPECT_TRUE(waitFor([&] { return quenda.count("remote teardown") == size_t(kCalls); }, 60000ms))
        << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort, "127.0.0.1", "after"), 0)
        << sippLog(dir, "after") << quenda.output();
}

// Plain TCP connections to quenda's port from the test, held open (closed on destruction).
class HeldConnections
{
public:
    ~HeldConnections()
    {
        for (int fd : m_fds)
            close(fd);
    }
    // Opens `count` connections, each sending `bytes` (nothing when empty); the number opened.
    size_t open(uint16_t port, size_t count, const std::string& bytes = std::string())
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        size_t opened = 0;
        for (size_t i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                close(fd);
                continue;
            }
            if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
                close(fd);
                continue;
            }
            m_fds.push_back(fd);
            ++opened;
        }
        return opened;
    }

    // How many the peer has closed so far.
    size_t closedCount() const
    {
        size_t closed = 0;
        for (int fd : m_fds) {
            char byte = 0;
            const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
        }
        return closed;
    }
    // True once the peer has closed every one of them (each read gives end of file or an error).
    bool closedByPeer(std::chrono::milliseconds limit = 30000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int fd : m_fds) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                    return false;
                char buffer[512];
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
            }
        }
        return true;
    }

private:
    std::vector<int> m_fds;
};

// Every failure of one rate-limited kind: each printed line stands for itself and the
// "(N more not logged)" it carries.
size_t failuresAccountedFor(const std::string& output, const std::string& line)
{
    size_t total = 0;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        const size_t end = output.find('\n', at);
        const std::string text = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t open = text.rfind('(');
        total += 1 + (open != std::string::npos ? strtoul(text.c_str() + open + 1, nullptr, 10) : 0);
    }
    return total;
}

// Idle connections from an allowed address fill a small connection table: the longest
// silent of those that never sent a request is closed to make room (logged with its
// peer, one line a second), and a good call still connects and is answered.
TEST_F(QuendaEntryProcess, IdleConnectionsFillingTheTableLeaveRoomForACall)
{
    constexpr size_t kTable = 50;
    quenda.environment = {{"QUENDA_TEST_SIP_CONNECTIONS", std::to_string(kTable)}};
    startDummy();
    HeldConnections idle;
    ASSERT_EQ(idle.open(sipPort, kTable * 4), kTable * 4);
    ASSERT_TRUE(quenda.waitForOutput("SIP: connection table full, closed a connection that sent no request, 127.0.0.1:"))
        << quenda.output();
    // The flood settled: all but a table's worth closed to make room.
    ASSERT_TRUE(waitFor([&] { return idle.closedCount() >= kTable * 3; })) << idle.closedCount();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 2 -l 1", sipPort), 0)
        << sippLog(dir) << quenda.output();
    // Rate-limited: far fewer lines than closures, the rest counted.
    EXPECT_LT(quenda.count("closed a connection that sent no request"), kTable * 3) << quenda.output();
    EXPECT_NE(quenda.output().find(" more not logged)"), std::string::npos) << quenda.output();
}

// A burst of failing TLS handshakes gives one line naming the peer; the next failure a
// second later gives one more, with the count of those not printed: every failure is
// accounted for in a few lines.
TEST_F(QuendaEntryProcess, FailingTlsHandshakesAreLoggedOnceASecondWithTheCountHeldBack)
{
    constexpr size_t kBurst = 20;
    const std::string line = "SIP: TLS handshake failed";
    ASSERT_TRUE(makeCertificate(dir));
    quenda.setConfiguration(R"({"tls":{"sip":{"flags":"0"}}})");
    startDummy({}, true);
    const std::string garbage = "NOT TLS AT ALL\r\n\r\n";
    HeldConnections burst;
    ASSERT_EQ(burst.open(sipsPort, kBurst, garbage), kBurst);
    ASSERT_TRUE(burst.closedByPeer()) << quenda.output();
    const std::string afterBurst = quenda.output();
    // One line, or two on a machine so slow that the burst outlasted a second.
    EXPECT_GE(quenda.count(line), 1u) << afterBurst;
    EXPECT_LE(quenda.count(line), 2u) << afterBurst;
    EXPECT_NE(afterBurst.find("on incoming connection"), std::string::npos) << afterBurst;
    EXPECT_NE(afterBurst.find("from 127.0.0.1:"), std::string::npos) << afterBurst;
    const size_t printed = quenda.count(line);
    std::this_thread::sleep_for(1100ms);
    HeldConnections late;
    ASSERT_EQ(late.open(sipsPort, 1, garbage), 1u);
    ASSERT_TRUE(late.closedByPeer()) << quenda.output();
    ASSERT_TRUE(waitFor([&] { return quenda.count(line) == printed + 1; })) << quenda.output();
    EXPECT_EQ(failuresAccountedFor(quenda.output(), line), kBurst + 1) << quenda.output();
    EXPECT_NE(quenda.output().find(" more not logged)"), std::string::npos) << quenda.output();
}

} // namespace
