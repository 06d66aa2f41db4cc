/*
 * Test peers and helpers for the DNS resolver, all on loopback. DnsmasqServer forks a dnsmasq with
 * the test's records on a free port and returns once it accepts TCP connections. SwallowSocket
 * binds a UDP port that takes queries and never replies, so lookups sent there can only end by
 * time-out. Either peer's forwarder() string goes to makeResolver, which wraps
 * AsyncDnsResolver::Create in a unique_ptr that calls Destroy. RecordingClient is passed to
 * lookups: it stores every callback under one mutex and lets a test block until a completion or
 * time-out. The tests call dnsTestEnvironment before creating a resolver.
 */
#pragma once

// Test peers on loopback: a dnsmasq started by the test with the records it
// needs, and a UDP socket that takes queries and never answers.

#include "cmake/zq_test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_resolver/dns_resolver.h"
#include "common/logging/logging_interface.h"
#include "common/logging/tests/capture_logger.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"

// Sets up the multithreaded runtime only while there is no runtime allocator yet, so suites that
// each call this do not set it up twice; the allocator is the one makeResolver hands to Create.
inline void dnsTestEnvironment()
{
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    zq_timer_init();
}

struct ResolverDestroy
{
    // Destroy rather than delete, because Create takes the resolver's memory from the allocator it
    // was given.
    void operator()(Dns::AsyncDnsResolver* resolver) const { resolver->Destroy(); }
};
using ResolverPtr = std::unique_ptr<Dns::AsyncDnsResolver, ResolverDestroy>;

// A resolver on the runtime allocator, its error messages to logger.
inline ResolverPtr makeResolver(const std::string& forwarder, LoggingInterface* logger = nullptr)
{
    // Create returns null for a forwarder it refuses or when allocation fails; a unique_ptr
    // holding null never calls its deleter, so a failed make is safe to let go out of scope.
    return ResolverPtr(Dns::AsyncDnsResolver::Create(zq_environment_memory_allocator, logger, forwarder.c_str()));
}

// A UDP socket on 127.0.0.1 that receives and never answers.
class SwallowSocket
{
public:
    // The address's port is left at zero, so bind lets the kernel choose a free port; getsockname
    // reads the chosen port back.
    SwallowSocket()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SwallowSocket() { close(m_fd); }
    uint16_t port() const { return m_port; }
    // The "address@port" form, which makeResolver passes on to Create as the forwarder.
    std::string forwarder() const { return "127.0.0.1@" + std::to_string(m_port); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A free loopback port for both UDP and TCP, not handed to any other test process.
inline uint16_t freeLoopbackPort()
{
    // Taken from the shared test port pool so that parallel test processes do not pick the same
    // port.
    return ZqTestPorts::freePort();
}

class DnsmasqServer
{
public:
    // records: dnsmasq options such as "--host-record=a.test,10.0.0.1".
    bool start(const std::vector<std::string>& records)
    {
        // Up to five tries, each on a fresh port: if dnsmasq exits or is not reachable in time, it
        // is stopped and started again elsewhere.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freeLoopbackPort();
            // --no-daemon keeps dnsmasq as the forked child so that m_pid can signal and reap it;
            // the resolv, hosts and conf-file options keep the machine's own configuration out;
            // --local=/example/ makes names under example answerable only from the given records.
            std::vector<std::string> args = {"dnsmasq",
                                             "--no-daemon",
                                             "--port=" + std::to_string(m_port),
                                             "--listen-address=127.0.0.1",
                                             "--bind-interfaces",
                                             "--no-resolv",
                                             "--no-hosts",
                                             "--conf-file=/dev/null",
                                             "--pid-file=",
                                             "--cache-size=0",
                                             "--local=/example/"};
            // As root it would switch to a user that may not exist here.
            if (geteuid() == 0)
                args.push_back("--user=root");
            args.insert(args.end(), records.begin(), records.end());
            // argv points into the strings in args, so args must stay alive and unchanged until
            // execv, which it does in both parent and child.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            m_pid = fork();
            if (m_pid == 0) {
                // In the child, dnsmasq's stdout and stderr go to /dev/null; if execv fails the
                // child exits with 127, which waitReady sees as an early exit.
                int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                execv("/usr/sbin/dnsmasq", argv.data());
                _exit(127);
            }
            if (waitReady())
                return true;
            stop();
        }
        return false;
    }
    ~DnsmasqServer() { stop(); }
    void stop()
    {
        // SIGTERM followed by waitpid reaps the child; resetting m_pid to -1 makes a second stop,
        // such as the one in the destructor, do nothing.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    uint16_t port() const { return m_port; }
    std::string forwarder() const { return "127.0.0.1@" + std::to_string(m_port); }

private:
    // Polls up to 500 times with 10 ms sleeps, roughly 5 seconds. A child that has already exited
    // gives false at once, and m_pid is cleared so stop does not signal a reaped pid. Readiness is
    // a successful TCP connect to the port, since dnsmasq listens on TCP as well as UDP.
    bool waitReady()
    {
        for (int i = 0; i < 500; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_port);
            bool up = connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            close(tcp);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// Records every callback; wait() returns once the lookup has ended.
class RecordingClient : public Dns::DnsClient
{
public:
    // Every result callback appends under m_mutex; tests read the public vectors directly after
    // wait has returned.
    void result(const char* value, size_t length) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        texts.emplace_back(value, length);
    }
    void result(const Dns::SrvResult* srv) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        srvs.push_back(*srv);
    }
    void result(const IpAddress* address) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        addresses.push_back(ipAddressToStdString(address));
    }
    void lookupComplete() override { end(completions); }
    void timeout() override { end(timeouts); }

    // False when nothing ended within ms.
    bool wait(int ms)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_ended.wait_for(guard, std::chrono::milliseconds(ms), [&] { return completions + timeouts > 0; });
    }
    int ends()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return completions + timeouts;
    }

    std::vector<std::string> texts;
    std::vector<Dns::SrvResult> srvs;
    std::vector<std::string> addresses;
    int completions = 0;
    int timeouts = 0;

private:
    // Counts the end and wakes waiters while holding the mutex, so a waiter always sees the
    // updated counter.
    void end(int& counter)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++counter;
        m_ended.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_ended;
};
