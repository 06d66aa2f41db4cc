/*
 * Wraps a server ICE agent behind opaque pointers so the RTP session deals only in plain records.
 * Create allocates the wrapper, then an adapter that turns agent callbacks into
 * RtpSessionIceEvents calls, then the agent with that adapter as owner; Destroy frees them in
 * reverse order through the same allocator. Each query or setting copies between the agent's
 * records and the plain ones, cutting candidate counts to kMaxCandidates.
 */
#include "apps/quenda/cmgr/rtp_session_ice.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "protocols/ice/ice_globals.h"
#include "server/common/ice_handler/server_ice_agent.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Quenda::Cmgr {

namespace {

// Gathering and choice reach the RTP session as events; the other four agent callbacks are only
// logged by name.
class OwnerAdapter final : public ServerIceAgentOwner
{
public:
    explicit OwnerAdapter(RtpSessionIceEvents* events) : m_events(events) {}
    void iceAgentOwnerCandidateInformationGathered() override { m_events->rtpSessionIce_gathered(); }
    void iceAgentOwnerDestinationChosen() override { m_events->rtpSessionIce_chosen(); }
    void iceAgentOwnerDisconnected() override { m_events->rtpSessionIce_log("iceAgentOwnerDisconnected"); }
    void iceAgentOwnerRemoteAddressBindSucceeded() override
    {
        m_events->rtpSessionIce_log("iceAgentOwnerRemoteAddressBindSucceeded");
    }
    void iceAgentOwnerDataIndicationPayloadReceived(const uint8_t*, uint16_t) override
    {
        m_events->rtpSessionIce_log("iceAgentOwnerDataIndicationPayloadReceived");
    }
    void iceAgentOwnerRebindRequired() override { m_events->rtpSessionIce_log("iceAgentOwnerRebindRequired"); }

private:
    RtpSessionIceEvents* m_events;
};

// m_agent always holds the ServerIceAgent made in Create.
ServerIceAgent* agentOf(void* agent)
{
    return static_cast<ServerIceAgent*>(agent);
}

// Limit applied to local and remote candidate counts in both directions.
constexpr uint32_t kMaxCandidates = 32;

}  // namespace

void rtpSessionIceInitialise(MemoryAllocator* allocator, LoggingInterface* logger)
{
    Ice::initialise(allocator, logger, nullptr, nullptr);
}

RtpSessionIce* RtpSessionIce::Create(MemoryAllocator* allocator, LoggingInterface* logger, ZqNetworkDataLayer* layer,
                                     const IpAddress* local, ZqNetworkDataPort* rtpPort, ZqNetworkDataPort* rtcpPort,
                                     RtpSessionIceEvents* events)
{
    void* block = allocator->allocateDynamic(sizeof(RtpSessionIce), "RtpSessionIce");
    if (block == nullptr)
        return nullptr;
    RtpSessionIce* ice = new (block) RtpSessionIce();
    // Set at once so Destroy can release the wrapper after any later failure.
    ice->m_allocator = allocator;
    void* ownerBlock = allocator->allocateDynamic(sizeof(OwnerAdapter), "RtpSessionIceOwner");
    if (ownerBlock == nullptr)
    {
        ice->Destroy();
        return nullptr;
    }
    OwnerAdapter* owner = new (ownerBlock) OwnerAdapter(events);
    ice->m_owner = owner;
    ice->m_agent = ServerIceAgent::Create(allocator, logger, layer, local, rtpPort, rtcpPort, nullptr, false, false,
                                          false, false, owner, nullptr, nullptr, "RtpSession");
    if (ice->m_agent == nullptr)
    {
        ice->Destroy();
        return nullptr;
    }
    return ice;
}

void RtpSessionIce::Destroy()
{
    // The agent goes before the adapter it calls into.
    if (m_agent != nullptr)
        agentOf(m_agent)->Destroy();
    m_agent = nullptr;
    if (m_owner != nullptr)
    {
        static_cast<OwnerAdapter*>(m_owner)->~OwnerAdapter();
        m_allocator->releaseDynamic(m_owner);
    }
    // Saved before the destructor, after which members cannot be read.
    MemoryAllocator* allocator = m_allocator;
    this->~RtpSessionIce();
    allocator->releaseDynamic(this);
}

bool RtpSessionIce::awaitingLocalCandidates()
{
    bool final = false;
    // Still awaiting until gathering is reported and flagged final.
    return !agentOf(m_agent)->candidateInformationGathered(&final) || !final;
}

bool RtpSessionIce::awaitingChosenCandidates()
{
    // A null record asks only whether nominated information is available.
    return !agentOf(m_agent)->nominatedCandidateInformationAvailable(nullptr);
}

void RtpSessionIce::getLocalCredentials(char* ufrag, size_t ufragSize, char* password, size_t passwordSize)
{
    Ice::AgentAttributes attributes;
    // Zeroing first leaves empty strings when the agent fills nothing; snprintf truncates to the
    // caller's buffers.
    memset(&attributes, 0, sizeof(attributes));
    agentOf(m_agent)->getLocalAgentAttributes(&attributes);
    snprintf(ufrag, ufragSize, "%s", attributes.username_fragment);
    snprintf(password, passwordSize, "%s", attributes.password);
}

uint32_t RtpSessionIce::getLocalCandidates(bool rtp, IceCandidate* out, uint32_t max)
{
    if (max > kMaxCandidates)
        max = kMaxCandidates;
    return agentOf(m_agent)->getLocalCandidates(rtp, out, max);
}

void RtpSessionIce::setControlled()
{
    agentOf(m_agent)->setStunControlling(false);
}

void RtpSessionIce::setRemoteCredentials(const char* ufrag, const char* password)
{
    Ice::AgentAttributes attributes;
    memset(&attributes, 0, sizeof(attributes));
    // Credentials longer than the agent's fields are truncated, and the result is always
    // terminated.
    snprintf(attributes.username_fragment, sizeof(attributes.username_fragment), "%s", ufrag);
    snprintf(attributes.password, sizeof(attributes.password), "%s", password);
    agentOf(m_agent)->setRemoteAgentAttributes(&attributes);
}

void RtpSessionIce::setRemoteCandidates(bool rtp, const IceCandidate* list, uint32_t count)
{
    if (count > kMaxCandidates)
        count = kMaxCandidates;
    agentOf(m_agent)->configureRemoteCandidates(rtp, list, count);
}

bool RtpSessionIce::getNominated(IceNominated* out)
{
    Ice::NominatedCandidateInformation information;
    memset(&information, 0, sizeof(information));
    if (!agentOf(m_agent)->nominatedCandidateInformationAvailable(&information))
        return false;
    *out = IceNominated();
    // count keeps the agent's full total while only two entries are copied; writeIceCompletion
    // uses that total to reject anything but two. For example, a total of 3 yields two entries and
    // a count of 3.
    out->count = information.count;
    uint16_t kept = 0;
    for (uint16_t i = 0; i < information.count && kept < 2; ++i)
    {
        const Ice::NominatedCandidateEntry& entry = information.entries[i];
        IceNominatedEntry& copy = out->entries[kept++];
        copy.component = entry.component_id;
        copy.local = entry.local;
        copy.destination = entry.destination_address;
        copy.destinationPort = entry.destination_port;
    }
    return true;
}

}  // namespace Quenda::Cmgr
