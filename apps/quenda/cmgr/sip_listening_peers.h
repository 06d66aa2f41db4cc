#pragma once

// Who may place calls: a TLS client whose certificate verified against the
// "sip" trusted file (required when the policy's verify bit is set), or a peer
// whose address is in "config.<recorder|streamer>.sip.allowed_peers" (addresses
// and prefixes such as 10.1.0.0/16, separated by commas or blanks; loopback
// only when the key is absent). Everything else is closed at accept.

#include "common/ip_address/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>

class LoggingInterface;

namespace Quenda::Cmgr {

// True when the address matches an entry of the list. Entries that are neither
// an address nor an address with a prefix length are ignored (and reported
// through badEntry when given).
bool sipPeerAddressListed(const std::string& list, const IpAddress* remote, std::string* badEntry = nullptr);

struct SipPeerPolicy
{
    int32_t mode = 0;  // recorder keys in mode 0, streamer keys otherwise
    LoggingInterface* logger = nullptr;
};

// The decision itself, on the values the configuration gave.
bool sipPeerAllowed(const IpAddress* remote, bool tls, bool certificateVerified, int tlsFlags,
                    const std::string& trustedFile, const std::optional<std::string>& allowedPeers,
                    LoggingInterface* logger);

// ServerSipPeerCheckFunction over the live configuration; user is a SipPeerPolicy.
bool sipPeerCheck(void* user, const IpAddress* remote, uint16_t remotePort, bool tls, bool certificateVerified);

}  // namespace Quenda::Cmgr
