/*
 * Works out where one call's media go: a recording path in recorder mode or a stream URL in
 * streamer mode. Values come from authenticated "vimb" RTCP packets, or from the SIP contact
 * parameters once the retries run out. Packet fields, the retry count and the configured flag are
 * shared under m_mutex. configure resolves under that lock, calls the consumer with the lock
 * released, then finish marks the call configured.
 */
#include "apps/quenda/cmgr/call_configuration.h"

#include "apps/quenda/cmgr/vimb_packets.h"
#include "apps/quenda/protocols/rtmp/stream_address.h"
#include "common/logging/logging_interface.h"

#include <cstring>

namespace Quenda::Cmgr {

namespace {

constexpr int32_t kModeRecorder = 0;
constexpr int32_t kModeStreamer = 1;

}  // namespace

// Stream URLs reach the log only in the form maskStreamAddress returns.
std::string maskStreamUrlForLog(const std::string& url)
{
    return maskStreamAddress(url);
}

CallConfiguration::CallConfiguration(uint32_t callId, int32_t mode, std::shared_ptr<LoggingInterface> logger)
    : m_callId(callId), m_mode(mode), m_logger(std::move(logger))
{
}

bool CallConfiguration::applicationPacketReceived(uint32_t name, const uint8_t* data, size_t length,
                                                  bool authenticated)
{
    // Any other packet name or size is not ours and is dropped without a log line.
    if (name != Rtcp::VIMB_NAME || length != Rtcp::VIMB_CONFIGURATION_SIZE)
        return false;
    if (!authenticated)
    {
        m_logger->messageWarning("call %u: ignoring configuration from unauthenticated RTCP", m_callId);
        return false;
    }
    Rtcp::VimbConfiguration parsed;
    // The parse runs before m_mutex is taken, so the lock guards only the two assignments below.
    Rtcp::VimbParseResult result = Rtcp::vimb_configuration_parse(name, data, length, &parsed);
    if (result == Rtcp::VIMB_PARSE_CORRUPTED)
    {
        m_logger->messageWarning("call %u: dropping corrupted configuration", m_callId);
        m_logger->hexDump(LOG_LEVEL_INFO, data, length, 16);
        return false;
    }
    if (result != Rtcp::VIMB_PARSE_OK)
        return false;
    m_logger->messageInfo("call %u: received configuration", m_callId);
    std::lock_guard<std::mutex> guard(m_mutex);
    // An empty field keeps what an earlier packet gave.
    if (parsed.recordingPath[0] != '\0')
        m_recordingPath = parsed.recordingPath;
    if (parsed.streamUrl[0] != '\0')
        m_streamUrl = parsed.streamUrl;
    return true;
}

bool CallConfiguration::readContact(const ContactReader& contact, Sip::ContactLineParameters* parameters)
{
    // The outputs are cleared first, so a failed read still leaves the flags false and both texts
    // empty.
    parameters->isFocus = false;
    parameters->rud = false;
    parameters->recordingParameters[0] = '\0';
    parameters->streamingParameters[0] = '\0';
    if (!contact || !contact(parameters))
    {
        m_logger->messageError("call %u: failed to retrieve remote contact parameters", m_callId);
        return false;
    }
    // Never trust the reader to have terminated the texts.
    parameters->recordingParameters[sizeof(parameters->recordingParameters) - 1] = '\0';
    parameters->streamingParameters[sizeof(parameters->streamingParameters) - 1] = '\0';
    return true;
}

std::string CallConfiguration::getRecordingPath(const ContactReader& contact)
{
    // In streamer mode a call never records, so the path is always empty. Packets may still have
    // stored one.
    if (m_mode == kModeStreamer)
        return std::string();
    if (!m_recordingPath.empty())
    {
        m_logger->messageInfo("call %u: retrieved recording path from RTCP: \"%s\"", m_callId,
                              m_recordingPath.c_str());
        return m_recordingPath;
    }
    // Until MAX_RETRIES attempts have passed, only packet values count. Returning empty here makes
    // resolve count a retry.
    if (m_retryCount < MAX_RETRIES)
        return std::string();
    m_logger->messageInfo("call %u: falling back to SIP headers for recording path", m_callId);
    Sip::ContactLineParameters parameters;
    if (!readContact(contact, &parameters))
        return std::string();
    m_logger->messageInfo("call %u: retrieved recording path from headers: \"%s\"", m_callId,
                          parameters.recordingParameters);
    return parameters.recordingParameters;
}

std::string CallConfiguration::getStreamUrl(const ContactReader& contact)
{
    if (m_mode == kModeRecorder)
        return std::string();
    if (!m_streamUrl.empty())
    {
        m_logger->messageInfo("call %u: retrieved stream URL from RTCP: \"%s\"", m_callId,
                              maskStreamUrlForLog(m_streamUrl).c_str());
        return m_streamUrl;
    }
    if (m_retryCount < MAX_RETRIES)
        return std::string();
    m_logger->messageInfo("call %u: falling back to SIP headers for stream URL", m_callId);
    Sip::ContactLineParameters parameters;
    if (!readContact(contact, &parameters))
        return std::string();
    std::string url = parameters.streamingParameters;
    m_logger->messageInfo("call %u: retrieved stream URL from headers: \"%s\"", m_callId,
                          maskStreamUrlForLog(url).c_str());
    return url;
}

CallConfiguration::Outcome CallConfiguration::configure(const ContactReader& contact,
                                                        const ConsumerConfigure& consumer)
{
    std::string recordingPath, streamUrl;
    const Outcome outcome = resolve(contact, &recordingPath, &streamUrl);
    if (outcome != OUTCOME_READY)
        return outcome;
    // A missing consumer counts as a refusal. resolve's lock is already released, so the consumer
    // runs without m_mutex.
    return finish(consumer && consumer(recordingPath, streamUrl));
}

CallConfiguration::Outcome CallConfiguration::resolve(const ContactReader& contact, std::string* recordingPath,
                                                      std::string* streamUrl)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_configured)
        return OUTCOME_ALREADY_CONFIGURED;
    *recordingPath = getRecordingPath(contact);
    *streamUrl = getStreamUrl(contact);
    if (!recordingPath->empty() || !streamUrl->empty())
        return OUTCOME_READY;
    // Worked example with MAX_RETRIES of 3: calls one to three find no packet and return RETRY,
    // raising the count to 3. On the fourth call the getters fall back to the headers. If those
    // give nothing either, before is 3, so the result is GIVE_UP. Headers are therefore read only
    // from that call on.
    uint32_t before = m_retryCount++;
    if (before >= MAX_RETRIES)
    {
        m_logger->messageError("call %u: giving up configuration", m_callId);
        return OUTCOME_GIVE_UP;
    }
    m_logger->messageInfo("call %u: retrying configuration (%u/%u)...", m_callId, m_retryCount, MAX_RETRIES);
    return OUTCOME_RETRY;
}

CallConfiguration::Outcome CallConfiguration::finish(bool accepted)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The flag is set even when the consumer refused, so any later configure returns
    // ALREADY_CONFIGURED and is never retried.
    m_configured = true;
    if (!accepted)
    {
        m_logger->messageError("call %u: failed to configure %s", m_callId,
                               m_mode == kModeRecorder ? "recording" : "stream");
        return OUTCOME_CONSUMER_REFUSED;
    }
    return OUTCOME_CONFIGURED;
}

bool CallConfiguration::configured()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_configured;
}

uint32_t CallConfiguration::retryCount()
{
    // The value is read under the same lock resolve increments it under.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_retryCount;
}

}  // namespace Quenda::Cmgr
