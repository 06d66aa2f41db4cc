#pragma once

// The ICE agent of one RTP session, seen through plain records. The ICE
// machinery and the session description each define their own candidate
// record under the same name, so no file can see both: this bridge's source
// sees only ICE's, the RTP session's only the description's.

#include "common/ip_address/ip_address.h"

#include <cstddef>
#include <cstdint>

class LoggingInterface;
class MemoryAllocator;
class ZqMutex;
class ZqNetworkDataLayer;
class ZqNetworkDataPort;

namespace Quenda::Cmgr {

// TURN server details for a call that uses ICE; passed through unread.
struct TurnDetails
{
    IpAddress address{};
    uint16_t port = 0;
    char username[128] = {};
    char password[128] = {};
};

// The process-wide ICE set-up (own timer service and thread); once, before any agent.
void rtpSessionIceInitialise(MemoryAllocator* allocator, LoggingInterface* logger);

// One candidate, field for field as both records hold it.
struct IceCandidateFields
{
    char foundation[33] = {};
    uint32_t priority = 0;
    uint32_t type = 0;
    uint32_t transport = 0;
    IpAddress address{};
    uint16_t port = 0;
    IpAddress relatedAddress{};
    uint16_t relatedPort = 0;
    uint32_t generation = 0;
    bool hasGeneration = false;
};

struct IceNominatedEntry
{
    uint32_t component = 0;
    IceCandidateFields local;
    IpAddress destination{};
    uint16_t destinationPort = 0;
};

struct IceNominated
{
    uint16_t count = 0;
    IceNominatedEntry entries[2];
};

// What the agent tells its RTP session, on ICE threads.
class RtpSessionIceEvents
{
public:
    virtual void rtpSessionIce_gathered() = 0;
    virtual void rtpSessionIce_chosen() = 0;
    virtual void rtpSessionIce_log(const char* event) = 0;

protected:
    ~RtpSessionIceEvents() = default;
};

class RtpSessionIce
{
public:
    // The agent on the two ports, named "RtpSession", without TURN; null on failure.
    static RtpSessionIce* Create(MemoryAllocator* allocator, LoggingInterface* logger, ZqNetworkDataLayer* layer,
                                 const IpAddress* local, ZqNetworkDataPort* rtpPort, ZqNetworkDataPort* rtcpPort,
                                 RtpSessionIceEvents* events);
    void Destroy();

    bool awaitingLocalCandidates();
    bool awaitingChosenCandidates();
    void getLocalCredentials(char* ufrag, size_t ufragSize, char* password, size_t passwordSize);
    uint32_t getLocalCandidates(bool rtp, IceCandidateFields* out, uint32_t max);
    void setControlled();
    void setRemoteCredentials(const char* ufrag, const char* password);
    // No RTCP candidates: the agent drops its RTCP component (RTCP shares the RTP port).
    void setRemoteCandidates(bool rtp, const IceCandidateFields* list, uint32_t count);
    bool getNominated(IceNominated* out);

private:
    RtpSessionIce() = default;
    ~RtpSessionIce() = default;

    MemoryAllocator* m_allocator = nullptr;
    void* m_agent = nullptr;  // the ServerIceAgent
    void* m_owner = nullptr;  // its owner adapter
};

}  // namespace Quenda::Cmgr
