/*
 * Defines the process-wide ICE state and its time-out machinery. queueAgentLocked puts agents on
 * ice_agent_timeout_list and calls notifyTimeout; with DefaultThreadHelper, each notification
 * makes one runTimeoutFunction pass, which holds ice_mutex for the whole pass and takes each
 * queued agent off the list before calling its handleTimeout. Slow passes and slow agents are
 * logged together with the traffic counters. The file also maps failure reasons and allocation
 * states to text and computes ICE candidate priorities.
 */
#include "protocols/ice/ice_globals.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/stun_message_helper.h"

#include <cstdarg>
#include <new>

MemoryAllocator* ice_allocator = nullptr;
ZqTimerSystem* ice_timer_system = nullptr;
Ice::IceThreadHelper* ice_thread_helper = nullptr;
ZqMutex* ice_mutex = nullptr;
ZqMutex* ice_list_mutex = nullptr;
// Never torn down: agents may still be listed when the process exits.
LinkedList<Ice::Agent>& ice_agent_list = *new LinkedList<Ice::Agent>();
// Allocated once and never freed, like ice_agent_list; only agents waiting for a time-out pass are
// linked here.
LinkedList<Ice::Agent>& ice_agent_timeout_list = *new LinkedList<Ice::Agent>();
std::atomic<uint32_t> ice_num_packets_sent{0};
std::atomic<uint32_t> ice_num_packets_received{0};
std::atomic<uint32_t> ice_num_transactions_created{0};
std::atomic<uint32_t> ice_num_transactions_destroyed{0};
std::atomic<uint32_t> ice_num_allocations_created{0};
std::atomic<uint32_t> ice_num_allocations_destroyed{0};
// Zero-initialised storage that ice_debug_configuration points at once initialise or
// setIceDebugConfiguration has run; it stays null before that.
static Ice::DebugConfiguration ice_debug_record{};
Ice::DebugConfiguration* ice_debug_configuration = nullptr;
bool ice_debug_configuration_set = false;
bool ice_dns_logging_enabled = false;
bool server_ice_trace_enabled = false;

void dnsTrace(const char* format, ...)
{
    // When DNS logging is off or there is no logger, the call returns before anything is
    // formatted.
    if (!ice_dns_logging_enabled || ice_logger == nullptr)
        return;
    char text[256];
    // Writes the fixed prefix first, and the caller's text goes into the space left after it, so
    // prefix and message together stay within the 256-byte buffer.
    const uint32_t used = zq_sprintf(text, sizeof(text), "DNS trace: ");
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text + used, sizeof(text) - used, format, arguments);
    va_end(arguments);
    ice_logger->messageInfo("%s", text);
}

namespace Ice {

DefaultThreadHelper* DefaultThreadHelper::Create(MemoryAllocator* allocator)
{
    // Builds the helper in memory from the ICE allocator with placement new; only a failed
    // allocation returns null.
    void* memory = allocator->allocateDynamic(sizeof(DefaultThreadHelper), "Ice::DefaultThreadHelper");
    if (memory == nullptr)
        return nullptr;
    DefaultThreadHelper* helper = new (memory) DefaultThreadHelper();
    helper->m_semaphore = zq_native_semaphore_create(0);
    // A missing semaphore or thread stops the process, so a helper that is returned can always run
    // passes.
    ZQ_FATAL_ASSERT(helper->m_semaphore != nullptr);
    const bool started = zq_thread_start_impl(timeoutThread, helper, nullptr, __FILE__, __LINE__, __func__);
    ZQ_FATAL_ASSERT(started);
    return helper;
}

void DefaultThreadHelper::notifyTimeout()
{
    zq_native_semaphore_post(m_semaphore);
}

void DefaultThreadHelper::timeoutThread(void* argument)
{
    DefaultThreadHelper* helper = static_cast<DefaultThreadHelper*>(argument);
    for (;;) {
        // Counting semaphore: N posts give N passes, even when posts arrive while a pass is
        // running.
        zq_native_semaphore_wait(helper->m_semaphore);
        runTimeoutFunction();
    }
}

void initialise(MemoryAllocator* allocator, LoggingInterface* logger, ZqTimerSystem* timers, IceThreadHelper* helper)
{
    ice_allocator = allocator;
    ice_logger = logger;
    ice_timer_system = timers;
    // A timer service is made only when the caller gives none; if that fails, the failure is only
    // logged and ice_timer_system stays null.
    if (ice_timer_system == nullptr) {
        ice_timer_system = ZqTimerSystem::Create(allocator);
        if (ice_timer_system == nullptr && logger != nullptr)
            logger->messageError("Unable to create ICE timer system");
    }
    // The caller's helper is used as given; otherwise the default thread is started here.
    ice_thread_helper = helper != nullptr ? helper : DefaultThreadHelper::Create(allocator);
    ice_mutex = zq_mutex_create("ice_mutex", __FILE__, __LINE__);
    ice_list_mutex = zq_mutex_create("ice_list_mutex", __FILE__, __LINE__);
    // Points at the static record, which keeps any values copied in by an earlier
    // setIceDebugConfiguration.
    ice_debug_configuration = &ice_debug_record;
    Stun::Message::initialise();
}

void queueAgentLocked(Agent* agent)
{
    // A link that is already on a list means the agent is already queued, so it is never added
    // twice. notifyTimeout is still called every time, so a pass can find fewer agents than there
    // were notifications, or none.
    if (agent->m_timeout_link.getList() == nullptr)
        agent->m_timeout_link.addToEnd(&ice_agent_timeout_list);
    ice_thread_helper->notifyTimeout();
}

namespace {

struct Counters
{
    // Holds the six traffic counters in the order snapshot fills them: packets sent and received,
    // transactions created and destroyed, allocations created and destroyed.
    uint32_t values[6];
};

Counters snapshot()
{
    DebugStats stats;
    getDebugStats(&stats);
    return {{stats.packets_sent, stats.packets_received, stats.transactions_created, stats.transactions_destroyed,
             stats.allocations_created, stats.allocations_destroyed}};
}

void reportSlowPass(uint64_t elapsed, uint32_t max_length, uint32_t processed, Agent* const recent[4],
                    const Counters& before, const Agent::HandleTimeoutStats& sums)
{
    if (ice_logger == nullptr)
        return;
    // Compares the counters taken at the start of the pass with the values now, so each report
    // shows the traffic since the pass began.
    const Counters now = snapshot();
    ice_logger->messageInfo("ICE lock held for %L64ums; max list length %u, %u processed", elapsed, max_length,
                            processed);
    ice_logger->messageInfo("  recently processed: %p %p %p %p", static_cast<void*>(recent[0]),
                            static_cast<void*>(recent[1]), static_cast<void*>(recent[2]),
                            static_cast<void*>(recent[3]));
    ice_logger->messageInfo("  packets sent %u->%u, received %u->%u", before.values[0], now.values[0],
                            before.values[1], now.values[1]);
    ice_logger->messageInfo("  transactions created %u->%u, destroyed %u->%u", before.values[2], now.values[2],
                            before.values[3], now.values[3]);
    ice_logger->messageInfo("  allocations created %u->%u, destroyed %u->%u", before.values[4], now.values[4],
                            before.values[5], now.values[5]);
    ice_logger->messageInfo("  agent timeout stats: components: %u, send transactions: %u, destroy transactions: "
                            "%u, checks pending: %u, allocations refreshed: %u",
                            sums.components, sums.send_transactions, sums.destroy_transactions, sums.checks_pending,
                            sums.allocations_refreshed);
}

} // namespace

void runTimeoutFunction()
{
    // ice_mutex is held for the whole pass. ice_list_mutex is taken only around each list access,
    // so callbacks can keep queueing agents while agents are being handled.
    zq_mutex_lock(ice_mutex, __FILE__, __LINE__);
    ICE_LIST_LOCK();
    const uint32_t queued = ice_agent_timeout_list.getLength();
    ICE_LIST_UNLOCK();
    const uint64_t start = zq_timer_now();
    uint64_t report_clock = start;
    const Counters before = snapshot();
    Agent::HandleTimeoutStats sums{};
    Agent* recent[4] = {};
    uint32_t max_length = queued;
    uint32_t processed = 0;
    // The pass handles at most the number of agents queued at its start, so agents queued again
    // during the pass wait for the next notification and the pass cannot run forever. A list that
    // empties early ends the loop at the null check.
    for (uint32_t i = 0; i < queued; i++) {
        const uint64_t now = zq_timer_now();
        // Reports at most once a second of pass time: with a start at 0, a report comes at the
        // first agent after 1000 ms, and the next one after another 1000 ms.
        if (now - report_clock > 999) {
            reportSlowPass(now - start, max_length, processed, recent, before, sums);
            report_clock = now;
        }
        ICE_LIST_LOCK();
        // The list length is sampled under the list lock each round, so max_length also counts
        // agents added during the pass.
        if (ice_agent_timeout_list.getLength() > max_length)
            max_length = ice_agent_timeout_list.getLength();
        Agent* agent = ice_agent_timeout_list.removeStart();
        ICE_LIST_UNLOCK();
        if (agent == nullptr)
            break;
        Agent::HandleTimeoutStats stats{};
        const uint64_t agent_start = zq_timer_now();
        agent->handleTimeout(&stats);
        const uint64_t took = zq_timer_now() - agent_start;
        // Each single agent that takes 100 ms or more is logged on its own, with its stats.
        if (took > 99 && ice_logger != nullptr)
            ice_logger->messageInfo("ICE agent %p: %L64ums to handle timeouts (components: %u, send transactions: "
                                    "%u, destroy transactions: %u, checks pending: %u, allocations refreshed: %u)",
                                    static_cast<void*>(agent), took, stats.components, stats.send_transactions,
                                    stats.destroy_transactions, stats.checks_pending, stats.allocations_refreshed);
        sums.components += stats.components;
        sums.send_transactions += stats.send_transactions;
        sums.destroy_transactions += stats.destroy_transactions;
        sums.checks_pending += stats.checks_pending;
        sums.allocations_refreshed += stats.allocations_refreshed;
        // Shifts the last four agents down, so recent[0] always holds the agent handled most
        // recently.
        recent[3] = recent[2];
        recent[2] = recent[1];
        recent[1] = recent[0];
        recent[0] = agent;
        processed++;
    }
    zq_mutex_unlock(ice_mutex, __FILE__, __LINE__);
}

void enableDnsLogging(bool on)
{
    ice_dns_logging_enabled = on;
}

void setIceDebugConfiguration(const DebugConfiguration* configuration)
{
    ice_debug_record = *configuration;
    ice_debug_configuration = &ice_debug_record;
    ice_debug_configuration_set = true;
}

void getDebugStats(DebugStats* stats)
{
    stats->packets_sent = ice_num_packets_sent.load();
    stats->packets_received = ice_num_packets_received.load();
    stats->transactions_created = ice_num_transactions_created.load();
    stats->transactions_destroyed = ice_num_transactions_destroyed.load();
    stats->allocations_created = ice_num_allocations_created.load();
    stats->allocations_destroyed = ice_num_allocations_destroyed.load();
}

const char* failureReasonToString(FAILURE_REASON reason)
{
    // Both timeout reasons share the text "timeout"; a value not listed falls through to the empty
    // string.
    switch (reason) {
    case FAILURE_REASON_RELAY_CANDIDATE_CREATE_TIMEOUT:
    case FAILURE_REASON_TURNSERVER_UNREACHABLE:
        return "timeout";
    case FAILURE_REASON_UNKNOWN_USERNAME:
        return "unknown username";
    case FAILURE_REASON_HMAC_VERIFICATION_FAILED:
        return "HMAC verification failed";
    case FAILURE_REASON_AUTHENTICATION_FAILURE:
        return "unauthorized - check credentials";
    case FAILURE_REASON_DNS_FAILURE:
        return "dns failure";
    case FAILURE_REASON_CANDIDATES_EXHAUSTED:
        return "candidates exhausted";
    case FAILURE_REASON_UNKNOWN:
        return "unknown";
    }
    return "";
}

const char* stateToString(TurnAllocationState state)
{
    static const char* const names[] = {"Idle",
                                        "WaitingForReservationToken",
                                        "WaitingForAlternateServer",
                                        "InitialTurnAllocationPending",
                                        "CredentialTurnAllocationPending",
                                        "RefreshTurnAllocationPending",
                                        "DestroyAllocationPending",
                                        "DestroyAllocationSent",
                                        "Destroyed"};
    // The index is checked against the nine names, so state 8 gives "Destroyed" and anything from
    // 9 up gives "unknown".
    return static_cast<uint32_t>(state) < 9 ? names[state] : "unknown";
}

uint32_t calculateCandidatePriority(const CandidatePriorityParameters* parameters)
{
    uint32_t type_preference = 0;
    switch (parameters->type) {
    case IceCandidate::CANDIDATE_TYPE_HOST:
        // A host candidate on a VPN gets type preference 0, below a relay's 20.
        type_preference = parameters->vpn ? 0 : 126;
        break;
    case IceCandidate::CANDIDATE_TYPE_PRFLX:
        type_preference = 110;
        break;
    case IceCandidate::CANDIDATE_TYPE_SRFLX:
        type_preference = 100;
        break;
    case IceCandidate::CANDIDATE_TYPE_RELAY:
        type_preference = 20;
        break;
    default:
        break;
    }
    // VPN takes precedence: a VPN candidate gets 10000 even when second_local_preference is set.
    const uint32_t local_preference = parameters->vpn ? 10000 : parameters->second_local_preference ? 20000 : 65535;
    // Packs type preference into the top byte, local preference into the next 16 bits and 256
    // minus the component id into the low byte. A non-VPN host on component 1 gives
    // (126<<24)+(65535<<8)+255 = 2130706431.
    return (type_preference << 24) + (local_preference << 8) + (256 - parameters->component_id);
}

} // namespace Ice
