#pragma once
// The records the client fills to start an outgoing usage and to release its
// first request once the local address is known. Plain value records: the
// stack copies what it keeps; texts are terminated, empty when unused.

#include <cstdint>

#include "common/ip_address/ip_address.h"

class SessionDescription;

namespace C3p
{
struct Message;
}

namespace Sip
{

enum DnsResolutionRule : uint32_t;

struct CallParameters
{
    bool encrypted;
    bool encryptedMedia;
    uint64_t userPointer;
    bool microsoftSrvLookups;
    DnsResolutionRule dnsRule;
    bool assertedVerificationHeader;
    char proxyAddress[256];
    char natProxyAddress[256];
    char displayName[128];
    char tracingName[64];
    char globalSessionId[128];
    char msConversationId[256];
    char resourcePriority[64];
    // Treat the peer as a telepresence endpoint of the rud kind.
    bool rudEndpoint;
    bool vexinCallInfoSupported;
    char toUri[1024];
    char fromUri[1024];
    // A URI or a Contact line ("<sip:...>;param"): its URI becomes our contact.
    char contact[512];
    char thirdUri[512];
    // Seconds an outgoing INVITE or OPTIONS may stay in Proceeding (0: 40).
    uint32_t proceedingTimeout;
    // The offer; null leaves the INVITE waiting for transmitInitialInvite.
    const SessionDescription* sessionDescription;
    const C3p::Message* c3pMessage;
    char localEpid[64];
};

struct InitialInviteParameters
{
    static constexpr uint32_t kMaxRoutes = 8;

    const SessionDescription* sessionDescription;
    const C3p::Message* c3pMessage;
    IpAddress localSignallingAddress;
    uint16_t localSignallingPort;
    char contactUri[512];
    char localUri[512];
    // Configured routes, each a Route value ("<sip:proxy;lr>").
    uint32_t routeCount;
    char routes[kMaxRoutes][256];
    char localEpid[64];
};

struct RegistrationParameters
{
    bool encrypted;
    uint64_t userPointer;
    DnsResolutionRule dnsRule;
    char tracingName[64];
    char proxyAddress[256];
    char toUri[1024];
    char fromUri[1024];
    char contact[512];
    // "user@domain": the domain is the REGISTER's Request-URI.
    char userName[1024];
};

struct MakeSubscriptionParameters
{
    bool encrypted;
    uint64_t userPointer;
    bool microsoftSrvLookups;
    DnsResolutionRule dnsRule;
    char tracingName[64];
    char proxyAddress[256];
    char natProxyAddress[256];
    // The conference to subscribe to: To URI and first target.
    char toUri[1024];
    uint32_t eventType; // a SubscriptionEventType
};

struct InitialSubscriptionParameters
{
    IpAddress localSignallingAddress;
    uint16_t localSignallingPort;
    char contactUri[512];
    char localUri[512];
    char localEpid[64];
};

// A SERVICE request carrying a C3P message.
struct C3pServiceParameters
{
    uint64_t userPointer;
    DnsResolutionRule dnsRule;
    char tracingName[64];
    char toUri[1024];
    char fromUri[1024];
    char contact[512];
    const C3p::Message* message;
};

// The URIs of a SERVICE usage (MRAS credentials) or of the provisioning
// SUBSCRIBE (one URI for From, To and Contact).
struct ServiceUris
{
    uint64_t userPointer;
    DnsResolutionRule dnsRule;
    char tracingName[64];
    char toUri[1024];
    char fromUri[1024];
    char contact[512];
};

} // namespace Sip
