#pragma once

// One payload type of a media description: which codec it is, its clock rate
// and channels, the RTCP feedback it accepts, x-caps entries and the codec's
// fmtp parameters (kept by the codec's family, see media_codec_internal.h).

#include "common/session_description/media_codec_params.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Av1LevelParameters;

class MediaCodec
{
public:
    enum MEDIA_CODEC_CODEC : uint32_t
    {
        MEDIA_CODEC_UNKNOWN = 0,
        MEDIA_CODEC_PCMU = 1,
        MEDIA_CODEC_PCMA = 2,
        MEDIA_CODEC_G722 = 3,
        MEDIA_CODEC_G723 = 4,
        MEDIA_CODEC_G7231 = 5,
        MEDIA_CODEC_G728 = 6,
        MEDIA_CODEC_G729 = 7,
        MEDIA_CODEC_G7221 = 8,
        MEDIA_CODEC_MP4A_LATM = 9,
        MEDIA_CODEC_MPEG4_GENERIC = 10,
        MEDIA_CODEC_SPEEX = 11,
        MEDIA_CODEC_ISAC = 12,
        MEDIA_CODEC_OPUS = 13,
        MEDIA_CODEC_TELEPHONE_EVENT = 14,
        MEDIA_CODEC_CN = 15,
        MEDIA_CODEC_H261 = 16,
        MEDIA_CODEC_H263 = 17,
        MEDIA_CODEC_H263_1998 = 18,
        MEDIA_CODEC_H263_2000 = 19,
        MEDIA_CODEC_H264 = 20,
        MEDIA_CODEC_X_H264UC = 21,
        MEDIA_CODEC_H264_SVC = 22,
        MEDIA_CODEC_X_ULPFECUC = 23,
        MEDIA_CODEC_H265 = 24,
        MEDIA_CODEC_VP8 = 25,
        MEDIA_CODEC_VP9 = 26,
        MEDIA_CODEC_X_RTVC1 = 27,
        MEDIA_CODEC_AV1 = 28,
        MEDIA_CODEC_X_IO = 29,
        MEDIA_CODEC_GOOGLE_DATA = 30,
        MEDIA_CODEC_ORVEL_WHITEBOARD = 31,
        MEDIA_CODEC_X_BW = 32,
        MEDIA_CODEC_H224 = 33,
        MEDIA_CODEC_COUNT = 34,
    };

    // RTCP feedback bits of `feedback`.
    enum FEEDBACK : uint32_t
    {
        FEEDBACK_NACK_PLI = 1,
        FEEDBACK_CCM_FIR = 2,
        FEEDBACK_CCM_TMMBR = 4,
        FEEDBACK_NACK = 8,
        FEEDBACK_X_MESSAGE_DSH = 16,
        FEEDBACK_X_MESSAGE_SRC = 32,
        FEEDBACK_X_MESSAGE_X_PLI = 64,
        FEEDBACK_GOOG_REMB = 128,
        FEEDBACK_CCM_VEXIN_SCR = 256,
        FEEDBACK_CCM_MSYNC = 512,
    };

    static constexpr uint32_t MAX_XCAPS = 10;
    static constexpr uint8_t NO_STATIC_PAYLOAD_TYPE = 255;

    struct XCapsEntry
    {
        uint32_t value1;
        uint32_t value2;
        uint32_t value3;
        float rate;  // at most 30.0
    };

    // Where a family emits its fmtp parameters.
    class ParameterWriter
    {
    public:
        virtual void writeParameter(const char* name, size_t nameLength, const char* value,
                                    size_t valueLength) = 0;
        virtual void writeParameter(const char* name, size_t nameLength, uint32_t value) = 0;
        // A bare parameter: no name, no equals sign (the telephone-event list).
        virtual void writeParameter(const char* text, size_t length) = 0;

    protected:
        ~ParameterWriter() = default;
    };

    uint8_t payloadType;
    uint32_t clockRate;
    uint32_t channels;
    uint32_t feedback;
    uint32_t numXCaps;
    XCapsEntry xCaps[MAX_XCAPS];
    union
    {
        MediaCodecG729Params g729;
        MediaCodecG7221Params g7221;
        MediaCodecAacParams aac;
        MediaCodecSpeexParams speex;
        MediaCodecIsacParams isac;
        MediaCodecOpusParams opus;
        MediaCodecDtmfParams dtmf;
        MediaCodecH261Params h261;
        MediaCodecH263Params h263;
        MediaCodecH264Params h264;  // also "X-H264UC"
        MediaCodecH265Params h265;
        MediaCodecVp8Params vp8;
        MediaCodecVp9Params vp9;
        MediaCodecAv1Params av1;
        MediaCodecXulpfecucParams xulpfecuc;
        MediaCodecBwParams bw;
    };
    MediaCodec* next;
    MEDIA_CODEC_CODEC codec;
    uint32_t m_canary;
    // fmtp parameters received while the codec had no family, in arrival order.
    std::vector<std::pair<std::string, std::string>> pendingParameters;
    // A payload type whose name the table does not know (rtx, MP4V-ES, ...)
    // keeps the text of its a=rtpmap value after the payload type and of its
    // a=fmtp parameters, so that it is written back as it was read. Empty for
    // known codecs and for models built by code.
    std::string keptRtpmap;
    std::string keptFmtp;

    static MediaCodec* allocate(uint8_t payloadType);
    static void free(MediaCodec* codec);
    MediaCodec* clone() const;
    // Makes this record what clone of other would be; its place in a list stays.
    void copyFrom(const MediaCodec* other);

    static bool getDefaultParameters(MEDIA_CODEC_CODEC codec, uint32_t* clockRate, uint32_t* channels);
    static bool isAudio(MEDIA_CODEC_CODEC codec);
    static bool isVideo(MEDIA_CODEC_CODEC codec);

    void setCodec(MEDIA_CODEC_CODEC codec);
    bool setCodec(const char* name, size_t length);
    void setPayloadType(uint8_t payloadType);

    bool setParameter(const char* name, size_t nameLength, const char* value, size_t valueLength);
    void getParameters(ParameterWriter* writer) const;

    const char* getCodecName() const;
    // The media engine's name of the codec. False when the buffer cannot hold
    // the name with its terminator or the engine cannot take the codec.
    bool toDspCodec(char* output, uint32_t size) const;

    const Av1LevelParameters* getAv1LevelParameters() const;

private:
    explicit MediaCodec(uint8_t payloadType);
    ~MediaCodec();
    MediaCodec(const MediaCodec&) = delete;
    MediaCodec& operator=(const MediaCodec&) = delete;
};
