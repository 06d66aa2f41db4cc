#pragma once

// Where everything a call receives goes: the recorder, the streamer or the
// dummy consumer, chosen by the program mode. The call drives a consumer
// through MediaConsumer and the consumer reaches back through MediaConsumerOwner.

#include "common/session_description/media_description.h"
#include "protocols/rtcp/rtcp_types.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class MediaCodec;

namespace Quenda::Cmgr {

class MediaFramework;

class MediaConsumer
{
public:
    struct ConfigureParameters
    {
        MediaFramework* mediaFramework = nullptr;  // null when none
        uint32_t resolution = 1;                   // 0 1080p, 1 720p, 2 audio only
        std::filesystem::path recordingDirectory;
        bool overwrite = false;
        bool allowDefaultRecordingPath = false;
        std::string recordingPath;  // empty in streamer mode
        std::string streamUrl;      // empty in recorder mode
    };

    virtual bool configure(const ConfigureParameters& parameters) = 0;
    // From the answer on, before configure: the framework and resolution the
    // call will have, so that a consumer can take the media that arrives while
    // its configuration is awaited. The rest of the parameters are not known yet.
    virtual void prepare(const ConfigureParameters& /*parameters*/) {}
    // The first codecs of the answer's chosen descriptions (null when a kind is
    // missing) and the far end's crypto lines (empty when it has none).
    virtual bool configureCodecs(const MediaCodec* audio_codec, const MediaDescription::CryptoLine* audio_crypto,
                                 const MediaCodec* video_codec, const MediaDescription::CryptoLine* video_crypto) = 0;
    // Received RTP, still SRTP-protected; on data-layer receive threads.
    virtual void handleVideoPacket(const uint8_t* data, uint32_t length) = 0;
    virtual void handleAudioPacket(const uint8_t* data, uint32_t length) = 0;
    virtual void handleSenderReport(const Rtcp::SenderReport& report, bool video) = 0;
    // About once a second.
    virtual void poll() = 0;
    // Destroys the consumer and frees its memory.
    virtual void Release() = 0;

protected:
    virtual ~MediaConsumer() = default;
};

// Owns a consumer until the call takes it out; the deleter releases it.
struct MediaConsumerRelease
{
    void operator()(MediaConsumer* consumer) const
    {
        if (consumer != nullptr)
            consumer->Release();
    }
};
using UniqueMediaConsumer = std::unique_ptr<MediaConsumer, MediaConsumerRelease>;

class MediaConsumerOwner
{
public:
    // Ask the sender of stream ssrc for a key frame; the first value is not used.
    virtual void MediaConsumerOwner_keyFrameNeeded(uint32_t unused, uint32_t ssrc) = 0;
    // deferred: the caller may not send RTCP itself; the call sends it later.
    virtual void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* report, bool deferred) = 0;
    virtual void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* report, bool deferred) = 0;
    // The consumer cannot go on: the call is torn down.
    virtual void MediaConsumerOwner_teardown() = 0;
    virtual uint32_t MediaConsumerOwner_callBandwidth() const = 0;
    // A different receive bit rate wanted from the sender of ssrc.
    virtual void MediaConsumerOwner_setCallBandwidth(uint32_t bps, uint32_t ssrc) = 0;

protected:
    ~MediaConsumerOwner() = default;
};

}  // namespace Quenda::Cmgr
