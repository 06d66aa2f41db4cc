// Overload refusal: incoming calls not yet answered are counted; past the bound a new
// INVITE is answered 503 on the stack's thread, without queueing behind the
// application, and the refusals are summed into one warning a second (the
// last of a burst when the application next asks whether it is overloaded).
#include <algorithm>

#include "common/zq_timer/zq_timer.h"
#include "server/common/sip_handler/server_sip_handler_internal.h"
#include "server/common/sip_handler/server_sip_handler_overload.h"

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

bool serverSipSetupOverloaded(uint32_t maxCallsInSetup, uint32_t maxSetupAgeMs, uint32_t maxBacklogMs,
                              const ServerSipSetupLoad& load)
{
    if (maxCallsInSetup != 0 && load.callsInSetup >= maxCallsInSetup)
        return true;
    if (maxSetupAgeMs == 0)
        return false;
    return load.oldestCallMs > maxSetupAgeMs || load.backlogMs > (maxBacklogMs != 0 ? maxBacklogMs : maxSetupAgeMs);
}

ServerSipSetupLoad ServerSipHandler::setupLoad(uint64_t now)
{
    ServerSipSetupLoad load;
    {
        std::lock_guard<std::mutex> guard(m_setup_mutex);
        load.callsInSetup = m_setup_calls.getLength();
        if (ServerSipHandlerCall* oldest = m_setup_calls.getStart())
            load.oldestCallMs = now > oldest->m_setup_since ? now - oldest->m_setup_since : 0;
    }
    if (m_parameters.max_setup_age_ms != 0 && m_parameters.setup_backlog_ms != nullptr)
        load.backlogMs = m_parameters.setup_backlog_ms(m_parameters.setup_backlog_user);
    return load;
}

void ServerSipHandler::reportRefusals(uint64_t now, const ServerSipSetupLoad& load)
{
    uint64_t reported = m_overload_reported.load();
    if (m_overload_refused.load() == 0 || now - reported < kRefusalReportPeriodMs ||
        !m_overload_reported.compare_exchange_strong(reported, now))
        return;
    logWarning("overloaded: %u calls in set-up, the oldest for %u ms, set-up backlog %u ms, refused %u new calls "
               "with 503",
               unsigned(load.callsInSetup), unsigned(load.oldestCallMs), unsigned(load.backlogMs),
               unsigned(m_overload_refused.exchange(0)));
}

bool ServerSipHandler::setupOverloaded()
{
    const uint32_t bound = m_parameters.max_calls_in_setup;
    const uint32_t ageBound = m_parameters.max_setup_age_ms;
    if (bound == 0 && ageBound == 0)
        return false;
    const uint64_t now = zq_timer_now();
    const ServerSipSetupLoad load = setupLoad(now);
    // The refusals of a burst's last second are otherwise never reported:
    // no later refusal comes to report them.
    reportRefusals(now, load);
    return serverSipSetupOverloaded(bound, ageBound, m_parameters.max_setup_backlog_ms, load);
}

uint32_t ServerSipHandler::incomingCallRetryAfter()
{
    const uint32_t bound = m_parameters.max_calls_in_setup;
    const uint32_t ageBound = m_parameters.max_setup_age_ms;
    if (bound == 0 && ageBound == 0)
        return 0;
    const uint64_t now = zq_timer_now();
    const ServerSipSetupLoad load = setupLoad(now);
    if (!serverSipSetupOverloaded(bound, ageBound, m_parameters.max_setup_backlog_ms, load))
        return 0;
    m_overload_refused.fetch_add(1);
    reportRefusals(now, load);
    return m_parameters.overload_retry_after != 0 ? m_parameters.overload_retry_after : 1;
}
