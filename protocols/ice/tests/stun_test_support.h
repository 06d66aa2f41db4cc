/*
 * Supplies what the STUN tests share. fromHex and toHex convert between byte vectors and hex text,
 * and the rfc* functions feed fixed hex through fromHex to give the reference messages. runPython
 * writes a script to a temporary file and runs it under python3; pythonCheck pairs it with
 * kPythonChecker to recompute MESSAGE-INTEGRITY and FINGERPRINT apart from the C++ code.
 * LoopbackUdp and Child wrap a UDP socket and a forked process, each releasing its resource in its
 * destructor. All functions are inline so the header can be included by several test files.
 */
#pragma once
// Shared pieces of the STUN tests: hex text, the reference vectors, Python run
// as a peer, loopback UDP sockets and child processes.

#include "protocols/ice/stun_message_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace stun_test {

using Bytes = std::vector<uint8_t>;

// Any non-hex character, such as the spaces grouping the vectors, is skipped; digits pair high
// nibble first, so "0a 1b" gives {0x0a, 0x1b}, and a final unpaired digit is dropped.
inline Bytes fromHex(const std::string& text)
{
    Bytes out;
    // The pending first digit of a pair, or -1 when none is waiting.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t* data, size_t size)
{
    // Lower-case, two digits per byte, no separators; tests compare these strings directly against
    // literals, so the case matters.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string toHex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

inline Bytes messageBytes(const Stun::Message& message)
{
    // Copies size() bytes from data(), so the result outlives the message.
    return Bytes(message.data(), message.data() + message.size());
}

// The sample messages of RFC 5769, typed in from its section 2.
inline const char kShortTermPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// Length field 0x58 = 88: SOFTWARE 20, PRIORITY 8, ICE-CONTROLLED 12, USERNAME 16 with padding,
// MESSAGE-INTEGRITY 24, FINGERPRINT 8; with the 20-byte header the message is 108 bytes.
inline Bytes rfcRequest()
{
    return fromHex("00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
                   "80220010 5354554e 20746573 7420636c 69656e74"  // SOFTWARE "STUN test client"
                   "00240004 6e0001ff"                               // PRIORITY
                   "80290008 932ff9b1 51263b36"                      // ICE-CONTROLLED
                   "00060009 6576746a 3a683676 59202020"             // USERNAME "evtj:h6vY"
                   "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
                   "80280004 e57a3bcf");
}

// Length field 0x3c = 60: SOFTWARE 16, XOR-MAPPED-ADDRESS 12, MESSAGE-INTEGRITY 24, FINGERPRINT 8.
inline Bytes rfcResponseV4()
{
    return fromHex("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
                   "8022000b 74657374 20766563 746f7220"  // SOFTWARE "test vector"
                   "00200008 0001a147 e112a643"           // XOR-MAPPED-ADDRESS 192.0.2.1:32853
                   "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
                   "80280004 c07d4c96");
}

// Same transaction id and SOFTWARE as the IPv4 response; the address attribute grows from 12 to 24
// bytes, giving length 0x48 = 72.
inline Bytes rfcResponseV6()
{
    return fromHex("01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
                   "8022000b 74657374 20766563 746f7220"
                   "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
                   "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
                   "80280004 c8fb0b4c");
}

// Has no FINGERPRINT, and its padding bytes are zeros.
inline Bytes rfcLongTermRequest()
{
    return fromHex("00010060 2112a442 78ad3433 c6ad72c0 29da412e"
                   "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"  // USERNAME, 18 bytes
                   "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
                   "0014000b 6578616d 706c652e 6f726700"  // REALM "example.org"
                   "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");
}

// The same 18 bytes as the USERNAME value in rfcLongTermRequest; longTermKey hashes them as they
// are.
inline const char kLongTermUser[] = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// Runs a Python script under the system interpreter (where Debian's packages import)
// with the arguments; returns its standard output, or "" with *ok false.
inline std::string runPython(const std::string& script, const std::vector<std::string>& args, bool* ok)
{
    // mkstemp replaces the X's with a unique name and opens the file, so concurrent runs get
    // separate scripts.
    char path[] = "/tmp/zq_stun_py_XXXXXX";
    const int fd = mkstemp(path);
    *ok = false;
    if (fd < 0)
        return "";
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    // Each argument is single-quoted for the shell that popen starts; pythonCheck passes only hex
    // text and 0 or 1.
    std::string command = std::string("/usr/bin/python3 ") + path;
    for (const auto& a : args)
        command += " '" + a + "'";
    std::string out;
    // After a short write nothing runs, leaving *ok false and the output empty.
    if (written) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe) {
            char buffer[4096];
            size_t n;
            // Reads to end of file before pclose, which then gives the exit status; *ok is true
            // only when that is zero, while whatever was read is returned either way.
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
                out.append(buffer, n);
            *ok = pclose(pipe) == 0;
        }
    }
    // The script is removed on every path past a successful mkstemp.
    unlink(path);
    return out;
}

// The parse result is not checked.
inline IpAddress ipv4(const char* text)
{
    IpAddress address;
    ipAddressFromString(&address, text, strlen(text));
    return address;
}

// A UDP socket bound to 127.0.0.1 on a port the kernel picks.
class LoopbackUdp
{
public:
    LoopbackUdp()
    {
        // SOCK_CLOEXEC keeps this socket out of programs that Child starts with exec.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port is left at zero so bind lets the kernel choose; getsockname then reads the
        // chosen port back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            socklen_t length = sizeof(address);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
            // m_port stays 0 if socket or bind failed.
            m_port = ntohs(address.sin_port);
        }
    }
    ~LoopbackUdp()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    uint16_t port() const { return m_port; }
    bool sendTo(const uint8_t* data, size_t size, uint16_t port) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // True only when the whole datagram went out.
        return sendto(m_fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(size);
    }
    // One datagram, or empty after ms.
    Bytes receive(int ms) const
    {
        pollfd entry = {m_fd, POLLIN, 0};
        // A timeout, a poll error or an interrupted poll all give the empty result.
        if (poll(&entry, 1, ms) <= 0)
            return {};
        // The buffer is larger than any UDP payload, so recv does not truncate.
        uint8_t buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        // An empty datagram also comes back empty, indistinguishable from a timeout.
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A free UDP port on 127.0.0.1, picked by the kernel and released.
inline uint16_t freeUdpPort()
{
    // The socket closes when probe goes out of scope, leaving the port unbound for the caller to
    // use.
    LoopbackUdp probe;
    return probe.port();
}

// A child process with its output in a file; stopped (SIGTERM, then SIGKILL) on destruction.
class Child
{
public:
    ~Child() { stop(); }
    bool start(const std::vector<std::string>& args, const std::string& output_path)
    {
        // execvp takes non-const char*, so the arguments are copied into strings whose data() is
        // writable; the child gets its own copy of that memory at fork.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // In the child, standard output and error both go to the file; if it cannot be opened
            // they stay as inherited.
            FILE* out = fopen(output_path.c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            execvp(argv[0], argv.data());
            // Reached only when exec fails; _exit skips the atexit handlers and stream flushes of
            // the copied test process.
            _exit(127);
        }
        // m_pid is -1 when fork failed.
        return m_pid > 0;
    }
    // waitpid with WNOHANG returns 0 while the child is alive; once the child has been reaped the
    // call fails and this reports false.
    bool running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void stop()
    {
        if (m_pid <= 0)
            return;
        // Checks for exit 100 times, 50 ms apart, so a child ignoring SIGTERM gets SIGKILL after
        // about 5 seconds; the blocking waitpid then reaps it.
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace stun_test

namespace stun_test {

// Python's own hmac and zlib recompute MESSAGE-INTEGRITY and FINGERPRINT of a message:
// argv message hex, key hex, "1" for classic integrity, "1" for the padded layout.
// Prints "mi=ok|bad" and "fp=ok|bad" for what is present.
inline const char kPythonChecker[] = R"PY(
import sys, hmac, hashlib, zlib, struct
m = bytes.fromhex(sys.argv[1]); key = bytes.fromhex(sys.argv[2])
classic = sys.argv[3] == '1'; padded = sys.argv[4] == '1'
off = 20; mi = fp = None
while off + 4 <= len(m):
    t, l = struct.unpack('>HH', m[off:off + 4])
    if t == 0x0008: mi = off
    if t == 0x8028: fp = off
    off += 4 + (((l + 3) & ~3) if padded else l)
out = []
if mi is not None:
    if classic:
        data = m[:mi] + b'\0' * ((64 - mi % 64) % 64)
    else:
        data = m[:2] + struct.pack('>H', mi + 24 - 20) + m[4:mi]
    good = hmac.new(key, data, hashlib.sha1).digest() == m[mi + 4:mi + 24]
    out.append('mi=' + ('ok' if good else 'bad'))
if fp is not None:
    good = struct.pack('>I', zlib.crc32(m[:fp]) ^ 0x5354554e) == m[fp + 4:fp + 8]
    out.append('fp=' + ('ok' if good else 'bad'))
print(' '.join(out))
)PY";

// padded defaults to true, rounding each value length up to 4; the MS-TURN test passes false. The
// checker starts at offset 20, keeps the last MESSAGE-INTEGRITY and FINGERPRINT it meets, and in
// non-classic mode rewrites the header length to end just after MESSAGE-INTEGRITY.
inline std::string pythonCheck(const Bytes& message, const Bytes& key, bool classic, bool padded = true)
{
    bool ok = false;
    std::string out = runPython(kPythonChecker, {toHex(message), toHex(key), classic ? "1" : "0", padded ? "1" : "0"}, &ok);
    // print adds a newline, stripped so results compare directly with "mi=ok fp=ok".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    // The prefix makes any expected result mismatch on failure while still showing what Python
    // printed.
    return ok ? out : "python failed: " + out;
}

inline Bytes textBytes(const char* text)
{
    // No terminator byte is included.
    return Bytes(text, text + strlen(text));
}

} // namespace stun_test
