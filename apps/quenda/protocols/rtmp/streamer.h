#pragma once

// The media consumer of streamer mode: it checks each received RTP packet
// against its stream, decrypts it and queues it to a streamer worker, where
// H.264 and LATM become RTMP bodies timed by the sender reports and go to
// the stream's RTMP client. It asks for key frames, turns the client's buffer
// level into bit-rate requests, reports receive figures every second and
// ends the call when the client asks for it.

#include <srtp2/srtp.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "apps/quenda/cmgr/media_consumer.h"
#include "apps/quenda/protocols/rtmp/rtmp_client.h"
#include "apps/quenda/protocols/rtmp/stream_reassembly.h"
#include "apps/quenda/protocols/rtmp/streamer_hold.h"
#include "apps/quenda/protocols/rtmp/streamer_intake.h"
#include "apps/quenda/protocols/rtmp/streamer_worker.h"

namespace Quenda::Cmgr {

// What the call manager gives each streamer.
struct StreamerServices
{
    MemoryAllocator* allocator = nullptr;
    LoggingInterface* logger = nullptr;
    IpAddress local_ipv4 = {};
    IpAddress local_ipv6 = {};
    std::shared_ptr<StreamerWorker> worker;
};

class Streamer final : public MediaConsumer, public RtmpClient::Owner, public StreamReassemblyOwner
{
public:
    // Null (after a WARNING) when a part cannot be made.
    static Streamer* Create(const StreamerServices& services, MediaConsumerOwner* owner, const char* name,
                            const IpAddress& local);
    static UniqueMediaConsumer CreateUniqueMediaConsumer(const StreamerServices& services, MediaConsumerOwner* owner,
                                                         const char* name, const IpAddress& local);

    bool configure(const ConfigureParameters& parameters) override;
    bool configureCodecs(const MediaCodec* audio_codec, const MediaDescription::CryptoLine* audio_crypto,
                         const MediaCodec* video_codec, const MediaDescription::CryptoLine* video_crypto) override;
    void handleVideoPacket(const uint8_t* data, uint32_t length) override;
    void handleAudioPacket(const uint8_t* data, uint32_t length) override;
    void handleSenderReport(const Rtcp::SenderReport& report, bool video) override;
    void poll() override;
    void Release() override;

    void rtmpClientOwner_connected() override;
    void rtmpClientOwner_teardown() override;
    void rtmpClientOwner_buffer_update(BufferLevel level, uint32_t rate) override;

    bool reassembly_sendVideo(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms) override;
    bool reassembly_sendAudio(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms) override;
    uint64_t reassembly_videoTime(uint32_t rtp_time_stamp) override;
    uint64_t reassembly_audioTime(uint32_t rtp_time_stamp) override;
    void reassembly_requestKeyframe() override { requestKeyframe(); }

    // Worker thread.
    void processVideoPacket(const RtpData* record);
    void processAudioPacket(const RtpData* record);
    void finishedProcessing(bool video);

    void requestKeyframe();
    uint32_t getAudioPacketsReceived() { return m_audio.packetsReceived(); }
    uint32_t getVideoPacketsReceived() { return m_video.packetsReceived(); }
    int workerIndex() const { return m_worker ? m_worker->index() : -1; }

private:
    Streamer(const StreamerServices& services, MediaConsumerOwner* owner, const char* name);
    ~Streamer() override;
    void handlePacket(const uint8_t* data, uint32_t length, bool video);
    void releaseSrtp();
    bool finishIfDone();
    // Worker thread: a body for the client, held until the stream is first published.
    bool sendBody(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms, bool video);

    MediaConsumerOwner* m_owner;
    StreamerServices m_services;
    char m_name[20] = {};
    std::mutex m_mutex;  // owner calls, SRTP sessions, releasing flag, processed counters
    bool m_releasing = false;
    std::shared_ptr<StreamerWorker> m_worker;
    std::shared_ptr<RtmpClient> m_rtmp_client;
    StreamReassembly m_reassembly;
    RtpStreamIntake m_audio;
    RtpStreamIntake m_video;
    StreamTimeBase m_time_base;
    uint64_t m_last_key_frame_request;
    uint32_t m_audio_processed = 0, m_video_processed = 0;
    uint8_t m_video_payload_type = 0xFF;
    srtp_t m_video_srtp = nullptr;
    srtp_t m_audio_srtp = nullptr;
    BufferLevel m_last_level = BufferLevel_Normal;
    uint32_t m_call_bandwidth = 0;
    // Set once the stream is first published (response thread); the hold
    // belongs to the worker thread.
    std::atomic<bool> m_published{false};
    StreamerHold m_hold;
    bool m_hold_bound_logged = false;
};

}  // namespace Quenda::Cmgr
