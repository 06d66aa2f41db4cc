/*
 * Runs one SIP call of the call manager: it negotiates the session descriptions, builds the RTP
 * sessions and the media consumer, and exchanges configuration with the far end over RTCP
 * application packets. SIP events, consumer up-calls, RTCP callbacks and timers only record what
 * happened. They set pending flags, or copy data under m_mutex or m_configuration_mutex, and then
 * call ensurePending to put the call on the manager's notification list.
 * handlePendingNotifications later drains those flags under the application lock, in a fixed
 * order, and usually finishes with refresh. refresh drives the offer/answer state and creates
 * media the first time a local address is known. A Call is made only through Create and removed
 * only through Destroy, with the application lock held.
 */
#include "apps/quenda/cmgr/call.h"

#include "apps/quenda/cmgr/call_manager.h"
#include "apps/quenda/cmgr/call_slow_work.h"
#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "apps/quenda/cmgr/dummy_consumer.h"
#include "apps/quenda/cmgr/media_framework_binding.h"
#include "apps/quenda/cmgr/recorder.h"
#include "apps/quenda/cmgr/sdp_answer.h"
#include "apps/quenda/cmgr/vimb_packets.h"
#include "apps/quenda/protocols/rtmp/streamer.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/media_codec.h"
#include "common/session_description/media_description.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

#include <new>

namespace Quenda::Cmgr {

// Each constructed Call takes the current value and advances it, so the first call is numbered 1
// and each later call gets the next number.
std::atomic<uint32_t> Call::s_call_index_next{1};
// While non-zero, startConsumer passes this value to zq_sleep before configuring the consumer,
// inside a SlowWorkOutsideLock scope; zero skips the sleep.
std::atomic<uint32_t> Call::s_consumer_start_delay_for_tests{0};

// This implementation starts the consumer at once on the calling thread, so when it returns
// m_consumer_start is already CONSUMER_START_DONE and configureConsumer can finish in the same
// pass.
void CallManagerServices::queueConsumerStart(Call* call)
{
    call->startConsumer();
}

namespace {

// Lower bound applied to consumer bandwidth requests: a request for 5000 bps is raised to 10000
// before being compared or sent.
constexpr uint32_t kMinimumBandwidth = 10000;
// MediaConsumerOwner_setCallBandwidth halves the mantissa and raises the exponent until the
// mantissa fits this limit.
constexpr uint32_t kTmmbrMantissaMax = 131071;  // 17 bits
// Delay after the SIP accept before the first configuration request is sent over RTCP.
constexpr uint64_t kAcceptedDelayMs = 100;
// Time allowed for the far end to answer a configuration request before configurationPendingFn
// forces a check.
constexpr uint64_t kConfigurationWaitMs = 500;

// Wrappers that pass this file and line to the environment mutex calls, for its diagnostics.
void lock(ZqMutex* mutex)
{
    zq_mutex_lock(mutex, __FILE__, __LINE__);
}

void unlock(ZqMutex* mutex)
{
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
}

// Accepts null and always leaves the caller's pointer null, so the destructor and later
// replacements cannot free the same description twice.
void releaseDescription(SessionDescription*& description)
{
    if (description != nullptr)
        SessionDescription::free(description);
    description = nullptr;
}

// The crypto line the consumer and the RTCP session get for one kind of media.
MediaDescription::CryptoLine firstCryptoLine(const MediaDescription* description, bool wanted)
{
    // A line that is not wanted, or a description with no crypto lines, yields the value
    // initCryptoLine gives; only the first crypto line is ever used.
    MediaDescription::CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    if (wanted && description != nullptr && description->numCryptoLines > 0)
        line = description->cryptoLines[0];
    return line;
}

}  // namespace

// The configuration is copied, so the caller's structure need not outlive the call. The
// configuration timer exists only when the parameters supply a timer system; without one, Create
// rejects the call.
Call::Call(CallManagerServices* cmgr, const Configuration* configuration, CallOwner* owner)
    : m_call_number(s_call_index_next.fetch_add(1)),
      m_cmgr(cmgr),
      m_creation_time(zq_timer_now()),
      m_configuration(*configuration),
      m_call_bandwidth(configuration->callBandwidth),
      m_owner(owner),
      m_configuration_state(m_call_number, cmgr->cmgr_getParameters()->mode, cmgr->cmgr_getParameters()->logger)
{
    // The call is linked into the manager's call list before anything can fail, and the destructor
    // unlinks it last.
    m_call_link.addToEnd(cmgr->cmgr_getCalls());
    ipAddressMakeInvalid(&m_local_address);
    const std::shared_ptr<ZqTimerSystem>& timers = cmgr->cmgr_getParameters()->timerSystem;
    if (timers)
        m_configuration_timer = timers->createTimer();
    cmgr->cmgr_callCreated();
}

// Builds the call with placement new in memory from the manager's allocator, then creates both
// mutexes. If either mutex or the configuration timer is missing, the half-built call is torn down
// with Destroy and null is returned. The caller must already hold the application lock, because
// Destroy asserts it.
Call* Call::Create(CallManagerServices* cmgr, const Configuration* configuration, CallOwner* owner)
{
    void* block = cmgr->getMemoryAllocator()->allocateDynamic(sizeof(Call), "Call");
    if (block == nullptr)
        return nullptr;
    Call* call = new (block) Call(cmgr, configuration, owner);
    call->m_configuration_mutex = zq_mutex_create("call->m_configuration_mutex", __FILE__, __LINE__);
    call->m_mutex = zq_mutex_create("call->m_mutex", __FILE__, __LINE__);
    if (call->m_configuration_mutex == nullptr || call->m_mutex == nullptr || call->m_configuration_timer == nullptr)
    {
        call->Destroy();
        return nullptr;
    }
    return call;
}

// Must be used instead of delete, because the memory came from the manager's allocator. The
// allocator is fetched before the destructor runs, since m_cmgr cannot be read after it.
void Call::Destroy()
{
    checkApplicationLock();
    MemoryAllocator* allocator = m_cmgr->getMemoryAllocator();
    this->~Call();
    allocator->releaseDynamic(this);
}

Call::~Call()
{
    // The destructor must not run while a consumer start is between CONSUMER_START_RUNNING and its
    // end.
    ZQ_FATAL_ASSERT(!consumerStartInFlight());
    // The owner is told first, while every media object still exists, and is then dropped so no
    // later step calls it.
    if (m_owner != nullptr)
        m_owner->callOwner_callDestroy();
    m_owner = nullptr;
    // Each RTCP handle is reset before its RTP session is released; the deleter calls Deregister
    // on an object that came from that session's RTCP session.
    m_audio_rtcp_handle.reset();
    if (m_rtp_session_audio != nullptr)
        m_rtp_session_audio->Release();
    m_rtp_session_audio = nullptr;
    m_video_rtcp_handle.reset();
    if (m_rtp_session_video != nullptr)
        m_rtp_session_video->Release();
    m_rtp_session_video = nullptr;
    // The SIP handler receives the reason teardown recorded; it stays at its initial value when
    // the call never called teardown.
    if (m_sip_handle != nullptr)
        m_sip_handle->DestroySipHandlerCall(m_end_reason);
    m_sip_handle = nullptr;
    m_sip_handle_held = false;
    releaseDescription(m_local_sdp);
    releaseDescription(m_answer_sdp);
    releaseDescription(m_remote_sdp);
    if (m_configuration_timer != nullptr)
        m_configuration_timer->Destroy();
    m_configuration_timer = nullptr;
    if (m_configuration_mutex != nullptr)
        zq_mutex_destroy(m_configuration_mutex, __FILE__, __LINE__);
    m_configuration_mutex = nullptr;
    // Last among the media objects: no receiver reaches it any more.
    MediaConsumer* consumer = m_consumer.exchange(nullptr);
    if (consumer != nullptr)
        consumer->Release();
    // Removing the call from the notification list keeps the manager from running
    // handlePendingNotifications on a destroyed call.
    m_cmgr->removeCallFromNotificationList(&m_notification_link);
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
    m_mutex = nullptr;
    // The manager is told of the destruction before the call leaves its call list in the next
    // step.
    m_cmgr->cmgr_callDestroyed();
    m_call_link.remove();
}

// Fails only when the application mutex reports ZqMutexStatus_DefinitelyNotLocked; any other
// status passes the check.
void Call::checkApplicationLock() const
{
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_cmgr->getApplicationMutex()) != ZqMutexStatus_DefinitelyNotLocked);
}

LoggingInterface* Call::logger() const
{
    return m_cmgr->cmgr_getParameters()->logger.get();
}

int32_t Call::mode() const
{
    return m_cmgr->cmgr_getParameters()->mode;
}

// The tls flag later chooses between the sips: and sip: scheme, and between sipsPort and sipPort,
// in supplyContactUri.
void Call::setSipHandle(ServerSipHandlerCallInterface* handle, bool tls)
{
    m_sip_handle = handle;
    m_sip_handle_held = handle != nullptr;
    m_tls = tls;
}

// With an offer, the call takes ownership of it, replacing any earlier remote description, and
// will answer it. Without one, the call must make the offer itself. In both cases cseq becomes the
// sequence number passed with the next setCapabilities.
void Call::startIncoming(SessionDescription* offer, uint32_t cseq)
{
    m_offer_cseq = cseq;
    m_exchange_pending = true;
    if (offer != nullptr)
    {
        releaseDescription(m_remote_sdp);
        m_remote_sdp = offer;
        m_remote_sdp_is_offer = true;
        m_remote_offer_cseq = cseq;
        m_sip_call_state = SipCallState_OutgoingAnswerPending;
    }
    else
    {
        m_invite_pending = true;
        m_sip_call_state = SipCallState_OutgoingOfferPending;
    }
    ensurePending();
}

// Each event handler ends here so that the manager later runs handlePendingNotifications for this
// call under the application lock.
void Call::ensurePending()
{
    m_cmgr->addCallToNotificationList(&m_notification_link);
}

// The reason is kept until the destructor hands it to the SIP handler. configureConsumer checks
// m_local_teardown_pending, so a call that is ending is not configured.
void Call::teardown(Sip::CALL_END_REASON reason)
{
    m_end_reason = reason;
    m_local_teardown_pending = true;
    ensurePending();
}

// Only the first owner is accepted; a second attach returns false and leaves the current owner in
// place.
bool Call::attachOwner(CallOwner* owner)
{
    if (m_owner != nullptr)
        return false;
    m_owner = owner;
    return true;
}

// The consumer pointer is loaded atomically because the destructor swaps it to null.
void Call::poll()
{
    MediaConsumer* consumer = m_consumer.load();
    if (consumer != nullptr)
        consumer->poll();
    if (m_owner != nullptr)
        m_owner->callOwner_poll();
}

// In streamer mode the association is cleared to null; other modes take the first framework the
// manager has available.
void Call::refreshMediaFrameworkAssociation()
{
    // Every mode but the streamer brings a framework up.
    m_media_framework = mode() != MODE_STREAMER ? mediaFrameworkFirstAvailable(m_cmgr) : nullptr;
}

// Both RTP sessions must exist; before createRtpSessions succeeds this returns false.
bool Call::awaitingLocalIceCandidates()
{
    if (m_rtp_session_audio == nullptr || m_rtp_session_video == nullptr)
        return false;
    return m_rtp_session_audio->awaitingLocalIceCandidates() || m_rtp_session_video->awaitingLocalIceCandidates();
}

bool Call::awaitingChosenIceCandidates()
{
    if (m_rtp_session_audio == nullptr || m_rtp_session_video == nullptr)
        return false;
    return m_rtp_session_audio->awaitingChosenIceCandidates() || m_rtp_session_video->awaitingChosenIceCandidates();
}

bool Call::sipExchangeComplete()
{
    return m_sip_call_state == SipCallState_Complete;
}

// Media is applied only once both the answer and the remote description exist; otherwise only the
// log line is written.
void Call::refreshMedia()
{
    logger()->messageInfo("call %u: refreshing media, session descriptions: local %u remote %u", m_call_number,
                          m_answer_sdp != nullptr ? 1u : 0u, m_remote_sdp != nullptr ? 1u : 0u);
    if (m_answer_sdp != nullptr && m_remote_sdp != nullptr)
        applyNegotiatedMedia();
}

// The description is stored with the same ownership rules as storeRemoteDescription, and is
// handled in the next notification pass.
void Call::processRemoteSessionIndication(SessionDescription* description, bool offer, uint32_t cseq)
{
    storeRemoteDescription(description, offer, cseq);
    ensurePending();
}

// Does nothing when the chosen session, or its RTCP session, does not exist yet.
void Call::sendRtcpProfileSpecificExtensionData(bool video, uint8_t index, const uint8_t* data, uint32_t length)
{
    RtpSession* session = video ? m_rtp_session_video : m_rtp_session_audio;
    if (session != nullptr && session->getRtcpSession() != nullptr)
        session->getRtcpSession()->sendProfileSpecific(index, data, length);
}

// Takes ownership of the description. The cseq is kept only for an offer, because only an offer is
// answered with that sequence number. m_remote_sdp_pending is handled in
// handlePendingNotifications.
void Call::storeRemoteDescription(SessionDescription* description, bool offer, uint32_t cseq)
{
    releaseDescription(m_remote_sdp);
    m_remote_sdp = description;
    m_remote_sdp_is_offer = offer;
    m_remote_offer_cseq = offer ? cseq : 0;
    m_remote_sdp_pending = true;
}

// ---- SIP events (SIP-handler thread, application lock held) ----

void Call::sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON reason)
{
    // The reason is recorded and the remote-teardown flag is set; configureConsumer and
    // startConsumer then stop configuring the consumer.
    m_disconnect_reason = reason;
    m_remote_teardown_pending = true;
    ensurePending();
}

// A description without a cseq is stored as an answer. The owner sees it before the call takes
// ownership of it.
bool Call::sipHandlerCall_newSessionDescription(SessionDescription* description)
{
    checkApplicationLock();
    if (m_owner != nullptr)
        m_owner->callOwner_remoteSessionReceived(description);
    storeRemoteDescription(description, false, 0);
    ensurePending();
    return true;
}

// A description with a cseq is stored as an offer; the unnamed flag is ignored.
bool Call::sipHandlerCall_newSessionDescription(SessionDescription* description, uint32_t cseq, bool)
{
    checkApplicationLock();
    if (m_owner != nullptr)
        m_owner->callOwner_remoteSessionReceived(description);
    storeRemoteDescription(description, true, cseq);
    ensurePending();
    return true;
}

// Any description that comes with the accept is stored as an answer. The accepted flag later arms
// the timer that sends the first configuration request.
bool Call::sipHandlerCall_accepted(SessionDescription* description)
{
    checkApplicationLock();
    if (description != nullptr)
        sipHandlerCall_newSessionDescription(description);
    m_accepted_pending = true;
    ensurePending();
    return true;
}

// The ACK needs no action beyond the lock check.
void Call::sipHandlerCall_ackReceived()
{
    checkApplicationLock();
}

void Call::sipHandlerCall_newCallInformation()
{
    checkApplicationLock();
    // A counter rather than a flag: handlePendingNotifications handles one received item per pass,
    // until the handled count catches up.
    m_call_information_received++;
    ensurePending();
}

// Transfers are always refused.
bool Call::sipHandlerCall_performRefer(const Sip::CallControlProviderReferInformation*)
{
    checkApplicationLock();
    return false;
}

void Call::sipHandlerCall_ringing()
{
    checkApplicationLock();
}

void Call::sipHandlerCall_performReinvite(Sip::CALL_REINVITE_REASON)
{
    checkApplicationLock();
}

void Call::sipHandlerCall_localAddressNotification()
{
    checkApplicationLock();
    m_local_address_pending = true;
    ensurePending();
}

void Call::sipHandlerCall_mediaControlDataPending()
{
    checkApplicationLock();
}

void Call::sipHandlerCall_instantMessagesPending()
{
    checkApplicationLock();
}

// Conference information is always declined.
bool Call::sipHandlerCall_rfc4575ConferenceInfo(Rfc4575::ConferenceInfoData*)
{
    checkApplicationLock();
    return false;
}

void Call::sipHandlerCall_c3pMessageReceived(const C3p::Message*)
{
    checkApplicationLock();
}

// ---- consumer up-calls ----

void Call::MediaConsumerOwner_keyFrameNeeded(uint32_t, uint32_t ssrc)
{
    // Consumer up-calls take only m_mutex. The picture-loss request goes out in the next
    // notification pass, and only the last SSRC asked for is kept.
    lock(m_mutex);
    m_key_frame_pending = true;
    m_key_frame_ssrc = ssrc;
    unlock(m_mutex);
    ensurePending();
}

// A deferred report is merged into m_video_receiver_report and sent in the next pass. An immediate
// report is sent here, so the caller must hold the application lock, which checkApplicationLock
// asserts.
void Call::MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* report, bool deferred)
{
    if (report == nullptr)
        return;
    // Only a deferred report waits for the notification pass: a pass that sent
    // an empty report would make the RTCP session forget the stream's SSRC.
    lock(m_mutex);
    if (deferred)
    {
        m_video_report_pending = true;
        m_video_receiver_report.aggregate(*report);
    }
    unlock(m_mutex);
    if (!deferred)
    {
        checkApplicationLock();
        sendVideoReceiverReport(*report);
    }
    ensurePending();
}

// Same split as the video report, using the audio report fields and sendAudioReceiverReport.
void Call::MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* report, bool deferred)
{
    if (report == nullptr)
        return;
    // Only a deferred report waits for the notification pass: a pass that sent
    // an empty report would make the RTCP session forget the stream's SSRC.
    lock(m_mutex);
    if (deferred)
    {
        m_audio_report_pending = true;
        m_audio_receiver_report.aggregate(*report);
    }
    unlock(m_mutex);
    if (!deferred)
    {
        checkApplicationLock();
        sendAudioReceiverReport(*report);
    }
    ensurePending();
}

// A consumer that gives up ends the call without a specific reason.
void Call::MediaConsumerOwner_teardown()
{
    teardown(Sip::CALL_END_REASON_NONE);
}

// The clamped value is compared with the current bandwidth, so repeats do nothing. Otherwise the
// value is scaled into mantissa and exponent: 5000000 bps halves six times, to mantissa 78125 and
// exponent 6, and 78125 × 2^6 = 5000000. The request is sent at once when the video RTCP handle
// exists, and is also stored so the next pass sends it again.
void Call::MediaConsumerOwner_setCallBandwidth(uint32_t bps, uint32_t ssrc)
{
    uint32_t bandwidth = bps < kMinimumBandwidth ? kMinimumBandwidth : bps;
    if (bandwidth == m_call_bandwidth)
    {
        logger()->messageInfo("call %u: ignoring new bandwidth (%u) as it is the same as previous", m_call_number,
                              m_call_bandwidth.load());
        return;
    }
    Rtcp::FciData request;
    request.ssrc = ssrc;
    request.exponent = 0;
    request.mantissa = bandwidth;
    while (request.mantissa > kTmmbrMantissaMax)
    {
        request.mantissa >>= 1;
        request.exponent++;
    }
    request.overhead = 0;
    if (m_video_rtcp_handle)
        m_video_rtcp_handle->requestTmmbr(0, &request, 1);
    lock(m_mutex);
    m_tmmbr_request = request;
    m_tmmbr_pending = true;
    unlock(m_mutex);
    // Stored after the request, so later local descriptions written by writeSessionDescription
    // advertise the new bandwidth.
    m_call_bandwidth = bandwidth;
    logger()->messageInfo("call %u: new bandwidth: %u", m_call_number, bandwidth);
    ensurePending();
}

// ---- media ----

void Call::rtpSessionOwner_iceUpdate()
{
    ensurePending();
}

// The acquire load pairs with the release store in createConsumer, so a non-null consumer is fully
// built. Packets from a session that is neither of the call's sessions are dropped.
void Call::rtpRxFn(const RtpSession* session, const uint8_t* data, uint32_t length)
{
    MediaConsumer* consumer = m_consumer.load(std::memory_order_acquire);
    if (consumer == nullptr)
        return;
    if (session == m_rtp_session_video)
        consumer->handleVideoPacket(data, length);
    else if (session == m_rtp_session_audio)
        consumer->handleAudioPacket(data, length);
}

// Only the latest sender report is kept; handlePendingNotifications hands it to the consumer and
// clears it.
void Call::AudioRtcpSessionOwner::rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report)
{
    if (report == nullptr)
        return;
    lock(m_call->m_mutex);
    m_call->m_audio_sender_report = *report;
    m_call->m_audio_sender_report_pending = true;
    unlock(m_call->m_mutex);
    m_call->ensurePending();
}

void Call::VideoRtcpSessionOwner::rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report)
{
    if (report == nullptr)
        return;
    lock(m_call->m_mutex);
    m_call->m_video_sender_report = *report;
    m_call->m_video_sender_report_pending = true;
    unlock(m_call->m_mutex);
    m_call->ensurePending();
}

// Runs under the application lock and does nothing before the video RTCP handle exists.
void Call::sendVideoReceiverReport(const Rtcp::DecoderReport& report)
{
    checkApplicationLock();
    if (m_video_rtcp_handle)
        m_video_rtcp_handle->processDecoderReport(&report);
}

// The audio RTCP session is pointed at the report's SSRC before the report is processed.
void Call::sendAudioReceiverReport(const Rtcp::DecoderReport& report)
{
    checkApplicationLock();
    if (m_rtp_session_audio != nullptr && m_rtp_session_audio->getRtcpSession() != nullptr)
        m_rtp_session_audio->getRtcpSession()->setSsrc(m_rtcp_index, report.ssrc);
    if (m_audio_rtcp_handle)
        m_audio_rtcp_handle->processDecoderReport(&report);
}

// Sets the video RTCP session's SSRC for m_rtcp_index before asking for a picture loss indication,
// and counts each request sent.
void Call::sendkeyFrameRequest(uint32_t ssrc)
{
    if (!m_video_rtcp_handle)
        return;
    if (m_rtp_session_video != nullptr && m_rtp_session_video->getRtcpSession() != nullptr)
        m_rtp_session_video->getRtcpSession()->setSsrc(m_rtcp_index, ssrc);
    m_video_rtcp_handle->requestPli(ssrc, m_rtcp_index);
    m_key_frame_request_count++;
}

void Call::sendTmmbrRequest(const Rtcp::FciData& fci)
{
    if (m_video_rtcp_handle)
        m_video_rtcp_handle->requestTmmbr(0, &fci, 1);
}

// ---- configuration ----

void Call::configurationPendingFn(void* argument)
{
    Call* call = static_cast<Call*>(argument);
    call->m_configuration_check_pending = true;
    call->ensurePending();
}

// Timer callback armed after the SIP accept. The next pass sends a configuration request and arms
// the wait timer.
void Call::configurationRequestFn(void* argument)
{
    Call* call = static_cast<Call*>(argument);
    call->m_configuration_request_pending = true;
    call->ensurePending();
}

// Sent over the audio RTCP session as an application-defined packet, so nothing is sent before
// that session exists. The requesting flag and the current configured state both go into the
// payload.
void Call::sendInfo(bool requesting)
{
    if (m_rtp_session_audio == nullptr || m_rtp_session_audio->getRtcpSession() == nullptr)
        return;
    logger()->messageInfo("call %u: sending information to hollowgate%s", m_call_number,
                          requesting ? " (requesting configuration)" : "");
    Rtcp::QuendaInfo info;
    Rtcp::quenda_info_init(&info, requesting);
    m_cmgr->fillQuendaInfo(info, m_configuration_state.configured());
    uint8_t wire[Rtcp::QuendaInfo::WIRE_SIZE];
    Rtcp::quenda_info_write(&info, wire);
    m_rtp_session_audio->getRtcpSession()->sendApplicationDefined(0, Rtcp::VIMB_NAME, Rtcp::VIMB_SUBTYPE, wire,
                                                                  sizeof(wire), false);
}

// The configuration state decides whether the packet is relevant. If it is and the wait timer is
// armed (non-zero expiry time), the timer is cleared and the check runs in the next pass rather
// than when the wait ends. The timer is checked under m_configuration_mutex because
// handlePendingNotifications arms it under the same mutex.
void Call::rtcpSessionApplicationPacketReceived(uint32_t, uint32_t name, uint8_t, const uint8_t* data, size_t length)
{
    // Only SRTCP that our receive keys authenticated may say where media goes.
    if (!m_configuration_state.applicationPacketReceived(name, data, length, m_audio_rtcp_authenticated.load()))
        return;
    lock(m_configuration_mutex);
    bool waiting = m_configuration_timer != nullptr && m_configuration_timer->getExpiryTime(nullptr);
    if (waiting)
    {
        m_configuration_timer->clear();
        m_configuration_check_pending = true;
    }
    unlock(m_configuration_mutex);
    if (waiting)
        ensurePending();
}

// m_consumer_start moves NONE → RUNNING → DONE → NONE. From NONE, the start parameters are
// resolved; when ready, the start is queued. When the start has finished, here or in a later pass,
// finish decides the outcome. Returns true only when configuration is complete, or was refused and
// the call torn down. In both of those cases refresh has already run.
bool Call::configureConsumer()
{
    CallConfiguration::Outcome outcome = CallConfiguration::OUTCOME_READY;
    const uint32_t start = m_consumer_start.load();
    if (start == CONSUMER_START_RUNNING)
        return false;  // its end lists the call again
    if (start == CONSUMER_START_NONE)
    {
        const Parameters* parameters = m_cmgr->cmgr_getParameters();
        lock(m_configuration_mutex);
        // The parameters are kept in the call because startConsumer reads them, possibly after
        // this method has returned.
        MediaConsumer::ConfigureParameters& configure = m_consumer_start_parameters;
        configure = MediaConsumer::ConfigureParameters();
        if (parameters->mode != MODE_STREAMER)
        {
            refreshMediaFrameworkAssociation();
            configure.mediaFramework = m_media_framework;
        }
        configure.resolution = parameters->resolution;
        configure.recordingDirectory = parameters->recordingDirectory;
        configure.overwrite = parameters->overwrite;
        configure.allowDefaultRecordingPath = parameters->allowDefaultRecordingPath;
        ServerSipHandlerCallInterface* handle = m_sip_handle;
        // The lambda captures the handle by value, so resolve reads the handle current when this
        // pass began.
        auto contact = [handle](Sip::ContactLineParameters* out) {
            return handle != nullptr && handle->sipHandlerCall_getRemoteContactParameters(out);
        };
        outcome = m_configuration_state.resolve(contact, &configure.recordingPath, &configure.streamUrl);
        unlock(m_configuration_mutex);
        if (outcome == CallConfiguration::OUTCOME_READY)
        {
            // Marked RUNNING before queueing, so a pass that happens during the start returns
            // early instead of starting a second one.
            m_consumer_start.store(CONSUMER_START_RUNNING);
            m_cmgr->queueConsumerStart(this);
            // If the start has not finished, its end sets m_configuration_check_pending and lists
            // the call again, and that later pass comes back here.
            if (m_consumer_start.load() != CONSUMER_START_DONE)
                return false;
        }
    }
    // Reached with READY either just after a synchronous start, or in a later pass that found
    // m_consumer_start DONE.
    if (outcome == CallConfiguration::OUTCOME_READY)
    {
        // Reset to NONE so that a retry resolves fresh parameters and starts again.
        m_consumer_start.store(CONSUMER_START_NONE);
        // A call ended meanwhile keeps the reason it ended with.
        if (m_local_teardown_pending || m_remote_teardown_pending)
            return false;
        outcome = m_configuration_state.finish(m_consumer_start_accepted);
    }

    switch (outcome)
    {
    case CallConfiguration::OUTCOME_ALREADY_CONFIGURED:
        return true;
    case CallConfiguration::OUTCOME_CONFIGURED:
        // refresh runs outside m_configuration_mutex: without a local
        // description it would take that mutex again for the Contact URI.
        refresh();
        return true;
    case CallConfiguration::OUTCOME_CONSUMER_REFUSED:
        teardown(Sip::CALL_END_REASON_REJECTED);
        refresh();
        return true;
    // A retry sends a new configuration request in the next pass, and that request re-arms the
    // wait timer.
    case CallConfiguration::OUTCOME_RETRY:
        m_configuration_request_pending = true;
        ensurePending();
        return false;
    case CallConfiguration::OUTCOME_GIVE_UP:
        teardown(Sip::CALL_END_REASON_REJECTED);
        return false;
    case CallConfiguration::OUTCOME_READY:
        break;
    }
    return false;
}

// Always ends in DONE with a check scheduled, even when there is no consumer or the call is
// ending, so configureConsumer never waits on RUNNING. In those cases the start counts as not
// accepted.
void Call::startConsumer()
{
    checkApplicationLock();
    MediaConsumer* consumer = m_consumer.load();
    bool accepted = false;
    // A call already ending starts nothing: its teardown follows.
    if (consumer != nullptr && !m_local_teardown_pending && !m_remote_teardown_pending)
    {
        if (const uint32_t delay = s_consumer_start_delay_for_tests.load())
        {
            SlowWorkOutsideLock outside;
            zq_sleep(delay);
        }
        accepted = consumer->configure(m_consumer_start_parameters);
    }
    m_consumer_start_accepted = accepted;
    m_consumer_start.store(CONSUMER_START_DONE);
    m_configuration_check_pending = true;
    ensurePending();
}

// ---- notifications ----

void Call::handlePendingNotifications()
{
    checkApplicationLock();
    LoggingInterface* log = logger();
    bool refreshNeeded = false;

    // exchange(false) reads and clears the flag in one step, so a request raised by a timer during
    // this pass is not lost.
    if (m_configuration_request_pending.exchange(false))
    {
        sendInfo(true);
        lock(m_configuration_mutex);
        if (m_configuration_timer != nullptr)
            m_configuration_timer->set(zq_timer_now() + kConfigurationWaitMs, configurationPendingFn, this);
        unlock(m_configuration_mutex);
        refreshNeeded = true;
    }

    // An offer reopens a completed exchange, and an answer is accepted only after our offer was
    // sent. Both set up an answer with the offer's cseq. An offer in any other state only logs a
    // warning, but the flag is cleared in every case.
    if (m_remote_sdp_pending)
    {
        log->messageInfo("call %u: handling sip remote session notification", m_call_number);
        if (m_remote_sdp_is_offer)
        {
            if (m_sip_call_state == SipCallState_Complete)
            {
                log->messageInfo("call %u: re-Invite offer received from far end", m_call_number);
                m_sip_call_state = SipCallState_OutgoingAnswerPending;
                m_exchange_pending = true;
                m_offer_cseq = m_remote_offer_cseq;
            }
            else
                log->messageWarning("call %u: SDP offer received from far end in unsupported state %u",
                                    m_call_number, (uint32_t)m_sip_call_state);
        }
        else if (m_sip_call_state == SipCallState_OfferSent)
        {
            m_sip_call_state = SipCallState_OutgoingAnswerPending;
            m_exchange_pending = true;
            m_offer_cseq = m_remote_offer_cseq;
        }
        else
            log->messageWarning("call %u: unexpected SDP answer received from far end in state %u", m_call_number,
                                (uint32_t)m_sip_call_state);
        m_remote_sdp_pending = false;
        refreshNeeded = true;
    }

    // The flag stays set when the state is wrong, so later passes look at it again.
    if (m_invite_pending)
    {
        if (m_sip_call_state == SipCallState_OutgoingOfferPending)
        {
            log->messageInfo("call %u: (re-)invite received from far end", m_call_number);
            m_invite_pending = false;
            refreshNeeded = true;
        }
        else
            log->messageWarning("call %u: SDP invite received from far end in unsupported state %u", m_call_number,
                                (uint32_t)m_sip_call_state);
    }

    if (m_call_information_received > m_call_information_handled)
    {
        log->messageInfo("call %u: handling new call information", m_call_number);
        m_call_information_handled++;
        refreshNeeded = true;
    }

    if (m_local_address_pending)
    {
        log->messageInfo("call %u: handling local address notification", m_call_number);
        m_local_address_pending = false;
        refreshNeeded = true;
    }

    if (m_accepted_pending)
    {
        log->messageInfo("call %u: handling sip accepted notification", m_call_number);
        lock(m_configuration_mutex);
        if (m_configuration_timer != nullptr)
            m_configuration_timer->set(zq_timer_now() + kAcceptedDelayMs, configurationRequestFn, this);
        unlock(m_configuration_mutex);
        m_accepted_pending = false;
        refreshNeeded = true;
    }

    // The reports are copied and cleared under m_mutex, then given to the consumer outside it, so
    // RTCP callbacks are not blocked by consumer work.
    lock(m_mutex);
    bool audioSenderReport = m_audio_sender_report_pending;
    Rtcp::SenderReport audioReport = m_audio_sender_report;
    bool videoSenderReport = m_video_sender_report_pending;
    Rtcp::SenderReport videoReport = m_video_sender_report;
    m_audio_sender_report_pending = false;
    m_video_sender_report_pending = false;
    m_audio_sender_report.clear();
    m_video_sender_report.clear();
    unlock(m_mutex);
    MediaConsumer* consumer = m_consumer.load();
    if (audioSenderReport && consumer != nullptr)
        consumer->handleSenderReport(audioReport, false);
    if (videoSenderReport && consumer != nullptr)
        consumer->handleSenderReport(videoReport, true);

    // Runs only until configuration succeeds. A completed configuration refreshes media; any other
    // outcome asks for a refresh at the end of the pass.
    if (m_configuration_check_pending.exchange(false))
    {
        if (!m_configuration_state.configured())
        {
            if (configureConsumer())
                refreshMedia();
            else
                refreshNeeded = true;
        }
    }

    // Same copy-then-clear pattern for the receiver reports, the key frame request and the TMMBR
    // request.
    lock(m_mutex);
    bool videoReportPending = m_video_report_pending;
    Rtcp::DecoderReport videoReceiverReport = m_video_receiver_report;
    bool audioReportPending = m_audio_report_pending;
    Rtcp::DecoderReport audioReceiverReport = m_audio_receiver_report;
    bool keyFramePending = m_key_frame_pending;
    uint32_t keyFrameSsrc = m_key_frame_ssrc;
    bool tmmbrPending = m_tmmbr_pending;
    Rtcp::FciData tmmbr = m_tmmbr_request;
    m_video_report_pending = false;
    m_video_receiver_report.clear();
    m_audio_report_pending = false;
    m_audio_receiver_report.clear();
    m_key_frame_pending = false;
    m_tmmbr_pending = false;
    unlock(m_mutex);

    if (videoReportPending)
        sendVideoReceiverReport(videoReceiverReport);
    if (audioReportPending)
        sendAudioReceiverReport(audioReceiverReport);
    // Key frame and TMMBR requests were already cleared above, so without a video RTCP handle they
    // are dropped.
    if (m_video_rtcp_handle)
    {
        if (keyFramePending)
            sendkeyFrameRequest(keyFrameSsrc);
        if (tmmbrPending)
            sendTmmbrRequest(tmmbr);
    }

    if (refreshNeeded)
        refresh();
}

// Acts only while we owe the far end an offer or an answer. The local description is built once a
// local address is known, creating RTP sessions and the consumer the first time. If no remote
// description exists, the local description is sent as an offer; otherwise it is cloned into an
// answer. The state becomes OfferSent or Complete only when the SIP handler accepts
// setCapabilities; on failure the exchange stays pending.
void Call::refresh()
{
    if (m_sip_call_state != SipCallState_OutgoingOfferPending && m_sip_call_state != SipCallState_OutgoingAnswerPending)
        return;
    LoggingInterface* log = logger();
    bool answering = m_sip_call_state == SipCallState_OutgoingAnswerPending;
    log->messageInfo("call %u: SipCallState_Outgoing%sPending with local %p", m_call_number,
                     answering ? "Answer" : "Offer", (void*)m_local_sdp);

    if (m_local_sdp == nullptr)
    {
        if (m_sip_handle == nullptr)
            return;
        // Without a local address nothing can be built yet; a later local-address notification
        // asks for another refresh.
        if (!m_sip_handle->sipHandlerCall_getLocalAddress(&m_local_address))
            return;
        log->messageInfo("call %u: %s pending and have local address %#I", m_call_number,
                         answering ? "answer" : "offer", &m_local_address);
        if (!supplyContactUri(&m_local_address))
            log->messageWarning("call %u: unable to update contact URI", m_call_number);
        // m_media_created keeps later refreshes, such as a re-invite, from creating sessions or
        // the consumer again. A failure ends the call.
        if (!m_media_created)
        {
            if (!createRtpSessions())
            {
                log->messageError("call %u: failed to create RTP sessions", m_call_number);
                teardown(Sip::CALL_END_REASON_NONE);
                return;
            }
            if (!createConsumer())
            {
                log->messageError("call %u: failed to create consumer", m_call_number);
                teardown(Sip::CALL_END_REASON_NONE);
                return;
            }
            m_media_created = true;
        }
        // The old local description is replaced only by one that was written successfully.
        SessionDescription* description = SessionDescription::allocate();
        if (description == nullptr)
            log->messageWarning("call %u: failed to allocate session description", m_call_number);
        else if (!writeSessionDescription(description, &m_local_address))
        {
            log->messageWarning("call %u: failed to write session description", m_call_number);
            SessionDescription::free(description);
        }
        else
        {
            releaseDescription(m_local_sdp);
            m_local_sdp = description;
        }
        // A rebuilt local description is used only if an exchange is pending.
        if (!m_exchange_pending || m_local_sdp == nullptr)
            return;
    }

    if (!m_exchange_pending)
        return;

    // No remote description means we make the offer.
    if (m_remote_sdp == nullptr)
    {
        log->messageInfo("call %u: offering session description", m_call_number);
        if (m_sip_handle != nullptr && m_sip_handle->sipHandlerCall_setCapabilities(m_local_sdp, m_offer_cseq))
        {
            m_sip_call_state = SipCallState_OfferSent;
            m_exchange_pending = false;
        }
        return;
    }

    // The answer starts as a copy of the local description; answerOffer then fits it to the remote
    // offer.
    releaseDescription(m_answer_sdp);
    log->messageInfo("call %u: answering session description offer", m_call_number);
    m_answer_sdp = m_local_sdp->clone();
    if (m_answer_sdp == nullptr)
    {
        log->messageWarning("call %u: failed to allocate session description", m_call_number);
        return;
    }
    m_answer_sdp->answerOffer(m_remote_sdp);
    RemoveExtraneousCryptoMediaDescriptionVisitor oneCryptoLine;
    m_answer_sdp->enumerateMediaDescriptions(&oneCryptoLine);
    log->messageInfo("call %u: refreshing media, session descriptions: local %u remote %u", m_call_number, 1u, 1u);
    // Media is applied before the answer is handed to SIP, so the crypto and destinations match
    // what is sent.
    applyNegotiatedMedia();
    if (m_sip_handle != nullptr && m_sip_handle->sipHandlerCall_setCapabilities(m_answer_sdp, m_offer_cseq))
    {
        m_exchange_pending = false;
        // m_exchange_count counts only exchanges that move the state to Complete.
        if (m_sip_call_state == SipCallState_Complete)
            log->messageWarning("call %u: SIP exchange already completed", m_call_number);
        else
        {
            m_exchange_count++;
            m_sip_call_state = SipCallState_Complete;
        }
    }
}

// MediaSessionChooser picks the audio and video descriptions from the answer and from the remote
// description. The remote side supplies ICE candidates, RTCP destinations and receive keys; the
// answer supplies codecs and transmit keys.
void Call::applyNegotiatedMedia()
{
    if (m_answer_sdp == nullptr || m_remote_sdp == nullptr)
        return;
    MediaSessionChooser answer(logger());
    m_answer_sdp->enumerateMediaDescriptions(&answer);
    MediaSessionChooser remote(logger());
    m_remote_sdp->enumerateMediaDescriptions(&remote);

    if (remote.m_audio != nullptr && m_rtp_session_audio != nullptr)
        m_rtp_session_audio->updateRemoteIceCandidates(remote.m_audio);
    if (remote.m_video != nullptr && m_rtp_session_video != nullptr)
        m_rtp_session_video->updateRemoteIceCandidates(remote.m_video);

    // A missing or non-RTP remote description clears the session's default control destination.
    auto controlDestination = [](RtpSession* session, const MediaDescription* description) {
        if (session == nullptr)
            return;
        if (description != nullptr && description->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
            session->setDefaultControlDestination(&description->connectionAddress,
                                                  description->rtpProperties.rtcpPort);
        else
            session->setDefaultControlDestination(nullptr, 0);
    };
    controlDestination(m_rtp_session_audio, remote.m_audio);
    controlDestination(m_rtp_session_video, remote.m_video);

    const MediaCodec* audioCodec = answer.m_audio != nullptr ? answer.m_audio->getFirstMediaCodec() : nullptr;
    const MediaCodec* videoCodec = answer.m_video != nullptr ? answer.m_video->getFirstMediaCodec() : nullptr;
    // A remote crypto line is taken only when the answer has a codec for that media; the answer's
    // own crypto line is always taken.
    MediaDescription::CryptoLine remoteAudio = firstCryptoLine(remote.m_audio, audioCodec != nullptr);
    MediaDescription::CryptoLine remoteVideo = firstCryptoLine(remote.m_video, videoCodec != nullptr);
    MediaDescription::CryptoLine answerAudio = firstCryptoLine(answer.m_audio, true);
    MediaDescription::CryptoLine answerVideo = firstCryptoLine(answer.m_video, true);

    MediaConsumer* consumer = m_consumer.load();
    if (consumer != nullptr)
    {
        // The media path is made now rather than once the configuration
        // names the recording, so nothing from the ACK on is lost meanwhile.
        if (mode() != MODE_STREAMER)
        {
            if (m_media_framework == nullptr)
                refreshMediaFrameworkAssociation();
            MediaConsumer::ConfigureParameters early;
            early.mediaFramework = m_media_framework;
            early.resolution = m_cmgr->cmgr_getParameters()->resolution;
            consumer->prepare(early);
        }
        consumer->configureCodecs(audioCodec, &remoteAudio, videoCodec, &remoteVideo);
    }

    if (m_rtp_session_audio != nullptr && m_rtp_session_audio->getRtcpSession() != nullptr)
    {
        m_rtp_session_audio->getRtcpSession()->setTxEncryption(&answerAudio);
        m_rtp_session_audio->getRtcpSession()->setRxEncryption(&remoteAudio);
        // Records whether incoming audio RTCP is protected; rtcpSessionApplicationPacketReceived
        // passes this to the configuration state.
        m_audio_rtcp_authenticated = remoteAudio.isProtected();
    }
    if (m_rtp_session_video != nullptr && m_rtp_session_video->getRtcpSession() != nullptr)
    {
        m_rtp_session_video->getRtcpSession()->setTxEncryption(&answerVideo);
        m_rtp_session_video->getRtcpSession()->setRxEncryption(&remoteVideo);
    }
}

// The video session is created only after the audio one succeeds. On failure, any audio session
// already created stays in place until the destructor releases it. The video decoder registers
// with index 1 and the audio decoder with index 0. Each handle's deleter deregisters it.
bool Call::createRtpSessions()
{
    ZQ_FATAL_ASSERT(!m_rtp_session_audio);
    ZQ_FATAL_ASSERT(!m_rtp_session_video);
    m_rtp_session_audio = RtpSession::Create(m_cmgr, &m_local_address);
    if (m_rtp_session_audio != nullptr)
        m_rtp_session_video = RtpSession::Create(m_cmgr, &m_local_address);
    if (m_rtp_session_audio == nullptr || m_rtp_session_video == nullptr)
    {
        logger()->messageWarning("call %u: failed to create audio and video rtp sessions", m_call_number);
        return false;
    }
    m_rtp_session_audio->setOwner(this);
    m_rtp_session_video->setOwner(this);
    if (m_configuration.useIce)
    {
        m_rtp_session_audio->activateIce(&m_configuration.turn, &m_local_address);
        m_rtp_session_video->activateIce(&m_configuration.turn, &m_local_address);
    }
    ZQ_FATAL_ASSERT(!m_video_rtcp_handle);
    ZQ_FATAL_ASSERT(!m_audio_rtcp_handle);
    auto deregister = [](RtcpSessionWrappedObjectInterface* object) {
        if (object != nullptr)
            object->Deregister();
    };
    m_video_rtcp_handle.reset(m_rtp_session_video->getRtcpSession()->registerDecoder(&m_video_rtcp_owner, 1),
                              deregister);
    m_audio_rtcp_handle.reset(m_rtp_session_audio->getRtcpSession()->registerDecoder(&m_audio_rtcp_owner, 0),
                              deregister);
    // Only the audio RTCP session routes application packets to the call, so configuration travels
    // on audio RTCP.
    m_rtp_session_audio->getRtcpSession()->setSessionApplicationOwner(this);
    return true;
}

bool Call::createConsumer()
{
    ZQ_FATAL_ASSERT(!m_consumer.load());
    // Large enough for the longest name: "call 4294967295:" is 16 characters plus the terminator.
    char name[20];
    zq_sprintf(name, sizeof(name), "call %u:", m_call_number);
    UniqueMediaConsumer consumer;
    int32_t programMode = mode();
    if (programMode == MODE_STREAMER)
    {
        const Parameters* parameters = m_cmgr->cmgr_getParameters();
        StreamerServices services;
        services.allocator = m_cmgr->getMemoryAllocator();
        services.logger = logger();
        services.local_ipv4 = parameters->localAddressV4;
        services.local_ipv6 = parameters->localAddressV6;
        services.worker = m_cmgr->getStreamerWorker();
        consumer = Streamer::CreateUniqueMediaConsumer(services, this, name, m_local_address);
    }
    else if (programMode == MODE_DUMMY)
        consumer = DummyConsumer::CreateUniqueMediaConsumer(m_cmgr, this);
    else if (programMode == MODE_RECORDER)
    {
        // The recorder needs the whole call manager (framework sources, child
        // supervision); a call served by anything else gets none.
        if (auto* cmgr = dynamic_cast<Cmgr*>(m_cmgr))
            consumer = Recorder::CreateUniqueMediaConsumer(cmgr, this, name);
    }
    if (!consumer)
    {
        logger()->messageWarning("call %u: failed to create new %s (call type = %u)", m_call_number,
                                 programMode == MODE_RECORDER ? "recording" : "stream", (uint32_t)programMode);
        return false;
    }
    // The release store publishes the fully built consumer to rtpRxFn's acquire load.
    m_consumer.store(consumer.release(), std::memory_order_release);
    return true;
}

// Builds the contact URI from the scheme, the local address and the port chosen by m_tls. For
// example, without TLS it is "sip:", the address, a colon and sipPort. m_contact_uri is written
// and handed to the SIP handler under m_configuration_mutex, so configureConsumer's resolve does
// not see it half-written.
bool Call::supplyContactUri(const IpAddress* local)
{
    if (local == nullptr || !ipAddressIsValid(local))
    {
        logger()->messageError("call %u: failed to supply contact uri - invalid local address", m_call_number);
        return false;
    }
    if (m_sip_handle == nullptr)
    {
        logger()->messageWarning("call %u: no sip stack call handler to supply contact uri to", m_call_number);
        return false;
    }
    const Parameters* parameters = m_cmgr->cmgr_getParameters();
    lock(m_configuration_mutex);
    zq_sprintf(m_contact_uri, sizeof(m_contact_uri), "%s%#I:%u", m_tls ? "sips:" : "sip:", local,
               (uint32_t)(m_tls ? parameters->sipsPort : parameters->sipPort));
    logger()->messageInfo("call %u: supplying contact uri, \"%s\"", m_call_number, m_contact_uri);
    bool supplied = m_sip_handle->sipHandlerCall_supplyContactUri(m_contact_uri);
    unlock(m_configuration_mutex);
    return supplied;
}

// Audio and video sections are described only for RTP sessions that exist, using their RTP and
// RTCP ports. The local ICE candidates are then written into the matching media descriptions.
bool Call::writeSessionDescription(SessionDescription* description, const IpAddress* local)
{
    const Parameters* parameters = m_cmgr->cmgr_getParameters();
    LocalDescriptionSettings settings;
    settings.localAddress = *local;
    settings.callBandwidth = m_call_bandwidth.load();
    settings.resolution = parameters->resolution;
    settings.mode = parameters->mode;
    if (m_rtp_session_audio != nullptr)
    {
        settings.audio.present = true;
        settings.audio.rtpPort = m_rtp_session_audio->getRtpPort();
        settings.audio.rtcpPort = m_rtp_session_audio->getRtcpPort();
    }
    if (m_rtp_session_video != nullptr)
    {
        settings.video.present = true;
        settings.video.rtpPort = m_rtp_session_video->getRtpPort();
        settings.video.rtcpPort = m_rtp_session_video->getRtcpPort();
    }
    if (!writeLocalSessionDescription(description, settings))
        return false;
    // Candidates and credentials of sessions that run ICE (none do in this program).
    struct IceWriter : ModifyingMediaDescriptionVisitor
    {
        // Either pointer may be null; descriptions of that media type are then left unchanged.
        RtpSession* audio;
        RtpSession* video;
        void visit(MediaDescription* media) override
        {
            if (media->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO && audio != nullptr)
                audio->writeLocalIceCandidates(media);
            else if (media->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO && video != nullptr)
                video->writeLocalIceCandidates(media);
        }
    } writer;
    writer.audio = m_rtp_session_audio;
    writer.video = m_rtp_session_video;
    description->enumerateMediaDescriptions(&writer);
    return true;
}

}  // namespace Quenda::Cmgr
