#pragma once

// Publishes one live stream to an RTMP or RTMPS server: one connection at a
// time, one response thread that shakes hands and runs connect, releaseStream,
// FCPublish, createStream and publish (with adobe or llnw login when asked),
// the chunk stream in both directions, and the paced send queue. Audio and
// video arrive as finished FLV tag bodies.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/quenda/protocols/rtmp/quenda_byte_buffer.h"
#include "apps/quenda/protocols/rtmp/rtmp_amf.h"
#include "apps/quenda/protocols/rtmp/rtmp_chunk_stream.h"
#include "apps/quenda/protocols/rtmp/stream_address.h"
#include "apps/quenda/protocols/tcp/tcp_connection.h"
#include "common/ip_address/ip_address.h"

class DataBuffer;
class LoggingInterface;
class MemoryAllocator;
class ZqMutex;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Quenda::Cmgr {

enum BufferLevel : uint32_t
{
    BufferLevel_Normal = 0,
    BufferLevel_Warning = 1,
    BufferLevel_Critical = 2,
    BufferLevel_Fire = 3,
    BufferLevel_Die = 4,
};
const char* bufferLevelName(uint32_t level);

enum RtmpAuthMode : uint32_t
{
    RtmpAuthMode_Adobe = 0,
    RtmpAuthMode_Llnw = 1,
    RtmpAuthMode_None = 2,
};
const char* rtmpAuthModeText(RtmpAuthMode mode);

struct RtmpClientParameters
{
    MemoryAllocator* allocator = nullptr;
    LoggingInterface* logger = nullptr;
    const char* name = "";
    IpAddress local_ipv4 = {};
    IpAddress local_ipv6 = {};
    bool prefer_ipv6 = false;
};

struct RtmpClientConnectParameters
{
    std::string stream_address;
};

class RtmpClientTestAccess;

class RtmpClient final : public Quenda::TcpConnectionOwner,
                         public std::enable_shared_from_this<RtmpClient>,
                         public RtmpParser
{
public:
    class Owner
    {
    public:
        virtual void rtmpClientOwner_connected() = 0;
        virtual void rtmpClientOwner_teardown() = 0;
        virtual void rtmpClientOwner_buffer_update(BufferLevel level, uint32_t rate) = 0;

    protected:
        ~Owner() = default;
    };

    enum State : uint32_t
    {
        State_Idle = 0,
        State_Connecting = 1,
        State_Published = 2,
        State_Disconnecting = 3,
        State_Disconnected = 4,
    };
    enum ParseState : uint32_t
    {
        ParseState_None = 0,
        ParseState_Handshake_S0_S1_Receive = 1,
        ParseState_Handshake_S2_Receive = 2,
        ParseState_ChunkConnecting = 3,
        ParseState_ChunkPublished = 4,
        ParseState_Failed = 5,
    };

    // One queued message body.
    struct RtmpBuff
    {
        QuendaByteBuffer buffer;
        uint64_t message_time = 0;
        uint64_t absolute_time = 0;
        uint32_t length = 0;
        bool video = false;
    };

    // A control message waiting for the sending thread.
    struct RtmpCommand
    {
        std::vector<uint8_t> payload;
        uint8_t type = 0;
    };

    class RtmpQueueStats
    {
    public:
        explicit RtmpQueueStats(RtmpClient* client) : m_client(client) {}
        // "audio length/audio rate/video length/video rate/average/other frames".
        const char* getCurrentStats();
        const char* getCallStats();
        void sample(uint64_t now, uint64_t audio_length, uint64_t video_length);
        void otherFrameSent();

    private:
        friend class RtmpClientTestAccess;
        std::mutex m_mutex;
        RtmpClient* m_client;
        char m_text[512] = {};
        double m_samples = 0;
        uint64_t m_audio_length = 0, m_video_length = 0;
        double m_audio_average = 0;
        uint64_t m_audio_peak = 0;
        int64_t m_audio_rate = 0, m_audio_peak_rate = 0;
        double m_video_average = 0;
        uint64_t m_video_peak = 0;
        int64_t m_video_rate = 0, m_video_peak_rate = 0;
        uint64_t m_last_rate_time = 0;
        uint32_t m_audio_at_rate = 0, m_video_at_rate = 0;
        uint64_t m_other_frames_sent = 0;
    };

    // Empty on any failure.
    static std::shared_ptr<RtmpClient> Create(RtmpClientParameters&& parameters, Owner* owner);

    bool connect(RtmpClientConnectParameters&& parameters);
    bool connect();
    // True when published and the body was queued; the caller's buffer then
    // holds a fresh block of the same size.
    bool sendAudio(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms);
    bool sendVideo(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms);
    void clearQueue();
    // Bodies held before the stream was published, in the order they came:
    // they go ahead of everything queued and are written at once, oldest
    // first, as far as the send window allows (the rest stays queued). False
    // when not published (the bodies stay with the caller).
    bool sendHeld(std::deque<RtmpBuff>& bodies);
    // The owner is never called after this; the response thread unpublishes and ends.
    void markForDelete();
    std::weak_ptr<RtmpClient> getWeakClient() { return weak_from_this(); }
    // Called with m_mutex held; true when there is nothing left to wait for.
    bool disconnect();

    void TcpConnectionOwner_onConnected() override;
    void TcpConnectionOwner_onConnectionError() override;
    void TcpConnectionOwner_onDataReceived(const uint8_t* data, uint32_t length) override;
    void TcpConnectionOwner_onDestroyed(uint32_t connection_id) override;
    void processChunkMsg(const RtmpStream& message, uint32_t cs_id) override;

    // Authentication steps on a rejected connect; false ends the call.
    bool authenticateStart(const RtmpAmf* answer);
    bool authenticateContinue(const RtmpAmf* answer);
    std::string doAuthAdobe(const std::vector<std::pair<std::string, std::string>>& parameters);
    std::string doAuthLlnw(const std::vector<std::pair<std::string, std::string>>& parameters);

    bool parseStreamUrl(const std::string& address);

    RtmpClient(const RtmpClientParameters& parameters, Owner* owner);
    ~RtmpClient();

private:
    friend class RtmpClientTestAccess;

    // Chunk writer: one message, under the send lock.
    uint32_t send(const uint8_t* data, uint32_t length, uint8_t type, uint32_t cs_id, uint32_t msg_stream_id,
                  uint64_t time);
    // Control reply: queued while publishing (the media thread sends it), else sent now.
    void sendControl(uint8_t type, const uint8_t* payload, uint32_t length);
    uint32_t checkConnection();
    void onDataReceived(const uint8_t* data, size_t length);
    size_t handshakeReceive(const uint8_t* data, size_t length);

    void reset();
    void resetStreams();
    bool connectionStart();
    bool refreshConnection();
    void handshakeStart();
    void initiateDisconnect();
    static void responseThreadFn(void* arg);
    void responseLoop();
    void sendC0C1();
    void sendC2();
    bool sendConnect();
    bool sendCommand(const char* name, bool null_argument, const std::string* string_argument,
                     const double* number_argument, const char* extra_string, uint32_t cs_id,
                     uint32_t msg_stream_id);
    // Handles one command; false when the response thread is to end.
    bool handleCommand(const RtmpAmf& command);
    void failParse();
    void ownerTeardown();

    bool sendMedia(QuendaByteBuffer* body, uint32_t length, bool video, uint64_t time);
    void sendingPass(uint64_t now, bool own_video);
    void sendBody(RtmpBuff& body);
    // The queue whose head is due first (video on a tie); one of them holds a body.
    std::deque<RtmpBuff>& earlierQueue();
    uint64_t calcDelay(uint64_t now, uint64_t since, bool* leading_video);
    void calculateAndSendBufferLevel(uint64_t now);
    void sendBufferLevel(BufferLevel level, uint64_t now);

    std::shared_ptr<TcpConnection> connection();
    // requestDestroy on the current connection, which is dropped.
    void dropConnection();
    bool buildConnect(DataBuffer* buffer);

    // Lock helper for the client lock.
    class Lock
    {
    public:
        explicit Lock(ZqMutex* mutex);
        ~Lock();

    private:
        ZqMutex* m_mutex;
    };

    Owner* m_owner;
    char m_name[20] = {};
    MemoryAllocator* m_allocator;
    LoggingInterface* m_logger;
    IpAddress m_local_ipv4;
    IpAddress m_local_ipv6;
    bool m_prefer_ipv6;
    std::string m_stream_address;
    ZqNativeSemaphore* m_response_semaphore = nullptr;
    std::atomic<bool> m_c0c1_pending{false};
    std::atomic<bool> m_c2_pending{false};
    std::atomic<bool> m_connect_pending{false};
    bool m_awaiting_response = false;
    bool m_awaiting_disconnection = false;
    std::atomic<bool> m_publishing{false};
    uint32_t m_transaction_id = 0;
    uint64_t m_handshake_start = 0;
    uint8_t m_handshake_buffer[1600] = {};
    uint32_t m_handshake_fill = 0;
    uint8_t m_c1[1600] = {};
    uint32_t m_c1_length = 0;
    uint8_t m_s0s1[1600] = {};
    uint32_t m_s0s1_length = 0;
    bool m_marked_for_delete = false;
    std::atomic<bool> m_response_thread_done{false};
    ZqMutex* m_mutex = nullptr;
    StreamUrl m_url;
    uint32_t m_message_stream_id = 0;

    // Sending side of the chunk stream.
    std::mutex m_send_mutex;  // one message's chunks at a time
    RtmpChunkWriter m_writer;
    uint64_t m_bytes_sent = 0;
    int64_t m_window_bytes = 0;
    uint64_t m_audio_bytes_sent = 0;
    uint64_t m_video_bytes_sent = 0;
    uint32_t m_send_window = 0xFFFFFFFF;
    uint8_t m_last_limit_type = 3;

    // Receiving side (connection thread).
    std::map<uint32_t, RtmpStream> m_receive_streams;
    uint64_t m_receive_window = 0xFFFFFFFF;
    uint32_t m_bytes_since_ack = 0;
    uint32_t m_total_received = 0;
    uint32_t m_receive_chunk_size = 128;

    uint32_t m_acknowledged = 0;
    bool m_ack_received = false;
    bool m_window_reset_used = false;
    bool m_waiting_for_ack = false;
    uint64_t m_wait_start = 0;

    std::deque<std::unique_ptr<RtmpAmf>> m_received_commands;
    std::atomic<uint32_t> m_state{State_Idle};
    std::atomic<uint32_t> m_parse_state{ParseState_None};
    uint32_t m_auth_phase = 0;
    std::vector<RtmpCommand> m_pending_control;

    std::deque<RtmpBuff> m_audio_queue;
    std::deque<RtmpBuff> m_video_queue;
    uint64_t m_media_time_base = 0;
    uint64_t m_current_delay = 0;

    std::mutex m_connection_mutex;  // leaf lock: m_connection only
    std::shared_ptr<TcpConnection> m_connection;
    std::atomic<uint32_t> m_connection_id{0};
    TcpConnectionParameters m_connection_parameters;
    std::string m_auth_query;
    RtmpAuthMode m_auth_mode = RtmpAuthMode_None;
    BufferLevel m_buffer_level = BufferLevel_Normal;
    uint64_t m_last_level_report = 0;
    uint32_t m_connection_count = 0;
    RtmpQueueStats m_queue_stats;
};

}  // namespace Quenda::Cmgr
