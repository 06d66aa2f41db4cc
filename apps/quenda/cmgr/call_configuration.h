#pragma once

// Where a call's media goes: the recording path or stream URL learned from the
// conference server's "vimb" reply, or after three unanswered requests from the
// far end's Contact parameters. The call runs the timer and the notification
// steps; this keeps the texts, the retry count and the decisions.

#include "protocols/sip/sip_message/sip_message_data.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class LoggingInterface;

namespace Quenda::Cmgr {

// A stream URL fit for the log: the password and all but the last four
// characters of the stream name (the text after the last '/') become '*'.
std::string maskStreamUrlForLog(const std::string& url);

class CallConfiguration
{
public:
    static constexpr uint32_t MAX_RETRIES = 3;

    // Reads the far end's Contact parameters; empty when the call has no SIP handle.
    using ContactReader = std::function<bool(Sip::ContactLineParameters*)>;
    // Hands the two texts to the call's consumer; false when it refuses them.
    using ConsumerConfigure = std::function<bool(const std::string& recordingPath, const std::string& streamUrl)>;

    enum Outcome
    {
        OUTCOME_ALREADY_CONFIGURED,
        OUTCOME_CONFIGURED,
        OUTCOME_CONSUMER_REFUSED,  // configured, but the call is to be torn down
        OUTCOME_RETRY,             // send another request
        OUTCOME_GIVE_UP,           // nothing after the fallback: tear the call down
        OUTCOME_READY,             // a text is known: hand it to the consumer, then finish()
    };

    CallConfiguration(uint32_t callId, int32_t mode, std::shared_ptr<LoggingInterface> logger);

    // An RTCP application packet of the call's audio session. Only packets that
    // passed SRTCP authentication may configure the call. True when a good
    // configuration was stored.
    bool applicationPacketReceived(uint32_t name, const uint8_t* data, size_t length, bool authenticated);

    // The configuration check: configures the consumer once either text is known.
    Outcome configure(const ContactReader& contact, const ConsumerConfigure& consumer);
    // The same in two steps, for a consumer configured elsewhere (its start is slow):
    // resolve gives READY with the texts, or what configure would give without them;
    // finish takes the consumer's answer and gives CONFIGURED or CONSUMER_REFUSED.
    Outcome resolve(const ContactReader& contact, std::string* recordingPath, std::string* streamUrl);
    Outcome finish(bool accepted);

    bool configured();
    uint32_t retryCount();

private:
    std::string getRecordingPath(const ContactReader& contact);
    std::string getStreamUrl(const ContactReader& contact);
    bool readContact(const ContactReader& contact, Sip::ContactLineParameters* parameters);

    const uint32_t m_callId;
    const int32_t m_mode;
    std::shared_ptr<LoggingInterface> m_logger;

    std::mutex m_mutex;  // guards everything below
    std::string m_recordingPath;
    std::string m_streamUrl;
    uint32_t m_retryCount = 0;
    bool m_configured = false;
};

}  // namespace Quenda::Cmgr
