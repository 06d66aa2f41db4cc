/*
 * Builds the receive-only local SDP for a call and judges offers against it.
 * writeLocalSessionDescription fills a session with an AAC audio line and an H.264 video line,
 * each carrying four freshly keyed SDES crypto lines. offerHasUsableMedia builds such a session
 * privately, lets it answer the offer, then walks offer and answer together to find one takeable
 * line or to name why the first one fails. The two visitors then shape answers:
 * RemoveExtraneousCryptoMediaDescriptionVisitor keeps at most one crypto line per media, and
 * MediaSessionChooser picks the first RTP audio and main video descriptions that still have a
 * port.
 */
#include "apps/quenda/cmgr/sdp_answer.h"

#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"

#include <algorithm>
#include <cstdio>

namespace Quenda::Cmgr {

namespace {

constexpr uint32_t kAudioPayloadType = 107;
constexpr uint32_t kVideoPayloadType = 116;
constexpr uint32_t kAudioBandwidthCap = 64000;

// Crypto tags follow this order: AEAD_AES_128_GCM gets tag 1, AEAD_AES_256_GCM tag 2, the SHA1_80
// profile tag 3 and the SHA1_32 profile tag 4.
const srtp_profile_t kOfferedProfiles[] = {
    srtp_profile_aead_aes_128_gcm,
    srtp_profile_aead_aes_256_gcm,
    srtp_profile_aes128_cm_sha1_80,
    srtp_profile_aes128_cm_sha1_32,
};

// Resets the count to zero, so any earlier crypto lines are replaced. It then writes one line per
// offered profile, each with its own random key and salt, the same fixed lifetime and no MKI.
// cryptoLines must have room for every entry of kOfferedProfiles, because nothing here bounds the
// writes.
void addCryptoLines(MediaDescription* media)
{
    media->numCryptoLines = 0;
    uint32_t tag = 1;
    for (srtp_profile_t profile : kOfferedProfiles)
    {
        MediaDescription::CryptoLine* line = &media->cryptoLines[media->numCryptoLines++];
        MediaDescription::initCryptoLine(line);
        line->tag = tag++;
        line->profile = profile;
        ZqRandom::generateBytes(line->keySalt, sizeof(line->keySalt));
        line->lifetime = 48;
        line->mkiLength = 0;
        line->mki = 0;
        line->unencryptedSrtp = false;
        line->unencryptedSrtcp = false;
    }
}

// Makes a receive-only RTP media on the local address and the given ports. RTCP is multiplexed
// exactly when both ports are equal: 5000/5000 gives rtcp-mux, while 5000/5001 does not. It
// returns null only when the allocation fails, and then nothing is left to free.
MediaDescription* newRtpMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE type, const LocalDescriptionSettings& settings,
                              const LocalMediaPorts& ports, uint32_t bandwidth)
{
    MediaDescription* media = MediaDescription::allocate();
    if (media == nullptr)
        return nullptr;
    media->mediaType = type;
    media->setProtocol(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    media->rtpProperties.send = false;
    media->rtpProperties.receive = true;
    media->connectionAddress = settings.localAddress;
    media->port = ports.rtpPort;
    media->rtpProperties.rtcpPort = ports.rtcpPort;
    media->rtpProperties.rtcpMux = ports.rtpPort == ports.rtcpPort;
    media->rtpProperties.bandwidth = bandwidth;
    addCryptoLines(media);
    return media;
}

// Saturates a 64-bit bit rate into the 32-bit field. For example, 5,000,000,000 becomes
// 4,294,967,295, and smaller values pass unchanged.
uint32_t clampBandwidth(uint64_t bandwidth)
{
    return uint32_t(std::min<uint64_t>(bandwidth, UINT32_MAX));
}

bool addAudio(SessionDescription* session, const LocalDescriptionSettings& settings)
{
    // Audio never advertises more than kAudioBandwidthCap. A 2,000,000 b/s call gives 64000, and a
    // 32000 b/s call keeps 32000.
    uint32_t bandwidth = uint32_t(std::min<uint64_t>(settings.callBandwidth, kAudioBandwidthCap));
    MediaDescription* media =
        newRtpMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, settings, settings.audio, bandwidth);
    if (media == nullptr)
        return false;
    MediaCodec* codec = MediaCodec::allocate(kAudioPayloadType);
    if (codec == nullptr)
    {
        // The media is freed here because it has not been handed to the session yet. A failed
        // codec allocation therefore leaves the session untouched.
        MediaDescription::free(media);
        return false;
    }
    codec->setCodec(MediaCodec::MEDIA_CODEC_MP4A_LATM);
    codec->feedback = 0;
    codec->aac.cpresent = false;
    codec->aac.bitrate = 64000;
    // Streamer mode (1) gets its own profile/object pair and an explicit clock rate. Every other
    // mode leaves clockRate as allocate set it.
    if (settings.mode == 1)
    {
        // The streamer forwards AAC-LC at 32 kHz.
        codec->clockRate = 32000;
        codec->aac.profileLevelId = 30;
        codec->aac.object = 2;
    }
    else
    {
        codec->aac.profileLevelId = 24;
        codec->aac.object = 23;
    }
    media->addMediaCodec(codec);
    session->addMediaDescription(media);
    return true;
}

MediaDescription* buildVideo(const LocalDescriptionSettings& settings)
{
    // Video takes the whole call bandwidth, clamped, and the same value becomes the H.264 max bit
    // rate below.
    uint32_t bandwidth = clampBandwidth(settings.callBandwidth);
    MediaDescription* media =
        newRtpMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO, settings, settings.video, bandwidth);
    if (media == nullptr)
        return nullptr;
    media->rtpProperties.content = MediaDescription::CONTENT_MAIN;
    zq_string_copy(media->label, sizeof(media->label), "11");
    MediaCodec* codec = MediaCodec::allocate(kVideoPayloadType);
    if (codec == nullptr)
    {
        MediaDescription::free(media);
        return nullptr;
    }
    codec->setCodec(MediaCodec::MEDIA_CODEC_H264);
    codec->feedback = MediaCodec::FEEDBACK_NACK_PLI | MediaCodec::FEEDBACK_CCM_FIR;
    MediaCodecH264Params& h264 = codec->h264;
    h264.profile = MediaCodecH264Params::PROFILE_BASELINE;
    h264.constraints = 0x80;
    h264.profileLevelIdText[0] = '\0';
    // Resolution 0 selects the larger macroblock-rate and frame-size limits. Resolutions 1 and 2
    // both get the smaller ones, and 2 is dropped afterwards by the caller.
    bool fullHd = settings.resolution == 0;
    h264.maxMbps = fullHd ? 248280 : 111540;
    h264.maxFs = fullHd ? 8276 : 3718;
    h264.maxCpb = 4000;
    h264.maxDpb = 4752;
    h264.maxBr = bandwidth;
    h264.maxSmbps = 0;
    h264.maxFps = 33;
    h264.packetizationMode = 1;
    media->addMediaCodec(codec);
    return media;
}

}  // namespace

// Sets origin, name and the clamped call bandwidth, then adds audio before video, so the media
// order is always audio, then video. On a false return the session keeps what was already added.
// For example, audio present but a failed video allocation leaves just the audio line.
bool writeLocalSessionDescription(SessionDescription* session, const LocalDescriptionSettings& settings)
{
    zq_string_copy(session->originUserName, sizeof(session->originUserName), "Quenda");
    session->sessionVersion = 0;
    session->originAddress = settings.localAddress;
    zq_string_copy(session->sessionName, sizeof(session->sessionName), "-");
    session->bandwidth = clampBandwidth(settings.callBandwidth);

    if (settings.audio.present && !addAudio(session, settings))
        return false;
    if (settings.video.present)
    {
        MediaDescription* video = buildVideo(settings);
        if (video == nullptr)
            return false;
        // Audio-only calls still build the video description, then drop it.
        if (settings.resolution == 2)
            MediaDescription::free(video);
        else
            session->addMediaDescription(video);
    }
    return true;
}

void RemoveExtraneousCryptoMediaDescriptionVisitor::visit(MediaDescription* description)
{
    // Media keyed by a DTLS fingerprint or by cryptoscale need no SDES, so all their crypto lines
    // are dropped.
    if (description->fingerprintHash != 0 ||
        description->cryptoscaleType != MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE)
    {
        description->numCryptoLines = 0;
        return;
    }
    // The count is capped at the array size so the scan stays inside cryptoLines. With zero or one
    // line there is nothing to trim.
    uint32_t count = std::min<uint32_t>(description->numCryptoLines, MediaDescription::MAX_CRYPTO_LINES);
    if (count < 2)
        return;
    const srtp_profile_t preference[] = {srtp_profile_aead_aes_128_gcm, srtp_profile_aead_aes_256_gcm,
                                         srtp_profile_aes128_cm_sha1_80};
    uint32_t chosen = 0;
    bool found = false;
    // Preferences are tried in order, and the inner loop keeps the last index that matches. Lines
    // [SHA1_80, GCM256, SHA1_80] choose index 1, and [SHA1_32, SHA1_80, SHA1_80] choose index 2.
    // With no match, chosen stays 0 and the first line is kept.
    for (srtp_profile_t wanted : preference)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (description->cryptoLines[i].profile == wanted)
            {
                chosen = i;
                found = true;
            }
        }
        if (found)
            break;
    }
    // The winner is copied into slot 0 and the count is cut to one; the other slots are simply
    // ignored afterwards.
    if (chosen != 0)
        description->cryptoLines[0] = description->cryptoLines[chosen];
    description->numCryptoLines = 1;
}

bool offerHasUsableMedia(const SessionDescription* offer, const LocalDescriptionSettings& settings, char* reason,
                         size_t size)
{
    // The reason is written before anything else, so it holds a message even when the offer has no
    // media at all. On success it is emptied at the end.
    snprintf(reason, size, "no audio or video line");
    SessionDescription* answer = SessionDescription::allocate();
    if (answer == nullptr)
        return true;  // nothing to judge with: the call's own answer decides
    if (!writeLocalSessionDescription(answer, settings))
    {
        SessionDescription::free(answer);
        return true;
    }
    answer->answerOffer(offer);
    bool usable = false;
    bool named = false;
    // The answer has one line per offered line, in order.
    const MediaDescription* answered = answer->mediaDescriptions;
    // Offer and answer lines advance together, and the loop stops at the first usable line. If the
    // answer runs out first, answered stays null and the remaining lines count as unanswered.
    for (const MediaDescription* offered = offer->mediaDescriptions; offered != nullptr && !usable;
         offered = offered->next, answered = answered != nullptr ? answered->next : nullptr)
    {
        const bool audio = offered->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO;
        // Non-audio/video lines and lines with port 0 are skipped silently and never named in the
        // reason.
        if ((!audio && offered->mediaType != MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO) || offered->port == 0)
            continue;
        // A connection line that could not be read leaves the media without an address to send to.
        const IpAddress& address = offered->connectionAddress;
        // A line is blamed on the unreadable connection text only when such text was recorded and
        // this media has no IPv4 or IPv6 address. Only the first such line writes the reason.
        if (offer->unreadConnectionLine[0] != '\0' && address.type != IpAddress::IP_ADDRESS_V4 &&
            address.type != IpAddress::IP_ADDRESS_V6)
        {
            if (!named)
                snprintf(reason, size, "%s: not a usable address", offer->unreadConnectionLine);
            named = true;
            continue;
        }
        const bool keyed = answered != nullptr &&
                           (answered->numCryptoLines > 0 || answered->fingerprintHash != 0 ||
                            answered->cryptoscaleType != MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE);
        usable = answered != nullptr && answered->port != 0 && answered->codecs != nullptr && keyed;
        // After the first failure is named, later lines are only tested for usability. For
        // example, if audio lacks a codec but video is usable, the result is true and the reason
        // is cleared.
        if (usable || named)
            continue;
        // The checks go from the transport down to the keys, and the first one that applies wins.
        // "not taken" remains when none fits.
        const char* why = "not taken";
        if (offered->protocol != MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
            why = "not RTP";
        else if (answered == nullptr || answered->port == 0 || answered->codecs == nullptr)
            why = "no codec this server takes";
        else if (!offered->secure && offered->numCryptoLines == 0 && offered->fingerprintHash == 0)
            why = "plain RTP: no SRTP key";
        else if (offered->numCryptoLines == 0 && offered->fingerprintHash == 0 &&
                 offered->cryptoscaleType == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE)
            why = "no crypto line";
        else if (!keyed)
            why = "no usable crypto line";
        // Plain audio on port 6000 without keys gives "m=audio 6000 RTP/AVP: plain RTP: no SRTP
        // key"; a secure feedback line renders as RTP/SAVPF.
        snprintf(reason, size, "m=%s %u RTP/%sAVP%s: %s", audio ? "audio" : "video", unsigned(offered->port),
                 offered->secure ? "S" : "", offered->rtpProperties.avpf ? "F" : "", why);
        named = true;
    }
    SessionDescription::free(answer);
    if (usable)
        reason[0] = '\0';
    return usable;
}

void MediaSessionChooser::visit(const MediaDescription* description)
{
    // Only RTP media with a nonzero port are considered, and the first audio line seen wins.
    if (description->port == 0 || description->protocol != MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
        return;
    if (description->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO)
    {
        if (m_audio == nullptr)
            m_audio = description;
    }
    else if (description->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO)
    {
        uint32_t content = description->rtpProperties.content;
        bool main = (content & MediaDescription::CONTENT_MAIN) != 0;
        bool slides = (content & MediaDescription::CONTENT_SLIDES) != 0;
        // The first video marked main, or not marked slides at all, wins. A slides-only line is
        // passed over, while a line with no content flags is taken.
        if (m_video == nullptr && (main || !slides))
            m_video = description;
    }
}

}  // namespace Quenda::Cmgr
