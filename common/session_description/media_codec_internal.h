#pragma once

// The handler of one codec family: owns the family block of a MediaCodec and
// the fmtp parameters that set it. One stateless instance per family.

#include "common/session_description/media_codec.h"

#include <cstddef>

class MediaCodecInternal
{
public:
    virtual void initCodec(MediaCodec* codec) = 0;
    // False refuses the parameter.
    virtual bool handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                 size_t valueLength) = 0;
    virtual void getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec) = 0;
    // Same configuration for offer/answer (codec value and clock rate already equal).
    virtual bool matchesForOfferAnswer(const MediaCodec* local, const MediaCodec* remote);
    // Narrow the local codec to what the offer allows.
    virtual void modifyToAnswerOffer(MediaCodec* local, const MediaCodec* offered);

    // Family handler of a table row, or null.
    static MediaCodecInternal* getCodec(MediaCodec::MEDIA_CODEC_CODEC codec);

    // Equal length and equal text ignoring ASCII case.
    static bool testParameter(const char* name, size_t nameLength, const char* parameterName,
                              size_t parameterNameLength);

    static MediaCodecInternal* getG729();
    static MediaCodecInternal* getG7221();
    static MediaCodecInternal* getAac();
    static MediaCodecInternal* getSpeex();
    static MediaCodecInternal* getIsac();
    static MediaCodecInternal* getOpus();
    static MediaCodecInternal* getDtmf();
    static MediaCodecInternal* getH261();
    static MediaCodecInternal* getH263();
    static MediaCodecInternal* getH264();
    static MediaCodecInternal* getH264UC();
    static MediaCodecInternal* getXulpfecuc();
    static MediaCodecInternal* getH265();
    static MediaCodecInternal* getVp8();
    static MediaCodecInternal* getVp9();
    static MediaCodecInternal* getAv1();
    static MediaCodecInternal* getBandwidth();

protected:
    MediaCodecInternal() = default;
    ~MediaCodecInternal() = default;

    // Helpers shared by the families.
    static bool testParameter(const char* name, size_t nameLength, const char* parameterName);
    // The whole value as an unsigned 32-bit decimal number.
    static bool parseDecimal(uint32_t* out, const char* value, size_t valueLength);
    // Exactly the one-character text "0" or "1".
    static bool parseBinaryDigit(bool* out, const char* value, size_t valueLength);
    // The value is exactly this text (case-sensitive).
    static bool valueIs(const char* value, size_t valueLength, const char* text);
    // The family's message for a name it does not know, on standard output.
    static void reportUnknown(const char* format, const char* name, size_t nameLength);
};

// Writes a terminated text value through a parameter writer.
void media_codec_write_text(MediaCodec::ParameterWriter* writer, const char* name, const char* value);

// A decimal value times a unit factor (max-br and maxbr); refused when the
// product does not fit the 32-bit field.
bool media_codec_parse_scaled(uint32_t* out, const char* value, size_t valueLength, uint32_t factor);
