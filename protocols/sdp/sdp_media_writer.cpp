// Media part of the SDP writer: one m= section per description, its codecs,
// candidates, crypto lines and per-protocol attributes.

#include "common/session_description/sdes_crypto_text.h"
#include "common/text_utils/zq_printf.h"
#include "protocols/sdp/sdp_text_tables.h"
#include "protocols/sdp/sdp_writer_internal.h"

#include <cstring>

namespace
{
// One feedback kind: the MediaCodec feedback bit and the text written after the payload type or
// the wildcard.
struct FeedbackLine
{
    uint32_t bit;
    const char* kind;
};

// Order in which feedback lines are written.
const FeedbackLine kFeedbackLines[] = {
    {MediaCodec::FEEDBACK_NACK, "nack"},
    {MediaCodec::FEEDBACK_NACK_PLI, "nack pli"},
    {MediaCodec::FEEDBACK_CCM_FIR, "ccm fir"},
    {MediaCodec::FEEDBACK_CCM_TMMBR, "ccm tmmbr"},
    {MediaCodec::FEEDBACK_GOOG_REMB, "goog-remb"},
    {MediaCodec::FEEDBACK_CCM_VEXIN_SCR, "ccm vexin-scr"},
    {MediaCodec::FEEDBACK_CCM_MSYNC, "ccm msync"},
};

// Direction attribute word for a pair of flags; when neither flag is set the word is inactive.
const char* directionSuffix(bool send, bool receive)
{
    if (send && receive)
        return "sendrecv";
    if (send)
        return "sendonly";
    if (receive)
        return "recvonly";
    return "inactive";
}

// A codec the table does not know is written only from the text kept at parse time.
bool hasRtpmap(const MediaCodec* codec)
{
    return codec->codec != MediaCodec::MEDIA_CODEC_UNKNOWN || !codec->keptRtpmap.empty();
}

// A known codec writes its name and clock rate, adding the channel count only above one: payload
// 96 at 90000 with one channel gives "a=rtpmap:96 <name>/90000". An unknown codec writes its kept
// text verbatim after the payload type.
void writeRtpmap(SdpOutput* out, const MediaCodec* codec)
{
    out->literal("a=rtpmap:").number(codec->payloadType).character(' ');
    if (codec->codec == MediaCodec::MEDIA_CODEC_UNKNOWN)
    {
        out->text(codec->keptRtpmap.data(), codec->keptRtpmap.size()).eol();
        return;
    }
    out->text(codec->getCodecName());
    out->character('/').number(codec->clockRate);
    if (codec->channels > 1)
        out->character('/').number(codec->channels);
    out->eol();
}

// Appends each payload type to the m= line and folds the codecs' feedback bits. commonFeedback
// keeps the bits every codec has; anyFeedback keeps the bits any codec has. Codecs {NACK,
// NACK_PLI} and {NACK} give common NACK and any NACK|NACK_PLI. With no codecs, commonFeedback
// stays all ones, which is why writeRtp checks for codecs before using it.
class MediaPayloadListWriter : public MediaCodecVisitor
{
public:
    explicit MediaPayloadListWriter(SdpOutput* out) : m_out(out), commonFeedback(0xFFFFFFFFu), anyFeedback(0) {}
    void visit(const MediaCodec* codec) override
    {
        m_out->character(' ').number(codec->payloadType);
        commonFeedback &= codec->feedback;
        anyFeedback |= codec->feedback;
    }

private:
    SdpOutput* m_out;

public:
    uint32_t commonFeedback;
    uint32_t anyFeedback;
};

// Writes each codec's rtpmap, x-caps, fmtp and rtcp-fb lines. It is also the ParameterWriter that
// getParameters calls, so each parameter reaches the fmtp line through writeParameter.
class MediaCodecWriter : public MediaCodecVisitor, public MediaCodec::ParameterWriter
{
public:
    // suppressedFeedback holds the bits already written as wildcard a=rtcp-fb:* lines; the
    // per-codec lines leave those out.
    MediaCodecWriter(SdpOutput* out, uint32_t suppressedFeedback)
        : m_out(out), m_payloadType(0), m_suppressedFeedback(suppressedFeedback), m_written(false)
    {
    }

    void visit(const MediaCodec* codec) override
    {
        // Codecs with no rtpmap are skipped entirely, even though their payload types were still
        // listed on the m= line.
        if (!hasRtpmap(codec))
            return;
        m_payloadType = codec->payloadType;
        writeRtpmap(m_out, codec);
        if (codec->numXCaps != 0)
        {
            m_out->literal("a=x-caps:").number(m_payloadType).character(' ');
            for (uint32_t i = 0; i < codec->numXCaps && i < MediaCodec::MAX_XCAPS; ++i)
            {
                const MediaCodec::XCapsEntry& entry = codec->xCaps[i];
                if (i != 0)
                    m_out->character(';');
                m_out->number(entry.value1).character(':').number(entry.value2).character(':').number(entry.value3);
                // One decimal, rounded as "%0.1f" does; the rate is never above 30.0.
                const float rate = entry.rate > 0.0f ? entry.rate : 0.0f;
                // For example, 29.97 gives 300 tenths and is written as 30.0, and 0.04 gives 0
                // tenths and 0.0; a negative rate is written as 0.0.
                const uint32_t tenths = static_cast<uint32_t>(rate * 10.0f + 0.5f);
                m_out->character(':').number(tenths / 10).character('.').number(tenths % 10).literal(":2000000:1");
            }
            m_out->eol();
        }
        // Reset for each codec so that separator opens a fresh a=fmtp line for the codec's first
        // parameter. A codec with no parameters gets no fmtp line.
        m_written = false;
        if (codec->codec == MediaCodec::MEDIA_CODEC_UNKNOWN)
        {
            // An unknown codec's kept fmtp text goes out as one unnamed parameter.
            if (!codec->keptFmtp.empty())
                writeParameter(codec->keptFmtp.data(), codec->keptFmtp.size());
        }
        else
        {
            codec->getParameters(this);
        }
        if (m_written)
            m_out->eol();
        // Per-codec feedback follows kFeedbackLines order and skips the bits the wildcard lines
        // already cover.
        for (const FeedbackLine& line : kFeedbackLines)
        {
            if ((codec->feedback & line.bit) != 0 && (m_suppressedFeedback & line.bit) == 0)
                m_out->literal("a=rtcp-fb:").number(m_payloadType).character(' ').text(line.kind).eol();
        }
    }

    void writeParameter(const char* name, size_t nameLength, const char* value, size_t valueLength) override
    {
        separator();
        m_out->text(name, nameLength).character('=').text(value, valueLength);
    }
    void writeParameter(const char* name, size_t nameLength, uint32_t value) override
    {
        separator();
        m_out->text(name, nameLength).character('=').number(value);
    }
    void writeParameter(const char* text, size_t length) override
    {
        separator();
        m_out->text(text, length);
    }

private:
    // The first parameter opens the line with a=fmtp and the payload type; later ones are joined
    // by ';'. Two parameters give "a=fmtp:96 a=1;b=2".
    void separator()
    {
        if (!m_written)
            m_out->literal("a=fmtp:").number(m_payloadType).character(' ');
        else
            m_out->character(';');
        m_written = true;
    }

    SdpOutput* m_out;
    uint32_t m_payloadType;
    uint32_t m_suppressedFeedback;
    bool m_written;
};

// Used for sections with port 0. It writes only rtpmap lines, and only for payload types above 95.
class MinimalMediaCodecWriter : public MediaCodecVisitor
{
public:
    explicit MinimalMediaCodecWriter(SdpOutput* out) : m_out(out) {}
    void visit(const MediaCodec* codec) override
    {
        if (!hasRtpmap(codec) || codec->payloadType <= 95)
            return;
        writeRtpmap(m_out, codec);
    }

private:
    SdpOutput* m_out;
};

// With tcpType set, passive and active TCP are written as TCP plus a tcptype word; otherwise they
// are written as TCP-PASS and TCP-ACT. An unknown transport yields null, and the candidate is not
// written.
const char* transportWord(uint32_t transport, bool tcpType, const char** tcpTypeWord)
{
    *tcpTypeWord = nullptr;
    switch (transport)
    {
    case IceCandidate::CANDIDATE_TRANSPORT_UDP:
        return "UDP";
    case IceCandidate::CANDIDATE_TRANSPORT_TCP:
        return "TCP";
    case IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE:
        if (!tcpType)
            return "TCP-PASS";
        *tcpTypeWord = "passive";
        return "TCP";
    case IceCandidate::CANDIDATE_TRANSPORT_TCP_ACTIVE:
        if (!tcpType)
            return "TCP-ACT";
        *tcpTypeWord = "active";
        return "TCP";
    default:
        return nullptr;
    }
}

// Indexed by candidate type; writeCandidate refuses types above CANDIDATE_TYPE_RELAY before
// indexing.
const char* const kCandidateTypes[] = {"host", "srflx", "prflx", "relay"};
}  // namespace

// Writes one m= section: the m= line, the protocol's own lines, and then fingerprint, label, mid
// and msid last. A media type without a name writes nothing, not even the m= line.
void MediaDescriptionWriter::visit(const MediaDescription* description)
{
    const char* mediaName = sdp_media_type_name(description->mediaType);
    if (mediaName == nullptr)
        return;
    m_out->literal("m=").text(mediaName).character(' ').number(description->port).character(' ');
    switch (description->protocol)
    {
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP:
        writeRtp(description);
        break;
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_MESSAGE:
        writeMessage(description);
        break;
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING:
        writeApplicationSharing(description);
        break;
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP:
        writeDtlsSctp(description);
        break;
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX:
        writeIx(description);
        break;
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP:
        writeBfcp(description);
        break;
    default:
        m_out->text(description->unknownProtocolName).eol();
        break;
    }
    // For port 0, the RTP, DTLS/SCTP, IX and BFCP writers have stopped after their m= line, with
    // RTP adding minimal rtpmaps. Here only the mid may follow.
    if (description->port == 0)
    {
        // The BUNDLE group names every mid, so a disabled section still carries its own.
        if (m_session->bundle && description->mid[0] != '\0')
            m_out->literal("a=mid:").text(description->mid).eol();
        return;
    }
    // A zero hash means that no fingerprint was stored.
    if (writeFingerprint && description->fingerprintHash != 0)
        sdp_write_fingerprint(m_out, description->fingerprintHash, description->fingerprint);
    if (description->label[0] != '\0')
        m_out->literal("a=label:").text(description->label).eol();
    if (description->mid[0] != '\0')
        m_out->literal("a=mid:").text(description->mid).eol();
    if (description->msid[0] != '\0')
    {
        m_out->literal("a=msid:").text(description->msid);
        if (description->msidAppData[0] != '\0')
            m_out->character(' ').text(description->msidAppData);
        eol();
    }
}

void MediaDescriptionWriter::writeConnectionAddress(const MediaDescription* description)
{
    // A section without an address has no c= line rather than an unreadable one.
    if (!ipAddressIsValid(&description->connectionAddress))
        return;
    m_out->literal("c=");
    sdp_write_netinfo(m_out, &description->connectionAddress);
    eol();
}

// The cryptoscale line, when set, is written before the crypto lines. The count of crypto lines is
// clamped to MAX_CRYPTO_LINES.
void MediaDescriptionWriter::writeCryptoLines(const MediaDescription* description)
{
    if (description->cryptoscaleType != MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE)
        writeCryptoLine(&description->cryptoscaleLine, description->cryptoscaleType);
    for (uint32_t i = 0; i < description->numCryptoLines && i < MediaDescription::MAX_CRYPTO_LINES; ++i)
        writeCryptoLine(&description->cryptoLines[i], MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE);
}

void MediaDescriptionWriter::writeEncryption(const MediaDescription* description)
{
    static const char* const kWords[] = {nullptr, "optional", "required", "rejected"};
    // Only the values 1 to 3 have a word; any other value writes nothing.
    if (description->encryption >= 1 && description->encryption <= 3)
        m_out->literal("a=encryption:").text(kWords[description->encryption]).eol();
}

// Builds the profile from flags, so udpTls, secure and avpf give UDP/TLS/RTP/SAVPF. It then
// completes the m= line with the payload list, whose feedback totals drive the wildcard and
// per-codec rtcp-fb lines below.
void MediaDescriptionWriter::writeRtp(const MediaDescription* description)
{
    const MediaDescription::RtpProperties& rtp = description->rtpProperties;
    if (description->udpTls)
        m_out->literal("UDP/TLS/");
    if (description->secure)
        m_out->literal("RTP/SAVP");
    else
        m_out->literal("RTP/AVP");
    if (rtp.avpf)
        m_out->character('F');
    MediaPayloadListWriter payloads(m_out);
    description->enumerateMediaCodecs(&payloads);
    eol();
    if (description->port == 0)
    {
        MinimalMediaCodecWriter minimal(m_out);
        description->enumerateMediaCodecs(&minimal);
        return;
    }
    if (writeConnection)
        writeConnectionAddress(description);
    if (rtp.bandwidth != 0)
        m_out->literal("b=TIAS:").number(rtp.bandwidth).eol();
    writeCryptoLines(description);
    // rtcp-mux takes precedence over an explicit port. Otherwise a=rtcp is written only when the
    // port is not the media port plus one, computed in 16 bits so that media port 65535 expects 0.
    // Port 5000 with RTCP port 5001 writes nothing.
    if (rtp.rtcpMux)
        m_out->literal("a=rtcp-mux").eol();
    else if (rtp.rtcpPort != static_cast<uint16_t>(description->port + 1))
        m_out->literal("a=rtcp:").number(rtp.rtcpPort).eol();
    // Bit i of content selects kContent[i], and the words are joined by commas: content 9 (bits 0
    // and 3) gives a=content:slides,main.
    if (rtp.content != 0)
    {
        static const char* const kContent[] = {"slides", "speaker", "sl", "main", "alt"};
        m_out->literal("a=content:");
        bool first = true;
        for (uint32_t i = 0; i < 5; ++i)
        {
            if ((rtp.content & (1u << i)) == 0)
                continue;
            if (!first)
                m_out->character(',');
            m_out->text(kContent[i]);
            first = false;
        }
        eol();
    }
    m_out->literal("a=").text(directionSuffix(rtp.send, rtp.receive)).eol();
    for (uint32_t i = 0; i < rtp.numSpropSources && i < MediaDescription::MAX_SPROP_SOURCES; ++i)
        writeSpropSourceLine(&rtp.spropSources[i]);
    for (uint32_t i = 0; i < rtp.numSpropSimuls && i < MediaDescription::MAX_SPROP_SIMULS; ++i)
        writeSpropSimulLine(&rtp.spropSimuls[i]);
    const bool hasCodec = description->codecs != nullptr;
    // Wildcard feedback lines need at least one codec, since with none commonFeedback would still
    // be all ones and every kind would be written. The simplified form writes no wildcard lines,
    // and the per-codec writer then suppresses nothing.
    if (!m_params->simplifiedForm && hasCodec)
    {
        for (const FeedbackLine& line : kFeedbackLines)
        {
            if ((payloads.commonFeedback & line.bit) != 0)
                m_out->literal("a=rtcp-fb:* ").text(line.kind).eol();
        }
        if ((payloads.anyFeedback & MediaCodec::FEEDBACK_X_MESSAGE_DSH) != 0)
            m_out->literal("a=rtcp-fb:* x-message app send:dsh recv:dsh").eol();
        const uint32_t src = payloads.anyFeedback & MediaCodec::FEEDBACK_X_MESSAGE_SRC;
        const uint32_t pli = payloads.anyFeedback & MediaCodec::FEEDBACK_X_MESSAGE_X_PLI;
        // src and x-pli share one line listing whichever are present; with both, it reads
        // send:src,x-pli recv:src,x-pli.
        if (src != 0 || pli != 0)
        {
            const char* list = src != 0 && pli != 0 ? "src,x-pli" : (src != 0 ? "src" : "x-pli");
            m_out->literal("a=rtcp-fb:* x-message app send:").text(list).literal(" recv:").text(list).eol();
        }
    }
    if (rtp.rtcpRsize)
        m_out->literal("a=rtcp-rsize").eol();
    for (uint32_t i = 0; i < rtp.numHeaderExtensions && i < MediaDescription::MAX_HEADER_EXTENSIONS; ++i)
        writeExtension(&rtp.headerExtensions[i], description);
    writeIceData(description);
    writeEncryption(description);
    if (writeSetup)
        writeSetupLine(description->setup);
    // The range is written only when both ends are nonzero.
    if (rtp.ssrcRangeStart != 0 && rtp.ssrcRangeEnd != 0)
        m_out->literal("a=x-ssrc-range:").number(rtp.ssrcRangeStart).character('-').number(rtp.ssrcRangeEnd).eol();
    write_x_sourceid_Line(description);
    MediaCodecWriter codecs(m_out, m_params->simplifiedForm ? 0 : payloads.commonFeedback);
    description->enumerateMediaCodecs(&codecs);
    // Each SSRC gets up to three lines, in the order cname, msid and label, each only when its
    // text is non-empty.
    for (uint32_t i = 0; i < rtp.numSsrcs && i < MediaDescription::MAX_SSRCS; ++i)
    {
        const MediaDescription::SsrcData& ssrc = rtp.ssrcs[i];
        if (ssrc.cname[0] != '\0')
            m_out->literal("a=ssrc:").number(ssrc.ssrc).literal(" cname:").text(ssrc.cname).eol();
        if (ssrc.msid[0] != '\0')
        {
            m_out->literal("a=ssrc:").number(ssrc.ssrc).literal(" msid:").text(ssrc.msid);
            if (ssrc.msidAppData[0] != '\0')
                m_out->character(' ').text(ssrc.msidAppData);
            eol();
        }
        if (ssrc.label[0] != '\0')
            m_out->literal("a=ssrc:").number(ssrc.ssrc).literal(" label:").text(ssrc.label).eol();
    }
    if (rtp.keyframeInterval != 0)
        m_out->literal("a=X-orvel-keyframes:").number(rtp.keyframeInterval).eol();
}

// Message sections have the fixed format sip null. Bit i of acceptTypes selects kTypes[i],
// separated by spaces: 3 gives a=accept-types:text/plain multipart/alternative.
void MediaDescriptionWriter::writeMessage(const MediaDescription* description)
{
    m_out->literal("sip null").eol();
    const uint32_t types = description->messageProperties.acceptTypes;
    if (types == 0)
        return;
    static const char* const kTypes[] = {"text/plain", "multipart/alternative", "image/gif", "text/rtf", "text/html"};
    m_out->literal("a=accept-types:");
    bool first = true;
    for (uint32_t i = 0; i < 5; ++i)
    {
        if ((types & (1u << i)) == 0)
            continue;
        if (!first)
            m_out->character(' ');
        m_out->text(kTypes[i]);
        first = false;
    }
    eol();
}

// Application sharing always uses payload 127 with RTCP muxed on the media port, and it writes the
// request-control capability unconditionally. Unlike the other writers, it writes all its lines
// even when the port is 0. Role 1 is sharer and role 2 is viewer; other roles write no role line.
void MediaDescriptionWriter::writeApplicationSharing(const MediaDescription* description)
{
    const MediaDescription::ApplicationSharingProperties& sharing = description->applicationSharingProperties;
    if (description->secure)
        m_out->literal("TCP/RTP/SAVP 127").eol();
    else
        m_out->literal("TCP/RTP/AVP 127").eol();
    writeCryptoLines(description);
    writeIceData(description);
    writeEncryption(description);
    if (sharing.role == 1 || sharing.role == 2)
        m_out->literal("a=x-applicationsharing-role:").text(sharing.role == 1 ? "sharer" : "viewer").eol();
    if (sharing.appMediaType == 1)
        m_out->literal("a=x-applicationsharing-media-type:rdp").eol();
    if (sharing.sharingSessionId[0] != '\0')
        m_out->literal("a=x-applicationsharing-session-id:").text(sharing.sharingSessionId).eol();
    m_out->literal("a=x-capabilities:request-control=\"sendrecv\"").eol();
    writeSetupLine(description->setup);
    writeConnectionLine(description->connection);
    m_out->literal("a=rtcp:").number(description->port).eol();
    m_out->literal("a=rtcp-mux").eol();
    m_out->literal("a=rtpmap:127 x-data/90000").eol();
}

// The m= format list is the SCTP map ports. Each map's line names webrtc-datachannel for protocol
// 1 and unknown for any other value.
void MediaDescriptionWriter::writeDtlsSctp(const MediaDescription* description)
{
    const MediaDescription::DtlsSctpProperties& sctp = description->dtlsSctpProperties;
    m_out->literal("DTLS/SCTP");
    for (uint32_t i = 0; i < sctp.numSctpMaps && i < MediaDescription::MAX_SCTP_MAPS; ++i)
        m_out->character(' ').number(sctp.sctpMaps[i].port);
    eol();
    if (description->port == 0)
        return;
    writeSetupLine(description->setup);
    writeIceData(description);
    for (uint32_t i = 0; i < sctp.numSctpMaps && i < MediaDescription::MAX_SCTP_MAPS; ++i)
    {
        m_out->literal("a=sctpmap:").number(sctp.sctpMaps[i].port).character(' ');
        m_out->text(sctp.sctpMaps[i].protocol == 1 ? "webrtc-datachannel" : "unknown");
        m_out->character(' ').number(sctp.sctpMaps[i].streams).eol();
    }
}

// Maps with a type above 2 have no name and are skipped.
void MediaDescriptionWriter::writeIx(const MediaDescription* description)
{
    if (description->secure)
        m_out->literal("UDP/DTLS/UDT/IX *").eol();
    else
        m_out->literal("UDP/UDT/IX *").eol();
    if (description->port == 0)
        return;
    if (writeConnection)
        writeConnectionAddress(description);
    writeSetupLine(description->setup);
    writeIceData(description);
    static const char* const kNames[] = {"ping", "xccp", "genericmsg"};
    const MediaDescription::IxProperties& ix = description->ixProperties;
    for (uint32_t i = 0; i < ix.numIxMaps && i < MediaDescription::MAX_IX_MAPS; ++i)
    {
        if (ix.ixMaps[i].type > 2)
            continue;
        m_out->literal("a=ixmap:").number(ix.ixMaps[i].id).character(' ').text(kNames[ix.ixMaps[i].type]).eol();
    }
}

// The transport is TCP or UDP, with TLS/ added when secure: tcp and secure give TCP/TLS/BFCP *.
// setup and connection lines are written only for TCP, and the c= line is written here whatever
// writeConnection says.
void MediaDescriptionWriter::writeBfcp(const MediaDescription* description)
{
    const MediaDescription::BfcpProperties& bfcp = description->bfcpProperties;
    if (bfcp.tcp)
        m_out->literal("TCP/");
    else
        m_out->literal("UDP/");
    if (description->secure)
        m_out->literal("TLS/");
    m_out->literal("BFCP *").eol();
    if (description->port == 0)
        return;
    writeConnectionAddress(description);
    if (bfcp.tcp)
    {
        writeSetupLine(description->setup);
        writeConnectionLine(description->connection);
    }
    // Bits 0 to 2 of floorControl select kFloor, separated by spaces: 5 gives a=floorctrl:c-only
    // c-s.
    m_out->literal("a=floorctrl:");
    static const char* const kFloor[] = {"c-only", "s-only", "c-s"};
    bool first = true;
    for (uint32_t i = 0; i < 3; ++i)
    {
        if ((bfcp.floorControl & (1u << i)) == 0)
            continue;
        if (!first)
            m_out->character(' ');
        m_out->text(kFloor[i]);
        first = false;
    }
    if ((bfcp.floorControl & 7u) == 0)
        zq_printf("Todo: missing floorctrl\n");
    eol();
    if (bfcp.confId != 0)
        m_out->literal("a=confid:").number(bfcp.confId).eol();
    if (bfcp.userId != 0)
        m_out->literal("a=userid:").number(bfcp.userId).eol();
    // The floor id line always carries mstrm as well, even when mstrm is zero.
    if (bfcp.floorId != 0)
        m_out->literal("a=floorid:").number(bfcp.floorId).literal(" mstrm:").number(bfcp.mstrm).eol();
}

// Credentials come first, then candidates. Each RTP candidate is followed by every RTCP candidate
// with the same foundation that has not yet been written, and unmatched RTCP candidates come last.
// RTP foundations A, B with RTCP foundations B, C give A, B, B (RTCP), C (RTCP).
void MediaDescriptionWriter::writeIceData(const MediaDescription* description)
{
    if (writeIceUfrag && description->iceUfrag[0] != '\0')
        m_out->literal("a=ice-ufrag:").text(description->iceUfrag).eol();
    if (writeIcePwd && description->icePwd[0] != '\0')
        m_out->literal("a=ice-pwd:").text(description->icePwd).eol();
    const uint32_t numRtp = description->numCandidates < MediaDescription::MAX_CANDIDATES
                                ? description->numCandidates
                                : MediaDescription::MAX_CANDIDATES;
    const uint32_t numRtcp = description->numRtcpCandidates < MediaDescription::MAX_CANDIDATES
                                 ? description->numRtcpCandidates
                                 : MediaDescription::MAX_CANDIDATES;
    // Marks RTCP candidates already written so that none is written twice.
    bool written[MediaDescription::MAX_CANDIDATES] = {};
    for (uint32_t i = 0; i < numRtp; ++i)
    {
        const IceCandidate& candidate = description->candidates[i];
        writeCandidate(&candidate, false, m_params);
        for (uint32_t j = 0; j < numRtcp; ++j)
        {
            if (!written[j] && std::strcmp(description->rtcpCandidates[j].foundation, candidate.foundation) == 0)
            {
                writeCandidate(&description->rtcpCandidates[j], true, m_params);
                written[j] = true;
            }
        }
    }
    for (uint32_t j = 0; j < numRtcp; ++j)
        if (!written[j])
            writeCandidate(&description->rtcpCandidates[j], true, m_params);
    // Only a nonzero remote RTP port triggers the line; the RTCP address and port are then written
    // whatever they hold.
    if (description->remoteRtpPort != 0)
    {
        m_out->literal("a=remote-candidates:1 ").address(&description->remoteRtpAddress).character(' ');
        m_out->number(description->remoteRtpPort).literal(" 2 ").address(&description->remoteRtcpAddress);
        m_out->character(' ').number(description->remoteRtcpPort).eol();
    }
}

// Writes one a=candidate line, taking the transport word and any tcptype from transportWord.
void MediaDescriptionWriter::writeCandidate(const IceCandidate* candidate, bool rtcp,
                                            const SessionDescriptionWriterParams* params)
{
    const char* tcpType = nullptr;
    const char* transport = transportWord(candidate->transport, params->tcpTypeCandidates, &tcpType);
    if (transport == nullptr)
        return;
    // The simplified form writes no RTCP candidates, so every candidate it writes is component 1.
    if (params->simplifiedForm && rtcp)
        return;
    // A candidate needs an address: one kept only as a name (".local") or
    // hidden by the caller is left out rather than written unreadable.
    if (params->hideCandidateAddresses || !ipAddressIsValid(&candidate->address) ||
        candidate->type > IceCandidate::CANDIDATE_TYPE_RELAY)
        return;
    const uint32_t component = rtcp && !params->simplifiedForm ? 2 : 1;
    m_out->literal("a=candidate:").text(candidate->foundation).character(' ').number(component).character(' ');
    // The case flag passed to textInCase is true only when the session is not bundled and the form
    // is not simplified.
    m_out->textInCase(transport, !(m_session->bundle || params->simplifiedForm));
    m_out->character(' ').number(candidate->priority).character(' ').address(&candidate->address).character(' ');
    m_out->number(candidate->port).literal(" typ ");
    m_out->text(kCandidateTypes[candidate->type]);
    if (tcpType != nullptr)
        m_out->literal(" tcptype ").text(tcpType);
    // A related address known only by name is left out with its port.
    if (candidate->relatedPort != 0 && ipAddressIsValid(&candidate->relatedAddress))
    {
        m_out->literal(" raddr ").address(&candidate->relatedAddress).literal(" rport ").number(
            candidate->relatedPort);
    }
    if (candidate->hasGeneration && !params->omitCandidateGeneration)
        m_out->literal(" generation ").number(candidate->generation);
    eol();
}

// An unknown extension type writes no line. The direction is appended only when it differs from
// the section's own, so a sendonly extension in a sendrecv section gives a=extmap:3/sendonly
// <uri>.
void MediaDescriptionWriter::writeExtension(const MediaDescription::HeaderExtensionLine* line,
                                            const MediaDescription* description)
{
    const char* uri = sdp_header_extension_uri(line->type);
    if (uri == nullptr)
        return;
    m_out->literal("a=extmap:").number(line->id);
    const MediaDescription::RtpProperties& rtp = description->rtpProperties;
    if (line->send != rtp.send || line->receive != rtp.receive)
        m_out->character('/').text(directionSuffix(line->send, line->receive));
    m_out->character(' ').text(uri).eol();
}

// A role that sdp_setup_name cannot name writes no line.
void MediaDescriptionWriter::writeSetupLine(MediaDescription::SETUP setup)
{
    const char* name = sdp_setup_name(setup);
    if (name == nullptr)
        return;
    m_out->literal("a=setup:").text(name).eol();
}

// Any value other than CONNECTION_NEW or CONNECTION_EXISTING writes nothing.
void MediaDescriptionWriter::writeConnectionLine(MediaDescription::CONNECTION connection)
{
    if (connection == MediaDescription::CONNECTION_NEW)
        m_out->literal("a=connection:new").eol();
    else if (connection == MediaDescription::CONNECTION_EXISTING)
        m_out->literal("a=connection:existing").eol();
}

// The last argument is true unless the simplified form is in use. On failure, a message goes out
// through zq_printf and no line end is written.
void MediaDescriptionWriter::writeCryptoLine(const MediaDescription::CryptoLine* line,
                                             MediaDescription::SSRTP_CRYPTOSCALE_TYPE kind)
{
    if (!sdes_crypto_write(m_out->writer(), line, kind, !m_params->simplifiedForm))
    {
        zq_printf("Trying to write out null crypto suite line\n");
        return;
    }
    eol();
}

// Fields after the source id are joined, the first by a space and the rest by ';'. Source 7 with
// csi 3 and count 2 gives a=sprop-source:7 csi=3;count=2.
void MediaDescriptionWriter::writeSpropSourceLine(const MediaDescription::SpropSourceLine* line)
{
    m_out->literal("a=sprop-source:").number(line->sourceId);
    char separator = ' ';
    if (line->hasCsi)
    {
        m_out->character(separator).literal("csi=").number(line->csi);
        separator = ';';
    }
    if (line->count != 0)
    {
        m_out->character(separator).literal("count=").number(line->count);
        separator = ';';
    }
    if (line->numPolicies != 0)
    {
        static const char* const kPolicies[] = {"as:", "al:", "rs:", "cs:", "mc:"};
        m_out->character(separator).literal("policies=");
        for (uint32_t i = 0; i < line->numPolicies && i < MediaDescription::SpropSourceLine::MAX_POLICIES; ++i)
        {
            // A policy type above 4 is written with the as: prefix of type 0. Policies {1, 10} and
            // {3, 2} give policies=al:10,cs:2.
            uint32_t type = line->policies[i].type < 5 ? line->policies[i].type : 0;
            if (i != 0)
                m_out->character(',');
            m_out->text(kPolicies[type]).number(line->policies[i].value);
        }
    }
    eol();
}

void MediaDescriptionWriter::writeSpropSimulLine(const MediaDescription::SpropSimulLine* line)
{
    m_out->literal("a=sprop-simul:").number(line->first).character(' ').number(line->second).literal(" *").eol();
}

// Written only when the source id text is non-empty.
void MediaDescriptionWriter::write_x_sourceid_Line(const MediaDescription* description)
{
    if (description->rtpProperties.sourceId[0] == '\0')
        return;
    m_out->literal("a=x-sourceid:").text(description->rtpProperties.sourceId).eol();
}
