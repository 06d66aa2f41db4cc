/*
 * Runs one H2L conversation on top of an async_comm connection and its framework callbacks.
 * connectionEstablished starts the read loop with a zero-byte read, and each messageRead takes the
 * buffer back, calls deserialise and then asks for the next getNextReadSize bytes; decoded
 * messages arrive at the operator() overloads, which handle identification and health checks here
 * and pass everything else to the handler. Outgoing messages wait in m_outgoing and are serialised
 * one at a time into m_writeBuffer, whose absence means a write is in flight until messageWritten
 * hands it back. disconnect runs once, drops m_asyncCon and reports to the handler, and every
 * later callback checks m_asyncCon before doing more.
 */
#include "protocols/h2l/h2l_con_base/h2l_connection_base.h"

#include <ctime>
#include <exception>

#include <openssl/x509.h>

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace H2LProtocol
{
namespace
{
// Reserving BUFFER_CAPACITY up front lets up to 65535 bytes be appended without reallocating.
async_comm::ByteVectorPtr makeBuffer()
{
    auto buffer = std::make_unique<async_comm::ByteVector>();
    buffer->reserve(ConnectionBase::BUFFER_CAPACITY);
    return buffer;
}

// Queued messages are held either uniquely or shared; this gives the TLV either way without taking
// ownership.
const Messages::TLV& frontMessage(const OutgoingMessage& message)
{
    if (const auto* owned = std::get_if<std::unique_ptr<Messages::TLV>>(&message))
    {
        return **owned;
    }
    return *std::get<std::shared_ptr<Messages::TLV>>(message);
}

// Only the low 32 bits of a wall clock travel; the difference is taken there.
int32_t wallClockDifference(int64_t a, int64_t b)
{
    // Subtracting in uint32_t wraps, so a crossing of the 32-bit boundary still works: low bits 2
    // minus 0xFFFFFFFF gives 3, and 10 minus 15 gives -5.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
} // namespace

// Both buffers exist from construction, and the connection id is generated once per object.
ConnectionBase::ConnectionBase(ConnectionEventHandler& handler, uint64_t maxQueueSize)
    : m_readBuffer(makeBuffer()), m_writeBuffer(makeBuffer()), m_maxQueueSize(maxQueueSize), m_handler(handler)
{
    zq_guid_generate(&m_connectionId);
}

ConnectionBase::~ConnectionBase() = default;

bool ConnectionBase::verifyCallback(bool preverified, X509_STORE_CTX* context)
{
    // A failed check is logged and returned unchanged, which fails the handshake.
    if (!preverified)
    {
        m_handler.logger()->messageError("H2L Peer %G failed TLS handshake with error: %s", &m_connectionId,
                                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
        return preverified;
    }
    // Kept so that a takeover of a peer id can be matched to the same client.
    if (X509_STORE_CTX_get_error_depth(context) == 0)
    {
        X509* certificate = X509_STORE_CTX_get_current_cert(context);
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the encoding itself; -1 stands for a missing
        // certificate, and only a positive length replaces the stored DER.
        const int length = certificate != nullptr ? i2d_X509(certificate, &der) : -1;
        if (length > 0)
        {
            m_peerCertificate.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
        }
        OPENSSL_free(der);
    }
    return preverified;
}

void ConnectionBase::connectionEstablished(async_comm::ConnectionPtr connection)
{
    // A handshake that completes after this side let go: close it, nothing more.
    if (m_disconnecting || !m_asyncCon)
    {
        if (connection)
        {
            connection->close();
        }
        return;
    }
    // Whatever the buffers held before, both start empty here.
    m_writeBuffer->clear();
    m_readBuffer->clear();
    // A zero-byte read completes at once and starts the loop.
    m_asyncCon->readMessage(std::move(m_readBuffer), 0);
    // The handler hears of the connection only after it counts as established, so a
    // pushOutgoingMessage from inside that call is accepted.
    m_established = true;
    m_handler.connectionEstablished(shared_from_this());
}

void ConnectionBase::connectionFailed(async_comm::ConnectionPtr)
{
    // Taken before disconnect so the handler still gets a live pointer even if the owner lets go
    // in connectionDisconnected.
    ConnectionPtr self = shared_from_this();
    disconnect(false);
    m_handler.connectionFailed(self);
}

void ConnectionBase::resolutionFailed(async_comm::ConnectionPtr)
{
    ConnectionPtr self = shared_from_this();
    // Unlike connectionFailed, this passes true, and the owner receives that flag unchanged.
    disconnect(true);
    m_handler.connectionFailed(self);
}

void ConnectionBase::messageRead(async_comm::ConnectionPtr, async_comm::ByteVectorPtr buffer)
{
    // Held alive: the owner may drop its reference while a message is handled.
    ConnectionPtr self = shared_from_this();
    // Reclaimed first so this object owns the buffer again even on the early return below.
    m_readBuffer = std::move(buffer);
    // A read that completes after this side let go delivers nothing.
    if (!m_asyncCon)
    {
        return;
    }
    try
    {
        deserialise(*m_readBuffer);
        // A handler run during deserialise may have disconnected, which clears m_asyncCon; then no
        // further read is asked for.
        if (m_asyncCon)
        {
            m_asyncCon->readMessage(std::move(m_readBuffer), getNextReadSize());
        }
    }
    catch (const std::exception& e)
    {
        m_handler.logger()->messageError(
            "H2L Peer %G sent a message that we couldn't deserialized. Closing connection. Error: %s",
            &m_connectionId, e.what());
        // Any std::exception from decoding or from a message handler ends the connection.
        disconnect(false);
    }
}

void ConnectionBase::messageWritten(async_comm::ConnectionPtr, async_comm::ByteVectorPtr buffer)
{
    // Getting the buffer back means no write is in flight; clearing it makes the next message
    // start at offset zero.
    m_writeBuffer = std::move(buffer);
    m_writeBuffer->clear();
    if (!m_outgoing.empty() && m_asyncCon)
    {
        writeFront();
    }
}

void ConnectionBase::connectionClosed(async_comm::ConnectionPtr, async_comm::ByteVectorPtr unread,
                                      async_comm::ByteVectorPtr unwritten)
{
    if (unread)
    {
        m_readBuffer = std::move(unread);
    }
    if (unwritten)
    {
        m_writeBuffer = std::move(unwritten);
    }
    disconnect(false);
}

void ConnectionBase::disconnect(bool flag)
{
    // Repeated calls return here, so the handler hears of each disconnect once.
    if (m_disconnecting)
    {
        return;
    }
    m_disconnecting = true;
    ConnectionPtr self = shared_from_this();
    // Before establishment the transport is not closed here, only released.
    if (m_established && m_asyncCon)
    {
        m_asyncCon->close();
    }
    m_asyncCon.reset();
    // The handler is told whether the connection had been established before that flag is cleared.
    m_handler.connectionDisconnected(self, m_established, flag);
    m_established = false;
}

bool ConnectionBase::pushOutgoingMessage(OutgoingMessage message)
{
    // A maxQueueSize of 0 refuses every message; with 2 and two already queued, a third is
    // refused.
    if (!m_established || m_outgoing.size() >= m_maxQueueSize)
    {
        return false;
    }
    m_outgoing.push_back(std::move(message));
    return true;
}

void ConnectionBase::writeNextMessage()
{
    // A null m_writeBuffer means a write is in flight; messageWritten then carries on with the
    // queue.
    if (m_outgoing.empty() || !m_writeBuffer || !m_asyncCon)
    {
        return;
    }
    writeFront();
}

void ConnectionBase::writeFront()
{
    ZQ_FATAL_ASSERT(m_established);
    // Mark where this message starts, so a failed serialisation can be cut back to it.
    const size_t mark = m_writeBuffer->size();
    try
    {
        Messages::serialiseMessage(frontMessage(m_outgoing.front()), *m_writeBuffer);
        // writeMessage takes the pointer by value, so m_writeBuffer is already null if
        // writeMessage itself throws; that is the case the else branch below covers.
        m_asyncCon->writeMessage(std::move(m_writeBuffer));
    }
    catch (const std::exception& e)
    {
        m_handler.logger()->messageError("H2L Error while serializing or sending message to peer %G. Error: %s",
                                         &m_connectionId, e.what());
        // No partial message may reach the next write.
        if (m_writeBuffer)
        {
            m_writeBuffer->resize(mark);
        }
        else
        {
            m_writeBuffer = makeBuffer();
        }
    }
    // Popped on failure as well, so a message that cannot be serialised or sent is dropped, not
    // retried.
    m_outgoing.pop_front();
}

void ConnectionBase::applyClockSkew(int32_t skew)
{
    const int32_t previous = m_clockSkewSeconds;
    // Warns only when the skew crosses out of the band from -1 to 1: from 0 to 5 warns, 5 to 6
    // does not, 5 to -3 warns again.
    if ((skew < -1 && previous >= -1) || (skew > 1 && previous <= 1))
    {
        m_handler.logger()->messageWarning("H2L connection %G has clock skew of %d seconds", &m_connectionId, skew);
    }
    m_clockSkewSeconds = skew;
}

void ConnectionBase::operator()(std::unique_ptr<Messages::Identification> message)
{
    // Passed to the handler so it can tell a first identification from a repeated or changed one.
    const PeerId previous = m_peerId;
    ZqGuid parsed;
    // The all-zero id would read as "no peer" and "any peer": refused like any non-UUID.
    if (!zq_guid_from_string(&parsed, message->getIdentifier()) || zq_guid_null(&parsed))
    {
        throw H2LExceptions::MalformedMessage("Received Identification message with invalid identifier: " +
                                              message->getIdentifier());
    }
    // The throw above leaves the earlier id, identifier and name as they were.
    m_peerId = PeerId(parsed);
    m_identifier = message->getIdentifier();
    m_name = message->getName();
    if (!m_name.empty())
    {
        m_handler.logger()->messageInfo("H2L connection %G identified as peer '%G' friendly name '%s'",
                                        &m_connectionId, &m_peerId, m_name.c_str());
    }
    else
    {
        m_handler.logger()->messageInfo("H2L connection %G identified as peer '%G'", &m_connectionId, &m_peerId);
    }
    m_handler.messageReceived(shared_from_this(), std::move(message), previous);
}

void ConnectionBase::operator()(std::unique_ptr<Messages::HealthCheckRequest> message)
{
    std::unique_ptr<Messages::HealthCheckResponse> response = message->createResponseMessage();
    response->setLocalWallClock(static_cast<int64_t>(time(nullptr)));
    // Skew is the peer's clock minus ours: a peer at 1005 against our 1000 gives +5.
    applyClockSkew(wallClockDifference(message->getLocalWallClock(), response->getLocalWallClock()));
    // The answer goes through the handler's enqueueMessage rather than straight into the queue.
    m_handler.enqueueMessage(shared_from_this(), std::move(response));
}

void ConnectionBase::operator()(std::unique_ptr<Messages::HealthCheckResponse> message)
{
    // The request's own timestamp comes back in the response, so the difference from zq_timer_now
    // is the round trip.
    m_roundTripMs = static_cast<uint32_t>(zq_timer_now() - message->getRequestTimestamp());
    applyClockSkew(wallClockDifference(message->getLocalWallClock(), static_cast<int64_t>(time(nullptr))));
}

template <typename Record>
void ConnectionBase::forward(std::unique_ptr<Record> message)
{
    // Unlike Identification, forwarded records carry no previous peer id.
    m_handler.messageReceived(shared_from_this(), std::move(message));
}

// Each use defines the operator() for one record type, and all that it does is forward.
#define H2L_FORWARD(Record) \
    void ConnectionBase::operator()(std::unique_ptr<Record> message) { forward(std::move(message)); }

H2L_FORWARD(L2H::ApiRequest)
H2L_FORWARD(L2H::AuthRequest)
H2L_FORWARD(L2H::ConferenceLookupRequest)
H2L_FORWARD(L2H::GuestJoinRequest)
H2L_FORWARD(L2H::VisitorJoinRequest)
H2L_FORWARD(L2H::MemberJoinRequest)
H2L_FORWARD(H2L::ApiResponse)
H2L_FORWARD(H2L::AuthResponse)
H2L_FORWARD(H2L::ConferenceLookupSuccess)
H2L_FORWARD(H2L::ConferenceLookupFailure)
H2L_FORWARD(H2L::JoinFailResponse)
H2L_FORWARD(H2L::JoinRedirectResponse)
H2L_FORWARD(H2L::JoinSuccessResponse)
H2L_FORWARD(H2L::Certificate)
H2L_FORWARD(H2L::Configuration)
H2L_FORWARD(H2L::ServiceRegistration)
H2L_FORWARD(L2H::FileRequest)
H2L_FORWARD(H2L::FileUpload)
H2L_FORWARD(Messages::WebSocketDataMessageBase)
H2L_FORWARD(Messages::WebSocketUnroutableMessageBase)
H2L_FORWARD(L2H::WebSocketUpMessage)
H2L_FORWARD(L2H::WebSocketDownMessage)
H2L_FORWARD(H2L::WebSocketActivationStatusMessage)
H2L_FORWARD(L2H::CallPubsubSubscribe)
H2L_FORWARD(L2H::CallPubsubUnsubscribe)
H2L_FORWARD(H2L::PubsubConfigure)
H2L_FORWARD(H2L::PubsubItem)
H2L_FORWARD(H2L::PubsubItemRemoved)
H2L_FORWARD(L2H::JwtValidationQueryRequest)
H2L_FORWARD(L2H::JwtInvalidationRequest)
H2L_FORWARD(L2H::JwtInvalidateAllRequest)
H2L_FORWARD(H2L::JwtValidationQueryResponse)
H2L_FORWARD(H2L::JwtInvalidationResponse)
H2L_FORWARD(H2L::InvalidatedJwtsNotification)

#undef H2L_FORWARD
} // namespace H2LProtocol
