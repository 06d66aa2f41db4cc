/*
 * Keeps issued requests in a map keyed by ID, together with a list in issue order and a count per
 * address, and keeps accepted assertion IDs in a map with a deque in acceptance order. Every
 * public call runs expire first, which pops entries from the front of each order while they are
 * due. erase is the one place that removes a request from the map, the list and the count
 * together, and that keeps the three in step.
 */
#include "clients/backend/saml_manager/sso_request_registry.h"

namespace Client::Backend {

void SsoRequestRegistry::erase(std::map<std::string, Entry>::iterator entry)
{
    // The count is decremented, and removed when it reaches zero, so addresses without live
    // requests do not pile up in the map.
    auto count = m_perAddress.find(entry->second.address);
    if (count != m_perAddress.end() && --count->second == 0)
        m_perAddress.erase(count);
    // The stored list iterator is still valid here, because a std::list iterator is not
    // invalidated by inserting or erasing other elements.
    m_issueOrder.erase(entry->second.order);
    m_requests.erase(entry);
}

void SsoRequestRegistry::expire(Clock::time_point now)
{
    while (!m_issueOrder.empty()) {
        // The find result is not checked, because erase removes the list element and the map entry
        // together, so the list front always names a live request.
        auto oldest = m_requests.find(m_issueOrder.front());
        // An entry is kept only while its expiry lies strictly after now. A request issued at t is
        // therefore gone at exactly t+10min.
        if (oldest->second.issued.expiry > now)
            break;
        erase(oldest);
    }
    while (!m_assertionOrder.empty() && m_assertionOrder.front().first <= now) {
        auto accepted = m_assertions.find(m_assertionOrder.front().second);
        // An entry is erased only if the map's own time is due, so a deque record can never remove
        // an assertion whose time lies later.
        if (accepted != m_assertions.end() && accepted->second <= now)
            m_assertions.erase(accepted);
        m_assertionOrder.pop_front();
    }
}

bool SsoRequestRegistry::mayIssue(const std::string& address, Clock::time_point now)
{
    expire(now);
    // The total cap is checked first. Every request counts against it, whatever its address.
    if (m_requests.size() >= kMaxOutstanding)
        return false;
    auto count = m_perAddress.find(address);
    return count == m_perAddress.end() || count->second < kMaxOutstandingPerAddress;
}

void SsoRequestRegistry::issued(const std::string& requestId, std::string relayState, std::string instanceName,
                                Clock::time_point now, const std::string& address)
{
    expire(now);
    // A repeated ID is erased first, which drops its old list position and address count before
    // the new ones are added, so the counts are not inflated.
    auto existing = m_requests.find(requestId);
    if (existing != m_requests.end())
        erase(existing);
    m_issueOrder.push_back(requestId);
    // The entry keeps an iterator to the list element just pushed, and erase later uses it to
    // unlink the entry without a search.
    m_requests.emplace(requestId, Entry{Issued{std::move(relayState), std::move(instanceName), now + kLifetime},
                                        address, std::prev(m_issueOrder.end())});
    // operator[] creates a missing count at zero before the increment, so the first request from
    // an address gives 1.
    ++m_perAddress[address];
}

std::optional<SsoRequestRegistry::Issued> SsoRequestRegistry::take(const std::string& requestId,
                                                                   Clock::time_point now)
{
    expire(now);
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return std::nullopt;
    // The result is moved out before erase destroys the map entry.
    Issued issued = std::move(it->second.issued);
    erase(it);
    return issued;
}

bool SsoRequestRegistry::acceptAssertion(const std::string& assertionId, Clock::time_point now)
{
    expire(now);
    // Kept as long as any request it could answer: after that no InResponseTo
    // can name a live request, so the assertion cannot be used anyway.
    if (!m_assertions.emplace(assertionId, now + kLifetime).second)
        return false;
    // The deque holds one record per accepted ID, because a duplicate already returned false
    // above.
    m_assertionOrder.emplace_back(now + kLifetime, assertionId);
    return true;
}

} // namespace Client::Backend
