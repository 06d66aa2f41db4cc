// Stand-in for the appliance's credential cache daemon, for tests: serves the
// JSON store file (re-read on every request) over the UNIX socket with the
// length-prefixed protobuf framing, and can misbehave on request.
//
// Environment:
//   CREDCACHE_SOCKET       socket path (default the appliance's)
//   CONFSTORE_FILE         JSON store file (default the store stand-in's)
//   CREDCACHE_FAULT        none | close | zero | error | error-image | badjson | hang | huge
//   CREDCACHE_REQUEST_LOG  file that receives every request frame, raw
// Prints "ready" on standard output once it listens.

#include "libcredcache/credcache.pb.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string env_or(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool read_exact(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void write_exact(int fd, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string frame(const std::string& body)
{
    const auto n = static_cast<uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void serve(int fd, const std::string& fault, const std::string& store, const std::string& request_log)
{
    if (fault == "close") {
        return;
    }
    char header[4];
    if (!read_exact(fd, header, sizeof header)) {
        return;
    }
    const uint32_t n = (uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                       (uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                       (uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                       uint32_t{static_cast<unsigned char>(header[3])};
    if (n > 4096) {
        return;
    }
    std::string body(n, '\0');
    if (!read_exact(fd, body.data(), n)) {
        return;
    }
    if (!request_log.empty()) {
        std::ofstream log(request_log, std::ios::binary | std::ios::app);
        log.write(header, 4);
        log.write(body.data(), static_cast<std::streamsize>(body.size()));
    }

    if (fault == "hang") {
        // Keep the connection open until the client gives up.
        struct pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 60000);
        return;
    }
    if (fault == "zero") {
        write_exact(fd, frame(""));
        return;
    }
    if (fault == "huge") {
        write_exact(fd, std::string("\xff\xff\xff\xff", 4));
        return;
    }
    credcache::PamReply reply;
    reply.set_error(0);
    if (fault == "error") {
        reply.set_error(7);
    } else if (fault == "error-image") {
        reply.set_error(7);
        reply.set_value(read_file(store));
    } else if (fault == "badjson") {
        reply.set_value("{\"users\": ");
    } else {
        reply.set_value(read_file(store));
    }
    write_exact(fd, frame(reply.SerializeAsString()));
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = env_or("CREDCACHE_SOCKET", "/var/yrk/domain/credcache/credcache");
    const std::string store = env_or("CONFSTORE_FILE", "/var/yrk/domain/confstore/store.json");
    const std::string fault = env_or("CREDCACHE_FAULT", "none");
    const std::string request_log = env_or("CREDCACHE_REQUEST_LOG", "");

    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (lfd < 0 || path.size() >= sizeof addr.sun_path) {
        std::perror("credcache: socket");
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
        std::perror("credcache: bind");
        return 1;
    }
    ::chmod(path.c_str(), 0666);
    std::cout << "ready" << std::endl;

    for (;;) {
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("credcache: accept");
            return 1;
        }
        serve(cfd, fault, store, request_log);
        ::close(cfd);
    }
}
