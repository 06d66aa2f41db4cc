/*
 * Runs DNS lookups through libunbound on two threads that share one mutex with callers. Callers
 * start and cancel lookups. The resolver thread polls the libunbound descriptor and calls
 * ub_process, which delivers results to unboundCallback, and the time-out thread deletes lookups
 * whose deadline has passed. Each lookup gets a 32-bit handle from m_storedPointers; callers and
 * libunbound carry only that handle, and every path looks the lookup up again under the lock.
 * Lookups also sit in m_lookups, ordered for the time-out thread. A socket pair and a semaphore
 * let the destructor stop both threads; g_resolver holds one process-wide resolver.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unbound.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/dns_resolver/dns_lookup.h"
#include "common/dns_resolver/dns_resolver.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

namespace Dns {

namespace {

// Read by dnsTrace, which has no resolver to ask; set by startResolver even when no resolver gets
// started.
std::atomic<LoggingInterface*> g_logger{nullptr};
std::atomic<bool> g_trace{false};
std::atomic<AsyncDnsResolver*> g_resolver{nullptr};

// libunbound runs completion callbacks only inside ub_process, which only the
// resolver thread calls; this names the resolver they belong to.
thread_local AsyncDnsResolver* t_processing = nullptr;

// The time-out thread checks at least this often, so a lookup can outlive its deadline by up to
// about this long.
constexpr uint32_t kTimeoutCheckMs = 500;

// The callback argument: handle in the low 32 bits, then the query tag and the SRV entry.
void* packQuery(uint32_t handle, uint8_t tag, uint8_t entry)
{
    // unboundCallback takes the fields back with the same shifts; e.g. handle 7, tag 2 and entry 1
    // pack to 0x10200000007.
    return reinterpret_cast<void*>(uintptr_t(handle) | (uintptr_t(tag) << 32) | (uintptr_t(entry) << 40));
}

}  // namespace

void dnsTrace(const char* format, ...)
{
    // Traces go out only while traceDns has turned them on and startResolver has supplied a
    // logger.
    LoggingInterface* logger = g_logger.load();
    if (!g_trace.load() || logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    logger->vaMessageInfo(format, args);
    va_end(args);
}

DnsClient::~DnsClient() = default;
void DnsClient::result(const char*, size_t) {}
void DnsClient::result(const SrvResult*) {}
void DnsClient::result(const IpAddress*) {}

AsyncDnsResolverInterface::~AsyncDnsResolverInterface() = default;

AsyncDnsResolver::AsyncDnsResolver(MemoryAllocator* allocator, LoggingInterface* logger)
    : m_memory(allocator), m_logger(logger)
{
}

// The object lives in memory from allocator, built with placement new, so it must be ended with
// Destroy, never delete.
AsyncDnsResolver* AsyncDnsResolver::Create(MemoryAllocator* allocator, LoggingInterface* logger,
                                           const char* forwarder)
{
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(AsyncDnsResolver), "AsyncDnsResolver");
    if (memory == nullptr)
        return nullptr;
    AsyncDnsResolver* resolver = new (memory) AsyncDnsResolver(allocator, logger);
    // A failed set-up still goes through Destroy; the destructor tests each resource before
    // releasing it.
    if (!resolver->setUp(forwarder)) {
        resolver->Destroy();
        return nullptr;
    }
    return resolver;
}

void AsyncDnsResolver::Destroy()
{
    // The allocator pointer is read first because members may not be used once the destructor has
    // run.
    MemoryAllocator* allocator = m_memory;
    this->~AsyncDnsResolver();
    allocator->releaseDynamic(this);
}

void AsyncDnsResolver::logError(const char* format, ...)
{
    if (m_logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_logger->vMessageLog(LOG_LEVEL_ERROR, false, format, args);
    va_end(args);
}

bool AsyncDnsResolver::setUp(const char* forwarder)
{
    m_mutex = zq_mutex_create("m_mutex", __FILE__, __LINE__);
    if (m_mutex == nullptr)
        return false;

    m_ctx = ub_ctx_create();
    if (m_ctx == nullptr) {
        logError("DNS resolver: libunbound context could not be made");
        return false;
    }
    // Local caching servers (and test servers) listen on loopback.
    ub_ctx_set_option(m_ctx, "do-not-query-localhost:", "no");
    // An empty forwarder string counts as none, so the system resolver settings are used.
    if (forwarder != nullptr && forwarder[0] != '\0') {
        int rc = ub_ctx_set_fwd(m_ctx, forwarder);
        if (rc != 0) {
            logError("DNS resolver: forwarder \"%s\" refused: %s", forwarder, ub_strerror(rc));
            return false;
        }
    } else {
        ub_ctx_resolvconf(m_ctx, nullptr);
    }
    // The hosts file is loaded in both cases; ub_ctx_async with 1 makes libunbound do its
    // background work in a thread rather than a forked process.
    ub_ctx_hosts(m_ctx, nullptr);
    ub_ctx_async(m_ctx, 1);

    m_allocator = MemoryAllocatorProviderBasic::Create(16);
    // Named after the table memory, as the assertion reports it.
    const bool m_storedPointerArray = m_allocator != nullptr && m_storedPointers.initialise(m_allocator, kMaxLookups);
    ZQ_FATAL_ASSERT(m_storedPointerArray);

    int socketrc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_sockets);
    ZQ_FATAL_ASSERT(socketrc == 0);

    m_timeoutWake = zq_native_semaphore_create(0);
    ZQ_FATAL_ASSERT(m_timeoutWake != nullptr);

    // Both starts are counted under the lock so that the destructor, which waits for
    // m_threadsRunning to reach zero, sees every thread that began; if only one starts, the false
    // result makes Create call Destroy, which stops it.
    lock();
    if (zq_thread_start_impl(resolverThread, this, nullptr, __FILE__, __LINE__, __func__))
        ++m_threadsRunning;
    if (zq_thread_start_impl(timeoutThread, this, nullptr, __FILE__, __LINE__, __func__))
        ++m_threadsRunning;
    bool bothRunning = m_threadsRunning == 2;
    unlock();
    return bothRunning;
}

AsyncDnsResolver::~AsyncDnsResolver()
{
    if (m_mutex == nullptr)
        return;
    lock();
    // Closing one end wakes the resolver thread; the flag stops the time-out thread.
    if (m_sockets[0] >= 0) {
        close(m_sockets[0]);
        m_sockets[0] = -1;
    }
    m_destroying = true;
    if (m_timeoutWake != nullptr)
        zq_native_semaphore_post(m_timeoutWake);
    // The lock is dropped while waiting because each thread takes it to lower the count on its way
    // out.
    while (m_threadsRunning > 0) {
        unlock();
        zq_sleep(10);
        lock();
    }
    // The second end is closed only after the resolver thread has stopped polling it.
    if (m_sockets[1] >= 0) {
        close(m_sockets[1]);
        m_sockets[1] = -1;
    }
    // Outstanding lookups end silently.
    while (DnsLookupImpl* lookup = m_lookups.getStart()) {
        // cancel stops the libunbound query while m_ctx still exists; deleting the lookup takes it
        // off the list, so getStart moves on.
        lookup->cancel();
        delete lookup;
    }
    if (m_ctx != nullptr)
        ub_ctx_delete(m_ctx);
    m_ctx = nullptr;
    // The table is released only after every lookup is gone, because their destructors retire
    // handles in it.
    m_storedPointers.release();
    if (m_allocator != nullptr)
        m_allocator->destroy();
    m_allocator = nullptr;
    unlock();
    // The mutex is destroyed after the final unlock, and the semaphore last, once neither thread
    // can touch them.
    zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
    m_mutex = nullptr;
    if (m_timeoutWake != nullptr)
        zq_native_semaphore_destroy(m_timeoutWake);
}

void AsyncDnsResolver::lock()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
}

void AsyncDnsResolver::unlock()
{
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

// ---- starting and cancelling ----

DnsLookup* AsyncDnsResolver::resolveDns(DnsClient* client, const char* name, RESULT_TYPE type,
                                        unsigned long timeout_ms)
{
    if (client == nullptr || name == nullptr)
        return nullptr;
    // The lock covers creation through start, so the resolver thread cannot deliver a result for
    // this handle before the lookup is in the table and the list.
    lock();
    BoringOldLookup* lookup = new (std::nothrow) BoringOldLookup(this, client, timeout_ms);
    DnsLookup* handle = nullptr;
    if (admitLookup(lookup)) {
        dnsTrace("DNS lookup type %u for %s timeout %L64ums", uint32_t(type), name, uint64_t(timeout_ms));
        // Inserted before the query starts so that a failed start is undone by a single delete.
        insertLookup(lookup);
        handle = startLookup(lookup, lookup->start(name, type));
    }
    unlock();
    return handle;
}

DnsLookup* AsyncDnsResolver::resolveDnsSrv(DnsClient* client, const char* service, const char* domain,
                                           RESULT_TYPE type, unsigned long timeout_ms)
{
    if (client == nullptr || service == nullptr || domain == nullptr)
        return nullptr;
    lock();
    SrvLookup* lookup = new (std::nothrow) SrvLookup(this, client, timeout_ms, type);
    DnsLookup* handle = nullptr;
    if (admitLookup(lookup)) {
        dnsTrace("DNS SRV lookup type %u for %s.%s timeout %L64ums", uint32_t(type), service, domain,
                 uint64_t(timeout_ms));
        insertLookup(lookup);
        char name[kDnsNameSize];
        // Service and domain are joined with a dot, so service a and domain b give the query name
        // a.b.
        zq_sprintf(name, sizeof(name), "%s.%s", service, domain);
        handle = startLookup(lookup, lookup->start(name));
    }
    unlock();
    return handle;
}

DnsLookup* AsyncDnsResolver::resolveDnsTxt(DnsClient* client, const char* name, const char* domain,
                                           const char* key, unsigned long timeout_ms)
{
    if (client == nullptr || name == nullptr || domain == nullptr || key == nullptr)
        return nullptr;
    lock();
    TxtLookup* lookup = new (std::nothrow) TxtLookup(this, client, timeout_ms, key);
    DnsLookup* handle = nullptr;
    if (admitLookup(lookup)) {
        dnsTrace("DNS TXT lookup for %s on %s.%s timeout %L64ums", key, name, domain, uint64_t(timeout_ms));
        insertLookup(lookup);
        char fullName[kDnsNameSize];
        zq_sprintf(fullName, sizeof(fullName), "%s.%s", name, domain);
        handle = startLookup(lookup, lookup->start(fullName));
    }
    unlock();
    return handle;
}

// A new lookup gets its handle; one that cannot have one (or was not made) goes.
bool AsyncDnsResolver::admitLookup(DnsLookupImpl* lookup)
{
    // A null lookup means allocation failed and a handle of 0 means the table had no room; either
    // way the caller gets null.
    if (lookup != nullptr && (lookup->m_handle = m_storedPointers.allocate(lookup)) != 0)
        return true;
    delete lookup;
    return false;
}

// The end of every start: the handle when a query is underway, else the lookup goes.
DnsLookup* AsyncDnsResolver::startLookup(DnsLookupImpl* lookup, bool underway)
{
    if (!underway) {
        dnsTrace("DNS lookup failed");
        removeAndDelete(lookup);
        return nullptr;
    }
    // The caller gets the handle number cast to a pointer, not the lookup's address; cancelLookup
    // turns it back into the number.
    DnsLookup* handle = lookup->handlePointer();
    dnsTrace("DNS lookup underway with handle %p", handle);
    return handle;
}

void AsyncDnsResolver::insertLookup(DnsLookupImpl* lookup)
{
    // Keeps m_lookups ordered by isEarlier: the new lookup goes before the first one not earlier
    // than it, else at the end. The time-out thread asserts this order.
    for (DnsLookupImpl* other : m_lookups) {
        if (!other->isEarlier(lookup)) {
            lookup->m_link.addBefore(&other->m_link);
            return;
        }
    }
    lookup->m_link.addToEnd(&m_lookups);
}

void AsyncDnsResolver::cancelLookup(DnsLookup* handle)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    lock();
    dnsTrace("Attempting to cancel DNS lookup %p", handle);
    // A value above 32 bits cannot be a handle; one the table has no lookup for gives null, and
    // nothing happens.
    DnsLookupImpl* lookup = value <= 0xffffffffu ? m_storedPointers.get(uint32_t(value)) : nullptr;
    if (lookup != nullptr) {
        dnsTrace("Found DNS lookup %p to cancel", handle);
        lookup->cancel();
        removeAndDelete(lookup);
    }
    unlock();
}

void AsyncDnsResolver::setTraceLevel(int level)
{
    lock();
    ub_ctx_debuglevel(m_ctx, level);
    unlock();
}

bool AsyncDnsResolver::startQuery(uint32_t handle, const char* name, int rrtype, uint8_t tag, uint8_t entry,
                                  int32_t* query)
{
    int id = -1;
    // Class 1 is IN. The handle, tag and entry travel as the callback argument, and libunbound's
    // id is kept in query for cancelQuery.
    int rc = ub_resolve_async(m_ctx, name, rrtype, 1 /* IN */, packQuery(handle, tag, entry), unboundCallback, &id);
    if (rc != 0) {
        *query = -1;
        return false;
    }
    *query = id;
    return true;
}

void AsyncDnsResolver::cancelQuery(int32_t* query)
{
    // -1 marks no query underway, so cancelling twice does nothing.
    if (*query == -1)
        return;
    ub_cancel(m_ctx, *query);
    *query = -1;
}

void AsyncDnsResolver::retireHandle(uint32_t handle)
{
    m_storedPointers.retire(handle);
}

void AsyncDnsResolver::removeAndDelete(DnsLookupImpl* lookup)
{
    // The destructor leaves the list and retires the handle.
    delete lookup;
}

// ---- threads ----

void AsyncDnsResolver::unboundCallback(void* data, int error, ub_result* result)
{
    // Set only while runResolverThread is inside ub_process; a callback run anywhere else finds no
    // resolver and just frees the result.
    AsyncDnsResolver* self = t_processing;
    uintptr_t value = reinterpret_cast<uintptr_t>(data);
    uint32_t handle = uint32_t(value);
    DnsLookup* handlePointer = reinterpret_cast<DnsLookup*>(uintptr_t(handle));
    dnsTrace("unboundCallback for DNS lookup %p", handlePointer);
    DnsLookupImpl* lookup = self != nullptr ? self->m_storedPointers.get(handle) : nullptr;
    if (lookup == nullptr) {
        dnsTrace("Can't find DNS handler %p", handlePointer);
    } else {
        lookup->unboundCallback(error, result, QueryTag((value >> 32) & 0xff), uint8_t((value >> 40) & 0xff));
        // The lookup stays until complete() reports it finished; it is then deleted here, under
        // the lock runResolverThread already holds.
        if (lookup->complete())
            self->removeAndDelete(lookup);
    }
    // The result is freed whether or not its lookup was found.
    if (result != nullptr)
        ub_resolve_free(result);
}

void AsyncDnsResolver::resolverThread(void* argument)
{
    static_cast<AsyncDnsResolver*>(argument)->runResolverThread();
}

void AsyncDnsResolver::timeoutThread(void* argument)
{
    static_cast<AsyncDnsResolver*>(argument)->runTimeoutThread();
}

void AsyncDnsResolver::runResolverThread()
{
    const int unboundFd = ub_fd(m_ctx);
    for (;;) {
        // fds[1] is the resolver's end of the socket pair and becomes ready when the destructor
        // closes the other end.
        pollfd fds[2] = {{unboundFd, POLLIN, 0}, {m_sockets[1], POLLIN, 0}};
        // No time-out: the thread sleeps until libunbound has data or the socket pair is closed.
        int rc = poll(fds, 2, -1);
        if (rc < 0) {
            // A signal interrupting poll is not a failure, so poll is simply retried.
            if (errno == EINTR)
                continue;
            logError("poll() failed: %s", strerror(errno));
            break;
        }
        // Checked before the libunbound descriptor so that shutdown wins even when data is
        // waiting.
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents & POLLNVAL) {
            logError("DNS resolver: libunbound descriptor closed");
            break;
        }
        if (fds[0].revents != 0) {
            // ub_process runs under the lock because its callbacks touch the table and the list
            // shared with callers and the time-out thread.
            lock();
            t_processing = this;
            ub_process(m_ctx);
            t_processing = nullptr;
            unlock();
        }
    }
    lock();
    --m_threadsRunning;
    unlock();
}

void AsyncDnsResolver::runTimeoutThread()
{
    for (;;) {
        // now is read before the lock is taken, so it can be slightly earlier than the moment of
        // the check.
        uint64_t now = zq_timer_now();
        lock();
        if (m_destroying)
            break;
        bool anyNotTimedout = false;
        DnsLookupImpl* lookup = m_lookups.getStart();
        while (lookup != nullptr) {
            // The next link is read before removeAndDelete frees the current lookup.
            LinkedListLink<DnsLookupImpl>* next = lookup->m_link.getNext();
            if (lookup->checkTimeout(now)) {
                // The list is ordered by deadline: nothing expired may follow a lookup not yet due.
                ZQ_FATAL_ASSERT(!anyNotTimedout);
                removeAndDelete(lookup);
            } else {
                anyNotTimedout = true;
            }
            lookup = next != nullptr ? next->getOwner() : nullptr;
        }
        if (DnsLookupImpl* first = m_lookups.getStart())
            dnsTrace("%u outstanding DNS lookups; next timeout at %L64u; current time %L64u", m_lookups.getLength(),
                     first->m_deadline, now);
        unlock();
        // Waits up to kTimeoutCheckMs, or less when the destructor posts; e.g. a deadline 100 ms
        // after a check is acted on at the next check, up to 400 ms late.
        zq_native_semaphore_timed_wait(m_timeoutWake, kTimeoutCheckMs);
    }
    // Reached only through the break above, with the lock still held, so the count drops under the
    // lock.
    --m_threadsRunning;
    unlock();
}

// ---- the process-wide resolver ----

bool startResolver(LoggingInterface* logger, const char* forwarder)
{
    // The logger is stored even when no resolver gets made, so dnsTrace can still use it.
    g_logger.store(logger);
    if (g_resolver.load() != nullptr)
        return false;
    AsyncDnsResolver* resolver = AsyncDnsResolver::Create(zq_environment_memory_allocator, logger, forwarder);
    if (resolver == nullptr)
        return false;
    AsyncDnsResolver* expected = nullptr;
    // Two callers may both pass the check above; the one that loses the exchange destroys its own
    // resolver.
    if (!g_resolver.compare_exchange_strong(expected, resolver)) {
        resolver->Destroy();
        return false;
    }
    return true;
}

AsyncDnsResolver* getResolver()
{
    return g_resolver.load();
}

void stopResolver()
{
    // exchange hands the resolver to only one caller, so racing stops destroy it once.
    if (AsyncDnsResolver* resolver = g_resolver.exchange(nullptr))
        resolver->Destroy();
}

void traceDns(bool enabled, int level)
{
    g_trace.store(enabled);
    // Only a running resolver gets the level; the flag alone governs dnsTrace.
    if (AsyncDnsResolver* resolver = g_resolver.load())
        resolver->setTraceLevel(level);
}

}  // namespace Dns
