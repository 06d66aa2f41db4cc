#pragma once

// What a call puts into its receive-only local session description, and the two
// visitors that shape an answer: one crypto line per media, and the choice of
// the audio and video descriptions that carry the call's media.

#include "common/ip_address/ip_address.h"
#include "common/session_description/media_description.h"
#include "common/session_description/session_description.h"

#include <cstddef>
#include <cstdint>

class LoggingInterface;

namespace Quenda::Cmgr {

// The sockets of one RTP session as the description needs them.
struct LocalMediaPorts
{
    bool present = false;  // the call has this RTP session
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
};

struct LocalDescriptionSettings
{
    IpAddress localAddress{};
    uint64_t callBandwidth = 0;  // bits per second
    uint32_t resolution = 1;     // 0 1080p, 1 720p, 2 audio only
    int32_t mode = 0;            // 0 recorder, 1 streamer, 2 dummy
    LocalMediaPorts audio;
    LocalMediaPorts video;
};

// Fills an empty session description. False when a media description cannot be
// allocated (the session then holds what was added so far). ICE candidates are
// the RTP session's to add.
bool writeLocalSessionDescription(SessionDescription* session, const LocalDescriptionSettings& settings);

// Keeps one SDES line per answered media: AEAD_AES_128_GCM, then AEAD_AES_256_GCM,
// then AES_CM_128_HMAC_SHA1_80 (the last of each), else the first line; none at
// all when the media is keyed by DTLS or cryptoscale.
class RemoveExtraneousCryptoMediaDescriptionVisitor : public ModifyingMediaDescriptionVisitor
{
public:
    void visit(MediaDescription* description) override;
};

// Whether the offer has a media line the call can take: answered from the
// local description these settings give (ports need not be real), an audio or
// video line keeps its port, a codec and its keys (SDES, DTLS or cryptoscale).
// When none does, `reason` names the first line offered and why
// ("m=audio 6000 RTP/AVP: no codec this server takes"); it never holds a key.
bool offerHasUsableMedia(const SessionDescription* offer, const LocalDescriptionSettings& settings, char* reason,
                         size_t size);

class MediaSessionChooser : public MediaDescriptionVisitor
{
public:
    explicit MediaSessionChooser(LoggingInterface* logger) : m_logger(logger) {}
    void visit(const MediaDescription* description) override;

    const MediaDescription* m_audio = nullptr;
    const MediaDescription* m_video = nullptr;
    LoggingInterface* m_logger;
};

}  // namespace Quenda::Cmgr
