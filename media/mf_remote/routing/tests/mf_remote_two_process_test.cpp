// A master (mode 1) and a slave (mode 2) as two processes on loopback, in
// both channel layouts: the slave's Register reaches the master, the master
// drives the slave's framework (a ping answered with its sequence number; an
// object created there echoes a control text with its attachment and a data
// post), and killing the slave reports its death with its framework handle.
//
// The test runs this binary twice more, as the master and the slave roles
// below; each role does nothing unless its environment names it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/mf_remote/routing/mf_remote_transport.h"

#include "cmake/zq_test_ports.h"
#include "media/mf_remote/routing/tests/mf_remote_test_certs.h"

// The parent's environment. It is copied into each role's environment and handed unchanged to the
// capture process.
extern char** environ;

namespace {

// The slave's host id. The master expects it in bits 8 to 15 of the slave's framework handle, and
// the frame reader expects it as the sender byte of every frame the slave sends.
constexpr uint8_t kSlaveHost = 5;

// Guards g_statuses, which the library's status callback fills while the master's polling lambdas
// read it.
std::mutex g_lock;
std::vector<std::pair<mf_handle_t, std::string>> g_statuses;
// Framework handle reported by the death callback. 0 stands for no death yet, so the master's wait
// relies on a real handle never being 0.
std::atomic<mf_handle_t> g_dead{0};

// Keeps every status, from any framework, as a handle and a text. The master scans the whole list
// each time, so no status is consumed or lost.
void on_status(mf_handle_t framework, mf_object_handle_t, mf_status_t, const char* text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses.emplace_back(framework, text);
}
// Data callbacks are ignored; the master only checks what the slave's echo object reports as
// statuses.
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

template <typename F>
bool wait_for(F condition, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The slave's object type: every message and data block comes back as an
// information status, so the master sees exactly what arrived.
void echo_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length, mf_data_block_t* block)
{
    // A missing block gives an empty attachment. The master sends text "hello 5" with attachment
    // "xyz", so this reports "echo message hello 5|xyz|7"; 7 is the text's length, not the
    // attachment's.
    std::string attachment = block != nullptr ? std::string(reinterpret_cast<char*>(block->data), block->length) : "";
    mf_infof(ctx, object->handle, "echo message %s|%s|%u", std::string(text, length).c_str(), attachment.c_str(),
             length);
}
// Reports the block's bytes as text: the master's four-byte post "data" comes back as "echo data
// data".
bool echo_data(mf_global_context* ctx, mf_object_t* object, mf_data_block_t* block)
{
    mf_infof(ctx, object->handle, "echo data %s",
             std::string(reinterpret_cast<char*>(block->data), block->length).c_str());
    return false;
}
// Built once from a zero-initialised table, so every entry not set here stays zero. "remote_echo"
// is the name the master's create command uses.
const mf_object_call_table_t kEchoType = [] {
    mf_object_call_table_t t{};
    t.name = "remote_echo";
    t.priority = 5;
    t.media_type = 1;
    t.process_message = echo_message;
    t.process_data = echo_data;
    return t;
}();

// Both roles run the same start-up, in this order: environment, allocator provider, a basic
// allocator, multithreading on that allocator, the framework, then the echo type. The slave must
// register that type before the master's create command arrives.
MemoryAllocator* set_up_runtime()
{
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* m = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(m, true);
    mf_load();
    mf_register_object(&kEchoType);
    return m;
}

mf_remote_config_t role_config(MemoryAllocator* allocator, uint32_t host)
{
    static std::string address;
    address = std::string("127.0.0.1:") + getenv("MF_TEST_PORT");
    mf_remote_config_t config = {};
    config.allocator = allocator;
    config.status_callback = on_status;
    config.data_callback = on_data;
    // Host 0 is the master; any other id makes a slave.
    config.name = host == 0 ? "master" : "slave";
    config.host_id = host;
    config.media_address = address.c_str();
    config.data_threads = 1;
    config.quick_exit = true;
    config.multiplexed = std::string(getenv("MF_TEST_MULTIPLEXED")) == "1";
    // Secure channels, with the certificate files named in the options.
    const char* options = getenv("MF_TEST_OPTIONS");
    // The driver always sets MF_TEST_OPTIONS, empty for the plain runs, so only a non-empty value
    // switches secure channels on.
    if (options != nullptr && options[0] != '\0') {
        config.options = options;
        config.secure = true;
    }
    return config;
}

bool role_is(const char* role)
{
    const char* r = getenv("MF_TEST_ROLE");
    // An unset variable matches no role, so a plain run of this binary skips both role tests.
    return r != nullptr && strcmp(r, role) == 0;
}

TEST(MfRemoteRole, Master)
{
    if (!role_is("master"))
        GTEST_SKIP() << "run by MfRemoteTwoProcesses";
    MemoryAllocator* allocator = set_up_runtime();
    // Installed before init, so a death reported at any time after start-up is recorded.
    mf_remote_set_death_callback([](mf_handle_t framework) { g_dead.store(framework); });
    mf_remote_config_t config = role_config(allocator, 0);
    mf_remote_init(MF_REMOTE_MODE_MASTER, &config, nullptr);
    // The driver starts the slave only after this line. Standard output is a pipe and so buffered,
    // which is why each marker line is flushed at once.
    printf("LISTENING\n");
    fflush(stdout);

    mf_handle_t slave = 0;
    // The framework of a status whose text starts with "Register\n" is taken as the slave; rfind
    // at position 0 is a prefix test.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto& s : g_statuses)
            if (s.second.rfind("Register\n", 0) == 0)
                slave = s.first;
        return slave != 0;
    }));
    // The host id sits in bits 8 to 15 of the handle, and the library's lookup by host id must
    // give the same handle.
    EXPECT_EQ((slave >> 8) & 0xFF, kSlaveHost);
    EXPECT_EQ(mf_remote_host_handle(kSlaveHost), slave);

    // The response must come from the slave's framework and start with the sequence number sent,
    // 4711.
    mf_remote_controlf(slave, 0, "ping\nsequence_number %u", 4711u);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto& s : g_statuses)
            if (s.first == slave && s.second.find("PingResponse\nSequenceNumber 4711\n") == 0)
                return true;
        return false;
    }));
    // A control text with an attachment and a data post reach an object
    // created there, byte for byte.
    mf_remote_controlf(slave, 0, "create remote_echo\nhandle %L64u", uint64_t(70000));
    const uint8_t attachment[] = {'x', 'y', 'z'};
    // Waits the given seconds for a status from the slave whose text equals the expected one
    // exactly.
    auto echoed = [&](const std::string& text, int seconds) {
        return wait_for(
            [&] {
            std::lock_guard<std::mutex> lock(g_lock);
            for (auto& s : g_statuses)
                if (s.first == slave && s.second == text)
                    return true;
            return false;
            },
            seconds);
    };
    // The object may still be on its way: repeat until it answers.
    ASSERT_TRUE(wait_for([&] {
        // Each attempt sends the message again and waits one second, up to the outer 60 seconds.
        // Repeated echoes do no harm, since only the presence of the text is checked.
        mf_remote_controlf(slave, 70000, attachment, 3, "hello %d", 5);
        return echoed("echo message hello 5|xyz|7", 1);
    }));
    const uint8_t bytes[] = {'d', 'a', 't', 'a'};
    // Sent only after the message echoed, so the object exists by now.
    mf_remote_data(slave, 70000, bytes, 4, false);
    EXPECT_TRUE(echoed("echo data data", 60));

    char stats[4096];
    // The returned count bounds the text that is searched; the statistics must name RxPackets.
    uint32_t n = mf_remote_buffer_stats(nullptr, stats, sizeof(stats), 0);
    EXPECT_NE(std::string(stats, n).find("RxPackets"), std::string::npos);

    // The driver kills the slave on this line. The death callback must then report the very handle
    // that registered.
    printf("KILL_SLAVE\n");
    fflush(stdout);
    ASSERT_TRUE(wait_for([&] { return g_dead.load() != 0; }));
    EXPECT_EQ(g_dead.load(), slave);
    printf("MASTER_DONE\n");
    fflush(stdout);
}

TEST(MfRemoteRole, Slave)
{
    if (!role_is("slave"))
        GTEST_SKIP() << "run by MfRemoteTwoProcesses";
    MemoryAllocator* allocator = set_up_runtime();
    mf_remote_config_t config = role_config(allocator, kSlaveHost);
    // handle >> 8 must equal 0xBEEF05: host 5 in bits 8 to 15 and 0xBEEF above them. The low byte
    // is not checked.
    const mf_handle_t handle = mf_remote_init(MF_REMOTE_MODE_SLAVE, &config, nullptr);
    EXPECT_EQ(handle >> 8, (0xBEEFu << 8) | kSlaveHost);
    // Serves until the test kills it.
    for (;;)
        sleep(1);
}

// ---- the driver ----

// A port and the one above it for the two listeners; the one above those is the
// capture's end marker, and no other test process is handed any of the three.
uint16_t free_port_pair()
{
    // Only the first port is used. The second call's result is dropped; the call serves just to
    // claim another port.
    const uint16_t port = ZqTestPorts::freePort();
    ZqTestPorts::freePort();
    return port;
}

// One copy of this binary running one role, with its standard output read from a non-blocking
// pipe; seen collects everything read so far.
struct Child
{
    pid_t pid = -1;
    int out = -1;  // its standard output
    std::string seen;

    bool start(const char* role, uint16_t port, bool multiplexed, const std::string& options = "")
    {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end, and the child does not keep
        // the read end.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> env_text;
        // The child inherits the whole environment, with the four test variables appended after
        // the parent's entries.
        for (char** e = environ; *e != nullptr; ++e)
            env_text.emplace_back(*e);
        env_text.push_back(std::string("MF_TEST_ROLE=") + role);
        env_text.push_back("MF_TEST_PORT=" + std::to_string(port));
        env_text.push_back(std::string("MF_TEST_MULTIPLEXED=") + (multiplexed ? "1" : "0"));
        env_text.push_back("MF_TEST_OPTIONS=" + options);
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        // "master" selects MfRemoteRole.Master; any other role selects MfRemoteRole.Slave.
        std::string filter = std::string("--gtest_filter=MfRemoteRole.") + (strcmp(role, "master") == 0 ? "Master" : "Slave");
        // Relaunches this same binary. argv needs non-const strings, hence the local array.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter.data(), nullptr};
        int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        // Closed in the parent, so only the child holds the write end.
        close(pipe_fds[1]);
        out = pipe_fds[0];
        // Non-blocking, so wait_line's read loop stops when the pipe is empty instead of blocking.
        fcntl(out, F_SETFL, O_NONBLOCK);
        return rc == 0;
    }
    bool wait_line(const std::string& line, int seconds = 120)
    {
        // Appends whatever is readable, then looks for the line plus a newline anywhere in seen.
        // Calling it with 0 seconds and an empty or unused line just drains pending output into
        // seen.
        return wait_for(
            [&] {
                char buffer[4096];
                ssize_t n;
                while ((n = read(out, buffer, sizeof(buffer))) > 0)
                    seen.append(buffer, size_t(n));
                return seen.find(line + "\n") != std::string::npos;
            },
            seconds);
    }
    int wait_exit(int seconds = 120)
    {
        int status = -1;
        // Returns the raw wait status, or -1 if the child has not exited in time. Once the child
        // is reaped here, the destructor's waitpid fails instead of returning 0, so the destructor
        // kills nothing.
        wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        return status;
    }
    ~Child()
    {
        // Only a child that is still running is killed and then reaped; one that already exited is
        // reaped by the WNOHANG call itself.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

// ---- the capture and its reader ----

// Reassembles each direction of each TCP stream from the capture and walks
// its frames: magic, length = 1 + payload, the sending host, and a length-1
// identification frame first from the connecting slave. Only the slave's
// last frame may be cut off (it is killed).
const char kFrameReader[] = R"PY(
import subprocess, sys
pcap, port, slave = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp", "-o", "tcp.relative_sequence_numbers:TRUE", "-T", "fields",
                      "-E", "separator=;", "-e", "tcp.stream", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.seq",
                      "-e", "tcp.payload"], capture_output=True, text=True, check=True).stdout
streams = {}
for line in out.splitlines():
    stream, src, dst, seq, payload = (line.split(";") + ["", "", "", "", ""])[:5]
    if port + 2 in (int(src), int(dst)):
        continue
    key = (int(stream), int(src))
    data = bytes.fromhex(payload.replace(":", ""))
    s = streams.setdefault(key, bytearray())
    offset = int(seq) - 1 if int(seq) > 0 else 0
    if data and offset >= len(s):
        if offset != len(s):
            sys.exit("gap in stream %s" % (key,))
        s += data
frames = 0
for (stream, src), s in sorted(streams.items()):
    if not s:
        continue
    sender = 0 if src in (port, port + 1) else slave
    at = 0
    first = True
    while at < len(s):
        if len(s) - at < 9:
            break
        if s[at:at + 4] != bytes([0x01, 0x56, 0x34, 0x12]):
            sys.exit("stream %d from %d: bad magic at %d" % (stream, src, at))
        length = int.from_bytes(s[at + 4:at + 8], "little")
        if length < 1 or length > 0xFFFF7:
            sys.exit("stream %d from %d: bad length %d at %d" % (stream, src, length, at))
        if s[at + 8] != sender:
            sys.exit("stream %d from %d: sender %d, expected %d" % (stream, src, s[at + 8], sender))
        if first and sender == slave and length != 1:
            sys.exit("stream %d from %d: first frame of length %d" % (stream, src, length))
        if at + 8 + length > len(s):
            break
        first = False
        at += 8 + length
        frames += 1
    if first and sender == slave:
        sys.exit("stream %d from %d: no identification frame" % (stream, src))
    if at != len(s) and sender != slave:
        sys.exit("stream %d from %d: cut off at %d of %d" % (stream, src, at, len(s)))
print("FRAMES %d STREAMS %d" % (frames, sum(1 for s in streams.values() if s)))
)PY";

// Runs dumpcap on the loopback interface for the test's three ports. marker is the third port, and
// markers is the number of marker connects last counted in the file.
struct Capture
{
    pid_t pid = -1;
    std::string path;
    uint16_t marker = 0;
    unsigned markers = 0;  // marker connects found in the file so far

    bool start(uint16_t port)
    {
        // mkdtemp rewrites the template in place, so it must be a writable array.
        char dir[] = "/tmp/mf_remote_capture_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return false;
        path = std::string(dir) + "/r.pcap";
        // For port 40000 this captures 40000, 40001 and 40002; the reader skips the third port's
        // packets.
        const std::string filter = "tcp port " + std::to_string(port) + " or tcp port " + std::to_string(port + 1) +
                                   " or tcp port " + std::to_string(port + 2);
        // Its messages go to a file: a closed pipe would end it at its next line.
        const std::string log = std::string(dir) + "/dumpcap.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dumpcap's standard error goes to the log file, which the wait below reads.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", path};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid, "dumpcap", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // pid is reset so that stop and the destructor do nothing.
        if (rc != 0) {
            pid = -1;
            return false;
        }
        // Traffic counts only once dumpcap says it captures ...
        const bool ok = wait_for(
            [&] {
                FILE* f = fopen(log.c_str(), "r");
                if (f == nullptr)
                    return false;
                char said[512] = {};
                // Only the first 511 bytes of the log are read, enough for its start-up message.
                const size_t n = fread(said, 1, sizeof(said) - 1, f);
                fclose(f);
                return std::string(said, n).find("Capturing on") != std::string::npos;
            },
            30);
        if (!ok)
            return false;
        // One marker seen in the file proves the capture records traffic end to end before the
        // test goes on.
        marker = uint16_t(port + 2);
        return wait_marker();
    }
    // The capture hands packets on in blocks: a refused connect to a third
    // port, once it is in the file, says everything before it is too.
    bool wait_marker()
    {
        // Succeeds only on a count higher than at the call, so each call needs a new connect that
        // shows up after everything sent before it.
        const unsigned before = markers;
        return wait_for(
            [&] {
                // Nothing listens on the marker port, so the connect is refused, but its SYN still
                // crosses loopback into the capture. Each poll sends one more.
                int probe = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address = {};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(marker);
                connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                close(probe);
                // Counts the SYNs to the marker port in the file as lines from tshark; a failed
                // read counts as 0.
                const std::string command = "tshark -r " + path + " -Y 'tcp.dstport==" + std::to_string(marker) +
                                            " && tcp.flags.syn==1' -T fields -e frame.number 2>/dev/null | wc -l";
                FILE* p = popen(command.c_str(), "r");
                if (p == nullptr)
                    return false;
                unsigned seen = 0;
                if (fscanf(p, "%u", &seen) != 1)
                    seen = 0;
                pclose(p);
                markers = seen;
                return seen > before;
            },
            60);
    }
    void stop()
    {
        if (pid <= 0)
            return;
        // SIGINT lets dumpcap finish the file, and waiting makes sure it has before the reader
        // opens it.
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Removes the capture, the reader script and the log, then the directory. Nothing is removed
    // if the directory was never made.
    ~Capture()
    {
        stop();
        if (path.empty())
            return;
        for (const char* suffix : {"", ".py"})
            unlink((path + suffix).c_str());
        const std::string dir = path.substr(0, path.rfind('/'));
        unlink((dir + "/dumpcap.log").c_str());
        rmdir(dir.c_str());
    }
};

// Runs the reader on the capture; its output, with the exit status last.
std::string read_frames(const Capture& capture, uint16_t port)
{
    // The script sits next to the capture, so the capture's destructor removes it too.
    const std::string script = capture.path + ".py";
    FILE* f = fopen(script.c_str(), "w");
    if (f == nullptr)
        return "no script";
    fputs(kFrameReader, f);
    fclose(f);
    // The reader gets the capture, the first port and the slave's host id. Standard error is
    // merged so its exit messages show. A good run ends, for instance, "FRAMES 12 STREAMS 3\nEXIT
    // 0".
    const std::string command = "/usr/bin/python3 " + script + " " + capture.path + " " + std::to_string(port) +
                                " " + std::to_string(kSlaveHost) + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "no reader";
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p) != nullptr)
        out += buffer;
    const int status = pclose(p);
    // -1 when python did not exit normally.
    return out + "EXIT " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The parameter chooses the channel layout: true for multiplexed.
class MfRemoteTwoProcesses : public ::testing::TestWithParam<bool>
{};

TEST_P(MfRemoteTwoProcesses, MasterDrivesTheSlaveAndHearsOfItsDeath)
{
    // The capture is live before the master starts, so every connection is recorded from its first
    // packet. The slave starts only once the master listens.
    const uint16_t port = free_port_pair();
    ASSERT_NE(port, 0);
    Capture capture;
    ASSERT_TRUE(capture.start(port)) << "dumpcap did not start capturing on lo";
    Child master;
    ASSERT_TRUE(master.start("master", port, GetParam()));
    ASSERT_TRUE(master.wait_line("LISTENING")) << master.seen;
    Child slave;
    ASSERT_TRUE(slave.start("slave", port, GetParam()));
    // On failure the slave's pending output is drained first; the comma makes the message print
    // slave.seen after that drain.
    ASSERT_TRUE(master.wait_line("KILL_SLAVE")) << master.seen << "\nslave:\n" << (slave.wait_line("", 0), slave.seen);
    kill(slave.pid, SIGKILL);
    ASSERT_TRUE(master.wait_line("MASTER_DONE")) << master.seen;
    int status = master.wait_exit();
    // Drains the master's last output so the checks below see all of it.
    master.wait_line("zzz", 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << master.seen;
    EXPECT_NE(master.seen.find(GetParam() ? "started with multiplexed data and control channels"
                                          : "started with separate data and control channels"),
              std::string::npos);
    EXPECT_NE(master.seen.find("accepted connection from 127.0.0.1:"), std::string::npos);
    // A new marker after all traffic means the file holds every earlier packet before the capture
    // stops.
    ASSERT_TRUE(capture.wait_marker()) << "the capture did not catch up";
    capture.stop();
    const std::string frames = read_frames(capture, port);
    EXPECT_NE(frames.find("EXIT 0"), std::string::npos) << frames;
    // Both directions of the control channel, and in the separate layout the
    // slave's identification on the data channel as well.
    unsigned count = 0, streams = 0;
    EXPECT_EQ(sscanf(frames.c_str(), "FRAMES %u STREAMS %u", &count, &streams), 2) << frames;
    // A multiplexed run needs at least the two directions of one connection; the separate layout
    // adds the slave's data connection.
    EXPECT_GE(streams, GetParam() ? 2u : 3u) << frames;
    // More frames than streams, so at least one stream carries more than one frame.
    EXPECT_GT(count, streams) << frames;
}

// The same over secure channels, both of the separate layout: the set-up
// takes the certificate files from the options.
TEST(MfRemoteTwoProcessesSecure, MasterDrivesTheSlaveOverTls)
{
    // One authority "a" signs both the master's and the slave's certificates, and each role gets
    // its own options.
    mf_remote_test::TestCertificates certs;
    ASSERT_TRUE(certs.make_authority("a") && certs.make("master", "a") && certs.make("slave", "a"));
    const uint16_t port = free_port_pair();
    ASSERT_NE(port, 0);
    Child master;
    // Non-empty options turn secure channels on in the role; this test runs no capture.
    ASSERT_TRUE(master.start("master", port, false, certs.options("master", "a")));
    ASSERT_TRUE(master.wait_line("LISTENING")) << master.seen;
    Child slave;
    ASSERT_TRUE(slave.start("slave", port, false, certs.options("slave", "a")));
    ASSERT_TRUE(master.wait_line("KILL_SLAVE")) << master.seen << "\nslave:\n" << (slave.wait_line("", 0), slave.seen);
    kill(slave.pid, SIGKILL);
    ASSERT_TRUE(master.wait_line("MASTER_DONE")) << master.seen;
    int status = master.wait_exit();
    master.wait_line("zzz", 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << master.seen;
    // Control and data channel, each a secure connection.
    size_t accepted = 0, established = 0;
    // Counts each occurrence in the master's whole output; the control channel and the data
    // channel each count once.
    for (size_t at = master.seen.find("accepted secure connection from 127.0.0.1:"); at != std::string::npos;
         at = master.seen.find("accepted secure connection from 127.0.0.1:", at + 1))
        ++accepted;
    for (size_t at = master.seen.find("secure connection established"); at != std::string::npos;
         at = master.seen.find("secure connection established", at + 1))
        ++established;
    EXPECT_EQ(accepted, 2u) << master.seen;
    EXPECT_EQ(established, 2u) << master.seen;
}

// Runs the test in both layouts, named Separate for false and Multiplexed for true.
INSTANTIATE_TEST_SUITE_P(Layouts, MfRemoteTwoProcesses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Multiplexed" : "Separate";
                         });

} // namespace
