// quenda's own threads run ahead of its ffmpeg children: on two cores that
// processes at the children's start priority keep busy, a call's
// configuration requests (SRTCP to the conference server) still come
// 500 ms apart, and the threads and children run at the niceness meant for
// them (read from /proc): the endpoint's threads a few steps above the
// priority it was started with, a child still starting at it, a child that
// writes (all its threads) ten below it.
#include "apps/quenda/build/tests/quenda_process.h"
#include "machine_load.h"
#include "quenda_children.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quenda_test;
using namespace std::chrono_literals;

const std::string kTemp = "/spaces/0f8fad5b-d9cb-469f-a165-70867728950e/20240101120000+0000.temp";
constexpr int kBusy = 16;
constexpr long kRetryMs = 500;
// How far a request may come from its 500 ms.
constexpr long kRetrySlackMs = 100;

// Processes spinning on cores 0 and 1 at the test's own priority (the one
// quenda is started with, its children's at their start).
class BusyLoops
{
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(0, &set);
                CPU_SET(1, &set);
                sched_setaffinity(0, sizeof(set), &set);
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            }
            m_pids.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : m_pids)
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
    }

private:
    std::vector<pid_t> m_pids;
};

class EndpointPriorityProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/dev/shm/quenda-priority-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        recordings = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(recordings); }

    ScratchDir dir;
    std::string recordings;
    QuendaProcess quenda{dir};
};

struct Packet
{
    long ms;
    size_t length;
};

}  // namespace

TEST_F(EndpointPriorityProgram, ConfigurationRequestsKeepTheirIntervalBesideBusyChildren)
{
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // The conference server's RTCP port; its RTP port is one below.
    const int rtcp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(0, bind(rtcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, getsockname(rtcp, reinterpret_cast<sockaddr*>(&address), &size));
    const int on = 1;
    ASSERT_EQ(0, setsockopt(rtcp, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)));
    const int rtp = ntohs(address.sin_port) - 1;

    const uint16_t sipPort = freePort();
    quenda.start({"/usr/bin/taskset", "-c", "0,1", dummyBinary(), "-recorder", "-resolution", "audio",
                  "-recording-dir", recordings, "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort),
                  "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();

    MachineLoad load;
    std::vector<Packet> packets;
    {
        auto busy = std::make_unique<BusyLoops>(kBusy);
        std::this_thread::sleep_for(300ms);
        int status = -1;
        std::thread caller([&] {
            status = sipp(dir,
                          "-sf " + scenario("configuration_request_call.xml") + " -set rtp " + std::to_string(rtp) +
                              " -m 1",
                          sipPort, "127.0.0.1", "sipp", 30000);
        });
        const auto start = std::chrono::steady_clock::now();
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long startMs = long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        // The requests come in the call's first seconds, beside the busy
        // processes; then they end, and the call's child writes within the
        // call's eight seconds.
        const auto end = start + 8s;
        bool checkedChild = false;
        bool checkedThreads = false;
        while (std::chrono::steady_clock::now() < end) {
            if (!checkedThreads && std::chrono::steady_clock::now() > start + 4s) {
                checkedThreads = true;
                // The endpoint's threads run above the base.
                for (pid_t thread : threadsOf(quenda.pid())) {
                    int nice = 0;
                    std::string name;
                    if (niceOf(thread, &nice, &name))
                        EXPECT_LT(nice, base) << name;
                }
                // A child still starting runs at the base.
                for (pid_t child : childrenOf(quenda.pid())) {
                    int nice = 0;
                    std::string name;
                    if (niceOf(child, &nice, &name) && !std::filesystem::exists(recordings + kTemp))
                        EXPECT_EQ(nice, base) << name;
                }
                busy.reset();
            }
            pollfd wait{rtcp, POLLIN, 0};
            if (poll(&wait, 1, 20) == 1) {
                // The kernel's arrival time: this test may be late to read it.
                char data[2048];
                char control[256];
                iovec part{data, sizeof(data)};
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof(control);
                const ssize_t n = recvmsg(rtcp, &message, 0);
                timespec arrival{};
                for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                        memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
                if (n > 0 && arrival.tv_sec != 0)
                    packets.push_back({long(arrival.tv_sec) * 1000 + arrival.tv_nsec / 1000000 - startMs, size_t(n)});
            }
            // Once the recording writes, its child runs ten below the base.
            if (!checkedChild && std::filesystem::exists(recordings + kTemp)) {
                checkedChild = true;
                // quenda looks at its writers at least once a second.
                // All its threads: an encoder starts its own before it writes.
                for (pid_t child : childrenOf(quenda.pid()))
                    for (pid_t thread : threadsOf(child)) {
                        int nice = 0;
                        std::string name;
                        waitFor([&] { return !niceOf(thread, &nice, &name) || nice == std::min(19, base + 10); },
                                3000ms);
                        if (niceOf(thread, &nice, &name))
                            EXPECT_EQ(nice, std::min(19, base + 10)) << name << " " << child << "/" << thread;
                    }
            }
        }
        caller.join();
        EXPECT_EQ(0, status) << sippLog(dir) << quenda.output();
        EXPECT_TRUE(checkedChild) << "the recording never wrote\n" << quenda.output();
    }
    load.stop();
    close(rtcp);

    std::string seen;
    for (const Packet& p : packets)
        seen += std::to_string(p.ms) + " ms: " + std::to_string(p.length) + " bytes\n";
    printf("%s", seen.c_str());
    // The requests are the packets carrying the configuration request: the
    // longer ones, four of them 500 ms apart before the fallback.
    size_t longest = 0;
    for (const Packet& p : packets)
        longest = std::max(longest, p.length);
    std::vector<long> requests;
    for (const Packet& p : packets)
        if (p.length == longest)
            requests.push_back(p.ms);
    ASSERT_GE(requests.size(), 4u) << seen;
    for (size_t i = 1; i < 4; ++i) {
        const long gap = requests[i] - requests[i - 1];
        EXPECT_NEAR(gap, kRetryMs, kRetrySlackMs) << "request " << i << "\n" << seen << load.describe();
    }
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
