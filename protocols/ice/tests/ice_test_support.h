/*
 * Gives the ICE agent tests one shared harness that runs wholly on the test thread. The library is
 * initialised once per process with a helper that only counts wake-ups, so time-outs fire only
 * when a test calls Ice::runTimeoutFunction itself. Each TestAgent owns its agent, up to two
 * components and the recording owners they report to; components "send" by queueing datagrams on
 * their owner. introduce then exchanges credentials and candidates between two agents, and pump
 * delivers each queued datagram to the component whose first host has that destination, running a
 * time-out pass per round. The order is create, then introduce or a manual remote set-up, then
 * pump; the destructor deregisters and destroys.
 */
#pragma once
// Agent tests: ICE initialised once with a time-out helper the test runs by hand, fake
// agent and component owners that record what they are told, and a loopback "wire"
// that carries datagrams between components from the test thread.

#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"
#include "protocols/ice/stun_message_helper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ice_test {

// Counts wake-ups; the test itself runs the passes.
class ManualHelper : public Ice::IceThreadHelper
{
public:
    // Only counts the request; nothing runs here, which is why pump calls Ice::runTimeoutFunction
    // on every round.
    void notifyTimeout() override { m_notified.fetch_add(1); }
    std::atomic<uint32_t> m_notified{0};
};

// Set-up lives behind a function-local static: the first call does it all and later calls only
// return the same helper.
inline ManualHelper* iceForTests()
{
    static ManualHelper* helper = nullptr;
    if (helper == nullptr) {
        // The environment is set up only when no allocator exists yet, so a binary that already
        // initialised it keeps its own.
        if (zq_environment_memory_allocator == nullptr) {
            zq_native_environment_initialise();
            zq_environment_initialise_multithreading(nullptr, true);
        }
        // The timer is started before zq_timer_now is polled below and before ICE is handed the
        // helper.
        zq_timer_init();
        // Times of 0 mean "never": the clock must have left its zero, as it long has in the program.
        while (zq_timer_now() == 0)
            usleep(1000);
        // The allocator and the helper are never freed, so they outlive every agent any test
        // creates.
        MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
        helper = new ManualHelper();
        Ice::initialise(allocator, nullptr, nullptr, helper);
    }
    return helper;
}

// The length passed is strlen, so the terminator is not part of the parsed text.
inline IpAddress address(const char* text)
{
    IpAddress a;
    ipAddressFromString(&a, text, strlen(text));
    return a;
}

// Keeps both ends of a sent packet, so pump can route it by destination and hand the receiver the
// sender as its source.
struct Datagram
{
    std::vector<uint8_t> bytes;
    IpAddress from;
    uint16_t from_port;
    IpAddress to;
    uint16_t to_port;
};

// Each callback appends to its own record in call order, so tests can check counts and the first
// entry.
class FakeAgentOwner : public Ice::AgentOwner
{
public:
    void iceDisconnected(Ice::DISCONNECT_REASON reason) override { disconnects.push_back(reason); }
    void iceCandidateInformationGathered(bool final) override { gathered.push_back(final); }
    // Only the log is locked; logged takes the same lock while it scans.
    void iceLogMessage(const char* text) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        log.push_back(text);
    }
    // The count lets a test wait for completes > 0; last keeps a copy of the newest nomination
    // only.
    void iceComplete(const Ice::NominatedCandidateInformation* information) override
    {
        completes++;
        last = *information;
    }
    void iceFailure(Ice::FAILURE_REASON reason) override { failures.push_back(reason); }
    // Matches a substring anywhere in any logged line, not whole lines.
    bool logged(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto& line : log)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    std::vector<Ice::DISCONNECT_REASON> disconnects;
    std::vector<bool> gathered;
    std::vector<std::string> log;
    std::atomic<int> completes{0};
    Ice::NominatedCandidateInformation last{};
    std::vector<Ice::FAILURE_REASON> failures;
    std::mutex m_mutex;
};

// Stands in for the socket layer: nothing leaves the process, and every send reports success.
class FakeComponentOwner : public Ice::ComponentOwner
{
public:
    bool sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort, const IpAddress* to,
                  uint16_t toPort) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The bytes are copied because the buffer belongs to the caller.
        sent.push_back(Datagram{std::vector<uint8_t>(data, data + length), *from, fromPort, *to, toPort});
        return true;
    }
    void keepaliveReceived() override { keepalives++; }
    void dataIndicationPayloadReceived(const uint8_t* data, uint16_t length, const IpAddress* peer,
                                       uint16_t peerPort) override
    {
        payloads.push_back(std::vector<uint8_t>(data, data + length));
        payload_peer = *peer;
        payload_peer_port = peerPort;
    }
    // Swapping under the lock empties sent, so each datagram is handed out exactly once.
    std::vector<Datagram> take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Datagram> out;
        out.swap(sent);
        return out;
    }

    // Tests may push a datagram back here directly to make a request current again.
    std::vector<Datagram> sent;
    std::atomic<int> keepalives{0};
    std::vector<std::vector<uint8_t>> payloads;
    IpAddress payload_peer{};
    uint16_t payload_peer_port = 0;
    std::mutex m_mutex;
};

// Zero-initialised, so every field not set below stays zero.
inline Ice::AgentConfiguration agentConfiguration(bool controlling, bool lync = false)
{
    Ice::AgentConfiguration c{};
    c.initial_role_controlling = controlling;
    strcpy(c.software, "Orvel");
    c.lync_compatibility_mode = lync;
    c.alternate_server_mode = true;
    c.candidate_setup_timeout_ms = 3000;
    c.keepalive_check_limit = 8;
    strcpy(c.stream_name, "test");
    return c;
}

// The TURN address is made invalid, leaving the component without a TURN server; allocation tests
// overwrite it.
inline Ice::ComponentConfiguration componentConfiguration(uint16_t id, const char* base, uint16_t port)
{
    Ice::ComponentConfiguration c{};
    c.component_id = id;
    c.host_count = 1;
    c.hosts[0].base_address = address(base);
    c.hosts[0].base_port = port;
    c.hosts[0].transport = IceCandidate::CANDIDATE_TRANSPORT_UDP;
    ipAddressMakeInvalid(&c.hosts[0].turn_address);
    return c;
}

// One agent with its owners and components on one base address.
struct TestAgent
{
    FakeAgentOwner owner;
    FakeComponentOwner component_owner[2];
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component[2] = {};
    uint32_t components = 0;

    // Component ids start at 1 and ports follow first_port; first_port 40000 with count 2 gives id
    // 1 on 40000 and id 2 on 40001. count may be at most 2, the size of the arrays. A failed
    // ASSERT returns from create only.
    void create(bool controlling, const char* base, uint16_t first_port, uint32_t count = 1, bool lync = false)
    {
        iceForTests();
        Ice::AgentConfiguration c = agentConfiguration(controlling, lync);
        agent = Ice::Agent::createAgent(&c, &owner);
        ASSERT_NE(nullptr, agent);
        components = count;
        for (uint32_t i = 0; i < count; i++) {
            Ice::ComponentConfiguration cc =
                componentConfiguration(static_cast<uint16_t>(i + 1), base, static_cast<uint16_t>(first_port + i));
            // The cast exposes m_configuration and dataReceived, which pump uses for routing and
            // delivery.
            component[i] = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner[i]));
            ASSERT_NE(nullptr, component[i]);
        }
    }
    // Components are deregistered before the agent is destroyed; resetting agent and components
    // makes a second call, such as the destructor's after an explicit one, do nothing.
    void destroy()
    {
        for (uint32_t i = 0; i < components; i++)
            if (component[i] != nullptr)
                component[i]->deregister();
        if (agent != nullptr)
            agent->destroy();
        agent = nullptr;
        components = 0;
    }
    ~TestAgent() { destroy(); }
    Ice::AgentAttributes attributes()
    {
        Ice::AgentAttributes a;
        agent->getLocalAgentAttributes(&a);
        return a;
    }
    // At most 32 candidates are read; the vector shrinks to the count returned.
    std::vector<IceCandidate> candidates(uint32_t index)
    {
        std::vector<IceCandidate> out(32);
        out.resize(component[index]->getLocalCandidates(out.data(), 32));
        return out;
    }
};

// Hands each agent the other's credentials and candidates.
inline void introduce(TestAgent& a, TestAgent& b)
{
    // Both sides' attributes are read before either side's remote attributes are set.
    Ice::AgentAttributes aa = a.attributes();
    Ice::AgentAttributes ba = b.attributes();
    a.agent->setRemoteAgentAttributes(&ba);
    b.agent->setRemoteAgentAttributes(&aa);
    // Only indices both agents have are paired, so a two-component agent introduced to a
    // one-component one pairs index 0 only.
    for (uint32_t i = 0; i < a.components && i < b.components; i++) {
        auto ac = a.candidates(i);
        auto bc = b.candidates(i);
        a.component[i]->configureRemoteCandidates(bc.data(), uint32_t(bc.size()), nullptr);
        b.component[i]->configureRemoteCandidates(ac.data(), uint32_t(ac.size()), nullptr);
    }
}

// Carries datagrams between the components of the agents by destination, running the
// time-out passes, until done() or the deadline.
template <typename Done>
bool pump(std::vector<TestAgent*> agents, Done done, int ms = 20000)
{
    // The deadline is checked once per round, so done() is polled before the time runs out; false
    // means it ran out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Ice::runTimeoutFunction();
        for (TestAgent* from : agents)
            for (uint32_t i = 0; i < from->components; i++)
                for (Datagram& d : from->component_owner[i].take())
                    for (TestAgent* to : agents)
                        for (uint32_t j = 0; j < to->components; j++) {
                            // Only the first host of each component is matched. A datagram goes to
                            // every component that matches and is dropped when none does.
                            const Ice::ComponentHostCandidateConfiguration& h = to->component[j]->m_configuration.hosts[0];
                            if (h.base_port == d.to_port && ipAddressesEqual(&h.base_address, &d.to))
                                to->component[j]->dataReceived(d.bytes.data(), uint32_t(d.bytes.size()), &d.to,
                                                               d.to_port, &d.from, d.from_port);
                        }
        // A 1 ms pause per round keeps the loop from spinning while waiting on real time-outs.
        usleep(1000);
    }
    return true;
}

// Copies the encoded message so it can be queued or resent as a datagram.
inline std::vector<uint8_t> bytesOf(const Stun::Message& m)
{
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

} // namespace ice_test
