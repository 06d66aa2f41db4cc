#pragma once

// The call manager's implementation: its members, threads and admission.

#include "apps/quenda/cmgr/call_manager.h"
#include "apps/quenda/cmgr/cmgr_threads.h"
#include "apps/quenda/cmgr/disk_monitor.h"
#include "apps/quenda/cmgr/sip_listening_peers.h"
#include "apps/quenda/protocols/rtmp/streamer_worker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MediaFrameworkObjectLinkManager;
class MemoryAllocatorProvider;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Quenda::Cmgr {

class ChildProcessSupervisor;

// What admission looks at for one new call.
struct AdmissionState
{
    int32_t mode = 0;
    int32_t maxCalls = -1;
    uint32_t numCalls = 0;  // the new call included
    uint32_t childrenAlive = 0;
    bool shuttingDown = false;
    bool statfsHanging = false;
    bool statfsError = false;
    bool lowSpace = false;
    uint64_t hangSeconds = 0;     // since the hanging statfs began
    int64_t availableBytes = 0;   // of the last statfs
};

// The WARNING lines that refuse the call, in order; empty admits it.
std::vector<std::string> admissionRefusals(const AdmissionState& state, uint32_t callNumber);

// The usage line after a change of the call list.
std::string usageLine(int32_t mode, int32_t maxCalls, uint32_t numCalls, uint32_t childrenAlive);

// Streamer workers for a core count: (cores + 1) / 8, between 1 and 4.
int32_t streamerWorkerCount(uint32_t cores);

// ICE's process-wide set-up with its own allocator ("ICE"); false without memory.
bool initialiseIce(MemoryAllocator* parent, LoggingInterface* logger);

// The call bandwidth given to every call.
uint64_t callBandwidthFor(const Parameters* parameters);

class Impl final : public Cmgr, private DiskMonitorOwner
{
public:
    static Impl* Create(const Parameters* parameters);

    // Interface
    uint32_t cmgr_numMediaFrameworkActive() override;
    boost::shared_ptr<async_network::AsyncSocketState> cmgr_newSipTcpConnection(bool tls, const IpAddress* peer,
                                                                                 uint16_t peerPort) override;
    void cmgr_teardownAll() override;
    void cmgr_shutdown() override;
    const Parameters* cmgr_getParameters() override { return m_parameters; }
    uint32_t cmgr_getNumCalls() override;
    LinkedList<Call>* cmgr_getCalls() override { return &m_calls; }
    LinkedList<MediaFramework>* cmgr_getMediaFrameworks() override { return &m_frameworks; }
    void cmgr_setMaxCalls(int32_t maxCalls) override;
    int32_t cmgr_getMaxCalls() override;
    bool callTraceEnabled() override { return m_parameters->callTrace; }
    bool mediaTraceEnabled() override { return m_parameters->mediaTrace; }
    void Abort() override;

    // Services of calls and their parts
    MediaFrameworkObjectLinkSource* createFrameworkSource() override;
    void fillQuendaInfo(Rtcp::QuendaInfo& info, bool configured) override;
    MemoryAllocator* getMemoryAllocator() override;
    ZqNetworkDataLayer* getNetworkDataLayer() override { return m_data_layer; }
    ZqMutex* getApplicationMutex() override { return m_mutex; }
    ZqMutex* getCallUpMutex() override { return m_call_up_mutex; }
    void addCallToNotificationList(LinkedListLink<Call>* link) override;
    void removeCallFromNotificationList(LinkedListLink<Call>* link) override;
    RtcpSessionWrappedInterface* createRtcpSession(RtcpSessionWrappedInterfaceOwner* owner) override;
    void cmgr_callCreated() override { ++m_calls_created; }
    void cmgr_callDestroyed() override { ++m_calls_destroyed; }
    std::shared_ptr<StreamerWorker> getStreamerWorker() override { return m_streamer_workers.getStreamerWorker(); }
    void queueConsumerStart(Call* call) override;

    // ServerSipHandlerChangeHandler
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted,
                                                bool authenticated, bool traversal, uint32_t offerCseq) override;
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted,
                                                bool authenticated, bool traversal, SessionDescription* offer,
                                                uint32_t offerCseq) override;
    ServerSipHandlerApplicationSubscription* newSubscription(ServerSipHandlerSubscriptionInterface*, const char*,
                                                             const char*, const char*) override
    {
        return nullptr;
    }

    // MediaFrameworkManagerChangeNotifier
    MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* entity) override;

    // RtcpSessionWrapperInterfaceOwner
    void rtcpSessionWrapperChangesPending() override;

    // ChildProcessManager: the supervisor's, none in streamer mode.
    void childProcessManager_setTermKillTimeouts(uint64_t terminateMs, uint64_t killMs) override;
    void childProcessManager_notifyNewChild(pid_t pid, const char* name, std::shared_ptr<Callback> callback) override;
    void childProcessManager_notifyChildShouldReturn(pid_t pid) override;
    uint32_t childProcessManager_getNumChildrenAlive() override;
    uint32_t childProcessManager_getNumChildrenShouldReturn() override;
    uint32_t childProcessManager_getNumChildrenExited() override;
    uint32_t childProcessManager_getNumChildrenTerminated() override;
    uint32_t childProcessManager_getNumChildrenKilled() override;
    void childProcessManager_resetStats() override;
    uint32_t childProcessManager_finishAll(uint64_t waitMs, uint64_t termWaitMs) override;

    // The threads (cmgr_threads.cpp).
    static void sipHandlerThreadFn(void* impl);
    static void rtcpSessionWrapperThreadFn(void* impl);
    static void pollThreadFn(void* impl);
    static void callNotificationThreadFn(void* impl);
    static void mediaFrameworkManagerThreadFn(void* impl);
    static void consumerStartThreadFn(void* impl);
    // Whether the first queued consumer start may run now (takes the lock).
    bool consumerStartDue(Call* call);
    // One pass of the poll thread.
    void pollPass();
    // Handles the first call on the notification list, false when it is empty; m_mutex held.
    bool notificationStep();

    // Tests replace the disk monitor's statfs (before Create).
    static DiskMonitor::StatfsFn s_statfs_for_tests;
    // Tests make every new call's set-up under the application lock take this long (ms).
    static std::atomic<uint32_t> s_setup_delay_for_tests;
    // The overload bounds on calls in set-up (count, age of the oldest); tests set them
    // before Create.
    static uint32_t s_max_calls_in_setup;
    static uint32_t s_max_setup_age_ms;
    static uint32_t s_max_writer_backlog_ms;
    // Tests size the SIP connection table (0: from the descriptor limit), before Create.
    static uint32_t s_sip_connections_for_tests;

    DiskMonitorFlags m_disk_flags;
    uint64_t m_call_bandwidth = 0;

private:
    explicit Impl(const Parameters* parameters, MemoryAllocatorProvider* allocator);
    ~Impl() override;
    bool build();

    ServerSipHandlerClientCall* createIncomingSipCall(ServerSipHandlerCallInterface* handle, bool tls,
                                                      SessionDescription* offer, uint32_t offerCseq);
    AdmissionState admissionState(uint32_t numCalls);
    bool checkRejectCall(Call* call);
    // OPTIONS answered 503 (the stack's quiescent mode) while a new call would be refused,
    // 200 again once one would be taken: a SIP load balancer's probes follow the state.
    void updateTakingCalls();
    void logUsage();
    void checkLocked(const char* what);
    LoggingInterface* logger() const { return m_parameters->logger.get(); }

    // DiskMonitorOwner
    uint32_t diskMonitor_getNumCalls() override { return cmgr_getNumCalls(); }
    void diskMonitor_teardownAll() override { cmgr_teardownAll(); }

    LinkedList<Call> m_calls;
    LinkedList<MediaFramework> m_frameworks;
    const Parameters* m_parameters;
    MemoryAllocatorProvider* m_allocator;
    std::atomic<bool> m_shutting_down{false};
    int32_t m_max_calls = -1;
    bool m_refusing_calls = false;
    // The set-up bound's verdict, polled without m_mutex (its backlog may ask the file system).
    std::atomic<bool> m_setup_overloaded{false};
    CallNotificationList* m_notifications = nullptr;
    // Calls whose consumer start waits for the consumer start thread.
    CallNotificationList* m_consumer_starts = nullptr;
    ServerSipHandlerInterface* m_sip_handler = nullptr;
    MemoryAllocatorProvider* m_sip_handler_allocator = nullptr;
    MemoryAllocatorProvider* m_sip_stack_allocator = nullptr;
    SipPeerPolicy m_peer_policy;
    ZqNetworkDataLayer* m_data_layer = nullptr;
    RtcpSessionWrapperInterface* m_rtcp_wrapper = nullptr;
    ZqNativeSemaphore* m_rtcp_semaphore = nullptr;
    bool m_rtcp_thread_running = false;
    ChildProcessSupervisor* m_children = nullptr;
    MediaFrameworkObjectLinkManager* m_link_manager = nullptr;
    std::unique_ptr<DiskMonitor> m_disk_monitor;
    StreamerWorkerPool m_streamer_workers;
    bool m_threads_started = false;
};

}  // namespace Quenda::Cmgr
