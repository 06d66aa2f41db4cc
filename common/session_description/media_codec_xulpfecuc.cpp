/*
 * Keeps the parameters of the xulpfecuc codec family. initCodec zeroes them, handleParameter
 * stores one named value per call, and getParameters writes back only what differs from that
 * zeroed start, apart from feedback. Numbers go through parseDecimal; multi_ssrc and fec_order are
 * read as words.
 */
#include "common/session_description/media_codec_families.h"

#include <cstring>

void MediaCodecXulpfecuc::initCodec(MediaCodec* codec)
{
    std::memset(&codec->xulpfecuc, 0, sizeof(codec->xulpfecuc));
}

// Unknown names are refused without a message.
bool MediaCodecXulpfecuc::handleParameter(MediaCodec* codec, const char* name, size_t nameLength, const char* value,
                                          size_t valueLength)
{
    MediaCodecXulpfecucParams& p = codec->xulpfecuc;
    if (testParameter(name, nameLength, "max_esel"))
        return parseDecimal(&p.maxEsel, value, valueLength);
    if (testParameter(name, nameLength, "max_n"))
        return parseDecimal(&p.maxN, value, valueLength);
    if (testParameter(name, nameLength, "m"))
        return parseDecimal(&p.m, value, valueLength);
    if (testParameter(name, nameLength, "non_seq"))
        return parseDecimal(&p.nonSeq, value, valueLength);
    if (testParameter(name, nameLength, "feedback"))
        return parseDecimal(&p.fecFeedback, value, valueLength);
    if (testParameter(name, nameLength, "multi_ssrc"))
    {
        // Only a value equal to "1" sets the flag; any other value clears it and the call still
        // succeeds.
        p.multiSsrc = valueIs(value, valueLength, "1");
        return true;
    }
    if (testParameter(name, nameLength, "fec_order"))
    {
        // fec_order needs a value, so the null checks come first; an absent or unrecognised value
        // fails and the stored order is kept.
        if (value != nullptr && testParameter(value, valueLength, "FEC_SRTP"))
            p.fecOrder = MediaCodecXulpfecucParams::FEC_ORDER_FEC_SRTP;
        else if (value != nullptr && testParameter(value, valueLength, "SRTP_FEC"))
            p.fecOrder = MediaCodecXulpfecucParams::FEC_ORDER_SRTP_FEC;
        else
            return false;
        return true;
    }
    return false;
}

void MediaCodecXulpfecuc::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    const MediaCodecXulpfecucParams& p = codec->xulpfecuc;
    // feedback is written even when 0; the other numbers are left out at 0, which is their value
    // after initCodec.
    writer->writeParameter("feedback", 8, p.fecFeedback);
    if (p.maxEsel != 0)
        writer->writeParameter("max_esel", 8, p.maxEsel);
    if (p.maxN != 0)
        writer->writeParameter("max_n", 5, p.maxN);
    if (p.m != 0)
        writer->writeParameter("m", 1, p.m);
    if (p.multiSsrc)
        writer->writeParameter("multi_ssrc", 10, 1u);
    // An order other than the two named ones writes nothing.
    if (p.fecOrder == MediaCodecXulpfecucParams::FEC_ORDER_SRTP_FEC)
        media_codec_write_text(writer, "FEC_ORDER", "SRTP_FEC");
    else if (p.fecOrder == MediaCodecXulpfecucParams::FEC_ORDER_FEC_SRTP)
        media_codec_write_text(writer, "FEC_ORDER", "FEC_SRTP");
    if (p.nonSeq != 0)
        writer->writeParameter("non_seq", 7, p.nonSeq);
}
