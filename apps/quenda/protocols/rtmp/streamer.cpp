/*
 * Streamer is the media consumer that turns a call's RTP into an RTMP stream. Create builds the
 * streamer and its RTMP client and takes the shared worker; configure connects the client, and
 * configureCodecs checks the codecs and builds one SRTP session per protected medium. Receive
 * threads pass each packet through its RtpStreamIntake and RtpData::Create, then queue the record
 * to the worker, which feeds StreamReassembly; the reassembly's callbacks time each body and hand
 * it to sendBody. Release is two-phase: deletion waits until the worker has processed as many
 * packets as the intakes counted, tracked by the processed counters under m_mutex.
 */
#include "apps/quenda/protocols/rtmp/streamer.h"

#include <strings.h>

#include <new>

#include "common/logging/logging_interface.h"
#include "common/session_description/media_codec.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_timer/zq_timer.h"
#include "media/media_common/held_media_budget/held_media_budget.h"

namespace Quenda::Cmgr {

namespace {

// On the worker, a video packet triggers a fresh key frame request once more than this many ms
// have passed since the last one, whatever asked for it.
constexpr uint64_t kKeyFrameIntervalMs = 1900;

// The comparison ignores case, so "h264" matches "H264".
bool codecIs(const MediaCodec* codec, const char* name)
{
    return strcasecmp(codec->getCodecName(), name) == 0;
}

}  // namespace

// m_last_key_frame_request starts at construction, so the worker's first periodic key frame
// request comes 1900 ms after creation at the earliest.
Streamer::Streamer(const StreamerServices& services, MediaConsumerOwner* owner, const char* name)
    : m_owner(owner), m_services(services), m_reassembly(this, services.logger, name),
      m_audio(services.logger, name, false), m_video(services.logger, name, true),
      m_time_base(services.logger, name), m_last_key_frame_request(zq_timer_now())
{
    // A null name becomes an empty one.
    zq_string_copy(m_name, sizeof(m_name), name ? name : "");
}

Streamer::~Streamer() = default;

Streamer* Streamer::Create(const StreamerServices& services, MediaConsumerOwner* owner, const char* name,
                           const IpAddress& local)
{
    // With nothrow new, an allocation failure yields null instead of throwing.
    auto* streamer = new (std::nothrow) Streamer(services, owner, name);
    if (streamer == nullptr)
        return nullptr;
    RtmpClientParameters parameters;
    parameters.allocator = services.allocator;
    parameters.logger = services.logger;
    // The client's name points at the streamer's own m_name rather than the caller's string.
    parameters.name = streamer->m_name;
    parameters.local_ipv4 = services.local_ipv4;
    parameters.local_ipv6 = services.local_ipv6;
    // The client prefers IPv6 only when the call's local address is IPv6.
    parameters.prefer_ipv6 = local.type == IpAddress::IP_ADDRESS_V6;
    streamer->m_rtmp_client = RtmpClient::Create(std::move(parameters), streamer);
    if (!streamer->m_rtmp_client) {
        services.logger->messageWarning("%s Failed to create RTMP client", streamer->m_name);
        // m_worker is still null here, so Release skips the wait for processed packets and deletes
        // at once.
        streamer->Release();
        return nullptr;
    }
    streamer->m_worker = services.worker;
    if (!streamer->m_worker) {
        services.logger->messageWarning("%s Failed to get a streamer worker", streamer->m_name);
        streamer->Release();
        return nullptr;
    }
    services.logger->messageInfo("%s using streamer worker %d", streamer->m_name, streamer->m_worker->index());
    return streamer;
}

// The wrapper holds null when Create fails.
UniqueMediaConsumer Streamer::CreateUniqueMediaConsumer(const StreamerServices& services, MediaConsumerOwner* owner,
                                                        const char* name, const IpAddress& local)
{
    return UniqueMediaConsumer(Create(services, owner, name, local));
}

// The owner's call bandwidth taken here becomes the ceiling that later bit-rate requests are
// clamped to; with no owner it is 0.
bool Streamer::configure(const ConfigureParameters& parameters)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_call_bandwidth = m_owner ? m_owner->MediaConsumerOwner_callBandwidth() : 0;
    }
    RtmpClientConnectParameters connect;
    connect.stream_address = parameters.streamUrl;
    return m_rtmp_client->connect(std::move(connect));
}

// Both callers hold m_mutex. The pointers are nulled so that a second call frees nothing twice.
void Streamer::releaseSrtp()
{
    if (m_audio_srtp)
        srtp_dealloc(m_audio_srtp);
    if (m_video_srtp)
        srtp_dealloc(m_video_srtp);
    m_audio_srtp = nullptr;
    m_video_srtp = nullptr;
}

bool Streamer::configureCodecs(const MediaCodec* audio_codec, const MediaDescription::CryptoLine* audio_crypto,
                               const MediaCodec* video_codec, const MediaDescription::CryptoLine* video_crypto)
{
    LoggingInterface* log = m_services.logger;
    // A null codec skips that medium's check entirely.
    if (video_codec && !codecIs(video_codec, "H264")) {
        log->messageError("%s failed to configure - expected H264 video but got %s", m_name,
                          video_codec->getCodecName());
        return false;
    }
    if (audio_codec && !codecIs(audio_codec, "MP4A-LATM")) {
        log->messageError("%s failed to configure - expected MP4A-LATM audio but got %s", m_name,
                          audio_codec->getCodecName());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Earlier sessions are freed first, so a reconfigure replaces the keys, and a refusal
        // below leaves neither medium with a session.
        releaseSrtp();
        // Index 0 is audio and 1 is video.
        for (int video = 0; video < 2; ++video) {
            const MediaDescription::CryptoLine* line = video ? video_crypto : audio_crypto;
            // An absent or unprotected line leaves that medium's session null; its packets then
            // reach RtpData::Create with no session.
            if (line == nullptr || !line->isProtected())
                continue;
            std::string reason;
            srtp_policy_t* policy = line->createPolicy(ssrc_any_inbound, &reason);
            srtp_t session = nullptr;
            // A policy that could not be built counts as srtp_err_status_fail, and createPolicy's
            // reason is logged instead of a libsrtp error.
            srtp_err_status_t status = policy ? srtp_create(&session, policy) : srtp_err_status_fail;
            if (policy)
                MediaDescription::CryptoLine::releasePolicy(policy);
            // Keys the far end sent that libsrtp2 refuses fail the call, not the process.
            if (status != srtp_err_status_ok) {
                printf("createSrtpPolicy srtp_create failed: %s\n", MediaDescription::CryptoLine::srtp_error(status));
                log->messageError("%s failed to configure - SRTP keys refused (%s)", m_name,
                                  policy ? MediaDescription::CryptoLine::srtp_error(status) : reason.c_str());
                releaseSrtp();
                return false;
            }
            (video ? m_video_srtp : m_audio_srtp) = session;
        }
    }
    // Payload types and clock rates are set only after both checks and the SRTP setup succeeded,
    // so a refused call leaves them as they were.
    if (video_codec) {
        m_video_payload_type = video_codec->payloadType;
        // This payload type goes with every key frame request.
        m_video.setPayloadType(video_codec->payloadType);
        m_time_base.setClockRate(true, video_codec->clockRate);
    }
    if (audio_codec) {
        m_audio.setPayloadType(audio_codec->payloadType);
        m_time_base.setClockRate(false, audio_codec->clockRate);
    }
    return true;
}

void Streamer::handleVideoPacket(const uint8_t* data, uint32_t length)
{
    handlePacket(data, length, true);
}

void Streamer::handleAudioPacket(const uint8_t* data, uint32_t length)
{
    handlePacket(data, length, false);
}

void Streamer::handlePacket(const uint8_t* data, uint32_t length, bool video)
{
    RtpHeaderInfo header;
    // parseRtpHeader also rejects anything under 12 bytes and any header, extension or padding
    // that runs past the packet; all of these are logged the same way.
    if (length <= 7 || !parseRtpHeader(data, length, &header)) {
        m_services.logger->messageWarning("%s Discarding incomplete RTP packet", m_name);
        return;
    }
    RtpStreamIntake& intake = video ? m_video : m_audio;
    // Evaluation and commit are split so that a packet failing RtpData::Create leaves the intake's
    // counters and sequence untouched.
    RtpStreamIntake::Decision decision = intake.evaluate(header);
    // A plain discard is committed (only logged) without building a record. A discard with
    // newer_while_gap still goes through Create, so that the sequence advances only for a packet
    // that passed.
    if (decision.kind == RtpStreamIntake::Kind_Discard && !decision.newer_while_gap) {
        intake.commit(header, decision);
        return;
    }
    RtpData* record;
    bool releasing;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // m_releasing is read under the same lock as the record's creation, so this packet sees
        // one consistent state.
        releasing = m_releasing;
        record = RtpData::Create(this, data, length, video ? m_video_srtp : m_audio_srtp, video);
    }
    // Nothing of the stream's state moves for a packet that failed SRTP.
    if (record == nullptr)
        return;
    intake.commit(header, decision);
    // Discards never raise the intake's received count, so no finishedProcessing call has to
    // balance them.
    if (decision.kind == RtpStreamIntake::Kind_Discard) {
        RtpData::Destroy(record);
        return;
    }
    // On a video gap the packet itself is dropped, a key frame is requested, and an error record
    // goes to the worker in its place. An audio gap passes its packet on unchanged.
    if (decision.kind == RtpStreamIntake::Kind_Gap && video) {
        RtpData::Destroy(record);
        requestKeyframe();
        record = RtpData::CreateErrorData(this, true);
    }
    // Every accepted or gap packet raised packetsReceived during commit, so one that will not
    // reach the worker is counted as processed here; otherwise a pending Release would never
    // complete.
    if (record == nullptr || releasing) {
        RtpData::Destroy(record);
        finishedProcessing(video);
        return;
    }
    // The worker thread now owns the record.
    m_worker->queue(record);
}

void Streamer::handleSenderReport(const Rtcp::SenderReport& report, bool video)
{
    m_time_base.senderReport(video, report.ntpSeconds, report.ntpFraction, report.rtpTimestamp, zq_timer_now());
}

// Audio is reported first, then video. Each takeReport resets that stream's interval counts, so if
// Release has detached the owner, the report already taken is lost.
void Streamer::poll()
{
    for (int video = 0; video < 2; ++video) {
        RtpStreamIntake::Report r = (video ? m_video : m_audio).takeReport();
        Rtcp::DecoderReport report;
        report.ssrc = r.ssrc;
        report.lost = int32_t(r.lost);
        report.received = int32_t(r.received);
        report.extendedHighestSequence = r.last_sequence;
        // The owner is called under m_mutex, so Release cannot null it during the call.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_owner)
            return;
        if (video)
            m_owner->MediaConsumerOwner_videoReceiverReport(&report, false);
        else
            m_owner->MediaConsumerOwner_audioReceiverReport(&report, false);
    }
}

void Streamer::requestKeyframe()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Once releasing, or with no owner, nothing is requested and the periodic timer is not reset.
    if (m_releasing || !m_owner)
        return;
    m_owner->MediaConsumerOwner_keyFrameNeeded(m_video_payload_type, m_video.ssrc());
    // Resetting the time here restarts the worker's 1900 ms countdown.
    m_last_key_frame_request = zq_timer_now();
}

void Streamer::rtmpClientOwner_connected()
{
    // What the worker held since the answer goes out ahead of its next body.
    m_published = true;
    m_reassembly.connected();
    requestKeyframe();
    std::lock_guard<std::mutex> guard(m_mutex);
    // The buffer level is reset so the first update after connecting is compared against Normal.
    m_last_level = BufferLevel_Normal;
}

void Streamer::rtmpClientOwner_teardown()
{
    m_services.logger->messageInfo("%s RTMP client requested call teardown", m_name);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_owner)
        m_owner->MediaConsumerOwner_teardown();
}

void Streamer::rtmpClientOwner_buffer_update(BufferLevel level, uint32_t rate)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A Die level never produces a bit-rate request.
    if (m_releasing || level == BufferLevel_Die || !m_owner)
        return;
    const uint32_t current = m_owner->MediaConsumerOwner_callBandwidth();
    // Example, with level indices: call bandwidth 2,000,000 and rate 1,000,000 at an unchanged
    // level 2 give 500,000, which is then raised to the floor of 800,000.
    const uint32_t request = streamerBitrateRequest(m_last_level, level, rate, m_call_bandwidth, current);
    // An unchanged figure is not requested again.
    if (request != current) {
        m_services.logger->messageInfo("%s requesting new video bitrate of %u Kbps level %s", m_name, request / 1000,
                                       bufferLevelName(level));
        m_owner->MediaConsumerOwner_setCallBandwidth(request, m_video.ssrc());
    }
    // The level is recorded even when no request was made, so the next update steps from it.
    m_last_level = level;
}

// Runs on the worker. Before publishing, a body the hold takes counts as sent, and its buffer is
// swapped for a fresh block. After publishing, the hold is flushed in arrival order ahead of the
// live body.
bool Streamer::sendBody(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms, bool video)
{
    if (!m_published.load()) {
        if (m_hold.take(body, length, time_ms, video) == StreamerHold::Result_Held)
            return true;
        // m_hold_bound_logged limits the bound warning to once per streamer.
        if (m_hold.overflowed() && !m_hold_bound_logged) {
            m_hold_bound_logged = true;
            // overBudget separates a refusal by the process-wide budget from the hold's own bound;
            // the limit is shifted right by 20 to print megabytes.
            if (m_hold.overBudget())
                m_services.logger->messageWarning(
                    "%s held media reached the process-wide bound of %u MB (%L64u ms, %L64u bytes in %u bodies): newer "
                    "media dropped until the stream is published",
                    m_name, uint32_t(held_media_budget_limit() >> 20), m_hold.spanMs(), m_hold.bytes(),
                    uint32_t(m_hold.count()));
            else
                m_services.logger->messageWarning(
                    "%s held media reached its bound (%L64u ms, %L64u bytes in %u bodies): newer media dropped until "
                    "the stream is published",
                    m_name, m_hold.spanMs(), m_hold.bytes(), uint32_t(m_hold.count()));
        }
        // Also returned when take refused an inter picture that followed a dropped one.
        return false;
    }
    if (!m_hold.empty()) {
        std::deque<RtmpClient::RtmpBuff> held = m_hold.release();
        if (!m_rtmp_client->sendHeld(held))
            m_services.logger->messageWarning("%s %u held bodies dropped: the stream is no longer published", m_name,
                                              uint32_t(held.size()));
    }
    // Pictures after one the hold dropped wait for the next key frame.
    if (video && !m_hold.videoUsable(*body, length))
        return false;
    // The client's result goes back to the reassembly.
    return video ? m_rtmp_client->sendVideo(body, length, time_ms) : m_rtmp_client->sendAudio(body, length, time_ms);
}

bool Streamer::reassembly_sendVideo(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms)
{
    return sendBody(body, length, time_ms, true);
}

bool Streamer::reassembly_sendAudio(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms)
{
    return sendBody(body, length, time_ms, false);
}

uint64_t Streamer::reassembly_videoTime(uint32_t rtp_time_stamp)
{
    return m_time_base.time(true, rtp_time_stamp, zq_timer_now());
}

uint64_t Streamer::reassembly_audioTime(uint32_t rtp_time_stamp)
{
    return m_time_base.time(false, rtp_time_stamp, zq_timer_now());
}

void Streamer::processVideoPacket(const RtpData* record)
{
    // Periodic key frame requests come from the worker, on video packets only.
    if (zq_timer_now() - m_last_key_frame_request > kKeyFrameIntervalMs)
        requestKeyframe();
    StreamPayload payload;
    payload.error = record->error;
    // Error records carry no data and reach the reassembly with a null payload and length 0.
    payload.data = record->data ? record->data + record->payload_offset : nullptr;
    payload.length = record->data ? record->length - record->payload_offset : 0;
    payload.rtp_time_stamp = record->time_stamp;
    payload.marker = record->marker;
    m_reassembly.processVideoPacket(payload);
}

void Streamer::processAudioPacket(const RtpData* record)
{
    StreamPayload payload;
    payload.error = record->error;
    payload.data = record->data ? record->data + record->payload_offset : nullptr;
    payload.length = record->data ? record->length - record->payload_offset : 0;
    payload.rtp_time_stamp = record->time_stamp;
    m_reassembly.processAudioPacket(payload);
}

bool Streamer::finishIfDone()
{
    // Called with m_mutex held. True once each medium's processed count has caught up with its
    // intake's received count (current interval plus all taken reports).
    return m_audio_processed >= m_audio.packetsReceived() && m_video_processed >= m_video.packetsReceived();
}

void Streamer::finishedProcessing(bool video)
{
    bool release;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++(video ? m_video_processed : m_audio_processed);
        // The last processed packet after a deferred Release completes it.
        release = m_releasing && finishIfDone();
    }
    if (release)
        Release();
}

// The first call detaches the owner. If the worker still has queued packets, Release only marks
// the streamer and returns, and finishedProcessing calls it again when the counts catch up. The
// final pass flushes a published hold, clears and marks the client, frees SRTP and deletes the
// object.
void Streamer::Release()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_owner = nullptr;
        // Without a worker (the failed paths of Create), nothing can be pending, so teardown goes
        // ahead at once.
        if (m_worker && !finishIfDone()) {
            // The worker calls back once the last queued packet is done.
            m_releasing = true;
            return;
        }
        m_releasing = true;
    }
    if (m_rtmp_client) {
        // The worker is done with the call: what it still held goes out first.
        if (m_published.load() && !m_hold.empty()) {
            std::deque<RtmpClient::RtmpBuff> held = m_hold.release();
            // Unlike sendBody, a refused flush is not logged here.
            m_rtmp_client->sendHeld(held);
        }
        m_rtmp_client->clearQueue();
        m_rtmp_client->markForDelete();
        // This drops the streamer's shared reference to the client.
        m_rtmp_client.reset();
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        releaseSrtp();
    }
    // No member may be touched after this, and callers must not use the pointer once Release
    // returns.
    delete this;
}

}  // namespace Quenda::Cmgr
