#pragma once

// The consumer of program mode 2: it counts what its call receives and, once a
// second, reports each stream it heard back to its call, so that the call's
// RTCP names the sender and passes on the sender's reports.

#include "apps/quenda/cmgr/media_consumer.h"

#include <cstdint>

class ZqMutex;

namespace Quenda::Cmgr {

class CallManagerServices;

class DummyConsumer : public MediaConsumer
{
public:
    // Null when memory or the mutex cannot be had.
    static DummyConsumer* Create(CallManagerServices* cmgr, MediaConsumerOwner* owner);
    static UniqueMediaConsumer CreateUniqueMediaConsumer(CallManagerServices* cmgr, MediaConsumerOwner* owner);

    bool configure(const ConfigureParameters& parameters) override;
    bool configureCodecs(const MediaCodec* audio_codec, const MediaDescription::CryptoLine* audio_crypto,
                         const MediaCodec* video_codec, const MediaDescription::CryptoLine* video_crypto) override;
    void handleVideoPacket(const uint8_t* data, uint32_t length) override;
    void handleAudioPacket(const uint8_t* data, uint32_t length) override;
    void handleSenderReport(const Rtcp::SenderReport& report, bool video) override;
    void poll() override;
    void Release() override;

    uint64_t getNumVideoPacketsReceived();
    uint64_t getNumAudioPacketsReceived();
    uint64_t getNumVideoSenderReportsReceived();
    uint64_t getNumAudioSenderReportsReceived();
    ConfigureParameters getConfiguration();
    MediaConsumerOwner* getOwner() const { return m_owner; }

private:
    // What one stream's receiver report is made of.
    struct StreamState
    {
        bool heard = false;
        uint32_t ssrc = 0;
        uint32_t highest = 0;         // extended highest sequence number
        uint32_t first = 0;           // extended first sequence number
        uint32_t received = 0;        // since the stream (SSRC) began
        uint32_t reportedReceived = 0;
        int64_t reportedLost = 0;
    };
    static void notePacket(StreamState* stream, const uint8_t* data, uint32_t length);
    static bool takeReport(StreamState* stream, Rtcp::DecoderReport* report);

    DummyConsumer(CallManagerServices* cmgr, MediaConsumerOwner* owner);
    ~DummyConsumer() override;
    uint64_t readCounter(const uint64_t& counter);

    MediaConsumerOwner* m_owner;
    CallManagerServices* m_cmgr;
    ZqMutex* m_mutex = nullptr;
    uint64_t m_video_packets = 0;
    uint64_t m_audio_packets = 0;
    uint64_t m_video_sender_reports = 0;
    uint64_t m_audio_sender_reports = 0;
    ConfigureParameters m_parameters;
    StreamState m_video;
    StreamState m_audio;
};

}  // namespace Quenda::Cmgr
