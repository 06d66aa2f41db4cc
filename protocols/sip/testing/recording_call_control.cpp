/*
 * Implements a test call-control handler for the SIP stack that records each stack callback as a
 * CallEvent and answers offers on its own worker thread. Callbacks append events under m_mutex and
 * queue follow-up work (contact URI, ringing, answering, ending calls) through post, and run
 * executes that work in order until stop. Answers come from parsing the policy's local SDP, or a
 * built-in one, answering the offer with it and passing the result to the stack. Tests read
 * results through events, count, lastAnswer and waitFor, which are safe to call while the worker
 * runs.
 */
#include "protocols/sip/testing/recording_call_control.h"

#include "common/ip_address/ip_address.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_text_encoders.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_writer.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace SipTesting
{

namespace
{
// Builds a default audio SDP with payload types 0, 8 and 101 and an SRTP crypto line whose 30-byte
// inline key is fresh random bytes in base64, so each construction gets a different key.
std::string builtInCapabilities()
{
    uint8_t key[30];
    ZqRandom::generateBytes(key, sizeof(key));
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/SAVP 0 8 101\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-15\r\n"
           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
           writeBase64ByteArray(key, sizeof(key), false) + "\r\na=sendrecv\r\n";
}
} // namespace

RecordingCallControl::RecordingCallControl() : RecordingCallControl(Policy{}) {}

RecordingCallControl::RecordingCallControl(const Policy& policy) : m_policy(policy)
{
    // An empty localSdp selects the built-in description; a non-empty one is kept as given and
    // only checked when localCapabilities parses it.
    if (m_policy.localSdp.empty())
        m_policy.localSdp = builtInCapabilities();
}

RecordingCallControl::~RecordingCallControl()
{
    // Joins the worker before the members it uses go away and runs pending work so the
    // descriptions it holds are freed.
    stop();
}

void RecordingCallControl::start(Sip::SipStack* stack)
{
    m_stack = stack;
    m_stopping = false;
    // The worker sees m_stack as set above; start must be followed by stop before it is called
    // again, since assigning over a joinable std::thread terminates.
    m_thread = std::thread([this] { run(); });
}

void RecordingCallControl::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Setting the flag under the mutex keeps the worker from missing it between its predicate
        // check and going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Work never done still owns descriptions: run it without a stack.
    m_stack = nullptr;
    // The queue is swapped out under the lock and run outside it, because answer and record take
    // m_mutex themselves.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        left.swap(m_work);
    }
    for (auto& work : left)
        work();
}

void RecordingCallControl::post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_work.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void RecordingCallControl::run()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Stopping wins over queued work: items still in m_work are left for stop to run.
            m_wake.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            if (m_stopping)
                return;
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        // Runs without the lock so the work can call post, record or the stack.
        work();
    }
}

void RecordingCallControl::record(const char* name, uint64_t user, uint32_t value, bool withDescription, bool secure)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(CallEvent{name, user, value, withDescription, secure});
}

std::vector<CallEvent> RecordingCallControl::events()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

size_t RecordingCallControl::count(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = 0;
    for (const CallEvent& event : m_events)
        n += event.name == name ? 1 : 0;
    return n;
}

size_t RecordingCallControl::count(const std::string& name, uint32_t value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = 0;
    for (const CallEvent& event : m_events)
        n += event.name == name && event.value == value ? 1 : 0;
    return n;
}

// Polls every 5 ms on the caller's thread; false only when the deadline has passed and the
// condition is still false, so a zero limit still evaluates the condition once.
bool RecordingCallControl::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string RecordingCallControl::lastAnswer()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lastAnswer;
}

// Returns nullptr if the SDP fails to parse; otherwise the caller owns the result and frees it
// with SessionDescription::free, as answer does.
SessionDescription* RecordingCallControl::localCapabilities()
{
    char scratch[512];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    if (!parser.writeData(m_policy.localSdp.data(), m_policy.localSdp.size()))
        return nullptr;
    return parser.getSessionDescription();
}

void RecordingCallControl::answer(uint64_t handle, SessionDescription* offer, uint32_t cseq)
{
    // This path owns the offer, so it is freed even when nothing is answered.
    if (m_stack == nullptr || !m_policy.answer) {
        SessionDescription::free(offer);
        return;
    }
    SessionDescription* local = localCapabilities();
    if (local != nullptr && offer != nullptr)
        local->answerOffer(offer);
    // lastAnswer is updated only when writeSdp reports a positive length.
    if (local != nullptr) {
        char text[4096];
        if (writeSdp(text, sizeof(text), local) > 0) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lastAnswer = text;
        }
    }
    // local may be null here; a refused handle is counted in m_missedHandles instead of being
    // recorded as an event.
    if (!m_stack->setCapabilities(handle, local, cseq)) {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_missedHandles;
    }
    SessionDescription::free(local);
    SessionDescription::free(offer);
}

bool RecordingCallControl::incomingCall(uint64_t handle, uint64_t* userPointer,
                                        const Sip::IncomingCallInformation* information)
{
    // The value field holds the CSeq, and withDescription tells whether the INVITE carried an
    // offer.
    record("incomingCall", handle, information->cseq, information->offer != nullptr, information->secureSignalling);
    if (!m_policy.acceptCalls)
        return false;
    *userPointer = handle;
    SessionDescription* offer = information->offer;
    uint32_t cseq = information->cseq;
    std::string contact;
    if (!m_policy.contactUser.empty()) {
        contact = "sip:" + m_policy.contactUser + "@" + ipAddressToStdString(&information->localAddress) + ":" +
                  std::to_string(information->localPort);
    }
    // Follow-up runs on the worker, not inside the callback, in the order contact, ringing,
    // answer; the offer's ownership moves into this work.
    post([this, handle, offer, cseq, contact] {
        if (m_stack != nullptr && !contact.empty())
            m_stack->setContactUri(handle, contact.c_str());
        if (m_stack != nullptr && m_policy.ring)
            m_stack->transmitRinging(handle);
        answer(handle, offer, cseq);
    });
    return true;
}

void RecordingCallControl::callAccepted(uint64_t user, SessionDescription* description)
{
    record("callAccepted", user, 0, description != nullptr);
    SessionDescription::free(description);
}

bool RecordingCallControl::newSessionDescription(uint64_t user, SessionDescription* description,
                                                 const Sip::NewSessionDescriptionParameters* parameters)
{
    record("newSessionDescription", user, parameters->cseq, description != nullptr);
    uint32_t cseq = parameters->cseq;
    // The description is handed to the queued answer, which frees it.
    post([this, user, description, cseq] { answer(user, description, cseq); });
    return true;
}

void RecordingCallControl::sessionDescriptionAccepted(uint64_t user, unsigned int cseq,
                                                      SessionDescription* description)
{
    record("sessionDescriptionAccepted", user, cseq, description != nullptr);
    SessionDescription::free(description);
}

void RecordingCallControl::callInformationChanged(uint64_t user)
{
    record("callInformationChanged", user, 0, false);
}

void RecordingCallControl::callRinging(uint64_t user)
{
    record("callRinging", user, 0, false);
}

void RecordingCallControl::callEnded(uint64_t user, Sip::CALL_DISCONNECT_REASON reason)
{
    record("callEnded", user, reason, false);
    if (m_policy.endEndedCalls)
        post([this, user] {
            if (m_stack != nullptr)
                m_stack->endCall(user, Sip::CALL_END_REASON_NONE);
        });
}

void RecordingCallControl::mediaControlDataReceived(uint64_t user, const Sip::InboundMediaControlData* data)
{
    // The value is 1 when a picture fast update was requested, else 0.
    record("mediaControlDataReceived", user, data->pictureFastUpdate ? 1 : 0, false);
}

} // namespace SipTesting
