// Stand-in dictionary server for the tests. It speaks the framed protobuf
// wire format by hand, so it checks the client against the bytes themselves.
// A word's verdict is whether it appears in the word list.
//
//   wordbook_test_server (--unix PATH | --tcp ADDR) [--port N] [--words FILE]
//                        [--fault MODE] [--uid UID]
//
// MODE applies to the first reply of each connection only; later replies are
// normal: zero (length word 0), unknown-field (extra field 2 beside ok),
// close-after-request, close-mid-length, close-after-length, close-mid-body,
// huge-length, negative-length, split (body sent in two parts 300 ms apart).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Fills exactly n bytes, looping over short reads. Returns false when the peer closes (read
// returns 0) or on any error, EINTR included, and serve treats that as the end of the session.
bool read_all(int fd, unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Sends with MSG_NOSIGNAL, so a client that has already hung up yields an error instead of a
// SIGPIPE that would kill the server. On such an error the rest of the buffer is dropped silently.
void write_all(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Writes v most significant byte first, the order of the 4-byte length word that starts every
// frame; for example, 2 becomes 00 00 00 02.
void put_be32(unsigned char* out, std::uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// Decodes a protobuf base-128 varint starting at pos. Each byte adds its low 7 bits at the next
// higher shift, and a clear top bit ends the number: bytes AC 02 give 0x2C | (2 << 7) = 300. Fails
// if the buffer ends first or if ten bytes pass without an ending byte; pos is advanced either
// way.
bool read_varint(const std::vector<unsigned char>& b, std::size_t& pos, std::uint64_t& v)
{
    v = 0;
    for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
        const unsigned char c = b[pos++];
        v |= std::uint64_t{c & 0x7fu} << shift;
        if ((c & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// Field 1 (length-delimited) of a dict.Request; other fields are skipped.
bool parse_word(const std::vector<unsigned char>& b, std::string& word)
{
    std::size_t pos = 0;
    bool found = false;
    while (pos < b.size()) {
        std::uint64_t key = 0;
        if (!read_varint(b, pos, key)) {
            return false;
        }
        // The low three bits of a key are the wire type and the rest are the field number. Request
        // "abc" starts with key 0x0a, which is wire type 2, field 1.
        const auto wire = key & 7;
        std::uint64_t len = 0;
        // Varint fields of any number are read and dropped, so unknown scalars do not fail the
        // parse.
        if (wire == 0) {
            if (!read_varint(b, pos, len)) {
                return false;
            }
            continue;
        }
        // Only varint and length-delimited fields are understood. Any other wire type, or a length
        // running past the body, rejects the whole request; pos never exceeds size here, so the
        // subtraction cannot wrap.
        if (wire != 2 || !read_varint(b, pos, len) || len > b.size() - pos) {
            return false;
        }
        // A repeated field 1 overwrites the earlier one, so the last copy wins. An empty body
        // leaves found false, and the word then counts as not in the list.
        if ((key >> 3) == 1) {
            word.assign(reinterpret_cast<const char*>(b.data() + pos), len);
            found = true;
        }
        pos += len;
    }
    return found;
}

// Handles one client until it disconnects, sends an oversized request, or a fault mode ends the
// session. Each request is a 4-byte big-endian length followed by that many body bytes, and each
// reply is framed the same way.
void serve(int fd, const std::unordered_set<std::string>& words, const std::string& fault)
{
    bool first = true;
    for (;;) {
        unsigned char header[4];
        if (!read_all(fd, header, 4)) {
            return;
        }
        const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                (std::uint32_t{header[2]} << 8) | header[3];
        // Requests over 1 MiB close the connection instead of being allocated.
        if (n > (1u << 20)) {
            return;
        }
        std::vector<unsigned char> body(n);
        if (!read_all(fd, body.data(), n)) {
            return;
        }
        std::string word;
        // The verdict is computed before the fault mode is applied, so unknown-field and split
        // still carry the right answer. A body that fails to parse gets ok false, not a dropped
        // connection.
        const bool ok = parse_word(body, word) && words.count(word) > 0;
        // first is cleared before the mode is acted on, so only the first reply of a connection is
        // altered.
        const std::string mode = first ? fault : "";
        first = false;

        unsigned char out[16];
        std::size_t out_len = 0;
        // Returns after reading the request but before any reply, so the client sees the
        // connection close while it waits.
        if (mode == "close-after-request") {
            return;
        } else if (mode == "zero") {
            put_be32(out, 0);
            out_len = 4;
        } else if (mode == "huge-length") {
            put_be32(out, 0x7fffffffu);
            out_len = 4;
        } else if (mode == "negative-length") {
            put_be32(out, 0xffffffffu);
            out_len = 4;
        } else if (mode == "unknown-field") {
            put_be32(out, 4);
            out[4] = 0x08;
            out[5] = ok ? 1 : 0;
            out[6] = 0x10; // field 2, varint
            out[7] = 42;
            out_len = 8;
        } else {
            // The normal reply body is key 0x08 (field 1, varint) and the verdict byte, 6 bytes in
            // all with the length word. The close modes below reuse this reply.
            put_be32(out, 2);
            out[4] = 0x08;
            out[5] = ok ? 1 : 0;
            out_len = 6;
        }
        // The close modes cut the normal reply at different points: after 2 bytes of the length,
        // after the whole length, or after the length and key but before the value.
        if (mode == "close-mid-length") {
            write_all(fd, out, 2);
            return;
        }
        if (mode == "close-after-length") {
            write_all(fd, out, 4);
            return;
        }
        if (mode == "close-mid-body") {
            write_all(fd, out, 5);
            return;
        }
        // Sends the length word and key, pauses 300 ms, then sends the rest (one byte for a normal
        // reply), so a client read must span two arrivals.
        if (mode == "split") {
            write_all(fd, out, 5);
            usleep(300 * 1000);
            write_all(fd, out + 5, out_len - 5);
            continue;
        }
        write_all(fd, out, out_len);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string unix_path, tcp_addr, words_file = "/usr/share/dict/american-english", fault;
    int port = 2628;
    long uid = -1;
    // Options are read as flag and value pairs, and a trailing flag without a value is skipped.
    // Non-numeric --port or --uid values make stoi or stol throw.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const std::string val = argv[i + 1];
        if (opt == "--unix") {
            unix_path = val;
        } else if (opt == "--tcp") {
            tcp_addr = val;
        } else if (opt == "--port") {
            port = std::stoi(val);
        } else if (opt == "--words") {
            words_file = val;
        } else if (opt == "--fault") {
            fault = val;
        } else if (opt == "--uid") {
            uid = std::stol(val);
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    std::unordered_set<std::string> words;
    // A missing or unreadable file yields no lines, so it also ends in the "no words" exit. Each
    // line is taken as a word exactly as it stands, with no trimming.
    std::ifstream in(words_file);
    for (std::string line; std::getline(in, line);) {
        words.insert(line);
    }
    if (words.empty()) {
        std::fprintf(stderr, "no words in %s\n", words_file.c_str());
        return 2;
    }
    // The uid is dropped after the word list is read but before the socket exists, so the
    // listening socket belongs to the new uid. A negative uid leaves the current uid in place.
    if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) {
        std::perror("setuid");
        return 2;
    }

    int lfd = -1;
    if (!unix_path.empty()) {
        lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path plus its terminating NUL must fit in sun_path.
        if (unix_path.size() >= sizeof sa.sun_path) {
            std::fprintf(stderr, "path too long\n");
            return 2;
        }
        std::memcpy(sa.sun_path, unix_path.c_str(), unix_path.size() + 1);
        // Removes any socket file left at the path so that bind does not fail with EADDRINUSE.
        unlink(unix_path.c_str());
        if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            std::perror("bind");
            return 2;
        }
    } else {
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        // Only numeric literals are accepted, IPv4 tried before IPv6, and names are never
        // resolved. With neither --unix nor --tcp given, the address is empty and fails here.
        if (inet_pton(AF_INET, tcp_addr.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *v4;
        } else if (inet_pton(AF_INET6, tcp_addr.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *v6;
        } else {
            std::fprintf(stderr, "bad address %s\n", tcp_addr.c_str());
            return 2;
        }
        lfd = socket(ss.ss_family, SOCK_STREAM, 0);
        const int on = 1;
        // SO_REUSEADDR lets a restarted server rebind the port while old connections linger in
        // TIME_WAIT.
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            std::perror("bind");
            return 2;
        }
    }
    if (listen(lfd, 16) != 0) {
        std::perror("listen");
        return 2;
    }
    // "ready" is printed only once the socket is listening. It is flushed because stdout to a pipe
    // is fully buffered, and the parent waits for it before connecting.
    std::printf("ready\n");
    std::fflush(stdout);
    // Connections are served one at a time on this thread; a second client waits in the backlog
    // until the first one's session ends.
    for (;;) {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        serve(fd, words, fault);
        close(fd);
    }
}
