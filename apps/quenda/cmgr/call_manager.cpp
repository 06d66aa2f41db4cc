/*
 * Implements the call manager: creating it, admitting or refusing each incoming SIP call, and the
 * shared queries that calls make. Impl::Create places an Impl in allocator memory, and build()
 * then brings up the locks, the SIP handler, the data layer, the lists, the RTCP wrapper and the
 * parts each mode needs. Admission is decided by admissionRefusals over an AdmissionState snapshot
 * taken under m_mutex. updateTakingCalls asks it about one more call to switch the handler's
 * quiescent mode, and checkRejectCall asks it about the call just made. checkLocked asserts
 * m_mutex is held in methods that read call state.
 */
#include "apps/quenda/cmgr/call_manager_impl.h"

#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/child_process_manager.h"
#include "apps/quenda/cmgr/ffmpeg_child.h"
#include "apps/quenda/cmgr/recorder.h"
#include "apps/quenda/cmgr/media_framework_binding.h"
#include "apps/quenda/cmgr/sdp_answer.h"
#include "apps/quenda/cmgr/vimb_packets.h"
#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_object_link_manager.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>

namespace Quenda::Cmgr {

// Hook for the disk monitor's statfs call, passed to DiskMonitor in build(). When left empty, the
// monitor gets an empty function.
DiskMonitor::StatfsFn Impl::s_statfs_for_tests;
// Read on every incoming call, with m_mutex held. A nonzero value makes createIncomingSipCall
// sleep for that long before doing anything else. It is atomic, so it can be changed while SIP
// threads read it.
std::atomic<uint32_t> Impl::s_setup_delay_for_tests{0};
// When nonzero, this replaces the descriptor-based limit from sipConnectionLimit as the handler's
// max_connections.
uint32_t Impl::s_sip_connections_for_tests = 0;
// Incoming calls not yet answered beyond which new INVITEs get 503 at once: a fraction of
// a second of set-up work, or a call that has waited two seconds (set-up has stalled).
uint32_t Impl::s_max_calls_in_setup = 100;
// Both bounds are copied into the handler parameters once, in build(). Changing them later does
// not affect a handler that already exists.
uint32_t Impl::s_max_setup_age_ms = 2000;
// A new call's writer starts once the writers still to start ahead of it have
// (the configuration's own wait runs meanwhile): that backlog, its own start
// included, may take what a call holds until its writer runs, less a margin for
// the estimate. Past it (a writer that cannot start, or more to start than the
// machine clears in that time) new calls get 503. 0: the set-up age bound.
uint32_t Impl::s_max_writer_backlog_ms = Recorder::kHeldMediaMs - 2000;

namespace {

// Passed to the SIP handler as overload_retry_after, the number of seconds it gives with an
// overload refusal.
constexpr uint32_t kOverloadRetryAfterSeconds = 5;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Results longer than 511 characters are cut off by vsnprintf. The buffer is always
    // terminated, so the returned string is at most that long.
    char text[512];
    va_list arguments;
    va_start(arguments, fmt);
    vsnprintf(text, sizeof(text), fmt, arguments);
    va_end(arguments);
    return text;
}

// The SIP connection table follows the descriptor limit: what the calls' own
// sockets, pipes and files leave (eight a call, and a margin), at least one
// connection a call, at most 16384.
uint32_t sipConnectionLimit(uint32_t calls)
{
    // A failing getrlimit or an unlimited soft limit gives the 16384 cap.
    struct rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 16384;
    // Example: with 500 calls, 500 * 8 + 256 = 4256 descriptors are reserved. A soft limit of 4096
    // leaves 0, which the clamp raises to 500. A soft limit of 10000 leaves 5744. A soft limit of
    // 65536 leaves 61280, which is capped at 16384.
    const uint64_t reserved = uint64_t(calls) * 8 + 256;
    // The subtraction runs only when the limit exceeds the reserve, so the unsigned value cannot
    // wrap.
    const uint64_t left = files.rlim_cur > reserved ? files.rlim_cur - reserved : 0;
    return uint32_t(std::clamp<uint64_t>(left, calls, 16384));
}

// The stack asks this before a call is made of an offer: the same answer the
// call would give, from a description with stand-in ports.
bool offerCheck(void* user, const SessionDescription* offer, char* reason, size_t size)
{
    // user is the Parameters record that build() registers as offer_check_user. It is only read
    // here.
    const Parameters* parameters = static_cast<const Parameters*>(user);
    LocalDescriptionSettings settings;
    // No call exists yet, so the local side is a fixed loopback address with fixed ports. The
    // bandwidth, resolution and mode come from the parameters, as they would for a real call.
    ipAddressFromString(&settings.localAddress, "127.0.0.1", 9);
    settings.callBandwidth = callBandwidthFor(parameters);
    settings.resolution = parameters->resolution;
    settings.mode = parameters->mode;
    settings.audio = {true, 9, 9};
    settings.video = {true, 9, 9};
    return offerHasUsableMedia(offer, settings, reason, size);
}

}  // namespace

std::vector<std::string> admissionRefusals(const AdmissionState& s, uint32_t callNumber)
{
    // maxCalls below zero means there is no limit. Both sides are widened to int64 so the signed
    // limit and the unsigned count compare correctly. Example: with maxCalls 100, numCalls 101 is
    // over the limit and 100 is not.
    const bool overLimit = s.maxCalls >= 0 && int64_t(s.numCalls) > int64_t(s.maxCalls);
    // Disk state blocks calls only in recorder mode. In dummy mode the monitor still runs, but its
    // flags are ignored here.
    const bool diskBlocked = s.mode == MODE_RECORDER && (s.statfsHanging || s.statfsError || s.lowSpace);
    // In recorder or dummy mode, each child process counts against the limit until it exits.
    // Example: with maxCalls 10, any 10 live children refuse the call, whatever numCalls is.
    const bool oldRecordings = (s.mode == MODE_RECORDER || s.mode == MODE_DUMMY) && s.maxCalls >= 0 &&
                               int64_t(s.childrenAlive) >= int64_t(s.maxCalls);
    std::vector<std::string> lines;
    // An empty vector means the call is admitted. Every other path returns at least one line.
    if (!overLimit && !diskBlocked && !oldRecordings && !s.shuttingDown)
        return lines;
    if (s.shuttingDown)
        lines.push_back(format("call %u: shutting down, rejecting call", callNumber));
    if (overLimit)
        lines.push_back(format("call %u: rejecting call, maximum number of %s reached (%i)", callNumber,
                               s.mode == MODE_RECORDER ? "recordings" : "streams", int(s.maxCalls)));
    if (s.mode == MODE_RECORDER) {
        if (s.statfsHanging)
            lines.push_back(format("call %u: rejecting call, NFS unresponsive (%" PRIu64 " s)", callNumber,
                                   s.hangSeconds));
        if (s.statfsError)
            lines.push_back(format("call %u: rejecting call, NFS statfs returned error", callNumber));
        if (s.lowSpace) {
            // disk_size_format scales the byte count into a value and a unit prefix. Only the
            // value's integer part is printed.
            const DiskSize left = disk_size_format(s.availableBytes);
            lines.push_back(format("call %u: rejecting call NFS low on space (%d%sB left)", callNumber,
                                   int(left.value), left.prefix));
        }
    }
    if (oldRecordings) {
        // At the limit every child may belong to a running call: the backlog is then none, not negative.
        const int64_t backlog = int64_t(s.childrenAlive) - int64_t(s.numCalls);
        // Example: childrenAlive 12 and numCalls 9 report 3 recordings still tearing down.
        // childrenAlive 10 and numCalls 10 report 0.
        lines.push_back(format("call %u: rejecting call, %u old recordings still tearing down", callNumber,
                               unsigned(backlog > 0 ? backlog : 0)));
    }
    if (lines.empty())
        lines.push_back(format("call %u: rejecting call, unknown reason (%u/%u/%u/%u)", callNumber,
                               unsigned(s.shuttingDown), unsigned(overLimit), unsigned(diskBlocked), 0u));
    return lines;
}

std::string usageLine(int32_t mode, int32_t maxCalls, uint32_t numCalls, uint32_t childrenAlive)
{
    // A negative maxCalls prints the count without a limit. Recorder and dummy modes also print
    // the number of live children in parentheses.
    if (mode == MODE_STREAMER)
        return maxCalls < 0 ? format("[USAGE] : %u streams", numCalls)
                            : format("[USAGE] : %u / %u streams", numCalls, unsigned(maxCalls));
    return maxCalls < 0 ? format("[USAGE] : %u recordings (%u)", numCalls, childrenAlive)
                        : format("[USAGE] : %u / %u recordings (%u)", numCalls, unsigned(maxCalls), childrenAlive);
}

int32_t streamerWorkerCount(uint32_t cores)
{
    // About one worker per eight cores, kept between 1 and 4. Example: 1 core gives 2 / 8 = 0,
    // raised to 1. 15 cores give 16 / 8 = 2. 40 cores give 41 / 8 = 5, capped at 4.
    int32_t count = int32_t((cores + 1) / 8);
    return count < 1 ? 1 : count > 4 ? 4 : count;
}

uint64_t callBandwidthFor(const Parameters* parameters)
{
    // A nonzero configured bandwidth wins. Otherwise the default depends only on whether the
    // resolution is 1080p. The value is in bits per second, since the constructor logs it divided
    // by 1000 as Kbps.
    if (parameters->callBandwidth != 0)
        return parameters->callBandwidth;
    return parameters->resolution == RESOLUTION_1080P ? 3500000 : 2000000;
}

Interface* Interface::Create(const Parameters* parameters)
{
    return Impl::Create(parameters);
}

std::shared_ptr<Interface> Interface::CreateShared(const Parameters* parameters)
{
    Interface* cmgr = Create(parameters);
    if (cmgr == nullptr)
        return nullptr;
    // The deleter calls Abort rather than delete, because the object lives in memory from its own
    // allocator.
    return std::shared_ptr<Interface>(cmgr, [](Interface* p) { p->Abort(); });
}

Cmgr* Cmgr::Create(const Parameters* parameters)
{
    return Impl::Create(parameters);
}

std::shared_ptr<Cmgr> Cmgr::CreateShared(const Parameters* parameters)
{
    Cmgr* cmgr = Create(parameters);
    if (cmgr == nullptr)
        return nullptr;
    return std::shared_ptr<Cmgr>(cmgr, [](Cmgr* p) { p->Abort(); });
}

// Only stores and logs here. Everything that can fail is left to build(), so that Create can
// report failure by returning null.
Impl::Impl(const Parameters* parameters, MemoryAllocatorProvider* allocator)
    : m_parameters(parameters), m_allocator(allocator)
{
    // Computed once per call manager. Each incoming call copies it into its configuration,
    // narrowed to 32 bits.
    m_call_bandwidth = callBandwidthFor(parameters);
    m_peer_policy.mode = parameters->mode;
    m_peer_policy.logger = parameters->logger.get();
    logger()->messageInfo("Using %uKbps as call bandwidth", unsigned(m_call_bandwidth / 1000));
}

Impl* Impl::Create(const Parameters* parameters)
{
    // The allocator is created first because the Impl itself is placed in memory from it. Every
    // failure path returns null.
    MemoryAllocatorProviderAdvanced* allocator = MemoryAllocatorProviderAdvanced::Create(parameters->allocator, "Cmgr");
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(Impl), "Cmgr");
    // Nothing is constructed yet, so only the allocator is destroyed.
    if (memory == nullptr) {
        allocator->destroy();
        return nullptr;
    }
    Impl* impl = new (memory) Impl(parameters, allocator);
    // On a failed build, Abort runs the destructor and releases the memory, unless build already
    // started threads. In that case the object is kept and Create still returns null.
    if (!impl->build()) {
        impl->Abort();
        return nullptr;
    }
    return impl;
}

bool Impl::build()
{
    zq_cpu_info_t cpu{};
    zq_cpu_info(&cpu);
    // Computed from the CPU count in every mode, but used only in streamer and dummy modes. A core
    // count of zero or less counts as one core.
    const int32_t workers = streamerWorkerCount(uint32_t(cpu.cores > 0 ? cpu.cores : 1));

    // Both mutexes must exist before cmgr_setMaxCalls, which locks m_mutex. Its call to
    // updateTakingCalls returns at once, because the SIP handler is not created yet.
    m_mutex = zq_mutex_create("impl->m_mutex", __FILE__, __LINE__);
    m_call_up_mutex = zq_mutex_create("impl->m_call_up_mutex", __FILE__, __LINE__);
    if (m_mutex == nullptr || m_call_up_mutex == nullptr)
        return false;
    cmgr_setMaxCalls(m_parameters->maxCalls);

    // SIP handler with its thread.
    m_sip_handler_allocator = MemoryAllocatorProviderAdvanced::Create(m_parameters->allocator, "ServerSipHandler");
    m_sip_stack_allocator = MemoryAllocatorProviderAdvanced::Create(m_parameters->allocator, "ServerSipStack");
    if (m_sip_handler_allocator == nullptr || m_sip_stack_allocator == nullptr)
        return false;
    ServerSipHandlerParametersImplementation sip;
    sip.allocator = m_sip_handler_allocator;
    sip.stack_allocator = m_sip_stack_allocator;
    sip.logger = logger();
    // Fixed at 500. This also sizes the connection table through sipConnectionLimit, independent
    // of m_max_calls.
    sip.max_calls = 500;
    sip.async_service = m_parameters->asyncService;
    sip.peer_check = sipPeerCheck;
    sip.peer_check_user = &m_peer_policy;
    sip.max_calls_in_setup = s_max_calls_in_setup;
    sip.max_setup_age_ms = s_max_setup_age_ms;
    sip.max_setup_backlog_ms = s_max_writer_backlog_ms;
    // The handler calls this with setup_backlog_user, which is m_writer_starts, to get the
    // writers' start backlog at the current time. It compares the result with
    // max_setup_backlog_ms.
    sip.setup_backlog_ms = [](void* writers) {
        return static_cast<WriterStarts*>(writers)->backlogMs(zq_timer_now());
    };
    sip.setup_backlog_user = &m_writer_starts;
    // Set before the handler exists, so the first backlog estimate already uses the running
    // niceness.
    m_writer_starts.setRunningNiceness(kFfmpegRunningNiceness);
    sip.overload_retry_after = kOverloadRetryAfterSeconds;
    sip.max_connections = s_sip_connections_for_tests != 0 ? s_sip_connections_for_tests
                                                           : sipConnectionLimit(sip.max_calls);
    sip.offer_check = offerCheck;
    // The handler's user pointer is non-const, but offerCheck only reads through it.
    sip.offer_check_user = const_cast<Parameters*>(m_parameters);
    zq_string_copy(sip.user_agent, sizeof(sip.user_agent),
                   m_parameters->mode == MODE_RECORDER   ? "Orvel Hollowgate Recorder"
                   : m_parameters->mode == MODE_STREAMER ? "Orvel Hollowgate Streamer"
                                                         : "Quenda Server");
    m_sip_handler = createServerSipHandler(&sip);
    if (m_sip_handler == nullptr) {
        logger()->messageError("failed to create Server SIP handler");
        return false;
    }
    // The same two addresses are passed both singly and as a two-entry array.
    const IpAddress both[2] = {m_parameters->localAddressV4, m_parameters->localAddressV6};
    m_sip_handler->setLocalAddresses(&m_parameters->localAddressV4, &m_parameters->localAddressV6, both, 2);
    // Set before the thread starts. Any later failure then reaches Abort with the flag set, and
    // Abort keeps the object instead of freeing memory that running threads still use.
    m_threads_started = true;
    if (!zq_thread_start_impl(sipHandlerThreadFn, this, "sip handler", __FILE__, __LINE__, __func__))
        return false;

    // Media data layer, poll thread, notification list and its thread.
    ZqNetworkDataLayerParametersImplementation layer;
    layer.logger = logger();
    layer.allocator = m_allocator;
    layer.egress_helper_count = 10000;
    layer.use_rx_poll = true;
    m_data_layer = ZqNetworkDataLayer::Create(&layer);
    if (m_data_layer == nullptr)
        return false;
    if (!zq_thread_start_impl(pollThreadFn, this, "cmgr poll", __FILE__, __LINE__, __func__))
        return false;
    m_notifications = CallNotificationList::Create(m_allocator);
    if (m_notifications == nullptr)
        return false;
    if (!zq_thread_start_impl(callNotificationThreadFn, this, "call notify", __FILE__, __LINE__, __func__))
        return false;
    // A second list of the same kind, with its own thread, separate from call notifications.
    m_consumer_starts = CallNotificationList::Create(m_allocator);
    if (m_consumer_starts == nullptr)
        return false;
    if (!zq_thread_start_impl(consumerStartThreadFn, this, "consumer start", __FILE__, __LINE__, __func__))
        return false;

    // RTCP session wrapper and its thread.
    m_rtcp_semaphore = zq_native_semaphore_create(0);
    if (m_rtcp_semaphore == nullptr)
        return false;
    MemoryAllocatorProviderAdvanced* rtcpAllocator =
        MemoryAllocatorProviderAdvanced::Create(m_parameters->allocator, "RTCP session wrapper");
    if (rtcpAllocator == nullptr)
        return false;
    m_rtcp_wrapper = rtcp_session_wrapper_create(rtcpAllocator, logger(), this);
    if (m_rtcp_wrapper == nullptr)
        return false;
    // Raised before the thread starts and lowered again if starting fails.
    m_rtcp_thread_running = true;
    if (!zq_thread_start_impl(rtcpSessionWrapperThreadFn, this, "rtcp wrapper", __FILE__, __LINE__, __func__)) {
        m_rtcp_thread_running = false;
        return false;
    }

    // Child processes and the recording disk.
    if (m_parameters->mode == MODE_RECORDER || m_parameters->mode == MODE_DUMMY) {
        m_children = ChildProcessSupervisor::Create(m_allocator, m_parameters->logger);
        if (m_children == nullptr)
            return false;
        m_disk_monitor = std::make_unique<DiskMonitor>(m_parameters->recordingDirectory, &m_disk_flags,
                                                       static_cast<DiskMonitorOwner*>(this), m_parameters->logger,
                                                       s_statfs_for_tests);
        // In these modes the disk monitor's flags in m_disk_flags feed admissionState.
        if (!m_disk_monitor->start())
            return false;
    }

    // Streamer workers, kept for the life of the call manager.
    if (m_parameters->mode == MODE_STREAMER || m_parameters->mode == MODE_DUMMY) {
        logger()->messageInfo("using %d streamer worker%s", int(workers), workers == 1 ? "" : "s");
        if (!m_streamer_workers.start(logger(), int(workers)))
            return false;
    }

    // The media framework, with the manager's thread.
    if (m_parameters->mode != MODE_STREAMER) {
        m_link_manager = mediaFrameworkBringUp(m_parameters->allocator, m_allocator, logger());
        if (m_link_manager == nullptr)
            return false;
        // A thread that fails to start here only logs a warning. Build goes on without it.
        if (!zq_thread_start_impl(mediaFrameworkManagerThreadFn, this, "mf manager", __FILE__, __LINE__, __func__))
            logger()->messageWarning("failed to start media framework manager thread");
    }

    // The ICE set-up result is build's result, so a failure there also makes Create return null.
    return initialiseIce(m_parameters->allocator, logger());
}

Impl::~Impl()
{
    // Destruction requires that no calls and no media frameworks remain. Only the two mutexes are
    // released here.
    ZQ_FATAL_ASSERT(m_calls.m_cached_length == 0);
    ZQ_FATAL_ASSERT(m_frameworks.m_cached_length == 0);
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
    if (m_call_up_mutex != nullptr)
        zq_mutex_destroy(m_call_up_mutex, __FILE__, __LINE__);
}

void Impl::Abort()
{
    // Threads that started hold this object for ever: then it stays, as in normal operation.
    if (m_threads_started) {
        logger()->messageError("call manager not released: its threads are running");
        return;
    }
    MemoryAllocatorProvider* allocator = m_allocator;
    // The destructor is called explicitly, matching the placement new in Create. The allocator
    // pointer is saved first, because the member is gone once the destructor has run.
    this->~Impl();
    allocator->releaseDynamic(this);
}

MemoryAllocator* Impl::getMemoryAllocator()
{
    return m_allocator;
}

void Impl::checkLocked(const char* what)
{
    // Only the status that proves the mutex is not held fails the check. An uncertain status
    // passes. The name is printed before the assertion, so the log shows which method was called
    // without the lock.
    if (zq_mutex_get_status(m_mutex) == ZqMutexStatus_DefinitelyNotLocked) {
        fprintf(stderr, "%s called without impl->m_mutex\n", what);
        ZQ_FATAL_ASSERT(zq_mutex_get_status(m_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    }
}

uint32_t Impl::cmgr_numMediaFrameworkActive()
{
    return mediaFrameworkCountActive(this);
}

boost::shared_ptr<async_network::AsyncSocketState> Impl::cmgr_newSipTcpConnection(bool tls, const IpAddress* peer,
                                                                               uint16_t peerPort)
{
    // Not under m_mutex: this runs on the network service's thread, which carries every SIP
    // connection's traffic (the 503s of an overload included) and must not wait for call
    // set-up. The handler is set once at creation and guards itself.
    return m_sip_handler != nullptr ? m_sip_handler->newSipTcpConnection(tls, peer, peerPort)
                                    : boost::shared_ptr<async_network::AsyncSocketState>();
}

void Impl::cmgr_teardownAll()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    // Each pass destroys at most one call: the first whose consumer start is not in flight. It
    // then drops the lock for ten units of zq_sleep, so other threads can take m_mutex. The loop
    // ends only when the call list is empty.
    while (m_calls.m_cached_length != 0) {
        // A call whose consumer is starting goes once the start has answered.
        LinkedListLink<Call>* link = m_calls.m_link_start;
        while (link != nullptr && link->getOwner()->consumerStartInFlight())
            link = link->getNext();
        if (link != nullptr)
            link->getOwner()->Destroy();
        zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
        zq_sleep(10);
        zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    }
    // The final usage line, written with the lock still held as logUsage requires. It also
    // re-evaluates whether calls are taken.
    logUsage();
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

void Impl::cmgr_shutdown()
{
    // Set before locking. The updateTakingCalls that follows then sees shuttingDown, and the
    // handler is switched to refusing before the calls are torn down.
    m_shutting_down = true;
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    updateTakingCalls();
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    cmgr_teardownAll();
}

uint32_t Impl::cmgr_getNumCalls()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    const uint32_t count = m_calls.m_cached_length;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return count;
}

void Impl::cmgr_setMaxCalls(int32_t maxCalls)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    // A negative value lifts the limit. The taking-calls state is re-evaluated against the new
    // limit.
    m_max_calls = maxCalls;
    if (maxCalls < 0)
        logger()->messageWarning("no limit set for maximum number of calls");
    else
        logger()->messageInfo("maximum number of calls supported: %i", int(maxCalls));
    updateTakingCalls();
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

int32_t Impl::cmgr_getMaxCalls()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    const int32_t limit = m_max_calls;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return limit;
}

MediaFrameworkObjectLinkSource* Impl::createFrameworkSource()
{
    return m_link_manager != nullptr ? m_link_manager->allocateSource(nullptr) : nullptr;
}

void Impl::fillQuendaInfo(Rtcp::QuendaInfo& info, bool configured)
{
    checkLocked("fillQuendaInfo");
    // The caller holds m_mutex. The call count comes straight from the list's cached length.
    Rtcp::quenda_info_fill(&info, &m_parameters->instanceId, m_parameters->mode, configured, m_calls.m_cached_length);
}

void Impl::addCallToNotificationList(LinkedListLink<Call>* link)
{
    m_notifications->add(link);
}

void Impl::removeCallFromNotificationList(LinkedListLink<Call>* link)
{
    m_notifications->remove(link);
}

RtcpSessionWrappedInterface* Impl::createRtcpSession(RtcpSessionWrappedInterfaceOwner* owner)
{
    return m_rtcp_wrapper->createSession(owner);
}

void Impl::rtcpSessionWrapperChangesPending()
{
    zq_native_semaphore_post(m_rtcp_semaphore);
}

MediaFrameworkManagerEntityUser* Impl::mediaEntityAvailable(MediaFrameworkManagerEntityInterface* entity)
{
    checkLocked("mediaEntityAvailable");
    // Called with m_mutex held. The new framework is built around the entity, with this manager as
    // its owner.
    return MediaFramework::Create(this, entity);
}

void Impl::logUsage()
{
    checkLocked("logUsage");
    // Streamer mode has no child supervisor, so it reports zero children.
    const uint32_t children = m_children != nullptr ? m_children->childProcessManager_getNumChildrenAlive() : 0;
    logger()->messageInfo("%s", usageLine(m_parameters->mode, m_max_calls, m_calls.m_cached_length, children).c_str());
    // Each usage line also refreshes the quiescent mode, so every change in call count re-checks
    // admission.
    updateTakingCalls();
}

AdmissionState Impl::admissionState(uint32_t numCalls)
{
    checkLocked("admissionState");
    AdmissionState state;
    state.mode = m_parameters->mode;
    state.maxCalls = m_max_calls;
    state.numCalls = numCalls;
    // This takes one snapshot of every input admissionRefusals reads, all under m_mutex. Calls and
    // the polling of taking-calls then decide from the same state.
    state.childrenAlive = m_children != nullptr ? m_children->childProcessManager_getNumChildrenAlive() : 0;
    state.shuttingDown = m_shutting_down;
    state.statfsHanging = m_disk_flags.statfsHanging;
    state.statfsError = m_disk_flags.statfsError;
    state.lowSpace = m_disk_flags.lowSpace;
    const uint64_t started = m_disk_flags.statfsStartTime;
    const uint64_t now = zq_timer_now();
    // statfsStartTime is zero when no statfs call is hanging, which gives 0 seconds. Example:
    // started at 10000 and now 25500 gives 15 seconds.
    state.hangSeconds = started != 0 && now > started ? (now - started) / 1000 : 0;
    struct statfs last{};
    // availableBytes keeps its default when no statfs result has been stored yet.
    if (m_disk_flags.loadResult(&last))
        state.availableBytes = int64_t(last.f_bavail) * int64_t(last.f_frsize);
    return state;
}

void Impl::updateTakingCalls()
{
    checkLocked("updateTakingCalls");
    if (m_sip_handler == nullptr)
        return;
    // Would one more call be refused, by admission or by the set-up bound (as last polled)?
    const bool refusing = !admissionRefusals(admissionState(m_calls.m_cached_length + 1), 0).empty() ||
                          m_setup_overloaded.load();
    // The handler and the log are touched only on a change. The message therefore appears once per
    // switch, not once per call.
    if (refusing == m_refusing_calls)
        return;
    m_refusing_calls = refusing;
    m_sip_handler->setQuiescentMode(refusing);
    logger()->messageInfo(refusing ? "not taking calls: OPTIONS answered 503" : "taking calls: OPTIONS answered 200");
}

bool Impl::checkRejectCall(Call* call)
{
    checkLocked("checkRejectCall");
    // Unlike updateTakingCalls, this passes the list length as it stands, not plus one. A refusal
    // logs every reason that applies.
    const std::vector<std::string> lines = admissionRefusals(admissionState(m_calls.m_cached_length),
                                                             call->getCallNumber());
    if (lines.empty())
        return false;
    for (const std::string& line : lines)
        logger()->messageWarning("%s", line.c_str());
    call->teardown(Sip::CALL_END_REASON(8));
    return true;
}

ServerSipHandlerClientCall* Impl::createIncomingSipCall(ServerSipHandlerCallInterface* handle, bool tls,
                                                        SessionDescription* offer, uint32_t offerCseq)
{
    // The label names the public entry point, because both newIncomingCall overloads come here.
    checkLocked("newIncomingCall");
    if (const uint32_t delay = s_setup_delay_for_tests.load())
        zq_sleep(delay);
    // The offer is owned here. Every path that does not hand it to startIncoming frees it first.
    if (!m_parameters->acceptIncomingCalls) {
        sipHandlerFreeDescription(offer);
        return nullptr;
    }
    Call::Configuration configuration;
    configuration.callBandwidth = uint32_t(m_call_bandwidth);
    // Incoming calls never use ICE and get no TURN server. A call that cannot be created is not
    // handed to the handler.
    configuration.useIce = false;
    ipAddressMakeInvalid(&configuration.turn.address);
    Call* call = Call::Create(this, &configuration, nullptr);
    if (call == nullptr) {
        sipHandlerFreeDescription(offer);
        return nullptr;
    }
    // The SIP handle is set before the admission check, so a refused call already carries it when
    // torn down.
    call->setSipHandle(handle, tls);
    call->ensurePending();
    call->refreshMediaFrameworkAssociation();
    // Logs usage with the new call counted, and updates the taking-calls state before this call is
    // judged.
    logUsage();
    if (checkRejectCall(call)) {
        // Refused calls are still handed back: they are already being torn down.
        sipHandlerFreeDescription(offer);
        return call;
    }
    // Ownership of the offer passes here. The offer may be null when the INVITE carried no
    // description.
    call->startIncoming(offer, offerCseq);
    return call;
}

ServerSipHandlerClientCall* Impl::newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted, bool, bool,
                                                  uint32_t offerCseq)
{
    // The two unnamed flags of both overloads are ignored. Both overloads differ only in whether
    // an offer is passed on.
    logger()->messageInfo("newIncomingCall, no session description");
    return createIncomingSipCall(call, encrypted, nullptr, offerCseq);
}

ServerSipHandlerClientCall* Impl::newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted, bool, bool,
                                                  SessionDescription* offer, uint32_t offerCseq)
{
    logger()->messageInfo("newIncomingCall, with session description");
    return createIncomingSipCall(call, encrypted, offer, offerCseq);
}

// Child processes: the supervisor's table; streamer mode has none.
void Impl::childProcessManager_setTermKillTimeouts(uint64_t terminateMs, uint64_t killMs)
{
    if (m_children != nullptr)
        m_children->childProcessManager_setTermKillTimeouts(terminateMs, killMs);
}

void Impl::childProcessManager_notifyNewChild(pid_t pid, const char* name, std::shared_ptr<Callback> callback)
{
    if (m_children != nullptr)
        m_children->childProcessManager_notifyNewChild(pid, name, std::move(callback));
}

void Impl::childProcessManager_notifyChildShouldReturn(pid_t pid)
{
    if (m_children != nullptr)
        m_children->childProcessManager_notifyChildShouldReturn(pid);
}

uint32_t Impl::childProcessManager_getNumChildrenAlive()
{
    return m_children != nullptr ? m_children->childProcessManager_getNumChildrenAlive() : 0;
}

uint32_t Impl::childProcessManager_getNumChildrenShouldReturn()
{
    return m_children != nullptr ? m_children->childProcessManager_getNumChildrenShouldReturn() : 0;
}

uint32_t Impl::childProcessManager_getNumChildrenExited()
{
    return m_children != nullptr ? m_children->childProcessManager_getNumChildrenExited() : 0;
}

uint32_t Impl::childProcessManager_getNumChildrenTerminated()
{
    return m_children != nullptr ? m_children->childProcessManager_getNumChildrenTerminated() : 0;
}

uint32_t Impl::childProcessManager_getNumChildrenKilled()
{
    return m_children != nullptr ? m_children->childProcessManager_getNumChildrenKilled() : 0;
}

void Impl::childProcessManager_resetStats()
{
    if (m_children != nullptr)
        m_children->childProcessManager_resetStats();
}

// Without a supervisor nothing is waited for, and 0 is returned.
uint32_t Impl::childProcessManager_finishAll(uint64_t waitMs, uint64_t termWaitMs)
{
    return m_children != nullptr ? m_children->childProcessManager_finishAll(waitMs, termWaitMs) : 0;
}

}  // namespace Quenda::Cmgr
