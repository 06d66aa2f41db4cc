#pragma once

// Streaming SDP parser: fed in pieces of any size, it keeps only the value of
// the line being read in the caller's scratch buffer and builds a
// SessionDescription. Only a broken line structure stops it; a line whose
// value is not understood is reported and skipped.

#include "common/ip_address/ip_address.h"
#include "common/session_description/session_description.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class SdpParser
{
public:
    class Logger
    {
    public:
        virtual ~Logger() = default;
        virtual void logMessage(const char* format, va_list arguments);
    };

    enum SDP_BANDWIDTH_TYPE : uint32_t
    {
        SDP_BANDWIDTH_TYPE_CT = 0,
        SDP_BANDWIDTH_TYPE_AS = 1,
        SDP_BANDWIDTH_TYPE_TIAS = 2,
        SDP_BANDWIDTH_TYPE_RS = 3,
        SDP_BANDWIDTH_TYPE_RR = 4,
    };

    SdpParser(char* scratch, size_t size, Logger* logger);
    ~SdpParser();
    SdpParser(const SdpParser&) = delete;
    SdpParser& operator=(const SdpParser&) = delete;

    void setLogger(Logger* logger);
    // False when the line structure is broken; nothing more is read from that
    // call, and the line machine stands at the start of a line again, however
    // the body was cut into pieces. The owner drops the rest of that body.
    bool writeData(const char* data, size_t length);
    // Back to the state of a new parser over the same scratch buffer and
    // logger: line machine, level, session values and kept extmap lines; a
    // description not handed over is freed. A connection calls it after every
    // message, so no body inherits anything from the one before it.
    void reset();
    // Hands over the description built so far (null when none).
    SessionDescription* getSessionDescription();

    static bool parseNetinfo(const char* text, size_t length, IpAddress* out, Logger* logger);
    static bool parseBandwidth(const char* text, size_t length, uint32_t* out, SDP_BANDWIDTH_TYPE* kind,
                               Logger* logger);
    static void handleLogOutput(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static bool handleCandidateLine(IceCandidate* out, const char* value, size_t length, uint32_t* component,
                                    Logger* logger);
    static bool handleFmtpParameters(const char* value, size_t length, MediaCodec* codec, Logger* logger);
    static bool handleRtpmapParameters(const char* value, size_t length, MediaCodec* codec);

private:
    enum State : uint32_t
    {
        ExpectType,
        ExpectEquals,
        ReadingValue,
        ExpectLf,
    };

    enum Level : uint32_t
    {
        SessionLevel,
        TimeLevel,
        MediaLevel,
    };

    struct KeptHeaderExtension
    {
        bool hasDirection;
        uint32_t id;
        bool send;
        bool receive;
        MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE type;
    };

    void handleLogOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A broken line structure: the line being read is dropped and the line
    // machine returns to a line start. Always false.
    bool structureFailed();
    bool acceptType(char type);
    void completeValue();
    // Keeps the first connection line whose address could not be read.
    void noteUnreadConnectionLine(const char* value, size_t length);

    // Session level.
    bool handleSessionLevelValue(const char* value, size_t length);
    bool handleSessionLevelOriginator(const char* value, size_t length);
    bool handleSessionLevelAttribute(const char* value, size_t length);
    bool handleSessionFingerprint(const char* value, size_t length);

    // Media level.
    bool handleMediaLevelValue(const char* value, size_t length);
    bool handleMediaLevelMediaLine(const char* value, size_t length);
    bool handleMediaLevelAttribute(const char* value, size_t length);
    bool handleMediaLevelAttributeForRtp(const char* value, size_t length);
    bool handleMediaLevelAttributeForBfcp(const char* value, size_t length);
    bool handleMediaLevelAttributeForMessage(const char* value, size_t length);
    bool handleMediaLevelAttributeForApplicationSharing(const char* value, size_t length);
    bool handleMediaLevelAttributeForDtlsSrtp(const char* value, size_t length);
    bool handleMediaLevelAttributeForIx(const char* value, size_t length);

    // The codec named by the payload type that opens an rtpmap or fmtp line; *space is where its rest starts.
    MediaCodec* lookupPayloadLineCodec(const char* value, size_t length, bool isRtpmap, size_t* space);
    bool handleRtpmapLine(const char* value, size_t length);
    bool handleFmtpLine(const char* value, size_t length);
    bool handleRtcpFbParameters(const char* value, size_t length);
    bool handleContentParameter(const char* value, size_t length);
    bool handleExtmapLine(const char* value, size_t length);
    bool handleSsrcLine(const char* value, size_t length);
    bool handleXssrcRangeLine(const char* value, size_t length);
    bool handleXvexinMediaLine(const char* value, size_t length);
    bool handleXcapsLine(const char* value, size_t length);
    bool handleSpropSourceLine(const char* value, size_t length);
    bool handleSpropSimulLine(const char* value, size_t length);
    bool handleCryptoLine(const char* value, size_t length, bool isCryptoscale);
    bool handleCandidateLine(const char* value, size_t length, bool ipv6Only);
    bool handleRemoteCandidatesLine(const char* value, size_t length);
    bool handleSetupParameter(const char* value, size_t length);
    bool handleConnectionParameter(const char* value, size_t length);
    bool handleEncryptionParameter(const char* value, size_t length);
    bool handleMediaFingerprint(const char* value, size_t length);
    bool handleBfcpFloorctrlParameters(const char* value, size_t length);
    bool handleAcceptTypesLine(const char* value, size_t length);
    bool handleApplicationSharingRoleLine(const char* value, size_t length);
    bool handleSctpLine(const char* value, size_t length);
    bool handleIxMapLine(const char* value, size_t length);
    void updateHeaderExtensionDirections();
    void safelyAddFeedback(uint8_t payloadType, uint32_t bits);
    void setDirection(bool send, bool receive);

    Logger* m_logger;
    State m_state;
    Level m_level;
    char* m_scratchStart;
    char* m_scratchWrite;
    char* m_scratchEnd;
    char m_type;
    IpAddress m_sessionConnectionAddress;
    char m_sessionIceUfrag[256];
    char m_sessionIcePwd[256];
    uint32_t m_sessionFingerprintHash;
    uint8_t m_sessionFingerprint[MediaDescription::MAX_FINGERPRINT_LENGTH];
    MediaDescription::SETUP m_sessionSetup;
    SessionDescription* m_sessionDescription;
    MediaDescription* m_currentMediaDescription;
    uint32_t m_currentMediaDescriptionNumHeaderExtensions;
    KeptHeaderExtension m_headerExtensions[MediaDescription::MAX_HEADER_EXTENSIONS];
};
