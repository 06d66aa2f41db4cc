#pragma once

// One SIP call from the conference server, from its INVITE to its destruction.
// Events from any thread only record what happened and put the call on the
// call manager's notification list; the notification thread then destroys the
// call (a teardown is pending) or runs handlePendingNotifications, which does
// the real work under the application lock.

#include "apps/quenda/cmgr/call_configuration.h"
#include "apps/quenda/cmgr/media_consumer.h"
#include "apps/quenda/cmgr/rtp_session.h"
#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"
#include "protocols/rtcp/rtcp_types.h"
#include "protocols/sip/sip_stack/call_control_provider.h"  // completes the handler header
#include "server/common/sip_handler/server_sip_handler.h"

#include <atomic>
#include <cstdint>
#include <memory>

class LoggingInterface;
class MemoryAllocator;
class SessionDescription;
class ZqMutex;
class ZqNetworkDataLayer;
class ZqTimer;

namespace Rtcp {
struct QuendaInfo;
}

namespace Quenda::Cmgr {

class Call;
class MediaFramework;
class StreamerWorker;
struct Parameters;

// What calls, their RTP sessions, consumers and framework objects need of the
// call manager. The call manager implements it; tests give a small fake.
class CallManagerServices
{
public:
    virtual MemoryAllocator* getMemoryAllocator() = 0;
    virtual ZqNetworkDataLayer* getNetworkDataLayer() = 0;
    virtual const Parameters* cmgr_getParameters() = 0;
    virtual bool callTraceEnabled() = 0;
    virtual bool mediaTraceEnabled() = 0;
    // The application lock ("impl->m_mutex") and the up-call lock ("impl->m_call_up_mutex").
    virtual ZqMutex* getApplicationMutex() = 0;
    virtual ZqMutex* getCallUpMutex() = 0;
    // A new RTCP session of the program's RTCP session wrapper; null on failure.
    virtual RtcpSessionWrappedInterface* createRtcpSession(RtcpSessionWrappedInterfaceOwner* owner) = 0;
    // Under the notification list's own lock; a listed call stays where it is.
    virtual void addCallToNotificationList(LinkedListLink<Call>* link) = 0;
    virtual void removeCallFromNotificationList(LinkedListLink<Call>* link) = 0;
    // Every live call (the caller holds the application lock).
    virtual LinkedList<Call>* cmgr_getCalls() = 0;
    // Counters of calls constructed and destroyed.
    virtual void cmgr_callCreated() = 0;
    virtual void cmgr_callDestroyed() = 0;
    // The registered media frameworks (the caller holds the application lock).
    virtual LinkedList<MediaFramework>* cmgr_getMediaFrameworks() = 0;
    // Identity and, by mode, call count and configured flag of a status packet
    // (the caller holds the application lock).
    virtual void fillQuendaInfo(Rtcp::QuendaInfo& info, bool configured) = 0;
    // The next streamer worker in turn (streamer mode); null when there are none.
    virtual std::shared_ptr<StreamerWorker> getStreamerWorker() { return nullptr; }
    // Has Call::startConsumer run where its slow work (directories, a child's start)
    // holds up neither the notification thread nor the application lock. Here: at once.
    virtual void queueConsumerStart(Call* call);

protected:
    ~CallManagerServices() = default;
};

// An optional owner of a call; nothing attaches one in this program.
class CallOwner
{
public:
    virtual void callOwner_callDestroy() {}
    virtual void callOwner_remoteSessionReceived(SessionDescription*) {}
    virtual void callOwner_poll() {}

protected:
    ~CallOwner() = default;
};

enum SipCallState : uint32_t
{
    SipCallState_Idle = 0,
    SipCallState_OfferSent = 1,             // our offer is with the stack; waiting for the answer
    SipCallState_OutgoingOfferPending = 2,  // an INVITE without SDP came; we must offer
    SipCallState_OutgoingAnswerPending = 3, // a remote offer waits for our answer
    SipCallState_Complete = 4,
};

class Call : public ServerSipHandlerClientCall,
             public RtpSessionOwner,
             public MediaConsumerOwner,
             public RtcpSessionWrappedSessionApplicationOwner
{
public:
    // What the call manager gives every call. Calls of this program never use ICE;
    // the TURN details are only passed through.
    struct Configuration
    {
        uint32_t callBandwidth = 0;  // bits per second
        bool useIce = false;
        TurnDetails turn{};
    };

    // Allocates ("Call") and constructs the call and creates its two mutexes; the
    // call is then on the call list. Null on failure. Application lock held.
    static Call* Create(CallManagerServices* cmgr, const Configuration* configuration, CallOwner* owner);
    // Runs the destructor and frees the call. Application lock held.
    void Destroy();

    // Set by the call manager right after Create.
    void setSipHandle(ServerSipHandlerCallInterface* handle, bool tls);
    // A new incoming call: with an offer (taken by the call) it will answer, without
    // one it will offer. Puts the call on the notification list.
    void startIncoming(SessionDescription* offer, uint32_t cseq);

    void ensurePending();
    void teardown(Sip::CALL_END_REASON reason);
    void handlePendingNotifications();
    void poll();
    void refreshMediaFrameworkAssociation();
    bool attachOwner(CallOwner* owner);
    void setCallState(SipCallState state) { m_sip_call_state = state; }

    uint32_t getCallNumber() const { return m_call_number; }
    bool remoteTeardownPending() const { return m_remote_teardown_pending; }
    bool localTeardownPending() const { return m_local_teardown_pending; }
    Sip::CALL_DISCONNECT_REASON getDisconnectReason() const { return m_disconnect_reason; }
    Sip::CALL_END_REASON getEndReason() const { return m_end_reason; }
    SipCallState getCallState() const { return m_sip_call_state; }
    uint32_t getExchangeCount() const { return m_exchange_count; }
    uint64_t getCreationTime() const { return m_creation_time; }
    bool configured() const { return m_configuration_state.configured(); }
    MediaConsumer* getConsumer() const { return m_consumer.load(); }
    RtpSession* getAudioSession() const { return m_rtp_session_audio; }
    RtpSession* getVideoSession() const { return m_rtp_session_video; }
    const SessionDescription* getLocalSdp() const { return m_local_sdp; }
    const SessionDescription* getAnswerSdp() const { return m_answer_sdp; }
    uint32_t getKeyFrameRequestCount() const { return m_key_frame_request_count; }

    bool awaitingLocalIceCandidates();
    bool awaitingChosenIceCandidates();
    bool sipExchangeComplete();
    void refreshMedia();
    void processRemoteSessionIndication(SessionDescription* description, bool offer, uint32_t cseq);
    void sendRtcpProfileSpecificExtensionData(bool video, uint8_t index, const uint8_t* data, uint32_t length);

    // The status packet on the audio session's RTCP.
    void sendInfo(bool requesting);
    // Resolves where the media go and queues the consumer's start; once the start has
    // answered, acts on it. False while nothing is configured yet.
    bool configureConsumer();
    // The consumer's start with what configureConsumer resolved (application lock held;
    // lent out around slow work), then the call goes back on the notification list.
    void startConsumer();
    // Queued or running: the start still uses the call, which must not be destroyed yet.
    bool consumerStartInFlight() const { return m_consumer_start.load() == CONSUMER_START_RUNNING; }
    // Tests make every consumer start take this long (ms) outside the application lock.
    static std::atomic<uint32_t> s_consumer_start_delay_for_tests;

    // ServerSipHandlerClientCall
    void sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON reason) override;
    bool sipHandlerCall_newSessionDescription(SessionDescription* description) override;
    bool sipHandlerCall_newSessionDescription(SessionDescription* description, uint32_t cseq, bool inInvite) override;
    bool sipHandlerCall_accepted(SessionDescription* description) override;
    void sipHandlerCall_ackReceived() override;
    void sipHandlerCall_newCallInformation() override;
    bool sipHandlerCall_performRefer(const Sip::CallControlProviderReferInformation*) override;
    void sipHandlerCall_ringing() override;
    void sipHandlerCall_performReinvite(Sip::CALL_REINVITE_REASON) override;
    void sipHandlerCall_localAddressNotification() override;
    void sipHandlerCall_mediaControlDataPending() override;
    void sipHandlerCall_instantMessagesPending() override;
    bool sipHandlerCall_rfc4575ConferenceInfo(Rfc4575::ConferenceInfoData*) override;
    void sipHandlerCall_c3pMessageReceived(const C3p::Message*) override;

    // MediaConsumerOwner
    void MediaConsumerOwner_keyFrameNeeded(uint32_t unused, uint32_t ssrc) override;
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* report, bool deferred) override;
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* report, bool deferred) override;
    void MediaConsumerOwner_teardown() override;
    uint32_t MediaConsumerOwner_callBandwidth() const override { return m_call_bandwidth.load(); }
    void MediaConsumerOwner_setCallBandwidth(uint32_t bps, uint32_t ssrc) override;

    // RtpSessionOwner
    void rtpSessionOwner_iceUpdate() override;
    void rtpRxFn(const RtpSession* session, const uint8_t* data, uint32_t length) override;

    // RtcpSessionWrappedSessionApplicationOwner: the "vimb" configuration packet.
    void rtcpSessionApplicationPacketReceived(uint32_t ssrc, uint32_t name, uint8_t subtype, const uint8_t* data,
                                              size_t length) override;

    // Timer callbacks (timer thread): one flag and the notification list.
    static void configurationPendingFn(void* call);
    static void configurationRequestFn(void* call);

    LinkedListLink<Call> m_call_link{this};
    LinkedListLink<Call> m_notification_link{this};
    LinkedListLink<Call> m_consumer_start_link{this};
    // When the consumer start was queued (zq_timer_now ms): its pace bound counts from here.
    uint64_t m_consumer_start_queued_ms = 0;

private:
    enum ConsumerStart : uint32_t
    {
        CONSUMER_START_NONE,
        CONSUMER_START_RUNNING,
        CONSUMER_START_DONE,
    };

    class AudioRtcpSessionOwner : public RtcpSessionWrappedObjectOwner
    {
    public:
        explicit AudioRtcpSessionOwner(Call* call) : m_call(call) {}
        void rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report) override;
        Call* m_call;
    };
    class VideoRtcpSessionOwner : public RtcpSessionWrappedObjectOwner
    {
    public:
        explicit VideoRtcpSessionOwner(Call* call) : m_call(call) {}
        void rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report) override;
        Call* m_call;
    };

    Call(CallManagerServices* cmgr, const Configuration* configuration, CallOwner* owner);
    ~Call();

    void checkApplicationLock() const;
    LoggingInterface* logger() const;
    int32_t mode() const;
    void refresh();
    void applyNegotiatedMedia();
    bool createRtpSessions();
    bool createConsumer();
    bool supplyContactUri(const IpAddress* local);
    bool writeSessionDescription(SessionDescription* description, const IpAddress* local);
    void storeRemoteDescription(SessionDescription* description, bool offer, uint32_t cseq);
    void sendVideoReceiverReport(const Rtcp::DecoderReport& report);
    void sendAudioReceiverReport(const Rtcp::DecoderReport& report);
    void sendkeyFrameRequest(uint32_t ssrc);
    void sendTmmbrRequest(const Rtcp::FciData& fci);

    static std::atomic<uint32_t> s_call_index_next;

    const uint32_t m_call_number;
    ZqMutex* m_mutex = nullptr;
    bool m_sip_handle_held = false;
    ServerSipHandlerCallInterface* m_sip_handle = nullptr;
    bool m_remote_teardown_pending = false;
    Sip::CALL_DISCONNECT_REASON m_disconnect_reason = Sip::CALL_DISCONNECT_REASON_NONE;
    bool m_local_teardown_pending = false;
    Sip::CALL_END_REASON m_end_reason = Sip::CALL_END_REASON_NONE;
    CallManagerServices* const m_cmgr;
    uint64_t m_creation_time = 0;
    Configuration m_configuration;
    // Changed by consumers, which may run on threads of their own.
    std::atomic<uint32_t> m_call_bandwidth{0};
    CallOwner* m_owner = nullptr;
    RtpSession* m_rtp_session_audio = nullptr;
    RtpSession* m_rtp_session_video = nullptr;
    uint8_t m_rtcp_index = 0;
    // Read by the receive threads; set once the RTP sessions exist.
    std::atomic<MediaConsumer*> m_consumer{nullptr};
    SipCallState m_sip_call_state = SipCallState_Idle;
    uint32_t m_exchange_count = 0;
    bool m_local_address_pending = false;
    bool m_accepted_pending = false;
    bool m_remote_sdp_pending = false;
    bool m_remote_sdp_is_offer = false;
    uint32_t m_remote_offer_cseq = 0;
    bool m_exchange_pending = false;
    uint32_t m_offer_cseq = 0;
    bool m_invite_pending = false;
    std::atomic<bool> m_configuration_request_pending{false};
    uint32_t m_call_information_received = 0;
    uint32_t m_call_information_handled = 0;
    SessionDescription* m_local_sdp = nullptr;
    SessionDescription* m_answer_sdp = nullptr;
    SessionDescription* m_remote_sdp = nullptr;
    MediaFramework* m_media_framework = nullptr;
    std::shared_ptr<RtcpSessionWrappedObjectInterface> m_video_rtcp_handle;
    std::shared_ptr<RtcpSessionWrappedObjectInterface> m_audio_rtcp_handle;
    uint32_t m_key_frame_request_count = 0;
    // Under m_mutex: what media threads hand to the notification thread.
    Rtcp::DecoderReport m_video_receiver_report{};
    bool m_video_report_pending = false;
    Rtcp::DecoderReport m_audio_receiver_report{};
    bool m_audio_report_pending = false;
    bool m_key_frame_pending = false;
    uint32_t m_key_frame_ssrc = 0;
    bool m_tmmbr_pending = false;
    Rtcp::FciData m_tmmbr_request{};
    bool m_tls = false;
    char m_contact_uri[512] = {};
    IpAddress m_local_address{};
    bool m_media_created = false;
    AudioRtcpSessionOwner m_audio_rtcp_owner{this};
    VideoRtcpSessionOwner m_video_rtcp_owner{this};
    // Under m_mutex as well: written on the RTCP wrapper thread.
    Rtcp::SenderReport m_audio_sender_report{};
    Rtcp::SenderReport m_video_sender_report{};
    bool m_audio_sender_report_pending = false;
    bool m_video_sender_report_pending = false;
    ZqMutex* m_configuration_mutex = nullptr;
    std::atomic<bool> m_configuration_check_pending{false};
    ZqTimer* m_configuration_timer = nullptr;
    // Recording path, stream URL and retry count of the configuration sequence.
    mutable CallConfiguration m_configuration_state;
    // The consumer's start: its parameters are written before it is queued and its
    // answer before it is marked done, so the two threads never share them at once.
    std::atomic<uint32_t> m_consumer_start{CONSUMER_START_NONE};
    MediaConsumer::ConfigureParameters m_consumer_start_parameters;
    bool m_consumer_start_accepted = false;
    // SRTCP receive keys are set on the audio session: only then may a "vimb"
    // packet configure the call, since only then is it authenticated.
    std::atomic<bool> m_audio_rtcp_authenticated{false};
};

}  // namespace Quenda::Cmgr
