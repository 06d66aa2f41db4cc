// The WebSocket connection: upgrades its socket once the TCP (and TLS) stage is
// up, then carries whole text messages.
#pragma once

#include <deque>

#include <boost/enable_shared_from_this.hpp>

#include "common/async_comm/base_connection_impl.h"
#include "common/async_comm/websocket.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_websocket_state.h"

namespace async_comm {

class WebSocketImpl : public BaseConnectionImpl,
                      public WebSocket,
                      public async_network::AsyncWebSocketState,
                      public boost::enable_shared_from_this<WebSocketImpl>
{
public:
    WebSocketImpl(bool tls, const async_network::WSContext& context,
                  boost::shared_ptr<async_network::AsyncService> service);
    ~WebSocketImpl() override = default;

    // Socket callbacks (the byte-stream ones stay the base's).
    using BaseConnectionImpl::read_cb;
    using BaseConnectionImpl::timer_cb;
    using BaseConnectionImpl::write_cb;
    void shutdown_cb(async_network::AsyncSocketPtr socket, int code) override;
    void websocket_upgrade_cb(async_network::AsyncSocketPtr socket, async_network::AsyncWebSocketPtr websocket,
                              int code) override;

    void resolutionFailed() override;
    bool verifyCallback(bool preverified, X509_STORE_CTX* context) override;
    void connectionFailed() override;
    void connectionEstablished() override;

    // WebSocket callbacks.
    void timer_cb(async_network::AsyncWebSocketPtr websocket, int code) override;
    void write_cb(async_network::AsyncWebSocketPtr websocket, const boost::optional<std::string>& error,
                  size_t count) override;
    void read_cb(async_network::AsyncWebSocketPtr websocket, std::string&& message,
                 const boost::optional<std::string>& error) override;
    void close_cb(async_network::AsyncWebSocketPtr websocket, const boost::optional<std::string>& error) override;
    bool check_headers_cb(const async_network::WebSocketHeaders& headers) override;
    std::string getRequestHeader(const std::string& name) const override;

    void setDelegate(std::weak_ptr<WebsocketDelegate> delegate) override { m_delegate = std::move(delegate); }
    void writeMessage(std::string&& message) override;
    void setNagleState(bool enabled) override;
    void close(const boost::optional<uint16_t>& code = boost::none) override;

    // Asks for the next message; the connection does this itself.
    void readMessage();
    // Throws boost::bad_weak_ptr when not owned by a shared pointer.
    WebSocketPtr get() { return shared_from_this(); }
    size_t queued() const { return m_queue.size(); }

private:
    void doWrite(std::string&& message);
    void doClose(const boost::optional<uint16_t>& code);
    void doWritten();
    void doClosed(const boost::optional<std::string>& error);

    std::weak_ptr<WebsocketDelegate> m_delegate;
    // Sent and not yet confirmed, oldest first; the WebSocket points into them.
    std::deque<std::string> m_queue;
    async_network::AsyncWebSocketPtr m_websocket;
    async_network::WSContext m_context;
    boost::shared_ptr<async_network::AsyncService> m_service;
    boost::optional<std::string> m_closeReason;
    // Texts taken off the queue at the close; kept while a write may still name them.
    std::deque<std::string> m_retired;
    async_network::WebSocketHeaders m_requestHeaders;
};

} // namespace async_comm
