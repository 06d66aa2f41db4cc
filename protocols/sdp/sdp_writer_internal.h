/*
 * Declares the visitors that writeSdp runs over a session's sections, plus the netinfo and
 * fingerprint helpers that both the session writer and the section writer use.
 * FindSessionContactAddress runs first and decides which values every active section shares.
 * writeSdp writes those values once at session level. It then sets each of
 * MediaDescriptionWriter's write flags to the opposite of the matching decision before running it.
 * Both visitors get the sections one at a time through enumerateMediaDescriptions.
 */
#pragma once

// The writer's visitors, shared by its files.

#include "protocols/sdp/sdp_output.h"
#include "protocols/sdp/sdp_writer.h"

#include <cstdint>

// "IN IP4 a.b.c.d" or "IN IP6 x::y"; an invalid address (only possible in the
// mandatory o= line) is written as 0.0.0.0 so the line stays readable.
void sdp_write_netinfo(SdpOutput* out, const IpAddress* address);
// "a=fingerprint:<hash> XX:XX..." with the line end; nothing for an unknown hash.
void sdp_write_fingerprint(SdpOutput* out, uint32_t hash, const uint8_t* bytes);

// Used for one pass before any hoistable session line is written. Each *Common flag starts true,
// or at the caller's hoisting choice, and visit clears it when a section disproves it.
class FindSessionContactAddress : public MediaDescriptionVisitor
{
public:
    explicit FindSessionContactAddress(const SessionDescriptionWriterParams* params);
    void visit(const MediaDescription* description) override;

    // Stays true until two qualifying sections disagree. It is read together with `address`, whose
    // validity decides whether a c= line is written.
    bool addressCommon;
    IpAddress address;
    bool addressSeen;  // `address` holds the first section's address
    bool ufragCommon;
    // Holds the first shared value. An empty string means no value has been stored yet.
    char ufrag[256];
    bool pwdCommon;
    char pwd[256];
    uint32_t numMsids;
    // Only the msid text of each entry is used, and at most eight distinct values are kept.
    MediaDescription::SsrcData msids[8];
    bool setupCommon;
    MediaDescription::SETUP setup;
    bool fingerprintCommon;
    // Either zero or one. It becomes one once the first fingerprint has been stored as the
    // reference.
    uint32_t numFingerprints;
    uint32_t fingerprintHash;
    uint8_t fingerprint[MediaDescription::MAX_FINGERPRINT_LENGTH];

private:
    void addMsid(const char* msid);
};

// Writes each section in turn. It holds the session and the params by pointer, so both must
// outlive it.
class MediaDescriptionWriter : public MediaDescriptionVisitor
{
public:
    MediaDescriptionWriter(SdpOutput* out, const SessionDescription* session,
                           const SessionDescriptionWriterParams* params)
        : m_out(out),
          m_session(session),
          writeConnection(true),
          writeIceUfrag(true),
          writeIcePwd(true),
          writeSetup(true),
          writeFingerprint(true),
          m_params(params)
    {
    }
    void visit(const MediaDescription* description) override;

    void writeCandidate(const IceCandidate* candidate, bool rtcp, const SessionDescriptionWriterParams* params);
    void writeExtension(const MediaDescription::HeaderExtensionLine* line, const MediaDescription* description);
    void writeIceData(const MediaDescription* description);
    void writeSetupLine(MediaDescription::SETUP setup);
    void writeConnectionLine(MediaDescription::CONNECTION connection);
    void writeCryptoLine(const MediaDescription::CryptoLine* line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE kind);
    void writeSpropSourceLine(const MediaDescription::SpropSourceLine* line);
    void writeSpropSimulLine(const MediaDescription::SpropSimulLine* line);
    void write_x_sourceid_Line(const MediaDescription* description);

private:
    void writeRtp(const MediaDescription* description);
    void writeApplicationSharing(const MediaDescription* description);
    void writeDtlsSctp(const MediaDescription* description);
    void writeIx(const MediaDescription* description);
    void writeBfcp(const MediaDescription* description);
    void writeMessage(const MediaDescription* description);
    void writeConnectionAddress(const MediaDescription* description);
    void writeCryptoLines(const MediaDescription* description);
    void writeEncryption(const MediaDescription* description);
    void eol() { m_out->eol(); }

    SdpOutput* m_out;
    const SessionDescription* m_session;

public:
    // Each flag defaults to true. writeSdp clears every flag whose value went to session level,
    // and every section then leaves that line out.
    bool writeConnection;
    bool writeIceUfrag;
    bool writeIcePwd;
    bool writeSetup;
    bool writeFingerprint;

private:
    const SessionDescriptionWriterParams* m_params;
};
