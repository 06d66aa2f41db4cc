#pragma once
// Process-wide ICE state: allocator, timer service, the one time-out thread, the two
// global locks, the agent lists and the traffic counters.
//
// Timer callbacks never do ICE work: under ice_list_mutex they queue their object and
// wake the time-out thread, which runs the work under ice_mutex and the agent lock.
// Lock order: ice_mutex, then an agent lock, then ice_list_mutex (a leaf).

#include "common/include/linked_list/linked_list.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/ice/ice_logger.h"
#include "protocols/ice/ice_types.h"

#include <atomic>
#include <cstdint>

class MemoryAllocator;
class ZqMutex;
class ZqTimerSystem;

namespace Ice {

class Agent;

class IceThreadHelper
{
public:
    virtual ~IceThreadHelper() = default;
    // Someone must run Ice::runTimeoutFunction() once for each call.
    virtual void notifyTimeout() = 0;
};

// A counting semaphore and one thread that runs a time-out pass per post.
class DefaultThreadHelper : public IceThreadHelper
{
public:
    static DefaultThreadHelper* Create(MemoryAllocator* allocator);
    void notifyTimeout() override;

private:
    static void timeoutThread(void* argument);
    ZqNativeSemaphore* m_semaphore = nullptr;
};

// Stores the allocator and logger; makes a timer service and a default thread when none
// is given. Call once, before any agent is made.
void initialise(MemoryAllocator* allocator, LoggingInterface* logger, ZqTimerSystem* timers,
                IceThreadHelper* helper);
// One time-out pass over the agents queued now.
void runTimeoutFunction();
void enableDnsLogging(bool on);
void setIceDebugConfiguration(const DebugConfiguration* configuration);
void getDebugStats(DebugStats* stats);
const char* failureReasonToString(FAILURE_REASON reason);
const char* stateToString(TurnAllocationState state);
// Queues an agent for the time-out thread and wakes it; caller holds ice_list_mutex.
void queueAgentLocked(Agent* agent);

} // namespace Ice

extern MemoryAllocator* ice_allocator;
extern ZqTimerSystem* ice_timer_system;
extern Ice::IceThreadHelper* ice_thread_helper;
extern ZqMutex* ice_mutex;
extern ZqMutex* ice_list_mutex;
extern LinkedList<Ice::Agent>& ice_agent_list;
extern LinkedList<Ice::Agent>& ice_agent_timeout_list;
extern std::atomic<uint32_t> ice_num_packets_sent;
extern std::atomic<uint32_t> ice_num_packets_received;
extern std::atomic<uint32_t> ice_num_transactions_created;
extern std::atomic<uint32_t> ice_num_transactions_destroyed;
extern std::atomic<uint32_t> ice_num_allocations_created;
extern std::atomic<uint32_t> ice_num_allocations_destroyed;
extern Ice::DebugConfiguration* ice_debug_configuration;
extern bool ice_debug_configuration_set;
extern bool ice_dns_logging_enabled;
// Debug lines of agents and components are written only while this is set.
extern bool server_ice_trace_enabled;

void dnsTrace(const char* format, ...);

#define ICE_LIST_LOCK() zq_mutex_lock(ice_list_mutex, __FILE__, __LINE__)
#define ICE_LIST_UNLOCK() zq_mutex_unlock(ice_list_mutex, __FILE__, __LINE__)
