// Applying an SSLContext record to a fresh TLS context, and the per-stream verification hook.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/network_socket_async/async_socket_state.h"
#include "common/network_socket_async/async_stream_types.h"
#include "common/network_socket_async/ssl_context.h"

namespace async_network {

// Each step that fails logs its reason; 0 for success.
boost::system::error_code configure_ssl_context(boost::asio::ssl::context& context, const SSLContext& settings);

// A generic-method context without compression. Empty when it cannot be allocated;
// throws boost::system::system_error ("context") when the TLS library refuses.
boost::shared_ptr<boost::asio::ssl::context> make_tls_context();

// Lets the state's verify_cb judge every certificate of the stream's handshakes;
// a state that is gone rejects. False (logged) when the hook cannot be installed.
bool install_verify_hook(TlsStream& stream, const boost::shared_ptr<AsyncSocketState>& state);

} // namespace async_network

DH* tmp_dh_callback(SSL* connection, int is_export, int key_length);
