#pragma once

#include "common/include/linked_list/linked_list.h"
#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment.h"

#include <memory>

class MemoryAllocator;

using LoggingSinkFunction = void (*)(void* user, LoggingSinkParametersImplementation* params);

class LoggingHubImpl;
class AsyncLoggingHub;

// The process's registry of named loggers and of sinks. It neither filters
// nor stores messages: every sink sees every message.
class LoggingHub
{
public:
    // `name` is only the allocation tag of the hub object. With `with_mutex`
    // the hub may be used from several threads. Null when allocation fails.
    static LoggingHubImpl* Create(MemoryAllocator* allocator, const char* name, bool with_mutex);
    static std::shared_ptr<LoggingHub> createShared(MemoryAllocator* allocator, const char* name, bool with_mutex);
    // Sinks are called outside the hub mutex and must bear concurrent calls.
    static AsyncLoggingHub* CreateAsync(MemoryAllocator* allocator, const char* name);
    // Pairs with Create and CreateAsync.
    static void Destroy(LoggingHub* hub);

    virtual ~LoggingHub();
    virtual void registerSink(void* user, LoggingSinkFunction fn) = 0;
    // The logger of that name, made on first use; it lives as long as the process.
    virtual LoggingInterface* createLogger(const char* name) = 0;
    // A logger owned by its shared pointers. Throws std::bad_weak_ptr when the
    // name belongs to a logger made by createLogger.
    virtual std::shared_ptr<LoggingInterface> createLoggerSharedPtr(const char* name) = 0;
    virtual void enumerateLoggers(LoggerEnumerator& enumerator) const = 0;
    virtual LoggingInterface* getLogger(const char* name) const = 0;
    virtual const char* getName(LoggingInterface& logger) const = 0;
};

class LoggingHubImpl : public LoggingHub
{
public:
    static constexpr uint32_t kLoggerNameSize = 64;

    LoggingHubImpl(MemoryAllocator* allocator, bool with_mutex);
    ~LoggingHubImpl() override;

    void registerSink(void* user, LoggingSinkFunction fn) override;
    LoggingInterface* createLogger(const char* name) override;
    std::shared_ptr<LoggingInterface> createLoggerSharedPtr(const char* name) override;
    void enumerateLoggers(LoggerEnumerator& enumerator) const override;
    LoggingInterface* getLogger(const char* name) const override;
    const char* getName(LoggingInterface& logger) const override;

    MemoryAllocator* getAllocator() const { return m_allocator; }
    // False when the hub was asked for a mutex and could not make one.
    bool isUsable() const { return !m_wantMutex || m_mutex; }

    struct ZqSink
    {
        ZqSink() : m_link(this) {}
        LinkedListLink<ZqSink> m_link;
        LoggingSinkFunction m_fn = nullptr;
        void* m_user = nullptr;
    };

    class ZqLogger : public LoggingInterface, public std::enable_shared_from_this<ZqLogger>
    {
    public:
        explicit ZqLogger(LoggingHubImpl* hub);
        ~ZqLogger() override;
        using LoggingInterface::vMessageLog;
        void vMessageLog(LOG_LEVEL level, bool audit, const char* format, va_list args) override;

        LinkedListLink<ZqLogger> m_link;
        char m_name[kLoggerNameSize];
        LoggingHubImpl* m_hub;
        // Made by createLoggerSharedPtr: owned by shared pointers.
        bool m_sharedOwned = false;

    protected:
        // Formats the message and fills the record the sinks receive.
        void prepare(LOG_LEVEL level, bool audit, const char* format, va_list args, char* text,
                     LoggingSinkParametersImplementation& params) const;
    };

    static void loggerDeleter(ZqLogger* logger);

protected:
    void lock() const;
    void unlock() const;
    void logExecute(LoggingSinkParametersImplementation* params);
    // Allocates a logger of the given kind, not yet on the list.
    template <typename Logger>
    Logger* allocateLogger(const char* name);
    void appendLogger(ZqLogger* logger, const char* name);

    LinkedList<ZqSink> m_sinkList;
    LinkedList<ZqLogger> m_loggerList;
    MemoryAllocator* m_allocator;
    ZqNativeMutex* m_mutex;
    bool m_wantMutex;
};

// Sinks are called outside the hub mutex, from a copy of the sink list.
class AsyncLoggingHub : public LoggingHubImpl
{
public:
    explicit AsyncLoggingHub(MemoryAllocator* allocator);
    ~AsyncLoggingHub() override;
    // Always a new logger, even for a name already present.
    LoggingInterface* createLogger(const char* name) override;

    class ZqAsyncLogger : public ZqLogger
    {
    public:
        explicit ZqAsyncLogger(LoggingHubImpl* hub) : ZqLogger(hub) {}
        using LoggingInterface::vMessageLog;
        void vMessageLog(LOG_LEVEL level, bool audit, const char* format, va_list args) override;
    };

private:
    void logExecuteAsync(LoggingSinkParametersImplementation* params);
};
