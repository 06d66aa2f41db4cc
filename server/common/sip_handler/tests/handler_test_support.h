#pragma once
// A handler over the real stack with an application thread that waits for and
// delivers changes under its own lock, and client calls that record every delivery.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/tests/capture_logger.h"
#include "common/network_socket/network_socket.h"
#include "common/network_socket_async/tests/test_support.h"
#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"
#include "server/common/sip_handler/server_sip_handler_internal.h"
#include "server/common/sip_network_connection_provider/tests/provider_test_support.h"

namespace sip_handler_test
{

using namespace std::chrono_literals;
using sip_provider_test::waitFor;

// Names the CA file outgoing TLS is verified against ("" for the system store).
void setTrusted(const std::string& file);

// Runs the provider runtime's set-up, then gives NetworkSocket a heap allocator and a capture
// logger on the first call only. Both are function-local statics, so they stay valid for every
// socket until the process exits.
inline void initialiseOnce()
{
    sip_provider_test::initialiseRuntimeOnce();
    static bool done = false;
    if (!done) {
        done = true;
        static sip_provider_test::HeapAllocator sockets;
        static CaptureLogger socket_log;
        NetworkSocket::initialise(&sockets, &socket_log);
    }
}

// Feeds the whole text to a parser working in a 512-byte scratch buffer. It returns null when
// writeData rejects the text, otherwise the parser's description; accept later releases that
// description through sipHandlerFreeDescription.
inline SessionDescription* parseSdp(const std::string& text)
{
    char scratch[512];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    if (!parser.writeData(text.data(), text.size()))
        return nullptr;
    return parser.getSessionDescription();
}

inline std::string localSdp()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/SAVP 0 8\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
           "a=sendrecv\r\n";
}

class App;

// Records what it is given; acts (answers, ends) only through the app's worker.
class ClientCall final : public ServerSipHandlerClientCall
{
public:
    // m_call is the handler's object for this usage; tests that never act on it through the client
    // pass null.
    ClientCall(App* app, ServerSipHandlerCallInterface* call) : m_app(app), m_call(call) {}
    // Each description a callback accepted belongs to the client from then on and is freed only
    // here.
    ~ClientCall()
    {
        for (SessionDescription* d : descriptions)
            sipHandlerFreeDescription(d);
    }
    void sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON reason) override;
    bool sipHandlerCall_newSessionDescription(SessionDescription* d) override
    {
        events.push_back("sd");
        descriptions.push_back(d);
        return true;
    }
    // The CSeq form of the record: cseq 2 arriving in an INVITE gives "sd:2:invite", and one
    // outside an INVITE gives "sd:2".
    bool sipHandlerCall_newSessionDescription(SessionDescription* d, uint32_t cseq, bool in_invite) override
    {
        events.push_back("sd:" + std::to_string(cseq) + (in_invite ? ":invite" : ""));
        descriptions.push_back(d);
        return true;
    }
    // A null description is recorded as plain "accepted" and not stored, so the destructor is
    // never handed null.
    bool sipHandlerCall_accepted(SessionDescription* d) override
    {
        events.push_back(d != nullptr ? "accepted:sd" : "accepted");
        if (d != nullptr)
            descriptions.push_back(d);
        return true;
    }
    void sipHandlerCall_ackReceived() override { events.push_back("ack"); }
    void sipHandlerCall_newCallInformation() override { events.push_back("info"); }
    // referTo is recorded, e.g. "refer:sip:b@host", and the reply is take_refer, which stays false
    // unless the test sets it.
    bool sipHandlerCall_performRefer(const Sip::CallControlProviderReferInformation* r) override
    {
        events.push_back(std::string("refer:") + r->referTo);
        return take_refer;
    }
    void sipHandlerCall_ringing() override { events.push_back("ringing"); }
    void sipHandlerCall_performReinvite(Sip::CALL_REINVITE_REASON) override { events.push_back("reinvite"); }
    void sipHandlerCall_localAddressNotification() override { events.push_back("local"); }
    // Records the status and reason text, e.g. "failure:486:Busy Here"; the last argument is not
    // kept.
    void sipHandlerCall_transactionFailure(uint32_t status, const char* reason, const char*) override
    {
        events.push_back("failure:" + std::to_string(status) + ":" + reason);
    }
    void sipHandlerCall_updateSession() override { events.push_back("update"); }
    bool sipHandlerCall_rfc4575ConferenceInfo(Rfc4575::ConferenceInfoData* information) override;
    void sipHandlerRegistration_success() override { events.push_back("registered"); }
    void sipHandlerRegistration_failure(Sip::RegistrationFailureReason reason) override
    {
        events.push_back("registration failed:" + std::to_string(unsigned(reason)));
    }
    void sipHandlerRegistration_releaseComplete() override { events.push_back("registration released"); }
    void sipHandlerProvisioning_success() override { events.push_back("provisioned"); }
    void sipHandlerMrasCredentials_success() override { events.push_back("mras"); }
    void sipHandlerServiceRequest_failure() override { events.push_back("service failed"); }

    App* m_app;
    ServerSipHandlerCallInterface* m_call;
    // Filled by callbacks while the delivery thread holds the app lock, so other threads copy it
    // through App::locked.
    std::vector<std::string> events;
    std::vector<SessionDescription*> descriptions;
    bool take_refer = false;
};

// The application: one delivery thread under its own lock, one worker for requests.
class App : public ServerSipHandlerChangeHandler
{
public:
    App() = default;
    ~App() { stop(); }

    // answer decides two things: whether incoming calls are answered, and whether a remote
    // teardown is followed by destroying the call. Both are done on the worker.
    void start(ServerSipHandlerInterface* handler, bool answer)
    {
        m_handler = handler;
        m_answer = answer;
        // The wait happens outside the lock, so a test holding the lock never stalls it.
        // m_stopping is checked after waking, which is how stop's semaphore post ends the loop
        // instead of starting another pass.
        m_delivery = std::thread([this] {
            for (;;) {
                m_handler->awaitChanges();
                std::lock_guard<std::mutex> guard(m_app_lock);
                if (m_stopping)
                    return;
                m_handler->processChanges(this);
                // Counts finished passes; it is atomic so a test can poll it without the lock.
                ++m_passes;
            }
        });
        m_worker = std::thread([this] { work(); });
    }
    // Returns at once if never started or already stopped. Delivery ends first, so no callback can
    // queue more work, and only then is the worker told to stop; the worker still runs every
    // queued item before exiting.
    void stop()
    {
        if (!m_delivery.joinable())
            return;
        {
            std::lock_guard<std::mutex> guard(m_app_lock);
            m_stopping = true;
        }
        // Wakes the delivery thread: a change on no object posts the semaphore.
        zq_native_semaphore_post(static_cast<ServerSipHandler*>(m_handler)->m_change_semaphore);
        m_delivery.join();
        {
            std::lock_guard<std::mutex> guard(m_work_mutex);
            m_work_stop = true;
        }
        m_work_wake.notify_all();
        m_worker.join();
    }
    // Queues fn for the worker; the notify comes after the queue lock is released.
    void post(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> guard(m_work_mutex);
            m_work.push_back(std::move(fn));
        }
        m_work_wake.notify_one();
    }

    // Without an offer the trailing number is ignored and accept gets cseq 0.
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted, bool, bool,
                                                uint32_t) override
    {
        return accept(call, encrypted, nullptr, 0);
    }
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted, bool, bool,
                                                SessionDescription* offer, uint32_t cseq) override
    {
        return accept(call, encrypted, offer, cseq);
    }

    // With the app lock, as every reader of delivered state must.
    template <typename Fn>
    auto locked(Fn fn)
    {
        std::lock_guard<std::mutex> guard(m_app_lock);
        return fn();
    }

    // A list, so the pointer accept hands to the handler for each element stays valid as more
    // calls are added.
    std::list<ClientCall> calls; // under the app lock
    size_t refused = 0;
    size_t ended = 0;
    // When set, every new incoming call is refused with null and counted in refused.
    bool refuse = false;
    // When set, the Contact URI an answered call gives (by whether it came over TLS),
    // so that a peer sends its ACK and BYE to our listener.
    std::function<std::string(bool encrypted)> contact;
    std::atomic<size_t> m_passes{0};

private:
    // Appends a ClientCall and returns it as the call's client. The offer, when given, is recorded
    // as "offer" and from here on belongs to this function.
    ServerSipHandlerClientCall* accept(ServerSipHandlerCallInterface* call, bool encrypted, SessionDescription* offer,
                                       uint32_t cseq)
    {
        if (refuse) {
            ++refused;
            return nullptr;
        }
        calls.emplace_back(this, call);
        ClientCall* client = &calls.back();
        if (offer != nullptr)
            client->events.push_back("offer");
        if (m_answer) {
            // Answered from another thread: never from inside a delivery.
            const std::string uri = contact ? contact(encrypted) : std::string();
            // Everything is captured by value. The worker supplies the contact first when one was
            // chosen, parses the local description and answers the offer into it. It then gives
            // the description to the call at the offer's CSeq (0 without an offer) and frees both
            // descriptions.
            post([call, offer, cseq, uri] {
                if (!uri.empty())
                    call->sipHandlerCall_supplyContactUri(uri.c_str());
                SessionDescription* local = parseSdp(localSdp());
                if (local != nullptr && offer != nullptr)
                    local->answerOffer(offer);
                call->sipHandlerCall_setCapabilities(local, cseq);
                sipHandlerFreeDescription(local);
                sipHandlerFreeDescription(offer);
            });
        } else {
            // When not answering, the offer is freed straight away.
            sipHandlerFreeDescription(offer);
        }
        return client;
    }
    // The queue lock is held only while taking an item. Each function runs unlocked, so it may
    // post more work or wait on the app lock. The loop returns only when the queue is empty and
    // stop was requested.
    void work()
    {
        std::unique_lock<std::mutex> lock(m_work_mutex);
        for (;;) {
            m_work_wake.wait(lock, [this] { return m_work_stop || !m_work.empty(); });
            if (m_work.empty())
                return;
            auto fn = std::move(m_work.front());
            m_work.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    // Lets ClientCall read m_answer in its teardown callback.
    friend class ClientCall;
    ServerSipHandlerInterface* m_handler = nullptr;
    bool m_answer = false;
    std::mutex m_app_lock;
    bool m_stopping = false;
    std::thread m_delivery;
    std::thread m_worker;
    std::mutex m_work_mutex;
    std::condition_variable m_work_wake;
    std::deque<std::function<void()>> m_work;
    bool m_work_stop = false;
};

// Every teardown is counted in ended. When answering, the client forgets its call at once and the
// worker destroys it afterwards, outside the delivery that reported the teardown.
inline void ClientCall::sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON reason)
{
    events.push_back("teardown:" + std::to_string(unsigned(reason)));
    ++m_app->ended;
    if (m_app->m_answer) {
        ServerSipHandlerCallInterface* call = m_call;
        m_call = nullptr;
        m_app->post([call] { call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE); });
    }
}

// The conference data is not kept: it is destroyed as soon as the event is recorded.
inline bool ClientCall::sipHandlerCall_rfc4575ConferenceInfo(Rfc4575::ConferenceInfoData* information)
{
    events.push_back("conference info");
    information->destroy();
    return true;
}

// Builds a handler from the given logger, limits and service, passing the zero defaults on as they
// are. A null result from creation stays null through the cast.
inline ServerSipHandler* makeHandler(LoggingInterface* logger, uint32_t max_calls,
                                     const boost::shared_ptr<async_network::AsyncService>& service,
                                     uint32_t max_subscriptions = 0, uint32_t details = 0,
                                     uint16_t tcp_listen_port = 0, uint16_t tls_listen_port = 0)
{
    // Created once and never deleted, so handlers from every test share one allocator that
    // outlives them all.
    static sip_provider_test::HeapAllocator* allocator = new sip_provider_test::HeapAllocator;
    ServerSipHandlerParametersImplementation parameters;
    parameters.allocator = allocator;
    parameters.stack_allocator = allocator;
    parameters.logger = logger;
    parameters.max_calls = max_calls;
    parameters.max_subscriptions = max_subscriptions;
    parameters.num_subscription_details = details;
    parameters.async_service = service;
    parameters.tcp_listen_port = tcp_listen_port;
    parameters.tls_listen_port = tls_listen_port;
    return static_cast<ServerSipHandler*>(createServerSipHandler(&parameters));
}

} // namespace sip_handler_test
