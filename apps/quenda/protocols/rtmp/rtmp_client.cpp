/*
 * Publishes a stream to an RTMP server over a TcpConnection. connect parses the URL, checks that
 * the connect command fits and creates the connection. TCP callbacks feed received bytes through
 * the handshake and the chunk parser, while a response thread woken by m_response_semaphore sends
 * handshake packets and the connect command and handles queued AMF replies: connect, then
 * releaseStream, FCPublish and createStream, then publish, until onStatus reports the start.
 * Outgoing messages go through send, which runs the chunk writer under m_send_mutex;
 * checkConnection applies the server's acknowledgements to the send window and flushes queued
 * control messages. m_mutex guards the owner, command queue and publishing flag.
 */
#include "apps/quenda/protocols/rtmp/rtmp_client.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "apps/quenda/protocols/amf/amf_message_builder.h"
#include "common/data_structures/zq_data_buffer.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

namespace Quenda::Cmgr {

namespace {

// While a reply is expected, the response thread waits at most this long per wakeup before tearing
// the call down.
constexpr uint32_t kResponseTimeoutMs = 10000;
constexpr uint32_t kCommandBufferSize = 1024;
// Chunk size announced to the server after the handshake and then used by the writer.
constexpr uint32_t kPublishChunkSize = 4096;
constexpr uint32_t kHandshakeSize = 1536;
// Destroyed connections allowed before the owner is asked to tear down.
constexpr uint32_t kMaxConnections = 9;

bool equalsNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

void putU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

const char* bufferLevelName(uint32_t level)
{
    static const char* const names[] = {"normal", "warning", "critical", "fire", "die", "unknown"};
    // Levels 0 to 5 have names; any higher level gives an empty string.
    return level < 6 ? names[level] : "";
}

// Query text naming the authentication mode; other modes give an empty string.
const char* rtmpAuthModeText(RtmpAuthMode mode)
{
    switch (mode) {
    case RtmpAuthMode_Adobe:
        return "authmod=adobe";
    case RtmpAuthMode_Llnw:
        return "authmod=llnw";
    default:
        return "";
    }
}

RtmpClient::Lock::Lock(ZqMutex* mutex) : m_mutex(mutex)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
}

RtmpClient::Lock::~Lock()
{
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

// The client lives in memory from the parameters' allocator; the shared_ptr deleter runs the
// destructor and releases the block to that same allocator. If building the shared_ptr throws, the
// deleter is run by hand; after that, each early return drops the only reference, which runs it.
std::shared_ptr<RtmpClient> RtmpClient::Create(RtmpClientParameters&& parameters, Owner* owner)
{
    MemoryAllocator* allocator = parameters.allocator;
    if (allocator == nullptr)
        return {};
    void* block = allocator->allocateDynamic(sizeof(RtmpClient), "RtmpClient");
    if (block == nullptr)
        return {};
    RtmpClient* client = new (block) RtmpClient(parameters, owner);
    std::shared_ptr<RtmpClient> shared;
    auto deleter = [allocator](RtmpClient* c) {
        c->~RtmpClient();
        allocator->releaseDynamic(c);
    };
    try {
        shared = std::shared_ptr<RtmpClient>(client, deleter);
    } catch (const std::bad_alloc&) {
        deleter(client);
        return {};
    }
    // Semaphore and mutex are made after construction; the destructor checks each before
    // destroying it.
    shared->m_response_semaphore = zq_native_semaphore_create(0);
    shared->m_mutex = zq_mutex_create("mutex", __FILE__, __LINE__);
    if (!shared->m_response_semaphore || !shared->m_mutex)
        return {};
    // The thread gets a heap weak_ptr and deletes it; it is deleted here only if the thread does
    // not start.
    auto* arg = new (std::nothrow) std::weak_ptr<RtmpClient>(shared);
    if (arg == nullptr)
        return {};
    if (!zq_thread_start_impl(&RtmpClient::responseThreadFn, arg, "rtmp-response", __FILE__, __LINE__, __func__)) {
        delete arg;
        return {};
    }
    return shared;
}

// The parser base is given references to m_name, m_receive_chunk_size and m_receive_streams,
// members built after it; the base constructor only stores them.
RtmpClient::RtmpClient(const RtmpClientParameters& parameters, Owner* owner)
    : RtmpParser(parameters.logger, m_name, m_receive_chunk_size, m_receive_streams), m_owner(owner),
      m_allocator(parameters.allocator), m_logger(parameters.logger), m_local_ipv4(parameters.local_ipv4),
      m_local_ipv6(parameters.local_ipv6), m_prefer_ipv6(parameters.prefer_ipv6), m_writer(parameters.logger, m_name),
      m_queue_stats(this)
{
    zq_string_copy(m_name, sizeof(m_name), parameters.name ? parameters.name : "");
    // The locked part of reset runs only once m_mutex exists, which Create makes after
    // construction.
    reset();
}

RtmpClient::~RtmpClient()
{
    if (m_response_semaphore)
        zq_native_semaphore_destroy(m_response_semaphore);
    if (m_mutex)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
}

// A copy is returned under m_connection_mutex, so callers use the connection without holding the
// lock.
std::shared_ptr<TcpConnection> RtmpClient::connection()
{
    std::lock_guard<std::mutex> guard(m_connection_mutex);
    return m_connection;
}

// The pointer is taken under the lock and requestDestroy is called after it is released.
void RtmpClient::dropConnection()
{
    std::shared_ptr<TcpConnection> old;
    {
        std::lock_guard<std::mutex> guard(m_connection_mutex);
        old.swap(m_connection);
    }
    if (old)
        old->requestDestroy();
}

bool RtmpClient::parseStreamUrl(const std::string& address)
{
    return Quenda::Cmgr::parseStreamUrl(address, &m_url, m_logger, m_name);
}

// Writer state is cleared through requestClear, applied at the next write on the writing thread,
// and the chunk size returns to the RTMP default of 128. Windows of 0xFFFFFFFF set no practical
// limit until the server sends one; the receive table and parser state are reset for a new
// connection.
void RtmpClient::resetStreams()
{
    m_writer.requestClear();
    {
        std::lock_guard<std::mutex> guard(m_send_mutex);
        m_writer.setChunkSize(128);
        m_bytes_sent = 0;
        m_window_bytes = 0;
        m_audio_bytes_sent = 0;
        m_video_bytes_sent = 0;
    }
    m_send_window = 0xFFFFFFFF;
    m_last_limit_type = 3;
    m_receive_streams.clear();
    resetParser();
    m_receive_window = 0xFFFFFFFF;
    m_receive_chunk_size = 128;
    m_bytes_since_ack = 0;
    m_total_received = 0;
    m_acknowledged = 0;
    m_ack_received = false;
    m_window_reset_used = false;
    m_waiting_for_ack = false;
}

// Also clears queued commands, the publishing flag and the connection under m_mutex, and the
// authentication state, so each attempt starts over.
void RtmpClient::reset()
{
    resetStreams();
    if (m_mutex) {
        Lock lock(m_mutex);
        m_publishing = false;
        m_received_commands.clear();
        dropConnection();
    }
    m_auth_query.clear();
    m_auth_mode = RtmpAuthMode_None;
    m_auth_phase = 0;
}

bool RtmpClient::connect(RtmpClientConnectParameters&& parameters)
{
    m_stream_address = std::move(parameters.stream_address);
    // State_Connecting is set first because refreshConnection, reached through connectionStart,
    // does nothing in any other state.
    m_state = State_Connecting;
    reset();
    bool started = connectionStart();
    if (!started)
        m_logger->messageError("%s failed to start connection to RTMP server", m_name);
    return started;
}

bool RtmpClient::connect()
{
    RtmpClientConnectParameters parameters;
    parameters.stream_address = m_stream_address;
    return connect(std::move(parameters));
}

// The connect command is built here only as a size check; it is rebuilt and sent after the
// handshake. The TCP parameters stay in m_connection_parameters so refreshConnection can reuse
// them for later connections.
bool RtmpClient::connectionStart()
{
    if (!parseStreamUrl(m_stream_address)) {
        m_logger->messageError("%s failed to parse stream URL: %s", m_name, maskStreamAddress(m_stream_address).c_str());
        return false;
    }
    // The connect command must fit its buffer before anything is started.
    uint8_t command[kCommandBufferSize];
    DataBuffer buffer(command, sizeof(command), 0);
    if (!buildConnect(&buffer)) {
        m_logger->messageError("%s connect command for this address does not fit %u bytes", m_name,
                               kCommandBufferSize);
        return false;
    }
    TcpConnectionParameters& p = m_connection_parameters;
    p.allocator = m_allocator;
    p.logger = m_logger;
    p.use_tls = m_url.secure;
    p.local_ipv4 = m_local_ipv4;
    p.local_ipv6 = m_local_ipv6;
    p.local_port = 0;
    p.remote_host = m_url.host;
    p.remote_port = m_url.port;
    p.setName(m_name);
    p.transmit_buffer_size = 4096;
    p.receive_buffer_size = 4096;
    p.prefer_ipv6 = m_prefer_ipv6;
    // refreshConnection opens nothing while a connection exists, so the old one is dropped first.
    dropConnection();
    refreshConnection();
    return true;
}

// Returns false when not connecting, when a connection already exists, after the response thread
// ended, once marked for delete, or when creation fails; TcpConnectionOwner_onDestroyed tears the
// call down on false.
bool RtmpClient::refreshConnection()
{
    if (m_state != State_Connecting || connection())
        return false;
    // A client on its way out, or whose response thread has ended (no one
    // would shake hands on a new connection), opens nothing new.
    if (m_response_thread_done)
        return false;
    {
        Lock lock(m_mutex);
        if (m_marked_for_delete)
            return false;
    }
    m_logger->messageInfo("%s new connection required", m_name);
    resetStreams();
    m_parse_state = ParseState_None;
    // The new connection is given a weak reference to this client.
    std::shared_ptr<TcpConnection> created = TcpConnection::Create(m_connection_parameters, weak_from_this());
    if (!created) {
        // No memory or no thread: the call cannot stream.
        m_logger->messageError("%s failed to create a connection to the RTMP server", m_name);
        return false;
    }
    // The id lets TcpConnectionOwner_onDestroyed ignore callbacks for earlier connections.
    m_connection_id = created->getConnectionId();
    std::lock_guard<std::mutex> guard(m_connection_mutex);
    m_connection = std::move(created);
    return true;
}

// Runs on the connection callback: records the start time used in C2, marks C0 and C1 for the
// response thread to send and expects S0 and S1 next.
void RtmpClient::handshakeStart()
{
    if (m_state != State_Connecting) {
        m_logger->messageWarning("%s connection came up while not connecting (state %u)", m_name,
                                 uint32_t(m_state));
        return;
    }
    m_handshake_start = zq_timer_now();
    m_handshake_fill = 0;
    m_c0c1_pending = true;
    m_parse_state = ParseState_Handshake_S0_S1_Receive;
    zq_native_semaphore_post(m_response_semaphore);
}

// Clearing m_owner under the lock stops owner callbacks; the posted semaphore wakes the response
// thread to disconnect and exit.
void RtmpClient::markForDelete()
{
    {
        Lock lock(m_mutex);
        m_owner = nullptr;
        m_marked_for_delete = true;
    }
    zq_native_semaphore_post(m_response_semaphore);
}

// Caller must hold m_mutex. Returns true when nothing is left to wait for: false after starting a
// disconnect from State_Published, or while a disconnect is still under way on a live connection.
bool RtmpClient::disconnect()
{
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    m_publishing = false;
    bool have_connection = connection() != nullptr;
    if (m_state == State_Published && have_connection) {
        initiateDisconnect();
        return false;
    }
    return !(m_state == State_Disconnecting && have_connection);
}

void RtmpClient::ownerTeardown()
{
    // The owner is called under m_mutex, so markForDelete cannot clear it during the call.
    Lock lock(m_mutex);
    if (m_owner)
        m_owner->rtmpClientOwner_teardown();
}

void RtmpClient::TcpConnectionOwner_onConnected()
{
    handshakeStart();
}

void RtmpClient::TcpConnectionOwner_onConnectionError()
{
    ownerTeardown();
}

void RtmpClient::TcpConnectionOwner_onDataReceived(const uint8_t* data, uint32_t length)
{
    onDataReceived(data, length);
}

void RtmpClient::TcpConnectionOwner_onDestroyed(uint32_t connection_id)
{
    if (connection_id != m_connection_id) {
        m_logger->messageInfo("%s RTMP: Ignoring TCP connection %u destroy", m_name, uint32_t(m_connection_id));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_connection_mutex);
        m_connection.reset();
    }
    // Example: with kMaxConnections of 9, the tenth destroyed connection tears the call down
    // instead of reconnecting.
    ++m_connection_count;
    if (m_connection_count > kMaxConnections) {
        m_logger->messageInfo("%s RTMP: tearing down after %u connections", m_name, m_connection_count);
        TcpConnectionOwner_onConnectionError();
        return;
    }
    if (!refreshConnection())
        TcpConnectionOwner_onConnectionError();
}

// ---- response thread ----

void RtmpClient::responseThreadFn(void* arg)
{
    // The heap weak_ptr is freed at once; self then keeps the client alive until the loop ends,
    // and m_response_thread_done stops refreshConnection from opening connections no thread would
    // serve.
    auto* weak_arg = static_cast<std::weak_ptr<RtmpClient>*>(arg);
    std::shared_ptr<RtmpClient> self = weak_arg->lock();
    delete weak_arg;
    if (!self)
        return;
    self->responseLoop();
    self->m_response_thread_done = true;
    {
        Lock lock(self->m_mutex);
        self->dropConnection();
    }
}

void RtmpClient::failParse()
{
    m_parse_state = ParseState_Failed;
}

void RtmpClient::responseLoop()
{
    while (true) {
        uint32_t parse_state = m_parse_state;
        // A bounded wait is used while a reply is due, in handshake states or with a pending
        // command reply or disconnection; otherwise the thread sleeps until posted.
        bool limited = parse_state == ParseState_Handshake_S0_S1_Receive ||
                       parse_state == ParseState_Handshake_S2_Receive || m_awaiting_response ||
                       m_awaiting_disconnection;
        if (limited) {
            if (!zq_native_semaphore_timed_wait(m_response_semaphore, kResponseTimeoutMs)) {
                m_logger->messageError("%s timed out waiting for a response (%d/%d/%d)", m_name,
                                       int(uint32_t(m_parse_state)), int(m_awaiting_response),
                                       int(m_awaiting_disconnection));
                TcpConnectionOwner_onConnectionError();
                return;
            }
        } else {
            zq_native_semaphore_wait(m_response_semaphore);
        }

        // exchange makes each pending action run once however many posts woke the thread.
        if (m_c0c1_pending.exchange(false))
            sendC0C1();
        if (m_c2_pending.exchange(false))
            sendC2();
        if (m_connect_pending.exchange(false)) {
            m_awaiting_response = true;
            uint8_t size[4];
            putU32(size, kPublishChunkSize);
            // SetChunkSize goes out on chunk stream 2 while the writer still uses the old size,
            // and only then is the writer switched, so the server reads this message with the size
            // it knows.
            send(size, 4, RtmpMessageType_SetChunkSize, 2, 0, 0);
            {
                std::lock_guard<std::mutex> guard(m_send_mutex);
                m_writer.setChunkSize(kPublishChunkSize);
            }
            // handleCommand matches the reply to connect by transaction id 1.
            m_transaction_id = 1;
            if (!sendConnect()) {
                failParse();
            } else {
                m_logger->messageInfo("%s RTMP sent chunk size of %u and connect message", m_name, kPublishChunkSize);
            }
        }

        // Commands are taken one at a time under m_mutex and handled outside it, since handlers
        // send and lock again; handleCommand returns false only on an authentication failure,
        // which ends the thread.
        while (true) {
            std::unique_ptr<RtmpAmf> command;
            {
                Lock lock(m_mutex);
                if (m_received_commands.empty())
                    break;
                command = std::move(m_received_commands.front());
                m_received_commands.pop_front();
            }
            if (m_awaiting_response && !handleCommand(*command))
                return;
            if (m_awaiting_disconnection) {
                const std::string& name = command->name();
                // The disconnect is done on a close command or an unpublish success status.
                if (equalsNoCase(name, "close") ||
                    (equalsNoCase(name, "onStatus") && equalsNoCase(command->code(), "NetStream.Unpublish.Success"))) {
                    m_logger->messageInfo("%s RTMP disconnect successful", m_name);
                    m_awaiting_disconnection = false;
                    m_state = State_Disconnected;
                }
            }
        }

        // Once marked for delete, a published client first starts a disconnect and keeps looping
        // until the reply or a timeout; otherwise the thread returns.
        Lock lock(m_mutex);
        if (m_marked_for_delete) {
            m_publishing = false;
            bool have_connection = connection() != nullptr;
            if (m_state == State_Published && have_connection) {
                initiateDisconnect();
                continue;
            }
            if (m_state == State_Disconnecting && have_connection && m_awaiting_disconnection)
                continue;
            return;
        }
    }
}

// Replies are matched by transaction id: 1 answers connect and 4 answers createStream, while
// onStatus reports the publish. Anything on id 1 other than _result or close goes to the
// authentication step chosen by m_auth_phase.
bool RtmpClient::handleCommand(const RtmpAmf& command)
{
    const std::string& name = command.name();
    if (name.empty())
        return true;
    const int32_t tid = command.transactionId();
    if (tid == 1) {
        if (!equalsNoCase(name, "_result") && !equalsNoCase(name, "close")) {
            bool ok = false;
            if (m_auth_phase == 0)
                ok = authenticateStart(&command);
            else if (m_auth_phase == 1)
                ok = authenticateContinue(&command);
            if (!ok) {
                m_logger->messageInfo("%s teardown due to authentication failure", m_name);
                failParse();
                ownerTeardown();
                return false;
            }
            return true;
        }
        if (m_auth_phase == 1)
            m_logger->messageInfo("%s RTMP authentication unexpectedly successful", m_name);
        m_auth_phase = 0;
        bool sent = true;
        // sendCommand writes m_transaction_id, so it is set before each call: 2 releaseStream, 3
        // FCPublish, 4 createStream. The && stops at the first command that fails.
        m_transaction_id = 2;
        sent = sent && sendCommand("releaseStream", true, &m_url.stream_name, nullptr, nullptr, 3, 0);
        m_transaction_id = 3;
        sent = sent && sendCommand("FCPublish", true, &m_url.stream_name, nullptr, nullptr, 3, 0);
        m_transaction_id = 4;
        sent = sent && sendCommand("createStream", true, nullptr, nullptr, nullptr, 3, 0);
        if (!sent) {
            failParse();
            ownerTeardown();
            return true;
        }
        m_logger->messageInfo("%s RTMP sent FCpublish and create stream for %s", m_name,
                              maskStreamAddress("/" + m_url.stream_name).substr(1).c_str());
        return true;
    }
    if (tid == 4) {
        if (!equalsNoCase(name, "_result")) {
            m_logger->messageError("%s RTMP failed to create stream", m_name);
            failParse();
            return true;
        }
        // secondNumber of the reply becomes the message stream id; publish goes on chunk stream id
        // plus 3 and on that message stream. Example: id 1 gives chunk stream 4.
        m_message_stream_id = uint32_t(command.secondNumber());
        m_logger->messageInfo("%s RTMP Successfully create rtmp stream %u, now sending publish", m_name,
                              m_message_stream_id);
        m_transaction_id = 5;
        if (!sendCommand("publish", true, &m_url.stream_name, nullptr, "live", m_message_stream_id + 3,
                         m_message_stream_id)) {
            failParse();
            ownerTeardown();
        }
        return true;
    }
    // On publish start the state changes under m_mutex and the send counters restart under
    // m_send_mutex, so the window counts only what is sent after publishing began; the owner is
    // told while m_mutex is still held.
    if (equalsNoCase(name, "onStatus")) {
        if (equalsNoCase(command.code(), "NetStream.Publish.Start")) {
            m_logger->messageInfo("%s RTMP publish successful, can start sending media", m_name);
            Lock lock(m_mutex);
            m_publishing = true;
            m_state = State_Published;
            m_parse_state = ParseState_ChunkPublished;
            m_awaiting_response = false;
            {
                std::lock_guard<std::mutex> guard(m_send_mutex);
                m_logger->messageInfo("%s RTMP resetting snd window to 0 (prev window_bytes=%L64d, seq_num=%L64u)",
                                      m_name, m_window_bytes, m_bytes_sent);
                m_window_bytes = 0;
                m_bytes_sent = 0;
            }
            if (m_owner)
                m_owner->rtmpClientOwner_connected();
        } else {
            // Any other onStatus code stops parsing.
            m_logger->messageWarning("%s RTMP failed to publish stream (onStatus code %s: %s)", m_name,
                                     command.hasCode() ? command.code().c_str() : "none", name.c_str());
            failParse();
        }
    }
    return true;
}

// Both commands carry the message stream id as a number and take the next transaction ids on chunk
// stream 3.
void RtmpClient::initiateDisconnect()
{
    m_awaiting_disconnection = true;
    m_state = State_Disconnecting;
    m_logger->messageInfo("%s starting disconnection to RTMP server", m_name);
    // The server may close the socket as soon as it has answered.
    if (std::shared_ptr<TcpConnection> c = connection())
        c->expectFarEndClose();
    double stream_id = m_message_stream_id;
    ++m_transaction_id;
    sendCommand("FCunpublish", true, nullptr, &stream_id, nullptr, 3, 0);
    ++m_transaction_id;
    sendCommand("deleteStream", true, nullptr, &stream_id, nullptr, 3, 0);
}

// AMF0 connect command with transaction 1 and an object whose app and tcUrl carry the auth query.
// Returns false when the buffer was too small.
bool RtmpClient::buildConnect(DataBuffer* buffer)
{
    Quenda::Protocols::Amf::MessageBuilder builder(buffer);
    builder.addString("connect");
    builder.addNumber(1);
    builder.addObjectStart();
    builder.addValueKey("app");
    builder.addString((m_url.application + m_auth_query).c_str());
    builder.addValueKey("type");
    builder.addString("nonprivate");
    builder.addValueKey("flashVer");
    builder.addString("FMLE/3.0 (compatible; FMSc/1.0)");
    builder.addValueKey("swfUrl");
    builder.addString(m_url.server_url.c_str());
    builder.addValueKey("tcUrl");
    builder.addString((m_url.server_url + m_auth_query).c_str());
    builder.addObjectEnd();
    return !buffer->truncated();
}

bool RtmpClient::sendConnect()
{
    uint8_t command[kCommandBufferSize];
    DataBuffer buffer(command, sizeof(command), 0);
    // Built again so the current auth query is sent.
    if (!buildConnect(&buffer)) {
        m_logger->messageError("%s RTMP connect command does not fit %u bytes", m_name, kCommandBufferSize);
        ownerTeardown();
        return false;
    }
    send(command, buffer.getUsed(), RtmpMessageType_Amf0Command, 3, 0, 0);
    return true;
}

// Fields in order: name, transaction id, then null, string, number and extra string where given.
// Example: publish is name, 5, null, stream name, live.
bool RtmpClient::sendCommand(const char* name, bool null_argument, const std::string* string_argument,
                             const double* number_argument, const char* extra_string, uint32_t cs_id,
                             uint32_t msg_stream_id)
{
    uint8_t command[kCommandBufferSize];
    DataBuffer buffer(command, sizeof(command), 0);
    Quenda::Protocols::Amf::MessageBuilder builder(&buffer);
    builder.addString(name);
    builder.addNumber(m_transaction_id);
    if (null_argument)
        builder.addNull();
    if (string_argument)
        builder.addString(string_argument->c_str());
    if (number_argument)
        builder.addNumber(*number_argument);
    if (extra_string)
        builder.addString(extra_string);
    if (buffer.truncated()) {
        // The caller ends the call; it may hold the client lock here.
        m_logger->messageError("%s RTMP %s command does not fit %u bytes", m_name, name, kCommandBufferSize);
        return false;
    }
    send(command, buffer.getUsed(), RtmpMessageType_Amf0Command, cs_id, msg_stream_id, 0);
    return true;
}

// ---- handshake ----

void RtmpClient::sendC0C1()
{
    // C0 is version 3. C1 is 8 zero bytes then random bytes; it is kept in m_c1 because S2 must
    // echo it.
    uint8_t c0 = 3;
    m_logger->messageInfo("%s sending C0 - len %u", m_name, 1u);
    if (auto c = connection())
        c->send(&c0, 1);
    memset(m_c1, 0, 8);
    ZqRandom::generateBytes(m_c1 + 8, kHandshakeSize - 8);
    m_c1_length = kHandshakeSize;
    m_logger->messageInfo("%s sending C1 - len %u", m_name, kHandshakeSize);
    if (auto c = connection())
        c->send(m_c1, kHandshakeSize);
}

void RtmpClient::sendC2()
{
    uint8_t c2[kHandshakeSize];
    // C2 echoes S1, skipping the S0 byte, with bytes 4 to 7 replaced by the time since the
    // handshake began.
    memcpy(c2, m_s0s1 + 1, kHandshakeSize);
    putU32(c2 + 4, uint32_t(zq_timer_now() - m_handshake_start));
    m_logger->messageInfo("%s C2 pending - len %u", m_name, kHandshakeSize);
    if (auto c = connection())
        c->send(c2, kHandshakeSize);
}

// Two stages: gather S0 and S1 (1537 bytes) and check version 3, then gather S2 (1536 bytes) and
// compare it with C1. Each take is capped at what the stage needs, so later bytes stay for the
// chunk parser; on failure all input is reported as used.
size_t RtmpClient::handshakeReceive(const uint8_t* data, size_t length)
{
    if (m_parse_state == ParseState_Handshake_S0_S1_Receive) {
        size_t take = std::min(length, size_t(kHandshakeSize + 1 - m_handshake_fill));
        memcpy(m_handshake_buffer + m_handshake_fill, data, take);
        m_handshake_fill += uint32_t(take);
        m_logger->messageInfo("%s ParseState_Handshake_S0_S1_Receive; have %u", m_name, m_handshake_fill);
        if (m_handshake_fill < kHandshakeSize + 1)
            return take;
        m_logger->messageInfo("%s received S0 and S1", m_name);
        if (m_handshake_buffer[0] != 3) {
            m_logger->messageError("%s RTMP server runs unsupported RTMP version %u", m_name,
                                   unsigned(m_handshake_buffer[0]));
            m_state = State_Disconnected;
            m_handshake_fill = 0;
            failParse();
            return length;
        }
        // Bytes 5 to 8 of the buffer are bytes 4 to 7 of S1, shifted by the S0 byte.
        for (int i = 5; i <= 8; ++i)
            if (m_handshake_buffer[i] != 0)
                m_logger->messageWarning("%s S1 byte %d (exp: 0x00, rec: 0x%x)", m_name, i,
                                         unsigned(m_handshake_buffer[i]));
        memcpy(m_s0s1, m_handshake_buffer, kHandshakeSize + 1);
        m_s0s1_length = kHandshakeSize + 1;
        m_handshake_fill = 0;
        m_parse_state = ParseState_Handshake_S2_Receive;
        m_c2_pending = true;
        zq_native_semaphore_post(m_response_semaphore);
        return take;
    }
    size_t take = std::min(length, size_t(kHandshakeSize - m_handshake_fill));
    memcpy(m_handshake_buffer + m_handshake_fill, data, take);
    m_handshake_fill += uint32_t(take);
    m_logger->messageInfo("%s ParseState_Handshake_S2_Receive; have %u", m_name, m_handshake_fill);
    if (m_handshake_fill < kHandshakeSize)
        return take;
    m_logger->messageInfo("%s received S2", m_name);
    for (uint32_t i = 0; i < kHandshakeSize; ++i) {
        if (i >= 4 && i < 8)
            continue;
        if (m_handshake_buffer[i] != m_c1[i]) {
            m_logger->messageInfo("%s RTMP handshake failed (S2 byte %i: exp: %x, rec: %x)", m_name, int(i),
                                  unsigned(m_c1[i]), unsigned(m_handshake_buffer[i]));
            m_state = State_Disconnected;
            failParse();
            return length;
        }
    }
    m_handshake_fill = 0;
    m_logger->messageInfo("%s Connected to RTMP server", m_name);
    // Success starts the connect sequence on the response thread.
    m_state = State_Connecting;
    m_parse_state = ParseState_ChunkConnecting;
    m_connect_pending = true;
    zq_native_semaphore_post(m_response_semaphore);
    return take;
}

// ---- receiving ----

void RtmpClient::onDataReceived(const uint8_t* data, size_t length)
{
    // An acknowledgement of the total received is sent once bytes since the last one exceed a
    // quarter of the window. Example: a window of 2500000 acks after more than 625000 bytes.
    m_bytes_since_ack += uint32_t(length);
    m_total_received += uint32_t(length);
    if (m_receive_window / 4 < m_bytes_since_ack) {
        m_logger->messageInfo("%s RTMP Sending ack message with seq num %u", m_name, m_total_received);
        uint8_t payload[4];
        putU32(payload, m_total_received);
        sendControl(RtmpMessageType_Acknowledgement, payload, 4);
        m_bytes_since_ack = 0;
    }
    // A handshake stage may use only part of the block; the loop then passes the rest to the
    // parser under the new state, and parseChunks takes all that is left.
    while (length > 0) {
        uint32_t state = m_parse_state;
        size_t used = 0;
        if (state == ParseState_Handshake_S0_S1_Receive || state == ParseState_Handshake_S2_Receive) {
            used = handshakeReceive(data, length);
        } else if (state == ParseState_ChunkConnecting || state == ParseState_ChunkPublished) {
            if (parseChunks(data, length) == Result_Failed) {
                failParse();
                TcpConnectionOwner_onConnectionError();
            }
            return;
        } else if (state == ParseState_Failed) {
            return;
        }
        if (used == 0) {
            m_logger->messageInfo("%s parsing consumed no data (of %u remaining)", m_name, uint32_t(length));
            return;
        }
        data += used;
        length -= used;
    }
}

// While publishing, control messages are queued and sent by checkConnection; otherwise they go
// straight out on chunk stream 2.
void RtmpClient::sendControl(uint8_t type, const uint8_t* payload, uint32_t length)
{
    Lock lock(m_mutex);
    if (m_publishing) {
        RtmpCommand command;
        command.payload.assign(payload, payload + length);
        command.type = type;
        m_pending_control.push_back(std::move(command));
        return;
    }
    send(payload, length, type, 2, 0, 0);
}

void RtmpClient::processChunkMsg(const RtmpStream& message, uint32_t cs_id)
{
    const uint8_t* p = message.msg_buffer.data();
    const uint32_t length = message.msg_length;
    // Each control type checks its payload length first, so short messages are logged and dropped.
    auto tooShort = [&](uint32_t need) {
        if (length >= need)
            return false;
        m_logger->messageWarning("%s RTMP control message type %u shorter than its fields (%u bytes), dropped",
                                 m_name, unsigned(message.msg_type), length);
        return true;
    };
    switch (message.msg_type) {
    case RtmpMessageType_SetChunkSize: {
        if (tooShort(4))
            return;
        uint32_t size = readU32(p);
        // A size of 0 or above RTMP_MAX_RECEIVE_SIZE fails the connection; the receive buffer is
        // sized to a chunk plus 20 bytes.
        if (size == 0 || size > RTMP_MAX_RECEIVE_SIZE) {
            m_logger->messageError("%s RTMP server set an unusable chunk size of %u", m_name, size);
            failParse();
            TcpConnectionOwner_onConnectionError();
            return;
        }
        m_receive_chunk_size = size;
        m_logger->messageInfo("%s setting recv chunk size: %u", m_name, size);
        if (auto c = connection())
            c->setReceiveBufferSize(size + 20);
        return;
    }
    case RtmpMessageType_Abort: {
        if (tooShort(4))
            return;
        // Abort discards the part-received message of the named chunk stream.
        uint32_t id = readU32(p);
        auto found = m_receive_streams.find(id);
        if (found != m_receive_streams.end()) {
            found->second.msg_buffer_written = 0;
            m_logger->messageInfo("%s RTMP Aborted message in chunk stream %u", m_name, id);
        } else {
            m_logger->messageWarning("%s RTMP Received abort for unknown stream %u", m_name, id);
        }
        return;
    }
    case RtmpMessageType_Acknowledgement: {
        if (tooShort(4))
            return;
        Lock lock(m_mutex);
        uint32_t value = readU32(p);
        m_logger->messageInfo("%s received RTMP ACK with seq num %u (%s)", m_name, value,
                              m_queue_stats.getCurrentStats());
        // The value is only stored here; checkConnection applies it to the send window.
        m_acknowledged = value;
        m_ack_received = true;
        return;
    }
    case RtmpMessageType_UserControl: {
        if (tooShort(2))
            return;
        uint16_t event = uint16_t(p[0] << 8 | p[1]);
        // Event 6 is answered with the same payload as event 7; the high byte of the event is 0
        // here, so only the low byte changes.
        if (event == 6) {
            std::vector<uint8_t> reply(p, p + length);
            reply[1] = 7;
            sendControl(RtmpMessageType_UserControl, reply.data(), uint32_t(reply.size()));
            m_logger->messageInfo("%s RTMP Responding to ping request", m_name);
        } else if (event == 0) {
            if (tooShort(6))
                return;
            m_logger->messageInfo("%s RTMP received Stream begin %u", m_name, readU32(p + 2));
        } else {
            m_logger->messageWarning("%s RTMP Unknown control message received (event=%u)", m_name, unsigned(event));
        }
        return;
    }
    case RtmpMessageType_WindowAcknowledgementSize: {
        if (tooShort(4))
            return;
        uint32_t value = readU32(p);
        m_logger->messageInfo("%s RTCP rec window size is now set to %u (was %u)", m_name, value,
                              uint32_t(m_receive_window));
        m_receive_window = value;
        return;
    }
    case RtmpMessageType_SetPeerBandwidth: {
        if (tooShort(5))
            return;
        uint32_t size = readU32(p);
        uint8_t limit = p[4];
        m_logger->messageInfo("%s RTMP Tx Bandwidth received of %u type %s (%u)", m_name, size,
                              limit == 0 ? "hard" : limit == 1 ? "soft" : "dynamic", unsigned(limit));
        // Limit 0 is hard, 1 soft and 2 dynamic, which counts as hard only when the last type was
        // hard or still 3 as set by resetStreams, and is ignored otherwise. The send window only
        // shrinks here; a smaller size is confirmed with a window acknowledgement size message.
        if (limit > 2)
            return;
        bool reply = false;
        {
            Lock lock(m_mutex);
            if (limit == 2) {
                if (m_last_limit_type != 0 && m_last_limit_type != 3)
                    return;
                limit = 0;
            }
            if (size < m_send_window) {
                m_logger->messageInfo("%s RTMP setting send window size is to %u (was %u)", m_name, size,
                                      m_send_window);
                m_send_window = size;
                reply = true;
            }
            m_last_limit_type = limit;
        }
        if (reply)
            sendControl(RtmpMessageType_WindowAcknowledgementSize, p, 4);
        return;
    }
    case RtmpMessageType_Amf0Command: {
        m_logger->messageInfo("%s RTMP Got command message", m_name);
        // Parsed commands are queued for the response thread; a message that fails to parse is
        // dropped.
        auto command = std::make_unique<RtmpAmf>(m_logger);
        if (!command->parse(p, length)) {
            m_logger->messageWarning("%s RTMP Failed to parse amf message", m_name);
            return;
        }
        {
            Lock lock(m_mutex);
            m_received_commands.push_back(std::move(command));
        }
        zq_native_semaphore_post(m_response_semaphore);
        return;
    }
    default:
        m_logger->messageWarning("%s Dropped unknown message (cs_id=%u, msg_type_id=%u, msg_stream_id=%u, msg_length=%u)",
                                 m_name, cs_id, unsigned(message.msg_type), message.msg_stream_id, length);
        return;
    }
}

// ---- sending ----

uint32_t RtmpClient::send(const uint8_t* data, uint32_t length, uint8_t type, uint32_t cs_id, uint32_t msg_stream_id,
                          uint64_t time)
{
    // The connection is read before the send lock is taken. Counters include header bytes and grow
    // even with no connection, when the sink sends nothing.
    std::shared_ptr<TcpConnection> target = connection();
    std::lock_guard<std::mutex> guard(m_send_mutex);
    uint32_t written = m_writer.write(data, length, type, cs_id, msg_stream_id, time,
                                      [&](const uint8_t* chunk, uint32_t size) {
                                          if (target)
                                              target->send(chunk, size);
                                      });
    m_bytes_sent += written;
    m_window_bytes += written;
    return written;
}

// Returns 0 when not published, 1 when the window allows sending and 2 when the sender must wait
// for an acknowledgement. Control messages queued by sendControl are sent after every lock is
// released, whatever the result.
uint32_t RtmpClient::checkConnection()
{
    uint32_t result;
    std::vector<RtmpCommand> pending;
    {
        Lock lock(m_mutex);
        bool teardown = false;
        if (!m_publishing || m_state != State_Published) {
            result = 0;
        } else {
            std::lock_guard<std::mutex> guard(m_send_mutex);
            const uint64_t N = m_send_window;
            if (m_ack_received) {
                const uint64_t A = m_acknowledged;
                uint64_t& S = m_bytes_sent;
                int64_t& W = m_window_bytes;
                // S is bytes sent, A the server's 32-bit acknowledged count and W the bytes in
                // flight. Once S has passed 2^32 and A is below the window, the ack has wrapped: S
                // = 2^32 + 1000 and A = 200 give W = 800 and S = 1000.
                if (S > 0xFFFFFFFFull && A < N) {
                    W = int64_t(S - (A + 0x100000000ull));
                    S = S % 0x100000000ull;
                } else if (W > int64_t(S - A)) {
                    W = int64_t(S - A);
                } else if (A < 2 * N) {
                    S = A;
                    W = 0;
                    m_window_reset_used = false;
                    m_logger->messageWarning("%s snd: ack unexpectedly rolled over to %u (seq_num %L64d) - reset window",
                                             m_name, uint32_t(A), int64_t(A));
                } else {
                    m_logger->messageInfo("%s snd: ignoring outdated ack %u (seq_num %L64d window_bytes %u)", m_name,
                                          uint32_t(A), int64_t(S), uint32_t(W));
                }
                m_ack_received = false;
            }
            // Sending may go on while W is within the window; past 0xF0000000 bytes sent, W can be
            // reset once.
            if (m_window_bytes <= int64_t(N)) {
                m_waiting_for_ack = false;
                result = 1;
            } else if (m_bytes_sent > 0xF0000000ull && !m_window_reset_used) {
                m_window_reset_used = true;
                m_window_bytes = 0;
                m_logger->messageInfo("%s snd: reached bandwidth limitation, however reseting window bytes, ack %L64d",
                                      m_name, int64_t(m_bytes_sent));
                result = 1;
            } else {
                result = 2;
                uint64_t now = zq_timer_now();
                if (!m_waiting_for_ack) {
                    m_logger->messageInfo("%s snd: reached bandwidth limitation, waiting for ack %L64d (%u), (%s)",
                                          m_name, int64_t(m_bytes_sent), uint32_t(m_window_bytes),
                                          m_queue_stats.getCurrentStats());
                    m_waiting_for_ack = true;
                    m_wait_start = now;
                } else if (now - m_wait_start > 3000) {
                    m_logger->messageError("%s Rtmp waited for %u ms for an ack, never got one so ending call", m_name,
                                           uint32_t(now - m_wait_start));
                    teardown = true;
                    m_wait_start = now;
                }
            }
        }
        // The owner is called outside the send lock, which it may need.
        if (teardown && m_owner)
            m_owner->rtmpClientOwner_teardown();
        // Queued control messages are taken under m_mutex and sent after it is released, on chunk
        // stream 2.
        pending.swap(m_pending_control);
    }
    for (RtmpCommand& command : pending) {
        m_logger->messageInfo("%s snd: sending out command message %u", m_name, unsigned(command.type));
        send(command.payload.data(), uint32_t(command.payload.size()), command.type, 2, 0, 0);
    }
    return result;
}

}  // namespace Quenda::Cmgr
