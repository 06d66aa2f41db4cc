/*
 * Fetches the credential image from a local daemon over a UNIX stream socket and keeps the latest
 * one in the client. get_cache_contents connects through connect_daemon, which checks the socket
 * path before connect and the peer's uid after it. It then writes the fixed request frame, reads a
 * 4-byte length and the body under one shared deadline, and hands the body to decode_reply.
 * Failures inside are thrown as exceptions and turned into a single syslog line at the one catch
 * site, so the public method does not throw.
 */
#include "libcredcache/pam_cache_client.h"

#include "libcredcache/reply_decoder.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A distinct exception type for the errors raised here; get_cache_contents catches it through its
// std::exception handler and logs its message.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail_errno(const std::string& what)
{
    throw Failure(what + ": " + std::strerror(errno));
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Only a daemon run by root may hand out password hashes: the socket, its
// directory and the peer process must all belong to root, and the directory
// must not be writable by anyone else (no one could swap the socket).
void check_socket_path(const std::string& path)
{
    // The directory part of the path: "sock" gives ".", "/sock" gives "/", and "/a/b/sock" gives
    // "/a/b".
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        fail_errno("socket directory " + dir);
    }
    // The owner must be uid 0, and any group or other write bit is refused, whether or not the
    // sticky bit is set.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw Failure("socket directory " + dir + " is not owned and solely writable by root");
    }
    // lstat does not follow a symbolic link, so a link at the socket path fails the S_ISSOCK test.
    if (::lstat(path.c_str(), &st) != 0) {
        fail_errno("socket " + path);
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) {
        throw Failure("socket " + path + " is not a root-owned socket");
    }
}

void check_peer(int fd)
{
    struct ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the process that listened on the socket, so a root-owned socket file
    // still fails here when its listener runs as another uid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        fail_errno("SO_PEERCRED");
    }
    if (cred.uid != 0) {
        throw Failure("daemon peer is not root (uid " + std::to_string(cred.uid) + ")");
    }
}

int remaining_ms(Clock::time_point deadline)
{
    // The milliseconds left are clamped at 0, so a passed deadline makes poll return at once and
    // wait_ready report a time-out; a 300 ms budget with 120 ms spent gives 180.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        struct pollfd p{fd, events, 0};
        // After EINTR the loop polls again with the time left recomputed, so signals do not extend
        // the overall deadline.
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) {
            return;
        }
        if (r == 0) {
            throw Failure("timed out waiting for the daemon");
        }
        if (errno != EINTR) {
            fail_errno("poll");
        }
    }
}

void write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        // Poll first, then send with MSG_DONTWAIT: the send itself never blocks past the deadline,
        // and an EAGAIN after a spurious wake-up goes back to poll.
        wait_ready(fd, POLLOUT, deadline);
        // MSG_NOSIGNAL: a daemon that went away must not kill the caller with SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            fail_errno("write");
        }
        // A short write advances the pointer, and the loop sends the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void read_all(int fd, char* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        wait_ready(fd, POLLIN, deadline);
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            fail_errno("read");
        }
        // recv returning 0 means the daemon closed the stream before all expected bytes arrived.
        if (n == 0) {
            throw Failure("end of file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int connect_daemon(const PamCacheClient::Options& options)
{
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is accepted, because the address length below excludes a
    // NUL; an empty path is refused.
    if (options.socket_path.empty() || options.socket_path.size() > sizeof addr.sun_path) {
        throw Failure("bad socket path");
    }
    // Ownership checks run before the socket is created, so a path that fails them is never
    // connected to.
    check_socket_path(options.socket_path);

    // Fd closes the socket on every throw below; the release at the end hands ownership to the
    // caller.
    Fd sock;
    sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) {
        fail_errno("socket");
    }
    // connect on a UNIX socket waits at most the send time-out.
    const auto ms = options.timeout.count();
    struct timeval tv{};
    // The default 5000 ms becomes 5 s and 0 us; 300 ms becomes 0 s and 300000 us.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        fail_errno("SO_SNDTIMEO");
    }
    std::memcpy(addr.sun_path, options.socket_path.data(), options.socket_path.size());
    // The address covers the family and the path bytes, no terminating NUL.
    const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + options.socket_path.size());
    if (::connect(sock.fd, reinterpret_cast<const struct sockaddr*>(&addr), len) != 0) {
        fail_errno("connect " + options.socket_path);
    }
    // The peer check runs right after connect, before any request byte is sent.
    check_peer(sock.fd);
    const int fd = sock.fd;
    // Clearing fd stops Fd's destructor from closing the descriptor being returned.
    sock.fd = -1;
    return fd;
}

}  // namespace

boost::optional<boost::property_tree::ptree> PamCacheClient::get_cache_contents()
{
    try {
        Fd sock;
        sock.fd = connect_daemon(options_);
        // The deadline starts after connect and is shared by the write and both reads, so the
        // whole exchange must finish within one timeout.
        const auto deadline = Clock::now() + options_.timeout;

        const std::string request = credcache::encode_request_frame();
        write_all(sock.fd, request.data(), request.size(), deadline);

        unsigned char header[4];
        read_all(sock.fd, reinterpret_cast<char*>(header), sizeof header, deadline);
        const std::uint32_t length = credcache::decode_frame_length(header);
        // The limit is checked before the vector is sized. A header of four 0xff bytes announces
        // 4294967295 and is refused against the 16 MiB default.
        if (length > options_.max_reply_length) {
            throw Failure("reply length " + std::to_string(length) + " exceeds the limit");
        }
        std::vector<char> body(length);
        // A zero length skips the read; decode_reply then sees an empty body and reports Unparsed.
        if (length > 0) {
            read_all(sock.fd, body.data(), length, deadline);
        }

        std::string error;
        boost::property_tree::ptree image;
        switch (credcache::decode_reply(body.data(), body.size(), image, error)) {
        // A body that is not a complete PamReply yields no image and no log line.
        case credcache::ReplyResult::Unparsed:
            return boost::none;
        case credcache::ReplyResult::BadImage:
            // Rethrown so that the JSON error reaches the log through the catch below.
            throw Failure(error);
        case credcache::ReplyResult::Image:
            // Swapping replaces the whole stored tree, so keys missing from the new image do not
            // survive from an earlier fetch; the return copies cache_.
            cache_.swap(image);
            break;
        }
        return cache_;
    } catch (const std::bad_alloc&) {
        syslog(LOG_ERR, "credcache client failed because %s", "out of memory");
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "credcache client failed because %s", e.what());
    } catch (...) {
        syslog(LOG_ERR, "credcache client failed because %s", "unknown failure");
    }
    return boost::none;
}
