#include "clients/backend/saml_manager/sso_request_registry.h"

namespace Client::Backend {

void SsoRequestRegistry::expire(Clock::time_point now)
{
    for (auto it = m_requests.begin(); it != m_requests.end();)
        it = it->second.expiry <= now ? m_requests.erase(it) : std::next(it);
    for (auto it = m_assertions.begin(); it != m_assertions.end();)
        it = it->second <= now ? m_assertions.erase(it) : std::next(it);
}

void SsoRequestRegistry::issued(const std::string& requestId, std::string relayState, std::string instanceName,
                                Clock::time_point now)
{
    expire(now);
    m_requests[requestId] = Issued{std::move(relayState), std::move(instanceName), now + kLifetime};
}

std::optional<SsoRequestRegistry::Issued> SsoRequestRegistry::take(const std::string& requestId,
                                                                   Clock::time_point now)
{
    expire(now);
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return std::nullopt;
    Issued issued = std::move(it->second);
    m_requests.erase(it);
    return issued;
}

bool SsoRequestRegistry::acceptAssertion(const std::string& assertionId, Clock::time_point now)
{
    expire(now);
    // Kept as long as any request it could answer: after that no InResponseTo
    // can name a live request, so the assertion cannot be used anyway.
    return m_assertions.emplace(assertionId, now + kLifetime).second;
}

} // namespace Client::Backend
