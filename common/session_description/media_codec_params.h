#pragma once

// Codec-specific fmtp state, one block per codec family. A MediaCodec holds
// them in a union; only the block of the codec's own family is meaningful.

#include <cstdint>

struct MediaCodecG729Params
{
    bool annexB;
};

struct MediaCodecG7221Params
{
    uint32_t bitrate;
};

struct MediaCodecAacParams
{
    static constexpr uint32_t MODE_AAC_HBR = 4;
    static constexpr uint32_t MAX_CONFIG_LENGTH = 12;

    uint32_t profileLevelId;
    uint32_t bitrate;
    uint8_t config[MAX_CONFIG_LENGTH];
    uint64_t configLength;
    uint32_t ptime;
    bool cpresent;
    bool sbrEnabled;
    uint32_t object;
    uint32_t streamType;
    uint32_t mode;
    uint32_t sizeLength;
    uint32_t indexLength;
    uint32_t indexDeltaLength;
    uint32_t constantDuration;
};

struct MediaCodecSpeexParams
{
    uint32_t vbr;  // 0 off, 1 on, 2 vad
    bool cng;
};

struct MediaCodecIsacParams
{
    uint32_t initialBitrate;
    uint32_t maxBitrate;
};

struct MediaCodecOpusParams
{
    static constexpr uint32_t MAX_AVERAGE_BITRATE_NOT_GIVEN = 0xFFFFFFFFu;

    uint32_t maxPlaybackRate;
    uint32_t spropMaxCaptureRate;
    uint32_t maxAverageBitrate;
    bool stereo;
    bool spropStereo;
    bool cbr;
    bool useInbandFec;
    bool useDtx;
};

struct MediaCodecDtmfParams
{
    uint16_t eventMask;  // bit n = event n, events 0 to 15
    bool hasEvents;
};

struct MediaCodecH261Params
{
    uint8_t qcif;
    uint8_t cif;
    uint32_t maxBr;  // bits per second
};

struct MediaCodecH263Params
{
    static constexpr uint32_t MAX_CUSTOMS = 10;

    struct Custom
    {
        uint32_t width;
        uint32_t height;
        uint32_t mpi;
    };

    uint8_t sqcif;
    uint8_t qcif;
    uint8_t cif;
    uint8_t cif4;
    uint8_t cif16;
    uint32_t maxBr;  // bits per second
    Custom customs[MAX_CUSTOMS];
    uint32_t numCustoms;
};

struct MediaCodecH264Params
{
    // Values of `profile`: the index into the profile-level-id profile codes.
    enum PROFILE : uint32_t
    {
        PROFILE_CAVLC444 = 0,   // "2C"
        PROFILE_BASELINE = 1,   // "42"
        PROFILE_MAIN = 2,       // "4D"
        PROFILE_EXTENDED = 3,   // "58"
        PROFILE_HIGH = 4,       // "64"
        PROFILE_HIGH10 = 5,     // "6E"
        PROFILE_HIGH422 = 6,    // "7A"
        PROFILE_HIGH444 = 7,    // "F4"
    };

    // Values of `mstMode`.
    enum MST_MODE : uint32_t
    {
        MST_MODE_NONE = 0,
        MST_MODE_NI_T = 1,
        MST_MODE_NI_C = 2,
        MST_MODE_NI_TC = 3,
        MST_MODE_I_C = 4,
    };

    uint32_t profile;
    uint8_t constraints;
    uint32_t maxMbps;
    uint32_t maxFs;
    uint32_t maxCpb;
    uint32_t maxDpb;
    uint32_t maxBr;  // bits per second
    uint32_t maxSmbps;
    uint32_t packetizationMode;
    uint32_t maxFps;
    bool levelAsymmetryAllowed;
    uint32_t ucMode;
    uint32_t mstMode;
    uint32_t maxRcmdNaluSize;
    uint32_t sarSupported;
    uint32_t startBitrate;
    uint32_t maxBitrate;
    // The profile-level-id as read (six hexadecimal digits in the peer's own
    // case), written back as it stands while the fields still say the same;
    // empty when none was read.
    char profileLevelIdText[7];
};

struct MediaCodecH265Params
{
    uint32_t packetizationMode;
    uint32_t maxLps;
    uint32_t maxLsr;
    uint32_t maxFps;
    uint32_t maxBr;  // bits per second
    uint32_t profileSpace;
};

struct MediaCodecVp8Params
{
    uint32_t maxFs;
    uint32_t maxFr;
};

struct MediaCodecVp9Params
{
    uint32_t profileId;  // 0 to 3
    uint32_t maxFs;
    uint32_t maxFr;
};

struct MediaCodecAv1Params
{
    uint32_t profile;   // 0 to 3
    uint32_t levelIdx;  // 0 to 63
    uint32_t tier;
};

struct MediaCodecXulpfecucParams
{
    enum FEC_ORDER : uint32_t
    {
        FEC_ORDER_NONE = 0,
        FEC_ORDER_SRTP_FEC = 1,
        FEC_ORDER_FEC_SRTP = 2,
    };

    uint32_t maxEsel;
    uint32_t maxN;
    uint32_t m;
    bool multiSsrc;
    uint32_t fecOrder;
    uint32_t nonSeq;
    uint32_t fecFeedback;
};

struct MediaCodecBwParams
{
    bool mtuEnabled;
};
