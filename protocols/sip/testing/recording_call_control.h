#pragma once
// A CallControlProvider for tests of the SIP stack. Every event is recorded;
// what the application would do about it (ringing, answering an offer with
// SDES through offer/answer, ending a finished call) runs later on a thread
// of its own, by handle, never inside the event. The user pointer of each
// call it accepts is the call's handle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sip/sip_stack/call_control_provider.h"

class SessionDescription;

namespace Sip
{
class SipStack;
}

namespace SipTesting
{

struct CallEvent
{
    std::string name; // "incomingCall", "callAccepted", "callEnded", "newSessionDescription", ...
    uint64_t user;
    uint32_t value; // disconnect reason, CSeq number
    bool withDescription;
    bool secure; // incomingCall: the signalling was secure
};

class RecordingCallControl final : public Sip::CallControlProvider
{
public:
    struct Policy
    {
        bool acceptCalls = true;
        bool ring = true;
        bool answer = true;
        bool endEndedCalls = true;
        // Our Contact for each call: this user at the address and port the
        // INVITE arrived on (empty: the stack's default, the To URI).
        std::string contactUser = "service";
        // The local capabilities answered from (SDP text); empty: built in,
        // audio PCMU, PCMA and telephone events with an SDES key.
        std::string localSdp;
    };

    RecordingCallControl();
    explicit RecordingCallControl(const Policy& policy);
    ~RecordingCallControl();
    RecordingCallControl(const RecordingCallControl&) = delete;
    RecordingCallControl& operator=(const RecordingCallControl&) = delete;

    // Starts acting on this stack; stop() before the stack goes.
    void start(Sip::SipStack* stack);
    void stop();

    std::vector<CallEvent> events();
    size_t count(const std::string& name);
    size_t count(const std::string& name, uint32_t value);
    // Polls until the condition holds or the time is up.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);
    // The SDP text of the last answer given.
    std::string lastAnswer();
    // Times the worker found no call for a handle it acted on.
    size_t missedHandles() const { return m_missedHandles; }

    // --- Sip::CallControlProvider ---
    bool incomingCall(uint64_t handle, uint64_t* userPointer, const Sip::IncomingCallInformation* information) override;
    void callAccepted(uint64_t user, SessionDescription* description) override;
    bool newSessionDescription(uint64_t user, SessionDescription* description,
                               const Sip::NewSessionDescriptionParameters* parameters) override;
    void sessionDescriptionAccepted(uint64_t user, unsigned int cseq, SessionDescription* description) override;
    void callInformationChanged(uint64_t user) override;
    void callRinging(uint64_t user) override;
    void callEnded(uint64_t user, Sip::CALL_DISCONNECT_REASON reason) override;
    void mediaControlDataReceived(uint64_t user, const Sip::InboundMediaControlData* data) override;

private:
    void record(const char* name, uint64_t user, uint32_t value, bool withDescription, bool secure = false);
    void post(std::function<void()> work);
    void run();
    // Answers the offer and hands the answer to the stack; frees the offer.
    void answer(uint64_t handle, SessionDescription* offer, uint32_t cseq);
    SessionDescription* localCapabilities();

    Policy m_policy;
    Sip::SipStack* m_stack = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_thread;
    std::vector<CallEvent> m_events;
    std::string m_lastAnswer;
    size_t m_missedHandles = 0;
};

} // namespace SipTesting
