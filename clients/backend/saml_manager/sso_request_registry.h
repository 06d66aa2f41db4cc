// Sign-on state kept on the server: every issued AuthnRequest ID with the
// relay state and identity provider it was issued with, for ten minutes and
// for one use; and the IDs of assertions already accepted, so a captured
// assertion cannot log in twice.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace Client::Backend {

class SsoRequestRegistry
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLifetime{10};

    struct Issued
    {
        std::string relayState;
        std::string instanceName;
        Clock::time_point expiry;
    };

    void issued(const std::string& requestId, std::string relayState, std::string instanceName,
                Clock::time_point now = Clock::now());
    // The request named by InResponseTo, removed so it answers only once; empty
    // when unknown or expired.
    std::optional<Issued> take(const std::string& requestId, Clock::time_point now = Clock::now());
    // False when the assertion ID was accepted before (within the lifetime).
    bool acceptAssertion(const std::string& assertionId, Clock::time_point now = Clock::now());

    size_t outstanding() const { return m_requests.size(); }

private:
    void expire(Clock::time_point now);

    std::map<std::string, Issued> m_requests;
    std::map<std::string, Clock::time_point> m_assertions;
};

} // namespace Client::Backend
