#pragma once

// One media stream of a call: a tracked UDP port pair, the two data-layer ports
// made from it, the stream's RTCP session and, only for a call that uses ICE,
// its ICE agent. Received RTP goes straight to the owner (the call), received
// RTCP to the RTCP session; RTCP leaves towards the address and port that the
// remote description gave. It sends no RTP.

#include "apps/quenda/cmgr/rtp_session_ice.h"
#include "common/ip_address/ip_address.h"
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"

#include <atomic>
#include <cstdint>

class MediaDescription;
class NetworkSocketUdp;
class ZqNetworkDataEgress;
class ZqNetworkDataIngress;
class ZqNetworkDataPort;

namespace Quenda::Cmgr {

class CallManagerServices;
class RtpSession;

class RtpSessionOwner
{
public:
    virtual void rtpSessionOwner_iceUpdate() {}
    // On a data-layer receive thread, without any lock of the session.
    virtual void rtpRxFn(const RtpSession* session, const uint8_t* data, uint32_t length) = 0;

protected:
    ~RtpSessionOwner() = default;
};

class RtpSession : public RtcpSessionWrappedInterfaceOwner, public RtpSessionIceEvents
{
public:
    // Application lock held. Null (everything made so far undone) on failure.
    static RtpSession* Create(CallManagerServices* cmgr, const IpAddress* local);
    void Release();

    void setOwner(RtpSessionOwner* owner);

    bool activateIce(const TurnDetails* turn, const IpAddress* local);
    bool awaitingLocalIceCandidates();
    bool awaitingChosenIceCandidates();
    void writeLocalIceCandidates(MediaDescription* description);
    void updateRemoteIceCandidates(const MediaDescription* remote);
    void writeIceCompletion(MediaDescription* description);

    // The RTCP destination of the remote description; null when it has none.
    void setDefaultControlDestination(const IpAddress* address, uint32_t port);

    RtcpSessionWrappedInterface* getRtcpSession() const { return m_rtcp_session; }
    uint16_t getRtpPort() const;
    uint16_t getRtcpPort() const;
    bool rtcpSenderActive() const { return m_rtcp_sender_active; }
    ZqNetworkDataEgress* getRtcpSender() const { return m_rtcp_sender; }

    // Data-layer callbacks.
    static void rtpIngressFn(void* context, uintptr_t user_value, const uint8_t* data, uint32_t length,
                             const IpAddress* source, uint32_t source_port, uint64_t time_us);
    static void rtcpIngressFn(void* context, uintptr_t user_value, const uint8_t* data, uint32_t length,
                              const IpAddress* source, uint32_t source_port, uint64_t time_us);
    static void rtcpEgressFn(void* context, uint32_t handle, const uint8_t* data, uint32_t length);


    RtpSessionIce* getIceAgent() const { return m_ice_agent; }

    // The agent's reports (ICE threads).
    void rtpSessionIce_gathered() override;
    void rtpSessionIce_chosen() override;
    void rtpSessionIce_log(const char* event) override;

private:
    explicit RtpSession(CallManagerServices* cmgr);
    ~RtpSession() override;
    bool startup(const IpAddress* local);
    void refreshRtcpDestination();
    void notifyOwnerIceUpdate();

    CallManagerServices* const m_cmgr;
    // Written under the up-call lock; read by the receive threads without it.
    std::atomic<RtpSessionOwner*> m_owner{nullptr};
    NetworkSocketUdp* m_network_socket_media = nullptr;
    NetworkSocketUdp* m_network_socket_control = nullptr;
    ZqNetworkDataPort* m_network_data_port_media = nullptr;
    ZqNetworkDataPort* m_network_data_port_control = nullptr;
    ZqNetworkDataIngress* m_rtp_receiver = nullptr;
    RtcpSessionWrappedInterface* m_rtcp_session = nullptr;
    ZqNetworkDataIngress* m_rtcp_receiver = nullptr;
    ZqNetworkDataEgress* m_rtcp_sender = nullptr;
    RtpSessionIce* m_ice_agent = nullptr;
    IpAddress m_default_control_address{};
    uint32_t m_default_control_port = 0;
    bool m_rtcp_sender_active = false;
    IpAddress m_current_control_address{};
    uint32_t m_current_control_port = 0;
};

}  // namespace Quenda::Cmgr
