// Media-level a= lines common to every protocol, and the dispatch to the
// protocol's own attributes.

#include "common/session_description/sdes_crypto_text.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_parser_internal.h"
#include "protocols/sdp/sdp_text_tables.h"

#include <cstring>

// Tries the shared prefixes in turn and hands each match its value with the prefix removed.
// Anything not matched goes to the handler for the section's protocol with the whole original
// value. The result says whether the line was accepted.
bool SdpParser::handleMediaLevelAttribute(const char* value, size_t length)
{
    MediaDescription* media = m_currentMediaDescription;
    const char* rest = value;
    size_t restLength = length;

    if (SDP_TAKE(rest, restLength, "setup:"))
        return handleSetupParameter(rest, restLength);
    if (SDP_TAKE(rest, restLength, "connection:"))
        return handleConnectionParameter(rest, restLength);
    if (SDP_TAKE(rest, restLength, "label:"))
    {
        sdp_copy_text(media->label, sizeof(media->label), rest, restLength);
        return true;
    }
    if (SDP_TAKE(rest, restLength, "mid:"))
    {
        sdp_copy_text(media->mid, sizeof(media->mid), rest, restLength);
        return true;
    }
    // Text up to the first space is the stream id and the rest is app data: "msid:s1 t1" stores
    // "s1" and "t1". With no space, space is not below restLength, so the whole text becomes the
    // id and the cleared app data stays empty; a repeated a=msid therefore never keeps earlier app
    // data.
    if (SDP_TAKE(rest, restLength, "msid:"))
    {
        size_t space = sdp_find(rest, restLength, ' ');
        sdp_copy_text(media->msid, sizeof(media->msid), rest, space);
        media->msidAppData[0] = '\0';
        if (space < restLength)
            sdp_copy_text(media->msidAppData, sizeof(media->msidAppData), rest + space + 1, restLength - space - 1);
        return true;
    }
    if (SDP_TAKE(rest, restLength, "ice-ufrag:"))
    {
        sdp_copy_text(media->iceUfrag, sizeof(media->iceUfrag), rest, restLength);
        return true;
    }
    if (SDP_TAKE(rest, restLength, "ice-pwd:"))
    {
        sdp_copy_text(media->icePwd, sizeof(media->icePwd), rest, restLength);
        return true;
    }
    // Both candidate forms share one handler; the x-candidate-ipv6 form also requires an IPv6
    // address.
    if (SDP_TAKE(rest, restLength, "candidate:"))
        return handleCandidateLine(rest, restLength, false);
    if (SDP_TAKE(rest, restLength, "x-candidate-ipv6:"))
        return handleCandidateLine(rest, restLength, true);
    if (SDP_TAKE(rest, restLength, "remote-candidates:"))
        return handleRemoteCandidatesLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "encryption:"))
        return handleEncryptionParameter(rest, restLength);
    // Matched without regard to case on the original value. The first-character test avoids the
    // 12-character comparison for most lines.
    if (length >= 12 && (value[0] == 'f' || value[0] == 'F') &&
        zq_string_compare_case_insensitive(value, 12, "fingerprint:", 12) == 0)
        return handleMediaFingerprint(value + 12, length - 12);

    // crypto and cryptoscale lines are read only for RTP and application sharing. In other
    // sections they fall through to the protocol handler.
    const bool cryptoAllowed = media->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP ||
                               media->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING;
    if (cryptoAllowed && SDP_TAKE(rest, restLength, "crypto:"))
        return handleCryptoLine(rest, restLength, false);
    if (cryptoAllowed && SDP_TAKE(rest, restLength, "cryptoscale:"))
        return handleCryptoLine(rest, restLength, true);

    switch (media->protocol)
    {
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP:
        return handleMediaLevelAttributeForRtp(value, length);
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP:
        return handleMediaLevelAttributeForBfcp(value, length);
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_MESSAGE:
        return handleMediaLevelAttributeForMessage(value, length);
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING:
        return handleMediaLevelAttributeForApplicationSharing(value, length);
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP:
        return handleMediaLevelAttributeForDtlsSrtp(value, length);
    case MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX:
        return handleMediaLevelAttributeForIx(value, length);
    // Sections of any other protocol accept every remaining attribute without storing it.
    default:
        return true;
    }
}

// parseSetupValue reports an unrecognised role as SETUP_NONE. That fails the line and leaves the
// stored role unchanged.
bool SdpParser::handleSetupParameter(const char* value, size_t length)
{
    MediaDescription::SETUP role = parseSetupValue(value, length);
    if (role == MediaDescription::SETUP_NONE)
    {
        handleLogOutput("could not parse setup");
        return false;
    }
    m_currentMediaDescription->setup = role;
    return true;
}

// Only the exact words new and existing are accepted; anything else fails the line and leaves the
// field as it was.
bool SdpParser::handleConnectionParameter(const char* value, size_t length)
{
    if (sdp_equals(value, length, SDP_LITERAL("new")))
        m_currentMediaDescription->connection = MediaDescription::CONNECTION_NEW;
    else if (sdp_equals(value, length, SDP_LITERAL("existing")))
        m_currentMediaDescription->connection = MediaDescription::CONNECTION_EXISTING;
    else
    {
        handleLogOutput("could not parse connection");
        return false;
    }
    return true;
}

// Maps the three words to their ENCRYPTION values; any other text fails the line and leaves the
// field untouched.
bool SdpParser::handleEncryptionParameter(const char* value, size_t length)
{
    if (sdp_equals(value, length, SDP_LITERAL("optional")))
        m_currentMediaDescription->encryption = MediaDescription::ENCRYPTION_OPTIONAL;
    else if (sdp_equals(value, length, SDP_LITERAL("required")))
        m_currentMediaDescription->encryption = MediaDescription::ENCRYPTION_REQUIRED;
    else if (sdp_equals(value, length, SDP_LITERAL("rejected")))
        m_currentMediaDescription->encryption = MediaDescription::ENCRYPTION_REJECTED;
    else
    {
        handleLogOutput("could not parse a=encryption line");
        return false;
    }
    return true;
}

// An ignored fingerprint is accepted and the stored one is kept. A refused one fails the line.
// Otherwise the hash and all MAX_FINGERPRINT_LENGTH bytes of the buffer replace the stored
// fingerprint.
bool SdpParser::handleMediaFingerprint(const char* value, size_t length)
{
    uint32_t hash = 0;
    uint8_t bytes[MediaDescription::MAX_FINGERPRINT_LENGTH];
    SDP_FINGERPRINT_RESULT result = sdp_parse_fingerprint(value, length, &hash, bytes);
    if (result == SDP_FINGERPRINT_IGNORED)
        return true;
    if (result == SDP_FINGERPRINT_REFUSED)
        return false;
    m_currentMediaDescription->fingerprintHash = hash;
    std::memcpy(m_currentMediaDescription->fingerprint, bytes, sizeof(bytes));
    return true;
}

// All cryptoscale lines share one slot, which each new line overwrites. crypto lines are appended,
// and a list already holding MAX_CRYPTO_LINES fails the line.
bool SdpParser::handleCryptoLine(const char* value, size_t length, bool isCryptoscale)
{
    MediaDescription* media = m_currentMediaDescription;
    MediaDescription::CryptoLine* line = nullptr;
    MediaDescription::SSRTP_CRYPTOSCALE_TYPE role = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
    if (isCryptoscale)
    {
        line = &media->cryptoscaleLine;
    }
    else
    {
        if (media->numCryptoLines >= MediaDescription::MAX_CRYPTO_LINES)
            return false;
        line = &media->cryptoLines[media->numCryptoLines];
    }
    SdesCryptoTextResult result;
    if (!sdes_crypto_parse(line, isCryptoscale ? &role : nullptr, value, length, &result))
    {
        // Bad-tag messages go out through zq_printf, other non-empty messages through the parser
        // log, and an empty message logs nothing.
        if (result.error == SDES_CRYPTO_TEXT_BAD_TAG)
            zq_printf("%s", result.message);  // always on standard output, with its own line end
        else if (result.message[0] != '\0')
            handleLogOutput("%s", result.message);
        return false;
    }
    // The count grows only after a successful parse. A failed line's partly written slot therefore
    // stays outside the list and is reused by the next crypto line.
    if (isCryptoscale)
        media->cryptoscaleType = role;
    else
        ++media->numCryptoLines;
    return true;
}

// Adds one parsed candidate to the RTP or RTCP list of the current section, chosen by its
// component.
bool SdpParser::handleCandidateLine(const char* value, size_t length, bool ipv6Only)
{
    MediaDescription* media = m_currentMediaDescription;
    IceCandidate candidate;
    uint32_t component = 0;
    if (!handleCandidateLine(&candidate, value, length, &component, nullptr))
        return false;
    if (ipv6Only && candidate.address.type != IpAddress::IP_ADDRESS_V6)
        return false;
    // A list already holding MAX_CANDIDATES drops the candidate with a log message but still
    // accepts the line.
    if (component == 1)
    {
        if (media->numCandidates >= MediaDescription::MAX_CANDIDATES)
            handleLogOutput("Too many RTP candidate lines in received SDP");
        else
            media->candidates[media->numCandidates++] = candidate;
        return true;
    }
    if (component == 2)
    {
        if (media->numRtcpCandidates >= MediaDescription::MAX_CANDIDATES)
            handleLogOutput("Too many RTCP candidate lines in received SDP");
        else
            media->rtcpCandidates[media->numRtcpCandidates++] = candidate;
        return true;
    }
    return false;
}
