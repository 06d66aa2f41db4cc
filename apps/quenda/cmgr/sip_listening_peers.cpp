/*
 * Decides at accept time whether a SIP peer may connect. sipPeerCheck reads the mode's
 * allowed-peers key and the "sip" TLS policy from live configuration on every call, then hands
 * them to sipPeerAllowed. sipPeerAllowed either demands a verified client certificate or matches
 * the remote address against the list through sipPeerAddressListed. That function splits the list;
 * entryMatches parses each entry, and prefixMatches compares the leading bits.
 */
#include "apps/quenda/cmgr/sip_listening_peers.h"

#include "common/config_reader/config_reader.h"
#include "common/logging/logging_interface.h"
#include "common/zq_ssl/tls_policy.h"

#include <cstdlib>
#include <cstring>

namespace Quenda::Cmgr {

namespace {

// Whole bytes are compared first, then the high bits of the next byte. For /20, bytes 0 and 1 must
// be equal and byte 2 is compared under mask 0xF0. A prefix of 0 matches any address of the same
// type.
bool prefixMatches(const IpAddress* network, unsigned bits, const IpAddress* remote)
{
    const unsigned total = network->type == IpAddress::IP_ADDRESS_V4 ? 32 : 128;
    if (bits > total)
        return false;
    for (unsigned i = 0; i < bits / 8; ++i)
        if (network->address[i] != remote->address[i])
            return false;
    if (bits % 8 != 0) {
        const uint8_t mask = uint8_t(0xFF << (8 - bits % 8));
        if ((network->address[bits / 8] & mask) != (remote->address[bits / 8] & mask))
            return false;
    }
    return true;
}

bool entryMatches(const std::string& entry, const IpAddress* remote, bool* valid)
{
    const size_t slash = entry.find('/');
    IpAddress network{};
    if (!ipAddressFromString(&network, entry.substr(0, slash))) {
        *valid = false;
        return false;
    }
    unsigned bits = network.type == IpAddress::IP_ADDRESS_V4 ? 32 : 128;
    if (slash != std::string::npos) {
        const std::string digits = entry.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
            *valid = false;
            return false;
        }
        bits = unsigned(std::strtoul(digits.c_str(), nullptr, 10));
        if (bits > (network.type == IpAddress::IP_ADDRESS_V4 ? 32u : 128u)) {
            *valid = false;
            return false;
        }
    }
    *valid = true;
    IpAddress candidate = *remote;
    IpAddress mapped{};
    // An IPv4 peer reaching an IPv6 socket arrives as a mapped address.
    if (network.type == IpAddress::IP_ADDRESS_V4 && candidate.type == IpAddress::IP_ADDRESS_V6 &&
        ipAddressIsV6MappedV4(&mapped, &candidate))
        candidate = mapped;
    // An IPv6 entry never matches an IPv4 peer, and an IPv4 entry matches an IPv6 peer only
    // through the mapped form above.
    if (candidate.type != network.type)
        return false;
    return prefixMatches(&network, bits, &candidate);
}

}  // namespace

// Splits on commas, spaces and tabs, skipping empty pieces. The whole list is scanned even after a
// match, so the first invalid entry is still reported. badEntry is only written while it is empty.
bool sipPeerAddressListed(const std::string& list, const IpAddress* remote, std::string* badEntry)
{
    size_t position = 0;
    bool listed = false;
    while (position < list.size()) {
        const size_t start = list.find_first_not_of(", \t", position);
        if (start == std::string::npos)
            break;
        size_t end = list.find_first_of(", \t", start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(start, end - start);
        bool valid = true;
        if (entryMatches(entry, remote, &valid))
            listed = true;
        if (!valid && badEntry != nullptr && badEntry->empty())
            *badEntry = entry;
        position = end;
    }
    return listed;
}

bool sipPeerAllowed(const IpAddress* remote, bool tls, bool certificateVerified, int tlsFlags,
                    const std::string& trustedFile, const std::optional<std::string>& allowedPeers,
                    LoggingInterface* logger)
{
    // With TLS and the verify bit set, the address list is not consulted at all.
    if (tls && (tlsFlags & 1) != 0) {
        // Verification required: only a client certificate that verified admits a TLS peer.
        if (trustedFile.empty()) {
            if (logger != nullptr)
                logger->messageError("SIP TLS client %#I refused: verification required but no trusted "
                                     "certificates configured",
                                     remote);
            return false;
        }
        return certificateVerified;
    }
    // An absent key admits loopback only. A present key that is empty or all invalid admits
    // nobody, loopback included.
    if (!allowedPeers)
        return ipAddressIsLoopback(remote);
    std::string bad;
    const bool listed = sipPeerAddressListed(*allowedPeers, remote, &bad);
    if (!bad.empty() && logger != nullptr)
        logger->messageWarning("ignoring invalid allowed SIP peer \"%s\" in config", bad.c_str());
    return listed;
}

bool sipPeerCheck(void* user, const IpAddress* remote, uint16_t /*remotePort*/, bool tls, bool certificateVerified)
{
    const auto* policy = static_cast<const SipPeerPolicy*>(user);
    const char* key = policy->mode == 0 ? "config.recorder.sip.allowed_peers" : "config.streamer.sip.allowed_peers";
    // Configuration is read on each connection, so edits apply to the next accept. The TLS policy
    // is read only for TLS; TCP passes flags 0, so the certificate branch is never taken.
    const std::optional<std::string> allowed = getConfigReader()->readConfigStringValue(key);
    const int flags = tls ? crypto::tls::get_tls_flags("sip") : 0;
    const std::string trusted = tls ? crypto::tls::get_trusted_certs("sip") : std::string();
    return sipPeerAllowed(remote, tls, certificateVerified, flags, trusted, allowed, policy->logger);
}

}  // namespace Quenda::Cmgr
