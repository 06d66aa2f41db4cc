/*
 * Builds and tears down one RTP stream in allocator memory: Create places the object, startup
 * makes a UDP pair, wraps each socket in a data-layer port, makes the RTCP session and then the
 * RTCP and RTP receivers, and any failure is undone by Release running the destructor, which frees
 * whatever is non-null. Received RTP is handed to the owner read from an atomic pointer, received
 * RTCP to the RTCP session, and RTCP is sent through an egress rebuilt whenever the default
 * control destination changes. ICE calls go to an optional RtpSessionIce agent whose events come
 * back through the up-call mutex to the owner. Create and Release need the application mutex held.
 */
#include "apps/quenda/cmgr/rtp_session.h"

#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/session_description/media_description.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Quenda::Cmgr {

namespace {

// Every log line goes through the call manager's parameters, so the logger is looked up at each
// use.
LoggingInterface* sessionLogger(CallManagerServices* cmgr)
{
    return cmgr->cmgr_getParameters()->logger.get();
}

}  // namespace

// Both control addresses start invalid, so the first valid destination given to
// setDefaultControlDestination differs and starts a sender.
RtpSession::RtpSession(CallManagerServices* cmgr) : m_cmgr(cmgr)
{
    ipAddressMakeInvalid(&m_default_control_address);
    ipAddressMakeInvalid(&m_current_control_address);
}

RtpSession* RtpSession::Create(CallManagerServices* cmgr, const IpAddress* local)
{
    // The object lives in allocator memory and is built with placement new, so it must be freed
    // through Release, never delete.
    void* block = cmgr->getMemoryAllocator()->allocateDynamic(sizeof(RtpSession), "RtpSession");
    if (block == nullptr)
        return nullptr;
    RtpSession* session = new (block) RtpSession(cmgr);
    // A failed startup leaves members partly set; Release's destructor releases exactly those that
    // are non-null.
    if (!session->startup(local))
    {
        session->Release();
        return nullptr;
    }
    return session;
}

bool RtpSession::startup(const IpAddress* local)
{
    CallManagerServices* cmgr = m_cmgr;
    // The application mutex must be held; the assertions that follow require a fresh session, so
    // startup runs once.
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_cmgr->getApplicationMutex()) != ZqMutexStatus_DefinitelyNotLocked);
    ZQ_FATAL_ASSERT(!m_network_socket_media);
    ZQ_FATAL_ASSERT(!m_network_socket_control);
    ZQ_FATAL_ASSERT(!m_network_data_port_media);
    ZQ_FATAL_ASSERT(!m_network_data_port_control);
    LoggingInterface* logger = sessionLogger(cmgr);

    if (!NetworkSocket::createUdpPairTracked(&m_network_socket_media, &m_network_socket_control, local, 0))
    {
        logger->messageError("failed to create UDP socket pair for RTP session on %#I", local);
        return false;
    }
    ZqNetworkDataLayer* layer = cmgr->getNetworkDataLayer();
    m_network_data_port_media = layer->createPort(m_network_socket_media, true);
    m_network_data_port_control = layer->createPort(m_network_socket_control, false);
    // If only one port was made, the destructor destroys it and destroys the other socket
    // directly.
    if (m_network_data_port_media == nullptr || m_network_data_port_control == nullptr)
    {
        logger->messageError("failed to create network data layer ports (%p %p)", (void*)m_network_data_port_media,
                             (void*)m_network_data_port_control);
        return false;
    }
    // The RTCP session is made before its receiver because rtcpIngressFn asserts that the session
    // exists.
    m_rtcp_session = cmgr->createRtcpSession(this);
    if (m_rtcp_session == nullptr)
    {
        logger->messageWarning("unable to create RTP session RTCP handler");
        return false;
    }
    // RTCP packets arrive with their receive time, which rtcpIngressFn passes to the RTCP session.
    ZqNetworkDataIngressFilter rtcpFilter;
    rtcpFilter.rtcp = true;
    rtcpFilter.timestamp = true;
    m_rtcp_receiver = m_network_data_port_control->createIngress(rtcpIngressFn, this, 0, rtcpFilter);
    if (m_rtcp_receiver == nullptr)
    {
        logger->messageWarning("unable to create RTP session RTCP ingress");
        return false;
    }
    ZqNetworkDataIngressFilter rtpFilter;
    rtpFilter.rtp = true;
    rtpFilter.timestamp = true;
    m_rtp_receiver = m_network_data_port_media->createIngress(rtpIngressFn, this, 0, rtpFilter);
    if (m_rtp_receiver == nullptr)
    {
        logger->messageWarning("unable to create RTP session RTP ingress");
        return false;
    }
    return true;
}

void RtpSession::Release()
{
    CallManagerServices* cmgr = m_cmgr;
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_cmgr->getApplicationMutex()) != ZqMutexStatus_DefinitelyNotLocked);
    // The allocator is fetched before the destructor runs, since m_cmgr cannot be read afterwards.
    MemoryAllocator* allocator = cmgr->getMemoryAllocator();
    this->~RtpSession();
    allocator->releaseDynamic(this);
}

RtpSession::~RtpSession()
{
    // Clearing the owner first takes the up-call mutex, so an ICE update in progress finishes, and
    // the receive threads stop forwarding packets to the owner.
    setOwner(nullptr);
    // Receivers first: once they are gone no thread reaches the objects below.
    if (m_rtp_receiver != nullptr)
        m_rtp_receiver->Destroy();
    m_rtp_receiver = nullptr;
    if (m_rtcp_receiver != nullptr)
        m_rtcp_receiver->Destroy();
    m_rtcp_receiver = nullptr;
    // The transmitter is detached before its egress is destroyed, so the RTCP session holds no
    // handle to a destroyed sender.
    if (m_rtcp_session != nullptr)
        m_rtcp_session->setTransmitter(nullptr, nullptr, 0);
    if (m_rtcp_sender != nullptr)
        m_rtcp_sender->Destroy();
    m_rtcp_sender = nullptr;
    m_rtcp_sender_active = false;
    // The RTCP session goes only after its receiver, which calls into it.
    if (m_rtcp_session != nullptr)
        m_rtcp_session->Destroy();
    m_rtcp_session = nullptr;
    // The ICE agent uses both ports, so it is destroyed before them.
    if (m_ice_agent != nullptr)
        m_ice_agent->Destroy();
    m_ice_agent = nullptr;
    // A port owns and closes its socket; a socket without a port is destroyed here.
    if (m_network_data_port_media != nullptr)
        ZqNetworkDataPort::Destroy(m_network_data_port_media);
    else if (m_network_socket_media != nullptr)
        m_network_socket_media->destroy();
    if (m_network_data_port_control != nullptr)
        ZqNetworkDataPort::Destroy(m_network_data_port_control);
    else if (m_network_socket_control != nullptr)
        m_network_socket_control->destroy();
    m_network_data_port_media = nullptr;
    m_network_data_port_control = nullptr;
    m_network_socket_media = nullptr;
    m_network_socket_control = nullptr;
}

// The store is made under the up-call mutex so it cannot interleave with notifyOwnerIceUpdate;
// receive threads read the atomic without that mutex.
void RtpSession::setOwner(RtpSessionOwner* owner)
{
    zq_mutex_lock(m_cmgr->getCallUpMutex(), __FILE__, __LINE__);
    m_owner.store(owner, std::memory_order_release);
    zq_mutex_unlock(m_cmgr->getCallUpMutex(), __FILE__, __LINE__);
}

// Zero when startup never made the socket.
uint16_t RtpSession::getRtpPort() const
{
    return m_network_socket_media != nullptr ? m_network_socket_media->getPortNumber() : 0;
}

uint16_t RtpSession::getRtcpPort() const
{
    return m_network_socket_control != nullptr ? m_network_socket_control->getPortNumber() : 0;
}

// At most one agent per session, bound to both data-layer ports with this session as its event
// sink.
bool RtpSession::activateIce(const TurnDetails*, const IpAddress* local)
{
    ZQ_FATAL_ASSERT(!m_ice_agent);
    // The TURN details are not used: this program's agents gather host candidates only.
    m_ice_agent = RtpSessionIce::Create(m_cmgr->getMemoryAllocator(), sessionLogger(m_cmgr),
                                        m_cmgr->getNetworkDataLayer(), local, m_network_data_port_media,
                                        m_network_data_port_control, this);
    return m_ice_agent != nullptr;
}

// False when ICE is not in use.
bool RtpSession::awaitingLocalIceCandidates()
{
    return m_ice_agent != nullptr && m_ice_agent->awaitingLocalCandidates();
}

bool RtpSession::awaitingChosenIceCandidates()
{
    return m_ice_agent != nullptr && m_ice_agent->awaitingChosenCandidates();
}

namespace {

// Appends the agent's candidates of one component to a list of at most 32.
void appendLocal(RtpSessionIce* agent, bool rtp, IceCandidate* list, uint32_t* count)
{
    // The count is both the fill level and the write offset; for example, at 30 of a limit of 32
    // the agent may add two more.
    if (*count >= MediaDescription::MAX_CANDIDATES)
        return;
    *count += agent->getLocalCandidates(rtp, list + *count, MediaDescription::MAX_CANDIDATES - *count);
}

}  // namespace

// Credentials are copied within the description's buffer sizes, and candidates are added after any
// already listed.
void RtpSession::writeLocalIceCandidates(MediaDescription* description)
{
    if (m_ice_agent == nullptr || description == nullptr)
        return;
    m_ice_agent->getLocalCredentials(description->iceUfrag, sizeof(description->iceUfrag), description->icePwd,
                                     sizeof(description->icePwd));
    appendLocal(m_ice_agent, true, description->candidates, &description->numCandidates);
    appendLocal(m_ice_agent, false, description->rtcpCandidates, &description->numRtcpCandidates);
}

void RtpSession::updateRemoteIceCandidates(const MediaDescription* remote)
{
    if (m_ice_agent == nullptr || remote == nullptr)
        return;
    // Applying a remote description puts this agent in the controlled role before the remote
    // credentials and candidates are set.
    m_ice_agent->setControlled();
    m_ice_agent->setRemoteCredentials(remote->iceUfrag, remote->icePwd);
    // Counts beyond the description's limit are cut down to it.
    uint32_t count = remote->numCandidates < MediaDescription::MAX_CANDIDATES ? remote->numCandidates
                                                                               : MediaDescription::MAX_CANDIDATES;
    m_ice_agent->setRemoteCandidates(true, remote->candidates, count);
    count = remote->numRtcpCandidates < MediaDescription::MAX_CANDIDATES ? remote->numRtcpCandidates
                                                                         : MediaDescription::MAX_CANDIDATES;
    m_ice_agent->setRemoteCandidates(false, remote->rtcpCandidates, count);
}

// Needs a nominated pair with exactly two components: component 1 supplies the RTP local candidate
// and destination, component 2 the RTCP ones. Otherwise the reason is logged and the description
// is left as the credential copy made it.
void RtpSession::writeIceCompletion(MediaDescription* description)
{
    if (m_ice_agent == nullptr || description == nullptr)
        return;
    LoggingInterface* logger = sessionLogger(m_cmgr);
    m_ice_agent->getLocalCredentials(description->iceUfrag, sizeof(description->iceUfrag), description->icePwd,
                                     sizeof(description->icePwd));
    IceNominated nominated;
    if (!m_ice_agent->getNominated(&nominated))
    {
        logger->messageInfo("RtpSession::writeIceCompletion failed; !nominatedCandidateInformationAvailable()");
        return;
    }
    const IceNominatedEntry* rtp = nullptr;
    const IceNominatedEntry* rtcp = nullptr;
    // Only the first two entries are looked at, the two slots IceNominated holds.
    for (uint16_t i = 0; i < nominated.count && i < 2; ++i)
    {
        if (nominated.entries[i].component == 1)
            rtp = &nominated.entries[i];
        else if (nominated.entries[i].component == 2)
            rtcp = &nominated.entries[i];
    }
    if (rtp == nullptr)
    {
        logger->messageInfo("RtpSession::writeIceCompletion failed; no RTP candidate found");
        return;
    }
    // For example, a count of 1 with only component 1 passes the RTP check but stops here.
    if (nominated.count != 2 || rtcp == nullptr)
    {
        logger->messageInfo("RtpSession::writeIceCompletion failed; num_components=%u", (uint32_t)nominated.count);
        return;
    }
    // A full list gets no new candidate, yet the remote addresses below are still written.
    if (description->numCandidates < MediaDescription::MAX_CANDIDATES)
        description->candidates[description->numCandidates++] = rtp->local;
    if (description->numRtcpCandidates < MediaDescription::MAX_CANDIDATES)
        description->rtcpCandidates[description->numRtcpCandidates++] = rtcp->local;
    description->remoteRtpAddress = rtp->destination;
    description->remoteRtpPort = rtp->destinationPort;
    description->remoteRtcpAddress = rtcp->destination;
    description->remoteRtcpPort = rtcp->destinationPort;
}

// Holding the up-call mutex while calling the owner keeps setOwner from swapping or clearing it
// during the call.
void RtpSession::notifyOwnerIceUpdate()
{
    zq_mutex_lock(m_cmgr->getCallUpMutex(), __FILE__, __LINE__);
    RtpSessionOwner* owner = m_owner.load(std::memory_order_acquire);
    if (owner != nullptr)
        owner->rtpSessionOwner_iceUpdate();
    zq_mutex_unlock(m_cmgr->getCallUpMutex(), __FILE__, __LINE__);
}

void RtpSession::rtpSessionIce_gathered()
{
    notifyOwnerIceUpdate();
}

void RtpSession::rtpSessionIce_chosen()
{
    notifyOwnerIceUpdate();
}

void RtpSession::rtpSessionIce_log(const char* event)
{
    sessionLogger(m_cmgr)->messageInfo("RtpSession %p: %s()", (void*)this, event);
}

// Unchanged input is a no-op; a null address clears the destination only when one is set, and in
// that case the given port is still stored.
void RtpSession::setDefaultControlDestination(const IpAddress* address, uint32_t port)
{
    if (address != nullptr)
    {
        if (ipAddressesEqual(address, &m_default_control_address) && port == m_default_control_port)
            return;
        m_default_control_address = *address;
        m_default_control_port = port;
    }
    else
    {
        if (!ipAddressIsValid(&m_default_control_address))
            return;
        ipAddressMakeInvalid(&m_default_control_address);
        m_default_control_port = port;
    }
    if (m_cmgr->callTraceEnabled())
    {
        LoggingInterface* logger = sessionLogger(m_cmgr);
        if (ipAddressIsValid(&m_default_control_address))
            logger->messageInfo("RtpSession default control address now %#I:%u", &m_default_control_address,
                                m_default_control_port);
        else
            logger->messageInfo("RtpSession default control address no longer available");
    }
    // Any change goes through refreshRtcpDestination, which rebuilds or removes the sender.
    refreshRtcpDestination();
}

// With a valid destination, the sender is kept when it is active towards the same address and
// port, otherwise it is replaced; without one, an active sender is torn down.
void RtpSession::refreshRtcpDestination()
{
    if (ipAddressIsValid(&m_default_control_address))
    {
        if (m_rtcp_sender_active && ipAddressesEqual(&m_current_control_address, &m_default_control_address) &&
            m_current_control_port == m_default_control_port)
            return;
        // The transmitter is detached before the old egress is destroyed, as in the destructor.
        if (m_rtcp_session != nullptr)
            m_rtcp_session->setTransmitter(nullptr, nullptr, 0);
        if (m_rtcp_sender != nullptr)
            m_rtcp_sender->Destroy();
        m_rtcp_sender = nullptr;
        m_current_control_address = m_default_control_address;
        m_current_control_port = m_default_control_port;
        m_rtcp_sender_active = true;
        if (m_network_data_port_control != nullptr)
            m_rtcp_sender =
                m_network_data_port_control->createEgress(&m_current_control_address, m_current_control_port);
        // Without a sender the session stays active and mute until the destination changes.
        if (m_rtcp_sender != nullptr && m_rtcp_session != nullptr)
            m_rtcp_session->setTransmitter(rtcpEgressFn, m_cmgr->getNetworkDataLayer(),
                                           m_rtcp_sender->getSafeHandle());
        return;
    }
    if (!m_rtcp_sender_active)
        return;
    if (m_rtcp_session != nullptr)
        m_rtcp_session->setTransmitter(nullptr, nullptr, 0);
    if (m_rtcp_sender != nullptr)
        m_rtcp_sender->Destroy();
    m_rtcp_sender = nullptr;
    m_rtcp_sender_active = false;
}

void RtpSession::rtpIngressFn(void* context, uintptr_t, const uint8_t* data, uint32_t length, const IpAddress*,
                              uint32_t, uint64_t)
{
    // A packet that arrives while no owner is set is dropped.
    RtpSession* session = static_cast<RtpSession*>(context);
    // The owner outlives this callback: it destroys the session, and so this
    // receiver, before anything the callback reaches.
    RtpSessionOwner* owner = session->m_owner.load(std::memory_order_acquire);
    if (owner != nullptr)
        owner->rtpRxFn(session, data, length);
}

void RtpSession::rtcpIngressFn(void* context, uintptr_t, const uint8_t* data, uint32_t length, const IpAddress*,
                               uint32_t, uint64_t time_us)
{
    RtpSession* rtp_session = static_cast<RtpSession*>(context);
    // Holds because the RTCP session is made before this receiver and destroyed after it.
    ZQ_FATAL_ASSERT(rtp_session->m_rtcp_session);
    rtp_session->m_rtcp_session->dataReceived(data, length, time_us);
}

// The context is the data layer registered in refreshRtcpDestination, and the handle picks the
// egress.
void RtpSession::rtcpEgressFn(void* context, uint32_t handle, const uint8_t* data, uint32_t length)
{
    static_cast<ZqNetworkDataLayer*>(context)->sendEgressData(handle, data, length);
}

}  // namespace Quenda::Cmgr
