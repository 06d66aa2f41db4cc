/*
 * Declares each codec family as a subclass of MediaCodecInternal. Every family overrides
 * initCodec, handleParameter and getParameters through the shared macro. Some families also
 * override modifyToAnswerOffer, which narrows a local entry to what was offered, or
 * matchesForOfferAnswer, which decides whether a local and a remote entry fit together.
 */
#pragma once

// The codec families. Each is reached through its MediaCodecInternal getter.

#include "common/session_description/media_codec_internal.h"

// The macro starts with public:, so the overrides are public, and so is anything a class declares
// after the macro. It is undefined at the end of this header so files that include it do not see
// it.
#define ZQ_MEDIA_CODEC_FAMILY_BODY                                                                            \
public:                                                                                                       \
    void initCodec(MediaCodec* codec) override;                                                               \
    bool handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,           \
                         size_t valueLength) override;                                                        \
    void getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec) override;

// Answering with G.729 can switch annex B off when the offer has it off.
class MediaCodecG729 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    void modifyToAnswerOffer(MediaCodec* local, const MediaCodec* offered) override;
};

// G.722.1 entries match only when their bitrates are equal.
class MediaCodecG7221 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    bool matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote) override;
};

// AAC compares object types, but only for LATM.
class MediaCodecAac : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    bool matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote) override;
};

class MediaCodecSpeex : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecIsac : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecOpus : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

// DTMF keeps its event list as a bit mask.
class MediaCodecDtmf : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecH261 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecH263 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecH264 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    bool matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote) override;
};

class MediaCodecH264UC : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    bool matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote) override;
};

class MediaCodecH265 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    bool matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote) override;
};

class MediaCodecVp8 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecVp9 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecAv1 : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

class MediaCodecXulpfecuc : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
};

// For bandwidth estimation, an answer keeps mtu only when both sides enable it.
class MediaCodecBw : public MediaCodecInternal
{
    ZQ_MEDIA_CODEC_FAMILY_BODY
    void modifyToAnswerOffer(MediaCodec* local, const MediaCodec* offered) override;
};

#undef ZQ_MEDIA_CODEC_FAMILY_BODY
