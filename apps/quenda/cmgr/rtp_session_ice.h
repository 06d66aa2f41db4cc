#pragma once

// The ICE agent of one RTP session, seen through plain records. Candidates are
// the session description's own record, which the ICE agent fills and reads.

#include "common/ip_address/ip_address.h"
#include "common/session_description/ice_candidate.h"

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

struct IceNominatedEntry
{
    uint32_t component = 0;
    IceCandidate local{};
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
    uint32_t getLocalCandidates(bool rtp, IceCandidate* out, uint32_t max);
    void setControlled();
    void setRemoteCredentials(const char* ufrag, const char* password);
    // No RTCP candidates: the agent drops its RTCP component (RTCP shares the RTP port).
    void setRemoteCandidates(bool rtp, const IceCandidate* list, uint32_t count);
    bool getNominated(IceNominated* out);

private:
    RtpSessionIce() = default;
    ~RtpSessionIce() = default;

    MemoryAllocator* m_allocator = nullptr;
    void* m_agent = nullptr;  // the ServerIceAgent
    void* m_owner = nullptr;  // its owner adapter
};

}  // namespace Quenda::Cmgr
