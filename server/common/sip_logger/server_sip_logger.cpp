/*
 * Keeps a switch that turns SIP traffic logging on until a time limit, with a background thread
 * that turns it off again once the limit passes. Create places the implementation in the caller's
 * allocator and runs start, which makes a mutex, two semaphores, a timer system, a timer and the
 * thread; stop releases them in reverse, and Destroy then frees the block. Enable, disable and the
 * thread's wake-ups all change state under the one mutex and then call refresh, which writes the
 * on/off info lines and arms or clears the timer.
 */
#include "server/common/sip_logger/server_sip_logger.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

#include <atomic>
#include <new>

namespace {

class ServerSipLoggerImplementation final : public ServerSipLogger
{
public:
    explicit ServerSipLoggerImplementation(const ServerSipLoggerParameters& parameters) : m_parameters(parameters) {}

    bool start();
    void stop();

    void sipLogger_enable(uint32_t duration_ms) override;
    void sipLogger_disable() override;
    bool sipLogger_isEnabled(uint32_t* remaining_ms) override;
    void sipLogger_sendToLoggingInterface(bool) override {}

private:
    void lock() { zq_mutex_lock(m_mutex, __FILE__, __LINE__); }
    void unlock() { zq_mutex_unlock(m_mutex, __FILE__, __LINE__); }
    void refresh();
    void warn(const char* text);
    static void timerFired(void* argument);
    static void threadMain(void* argument);

public:
    ServerSipLoggerParameters m_parameters;
    ZqMutex* m_mutex = nullptr;
    ZqNativeSemaphore* m_semaphore = nullptr;
    ZqTimerSystem* m_timer_system = nullptr;
    ZqTimer* m_timer = nullptr;
    // Only refresh changes this. isEnabled reports it, so between the limit passing and the
    // thread's refresh it may still read 1.
    uint8_t m_enabled = 0;
    // Nonzero while an enable request stands; refresh zeroes it once the request has run out.
    uint64_t m_enable_start = 0;
    uint64_t m_enable_until = 0;

private:
    // Destroy's hand-shake with the thread.
    std::atomic<bool> m_stopping{false};
    // The thread posts this as its last act, so stop can wait for it before releasing what the
    // thread uses.
    ZqNativeSemaphore* m_thread_done = nullptr;
    bool m_thread_started = false;
};

void ServerSipLoggerImplementation::warn(const char* text)
{
    if (m_parameters.logger != nullptr)
        m_parameters.logger->messageWarning("%s", text);
}

// Returns false with a warning at the first failure. Whatever was made before stays in the members
// for stop to release, and m_thread_started is set only after the thread runs.
bool ServerSipLoggerImplementation::start()
{
    m_mutex = zq_mutex_create("sip_logger->m_mutex", __FILE__, __LINE__);
    if (m_mutex == nullptr) {
        warn("SIP logger creation failed - no mutex");
        return false;
    }
    m_semaphore = zq_native_semaphore_create(0);
    m_thread_done = zq_native_semaphore_create(0);
    if (m_semaphore == nullptr || m_thread_done == nullptr) {
        warn("SIP logger creation failed - no semaphore");
        return false;
    }
    m_timer_system = ZqTimerSystem::Create(m_parameters.allocator);
    if (m_timer_system == nullptr) {
        warn("SIP logger creation failed - no timer system");
        return false;
    }
    m_timer = m_timer_system->createTimer();
    if (m_timer == nullptr) {
        warn("SIP logger creation failed - no timer");
        return false;
    }
    if (!zq_thread_start_impl(threadMain, this, "sip_logger", __FILE__, __LINE__, __func__)) {
        warn("SIP logger creation failed - no thread");
        return false;
    }
    m_thread_started = true;
    return true;
}

// Releases whatever start made, in reverse order.
void ServerSipLoggerImplementation::stop()
{
    // m_stopping is set before the post so the woken thread leaves its loop instead of refreshing.
    // Waiting on m_thread_done keeps the timer, semaphores and mutex alive until the thread is
    // done with them.
    if (m_thread_started) {
        m_stopping.store(true);
        zq_native_semaphore_post(m_semaphore);
        zq_native_semaphore_wait(m_thread_done);
    }
    if (m_timer != nullptr)
        m_timer->Destroy();
    if (m_timer_system != nullptr)
        m_timer_system->Destroy();
    if (m_thread_done != nullptr)
        zq_native_semaphore_destroy(m_thread_done);
    if (m_semaphore != nullptr)
        zq_native_semaphore_destroy(m_semaphore);
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
}

// Each call replaces the limit with now plus the duration, so a second enable can lengthen or
// shorten it, and refresh logs only on an off-to-on change. With duration 0 the limit equals now,
// so refresh finds it already passed and drops the request without writing a line.
void ServerSipLoggerImplementation::sipLogger_enable(uint32_t duration_ms)
{
    lock();
    const uint64_t now = zq_timer_now();
    // Zero marks "no enable request"; a clock still at its zero counts as its first millisecond.
    m_enable_start = now != 0 ? now : 1;
    m_enable_until = now + duration_ms;
    refresh();
    unlock();
}

void ServerSipLoggerImplementation::sipLogger_disable()
{
    lock();
    m_enable_start = 0;
    refresh();
    unlock();
}

bool ServerSipLoggerImplementation::sipLogger_isEnabled(uint32_t* remaining_ms)
{
    lock();
    const bool enabled = m_enabled != 0;
    // Example: enabled at 10000 for 400 gives a limit of 10400, and a call at 10150 stores 250.
    // Once the limit is reached it stores 0 while m_enabled still reads 1.
    if (enabled && remaining_ms != nullptr) {
        const uint64_t now = zq_timer_now();
        *remaining_ms = now < m_enable_until ? uint32_t(m_enable_until - now) : 0;
    }
    unlock();
    return enabled;
}

// Callers hold m_mutex. A standing request whose limit lies ahead turns logging on and arms the
// timer for that limit. A request whose limit has passed turns logging off with the time-limit
// line and is cleared. With no request, logging is turned off with the plain line. Because every
// call re-arms, a timer fire left over from an older limit only sets the newer one.
void ServerSipLoggerImplementation::refresh()
{
    const uint64_t now = zq_timer_now();
    LoggingInterface* logger = m_parameters.logger;
    if (m_enable_start != 0 && now < m_enable_until) {
        if (!m_enabled) {
            if (logger != nullptr)
                logger->messageInfo("SIP traffic logging now enabled");
            m_enabled = 1;
        }
        m_timer->set(m_enable_until, timerFired, this);
        return;
    }
    if (m_enable_start != 0) {
        if (m_enabled) {
            if (logger != nullptr)
                logger->messageInfo("SIP traffic logging now disabled - enable time limit reached");
            m_enabled = 0;
        }
        m_enable_start = 0;
    } else if (m_enabled) {
        if (logger != nullptr)
            logger->messageInfo("SIP traffic logging now disabled");
        m_enabled = 0;
    }
    m_timer->clear();
}

// Runs on the timer service's thread under its list lock: only wakes the logger's thread.
void ServerSipLoggerImplementation::timerFired(void* argument)
{
    zq_native_semaphore_post(static_cast<ServerSipLoggerImplementation*>(argument)->m_semaphore);
}

// Each post is one wake-up, either from timerFired or from stop. The mutex is held only around
// refresh.
void ServerSipLoggerImplementation::threadMain(void* argument)
{
    auto* self = static_cast<ServerSipLoggerImplementation*>(argument);
    for (;;) {
        zq_native_semaphore_wait(self->m_semaphore);
        if (self->m_stopping.load())
            break;
        self->lock();
        self->refresh();
        self->unlock();
    }
    zq_native_semaphore_post(self->m_thread_done);
}

} // namespace

// Null parameters or a null allocator return null before anything is allocated. The parameters are
// copied into the object.
ServerSipLogger* ServerSipLogger::Create(const ServerSipLoggerParameters* parameters)
{
    if (parameters == nullptr || parameters->allocator == nullptr)
        return nullptr;
    void* block = parameters->allocator->allocateDynamic(sizeof(ServerSipLoggerImplementation),
                                                         "ServerSipLoggerImplementation");
    if (block == nullptr)
        return nullptr;
    auto* logger = new (block) ServerSipLoggerImplementation(*parameters);
    // stop's null checks and the unset m_thread_started let it release exactly what start managed
    // to make.
    if (!logger->start()) {
        // Nothing of a half-made logger is kept.
        logger->stop();
        logger->~ServerSipLoggerImplementation();
        parameters->allocator->releaseDynamic(block);
        return nullptr;
    }
    return logger;
}

void ServerSipLogger::Destroy(ServerSipLogger* logger)
{
    if (logger == nullptr)
        return;
    auto* self = static_cast<ServerSipLoggerImplementation*>(logger);
    // The allocator is read before the destructor runs, because it lives in the object's own
    // parameters.
    MemoryAllocator* allocator = self->m_parameters.allocator;
    self->stop();
    self->~ServerSipLoggerImplementation();
    allocator->releaseDynamic(self);
}
