// Sign-on state kept on the server: every issued AuthnRequest ID with the
// relay state and identity provider it was issued with, for ten minutes and
// for one use; and the IDs of assertions already accepted, so a captured
// assertion cannot log in twice. Outstanding requests are capped in all and
// per browser address: at a cap the newest request is refused, so a flood
// neither grows the state nor pushes out other users' sign-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Client::Backend {

class SsoRequestRegistry
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLifetime{10};
    static constexpr size_t kMaxOutstanding = 10000;
    static constexpr uint32_t kMaxOutstandingPerAddress = 64;

    struct Issued
    {
        std::string relayState;
        std::string instanceName;
        Clock::time_point expiry;
    };

    // False when another request from this address (or at all) would pass a cap.
    bool mayIssue(const std::string& address, Clock::time_point now = Clock::now());
    void issued(const std::string& requestId, std::string relayState, std::string instanceName,
                Clock::time_point now = Clock::now(), const std::string& address = std::string());
    // The request named by InResponseTo, removed so it answers only once; empty
    // when unknown or expired.
    std::optional<Issued> take(const std::string& requestId, Clock::time_point now = Clock::now());
    // False when the assertion ID was accepted before (within the lifetime).
    bool acceptAssertion(const std::string& assertionId, Clock::time_point now = Clock::now());

    size_t outstanding() const { return m_requests.size(); }

private:
    struct Entry
    {
        Issued issued;
        std::string address;
        std::list<std::string>::iterator order;
    };
    // Every entry lives equally long, so the oldest expire first: each call
    // drops only what has expired, never walks the rest.
    void expire(Clock::time_point now);
    void erase(std::map<std::string, Entry>::iterator entry);

    std::map<std::string, Entry> m_requests;
    std::list<std::string> m_issueOrder;
    std::map<std::string, uint32_t> m_perAddress;
    std::map<std::string, Clock::time_point> m_assertions;
    std::deque<std::pair<Clock::time_point, std::string>> m_assertionOrder;
};

} // namespace Client::Backend
