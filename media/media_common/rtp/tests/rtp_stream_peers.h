#pragma once
// Outside peers for the receiver and sender tests: a scratch directory,
// loopback UDP sockets, child processes with their process ids, and a
// small pcap writer whose files the network analyser reads back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline bool have_program(const char* name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Scratch directories go when the test program ends (not when a forked child does):
// the video tests keep hundreds of megabytes of raw pictures in them.
struct ScratchDirectories
{
    pid_t owner = getpid();
    std::vector<std::string> paths;
    static ScratchDirectories& all()
    {
        static ScratchDirectories* list = [] {
            auto* made = new ScratchDirectories;
            atexit([] {
                ScratchDirectories& list = all();
                if (getpid() != list.owner)
                    return;
                std::error_code ignored;
                for (const std::string& path : list.paths)
                    std::filesystem::remove_all(path, ignored);
            });
            return made;
        }();
        return *list;
    }
};

inline std::string scratch_dir()
{
    char t[] = "/tmp/zq_rtp_peer_XXXXXX";
    const char* d = mkdtemp(t);
    if (d == nullptr)
        return "/tmp";
    ScratchDirectories::all().paths.push_back(d);
    return d;
}

// A UDP socket on 127.0.0.1 with a kernel-chosen port and a large buffer.
struct Udp
{
    Udp()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Udp() { close(fd); }
    // One datagram, or empty after timeout_ms without one.
    std::vector<uint8_t> receive(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        std::vector<uint8_t> b(65536);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    void send_to(uint16_t to, const uint8_t* data, size_t length)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    int fd = -1;
    uint16_t port = 0;
};

// A free loopback UDP port (bound and released at once).
inline uint16_t free_udp_port()
{
    Udp u;
    return u.port;
}

// True once some socket is bound to the UDP port (read from /proc).
inline bool udp_port_bound(uint16_t port)
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    while (std::getline(f, line)) {
        if (line.find(want) != std::string::npos && line.find(want) < 30)
            return true;
    }
    return false;
}

inline bool wait_for(const std::function<bool()>& condition, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A child running "sh -c command" with its output going where the command says.
struct Child
{
    explicit Child(const std::string& command)
    {
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    }
    ~Child() { finish(); }
    bool running()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }
    void interrupt() const
    {
        if (pid > 0)
            kill(pid, SIGINT);
    }
    void finish()
    {
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The MD5 column of framemd5 output.
inline std::vector<std::string> frame_md5s(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text)) {
        if (line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            out.push_back(line.substr(comma + 2));
    }
    return out;
}

// Minimal pcap (Ethernet/IPv4/UDP over loopback addresses) of datagrams.
struct PcapWriter
{
    explicit PcapWriter(const std::string& path) : f(fopen(path.c_str(), "wb"))
    {
        const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        fwrite(header, 1, 24, f);
    }
    ~PcapWriter() { fclose(f); }
    void write(uint64_t time_us, uint16_t sport, uint16_t dport, const uint8_t* data, size_t n)
    {
        std::vector<uint8_t> frame(14 + 20 + 8 + n, 0);
        frame[12] = 0x08;
        uint8_t* ip = frame.data() + 14;
        ip[0] = 0x45;
        const uint16_t total = uint16_t(20 + 8 + n);
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        ip[8] = 64;
        ip[9] = 17;
        ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 1;
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        uint8_t* udp = ip + 20;
        udp[0] = uint8_t(sport >> 8), udp[1] = uint8_t(sport);
        udp[2] = uint8_t(dport >> 8), udp[3] = uint8_t(dport);
        udp[4] = uint8_t((8 + n) >> 8), udp[5] = uint8_t(8 + n);
        memcpy(udp + 8, data, n);
        const uint32_t record[] = {uint32_t(time_us / 1000000), uint32_t(time_us % 1000000), uint32_t(frame.size()),
                                   uint32_t(frame.size())};
        fwrite(record, 1, 16, f);
        fwrite(frame.data(), 1, frame.size(), f);
    }
    FILE* f;
};
