/*
 * Compares two session description models field by field and reports each mismatch as one text
 * line, so an empty result means they agree. `modelDifferences` checks session fields, then pairs
 * media sections by position and hands each one to a `Differ`. For RTP sections the `Differ` goes
 * on to the RTP properties and the codecs. `Differ` keeps its report in `out` and prefixes each
 * line with `where`. The nested helpers extend `where` for one element and then restore it.
 * `rtcpInWrittenOrder` gives both sides the same order of RTCP candidates before they are
 * compared.
 */
#include "protocols/sdp/tests/sdp_test_support.h"

#include "common/ip_address/ip_address.h"
#include "common/session_description/tests/fmtp_text.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace
{
// Each helper appends at most one line per field. `where` names the media section and element, for
// example "m[1].codec[0].", and the field name follows it.
struct Differ
{
    std::ostringstream out;
    std::string where;

    // Needs only `operator==`, so any comparable type fits; no values are printed, since T need
    // not be streamable.
    template <typename T>
    void check(const char* field, const T& a, const T& b)
    {
        if (!(a == b))
            out << where << field << " differs\n";
    }
    // `strcmp` needs both arguments to be non-null, NUL-terminated strings.
    void text(const char* field, const char* a, const char* b)
    {
        if (std::strcmp(a, b) != 0)
            out << where << field << " differs: '" << a << "' vs '" << b << "'\n";
    }
    void address(const char* field, const IpAddress& a, const IpAddress& b)
    {
        if (!ipAddressesEqual(&a, &b))
            out << where << field << " differs: " << ipAddressToStdString(a) << " vs " << ipAddressToStdString(b)
                << "\n";
    }
    // Compares raw bytes and prints no values, so only the field name shows which one differed.
    void bytes(const char* field, const void* a, const void* b, size_t size)
    {
        if (std::memcmp(a, b, size) != 0)
            out << where << field << " differs\n";
    }
    void candidate(const std::string& name, const IceCandidate& a, const IceCandidate& b)
    {
        // Saves `where` so that lines read "m[0].candidate[2].port differs", then restores it for
        // the caller's next field.
        std::string saved = where;
        where += name + ".";
        text("foundation", a.foundation, b.foundation);
        check("priority", a.priority, b.priority);
        check("type", a.type, b.type);
        check("transport", a.transport, b.transport);
        address("address", a.address, b.address);
        check("port", a.port, b.port);
        // The related address is compared only when either side has a related port. When both
        // ports are 0, as for a host candidate, it is skipped.
        if (a.relatedPort != 0 || b.relatedPort != 0)
            address("relatedAddress", a.relatedAddress, b.relatedAddress);
        check("relatedPort", a.relatedPort, b.relatedPort);
        check("hasGeneration", a.hasGeneration, b.hasGeneration);
        // Generation is compared only when `a` has one. If only `b` has one, the `hasGeneration`
        // check above has already reported it.
        if (a.hasGeneration)
            check("generation", a.generation, b.generation);
        where = saved;
    }
    void crypto(const std::string& name, const MediaDescription::CryptoLine& a, const MediaDescription::CryptoLine& b)
    {
        std::string saved = where;
        where += name + ".";
        check("tag", a.tag, b.tag);
        check("profile", a.profile, b.profile);
        // The key length comes from `a` alone; a length mismatch shows up as a byte difference or
        // as a differing profile.
        bytes("keySalt", a.keySalt, b.keySalt, a.getKeySaltLength());
        check("lifetime", a.lifetime, b.lifetime);
        check("mkiLength", a.mkiLength, b.mkiLength);
        check("mki", a.mki, b.mki);
        check("unencryptedSrtp", a.unencryptedSrtp, b.unencryptedSrtp);
        check("unencryptedSrtcp", a.unencryptedSrtcp, b.unencryptedSrtcp);
        where = saved;
    }
    void codec(const std::string& name, const MediaCodec* a, const MediaCodec* b)
    {
        std::string saved = where;
        where += name + ".";
        check("payloadType", a->payloadType, b->payloadType);
        check("codec", a->codec, b->codec);
        check("clockRate", a->clockRate, b->clockRate);
        check("channels", a->channels, b->channels);
        // Parameters are compared as their rendered fmtp text. Two codecs agree when they would
        // write the same a=fmtp parameters, even if their stored fields differ.
        check("fmtp", codecParameters(a), codecParameters(b));
        check("keptRtpmap", a->keptRtpmap, b->keptRtpmap);
        check("keptFmtp", a->keptFmtp, b->keptFmtp);
        check("feedback", a->feedback, b->feedback);
        check("numXCaps", a->numXCaps, b->numXCaps);
        // Bounded by both counts and by `MAX_XCAPS`. A count mismatch is reported once by
        // `numXCaps`, and entries past the shorter count are not compared.
        for (uint32_t i = 0; i < a->numXCaps && i < b->numXCaps && i < MediaCodec::MAX_XCAPS; ++i)
        {
            check("xcaps.value1", a->xCaps[i].value1, b->xCaps[i].value1);
            check("xcaps.value2", a->xCaps[i].value2, b->xCaps[i].value2);
            check("xcaps.value3", a->xCaps[i].value3, b->xCaps[i].value3);
            check("xcaps.rate", a->xCaps[i].rate, b->xCaps[i].rate);
        }
        where = saved;
    }
    void rtp(const MediaDescription* a, const MediaDescription* b)
    {
        const auto& x = a->rtpProperties;
        const auto& y = b->rtpProperties;
        check("avpf", x.avpf, y.avpf);
        check("rtcpRsize", x.rtcpRsize, y.rtcpRsize);
        check("send", x.send, y.send);
        check("receive", x.receive, y.receive);
        check("bandwidth", x.bandwidth, y.bandwidth);
        check("rtcpMux", x.rtcpMux, y.rtcpMux);
        check("rtcpPort", x.rtcpPort, y.rtcpPort);
        check("content", x.content, y.content);
        check("numSsrcs", x.numSsrcs, y.numSsrcs);
        // Pairs SSRC entries up to the shorter count; a differing count has already been reported
        // by `numSsrcs`.
        for (uint32_t i = 0; i < x.numSsrcs && i < y.numSsrcs; ++i)
        {
            check("ssrc", x.ssrcs[i].ssrc, y.ssrcs[i].ssrc);
            text("ssrc.cname", x.ssrcs[i].cname, y.ssrcs[i].cname);
            text("ssrc.msid", x.ssrcs[i].msid, y.ssrcs[i].msid);
            text("ssrc.msidAppData", x.ssrcs[i].msidAppData, y.ssrcs[i].msidAppData);
            text("ssrc.label", x.ssrcs[i].label, y.ssrcs[i].label);
        }
        // Entries whose type is 0 are dropped from both sides before the compare. For example, [0,
        // X] against [X] becomes [X] against [X] and agrees, although the stored counts were 2 and
        // 1.
        std::vector<MediaDescription::HeaderExtensionLine> ex;
        std::vector<MediaDescription::HeaderExtensionLine> ey;
        for (uint32_t i = 0; i < x.numHeaderExtensions; ++i)
            if (x.headerExtensions[i].type != 0)
                ex.push_back(x.headerExtensions[i]);
        for (uint32_t i = 0; i < y.numHeaderExtensions; ++i)
            if (y.headerExtensions[i].type != 0)
                ey.push_back(y.headerExtensions[i]);
        check("numHeaderExtensions", ex.size(), ey.size());
        for (size_t i = 0; i < ex.size() && i < ey.size(); ++i)
        {
            check("extmap.id", ex[i].id, ey[i].id);
            check("extmap.type", ex[i].type, ey[i].type);
            check("extmap.send", ex[i].send, ey[i].send);
            check("extmap.receive", ex[i].receive, ey[i].receive);
        }
        check("ssrcRangeStart", x.ssrcRangeStart, y.ssrcRangeStart);
        check("ssrcRangeEnd", x.ssrcRangeEnd, y.ssrcRangeEnd);
        text("sourceId", x.sourceId, y.sourceId);
        check("numSpropSources", x.numSpropSources, y.numSpropSources);
        for (uint32_t i = 0; i < x.numSpropSources && i < y.numSpropSources; ++i)
        {
            check("sprop.sourceId", x.spropSources[i].sourceId, y.spropSources[i].sourceId);
            check("sprop.hasCsi", x.spropSources[i].hasCsi, y.spropSources[i].hasCsi);
            check("sprop.count", x.spropSources[i].count, y.spropSources[i].count);
            check("sprop.numPolicies", x.spropSources[i].numPolicies, y.spropSources[i].numPolicies);
        }
        check("numSpropSimuls", x.numSpropSimuls, y.numSpropSimuls);
        check("keyframeInterval", x.keyframeInterval, y.keyframeInterval);
        // Codecs are compared in list order. The loop below stops at the end of the shorter list,
        // and `numCodecs` reports a length difference.
        check("numCodecs", codecCount(a), codecCount(b));
        const MediaCodec* ca = a->codecs;
        const MediaCodec* cb = b->codecs;
        for (unsigned i = 0; ca != nullptr && cb != nullptr; ++i, ca = ca->next, cb = cb->next)
            codec("codec[" + std::to_string(i) + "]", ca, cb);
    }
};
// RTCP candidates in the order the writer puts them: after the RTP candidate
// of the same foundation, the others at the end.
std::vector<const IceCandidate*> rtcpInWrittenOrder(const MediaDescription* media)
{
    std::vector<const IceCandidate*> order;
    // Clamped to `MAX_CANDIDATES`, so a count above the array size cannot index past it.
    const uint32_t numRtcp = std::min(media->numRtcpCandidates, MediaDescription::MAX_CANDIDATES);
    std::vector<bool> taken(numRtcp, false);
    // For each RTP candidate in turn, this collects every untaken RTCP candidate with the same
    // foundation. It does not stop at the first match. Example: RTP [f1, f2] and RTCP [f2, f3, f1]
    // give [f1, f2, f3].
    for (uint32_t i = 0; i < media->numCandidates && i < MediaDescription::MAX_CANDIDATES; ++i)
    {
        for (uint32_t j = 0; j < numRtcp; ++j)
        {
            if (!taken[j] && std::strcmp(media->rtcpCandidates[j].foundation, media->candidates[i].foundation) == 0)
            {
                order.push_back(&media->rtcpCandidates[j]);
                taken[j] = true;
            }
        }
    }
    // RTCP candidates whose foundation matches no RTP candidate keep their own relative order at
    // the end.
    for (uint32_t j = 0; j < numRtcp; ++j)
        if (!taken[j])
            order.push_back(&media->rtcpCandidates[j]);
    return order;
}
}  // namespace

std::string codecParameters(const MediaCodec* codec)
{
    // Delegates to `fmtpOf`, so the codec comparison shares its rendering with the fmtp tests.
    return fmtpOf(codec);
}

std::string modelDifferences(const SessionDescription* a, const SessionDescription* b)
{
    // Session-level fields come first, with an empty `where`, so their lines carry no section
    // prefix.
    Differ d;
    d.text("originUserName", a->originUserName, b->originUserName);
    d.check("sessionId", a->sessionId, b->sessionId);
    d.check("sessionVersion", a->sessionVersion, b->sessionVersion);
    d.address("originAddress", a->originAddress, b->originAddress);
    d.text("sessionName", a->sessionName, b->sessionName);
    d.check("bandwidth", a->bandwidth, b->bandwidth);
    d.check("iceLite", a->iceLite, b->iceLite);
    d.check("bundle", a->bundle, b->bundle);
    d.check("tulnRate", a->tulnRate, b->tulnRate);
    d.check("tulnVersions", a->tulnVersions, b->tulnVersions);
    d.check("multistreamOnly", a->multistreamOnly, b->multistreamOnly);
    d.check("numMedia", mediaCount(a), mediaCount(b));
    const MediaDescription* x = a->mediaDescriptions;
    const MediaDescription* y = b->mediaDescriptions;
    // Sections are paired by position until either list ends; `numMedia` above reports a differing
    // count.
    for (unsigned i = 0; x != nullptr && y != nullptr; ++i, x = x->next, y = y->next)
    {
        // Assigned fresh for each section rather than restored, so every section's lines start
        // with its own index.
        d.where = "m[" + std::to_string(i) + "].";
        d.check("mediaType", x->mediaType, y->mediaType);
        d.check("protocol", x->protocol, y->protocol);
        d.check("port", x->port, y->port);
        // If either side has port 0, only type, protocol and port are compared, plus the mid when
        // `a` has a BUNDLE group. Nothing else in the section is checked.
        if (x->port == 0 || y->port == 0)
        {
            // A rejected line carries only its m= line, and its mid for a BUNDLE group.
            if (a->bundle)
                d.text("mid", x->mid, y->mid);
            continue;
        }
        d.address("connectionAddress", x->connectionAddress, y->connectionAddress);
        d.text("label", x->label, y->label);
        d.text("mid", x->mid, y->mid);
        d.text("msid", x->msid, y->msid);
        d.text("msidAppData", x->msidAppData, y->msidAppData);
        d.text("iceUfrag", x->iceUfrag, y->iceUfrag);
        d.text("icePwd", x->icePwd, y->icePwd);
        d.check("remoteRtpPort", x->remoteRtpPort, y->remoteRtpPort);
        d.check("remoteRtcpPort", x->remoteRtcpPort, y->remoteRtcpPort);
        d.check("numCandidates", x->numCandidates, y->numCandidates);
        for (uint32_t c = 0; c < x->numCandidates && c < y->numCandidates; ++c)
            d.candidate("candidate[" + std::to_string(c) + "]", x->candidates[c], y->candidates[c]);
        d.check("numRtcpCandidates", x->numRtcpCandidates, y->numRtcpCandidates);
        // Both sides are reordered the same way. Arrays that differ only in order, and that this
        // ordering brings into line, then compare equal.
        const std::vector<const IceCandidate*> rx = rtcpInWrittenOrder(x);
        const std::vector<const IceCandidate*> ry = rtcpInWrittenOrder(y);
        for (size_t c = 0; c < rx.size() && c < ry.size(); ++c)
            d.candidate("rtcpCandidate[" + std::to_string(c) + "]", *rx[c], *ry[c]);
        d.check("numCryptoLines", x->numCryptoLines, y->numCryptoLines);
        for (uint32_t c = 0; c < x->numCryptoLines && c < y->numCryptoLines; ++c)
            d.crypto("crypto[" + std::to_string(c) + "]", x->cryptoLines[c], y->cryptoLines[c]);
        d.check("cryptoscaleType", x->cryptoscaleType, y->cryptoscaleType);
        // The cryptoscale line is compared only when `x` has one; a differing type has already
        // been reported on the line above.
        if (x->cryptoscaleType != 0)
            d.crypto("cryptoscale", x->cryptoscaleLine, y->cryptoscaleLine);
        d.check("setup", x->setup, y->setup);
        d.check("connection", x->connection, y->connection);
        d.check("secure", x->secure, y->secure);
        d.check("udpTls", x->udpTls, y->udpTls);
        d.check("encryption", x->encryption, y->encryption);
        d.check("fingerprintHash", x->fingerprintHash, y->fingerprintHash);
        d.bytes("fingerprint", x->fingerprint, y->fingerprint, sizeof(x->fingerprint));
        // A protocol mismatch is already reported above. Protocol-specific properties are compared
        // only between sections of the same protocol.
        if (x->protocol != y->protocol)
            continue;
        switch (x->protocol)
        {
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP:
            d.rtp(x, y);
            break;
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN:
            d.text("unknownProtocolName", x->unknownProtocolName, y->unknownProtocolName);
            break;
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP:
            // Compares the whole BFCP property struct byte for byte, so every byte of it must
            // match.
            d.bytes("bfcp", &x->bfcpProperties, &y->bfcpProperties, sizeof(x->bfcpProperties));
            break;
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_MESSAGE:
            d.check("acceptTypes", x->messageProperties.acceptTypes, y->messageProperties.acceptTypes);
            break;
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP:
            d.bytes("sctp", &x->dtlsSctpProperties, &y->dtlsSctpProperties, sizeof(x->dtlsSctpProperties));
            break;
        case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX:
            d.bytes("ix", &x->ixProperties, &y->ixProperties, sizeof(x->ixProperties));
            break;
        // Any other protocol gets no comparison beyond the common fields.
        default:
            break;
        }
    }
    // Empty when no helper wrote a line.
    return d.out.str();
}
