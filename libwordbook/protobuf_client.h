/*
 * Sends and receives protobuf messages over a blocking Boost.Asio stream socket, each message
 * preceded by a 4-byte big-endian length. GenericConnection picks a UNIX socket or TCP from the
 * address and wraps a ProtobufClient that owns the socket. For the UNIX case it runs the
 * socket-directory check before connect and the peer check after it. send_framed and recv_framed
 * map transport and encoding failures to the caller's Error type. Callers alternate send and recv;
 * nothing here matches a reply to its request.
 */
#pragma once
// Blocking request/reply clients that carry protobuf messages framed by a
// 4-byte big-endian length on a stream socket (UNIX or TCP).

#include "libwordbook/keepalive.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq {

// Replies are small; a length word above this is a broken or hostile peer.
inline constexpr std::int32_t kMaxFrameLength = 1 << 20;

// Moves exactly `count` items, resuming after the bytes already moved when a
// transfer is interrupted by a signal.
template <typename Stream, typename T>
void write_handle_eintr(Stream& stream, const T* items, std::size_t count)
{
    // total counts bytes, so count is in items, not bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(items);
    const std::size_t total = count * sizeof(T);
    std::size_t done = 0;
    while (done < total) {
        boost::system::error_code ec;
        // boost::asio::write keeps writing until the buffer is done or an error occurs, and it
        // returns the bytes written either way, so after EINTR the loop resumes at that offset.
        done += boost::asio::write(stream, boost::asio::buffer(bytes + done, total - done), ec);
        if (ec == boost::asio::error::interrupted) {
            continue;
        }
        if (ec) {
            // Any other error, including a closed peer, leaves as system_error for the caller to
            // translate.
            throw boost::system::system_error(ec);
        }
    }
}

template <typename Stream, typename T>
void read_handle_eintr(Stream& stream, T* items, std::size_t count)
{
    auto* bytes = reinterpret_cast<unsigned char*>(items);
    const std::size_t total = count * sizeof(T);
    std::size_t done = 0;
    while (done < total) {
        boost::system::error_code ec;
        // The end of the stream surfaces here as the eof error code, which recv_framed turns into
        // "lost connection".
        done += boost::asio::read(stream, boost::asio::buffer(bytes + done, total - done), ec);
        if (ec == boost::asio::error::interrupted) {
            continue;
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }
}

// One framed message out: length word, then the body, in two writes.
template <typename Error, typename Stream, typename Message>
void send_framed(Stream& stream, const Message& message)
{
    const std::size_t size = message.ByteSizeLong();
    // SerializeToArray and ParsePartialFromArray take an int size, so larger messages cannot be
    // encoded.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw Error("send failed: message too large");
    }
    const auto length = static_cast<std::uint32_t>(size);
    const unsigned char header[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    std::vector<unsigned char> body(size);
    // Encoding into a buffer first means an encoding failure writes nothing, not even the header.
    // For example, a 300-byte message sends 00 00 01 2C and then the 300 bytes.
    if (!message.SerializeToArray(body.data(), static_cast<int>(size))) {
        throw Error("send failed: message could not be encoded");
    }
    try {
        write_handle_eintr(stream, header, sizeof header);
        write_handle_eintr(stream, body.data(), body.size());
    } catch (const boost::system::system_error& e) {
        throw Error("send failed: " + e.code().message());
    }
}

// One framed message in. Negative or oversized length words are refused
// before anything is allocated.
template <typename Error, typename Stream, typename Message>
void recv_framed(Stream& stream, Message& message)
{
    try {
        unsigned char header[4];
        read_handle_eintr(stream, header, sizeof header);
        // The header is read as a signed value: four 0xff bytes give -1, and 00 10 00 01 gives
        // 1048577, one above kMaxFrameLength; both are refused.
        const auto length = static_cast<std::int32_t>(
            (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]});
        if (length < 0 || length > kMaxFrameLength) {
            throw Error("invalid response length " + std::to_string(length));
        }
        // A zero length gives an empty body; the read loop then does nothing, and the empty buffer
        // is parsed.
        std::vector<unsigned char> body(static_cast<std::size_t>(length));
        read_handle_eintr(stream, body.data(), body.size());
        // Partial parse plus our own check: the runtime would log a missing
        // required field itself, and this library leaves all reporting to its caller.
        if (!message.ParsePartialFromArray(body.data(), length) || !message.IsInitialized()) {
            throw Error("failed to parse response");
        }
    } catch (const boost::system::system_error& e) {
        // An Error thrown inside the try passes through unchanged, since only system_error is
        // caught here.
        if (e.code() == boost::asio::error::eof) {
            throw Error("lost connection to server");
        }
        throw Error("receive failed: " + e.code().message());
    }
}

template <typename Protocol, typename Error>
class ProtobufClient {
public:
    explicit ProtobufClient(const typename Protocol::endpoint& endpoint)
        : socket_(io_service_)
    {
        try {
            // The socket was constructed on io_service_, which is declared first so that it exists
            // before socket_.
            socket_.connect(endpoint);
        } catch (const boost::system::system_error& e) {
            throw Error(std::string("failed to connect to server: ") + e.what());
        } catch (...) {
            throw Error("unexpected exception in ProtobufClient()");
        }
        // The result is ignored, so a failed keep-alive option still leaves a working connection;
        // for UNIX sockets this overload does nothing.
        keepalive(socket_, 5, 5, 5);
    }
    virtual ~ProtobufClient()
    {
        boost::system::error_code ignored;
        // Closing with an error_code keeps the destructor from throwing.
        socket_.close(ignored);
    }
    ProtobufClient(const ProtobufClient&) = delete;
    ProtobufClient& operator=(const ProtobufClient&) = delete;

    template <typename Message> void send(const Message& message) { send_framed<Error>(socket_, message); }
    template <typename Message> void recv(Message& message) { recv_framed<Error>(socket_, message); }

    typename Protocol::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_service_;
    typename Protocol::socket socket_;
};

// A UNIX socket is trusted only in a root-owned directory that others cannot
// swap it in, and only when the listening peer runs as root or as ourselves.
template <typename Error>
void check_socket_directory(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // GenericConnection calls this only for paths starting with '/', so a slash is always found;
    // "/sock" checks "/".
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Error("untrusted socket directory " + dir);
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The owner must be root, and group or other write is tolerated only with the sticky bit. A
    // root-owned mode 1777 directory passes, while 0777 or any non-root owner is refused.
    if (st.st_uid != 0 || (others_write && (st.st_mode & S_ISVTX) == 0)) {
        throw Error("untrusted socket directory " + dir);
    }
}

template <typename Error>
void check_socket_peer(boost::asio::local::stream_protocol::socket& socket)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        throw Error("untrusted server: peer credentials unavailable");
    }
    // A listener running as root or with our own effective uid is accepted.
    if (cred.uid != 0 && cred.uid != geteuid()) {
        throw Error("untrusted server: peer uid " + std::to_string(cred.uid));
    }
}

template <typename Request, typename Reply, typename Error>
class GenericConnection {
public:
    using Local = ProtobufClient<boost::asio::local::stream_protocol, Error>;
    using Remote = ProtobufClient<boost::asio::ip::tcp, Error>;

    GenericConnection(const std::string& address, int port)
    {
        // A leading '/' selects a UNIX socket; anything else, including an empty string, is parsed
        // as an IP literal.
        if (!address.empty() && address[0] == '/') {
            // Throws name_too_long above 107 bytes, before anything else.
            const boost::asio::local::stream_protocol::endpoint endpoint(address);
            // If the peer check below throws, the already assigned local_ is destroyed with the
            // partly built object, which closes the socket.
            check_socket_directory<Error>(address);
            local_ = std::make_unique<Local>(endpoint);
            check_socket_peer<Error>(local_->socket());
        } else {
            // make_address throws boost::system::system_error on a bad literal, and it is not
            // converted to Error.
            const auto ip = boost::asio::ip::make_address(address);
            remote_ = std::make_unique<Remote>(
                boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)));
        }
    }
    virtual ~GenericConnection() = default;
    GenericConnection(const GenericConnection&) = delete;
    GenericConnection& operator=(const GenericConnection&) = delete;

    void send(const Request& request)
    {
        // Exactly one of local_ and remote_ is set after construction, so this branch picks the
        // one in use.
        if (local_) {
            local_->send(request);
        } else {
            remote_->send(request);
        }
    }
    void recv(Reply& reply)
    {
        if (local_) {
            local_->recv(reply);
        } else {
            remote_->recv(reply);
        }
    }

private:
    std::unique_ptr<Local> local_;
    std::unique_ptr<Remote> remote_;
};

} // namespace zq
