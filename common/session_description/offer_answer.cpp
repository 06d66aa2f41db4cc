// Offer/answer: the local capabilities are turned into the answer to a
// remote offer in place, one answered m= line per offered line in the
// offer's order; and the renumbering of local payload types to agree with a
// remote description.

#include "common/session_description/media_codec_internal.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_printf.h"

#include <cstring>

namespace
{
// Same rule as lookupMediaCodec(const MediaCodec*): codec and clock rate must agree, then a known
// codec family may refuse the pair, with local passed first.
bool codecsMatch(const MediaCodec* local, const MediaCodec* remote)
{
    if (local->codec != remote->codec || local->clockRate != remote->clockRate)
        return false;
    MediaCodecInternal* family = MediaCodecInternal::getCodec(local->codec);
    return family == nullptr || family->matchesForOfferAnswer(local, remote);
}

// Searches in the remote's order, so of two matching remote codecs the earlier, preferred one
// wins.
const MediaCodec* findMatchingCodec(const MediaDescription* remote, const MediaCodec* local)
{
    for (const MediaCodec* codec = remote->codecs; codec != nullptr; codec = codec->next)
        if (codecsMatch(local, codec))
            return codec;
    return nullptr;
}

// MKI values count only when present: two lines with mkiLength 0 match whatever mki holds, while
// lengths 4 and 0 never match.
bool sameMki(const MediaDescription::CryptoLine& a, const MediaDescription::CryptoLine& b)
{
    return a.mkiLength == b.mkiLength && (a.mkiLength == 0 || a.mki == b.mki);
}

void answerCryptoLines(MediaDescription* local, const MediaDescription* offer)
{
    // An offer without crypto lines drops every local one; secure survives only if the offer still
    // has a DTLS fingerprint.
    if (offer->numCryptoLines == 0)
    {
        local->numCryptoLines = 0;
        if (offer->fingerprintHash == 0)
            local->secure = false;
        return;
    }
    bool taken[MediaDescription::MAX_CRYPTO_LINES] = {};
    const uint32_t numLocal =
        local->numCryptoLines < MediaDescription::MAX_CRYPTO_LINES ? local->numCryptoLines : MediaDescription::MAX_CRYPTO_LINES;
    for (uint32_t o = 0; o < offer->numCryptoLines && o < MediaDescription::MAX_CRYPTO_LINES; ++o)
    {
        const MediaDescription::CryptoLine& offered = offer->cryptoLines[o];
        for (uint32_t l = 0; l < numLocal; ++l)
        {
            MediaDescription::CryptoLine& line = local->cryptoLines[l];
            if (taken[l] || !sameMki(line, offered) || line.profile != offered.profile)
                continue;
            taken[l] = true;
            // The answer carries the offer's tag and unencrypted flags but keeps its own key.
            line.tag = offered.tag;
            line.unencryptedSrtp = offered.unencryptedSrtp;
            line.unencryptedSrtcp = offered.unencryptedSrtcp;
            break;
        }
    }
    // Taken lines move to the front in local order, not offer order, so the example above stays
    // [SHA1_32, SHA1_80]; untaken ones are dropped.
    uint8_t kept = 0;
    for (uint32_t l = 0; l < numLocal; ++l)
    {
        if (!taken[l])
            continue;
        if (kept != l)
            local->cryptoLines[kept] = local->cryptoLines[l];
        ++kept;
    }
    // Keys of dropped lines are not left behind in the record.
    for (uint32_t l = kept; l < MediaDescription::MAX_CRYPTO_LINES; ++l)
        MediaDescription::initCryptoLine(&local->cryptoLines[l]);
    local->numCryptoLines = kept;
}

void answerCryptoscale(MediaDescription* local, const MediaDescription* offer)
{
    // No local cryptoscale leaves expected at NONE, which clears the line below.
    MediaDescription::SSRTP_CRYPTOSCALE_TYPE expected = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
    if (local->cryptoscaleType == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER)
        expected = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT;
    else if (local->cryptoscaleType == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT)
        expected = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER;
    const MediaDescription::CryptoLine& offered = offer->cryptoscaleLine;
    // Any mismatch clears the local cryptoscale line together with its key.
    if (expected == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE || offer->cryptoscaleType != expected ||
        !sameMki(local->cryptoscaleLine, offered) || local->cryptoscaleLine.profile != offered.profile)
    {
        local->cryptoscaleType = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
        MediaDescription::initCryptoLine(&local->cryptoscaleLine);
        return;
    }
    local->cryptoscaleLine.tag = offered.tag;
    local->cryptoscaleLine.unencryptedSrtp = offered.unencryptedSrtp;
    local->cryptoscaleLine.unencryptedSrtcp = offered.unencryptedSrtcp;
}

// Drops local codecs the offer lacks; the rest take the offer's numbers.
class AnswerCodecVisitor : public ModifyingMediaCodecVisitor
{
public:
    // Each visit returning true makes enumerateMediaCodecs unlink and free that codec.
    explicit AnswerCodecVisitor(const MediaDescription* offer) : m_offer(offer) {}
    bool visit(MediaCodec* codec) override
    {
        const MediaCodec* offered = findMatchingCodec(m_offer, codec);
        if (offered == nullptr)
            return true;
        // The answer uses the offerer's payload number; feedback keeps only bits both sides have,
        // so 0b0110 locally and 0b0011 offered give 0b0010.
        codec->payloadType = offered->payloadType;
        codec->feedback &= offered->feedback;
        // Family-specific parameter changes run after the common fields are set.
        MediaCodecInternal* family = MediaCodecInternal::getCodec(codec->codec);
        if (family != nullptr)
            family->modifyToAnswerOffer(codec, offered);
        return false;
    }

private:
    const MediaDescription* m_offer;
};

void answerRtp(MediaDescription* local, const MediaDescription* offer, bool modifyCodecs)
{
    MediaDescription::RtpProperties& rtp = local->rtpProperties;
    const MediaDescription::RtpProperties& offered = offer->rtpProperties;
    if (modifyCodecs)
    {
        AnswerCodecVisitor visitor(offer);
        // Removes local codecs with no match in the offer; with modifyCodecs false the list and
        // its numbers are left as they are.
        local->enumerateMediaCodecs(&visitor);
    }
    // A line already at port 0 whose codec list is empty gets a copy of the offer's first codec,
    // so it still has a format to list.
    if (local->port == 0 && local->codecs == nullptr && offer->codecs != nullptr)
        local->addMediaCodec(offer->codecs->clone());
    rtp.avpf = offered.avpf;
    rtp.rtcpRsize = rtp.rtcpRsize && offered.rtcpRsize;
    // If the offer only sends (send true, receive false), local send is cleared and local receive
    // kept, so the answer only receives.
    if (!offered.send)
        rtp.receive = false;
    if (!offered.receive)
        rtp.send = false;
    rtp.keyframeInterval = offered.keyframeInterval;

    // Local extensions whose type the offer lists are kept in local order with the offer's id:
    // local [audio level id 1, abs-send-time id 3] and offer [abs-send-time id 5] give
    // [abs-send-time id 5] and a count of 1.
    uint8_t kept = 0;
    const uint32_t numLocal = rtp.numHeaderExtensions < MediaDescription::MAX_HEADER_EXTENSIONS
                                  ? rtp.numHeaderExtensions
                                  : MediaDescription::MAX_HEADER_EXTENSIONS;
    const uint32_t numOffered = offered.numHeaderExtensions < MediaDescription::MAX_HEADER_EXTENSIONS
                                    ? offered.numHeaderExtensions
                                    : MediaDescription::MAX_HEADER_EXTENSIONS;
    for (uint32_t l = 0; l < numLocal; ++l)
    {
        // The line is copied out first; kept never passes l, so compaction only writes slots
        // already read.
        MediaDescription::HeaderExtensionLine line = rtp.headerExtensions[l];
        bool found = false;
        for (uint32_t o = 0; o < numOffered; ++o)
        {
            if (offered.headerExtensions[o].type == line.type)
            {
                line.id = offered.headerExtensions[o].id;
                found = true;
                break;
            }
        }
        if (found)
            rtp.headerExtensions[kept++] = line;
    }
    rtp.numHeaderExtensions = kept;
}

void answerBfcp(MediaDescription* local, const MediaDescription* offer)
{
    using Bfcp = MediaDescription::BfcpProperties;
    Bfcp& bfcp = local->bfcpProperties;
    const Bfcp& offered = offer->bfcpProperties;
    // A transport mismatch rejects the line without looking at floor control.
    if (bfcp.tcp != offered.tcp)
    {
        local->port = 0;
        return;
    }
    // Tests run in order and the first fit wins: with the offer at C_S (4) and local at
    // C_ONLY|S_ONLY (3), the first two tests fail on the offer's bits and the third gives S_ONLY.
    const uint32_t theirs = offered.floorControl;
    const uint32_t ours = bfcp.floorControl;
    if ((theirs & Bfcp::FLOOR_CONTROL_C_ONLY) != 0 && (ours & Bfcp::FLOOR_CONTROL_S_ONLY) != 0)
        bfcp.floorControl = Bfcp::FLOOR_CONTROL_S_ONLY;
    else if ((theirs & Bfcp::FLOOR_CONTROL_S_ONLY) != 0 && (ours & Bfcp::FLOOR_CONTROL_C_ONLY) != 0)
        bfcp.floorControl = Bfcp::FLOOR_CONTROL_C_ONLY;
    else if ((theirs & Bfcp::FLOOR_CONTROL_C_S) != 0 && (ours & Bfcp::FLOOR_CONTROL_S_ONLY) != 0)
        bfcp.floorControl = Bfcp::FLOOR_CONTROL_S_ONLY;
    else if ((theirs & Bfcp::FLOOR_CONTROL_C_S) != 0 && (ours & Bfcp::FLOOR_CONTROL_C_S) != 0)
        bfcp.floorControl = Bfcp::FLOOR_CONTROL_C_S;
    else if ((theirs & Bfcp::FLOOR_CONTROL_C_S) != 0 && (ours & Bfcp::FLOOR_CONTROL_C_ONLY) != 0)
        bfcp.floorControl = Bfcp::FLOOR_CONTROL_C_ONLY;
    else
    {
        // No pairing fits: the line is rejected.
        bfcp.floorControl = 0;
        local->port = 0;
        return;
    }
    // Setup roles matter only for BFCP over TCP.
    if (!bfcp.tcp)
        return;
    const MediaDescription::SETUP theirRole = offer->setup;
    // Equal roles: two actpass sides make the answer passive, and any other equal pair rejects the
    // line.
    if (theirRole == local->setup)
    {
        if (theirRole == MediaDescription::SETUP_ACTPASS)
            local->setup = MediaDescription::SETUP_PASSIVE;
        else
            local->port = 0;
    }
    else if (theirRole == MediaDescription::SETUP_PASSIVE)
    {
        // Answering a passive offer as active also sets port 9.
        local->setup = MediaDescription::SETUP_ACTIVE;
        local->port = 9;
    }
    else if (theirRole == MediaDescription::SETUP_ACTIVE)
    {
        local->setup = MediaDescription::SETUP_PASSIVE;
    }
    else if (local->setup == MediaDescription::SETUP_ACTIVE)
    {
        // An actpass, none or holdconn offer that differs from a local active role keeps that role
        // and sets port 9.
        local->port = 9;
    }
}

// DTLS/SCTP and IX share the role rules; IX leaves an offered none or holdconn alone.
void answerSetupRole(MediaDescription* local, const MediaDescription* offer)
{
    // Unlike answerBfcp, two actpass sides resolve to active here, and the port changes only to
    // reject equal fixed roles; an offered none or holdconn that differs from local leaves the
    // local role alone.
    const MediaDescription::SETUP theirRole = offer->setup;
    if (theirRole == local->setup)
    {
        if (theirRole == MediaDescription::SETUP_ACTPASS)
            local->setup = MediaDescription::SETUP_ACTIVE;
        else
            local->port = 0;
    }
    else if (theirRole == MediaDescription::SETUP_PASSIVE)
    {
        local->setup = MediaDescription::SETUP_ACTIVE;
    }
    else if (theirRole == MediaDescription::SETUP_ACTIVE)
    {
        local->setup = MediaDescription::SETUP_PASSIVE;
    }
}
}  // namespace

void MediaDescription::answerOffer(const MediaDescription* offer, bool modifyCodecs)
{
    // A rejected offered line stays rejected in the answer.
    if (offer->port == 0)
        port = 0;
    // The whole buffer is copied, so the answer repeats the offer's mid.
    std::memcpy(mid, offer->mid, sizeof(mid));
    secure = offer->secure;
    // Crypto is answered before the protocol step, which may still change setup and port.
    answerCryptoLines(this, offer);
    answerCryptoscale(this, offer);
    // Without an offered fingerprint the local fingerprint is dropped too.
    if (offer->fingerprintHash == 0)
        fingerprintHash = 0;
    // Dispatch is on the local protocol; answerOfferInternal pairs only lines whose protocols are
    // equal.
    switch (protocol)
    {
    case MEDIA_DESCRIPTION_PROTOCOL_RTP:
        answerRtp(this, offer, modifyCodecs);
        break;
    case MEDIA_DESCRIPTION_PROTOCOL_BFCP:
        answerBfcp(this, offer);
        break;
    case MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP:
        answerSetupRole(this, offer);
        break;
    case MEDIA_DESCRIPTION_PROTOCOL_IX:
        if (offer->setup != SETUP_NONE && offer->setup != SETUP_HOLDCONN)
            answerSetupRole(this, offer);
        break;
    default:
        break;
    }
}

void SessionDescription::answerOffer(const SessionDescription* offer)
{
    answerOfferInternal(offer, true);
}

// Same as answerOffer, except that codec lists and payload numbers stay as configured.
void SessionDescription::answerOfferWithoutModifyingCodecs(const SessionDescription* offer)
{
    answerOfferInternal(offer, false);
}

void SessionDescription::answerOfferInternal(const SessionDescription* offer, bool modifyCodecs)
{
    std::memcpy(msAcceptedContentId, offer->msAcceptedContentId, sizeof(msAcceptedContentId));
    // The local lines become a pool, and the answer list is rebuilt from it in the offer's order,
    // so each offered line gets exactly one answered line.
    MediaDescription* pool = mediaDescriptions;
    mediaDescriptions = nullptr;

    for (const MediaDescription* offered = offer->mediaDescriptions; offered != nullptr; offered = offered->next)
    {
        MediaDescription** link = &pool;
        // Takes the first pooled line with the same media type and protocol: pool [video RTP,
        // audio RTP] and offer [audio RTP, video RTP] give the answer [audio, video].
        while (*link != nullptr &&
               ((*link)->mediaType != offered->mediaType || (*link)->protocol != offered->protocol))
            link = &(*link)->next;
        MediaDescription* local = *link;
        if (local != nullptr)
        {
            local->answerOffer(offered, modifyCodecs);
            // An RTP line left without codecs is not used; it stays in the pool, already changed
            // by answerOffer, where a later offered line of the same kind may take it, and a
            // rejected line stands in.
            if (local->protocol != MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP || local->codecs != nullptr)
            {
                *link = local->next;
                addMediaDescription(local);
                continue;
            }
        }
        MediaDescription* rejected = offered->clone(true);
        rejected->numCryptoLines = 0;
        rejected->fingerprintHash = 0;
        rejected->port = 0;
        rejected->numCandidates = 0;
        rejected->numRtcpCandidates = 0;
        addMediaDescription(rejected);
    }

    // Local lines no offered line took are freed rather than kept in the answer.
    while (pool != nullptr)
    {
        MediaDescription* unused = pool;
        pool = unused->next;
        MediaDescription::free(unused);
    }
}

void MediaDescription::matchPayloadTypes(const MediaDescription* other)
{
    // used marks the dynamic numbers 96 to 127 the other side already has (index = number - 96),
    // so a renumbered local codec never takes one of them.
    bool used[32] = {};
    for (const MediaCodec* codec = other->codecs; codec != nullptr; codec = codec->next)
        if (codec->payloadType >= 96 && codec->payloadType <= 127)
            used[codec->payloadType - 96] = true;

    for (MediaCodec* codec = codecs; codec != nullptr; codec = codec->next)
    {
        // A codec matching one in other simply takes its number.
        const MediaCodec* match = findMatchingCodec(other, codec);
        if (match != nullptr)
        {
            codec->payloadType = match->payloadType;
            continue;
        }
        const uint8_t payloadType = codec->payloadType;
        // Static numbers up to 95 stay as they are.
        if (payloadType <= 95)
            continue;
        // Numbers above 127 are not valid RTP payload types: they are renumbered like a taken one.
        if (payloadType <= 127 && !used[payloadType - 96])
        {
            // A dynamic number still free is kept and claimed so later local codecs skip it.
            used[payloadType - 96] = true;
            continue;
        }
        // Otherwise the lowest free dynamic number is taken: with the remote on 96 and 97 and
        // unmatched local codecs on 96 then 100, the first becomes 98 and the second keeps 100.
        uint32_t free = 0;
        while (free < 32 && used[free])
            ++free;
        // With all 32 taken, the codec keeps its old number and a message is printed.
        if (free == 32)
        {
            zq_printf("Run out of dynamic payload types\n");
            continue;
        }
        used[free] = true;
        codec->payloadType = static_cast<uint8_t>(96 + free);
    }
}

void SessionDescription::matchPayloadTypes(const SessionDescription* other)
{
    // Pairs the n-th local audio or video line with the n-th remote RTP line of the same type;
    // local lines count whatever their protocol. With local [audio, video, audio] and remote
    // [audio RTP, audio RTP], the second local audio takes numbers from the second remote audio,
    // and the video line finds no partner and is left alone.
    uint32_t audioIndex = 0;
    uint32_t videoIndex = 0;
    for (MediaDescription* local = mediaDescriptions; local != nullptr; local = local->next)
    {
        if (local->mediaType != MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO &&
            local->mediaType != MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO)
            continue;
        uint32_t wanted = local->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO ? audioIndex++ : videoIndex++;
        uint32_t seen = 0;
        for (const MediaDescription* remote = other->mediaDescriptions; remote != nullptr; remote = remote->next)
        {
            if (remote->mediaType != local->mediaType ||
                remote->protocol != MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
                continue;
            if (seen++ == wanted)
            {
                local->matchPayloadTypes(remote);
                break;
            }
        }
    }
}
