/*
 * A logging hub that keeps a list of sink callbacks and a list of named loggers, all allocated
 * from a MemoryAllocator and guarded by an optional native mutex. A logger formats its message
 * into a stack buffer, stamps it, and hands it to the hub, which calls each sink in turn under the
 * lock. AsyncLoggingHub always has a mutex; it copies the sink list under the lock and calls the
 * sinks after releasing it. A logger from createLogger lives for the whole process, while a
 * shared-owned one is unlisted and freed by loggerDeleter when its last owner lets go.
 */
#include "common/logging/logging_hub.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"

#include <new>
#include <utility>
#include <vector>

namespace
{

// Placement-constructs a hub in allocator memory, using the name for the allocator's tracking. It
// returns null when the allocator is missing or out of memory, or when the hub reports it is not
// usable; in that last case construction and allocation are both undone.
template <typename Hub, typename... Args>
Hub* constructHub(MemoryAllocator* allocator, const char* name, Args... args)
{
    if (!allocator)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(Hub), name ? name : "LoggingHub");
    if (!memory)
        return nullptr;
    Hub* hub = new (memory) Hub(allocator, args...);
    if (!hub->isUsable())
    {
        // A hub that was asked to lock must never run without its mutex.
        hub->~Hub();
        allocator->releaseDynamic(memory);
        return nullptr;
    }
    return hub;
}

const char* orEmpty(const char* name)
{
    return name ? name : "";
}

} // namespace

LoggingHub::~LoggingHub() = default;

LoggingHubImpl* LoggingHub::Create(MemoryAllocator* allocator, const char* name, bool with_mutex)
{
    return constructHub<LoggingHubImpl>(allocator, name, with_mutex);
}

std::shared_ptr<LoggingHub> LoggingHub::createShared(MemoryAllocator* allocator, const char* name, bool with_mutex)
{
    LoggingHubImpl* hub = Create(allocator, name, with_mutex);
    if (!hub)
        return std::shared_ptr<LoggingHub>();
    // The deleter goes through Destroy, so the memory returns to the allocator instead of to
    // delete.
    return std::shared_ptr<LoggingHub>(hub, [](LoggingHub* h) { Destroy(h); });
}

AsyncLoggingHub* LoggingHub::CreateAsync(MemoryAllocator* allocator, const char* name)
{
    return constructHub<AsyncLoggingHub>(allocator, name);
}

void LoggingHub::Destroy(LoggingHub* hub)
{
    if (!hub)
        return;
    LoggingHubImpl* impl = static_cast<LoggingHubImpl*>(hub);
    // The allocator is read before the destructor runs, because the object must not be touched
    // afterwards.
    MemoryAllocator* allocator = impl->getAllocator();
    impl->~LoggingHubImpl();
    allocator->releaseDynamic(impl);
}

LoggingHubImpl::LoggingHubImpl(MemoryAllocator* allocator, bool with_mutex)
    : m_allocator(allocator), m_mutex(with_mutex ? zq_native_mutex_create(false) : nullptr), m_wantMutex(with_mutex)
{
}

LoggingHubImpl::~LoggingHubImpl()
{
    lock();
    // Sinks are taken off the list one at a time under the lock, then destroyed and returned to
    // the allocator.
    while (ZqSink* sink = m_sinkList.removeStart())
    {
        sink->~ZqSink();
        m_allocator->releaseDynamic(sink);
    }
    // Loggers from createLogger live for the process; their hub must too.
    if (m_loggerList.getLength() != 0)
        zq_fatal_assert_fail("logger_list.length() == 0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    unlock();
    if (m_mutex)
        zq_native_mutex_destroy(m_mutex);
}

void LoggingHubImpl::lock() const
{
    // Without a mutex, lock and unlock do nothing, so such a hub gives no mutual exclusion.
    if (m_mutex)
        zq_native_mutex_lock(m_mutex);
}

void LoggingHubImpl::unlock() const
{
    if (m_mutex)
        zq_native_mutex_unlock(m_mutex);
}

void LoggingHubImpl::registerSink(void* user, LoggingSinkFunction fn)
{
    if (!fn)
        return;
    // The sink is allocated and built outside the lock; only linking it is locked. A null function
    // or a failed allocation drops the registration silently.
    void* memory = m_allocator->allocateDynamic(sizeof(ZqSink), "sink_fn");
    if (!memory)
        return;
    ZqSink* sink = new (memory) ZqSink();
    lock();
    sink->m_fn = fn;
    sink->m_user = user;
    sink->m_link.addToEnd(&m_sinkList);
    unlock();
}

template <typename Logger>
Logger* LoggingHubImpl::allocateLogger(const char* name)
{
    void* memory = m_allocator->allocateDynamic(sizeof(Logger), orEmpty(name));
    if (!memory)
        return nullptr;
    return new (memory) Logger(this);
}

void LoggingHubImpl::appendLogger(ZqLogger* logger, const char* name)
{
    lock();
    // The name is copied into a fixed buffer of kLoggerNameSize, and a null name is stored as
    // empty, so a null name and "" find the same logger.
    zq_string_copy(logger->m_name, kLoggerNameSize, orEmpty(name));
    logger->m_link.addToEnd(&m_loggerList);
    logger->m_hub = this;
    unlock();
}

LoggingInterface* LoggingHubImpl::createLogger(const char* name)
{
    // A logger with the exact same name is returned instead of a duplicate being created.
    if (LoggingInterface* existing = getLogger(name))
        return existing;
    ZqLogger* logger = allocateLogger<ZqLogger>(name);
    if (!logger)
        return nullptr;
    appendLogger(logger, name);
    return logger;
}

std::shared_ptr<LoggingInterface> LoggingHubImpl::createLoggerSharedPtr(const char* name)
{
    // Look-up and taking a reference happen under one lock, so a logger whose
    // last owner is letting go is never handed out again.
    bool made_by_create_logger = false;
    std::shared_ptr<ZqLogger> found;
    lock();
    for (ZqLogger* logger : m_loggerList)
    {
        if (zq_string_compare_case_sensitive(logger->m_name, orEmpty(name)) != 0)
            continue;
        found = logger->weak_from_this().lock();
        // A listed logger with no live owner is either one made by createLogger, which cannot be
        // handed out as a shared_ptr (so bad_weak_ptr is thrown after unlocking), or a shared one
        // being destroyed, in which case a fresh logger is made.
        made_by_create_logger = !found && !logger->m_sharedOwned;
        break;
    }
    unlock();
    if (made_by_create_logger)
        throw std::bad_weak_ptr();
    if (found)
        return found;

    ZqLogger* logger = allocateLogger<ZqLogger>(name);
    if (!logger)
        return std::shared_ptr<LoggingInterface>();
    // This flag keeps a later look-up that finds this logger expiring from mistaking it for a
    // createLogger logger.
    logger->m_sharedOwned = true;
    // Built before the logger is listed: if this throws, the deleter runs
    // without the hub mutex held.
    std::shared_ptr<ZqLogger> owned(logger, loggerDeleter);
    appendLogger(logger, name);
    return owned;
}

void LoggingHubImpl::loggerDeleter(ZqLogger* logger)
{
    if (!logger)
        return;
    // The logger is unlinked under its hub's lock, then destroyed and freed outside it.
    LoggingHubImpl* hub = logger->m_hub;
    hub->lock();
    logger->m_link.remove();
    hub->unlock();
    logger->~ZqLogger();
    hub->m_allocator->releaseDynamic(logger);
}

void LoggingHubImpl::enumerateLoggers(LoggerEnumerator& enumerator) const
{
    lock();
    // The enumerator is called with the hub lock held for the whole walk.
    for (ZqLogger* logger : m_loggerList)
        enumerator.enumerateLogger(*logger);
    unlock();
}

LoggingInterface* LoggingHubImpl::getLogger(const char* name) const
{
    LoggingInterface* found = nullptr;
    lock();
    for (ZqLogger* logger : m_loggerList)
    {
        if (zq_string_compare_case_sensitive(logger->m_name, orEmpty(name)) == 0)
        {
            found = logger;
            break;
        }
    }
    unlock();
    return found;
}

const char* LoggingHubImpl::getName(LoggingInterface& logger) const
{
    // The downcast holds only for loggers this hub created, which are all ZqLogger or derived from
    // it.
    return static_cast<ZqLogger&>(logger).m_name;
}

void LoggingHubImpl::logExecute(LoggingSinkParametersImplementation* params)
{
    lock();
    // The next link is read before each sink call; every sink runs with the hub lock held.
    LinkedListLink<ZqSink>* link = m_sinkList.m_link_start;
    while (link)
    {
        LinkedListLink<ZqSink>* next = link->m_next;
        ZqSink* sink = link->m_owner;
        sink->m_fn(sink->m_user, params);
        link = next;
    }
    unlock();
}

LoggingHubImpl::ZqLogger::ZqLogger(LoggingHubImpl* owner) : m_link(this), m_hub(owner)
{
    m_name[0] = '\0';
}

LoggingHubImpl::ZqLogger::~ZqLogger() = default;

void LoggingHubImpl::ZqLogger::prepare(LOG_LEVEL level, bool audit, const char* format, va_list args, char* text,
                                       LoggingSinkParametersImplementation& params) const
{
    // The message is formatted into the caller's kMessageSize buffer, and a null format is treated
    // as empty.
    zq_vsprintf(text, kMessageSize, format ? format : "", args);
    // Both stamps are taken before the hub mutex.
    params.time = zq_timer_now();
    ZqRealTime::generate(params.real_time);
    params.level = level;
    params.audit = audit;
    params.logger_name = m_name;
    params.text = text;
}

void LoggingHubImpl::ZqLogger::vMessageLog(LOG_LEVEL level, bool audit, const char* format, va_list args)
{
    // The text lives in this stack frame, so params.text is valid only while the sinks run.
    char text[kMessageSize];
    LoggingSinkParametersImplementation params;
    prepare(level, audit, format, args, text, params);
    m_hub->logExecute(&params);
}

AsyncLoggingHub::AsyncLoggingHub(MemoryAllocator* allocator) : LoggingHubImpl(allocator, true)
{
}

AsyncLoggingHub::~AsyncLoggingHub() = default;

// Unlike the base class, this does not look up an existing name, so each call appends a new logger
// even when the name repeats.
LoggingInterface* AsyncLoggingHub::createLogger(const char* name)
{
    ZqAsyncLogger* logger = allocateLogger<ZqAsyncLogger>(name);
    if (!logger)
        return nullptr;
    appendLogger(logger, name);
    return logger;
}

void AsyncLoggingHub::logExecuteAsync(LoggingSinkParametersImplementation* params)
{
    // Sink function and user pairs are copied under the lock and called after unlocking, so sinks
    // can run alongside registration or other messages. If reserving or copying throws, the lock
    // is released before the exception is rethrown.
    std::vector<std::pair<LoggingSinkFunction, void*>> sinks;
    lock();
    try
    {
        sinks.reserve(m_sinkList.getLength());
        for (ZqSink* sink : m_sinkList)
            sinks.emplace_back(sink->m_fn, sink->m_user);
    }
    catch (...)
    {
        unlock();
        throw;
    }
    unlock();
    for (const auto& sink : sinks)
        sink.first(sink.second, params);
}

void AsyncLoggingHub::ZqAsyncLogger::vMessageLog(LOG_LEVEL level, bool audit, const char* format, va_list args)
{
    char text[kMessageSize];
    LoggingSinkParametersImplementation params;
    prepare(level, audit, format, args, text, params);
    // The cast holds because loggers of this type are only made by AsyncLoggingHub::createLogger.
    static_cast<AsyncLoggingHub*>(m_hub)->logExecuteAsync(&params);
}
