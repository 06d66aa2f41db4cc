// Session part of the SDP writer and the pass that finds what every active
// section shares.

#include "protocols/sdp/sdp_text_tables.h"
#include "protocols/sdp/sdp_writer_internal.h"

#include "common/text_utils/zq_string_utils.h"

#include <cstring>

namespace
{
// Visitor that writes the a=group:BUNDLE line over every section, active or rejected. It appends
// the mid of each section that has one and whose media type has a name. writeSdp adds the line end
// afterwards, and only if the header was written.
class MediaDescriptionWriterBundle : public MediaDescriptionVisitor
{
public:
    explicit MediaDescriptionWriterBundle(SdpOutput* out) : m_out(out), m_headerWritten(false) {}
    // The header goes out on the first visit, so a bundled session with any section gets the line
    // even if no section adds a mid. With mids "a" and "v" the output is "a=group:BUNDLE a v".
    void visit(const MediaDescription* description) override
    {
        if (!m_headerWritten)
        {
            m_out->literal("a=group:BUNDLE");
            m_headerWritten = true;
        }
        // A section that is not written cannot be named.
        if (description->mid[0] != '\0' && sdp_media_type_name(description->mediaType) != nullptr)
            m_out->character(' ').text(description->mid);
    }
    // With no sections nothing was written, so writeSdp adds no line end.
    bool headerWritten() const { return m_headerWritten; }

private:
    SdpOutput* m_out;
    bool m_headerWritten;
};

// Writes "send", "recv", "send,recv", or nothing when both flags are false. The comma appears only
// between the two words.
void writeDirectionWords(SdpOutput* out, bool send, bool receive)
{
    if (send)
        out->literal("send");
    if (send && receive)
        out->character(',');
    if (receive)
        out->literal("recv");
}
}  // namespace

// Writes the network-type, address-type and address fields that o= and c= share. The digit after
// "IP" is the numeric value of address->type.
void sdp_write_netinfo(SdpOutput* out, const IpAddress* address)
{
    // An invalid address still produces all three fields, so the caller's line is never left
    // half-written.
    if (!ipAddressIsValid(address))
    {
        out->literal("IN IP4 0.0.0.0");
        return;
    }
    out->literal("IN IP").number(static_cast<uint32_t>(address->type)).character(' ').address(address);
}

// For a hash with no name it writes nothing, not even a line end, so callers may pass any hash.
void sdp_write_fingerprint(SdpOutput* out, uint32_t hash, const uint8_t* bytes)
{
    const char* name = sdp_fingerprint_hash_name(hash);
    if (name == nullptr)
        return;
    out->literal("a=fingerprint:").text(name).character(' ');
    // The byte count comes from the hash, so bytes must hold at least that many entries. A
    // three-byte length gives three upper-case hex groups joined by two colons.
    uint32_t count = sdp_fingerprint_hash_length(hash);
    for (uint32_t i = 0; i < count; ++i)
    {
        if (i != 0)
            out->character(':');
        out->hexUpper(bytes[i]);
    }
    out->eol();
}

// Address sharing starts out assumed and is disproved section by section. The credential, setup
// and fingerprint flags start at the caller's hoisting choices. With hoisting off they are false
// from the start, and visit never changes them.
FindSessionContactAddress::FindSessionContactAddress(const SessionDescriptionWriterParams* params)
    : addressCommon(true),
      address(),
      addressSeen(false),
      ufragCommon(params->hoistIceCredentials),
      ufrag(),
      pwdCommon(params->hoistIceCredentials),
      pwd(),
      numMsids(0),
      msids(),
      setupCommon(params->hoistSetupAndFingerprint),
      setup(MediaDescription::SETUP_NONE),
      fingerprintCommon(params->hoistSetupAndFingerprint),
      numFingerprints(0),
      fingerprintHash(0),
      fingerprint()
{
    // When no section supplies an address, writeSdp sees this invalid one and writes no session c=
    // line.
    ipAddressMakeInvalid(&address);
}

// Keeps each msid once, in first-seen order. For example, ssrcs carrying "s1", "s2", "s1" give
// numMsids 2.
void FindSessionContactAddress::addMsid(const char* msid)
{
    for (uint32_t i = 0; i < numMsids; ++i)
        if (std::strcmp(msids[i].msid, msid) == 0)
            return;
    // Values beyond the eighth distinct one are dropped without notice. The copy is bounded by the
    // size of the destination.
    if (numMsids < 8)
        zq_string_copy(msids[numMsids++].msid, sizeof(msids[0].msid), msid);
}

// Called once per section. A *Common flag that has turned false stays false for the rest of the
// pass.
void FindSessionContactAddress::visit(const MediaDescription* description)
{
    // Rejected sections (port 0) take no part in any sharing decision, so their empty values
    // cannot block hoisting.
    if (description->port == 0)
        return;
    // A session-level c= line is what every section without its own c= reads
    // as its address. With the address hoisted, that is every written section
    // but a BFCP one with a valid address (which always writes its own), so
    // all of those must have this very address, an invalid one included.
    const bool written = sdp_media_type_name(description->mediaType) != nullptr;
    const bool ownLine = description->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP &&
                         ipAddressIsValid(&description->connectionAddress);
    if (written && !ownLine)
    {
        if (!addressSeen)
            address = description->connectionAddress;
        else if (!ipAddressesEqual(&address, &description->connectionAddress))
            addressCommon = false;
        addressSeen = true;
    }

    // An active section with no password stops hoisting, because it would otherwise appear to
    // inherit a value it lacks. An empty stored value is a clear "none yet" marker, since empty
    // section values never reach the copy.
    if (pwdCommon)
    {
        if (description->icePwd[0] == '\0')
            pwdCommon = false;
        else if (pwd[0] == '\0')
            zq_string_copy(pwd, sizeof(pwd), description->icePwd);
        else if (std::strcmp(pwd, description->icePwd) != 0)
            pwdCommon = false;
    }
    // The user fragment follows the same rule as the password but is tracked on its own, so one
    // credential can be hoisted while the other is not.
    if (ufragCommon)
    {
        if (description->iceUfrag[0] == '\0')
            ufragCommon = false;
        else if (ufrag[0] == '\0')
            zq_string_copy(ufrag, sizeof(ufrag), description->iceUfrag);
        else if (std::strcmp(ufrag, description->iceUfrag) != 0)
            ufragCommon = false;
    }

    // Only RTP sections add ssrc msids and take part in the setup decision. Setup values of other
    // protocols are ignored here.
    if (description->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
    {
        if (description->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO ||
            description->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO)
        {
            const MediaDescription::RtpProperties& rtp = description->rtpProperties;
            // The loop is bounded by both the stored count and the array size, so a count above
            // MAX_SSRCS never reads past the array.
            for (uint32_t i = 0; i < rtp.numSsrcs && i < MediaDescription::MAX_SSRCS; ++i)
                if (rtp.ssrcs[i].msid[0] != '\0')
                    addMsid(rtp.ssrcs[i].msid);
        }
        // An RTP section with no setup value stops hoisting. Otherwise every RTP section must
        // agree, so actpass in one section and active in another leave setupCommon false.
        if (setupCommon)
        {
            if (description->setup == MediaDescription::SETUP_NONE)
                setupCommon = false;
            else if (setup == MediaDescription::SETUP_NONE)
                setup = description->setup;
            else if (setup != description->setup)
                setupCommon = false;
        }
    }
    // A data-channel section adds its mid to the same msid list as the RTP streams.
    if (description->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP && description->mid[0] != '\0')
        addMsid(description->mid);

    // Every active section must carry a fingerprint with the same hash and the same bytes.
    // numFingerprints only marks that a reference has been stored.
    if (fingerprintCommon)
    {
        if (description->fingerprintHash == 0)
        {
            fingerprintCommon = false;
        }
        else if (numFingerprints == 0)
        {
            fingerprintHash = description->fingerprintHash;
            // The whole fixed-size array is copied and later compared, so bytes beyond the hash's
            // length must match too.
            std::memcpy(fingerprint, description->fingerprint, sizeof(fingerprint));
            ++numFingerprints;
        }
        else if (fingerprintHash != description->fingerprintHash ||
                 std::memcmp(fingerprint, description->fingerprint, sizeof(fingerprint)) != 0)
        {
            fingerprintCommon = false;
        }
    }
}

// Writes the session lines in a fixed order, then every section through MediaDescriptionWriter. It
// returns the used length, or 0 if the buffer overflowed.
uint32_t writeSdp(TextBuffer<char>* output, const SessionDescription* description,
                  const SessionDescriptionWriterParams* params)
{
    {
        // `out` lives only inside this block, so truncated() and getUsed() are read after it has
        // been destroyed.
        SdpOutput out(output, params);
        out.literal("v=0").eol();
        // An empty user name or session name is written as "-", so the o= and s= lines always have
        // a value.
        out.literal("o=")
            .text(description->originUserName[0] != '\0' ? description->originUserName : "-")
            .character(' ')
            .number(description->sessionId)
            .character(' ')
            .number(description->sessionVersion)
            .character(' ');
        sdp_write_netinfo(&out, &description->originAddress);
        out.eol();
        out.literal("s=").text(description->sessionName[0] != '\0' ? description->sessionName : "-").eol();

        // This pass must run before any hoistable line below and before the section writer's flags
        // are set.
        FindSessionContactAddress common(params);
        description->enumerateMediaDescriptions(&common);

        // A shared but invalid address gives no c= line. writeConnection still follows
        // addressCommon alone.
        if (common.addressCommon && ipAddressIsValid(&common.address))
        {
            out.literal("c=");
            sdp_write_netinfo(&out, &common.address);
            out.eol();
        }
        // Divides by 1000 with truncation: 1500000 gives "b=CT:1500", and 999 gives "b=CT:0".
        if (description->bandwidth != 0)
            out.literal("b=CT:").number(description->bandwidth / 1000).eol();
        out.literal("t=").number(description->startTime).character(' ').number(description->stopTime).eol();
        if (common.setupCommon && common.setup != MediaDescription::SETUP_NONE)
            out.literal("a=setup:").text(sdp_setup_name(common.setup)).eol();
        // Written only for bundled sessions. The collected msids are listed space-separated in
        // first-seen order.
        if (description->bundle && common.numMsids != 0)
        {
            out.literal("a=msid-semantic: WMS");
            for (uint32_t i = 0; i < common.numMsids; ++i)
                out.character(' ').text(common.msids[i].msid);
            out.eol();
        }
        if (description->mainVideoBandwidth != 0)
        {
            // The same value is written for both directions, so 2000000 gives
            // "send=2000;recv=2000".
            out.literal("a=x-mediabw:main-video send=")
                .number(description->mainVideoBandwidth / 1000)
                .literal(";recv=")
                .number(description->mainVideoBandwidth / 1000)
                .eol();
        }
        // Each of the audio and video parts appears only if one of its bits is set, and the two
        // are joined by ';'. Audio send and receive with video receive gives
        // "a=x-devicecaps:audio:send,recv;video:recv".
        if (description->deviceCaps != 0)
        {
            const uint32_t caps = description->deviceCaps;
            const bool audio = (caps & (SessionDescription::DEVICE_CAPS_AUDIO_SEND |
                                        SessionDescription::DEVICE_CAPS_AUDIO_RECEIVE)) != 0;
            const bool video = (caps & (SessionDescription::DEVICE_CAPS_VIDEO_SEND |
                                        SessionDescription::DEVICE_CAPS_VIDEO_RECEIVE)) != 0;
            out.literal("a=x-devicecaps:");
            if (audio)
            {
                out.literal("audio:");
                writeDirectionWords(&out, (caps & SessionDescription::DEVICE_CAPS_AUDIO_SEND) != 0,
                                    (caps & SessionDescription::DEVICE_CAPS_AUDIO_RECEIVE) != 0);
            }
            if (video)
            {
                if (audio)
                    out.character(';');
                out.literal("video:");
                writeDirectionWords(&out, (caps & SessionDescription::DEVICE_CAPS_VIDEO_SEND) != 0,
                                    (caps & SessionDescription::DEVICE_CAPS_VIDEO_RECEIVE) != 0);
            }
            out.eol();
        }
        if (description->iceLite)
            out.literal("a=ice-lite").eol();
        if (description->iceOptionsGoogle)
            out.literal("a=ice-options:google-ice").eol();
        // Only a shared, non-empty value is hoisted; an empty credential line means nothing.
        common.ufragCommon = common.ufragCommon && common.ufrag[0] != '\0';
        common.pwdCommon = common.pwdCommon && common.pwd[0] != '\0';
        if (common.ufragCommon)
            out.literal("a=ice-ufrag:").text(common.ufrag).eol();
        if (common.pwdCommon)
            out.literal("a=ice-pwd:").text(common.pwd).eol();
        if (common.fingerprintCommon && common.numFingerprints != 0)
            sdp_write_fingerprint(&out, common.fingerprintHash, common.fingerprint);
        // Bundle membership is written after the credential and fingerprint lines and before the
        // remaining session attributes.
        if (description->bundle)
        {
            MediaDescriptionWriterBundle bundle(&out);
            description->enumerateMediaDescriptions(&bundle);
            if (bundle.headerWritten())
                out.eol();
        }
        if (description->tulnRate)
            out.literal("a=vexin-tuln-rate").eol();
        if (description->tulnVersions != 0)
        {
            out.literal("a=vexin-tuln:");
            bool first = true;
            // Bits 0 to 2 map to v1 to v3, and higher bits are ignored. A value of 5 (bits 0 and
            // 2) gives "a=vexin-tuln:v1,v3".
            for (uint32_t version = 1; version <= 3; ++version)
            {
                if ((description->tulnVersions & (1u << (version - 1))) == 0)
                    continue;
                if (!first)
                    out.character(',');
                out.character('v').number(version);
                first = false;
            }
            out.eol();
        }
        if (description->multistreamOnly)
            out.literal("a=vexin-tuln-multistream-only").eol();

        // Each hoistable value is written per section exactly when it was not written at session
        // level.
        MediaDescriptionWriter media(&out, description, params);
        media.writeConnection = !common.addressCommon;
        // These use the normalized flags above, so a credential that was shared but empty is
        // written per section again.
        media.writeIceUfrag = !common.ufragCommon;
        media.writeIcePwd = !common.pwdCommon;
        media.writeSetup = !common.setupCommon;
        media.writeFingerprint = !common.fingerprintCommon;
        description->enumerateMediaDescriptions(&media);
    }
    // A truncated body reports 0, so no caller sends a partial description.
    if (output->truncated())
        return 0;
    return output->getUsed();
}

uint32_t writeSdp(char* buffer, size_t size, const SessionDescription* description)
{
    // The buffer starts as an empty string, so even a failed write leaves valid text. With size 0
    // the buffer is never touched.
    if (size != 0)
        buffer[0] = '\0';
    // Sizes above the 32-bit range are clamped, because the capacity passed on is a uint32_t.
    uint32_t capacity = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    TextBuffer<char> output(buffer, capacity);
    // Zero-initialization turns every other writer option off.
    SessionDescriptionWriterParams params{};
    params.hoistIceCredentials = true;
    params.hoistSetupAndFingerprint = true;
    uint32_t written = writeSdp(&output, description, &params);
    // After an overflow the partial text is cleared back to an empty string, to match the 0
    // return.
    if (written == 0 && size != 0)
        buffer[0] = '\0';
    return written;
}
