#pragma once

// The in-memory form of one SDP body: session fields and an owned list of
// media descriptions, each owning its codecs. Records are made only by
// allocate/clone and destroyed only by free; a record is used by one thread
// at a time.

#include "common/ip_address/ip_address.h"
#include "common/session_description/media_description.h"

#include <cstdint>

struct SessionDescriptionAllocationDebug
{
    uint64_t sessionDescriptionsAllocated;
    uint64_t sessionDescriptionsFreed;
    uint64_t mediaDescriptionsAllocated;
    uint64_t mediaDescriptionsFreed;
    uint64_t mediaCodecsAllocated;
    uint64_t mediaCodecsFreed;
};

SessionDescriptionAllocationDebug getSessionDescriptionAllocationDebug();

class SessionDescription
{
public:
    // Bits of `deviceCaps`.
    enum DEVICE_CAPS : uint32_t
    {
        DEVICE_CAPS_AUDIO_SEND = 2,
        DEVICE_CAPS_AUDIO_RECEIVE = 4,
        DEVICE_CAPS_VIDEO_SEND = 8,
        DEVICE_CAPS_VIDEO_RECEIVE = 16,
    };

    // Bits of `tulnVersions`.
    enum TULN_VERSION : uint32_t
    {
        TULN_VERSION_V1 = 1,
        TULN_VERSION_V2 = 2,
        TULN_VERSION_V3 = 4,
    };

    char originUserName[128];  // empty: written as "-"
    uint64_t sessionId;
    uint64_t sessionVersion;
    IpAddress originAddress;
    char sessionName[128];
    uint64_t startTime;
    uint64_t stopTime;
    uint32_t bandwidth;  // bits per second; 0 = none
    bool iceLite;
    bool iceOptionsGoogle;
    bool bundle;
    bool tulnRate;
    uint32_t tulnVersions;
    bool multistreamOnly;
    char msAcceptedContentId[128];
    uint32_t deviceCaps;
    uint32_t mainVideoBandwidth;  // bits per second; 0 = none
    // The first connection ("c=") line whose address could not be read, as
    // written and cut to fit; empty when every one was read.
    char unreadConnectionLine[64];
    MediaDescription* mediaDescriptions;
    uint32_t m_canary;

    static SessionDescription* allocate();
    static void free(SessionDescription* session);
    SessionDescription* clone() const;
    // Makes this record what clone of other would be, reusing its media and
    // codec records and allocating only for those beyond them.
    void copyFrom(const SessionDescription* other);

    // Media description list; the session owns what is added.
    void addMediaDescription(MediaDescription* description);
    MediaDescription* getFirstAudioMediaDescription() const;
    uint32_t enumerateMediaDescriptions(MediaDescriptionVisitor* visitor) const;
    uint32_t enumerateMediaDescriptions(ModifyingMediaDescriptionVisitor* visitor);
    void removeBfcpMediaDescription();
    bool iceSupported() const;
    void copyFirstAudioCodec(const SessionDescription* other);
    void copyCryptoParams(const SessionDescription* other);

    // Offer/answer (built beside the SDP text format).
    void answerOffer(const SessionDescription* offer);
    void answerOfferWithoutModifyingCodecs(const SessionDescription* offer);
    void answerOfferInternal(const SessionDescription* offer, bool modifyCodecs);
    void matchPayloadTypes(const SessionDescription* other);

private:
    SessionDescription();
    ~SessionDescription() = default;
    SessionDescription(const SessionDescription&) = delete;
    SessionDescription& operator=(const SessionDescription&) = delete;
};
