#pragma once

// SDP writer: the fixed line order of this system's dialect, with session-wide
// values that every active section shares hoisted to session level.

#include "common/session_description/session_description.h"
#include "common/text_utils/text_writer.h"

#include <cstddef>
#include <cstdint>

struct SessionDescriptionWriterParams
{
    bool escapeLineEnds;           // lines end with the four characters \r\n
    bool hideCandidateAddresses;   // no candidate address is shown: candidates are left out
    bool simplifiedForm;           // lower-case transports, RTP candidates only, no lifetimes, no "*" feedback
    bool omitCandidateGeneration;  // no "generation %u "
    bool hoistIceCredentials;      // a=ice-ufrag and a=ice-pwd may go to session level
    bool hoistSetupAndFingerprint; // a=setup and a=fingerprint may go to session level
    bool tcpTypeCandidates;        // "TCP" with "tcptype" instead of TCP-ACT and TCP-PASS
};

// Writes the body into the buffer. Returns the number of characters written,
// or 0 when the body did not fit: a cut body must never be sent.
uint32_t writeSdp(TextBuffer<char>* output, const SessionDescription* description,
                  const SessionDescriptionWriterParams* params);

// The text form, with ICE credentials and setup/fingerprint hoisting allowed.
// On a buffer that is too small it returns 0 and leaves an empty text.
uint32_t writeSdp(char* buffer, size_t size, const SessionDescription* description);
