// Overload refusal: incoming calls not yet answered are counted; past the bound a new
// INVITE is answered 503 on the stack's thread, without queueing behind the
// application, and the refusals are summed into one warning a second.
#include <algorithm>

#include "common/zq_timer/zq_timer.h"
#include "server/common/sip_handler/server_sip_handler_internal.h"

namespace {

constexpr uint64_t kRefusalReportPeriodMs = 1000;

}  // namespace

void ServerSipHandler::enterSetup(ServerSipHandlerCall* call)
{
    std::lock_guard<std::mutex> guard(m_setup_mutex);
    if (call->m_setup_link.getList() != nullptr)
        return;
    call->m_setup_since = zq_timer_now();
    call->m_setup_link.addToEnd(&m_setup_calls);
}

void ServerSipHandler::leaveSetup(ServerSipHandlerCall* call)
{
    std::lock_guard<std::mutex> guard(m_setup_mutex);
    call->m_setup_link.remove();
}

bool ServerSipHandler::setupOverloaded()
{
    return overloadVerdict(false) != 0;
}

uint32_t ServerSipHandler::incomingCallRetryAfter()
{
    return overloadVerdict(true);
}

uint32_t ServerSipHandler::overloadVerdict(bool refusing)
{
    const uint32_t bound = m_parameters.max_calls_in_setup;
    const uint32_t ageBound = m_parameters.max_setup_age_ms;
    if (bound == 0 && ageBound == 0)
        return 0;
    const uint64_t now = zq_timer_now();
    uint32_t inSetup = 0;
    uint64_t oldestAge = 0;
    {
        std::lock_guard<std::mutex> guard(m_setup_mutex);
        inSetup = m_setup_calls.getLength();
        if (ServerSipHandlerCall* oldest = m_setup_calls.getStart())
            oldestAge = now > oldest->m_setup_since ? now - oldest->m_setup_since : 0;
    }
    if (ageBound != 0 && m_parameters.setup_backlog_ms != nullptr)
        oldestAge = std::max<uint64_t>(oldestAge, m_parameters.setup_backlog_ms(m_parameters.setup_backlog_user));
    if ((bound == 0 || inSetup < bound) && (ageBound == 0 || oldestAge <= ageBound))
        return 0;
    if (!refusing)
        return 1;
    m_overload_refused.fetch_add(1);
    uint64_t reported = m_overload_reported.load();
    if (now - reported >= kRefusalReportPeriodMs && m_overload_reported.compare_exchange_strong(reported, now))
        logWarning("overloaded: %u calls in set-up, the oldest for %u ms, refused %u new calls with 503",
                   unsigned(inSetup), unsigned(oldestAge), unsigned(m_overload_refused.exchange(0)));
    return m_parameters.overload_retry_after != 0 ? m_parameters.overload_retry_after : 1;
}
