// Shared fixtures: a service on its own thread, recording state objects, child
// processes for the real peers and a throwaway certificate.
#pragma once

#include "cmake/zq_test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "common/network_socket_async/async_server.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_socket.h"

// Passed to posix_spawn below, so each child inherits this process's environment.
extern char** environ;

namespace async_test {

using namespace std::chrono_literals;
using async_network::AsyncSocketPtr;
using async_network::AsyncWebSocketPtr;

// The loop runs on a thread of its own, as both programs run it.
struct ServiceThread
{
    // Declared before the thread member, so the service exists by the time the thread's lambda
    // copies the pointer; reordering these members would run the loop on a null service.
    boost::shared_ptr<async_network::AsyncService> service = async_network::create_async_service(false);
    // The loop starts as soon as the fixture is constructed and runs until stop.
    std::thread thread{[s = service]() { async_network::run(s); }};

    // The order matters: stop makes run return so the join can finish, and shutdown comes only
    // after the loop thread has exited.
    ~ServiceThread()
    {
        async_network::stop(service);
        thread.join();
        async_network::shutdown(service);
    }
};

// Thread-safe log of callback events with waiting.
class Events
{
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_events.push_back(event);
        // Wakes every waiter; each one rechecks its own predicate, so one add can satisfy several
        // waits at once.
        m_cond.notify_all();
    }
    void append_data(const void* data, size_t n)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_data.append(static_cast<const char*>(data), n);
        m_cond.notify_all();
    }
    // The default deadlines allow for a loaded machine; they cost nothing when the event comes.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20000ms)
    {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        // With a predicate, wait_for handles spurious wakeups and returns the predicate's last
        // value: true as soon as it holds, false if it still fails at the deadline.
        return m_cond.wait_for(lock, timeout, pred);
    }
    bool wait_event(const std::string& prefix, std::chrono::milliseconds timeout = 20000ms)
    {
        // Uses has_locked because wait_for already holds the lock while it evaluates the
        // predicate.
        return wait_for([&]() { return has_locked(prefix); }, timeout);
    }
    bool wait_data(size_t n, std::chrono::milliseconds timeout = 20000ms)
    {
        return wait_for([&]() { return m_data.size() >= n; }, timeout);
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_events;
    }
    std::string data()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_data;
    }
    int count(const std::string& prefix)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        int n = 0;
        for (const std::string& e : m_events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    bool has(const std::string& prefix)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return has_locked(prefix);
    }

private:
    bool has_locked(const std::string& prefix)
    {
        for (const std::string& e : m_events)
            if (e.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Recursive: wait predicates call the other accessors.
    std::recursive_mutex m_mutex;
    // condition_variable_any is needed because std::condition_variable only accepts a unique_lock
    // on a plain std::mutex.
    std::condition_variable_any m_cond;
    std::vector<std::string> m_events;
    std::string m_data;
};

// Records every callback as "name:code[:count]" and keeps received bytes.
class RecordingState : public async_network::AsyncSocketState
{
public:
    Events events;
    // Set on accept; the socket presumably holds this state too, which is why CollectingFactory
    // clears this field when it is destroyed.
    AsyncSocketPtr socket;
    bool echo = false;            // write back what is read and read on
    bool keep_reading = false;    // read again after each read
    // Copies of echoed chunks, kept in the state instead of on read_cb's stack; each write is
    // given a pointer into the newest copy.
    std::vector<std::string> echo_buffers;

    void connect_cb(AsyncSocketPtr, int code, const std::string& message) override
    {
        events.add("connect:" + std::to_string(code) + ":" + message);
    }
    void handshake_cb(AsyncSocketPtr s, int code, const std::string& message) override
    {
        events.add("handshake:" + std::to_string(code) + ":" + message);
        // Reading starts only after a successful handshake; a failed one just records its code.
        if (code == 0 && start_read_after_handshake)
            s->read(1);
        if (code == 0 && on_handshake)
            on_handshake(s);
    }
    void accept_cb(AsyncSocketPtr s, int code) override
    {
        socket = s;
        events.add("accept:" + std::to_string(code));
        if (on_accept)
            on_accept(s);
    }
    void read_cb(AsyncSocketPtr s, int code, const void* data, size_t count) override
    {
        // Bytes are appended before the event is added, so a waiter woken by "read:" already sees
        // the data.
        events.append_data(data, count);
        events.add("read:" + std::to_string(code) + ":" + std::to_string(count));
        // A zero-length read echoes nothing but still reads on when echo or keep_reading is set.
        if (code == 0 && echo && count > 0) {
            echo_buffers.emplace_back(static_cast<const char*>(data), count);
            s->write(echo_buffers.back().data(), echo_buffers.back().size());
        }
        if (code == 0 && (echo || keep_reading))
            s->read(1);
    }
    void write_cb(AsyncSocketPtr, int code, size_t count) override
    {
        events.add("write:" + std::to_string(code) + ":" + std::to_string(count));
    }
    void shutdown_cb(AsyncSocketPtr, int code) override { events.add("shutdown:" + std::to_string(code)); }
    void timer_cb(AsyncSocketPtr, int code) override { events.add("timer:" + std::to_string(code)); }
    bool verify_cb(bool preverified, boost::asio::ssl::verify_context&) override
    {
        events.add(std::string("verify:") + (preverified ? "1" : "0"));
        // With verify_answer 0 even a chain that passed the library's checks is rejected, e.g.
        // preverified true gives false; -1 passes preverified through unchanged.
        return verify_answer < 0 ? preverified : verify_answer == 1;
    }
    void websocket_upgrade_cb(AsyncSocketPtr, AsyncWebSocketPtr ws, int code) override
    {
        websocket = ws;
        // ":none" marks an upgrade that gave no WebSocket, e.g. "upgrade:13:none" when the headers
        // were refused.
        events.add("upgrade:" + std::to_string(code) + (ws ? ":ws" : ":none"));
        if (ws && on_upgrade)
            on_upgrade(ws);
    }

    // The hooks run after the event is recorded, so a test that waits on the event knows the hook
    // has at least started.
    std::function<void(AsyncSocketPtr)> on_accept;
    std::function<void(AsyncWebSocketPtr)> on_upgrade;
    std::function<void(AsyncSocketPtr)> on_handshake;
    bool start_read_after_handshake = false;
    int verify_answer = -1; // -1: keep the library's verdict, 0 reject, 1 accept
    AsyncWebSocketPtr websocket;
};

// Hands out the same kind of state for every connection and keeps them.
class CollectingFactory : public async_network::AsyncSocketStateFactory
{
public:
    // Clearing both pointers lets each state and its socket or WebSocket be freed once the test
    // drops its own references.
    ~CollectingFactory() override
    {
        // States and their sockets hold each other: break the cycles.
        for (auto& state : m_states) {
            state->socket.reset();
            state->websocket.reset();
        }
    }

    std::function<void(RecordingState&)> setup;
    bool refuse = false;
    Events created;

    boost::shared_ptr<async_network::AsyncSocketState> create() override
    {
        // A refused connection is still recorded as "create", so tests can wait for the attempt;
        // the empty pointer is what the server receives.
        if (refuse) {
            created.add("create");
            return boost::shared_ptr<async_network::AsyncSocketState>();
        }
        auto state = boost::make_shared<RecordingState>();
        // setup runs before the state is stored or returned, so the flags and hooks are in place
        // before its first callback.
        if (setup)
            setup(*state);
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_states.push_back(state);
        }
        // Added only after the state is stored, so a test woken by "create" finds it with
        // state(i).
        created.add("create");
        return state;
    }
    boost::shared_ptr<RecordingState> state(size_t i)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // An index past the end gives a null pointer, not an exception; tests assert on it.
        return i < m_states.size() ? m_states[i] : nullptr;
    }
    size_t size()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_states.size();
    }

private:
    std::recursive_mutex m_mutex;
    std::vector<boost::shared_ptr<RecordingState>> m_states;
};

inline sockaddr_in v4(const char* address, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

inline sockaddr_in6 v6(const char* address, uint16_t port)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6.sin6_addr);
    return in6;
}

// Lets tests pass a sockaddr_in or sockaddr_in6 to calls that take the generic sockaddr pointer.
inline const sockaddr* sa(const void* p)
{
    return static_cast<const sockaddr*>(p);
}

// A free loopback port, not handed to any other test process.
inline uint16_t free_port()
{
    return ZqTestPorts::freePort();
}

// A child process killed and reaped when the object goes.
class Child
{
public:
    // quiet: output to /dev/null; out: standard output and error to that file.
    explicit Child(const std::vector<std::string>& argv, bool quiet = true, const std::string& out = "")
    {
        // The pointers refer into argv's strings, so argv must outlive the spawn; the terminating
        // null pointer that follows is required by posix_spawn.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input always comes from /dev/null, so a child never reads the test's own input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!out.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // After file descriptor 1 is opened on the file, dup2 points 2 at it, so errors and
            // output land in one file in order.
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else if (quiet) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // posix_spawn does no PATH search, so argv[0] must be a full path; on failure the pid is
        // set to -1, which makes kill_now and wait_exit do nothing.
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { kill_now(); }
    void kill_now()
    {
        // The pid guard stops a second kill or wait after the child has been reaped; waitpid reaps
        // it so no zombie is left.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // Exit status, or -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds timeout = 30000ms)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG polls without blocking; polling every 10 ms lets the deadline be checked.
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                // A child killed by a signal gives 128 plus its number, e.g. SIGKILL (9) gives
                // 137, as a shell reports it.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // -1 also comes back at once when the child was never spawned or has already been reaped.
        return -1;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Waits until something listens on 127.0.0.1:port.
inline bool wait_listening(uint16_t port, std::chrono::milliseconds timeout = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // A new socket on each attempt; a successful probe is a real connection that the listener
        // accepts and then sees closed.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = v4("127.0.0.1", port);
        bool ok = ::connect(fd, sa(&in), sizeof(in)) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A temporary directory removed at the end.
class TempDir
{
public:
    TempDir()
    {
        // The pattern must be a writable array because mkdtemp replaces the XXXXXX in place.
        char pattern[] = "/tmp/zq_async_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    // Removes the directory and everything in it through the shell.
    ~TempDir() { std::system(("rm -rf " + m_path).c_str()); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A throwaway EC certificate for 127.0.0.1 / localhost, made once per test binary.
struct TestCertificate
{
    std::string dir;
    std::string cert;
    std::string key;
    bool ok = false;

    static const TestCertificate& get()
    {
        // A function-local static is made once, on the first get; later calls reuse it even when
        // ok is false, so a failed openssl run is not retried.
        static TestCertificate instance = make();
        return instance;
    }

private:
    static TestCertificate make()
    {
        // Static, so the files stay for every test in the binary and are removed only at program
        // exit.
        static TempDir tmp;
        TestCertificate c;
        c.dir = tmp.path();
        c.cert = tmp.file("cert.pem");
        c.key = tmp.file("key.pem");
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                          c.key + " -out " + c.cert + " >/dev/null 2>&1";
        // ok is true only when openssl exits with status 0; fixtures check it before using the
        // files.
        c.ok = std::system(cmd.c_str()) == 0;
        return c;
    }
};

inline std::string read_text_file(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    // Reads in 4096-byte blocks until fread returns 0; a file that cannot be opened gives an empty
    // string.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Waits until the file holds the text.
inline bool wait_file_contains(const std::string& path, const std::string& text,
                               std::chrono::milliseconds timeout = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (read_text_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Runs fn on the loop thread after every step posted before it and returns
// its answer; false when the loop does not get to it in time.
inline bool on_loop(const boost::shared_ptr<async_network::AsyncService>& service, const std::function<bool()>& fn,
                    std::chrono::milliseconds timeout = 20000ms)
{
    // Shared so the posted step keeps the answer alive even if the caller has timed out and
    // returned.
    auto answer = std::make_shared<std::pair<Events, bool>>();
    async_network::post(service, [answer, fn]() {
        answer->second = fn();
        answer->first.add("done");
    });
    // The answer is written before "done" is added under the Events lock, so it is visible here
    // once the wait succeeds; a timeout and a false answer both give false.
    return answer->first.wait_event("done", timeout) && answer->second;
}

// Polls check on the loop thread until it holds; false at the deadline.
inline bool on_loop_until(const boost::shared_ptr<async_network::AsyncService>& service,
                          const std::function<bool()>& check, std::chrono::milliseconds timeout = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Each attempt may wait the full timeout, so a stalled loop can hold this past the overall
        // deadline.
        if (on_loop(service, check, timeout))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs a blocking client step on a thread of its own and joins it at the end.
class Background
{
public:
    // The thread starts at construction.
    explicit Background(std::function<void()> fn) : m_thread(std::move(fn)) {}
    // Joining on destruction means a test that ends early still waits for the client step to
    // finish.
    ~Background() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

} // namespace async_test
