#pragma once

// The consumer of program mode 2: it only counts what its call receives.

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
    void poll() override {}
    void Release() override;

    uint64_t getNumVideoPacketsReceived();
    uint64_t getNumAudioPacketsReceived();
    uint64_t getNumVideoSenderReportsReceived();
    uint64_t getNumAudioSenderReportsReceived();
    ConfigureParameters getConfiguration();
    MediaConsumerOwner* getOwner() const { return m_owner; }

private:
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
};

}  // namespace Quenda::Cmgr
