// Feeds arbitrary bytes to the client's framed reply reader over a socket pair.
#include "libwordbook/dict.pb.h"
#include "libwordbook/protobuf_client.h"

#include <boost/asio/local/connect_pair.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 32 * 1024) {
        return 0; // stays within the socket buffer, so the write never blocks
    }
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket client(io), server(io);
    boost::asio::local::connect_pair(client, server);
    if (size > 0) {
        zq::write_handle_eintr(server, data, size);
    }
    server.shutdown(boost::asio::socket_base::shutdown_send);
    for (;;) {
        dict::Reply reply;
        try {
            zq::recv_framed<std::runtime_error>(client, reply);
        } catch (const std::runtime_error&) {
            break;
        }
    }
    return 0;
}
