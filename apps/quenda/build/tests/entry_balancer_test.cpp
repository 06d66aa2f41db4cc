// quenda behind a SIP load balancer. QuendaTakingCalls: the OPTIONS answer follows
// whether quenda takes calls (503 while it would refuse one, 200 once it takes them).
// QuendaBalancer: Kamailio with the shipped configuration in front of three recorders
// sharing one recording folder, in a private network namespace (the balancer on
// 127.0.0.1, the recorders on 127.0.0.2-4): calls over TCP and TLS spread over all
// three and are recorded whole; a stopped recorder and a killed one are taken out of
// rotation without losing a call; restarted, they take calls again. A recorder the
// balancer still counts as taking calls that answers an INVITE 503, or refuses its
// connection, has the call go on to another before the caller sees a failure.
#include "apps/quenda/build/tests/quenda_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace quenda_test;

namespace {

std::string sourceFile(const std::string& relative)
{
    // ZQ_TEST_DATA_DIR is apps/quenda/build/tests/data.
    return std::string(ZQ_TEST_DATA_DIR) + "/../../../" + relative;
}

// One OPTIONS to address:port; "200", "503", or empty when neither came back.
std::string probe(const ScratchDir& dir, uint16_t port, const char* remote = "127.0.0.1",
                  const char* local = "127.0.0.1")
{
    static int count = 0;
    const std::string tag = "probe" + std::to_string(++count);
    const std::string log = dir.file(tag + ".log");
    sipp(dir, "-sf " + scenario("options_probe.xml") + " -m 1 -trace_logs -log_file " + log, port, local,
         tag.c_str(), 5000, remote);
    const std::string text = readFile(log);
    if (text.find("OPTIONS answered 200") != std::string::npos)
        return "200";
    if (text.find("OPTIONS answered 503") != std::string::npos)
        return "503";
    return "";
}

bool probeAnswers(const ScratchDir& dir, uint16_t port, const std::string& code, const char* remote = "127.0.0.1")
{
    return waitFor([&] { return probe(dir, port, remote) == code; }, 20000ms);
}

TEST(QuendaTakingCalls, OptionsAnswer503WhileCallsAreRefusedAnd200OnceTaken)
{
    ScratchDir dir;
    QuendaProcess quenda(dir);
    // The dummy consumer's mode reads the streamer keys.
    quenda.setConfiguration(R"({"streamer":{"limit":"0"}})");
    const uint16_t sipPort = freePort();
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port",
                  "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("maximum number of calls supported: 0")) << quenda.output();
    // At a limit of none every call is refused.
    EXPECT_TRUE(probeAnswers(dir, sipPort, "503")) << quenda.output();

    // Room for one call: taken again.
    quenda.setConfiguration(R"({"streamer":{"limit":"1"}})");
    ASSERT_TRUE(quenda.waitForOutput("maximum number of calls supported: 1")) << quenda.output();
    EXPECT_TRUE(probeAnswers(dir, sipPort, "200")) << quenda.output();

    // One call held: the limit is reached.
    int status = -1;
    std::thread caller([&] {
        status = sipp(dir, "-sf " + scenario("recorder_call_until_bye.xml") + " -m 1", sipPort, "127.0.0.1", "held",
                      60000);
    });
    EXPECT_TRUE(quenda.waitForOutput("newIncomingCall")) << quenda.output();
    EXPECT_TRUE(probeAnswers(dir, sipPort, "503")) << quenda.output();

    // Raised while the call holds: room again.
    quenda.setConfiguration(R"({"streamer":{"limit":"2"}})");
    EXPECT_TRUE(probeAnswers(dir, sipPort, "200")) << quenda.output();

    quenda.signal(SIGTERM);
    EXPECT_EQ(quenda.waitExit(), 0) << quenda.output();
    caller.join();
    EXPECT_EQ(status, 0) << sippLog(dir, "held");
}

// ---------------------------------------------------------------------------------
// Three recorders behind the balancer.

constexpr uint16_t kQuendaSip = 5060;
constexpr uint16_t kQuendaSips = 5061;
constexpr uint16_t kBalancerSip = 5060;
constexpr uint16_t kBalancerSips = 5061;
// The probe interval of the templated configuration (seconds).
constexpr int kProbeSeconds = 2;
// A probe interval far past a test's length: the balancer's view of the recorders stays
// as it was at its start, whatever they answer OPTIONS meanwhile.
constexpr int kNoProbeSeconds = 600;
const char* const kRecorders[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

bool inNetnsChild()
{
    return getenv("ZQ_NETNS_CHILD") != nullptr;
}

// Replaces every "from" in text.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A child process of the test, stopped (SIGTERM, then SIGKILL) with it.
class Child
{
public:
    Child(const std::string& command, const std::string& out)
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~Child()
    {
        if (m_pid <= 0)
            return;
        kill(-m_pid, SIGTERM);
        if (!waitFor([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 10000ms)) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

// What a SIPp run of balanced_call.xml logged, by recording path: the address of the
// recorder that answered, when the call was answered and hung up (SIPp's clock, ms), the
// call's Call-ID, and the calls whose BYE was answered.
struct CallLog
{
    std::map<std::string, std::string> answeredBy;
    std::map<std::string, std::string> callId;
    std::map<std::string, long> answeredAt;
    std::map<std::string, long> byeAt;
    std::set<std::string> ended;
};

CallLog readCallLog(const std::string& text)
{
    CallLog log;
    std::istringstream lines(text);
    const std::regex answered("answered (\\S+) by ([0-9.]+) at ([0-9]+) as (\\S+)");
    const std::regex bye("bye (\\S+) at ([0-9]+)");
    const std::regex ended("ended (\\S+)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, answered)) {
            log.answeredBy[m[1]] = m[2];
            log.answeredAt[m[1]] = std::stol(m[3]);
            log.callId[m[1]] = m[4];
        } else if (std::regex_search(line, m, bye)) {
            log.byeAt[m[1]] = std::stol(m[2]);
        } else if (std::regex_search(line, m, ended)) {
            log.ended.insert(m[1]);
        }
    }
    return log;
}

class QuendaBalancer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!inNetnsChild())
            return;
        char pattern[] = "/dev/shm/quenda-balanced-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        recordings = pattern;
        ASSERT_EQ(run("ip link set lo up"), 0);
        for (auto& d : recorderDirs)
            d = std::make_unique<ScratchDir>();
        // Every recorder its own TLS pair in its working folder, the balancer one of its own.
        for (auto& d : recorderDirs)
            ASSERT_EQ(run("cd '" + d->path() +
                          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out cacert.pem "
                          "-days 30 -subj /CN=quenda >/dev/null 2>&1"),
                      0);
        // The balancer's certificate is the one quenda trusts: over TLS quenda admits only a
        // peer whose client certificate verifies.
        ASSERT_EQ(run("cd '" + dir.path() +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout balancer-key.pem -out "
                      "balancer-cert.pem -days 30 -subj /CN=balancer >/dev/null 2>&1 && mkdir -p trusted && "
                      "cp balancer-cert.pem trusted/balancer.pem"),
                  0);
    }

    void TearDown() override
    {
        balancer.reset();
        for (auto& r : recorders)
            r.reset();
        // ZQ_KEEP_RECORDINGS=1 keeps the recordings with every log of the run beside them.
        const bool keep = getenv("ZQ_KEEP_RECORDINGS") != nullptr;
        if (keep && !recordings.empty()) {
            for (int i = 0; i < 3; i++)
                if (recorderDirs[i])
                    run("cp '" + recorderDirs[i]->file("out.txt") + "' '" + recordings + "/quenda" + std::to_string(i) +
                        ".txt'");
            run("cp '" + dir.path() + "'/*.txt '" + dir.path() + "'/*.log '" + dir.path() + "'/*.messages '" +
                recordings + "/' 2>/dev/null");
            fprintf(stderr, "kept %s\n", recordings.c_str());
        }
        // Senders the scenarios left running end with the test.
        run("for f in '" + dir.path() + "'/aac_sender_*.pid; do [ -f \"$f\" ] && kill $(cat \"$f\") 2>/dev/null; "
            "done; true");
        if (!recordings.empty() && !keep)
            std::filesystem::remove_all(recordings);
    }

    // Runs the current test again in a private network namespace; false in that child.
    bool ranInNetns()
    {
        if (inNetnsChild())
            return false;
        char self[512];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        EXPECT_GT(n, 0);
        self[n > 0 ? n : 0] = 0;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string log = dir.file("netns_child.log");
        const int rc = system((std::string("ZQ_NETNS_CHILD=1 unshare -n ") + self + " --gtest_filter=" +
                               test->test_suite_name() + "." + test->name() + " > '" + log + "' 2>&1")
                                  .c_str());
        EXPECT_EQ(rc, 0) << readFile(log);
        return true;
    }

    // The shipped configuration with this test's folder and probe interval; the dispatcher
    // list names the three recorders, over TCP in set 1 and over TLS in set 2.
    void writeBalancerConfiguration(int probeSeconds)
    {
        const std::string shipped = sourceFile("config/kamailio/");
        std::string cfg = readFile(shipped + "kamailio.cfg");
        ASSERT_NE(cfg.find("#!substdef \"!CONFIG_DIR!/etc/kamailio/quenda!g\""), std::string::npos);
        cfg = replaced(cfg, "#!substdef \"!CONFIG_DIR!/etc/kamailio/quenda!g\"",
                       "#!substdef \"!CONFIG_DIR!" + dir.path() + "!g\"");
        cfg = replaced(cfg, "unix:/run/kamailio/quenda-ctl.sock", "unix:" + dir.file("ctl.sock"));
        const std::string probeLine = "#!substdef \"!PROBE_SECONDS!" + std::to_string(kProbeSeconds) + "!g\"";
        ASSERT_NE(cfg.find(probeLine), std::string::npos);
        cfg = replaced(cfg, probeLine, "#!substdef \"!PROBE_SECONDS!" + std::to_string(probeSeconds) + "!g\"");
        writeFile(dir.file("kamailio.cfg"), cfg);
        std::string tls = readFile(shipped + "tls.cfg");
        tls = replaced(tls, "/etc/kamailio/quenda/", dir.path() + "/");
        writeFile(dir.file("tls.cfg"), tls);
        std::string list;
        for (const char* r : kRecorders)
            list += "1 sip:" + std::string(r) + ":" + std::to_string(kQuendaSip) + ";transport=tcp 0 0\n";
        for (const char* r : kRecorders)
            list += "2 sip:" + std::string(r) + ":" + std::to_string(kQuendaSips) + ";transport=tls 0 0\n";
        writeFile(dir.file("dispatcher.list"), list);
    }

    void startBalancer(int probeSeconds = kProbeSeconds)
    {
        writeBalancerConfiguration(probeSeconds);
        balancer = std::make_unique<Child>("kamailio -DD -E -f '" + dir.file("kamailio.cfg") + "' -Y '" + dir.path() +
                                               "' -P '" + dir.file("kamailio.pid") + "'",
                                           dir.file("kamailio.txt"));
        ASSERT_TRUE(waitFor([&] { return probe(dir, kBalancerSip) == "200"; }, 30000ms))
            << readFile(dir.file("kamailio.txt"));
    }

    // The balancer's view of one recorder in the set: "A" active, "I" inactive
    // (the first letter of its FLAGS), or empty.
    std::string dispatcherState(int set, const char* address)
    {
        const std::string out = dir.file("ds.txt");
        run("kamcmd -s unix:'" + dir.file("ctl.sock") + "' dispatcher.list > '" + out + "' 2>&1");
        const std::string text = readFile(out);
        const std::string uri = "sip:" + std::string(address) + ":" +
                                std::to_string(set == 1 ? kQuendaSip : kQuendaSips) +
                                (set == 1 ? ";transport=tcp" : ";transport=tls");
        const size_t at = text.find("URI: " + uri);
        if (at == std::string::npos)
            return "";
        const size_t flags = text.find("FLAGS: ", at);
        return flags == std::string::npos ? "" : text.substr(flags + 7, 1);
    }

    bool allActive()
    {
        for (int set = 1; set <= 2; set++)
            for (const char* r : kRecorders)
                if (dispatcherState(set, r) != "A")
                    return false;
        return true;
    }

    // prepare: a shell command run in the recorder's own mount namespace before it starts.
    void startRecorder(int i, const std::string& prepare = "")
    {
        recorders[i].reset();
        recorders[i] = std::make_unique<QuendaProcess>(*recorderDirs[i]);
        // Only the balancer may place calls: by its address over TCP, by its verified
        // certificate over TLS (/certs holds it in the recorder's mount namespace).
        recorders[i]->setConfiguration(R"({"tls":{"sip":{"flags":"1","trusted":"balancer.pem"}},)"
                                       R"("recorder":{"sip":{"allowed_peers":"127.0.0.1"}}})");
        recorders[i]->start({"/usr/bin/unshare", "-m", scenario("certs_namespace.sh"), recorderDirs[i]->path(),
                             dir.file("trusted"), "/bin/sh", "-c",
                             (prepare.empty() ? "" : prepare + " && ") + "exec \"$0\" \"$@\"", quendaBinary(),
                             "-recorder", "-resolution", "audio", "-recording-dir", recordings, "-local-address",
                             kRecorders[i], "-sip-port", std::to_string(kQuendaSip), "-sips-port",
                             std::to_string(kQuendaSips)});
        ASSERT_TRUE(recorders[i]->waitForOutput("TLS async SIP server for " + std::string(kRecorders[i]) + ":" +
                                                std::to_string(kQuendaSips) + " now present"))
            << recorders[i]->output();
        ASSERT_TRUE(recorders[i]->waitForOutput("numMediaFrameworkActive = 1")) << recorders[i]->output();
    }

    // Recording paths for calls first..first+count-1.
    static std::vector<std::string> paths(int first, int count)
    {
        std::vector<std::string> out;
        for (int n = first; n < first + count; n++) {
            char guid[64];
            snprintf(guid, sizeof(guid), "0f8fad5b-d9cb-469f-a165-7086772%05d", n);
            out.push_back(std::string("spaces_") + guid + "_20240101120000+0000");
        }
        return out;
    }

    std::string finalFile(const std::string& path) const
    {
        // spaces_<guid>_<stamp> -> spaces/<guid>/<stamp>.mp4
        const size_t a = path.find('_');
        const size_t b = path.rfind('_');
        return recordings + "/" + path.substr(0, a) + "/" + path.substr(a + 1, b - a - 1) + "/" + path.substr(b + 1) +
               ".mp4";
    }

    // Seconds of audio the final recording of the path holds (ffprobe); -1 without one.
    double recordedSeconds(const std::string& path)
    {
        const std::string file = finalFile(path);
        struct stat st{};
        if (stat(file.c_str(), &st) != 0 || st.st_size == 0)
            return -1;
        const std::string out = dir.file("ffprobe.txt");
        // Every AAC frame counted (1024 samples each), whatever the fragments' headers say.
        run("ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets,sample_rate "
            "-of csv=p=0 '" + file + "' > '" + out + "' 2>&1");
        unsigned rate = 0, packets = 0;
        if (sscanf(readFile(out).c_str(), "%u,%u", &rate, &packets) != 2 || rate == 0)
            return -1;
        return packets * 1024.0 / rate;
    }

    // SIPp places the calls at the balancer (TCP, or TLS through a local TLS client), one a
    // second and at most atOnce up together (0: no bound), sends the tone for a second less
    // than the hold and the BYE after the hold's seconds; returns SIPp's status.
    // address/port: a recorder called directly instead.
    int placeCalls(const std::string& tag, const std::vector<std::string>& callPaths, bool tls, int holdSeconds,
                   int atOnce = 0, const char* address = "127.0.0.1", uint16_t directPort = 0)
    {
        std::string lines = "SEQUENTIAL\n";
        for (const std::string& p : callPaths)
            lines += p + ";\n";
        writeFile(dir.file(tag + ".csv"), lines);
        std::unique_ptr<TlsBridge> bridge;
        if (tls)
            bridge = std::make_unique<TlsBridge>(dir, kBalancerSips);
        const uint16_t port = directPort != 0 ? directPort : tls ? bridge->port : kBalancerSip;
        return sipp(dir,
                    "-sf " + scenario("balanced_call.xml") + " -inf " + dir.file(tag + ".csv") + " -set aacsender " +
                        sourceFile("cmgr/tests/data/recorder_aac_sender.py") + " -set seconds " +
                        std::to_string(holdSeconds - 1) + " -d " + std::to_string(holdSeconds * 1000) + " -m " +
                        std::to_string(callPaths.size()) + " -r 1" +
                        (atOnce > 0 ? " -l " + std::to_string(atOnce) : std::string()) +
                        " -trace_logs -log_file " + dir.file(tag + ".log"),
                    port, "127.0.0.1", tag.c_str(), 30000, address);
    }

    CallLog callLog(const std::string& tag) { return readCallLog(readFile(dir.file(tag + ".log"))); }

    // Every call of the log answered, ended and recorded under its own name from the answer
    // to the BYE, as long as the caller held it. A recording's first seconds are held until
    // its encoder has started: on a machine too loaded to start it in time part of them
    // may go (the recorder's own tests judge that, and the balancer has no part in it), so
    // the start is given kStartSlack.
    static constexpr double kStartSlack = 4.0;
    void expectWhole(const std::string& tag, const std::vector<std::string>& callPaths)
    {
        const CallLog log = callLog(tag);
        for (const std::string& p : callPaths) {
            ASSERT_EQ(log.answeredBy.count(p), 1u) << tag << " " << p << "\n" << sippLog(dir, tag.c_str());
            EXPECT_EQ(log.ended.count(p), 1u) << tag << " " << p << "\n" << sippLog(dir, tag.c_str());
            ASSERT_EQ(log.byeAt.count(p), 1u) << tag << " " << p;
            const double held = (log.byeAt.at(p) - log.answeredAt.at(p)) / 1000.0;
            double recorded = -1;
            waitFor([&] { return (recorded = recordedSeconds(p)) >= 0; }, 120000ms);
            EXPECT_GE(recorded, held - kStartSlack)
                << tag << " " << p << " held " << held << " s\nits sender:\n"
                << readFile(dir.file("aac_sender_" + p + ".txt")) << "its recorder's log:\n"
                << recorderLines(log.answeredBy.at(p), p);
        }
    }

    // The lines of the recorder at the address about the call that recorded the path.
    std::string recorderLines(const std::string& address, const std::string& path)
    {
        for (int i = 0; i < 3; i++) {
            if (address != kRecorders[i] || !recorders[i])
                continue;
            // spaces_<guid>_<stamp>: the call is the first whose line names the guid.
            const std::string guid = path.substr(path.find('_') + 1, path.rfind('_') - path.find('_') - 1);
            std::istringstream lines(recorders[i]->output());
            std::string call, out;
            for (std::string line; std::getline(lines, line);) {
                std::smatch m;
                if (call.empty() && line.find(guid) != std::string::npos &&
                    std::regex_search(line, m, std::regex("call [0-9]+:")))
                    call = m[0];
                if (!call.empty() && line.find(call) != std::string::npos)
                    out += line + "\n";
            }
            return out;
        }
        return "";
    }

    static std::map<std::string, int> perRecorder(const CallLog& log)
    {
        std::map<std::string, int> count;
        for (const auto& [path, address] : log.answeredBy)
            count[address]++;
        return count;
    }

    std::string recorderOutputs()
    {
        std::string all;
        for (int i = 0; i < 3; i++)
            if (recorders[i])
                all += std::string("--- ") + kRecorders[i] + "\n" + recorders[i]->output();
        return all;
    }

    ScratchDir dir;
    std::string recordings;
    std::unique_ptr<ScratchDir> recorderDirs[3];
    std::unique_ptr<QuendaProcess> recorders[3];
    std::unique_ptr<Child> balancer;
};

TEST_F(QuendaBalancer, CallsSpreadAndSurviveAStoppedAndAKilledRecorder)
{
    if (ranInNetns())
        return;
    for (int i = 0; i < 3; i++)
        startRecorder(i);
    startBalancer();
    ASSERT_TRUE(waitFor([&] { return allActive(); }, 20000ms)) << readFile(dir.file("ds.txt"));

    // quenda admits only the balancer: a conference server calling a recorder directly
    // from elsewhere is refused.
    EXPECT_EQ(probe(dir, kQuendaSip, kRecorders[0], "127.0.0.9"), "") << recorders[0]->output();

    // 30 calls, half over TCP and half over TLS, overlapping: spread over the three, each
    // recorded whole under its own name. Each recording runs an encoder (niced) and each
    // call a sender: the callers keep at most kAtOnce calls each up together, so that the
    // round measures the balancer rather than how many encoders and senders two busy cores
    // keep up with (at five each, ten at once, the senders started up to 7 s late there and
    // the starved encoders dropped seconds of audio).
    constexpr int kHold = 6;
    constexpr int kPerTransport = 15;
    constexpr int kAtOnce = 3;
    const std::vector<std::string> overTcp = paths(0, kPerTransport);
    const std::vector<std::string> overTls = paths(100, kPerTransport);
    int tlsStatus = -1;
    std::thread tlsCaller([&] { tlsStatus = placeCalls("tls", overTls, true, kHold, kAtOnce); });
    const int tcpStatus = placeCalls("tcp", overTcp, false, kHold, kAtOnce);
    tlsCaller.join();
    EXPECT_EQ(tcpStatus, 0) << sippLog(dir, "tcp") << readFile(dir.file("kamailio.txt"));
    EXPECT_EQ(tlsStatus, 0) << sippLog(dir, "tls") << readFile(dir.file("kamailio.txt"));
    expectWhole("tcp", overTcp);
    expectWhole("tls", overTls);
    for (const char* tag : {"tcp", "tls"}) {
        const auto count = perRecorder(callLog(tag));
        for (const char* r : kRecorders)
            EXPECT_GE(count.count(r) ? count.at(r) : 0, 1) << tag << " calls never reached " << r;
    }

    // SIGTERM to the first recorder while calls run on all three: its recordings end as
    // final files holding the call up to the stop; it answers no OPTIONS with 200; after
    // the probe interval no new call goes to it. The others' calls go on whole.
    constexpr int kLongHold = 12;
    const std::vector<std::string> during = paths(200, 3);
    int duringStatus = -1;
    std::thread duringCaller(
        [&] { duringStatus = placeCalls("during", during, false, kLongHold); });
    ASSERT_TRUE(waitFor([&] { return callLog("during").answeredBy.size() == during.size(); }, 30000ms))
        << sippLog(dir, "during");
    const auto allAnswered = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const auto stopped = std::chrono::steady_clock::now();
    recorders[0]->signal(SIGTERM);
    EXPECT_NE(probe(dir, kQuendaSip, kRecorders[0]), "200") << recorders[0]->output();
    EXPECT_EQ(recorders[0]->waitExit(30000ms), 0) << recorders[0]->output();
    std::this_thread::sleep_for(std::chrono::seconds(kProbeSeconds) + 1s -
                                (std::chrono::steady_clock::now() - stopped));
    const std::vector<std::string> afterStop = paths(300, 2);
    EXPECT_EQ(placeCalls("afterstop", afterStop, false, 4), 0) << sippLog(dir, "afterstop");
    duringCaller.join();
    (void)duringStatus;  // the stopped recorder's calls end with its BYE, not the caller's
    {
        const CallLog log = callLog("during");
        for (const std::string& p : during) {
            const std::string by = log.answeredBy.count(p) ? log.answeredBy.at(p) : "";
            double recorded = -1;
            waitFor([&] { return (recorded = recordedSeconds(p)) >= 0; }, 60000ms);
            if (by == kRecorders[0]) {
                // From its answer (before all were answered) up to the stop, not to the hold's end.
                EXPECT_GE(recorded, std::chrono::duration<double>(stopped - allAnswered).count() - kStartSlack)
                    << p << recorderOutputs();
                EXPECT_LE(recorded, kLongHold - 3.0) << p;
            } else {
                EXPECT_EQ(log.ended.count(p), 1u) << p << sippLog(dir, "during");
                ASSERT_EQ(log.byeAt.count(p), 1u) << p;
                const double held = (log.byeAt.at(p) - log.answeredAt.at(p)) / 1000.0;
                EXPECT_GE(recorded, held - kStartSlack) << p << " on " << by;
            }
        }
        EXPECT_GE(perRecorder(log)[kRecorders[0]], 1) << "no call ran on the stopped recorder";
    }
    expectWhole("afterstop", afterStop);
    EXPECT_EQ(perRecorder(callLog("afterstop")).count(kRecorders[0]), 0u);

    // kill -9 the second: the calls placed right after are all answered by the third;
    // those the balancer first sends to the dead one are retried, not failed. The balancer
    // is told the dead one is up, as it believes until its next probe. (Whether a call goes
    // there before the next probe finds it dead is a race with the probe: the retry itself is
    // proven where the balancer does not probe, RefusalsOfARecorderCountedActiveGoOnToAnother.)
    recorders[1]->signal(SIGKILL);
    recorders[1]->waitExit(10000ms);
    recorders[1].reset();
    for (int set = 1; set <= 2; set++)
        run("kamcmd -s unix:'" + dir.file("ctl.sock") + "' dispatcher.set_state a " + std::to_string(set) +
            " 'sip:" + kRecorders[1] + ":" + std::to_string(set == 1 ? kQuendaSip : kQuendaSips) +
            (set == 1 ? ";transport=tcp'" : ";transport=tls'") + " >/dev/null 2>&1");
    const std::vector<std::string> afterKillTcp = paths(400, 2);
    const std::vector<std::string> afterKillTls = paths(500, 2);
    EXPECT_EQ(placeCalls("killtcp", afterKillTcp, false, 4), 0) << sippLog(dir, "killtcp")
                                                                      << readFile(dir.file("kamailio.txt"));
    EXPECT_EQ(placeCalls("killtls", afterKillTls, true, 4), 0) << sippLog(dir, "killtls")
                                                                     << readFile(dir.file("kamailio.txt"));
    expectWhole("killtcp", afterKillTcp);
    expectWhole("killtls", afterKillTls);
    for (const char* tag : {"killtcp", "killtls"}) {
        const auto count = perRecorder(callLog(tag));
        EXPECT_EQ(count.size(), 1u) << tag;
        EXPECT_EQ(count.count(kRecorders[2]), 1u) << tag;
    }
    // Out of rotation, by a failed call or by its probe.
    for (int set = 1; set <= 2; set++)
        EXPECT_EQ(dispatcherState(set, kRecorders[1]), "I") << readFile(dir.file("ds.txt"));

    // Both restarted: back in rotation, and they take calls again.
    startRecorder(0);
    startRecorder(1);
    ASSERT_TRUE(waitFor([&] { return allActive(); }, 30000ms)) << readFile(dir.file("ds.txt"));
    const std::vector<std::string> restarted = paths(600, 3);
    EXPECT_EQ(placeCalls("restarted", restarted, false, 4), 0) << sippLog(dir, "restarted");
    expectWhole("restarted", restarted);
    const auto count = perRecorder(callLog("restarted"));
    for (const char* r : kRecorders)
        EXPECT_GE(count.count(r) ? count.at(r) : 0, 1) << "restarted calls never reached " << r;
}

}  // namespace

namespace {

// The calls of a SIPp run whose INVITE the balancer logged a line matching the pattern for
// (the Call-ID in the line's prefix "{<type> <CSeq> <method> <Call-ID>} "), each with the
// recorder that answered it.
std::map<std::string, std::string> callsLogged(const CallLog& calls, const std::string& balancerLog,
                                               const std::string& pattern)
{
    std::set<std::string> ids;
    std::istringstream lines(balancerLog);
    const std::regex prefix("\\{[0-9]+ [0-9]+ [A-Z]+ (\\S+)\\} ");
    const std::regex wanted(pattern);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, wanted) && std::regex_search(line, m, prefix))
            ids.insert(m[1]);
    }
    std::map<std::string, std::string> out;
    for (const auto& [path, id] : calls.callId)
        if (ids.count(id))
            out[path] = calls.answeredBy.at(path);
    return out;
}

// The balancer's log line, in its failure handling, for a recorder's URI (a regex).
std::string failedLine(const char* address, bool tls, const std::string& what)
{
    return std::string("quenda sip:") + address + ":" + std::to_string(tls ? kQuendaSips : kQuendaSip) +
           (tls ? ";transport=tls " : ";transport=tcp ") + what;
}

// Recorders the balancer still counts as taking calls, since it probes them only every
// kNoProbeSeconds, refuse the call it sends them; the call goes on to another recorder over
// TCP and over TLS, and the caller never sees the refusal. First a 503: a recorder whose
// encoder never gets going (its ffmpeg reads its input but never writes its file, as one hung
// on its output does) refuses new calls with 503 once the first call's writer has waited
// past its bound, for as long as that call lasts. Then a refused connection: a recorder
// killed with SIGKILL.
TEST_F(QuendaBalancer, RefusalsOfARecorderCountedActiveGoOnToAnother)
{
    if (ranInNetns())
        return;
    writeFile(recorderDirs[0]->file("stalled_ffmpeg"), "#!/bin/sh\nexec cat <&3 >/dev/null\n");
    // Replaced in the recorder's own overlay of the root only.
    startRecorder(0, "chmod 755 stalled_ffmpeg && rm -f /usr/bin/ffmpeg && cp stalled_ffmpeg /usr/bin/ffmpeg");
    startRecorder(1);
    startRecorder(2);
    startBalancer(kNoProbeSeconds);
    ASSERT_TRUE(waitFor([&] { return allActive(); }, 20000ms)) << readFile(dir.file("ds.txt"));

    // A call placed on the first recorder directly: its writer never starts writing, and
    // once it has waited past the bound the recorder refuses new calls. Its own OPTIONS
    // answer says so; the balancer does not ask.
    const std::vector<std::string> stalled = paths(700, 1);
    std::thread stalledCaller([&] { placeCalls("stalled", stalled, false, 120, 0, kRecorders[0], kQuendaSip); });
    ASSERT_TRUE(waitFor([&] { return callLog("stalled").answeredBy.size() == 1; }, 30000ms))
        << sippLog(dir, "stalled");
    ASSERT_TRUE(probeAnswers(dir, kQuendaSip, "503", kRecorders[0])) << recorders[0]->output();
    ASSERT_TRUE(allActive()) << readFile(dir.file("ds.txt"));

    // Three calls in a row over each transport: round-robin sends one of them to each
    // recorder it counts as active, the refusing one included, before a refusal takes it
    // out of rotation. Every call is answered by another, and that very call was refused
    // by the first recorder before.
    auto placeAll = [&](const char* tag, int first, bool tls) {
        const std::vector<std::string> calls = paths(first, 3);
        EXPECT_EQ(placeCalls(tag, calls, tls, 4), 0) << sippLog(dir, tag) << readFile(dir.file("kamailio.txt"));
        // Nothing of a refusal reached the caller.
        const std::string messages = readFile(dir.file(std::string(tag) + ".messages"));
        EXPECT_EQ(messages.find("SIP/2.0 5"), std::string::npos) << tag;
        EXPECT_EQ(messages.find("SIP/2.0 4"), std::string::npos) << tag;
        expectWhole(tag, calls);
        return callLog(tag);
    };
    size_t balancerLogBefore = readFile(dir.file("kamailio.txt")).size();
    const CallLog refusedTcp = placeAll("refusedtcp", 710, false);
    const CallLog refusedTls = placeAll("refusedtls", 720, true);
    std::string balancerLog = readFile(dir.file("kamailio.txt")).substr(balancerLogBefore);
    for (const auto& [log, tls] : {std::pair<const CallLog&, bool>{refusedTcp, false}, {refusedTls, true}}) {
        EXPECT_EQ(perRecorder(log).count(kRecorders[0]), 0u) << tls;
        const auto retried = callsLogged(log, balancerLog, failedLine(kRecorders[0], tls, "failed the call \\(503\\)"));
        EXPECT_EQ(retried.size(), 1u) << "TLS " << tls << "\n" << balancerLog;
        for (const auto& [path, by] : retried)
            EXPECT_NE(by, kRecorders[0]) << path;
    }
    // Refusing still: the refusals above were not a passing state. It refused the INVITEs it
    // was sent as overload, with 503, before its call manager saw them.
    EXPECT_EQ(probe(dir, kQuendaSip, kRecorders[0]), "503") << recorders[0]->output();
    EXPECT_TRUE(recorders[0]->waitForOutput("new calls with 503", 5000ms)) << recorders[0]->output();
    EXPECT_EQ(recorders[0]->count("newIncomingCall"), 1u) << recorders[0]->output();
    // A 503 takes a recorder out of rotation until its OPTIONS are answered 200 again.
    for (int set = 1; set <= 2; set++)
        EXPECT_EQ(dispatcherState(set, kRecorders[0]), "I") << readFile(dir.file("ds.txt"));

    // The second recorder killed: its connections are refused, and the balancer still counts
    // it as active. The call sent there goes on to the third.
    recorders[1]->signal(SIGKILL);
    recorders[1]->waitExit(10000ms);
    recorders[1].reset();
    for (int set = 1; set <= 2; set++)
        ASSERT_EQ(dispatcherState(set, kRecorders[1]), "A") << readFile(dir.file("ds.txt"));
    balancerLogBefore = readFile(dir.file("kamailio.txt")).size();
    const CallLog deadTcp = placeAll("deadtcp", 730, false);
    const CallLog deadTls = placeAll("deadtls", 740, true);
    balancerLog = readFile(dir.file("kamailio.txt")).substr(balancerLogBefore);
    for (const auto& [log, tls] : {std::pair<const CallLog&, bool>{deadTcp, false}, {deadTls, true}}) {
        const auto count = perRecorder(log);
        EXPECT_EQ(count.size(), 1u) << tls;
        EXPECT_EQ(count.count(kRecorders[2]), 1u) << tls;
        // Refused at connection: the send fails at once, or its branch fails unanswered.
        const auto retried =
            callsLogged(log, balancerLog, failedLine(kRecorders[1], tls, "(unreachable|failed the call)"));
        EXPECT_EQ(retried.size(), 1u) << "TLS " << tls << "\n" << balancerLog;
    }
    for (int set = 1; set <= 2; set++)
        EXPECT_EQ(dispatcherState(set, kRecorders[1]), "I") << readFile(dir.file("ds.txt"));

    recorders[0]->signal(SIGTERM);
    EXPECT_EQ(recorders[0]->waitExit(30000ms), 0) << recorders[0]->output();
    stalledCaller.join();
}

}  // namespace
