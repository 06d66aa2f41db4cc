// Helpers of the encoder's road tests.
#include "media/media_framework/video_encoder/tests/road/road_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace mf_video_encoder_road {

// True only when the shell ran the command and it exited normally with status 0; a failed system()
// call or a command ended by a signal counts as failure.
bool run(const std::string& command)
{
    const int rc = system(command.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// `command -v` exits 0 only when the shell can find the tool, and its output is thrown away, so
// the exit status alone decides.
bool have(const char* tool)
{
    return run(std::string("command -v ") + tool + " >/dev/null 2>&1");
}

// Collects the command's whole standard output through a pipe. An empty string comes back both
// when popen fails and when the command prints nothing, and the command's exit status is not
// looked at.
std::string output_of(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Reads in 64 KiB chunks; a file that cannot be opened gives an empty buffer, the same as an empty
// file.
Bytes read_file(const std::string& path)
{
    Bytes d;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return d;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

bool write_file(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes, so the write counts as done only when every byte was taken and the close
    // also succeeded.
    return fclose(f) == 0 && ok;
}

// Base64 with '=' padding: each three bytes become four characters, and missing bytes of a last
// short group count as zero. For example bytes 4D 61 give v = 0x4D6100, sextets 19, 22, 4, 0, so
// "TWE" and then '=' for the absent third byte.
std::string base64_of(const Bytes& in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? in[i + 2] : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

std::string scratch(const char* name)
{
    // Taken on the first call, so a forked process that runs exit handlers leaves the directories
    // alone; only the process that made them removes them.
    static const pid_t owner = getpid();
    // The list is on the heap and never freed, so the exit handler can still read it whatever the
    // order of static destruction.
    static std::vector<std::string>* made = [] {
        auto* list = new std::vector<std::string>;
        atexit([] {
            // Setting MF_ROAD_KEEP in the environment keeps every directory.
            if (getpid() != owner || getenv("MF_ROAD_KEEP") != nullptr)
                return;
            std::error_code ignored;
            for (const std::string& path : *made)
                std::filesystem::remove_all(path, ignored);
        });
        return list;
    }();
    // mkdtemp replaces the six X in place, so it needs the writable buffer from data(); on failure
    // /tmp itself is returned and not recorded.
    std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
    const char* path = mkdtemp(pattern.data());
    if (path == nullptr)
        return "/tmp";
    made->push_back(path);
    return path;
}

namespace {

bool bindable(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

} // namespace

uint16_t free_port_pair()
{
    for (int attempt = 0; attempt < 200; attempt++) {
        // Even ports from 20000 to 39998, so port + 1 stays at most 39999; the start depends on
        // the pid and each attempt steps by 131. For pid 1000 the first try is 20000 + 2 * (7000 %
        // 10000) = 34000.
        const uint16_t port = uint16_t(20000 + 2 * ((getpid() * 7 + attempt * 131) % 10000));
        if (bindable(port) && bindable(uint16_t(port + 1)))
            return port;
    }
    // 0 when all 200 candidates fail.
    return 0;
}

bool udp_port_bound(uint16_t port)
{
    char needle[16];
    // The proc tables write each address as hex, a colon and the port as four upper-case hex
    // digits, so port 5004 is searched as ":138C ".
    snprintf(needle, sizeof(needle), ":%04X ", unsigned(port));
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        const Bytes b = read_file(table);
        if (std::string(b.begin(), b.end()).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

pid_t spawn(const std::string& command, const std::string& out_path, const std::string& err_path)
{
    const pid_t child = fork();
    if (child == 0) {
        // Both child and parent set the group, so it exists whichever runs first;
        // interrupt_and_wait signals the whole group.
        setpgid(0, 0);
        // exec makes the shell replace itself with the command, so the returned pid is the
        // command's own.
        const std::string line = "exec " + command + " >" + out_path + " 2>" + err_path + " </dev/null";
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the parent's exit handlers.
        _exit(127);
    }
    if (child > 0)
        setpgid(child, child);
    return child;
}

int interrupt_and_wait(pid_t child)
{
    // Refuses a failed spawn's -1 and 0, so kill below never gets 1 or 0 (the caller's own group).
    if (child <= 0)
        return -1;
    // SIGINT lets tshark stop and close its capture file; the negative pid reaches the whole
    // group.
    kill(-child, SIGINT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After 20 s of polling every 20 ms the group is killed and the child reaped, and -1 is
    // returned.
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

pid_t start_capture(const std::string& pcap, uint16_t port, const std::string& dir)
{
    const std::string err = dir + "/tshark_" + std::to_string(port) + ".err";
    const pid_t child = spawn("tshark -i lo -f 'udp dst port " + std::to_string(port) + "' -w " + pcap, "/dev/null", err);
    // tshark writes "Capturing on" to its error file once the interface is open; that file is
    // polled for up to 20 s.
    wait_for(
        [&] {
            const Bytes b = read_file(err);
            return std::string(b.begin(), b.end()).find("Capturing on") != std::string::npos;
        },
        20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return child;
}

std::vector<std::string> capture_fields(const std::string& pcap, const std::string& decode_as,
                                        const std::string& fields)
{
    // "-E separator=/s" puts one space between fields so split on ' ' gets them back, and
    // decode_as such as "udp.port==N,rtp" makes tshark decode that port as RTP.
    const std::string text = output_of("tshark -r " + pcap + (decode_as.empty() ? "" : " -d " + decode_as) +
                                       " -T fields -E separator=/s " + fields + " 2>/dev/null");
    std::vector<std::string> lines;
    size_t at = 0;
    // A trailing newline adds no empty line: for "a\n" the loop pushes "a", then at = 2 ends it;
    // empty output gives no lines.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

mf_testing::ZqMfTestDriver* driver()
{
    // Created on the first call and never destroyed, so all tests share one driver and one log
    // directory.
    static mf_testing::ZqMfTestDriver* d = mf_testing::ZqMfTestDriver::Create("Quenda", scratch("mf_venc_road_log"));
    return d;
}

std::vector<std::string> reports_of(mf_object_handle_t object, const std::string& name)
{
    std::vector<std::string> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == object && s.type == MF_STATUS_REPORT && s.text.rfind(name + "\n", 0) == 0)
            out.push_back(s.text);
    return out;
}

long long report_value(const std::string& report, const std::string& key)
{
    // The key must start a line after the first and be followed by a space; base 0 lets "0x1f"
    // parse as 31 and "017" as 15, and std::stoll throws when no number follows.
    const std::string needle = "\n" + key + " ";
    const size_t at = report.find(needle);
    if (at == std::string::npos)
        return -1;
    return std::stoll(report.substr(at + needle.size()), nullptr, 0);
}

bool wait_for(const std::function<bool()>& condition, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a timeout of 0 still tests the condition once.
    return condition();
}

bool make_stream(const std::string& dir, const std::string& size, int frames, const std::string& changes,
                 std::string* path)
{
    *path = dir + "/s.264";
    // ffmpeg renders testsrc changing `changes` times a second, repeated by -r 30 into `frames`
    // raw 4:2:0 pictures; x264 then encodes them with one thread, baseline, at most 30 pictures
    // between key frames, CRF 18. x264 runs only after ffmpeg succeeded, and *path is set in
    // either case.
    return run("ffmpeg -loglevel error -f lavfi -i testsrc=size=" + size + ":rate=" + changes + " -r 30 -frames:v " +
               std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + dir + "/src.yuv") &&
           run("x264 --quiet --threads 1 --profile baseline --keyint 30 --fps 30 --crf 18 --input-res " + size +
               " -o " + *path + " " + dir + "/src.yuv 2>/dev/null");
}

pid_t send_stream(const std::string& stream, uint16_t port, const std::string& dir)
{
    // -re reads at the stream's own rate, -c copy sends the H.264 unchanged, and pkt_size=1200
    // caps each datagram at 1200 bytes.
    return spawn("ffmpeg -loglevel error -re -i " + stream + " -c copy -f rtp -payload_type 96 'rtp://127.0.0.1:" +
                     std::to_string(port) + "?pkt_size=1200'",
                 "/dev/null", dir + "/sender.err");
}

} // namespace mf_video_encoder_road
