/*
 * Declares the media description record and the visitors used to walk descriptions and codecs. A
 * record is one plain block: fixed-size arrays with their counts, a union holding the attributes
 * of the protocol named in protocol, then the list link, the owned codec list and a canary.
 * Records are made only through allocate or clone and released through free. The codec visitors
 * let callers walk the list without touching its links, and the modifying one is how codecs are
 * removed during a walk.
 */
#pragma once

// One m= section of a session description, with its ICE candidates, SDES
// crypto lines, per-protocol attributes and its owned list of codecs.

#include "common/ip_address/ip_address.h"
#include "common/session_description/ice_candidate.h"
#include "common/session_description/media_codec.h"

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <string>

class MediaCodecVisitor;
class ModifyingMediaCodecVisitor;

// Kept as plain data so clone and copyFrom can move it with memcpy; a field that owns memory or
// needs a constructor would need its own handling there.
class MediaDescription
{
public:
    enum MEDIA_DESCRIPTION_TYPE : uint32_t
    {
        MEDIA_DESCRIPTION_TYPE_NONE = 0,
        MEDIA_DESCRIPTION_TYPE_AUDIO = 1,
        MEDIA_DESCRIPTION_TYPE_VIDEO = 2,
        MEDIA_DESCRIPTION_TYPE_SLIDES = 3,
        MEDIA_DESCRIPTION_TYPE_TEXT = 4,
        MEDIA_DESCRIPTION_TYPE_APPLICATION = 5,
        MEDIA_DESCRIPTION_TYPE_MESSAGE = 6,
        MEDIA_DESCRIPTION_TYPE_APPLICATIONSHARING = 7,
        MEDIA_DESCRIPTION_TYPE_X_MS_MESSAGE = 8,
    };

    // Picks the live union member; protocolBlockSize in the source has one case per value and
    // needs one for any value added here.
    enum MEDIA_DESCRIPTION_PROTOCOL : uint32_t
    {
        MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN = 0,
        MEDIA_DESCRIPTION_PROTOCOL_RTP = 1,
        MEDIA_DESCRIPTION_PROTOCOL_BFCP = 2,
        MEDIA_DESCRIPTION_PROTOCOL_MESSAGE = 3,
        MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING = 4,
        MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP = 5,
        MEDIA_DESCRIPTION_PROTOCOL_IX = 6,
    };

    // answerCryptoscale pairs these crosswise: a local server accepts only a client offer, and a
    // local client only a server offer.
    enum SSRTP_CRYPTOSCALE_TYPE : uint32_t
    {
        SSRTP_CRYPTOSCALE_TYPE_NONE = 0,
        SSRTP_CRYPTOSCALE_TYPE_CLIENT = 1,
        SSRTP_CRYPTOSCALE_TYPE_SERVER = 2,
    };

    // answerBfcp and answerSetupRole derive the local role from the offered one; equal roles other
    // than actpass reject the line.
    enum SETUP : uint32_t
    {
        SETUP_NONE = 0,
        SETUP_ACTIVE = 1,
        SETUP_PASSIVE = 2,
        SETUP_ACTPASS = 3,
        SETUP_HOLDCONN = 4,
    };

    enum CONNECTION : uint32_t
    {
        CONNECTION_NONE = 0,
        CONNECTION_NEW = 1,
        CONNECTION_EXISTING = 2,
    };

    // Values of `encryption`.
    enum ENCRYPTION : uint32_t
    {
        ENCRYPTION_ABSENT = 0,
        ENCRYPTION_OPTIONAL = 1,
        ENCRYPTION_REQUIRED = 2,
        ENCRYPTION_REJECTED = 3,
    };

    // Bits of `rtpProperties.content`.
    enum CONTENT : uint32_t
    {
        CONTENT_SLIDES = 1,
        CONTENT_SPEAKER = 2,
        CONTENT_SL = 4,
        CONTENT_MAIN = 8,
        CONTENT_ALT = 16,
    };

    // Bounds of the fixed arrays below; each num field counts the entries used, and the loops
    // shown also stop at these maxima.
    static constexpr uint32_t MAX_CANDIDATES = 32;
    static constexpr uint32_t MAX_CRYPTO_LINES = 6;
    static constexpr uint32_t MAX_SSRCS = 4;
    static constexpr uint32_t MAX_HEADER_EXTENSIONS = 8;
    static constexpr uint32_t MAX_SPROP_SOURCES = 2;
    static constexpr uint32_t MAX_SPROP_SIMULS = 10;
    static constexpr uint32_t MAX_SCTP_MAPS = 4;
    static constexpr uint32_t MAX_IX_MAPS = 4;
    // cryptoLinesEqual compares at most this many key bytes, even for a profile whose
    // key-plus-salt length is larger.
    static constexpr uint32_t MAX_KEY_SALT_LENGTH = 46;
    static constexpr uint32_t MAX_FINGERPRINT_LENGTH = 32;

    // One SDES a=crypto (or a=cryptoscale) line. Keys are always received in
    // SDP or generated at run time; the model holds no constant keys.
    struct CryptoLine
    {
        // answerCryptoLines copies the offer's tag into the matched local line, so the answer uses
        // the offerer's number.
        uint32_t tag;
        // srtp_profile_reserved makes isProtected false; the profile also decides how many keySalt
        // bytes count.
        srtp_profile_t profile;
        uint8_t keySalt[MAX_KEY_SALT_LENGTH];  // master key then master salt
        uint8_t lifetime;                      // n of 2^n; 48 by default
        uint8_t mkiLength;                     // 0 = no MKI
        // Answering compares it only when mkiLength is not 0; cryptoLinesEqual always compares it.
        uint32_t mki;
        // The NULL-cipher profiles need both flags set and the GCM profiles need neither
        // (isValid); answering takes both from the offered line.
        bool unencryptedSrtp;
        bool unencryptedSrtcp;

        bool isProtected() const;
        uint32_t getKeySaltLength() const;
        const char* getSdpSuiteName() const;
        // A length of 0 means the name is terminated.
        bool setProfileFromSdpSuiteName(const char* name, size_t length);
        // Reserved and AES-CM profiles are always valid; reason is written only for the NULL and
        // GCM failures, so an unknown profile fails with reason untouched.
        bool isValid(std::string* reason) const;
        // A libsrtp2 policy for this line, owned by the caller (releasePolicy).
        srtp_policy_t* createPolicy(srtp_ssrc_type_t ssrcType, std::string* reason) const;
        static void releasePolicy(srtp_policy_t* policy);
        static const char* srtp_error(srtp_err_status_t status);
    };

    struct SsrcData
    {
        uint32_t ssrc;
        char cname[65];
        char msid[65];
        char msidAppData[65];
        char label[65];
    };

    // id is the local extension number; answering replaces it with the offer's id for the same
    // type, and findHeaderExtension returns the first line of a type.
    struct HeaderExtensionLine
    {
        enum HEADER_EXTENSION_TYPE : uint32_t
        {
            HEADER_EXTENSION_TYPE_NONE = 0,
            HEADER_EXTENSION_TYPE_SSRC_AUDIO_LEVEL = 1,
            HEADER_EXTENSION_TYPE_MULTIPLEX_ID = 2,
            HEADER_EXTENSION_TYPE_ABS_SEND_TIME = 3,
            HEADER_EXTENSION_TYPE_VIRTUAL_ID = 4,
            HEADER_EXTENSION_TYPE_FRAME_MARKING = 5,
            HEADER_EXTENSION_TYPE_TIMESTAMP_100US = 6,
        };

        uint32_t id;
        bool send;
        bool receive;
        HEADER_EXTENSION_TYPE type;
    };

    struct SpropSourceLine
    {
        enum POLICY_TYPE : uint32_t
        {
            POLICY_TYPE_AS = 0,
            POLICY_TYPE_AL = 1,
            POLICY_TYPE_RS = 2,
            POLICY_TYPE_CS = 3,
            POLICY_TYPE_MC = 4,
        };
        static constexpr uint32_t MAX_POLICIES = 4;

        struct Policy
        {
            uint16_t value;
            uint32_t type;
        };

        uint8_t sourceId;
        bool hasCsi;
        uint32_t csi;
        uint32_t count;
        uint8_t numPolicies;
        Policy policies[MAX_POLICIES];
    };

    struct SpropSimulLine
    {
        uint8_t first;
        uint8_t second;
    };

    // Live while protocol is RTP. answerRtp takes avpf and keyframeInterval from the offer and
    // keeps rtcpRsize only when both sides set it.
    struct RtpProperties
    {
        bool avpf;
        bool rtcpRsize;
        // setProtocol starts both true; answerRtp clears receive when the offer does not send and
        // send when it does not receive.
        bool send;
        bool receive;
        uint32_t bandwidth;  // bits per second (b=TIAS)
        uint16_t rtcpPort;
        bool rtcpMux;
        uint32_t content;
        SsrcData ssrcs[MAX_SSRCS];
        uint8_t numSsrcs;
        HeaderExtensionLine headerExtensions[MAX_HEADER_EXTENSIONS];
        uint8_t numHeaderExtensions;
        uint32_t ssrcRangeStart;
        uint32_t ssrcRangeEnd;
        char sourceId[32];
        uint32_t vexinMedia;  // 0 absent, 1 umoh, 2 mmoh
        SpropSourceLine spropSources[MAX_SPROP_SOURCES];
        uint8_t numSpropSources;
        SpropSimulLine spropSimuls[MAX_SPROP_SIMULS];
        uint8_t numSpropSimuls;
        uint32_t keyframeInterval;
    };

    struct BfcpProperties
    {
        // A side may support several of these bits; after answering, floorControl holds one value,
        // or 0 with the line rejected.
        enum FLOOR_CONTROL : uint32_t
        {
            FLOOR_CONTROL_C_ONLY = 1,
            FLOOR_CONTROL_S_ONLY = 2,
            FLOOR_CONTROL_C_S = 4,
        };

        // Must equal the offer's or the answered line is rejected.
        bool tcp;
        uint32_t floorControl;
        uint32_t confId;
        uint16_t userId;
        uint16_t floorId;
        uint16_t mstrm;
    };

    struct MessageProperties
    {
        enum ACCEPT_TYPE : uint32_t
        {
            ACCEPT_TYPE_TEXT_PLAIN = 1,
            ACCEPT_TYPE_MULTIPART_ALTERNATIVE = 2,
            ACCEPT_TYPE_IMAGE_GIF = 4,
            ACCEPT_TYPE_TEXT_RTF = 8,
            ACCEPT_TYPE_TEXT_HTML = 16,
        };

        uint32_t acceptTypes;
    };

    struct ApplicationSharingProperties
    {
        char sharingSessionId[16];
        uint32_t role;          // 0 none, 1 sharer, 2 viewer
        uint32_t appMediaType;  // 0 none, 1 rdp
    };

    struct DtlsSctpProperties
    {
        struct SctpMap
        {
            uint32_t port;
            uint32_t protocol;  // 0 unknown, 1 webrtc-datachannel
            uint32_t streams;
        };

        SctpMap sctpMaps[MAX_SCTP_MAPS];
        uint8_t numSctpMaps;
    };

    struct IxProperties
    {
        struct IxMap
        {
            uint8_t id;
            uint32_t type;  // 0 ping, 1 xccp, 2 genericmsg
        };

        IxMap ixMaps[MAX_IX_MAPS];
        uint8_t numIxMaps;
    };

    // Together with protocol, the key answerOfferInternal uses to pair a local line with an
    // offered one.
    MEDIA_DESCRIPTION_TYPE mediaType;
    MEDIA_DESCRIPTION_PROTOCOL protocol;
    IpAddress connectionAddress;
    uint16_t port;  // 0 = rejected or disabled
    char label[65];
    // Answering overwrites the whole buffer with the offer's; setProtocol sets "1" for application
    // sharing.
    char mid[32];
    char msid[65];
    char msidAppData[64];
    char iceUfrag[256];  // not empty = ICE-capable
    char icePwd[256];
    IpAddress remoteRtpAddress;
    uint16_t remoteRtpPort;  // 0 = absent
    IpAddress remoteRtcpAddress;
    uint16_t remoteRtcpPort;
    IceCandidate candidates[MAX_CANDIDATES];
    // A rejected answer line has both candidate counts set to 0.
    uint32_t numCandidates;
    IceCandidate rtcpCandidates[MAX_CANDIDATES];
    uint32_t numRtcpCandidates;
    CryptoLine cryptoLines[MAX_CRYPTO_LINES];
    // answerCryptoLines resets the entries past this count, so no key bytes of dropped lines stay
    // behind.
    uint8_t numCryptoLines;
    SSRTP_CRYPTOSCALE_TYPE cryptoscaleType;
    CryptoLine cryptoscaleLine;
    SETUP setup;
    CONNECTION connection;
    // Answering copies it from the offer, then clears it when the offer has neither crypto lines
    // nor a fingerprint.
    bool secure;
    bool udpTls;
    // Holds ENCRYPTION values.
    uint32_t encryption;
    uint8_t fingerprint[MAX_FINGERPRINT_LENGTH];
    uint32_t fingerprintHash;  // 0 none, 1 SHA-1, 2 SHA-256, 3 MD5 (the DTLS fingerprint hash numbers)
    // clone and copyFrom copy every field above this union as one memcpy and treat the union, up
    // to next, as the protocol block; a field added above must be plain data, and a field added
    // below is not copied by that block.
    union
    {
        char unknownProtocolName[64];
        RtpProperties rtpProperties;
        BfcpProperties bfcpProperties;
        MessageProperties messageProperties;
        ApplicationSharingProperties applicationSharingProperties;
        DtlsSctpProperties dtlsSctpProperties;
        IxProperties ixProperties;
    };
    // Link in the session's list; neither clone nor copyFrom copies it, so a copy starts unlinked
    // and copyFrom keeps the record's place.
    MediaDescription* next;
    // Owned by the record: free releases every codec, and clone and copyFrom make codec records of
    // their own.
    MediaCodec* codecs;  // the first codec is the preferred one
    // Holds the live value from the constructor until free sets the dead one; free, clone and
    // copyFrom check it.
    uint32_t m_canary;

    // Lifetime.
    static MediaDescription* allocate();
    static void free(MediaDescription* description);
    // firstCodecOnly keeps only the preferred codec; the caller owns the copy and releases it with
    // free.
    MediaDescription* clone(bool firstCodecOnly) const;
    // Makes this record what clone(false) of other would be, reusing its codec
    // records and allocating only for codecs beyond them; its place in a list stays.
    void copyFrom(const MediaDescription* other);

    // Call before filling the protocol's fields: it clears that protocol's part of the union and
    // applies its defaults.
    void setProtocol(MEDIA_DESCRIPTION_PROTOCOL protocol);

    // Codec list.
    void addMediaCodec(MediaCodec* codec);
    // Both add functions take ownership of codec and ignore null.
    void addMediaCodecToFront(MediaCodec* codec);
    void removeAllMediaCodecs();
    // The preferred codec, or null when the list is empty.
    MediaCodec* getFirstMediaCodec() const;
    const MediaCodec* lookupMediaCodecByPayloadType(uint8_t payloadType) const;
    MediaCodec* lookupMediaCodecByPayloadType(uint8_t payloadType);
    const MediaCodec* lookupMediaCodec(MediaCodec::MEDIA_CODEC_CODEC codec, uint32_t clockRate) const;
    const MediaCodec* lookupMediaCodec(const MediaCodec* wanted) const;
    uint32_t enumerateMediaCodecs(MediaCodecVisitor* visitor) const;
    // Returns the number of codecs walked, counting those the visitor removed.
    uint32_t enumerateMediaCodecs(ModifyingMediaCodecVisitor* visitor);

    // Header extensions (RTP only).
    const HeaderExtensionLine* findHeaderExtension(HeaderExtensionLine::HEADER_EXTENSION_TYPE type) const;
    // Fails and stores nothing unless protocol is RTP and fewer than MAX_HEADER_EXTENSIONS lines
    // are stored.
    bool addHeaderExtension(const HeaderExtensionLine& line);

    // SDES crypto lines.
    static void initCryptoLine(CryptoLine* line);
    // Master key plus master salt bytes, as libsrtp reports them for the profile.
    static uint32_t getKeySaltLength(srtp_profile_t profile);
    // Empty text for any profile without an SDP name, such as the NULL ciphers.
    static const char* getSdpSuiteName(srtp_profile_t profile);
    static bool cryptoLinesEqual(const CryptoLine* a, const CryptoLine* b);
    // Copies the crypto lines, cryptoscale, setup, connection, secure, encryption and fingerprint
    // fields, not udpTls or the candidates.
    void copyCryptoParams(const MediaDescription* other);

    // Short texts about keys for logs. They never show key or salt bytes:
    // the suite, the key-plus-salt length and a one-way fingerprint.
    static uint32_t writeCryptoSummary(char* buffer, uint32_t size, const uint8_t* keySalt);
    static uint32_t writeCryptoSummary(char* buffer, uint32_t size, const uint8_t* keySalt, srtp_profile_t profile);
    static uint32_t writeCryptoSummary(char* buffer, uint32_t size, const CryptoLine* line, bool withSuite);

    // Offer/answer (built beside the SDP text format).
    void answerOffer(const MediaDescription* offer, bool modifyCodecs);
    // Takes the payload type of a matching codec in other; unmatched dynamic ones move to free
    // numbers in 96 to 127.
    void matchPayloadTypes(const MediaDescription* other);

private:
    // Private so records come only from allocate, which counts them; copying is deleted because
    // clone and copyFrom handle the codec list.
    MediaDescription();
    ~MediaDescription() = default;
    MediaDescription(const MediaDescription&) = delete;
    MediaDescription& operator=(const MediaDescription&) = delete;
};

class MediaDescriptionVisitor
{
public:
    virtual ~MediaDescriptionVisitor() = default;
    virtual void visit(const MediaDescription* description) = 0;
};

// May change the description but must not unlink or free it.
class ModifyingMediaDescriptionVisitor
{
public:
    virtual ~ModifyingMediaDescriptionVisitor() = default;
    virtual void visit(MediaDescription* description) = 0;
};

// Read-only walk used by the const enumerateMediaCodecs.
class MediaCodecVisitor
{
public:
    virtual ~MediaCodecVisitor() = default;
    virtual void visit(const MediaCodec* codec) = 0;
};

// True asks the enumeration to remove and free that codec.
class ModifyingMediaCodecVisitor
{
public:
    virtual ~ModifyingMediaCodecVisitor() = default;
    virtual bool visit(MediaCodec* codec) = 0;
};
