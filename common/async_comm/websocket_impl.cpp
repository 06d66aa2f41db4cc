/*
 * Builds a WebSocket connection on an async_network socket: once the transport connects,
 * connectionEstablished asks for the upgrade, websocket_upgrade_cb takes the upgraded stream and
 * starts reading, and each read_cb hands one whole message to the delegate and issues the next
 * read. Writes, write completions, close and close completion are dispatched onto m_service with a
 * shared pointer that keeps the object alive, and do their work there in the do methods. The state
 * goes from STARTING to RUNNING on upgrade, to SHUTDOWN when a close begins and to CLOSED in
 * doClosed, which reports connectionClosed with any recorded reason. Most callbacks that find the
 * delegate gone close with no code.
 */
#include "common/async_comm/websocket_impl.h"

#include <memory>
#include <strings.h>

#include "common/zq_environment/zq_environment_assert.h"

namespace async_comm {

WebSocketImpl::WebSocketImpl(bool tls, const async_network::WSContext& context,
                             boost::shared_ptr<async_network::AsyncService> service)
    : BaseConnectionImpl(tls), m_context(context), m_service(std::move(service))
{
}

void WebSocketImpl::connectionEstablished()
{
    // Only a connection still starting upgrades; a late establishment after a close or upgrade is
    // ignored.
    if (m_state != CONNECTION_STATE::STARTING)
        return;
    // No delegate to tell, so the connection is closed instead of upgraded.
    if (m_delegate.expired()) {
        close(boost::none);
        return;
    }
    // This object receives the upgrade callbacks, shared through shared_from_this.
    m_socket->upgrade_to_websocket(boost::shared_ptr<async_network::AsyncWebSocketState>(shared_from_this()),
                                   m_context);
}

void WebSocketImpl::websocket_upgrade_cb(async_network::AsyncSocketPtr, async_network::AsyncWebSocketPtr websocket,
                                         int code)
{
    std::shared_ptr<WebsocketDelegate> delegate = m_delegate.lock();
    if (!delegate) {
        close(boost::none);
    } else if (code != 0 || !websocket) {
        delegate->connectionFailed(get());
    } else {
        m_websocket = websocket;
        m_state = CONNECTION_STATE::RUNNING;
        delegate->connectionEstablished(get());
        // The delegate may have closed it inside connectionEstablished; a read starts only if it
        // is still running.
        if (m_state == CONNECTION_STATE::RUNNING)
            m_websocket->read();
    }
    // The WebSocket owns the transport from here; the socket's own steps keep it
    // alive as long as they need it.
    m_socket.reset();
}

void WebSocketImpl::shutdown_cb(async_network::AsyncSocketPtr, int) {}

bool WebSocketImpl::check_headers_cb(const async_network::WebSocketHeaders& headers)
{
    // Every upgrade request is accepted; its fields are kept for getRequestHeader.
    m_requestHeaders = headers;
    return true;
}

std::string WebSocketImpl::getRequestHeader(const std::string& name) const
{
    for (const auto& [field, value] : m_requestHeaders) {
        // Case-insensitive match; the first matching field wins.
        if (strcasecmp(field.c_str(), name.c_str()) == 0)
            return value;
    }
    return {};
}

void WebSocketImpl::connectionFailed()
{
    if (std::shared_ptr<WebsocketDelegate> delegate = m_delegate.lock())
        delegate->connectionFailed(get());
    close(boost::none);
}

void WebSocketImpl::resolutionFailed()
{
    if (std::shared_ptr<WebsocketDelegate> delegate = m_delegate.lock())
        delegate->resolutionFailed(get());
}

bool WebSocketImpl::verifyCallback(bool preverified, X509_STORE_CTX* context)
{
    if (std::shared_ptr<WebsocketDelegate> delegate = m_delegate.lock())
        return delegate->verifyCallback(preverified, context);
    // Without a delegate the certificate is rejected.
    return false;
}

void WebSocketImpl::writeMessage(std::string&& message)
{
    if (m_state == CONNECTION_STATE::STARTING)
        throw WebsocketWriteFailure("Websocket not yet started");
    if (m_state != CONNECTION_STATE::RUNNING)
        throw WebsocketWriteFailure("Websocket closing or closed");
    if (message.empty())
        return;
    // keep holds the object alive until the dispatched step runs; the text sits in a shared string
    // so the handler stays copyable.
    WebSocketPtr keep = get();
    WebSocketImpl* self = this;
    auto text = std::make_shared<std::string>(std::move(message));
    async_network::dispatch(m_service, [keep, self, text]() { self->doWrite(std::move(*text)); });
}

void WebSocketImpl::doWrite(std::string&& message)
{
    // Closed between the call and this step (only when called off the service thread).
    if (!m_websocket)
        return;
    // The queue holds the text until its write completes, since write gets only a pointer and a
    // length into it.
    m_queue.push_back(std::move(message));
    m_websocket->write(m_queue.back().data(), m_queue.back().size());
}

void WebSocketImpl::write_cb(async_network::AsyncWebSocketPtr, const boost::optional<std::string>&, size_t)
{
    WebSocketPtr keep = get();
    WebSocketImpl* self = this;
    async_network::dispatch(m_service, [keep, self]() { self->doWritten(); });
}

void WebSocketImpl::doWritten()
{
    if (m_delegate.expired()) {
        close(boost::none);
        return;
    }
    // Each completion releases the oldest queued text.
    if (m_state == CONNECTION_STATE::RUNNING && !m_queue.empty())
        m_queue.pop_front();
}

void WebSocketImpl::read_cb(async_network::AsyncWebSocketPtr, std::string&& message,
                            const boost::optional<std::string>& error)
{
    if (error) {
        // Kept so that doClosed hands it to connectionClosed.
        m_closeReason = "Error on read -> " + *error;
        close(boost::none);
        return;
    }
    std::shared_ptr<WebsocketDelegate> delegate = m_delegate.lock();
    if (!delegate) {
        close(boost::none);
        return;
    }
    delegate->messageRead(get(), std::move(message));
    // A close from inside messageRead leaves RUNNING, so no further read is issued.
    if (m_state == CONNECTION_STATE::RUNNING)
        readMessage();
}

void WebSocketImpl::readMessage()
{
    if (m_state == CONNECTION_STATE::RUNNING && m_websocket)
        m_websocket->read();
}

void WebSocketImpl::timer_cb(async_network::AsyncWebSocketPtr, int)
{
    // Only a running connection whose delegate is gone is closed on the timer.
    if (m_state == CONNECTION_STATE::RUNNING && m_delegate.expired())
        close(boost::none);
}

void WebSocketImpl::setNagleState(bool enabled)
{
    // Setting Nagle before the upgrade or after a close is fatal.
    ZQ_FATAL_ASSERT(m_state == CONNECTION_STATE::RUNNING);
    m_websocket->setNagleState(enabled);
}

void WebSocketImpl::close(const boost::optional<uint16_t>& code)
{
    WebSocketPtr keep = get();
    WebSocketImpl* self = this;
    boost::optional<uint16_t> copy = code;
    // The code is copied into the handler, since the reference may not outlive this call.
    async_network::dispatch(m_service, [keep, self, copy]() { self->doClose(copy); });
}

void WebSocketImpl::doClose(const boost::optional<uint16_t>& code)
{
    // A second close finds SHUTDOWN or CLOSED and does nothing.
    if (m_state == CONNECTION_STATE::SHUTDOWN || m_state == CONNECTION_STATE::CLOSED)
        return;
    m_state = CONNECTION_STATE::SHUTDOWN;
    // After the upgrade the close handshake carries the code; before it the transport is only shut
    // down.
    if (m_websocket)
        m_websocket->close(code);
    else if (m_socket)
        m_socket->shutdown();
}

void WebSocketImpl::close_cb(async_network::AsyncWebSocketPtr, const boost::optional<std::string>& error)
{
    WebSocketPtr keep = get();
    WebSocketImpl* self = this;
    boost::optional<std::string> copy = error;
    async_network::dispatch(m_service, [keep, self, copy]() { self->doClosed(copy); });
}

void WebSocketImpl::doClosed(const boost::optional<std::string>& error)
{
    if (m_state == CONNECTION_STATE::CLOSED)
        return;
    if (m_socket) {
        m_socket->close();
        m_socket.reset();
    }
    m_websocket.reset();
    // Swapped, not moved: a short text lives inside its element.
    m_retired.swap(m_queue);
    m_state = CONNECTION_STATE::CLOSED;
    std::shared_ptr<WebsocketDelegate> delegate = m_delegate.lock();
    // The state is still CLOSED, but nobody is told.
    if (!delegate)
        return;
    if (error) {
        // A read error followed by a close error gives e.g. "Error on read -> A ; Error on close
        // -> B".
        if (m_closeReason)
            *m_closeReason += " ; Error on close -> " + *error;
        else
            m_closeReason = "Error on close -> " + *error;
    }
    delegate->connectionClosed(get(), m_closeReason);
}

} // namespace async_comm
