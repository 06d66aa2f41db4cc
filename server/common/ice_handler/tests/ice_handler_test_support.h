/*
 * Shared fixtures for the ICE adapter tests: process-wide singletons that are built once on first
 * use for the runtime, the logger and the data layer, a helper that polls a condition until a
 * deadline, and wrappers around child processes. runtime() must run before anything that
 * allocates, and dataLayer() and loopbackPort() call it themselves. A test can start a
 * PeerProcess, swap offers with it through readPeerOffer and sendOurOffer over its pipes, and
 * count the agent's callbacks in a RecordingOwner. Capture runs dumpcap on the loopback interface
 * for chosen ports. tshark then reads the file back so that expectOnlyGoodStun can check each
 * datagram sent from those ports.
 */
#pragma once
// The adapter's tests: the runtime, the data layer with loopback ports, ICE with its own
// time-out thread, a recording owner and a peer process driven over pipes.

#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_globals.h"
#include "server/common/ice_handler/server_ice_agent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ice_handler_test {

// Every wait polls up to this long: a loaded machine may be far slower than an idle one.
constexpr int kLoadedWaitMs = 60000;

// The condition is checked before any sleep, so one that is already true returns at once.
// Otherwise it is polled at least 2 ms apart, and the result is false only when the deadline has
// passed with the condition still false. With ms = 200 that is at most about a hundred checks.
template <typename Condition>
bool waitUntil(Condition condition, int ms = kLoadedWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

// Allocated once and never deleted, so the pointer handed to ICE and to every agent stays valid
// until the process exits.
inline CaptureLogger* testLogger()
{
    static CaptureLogger* logger = new CaptureLogger();
    return logger;
}

// Steps run in order: the native environment (only when no allocator exists yet), mutex debugging,
// the allocator, sockets, the timer and ICE. Later calls return the same allocator.
inline MemoryAllocator* runtime()
{
    static MemoryAllocator* allocator = nullptr;
    if (allocator == nullptr) {
        // Skipped when the environment already has an allocator, so an environment set up earlier
        // in the process is kept.
        if (zq_environment_memory_allocator == nullptr) {
            zq_native_environment_initialise();
            zq_environment_initialise_multithreading(nullptr, true);
        }
        // Full lock tracking with the order detector set to abort: an inverted lock order
        // between the data layer, the agent, the adapter and ICE's globals ends the test.
        zq_environment_initialise_mutex_debug(true, false);
        zq_mutex_debug_deadlock_detection_set(true);
        zq_mutex_debug_deadlock_detection_configure_behaviour(true);
        allocator = MemoryAllocatorProviderBasic::Create(16);
        NetworkSocket::initialise(allocator, nullptr);
        zq_timer_init();
        // Times of 0 mean "never": the clock must have left its zero, as it long has in the program.
        while (zq_timer_now() == 0)
            usleep(1000);
        // ICE comes last because it takes the allocator and the logger made above.
        Ice::initialise(allocator, testLogger(), nullptr, nullptr);
    }
    return allocator;
}

inline IpAddress loopback()
{
    IpAddress a;
    ipAddressFromString(&a, "127.0.0.1", 9);
    return a;
}

// Built once and never destroyed; every port and agent in these tests hangs off this one layer,
// which shares the runtime's allocator and the test logger.
inline ZqNetworkDataLayer* dataLayer()
{
    static ZqNetworkDataLayer* layer = nullptr;
    if (layer == nullptr) {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.logger = testLogger();
        parameters.allocator = runtime();
        parameters.egress_helper_count = 64;
        layer = ZqNetworkDataLayer::Create(&parameters);
    }
    return layer;
}

// A data-layer port on 127.0.0.1 with a receive thread of its own.
inline ZqNetworkDataPort* loopbackPort()
{
    IpAddress lo = loopback();
    // Port 0 leaves the choice to the kernel, so each call gets a port of its own.
    return dataLayer()->createPort(NetworkSocket::createUdp(0, &lo), false);
}

// Each callback only bumps an atomic counter, because callbacks may arrive on threads other than
// the test's while the test polls the counts with waitUntil.
class RecordingOwner : public ServerIceAgentOwner
{
public:
    void iceAgentOwnerCandidateInformationGathered() override { gathered++; }
    void iceAgentOwnerDestinationChosen() override { chosen++; }
    void iceAgentOwnerDisconnected() override { disconnected++; }
    void iceAgentOwnerRemoteAddressBindSucceeded() override { bound++; }
    // The payload itself is dropped and only its arrival is counted.
    void iceAgentOwnerDataIndicationPayloadReceived(const uint8_t*, uint16_t) override { payloads++; }
    void iceAgentOwnerRebindRequired() override { rebinds++; }

    std::atomic<int> gathered{0};
    std::atomic<int> chosen{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> bound{0};
    std::atomic<int> payloads{0};
    std::atomic<int> rebinds{0};
};

// Datagrams that reached a port's general ingress.
class Received
{
public:
    // Fits the data layer's ingress callback. The context is the Received passed to createIngress,
    // and each datagram is copied into a string so it outlives the callback's buffer. The sender's
    // address, the port and the other arguments are ignored.
    static void callback(void* context, uintptr_t, const uint8_t* data, uint32_t length, const IpAddress*, uint32_t,
                         uint64_t)
    {
        Received* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_data.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    // Matches whole datagrams only, so a payload that arrives with extra bytes, such as a
    // ChannelData header or padding, does not count.
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto& d : m_data)
            if (d == text)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_data;
};

// A child with its standard input and output on pipes, read line by line.
class PeerProcess
{
public:
    ~PeerProcess() { stop(); }
    // Both pipes are close-on-exec, so after dup2 only descriptors 0 and 1 reach the program. The
    // arguments are copied because execv needs mutable char pointers. A child whose execv fails
    // exits with 127, and the result here reports only whether fork succeeded.
    bool start(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Closing the child's ends here lets reads see end of file once the child exits, and lets
        // the child see end of input once stop closes m_to.
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        return m_pid > 0;
    }
    // The newline is added because the peer reads line by line; a failed or short write is
    // ignored.
    void writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        (void)!write(m_to, text.data(), text.size());
    }
    // The next line, or "" after ms.
    std::string readLine(int ms = kLoadedWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // A complete line already in the buffer is returned before reading more, so several
            // lines that came in one read are handed out one per call.
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p = {m_from, POLLIN, 0};
            // A poll that timed out or was interrupted loops back and recomputes the time left, so
            // the deadline, not poll, ends the wait.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(m_from, chunk, sizeof(chunk));
            // End of file or a read error also gives "", just as a timeout does, and a last line
            // without its newline stays in the buffer, never returned.
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Closing the child's input first lets a peer that waits on stdin finish on its own. It then
    // gets about two seconds (100 checks, 20 ms apart) before SIGKILL, and it is reaped either
    // way. Every handle is reset to -1, so a second call does nothing.
    void stop()
    {
        if (m_to >= 0)
            close(m_to);
        m_to = -1;
        if (m_pid > 0) {
            for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; i++)
                usleep(20000);
            if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        m_pid = -1;
        if (m_from >= 0)
            close(m_from);
        m_from = -1;
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
};

// Splits on any run of whitespace and drops empty fields, so "cand  1  x" gives three words.
inline std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Reads a peer's "ufrag", "pwd" and "cand" lines up to "end".
inline bool readPeerOffer(PeerProcess& peer, Ice::AgentAttributes* remote, std::vector<IceCandidate> candidates[2])
{
    *remote = Ice::AgentAttributes{};
    // The attributes are cleared first, so a ufrag or pwd the peer never sent stays empty. A ""
    // from readLine (timeout, end of file or a blank line) fails the whole offer.
    for (;;) {
        const std::string line = peer.readLine();
        if (line.empty())
            return false;
        auto w = words(line);
        if (w[0] == "end")
            return true;
        if (w[0] == "ufrag" && w.size() == 2)
            snprintf(remote->username_fragment, sizeof(remote->username_fragment), "%s", w[1].c_str());
        else if (w[0] == "pwd" && w.size() == 2)
            snprintf(remote->password, sizeof(remote->password), "%s", w[1].c_str());
        else if (w[0] == "cand" && w.size() == 6) {
            IceCandidate c{};
            snprintf(c.foundation, sizeof(c.foundation), "%s", w[2].c_str());
            // A non-numeric priority or port makes stoul or stoi throw, which ends the test
            // instead of returning false.
            c.priority = uint32_t(std::stoul(w[3]));
            ipAddressFromString(&c.address, w[4]);
            c.port = uint16_t(std::stoi(w[5]));
            const int component = std::stoi(w[1]);
            if (component == 1 || component == 2)
                candidates[component - 1].push_back(c);
        }
    }
}

// Writes our credentials and the candidates of the first `components` components.
inline void sendOurOffer(PeerProcess& peer, ServerIceAgent* agent, int components)
{
    Ice::AgentAttributes ours;
    agent->getLocalAgentAttributes(&ours);
    peer.writeLine(std::string("ufrag ") + ours.username_fragment);
    peer.writeLine(std::string("pwd ") + ours.password);
    for (int component = 1; component <= components; component++) {
        IceCandidate local[8];
        // The flag is true only for component 1, so the second pass asks for the other component's
        // list; each pass reads at most 8 candidates.
        const uint32_t n = agent->getLocalCandidates(component == 1, local, 8);
        for (uint32_t i = 0; i < n; i++) {
            char line[128];
            snprintf(line, sizeof(line), "cand %d %s %u 127.0.0.1 %u", component, local[i].foundation,
                     local[i].priority, local[i].port);
            peer.writeLine(line);
        }
    }
    peer.writeLine("end");
}

// Runs the command through the shell and returns all of its standard output. The exit status is
// dropped, and a failed popen gives the same empty result as a command that printed nothing.
inline std::string runCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Unlike words, empty fields are kept: "a\t\tb" gives three items and a trailing separator gives a
// final empty item. This keeps tshark columns in place when a field is blank.
inline std::vector<std::string> splitOn(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::string item;
    for (char c : text) {
        if (c == separator) {
            out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    out.push_back(item);
    return out;
}

// Capturing needs the analyser's tools and the right to open the loopback interface.
inline bool canCapture()
{
    return access("/usr/bin/dumpcap", X_OK) == 0 && access("/usr/bin/tshark", X_OK) == 0 &&
           access("/usr/bin/capinfos", X_OK) == 0 && geteuid() == 0;
}

// A loopback capture of our ports' UDP traffic, read back by the network analyser.
class Capture
{
public:
    // The capture file is kept when the test has failed, so it can be inspected, and removed
    // otherwise.
    ~Capture()
    {
        stopCapture();
        if (!m_path.empty() && !::testing::Test::HasFailure())
            unlink(m_path.c_str());
    }
    bool start(const std::vector<uint16_t>& ports)
    {
        if (access("/usr/bin/dumpcap", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0)
            return false;
        m_ports = ports;
        // mkstemp only reserves a unique name; the empty file is closed and dumpcap then writes to
        // that path.
        char path[] = "/tmp/zq_ice_capture_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return false;
        close(fd);
        m_path = path;
        std::string filter;
        // Ports 5000 and 5002 give the capture filter "udp port 5000 or udp port 5002".
        for (uint16_t p : ports)
            filter += (filter.empty() ? "udp port " : " or udp port ") + std::to_string(p);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            // Only stderr is piped, because the readiness message is read from it; stdout goes to
            // /dev/null.
            dup2(err[1], 2);
            execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", m_path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(err[1]);
        // dumpcap says so once the interface is open with its filter: from then on nothing is missed.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadedWaitMs);
        while (said.find("Capturing on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {err[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = read(err[0], chunk, sizeof(chunk));
            if (n <= 0)
                break;
            said.append(chunk, static_cast<size_t>(n));
        }
        // Kept even when start fails below, so stopCapture is the one place that closes it.
        m_stderr = err[0];
        if (m_pid <= 0 || said.find("Capturing on") == std::string::npos)
            return false;
        // It may say so a moment before its filter sees packets: probe our first port until a
        // probe is in the file (the probes go to our port, never from it).
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(ports[0]);
        const bool seen = waitUntil([&] {
            (void)sendto(probe, "zq-capture-probe", 16, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            usleep(100000);
            const std::string count = runCommand("/usr/bin/capinfos -c -M " + m_path + " 2>/dev/null");
            const size_t at = count.find("Number of packets:");
            // capinfos prints the label "Number of packets:", which is exactly 18 characters, so
            // atoi starts just after it and reads the count.
            return at != std::string::npos && std::atoi(count.c_str() + at + 18) > 0;
        });
        close(probe);
        struct stat st;
        // The size after the probes is remembered, so stopCapture waits for the file to grow past
        // it, that is, for packets captured after the probes.
        m_header_size = stat(m_path.c_str(), &st) == 0 ? st.st_size : 0;
        return seen;
    }
    void stopCapture()
    {
        // Returns at once when no capture runs, so each reader below can call it first.
        if (m_pid <= 0)
            return;
        // The kernel hands packets over in blocks that a stopped capture may never read:
        // wait until the file has grown past its header and stayed the same for a second.
        auto size = [&] {
            struct stat st;
            return stat(m_path.c_str(), &st) == 0 ? st.st_size : off_t(0);
        };
        off_t last = size();
        auto steady_since = std::chrono::steady_clock::now();
        const auto deadline = steady_since + std::chrono::milliseconds(kLoadedWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            usleep(50000);
            const off_t now = size();
            // Any growth restarts the one-second quiet period. A file that never grows past its
            // start size never ends the loop early and waits out the full deadline.
            if (now != last) {
                last = now;
                steady_since = std::chrono::steady_clock::now();
            } else if (now > m_header_size &&
                       std::chrono::steady_clock::now() - steady_since > std::chrono::milliseconds(1000)) {
                break;
            }
        }
        // dumpcap is stopped and reaped before any reader opens the file.
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_stderr >= 0)
            close(m_stderr);
        m_stderr = -1;
    }
    // Printed on failure by expectOnlyGoodStun: the packet count and the first five decoded
    // packets.
    std::string describe()
    {
        return runCommand("/usr/bin/capinfos -c " + m_path + " 2>&1; /usr/bin/tshark -n -r " + m_path +
                          " 2>&1 | head -5");
    }
    // One row per datagram we sent: protocols, malformed, expert severities, crc status, payload.
    std::vector<std::vector<std::string>> ourDatagrams()
    {
        stopCapture();
        std::string command = "/usr/bin/tshark -n -r " + m_path;
        std::string filter;
        for (uint16_t p : m_ports) {
            // The -d options make tshark decode traffic on our ports as STUN, whatever the port
            // number.
            command += " -d udp.port==" + std::to_string(p) + ",stun";
            filter += (filter.empty() ? "" : " || ") + std::string("udp.srcport==") + std::to_string(p);
        }
        // Tab-separated fields, with repeated values joined by commas. row[0] holds the protocols,
        // row[1] the malformed marker, row[2] the severities, row[3] the CRC status and row[4] the
        // payload hex.
        command += " -Y '" + filter +
                   "' -T fields -E separator=/t -E occurrence=a -E aggregator=, -e frame.protocols -e _ws.malformed "
                   "-e _ws.expert.severity -e stun.att.crc32.status -e udp.payload 2>/dev/null";
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : splitOn(runCommand(command), '\n'))
            if (!line.empty())
                rows.push_back(splitOn(line, '\t'));
        return rows;
    }

    // One field of the STUN datagrams to our ports that match the display filter, one row each.
    std::vector<std::string> peerField(const std::string& display_filter, const std::string& field)
    {
        // Selects by udp.dstport, so only datagrams sent to our ports count, and ANDs the caller's
        // display filter with that; each non-empty output line becomes one row.
        stopCapture();
        std::string command = "/usr/bin/tshark -n -r " + m_path;
        std::string filter;
        for (uint16_t p : m_ports) {
            command += " -d udp.port==" + std::to_string(p) + ",stun";
            filter += (filter.empty() ? "" : " || ") + std::string("udp.dstport==") + std::to_string(p);
        }
        command += " -Y '(" + filter + ") && " + display_filter + "' -T fields -E occurrence=a -E aggregator=, -e " +
                   field + " 2>/dev/null";
        std::vector<std::string> rows;
        for (const std::string& line : splitOn(runCommand(command), '\n'))
            if (!line.empty())
                rows.push_back(line);
        return rows;
    }

    // STUN error codes in the datagrams from our ports (or to them).
    std::vector<int> errorCodes(bool from_us)
    {
        stopCapture();
        std::string command = "/usr/bin/tshark -n -r " + m_path;
        std::string filter;
        for (uint16_t p : m_ports) {
            command += " -d udp.port==" + std::to_string(p) + ",stun";
            filter += (filter.empty() ? "" : " || ") + std::string(from_us ? "udp.srcport==" : "udp.dstport==") +
                      std::to_string(p);
        }
        command += " -Y '(" + filter + ") && stun.att.error.class' -T fields -E separator=/t -e stun.att.error.class "
                   "-e stun.att.error 2>/dev/null";
        std::vector<int> codes;
        for (const std::string& line : splitOn(runCommand(command), '\n')) {
            const auto columns = splitOn(line, '\t');
            if (columns.size() == 2 && !columns[0].empty() && !columns[1].empty())
                codes.push_back(std::stoi(columns[0]) * 100 + std::stoi(columns[1]));
        }
        return codes;
    }

private:
    pid_t m_pid = -1;
    int m_stderr = -1;
    off_t m_header_size = 0;
    std::string m_path;
    std::vector<uint16_t> m_ports;
};

// Everything we sent is well-formed STUN with a good FINGERPRINT, except the datagrams
// whose payload starts with the given hex (media the test sent on purpose).
inline void expectOnlyGoodStun(Capture& capture, const std::string& media_prefix_hex = "")
{
    // Reading the rows stops the capture first. At least one STUN datagram must remain after the
    // media rows are skipped, so a capture that caught nothing fails and prints the summary.
    const auto rows = capture.ourDatagrams();
    size_t stun = 0;
    for (const auto& row : rows) {
        // An ASSERT here returns from this helper only, and the calling test goes on.
        ASSERT_GE(row.size(), 5u);
        // An empty prefix skips nothing, so every row must then be good STUN.
        if (!media_prefix_hex.empty() && row[4].rfind(media_prefix_hex, 0) == 0)
            continue;
        SCOPED_TRACE(row[0] + " " + row[4]);
        stun++;
        EXPECT_NE(std::string::npos, row[0].find("udp:stun"));
        EXPECT_EQ("", row[1]);  // no _ws.malformed
        EXPECT_EQ(std::string::npos, row[2].find("8388608"));  // no expert error
        EXPECT_EQ("1", row[3]); // FINGERPRINT present and right
    }
    EXPECT_GT(stun, 0u) << capture.describe();
}

} // namespace ice_handler_test
