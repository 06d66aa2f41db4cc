/*
 * Keeps the back end's logging in file-level statics: the caller's allocator, a child allocator
 * made from it, a hub built on the child, and a syslog sink attached to the hub with the escaping
 * filter. start builds them in that order and returns at the first failure, leaving the hub empty
 * so createLogger returns an empty pointer. stop releases hub, child allocator and parent in
 * reverse order.
 */
#include "clients/backend/logging/logging_impl.h"

#include "clients/backend/logging/escaping_filter.h"

#include "common/logging/logging_hub.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/syslog_sink/syslog_sink.h"

namespace Client::Backend {

namespace {

std::shared_ptr<MemoryAllocator> s_parentAllocator;
MemoryAllocatorProviderAdvanced* s_childAllocator = nullptr;
std::shared_ptr<LoggingHub> s_hub;
// Lives until process exit so lines logged during shutdown still have a sink.
std::unique_ptr<WendlockSyslog::WendlockSyslogLogger> s_sink;

void releaseChildAllocator()
{
    if (s_childAllocator == nullptr)
        return;
    s_childAllocator->destroy();
    s_childAllocator = nullptr;
}

} // namespace

namespace Logging {

void LoggingImpl::start(std::shared_ptr<MemoryAllocator> allocator, bool printToConsole)
{
    // Clears any earlier hub and child allocator so start can be called again.
    s_hub.reset();
    releaseChildAllocator();
    s_parentAllocator = std::move(allocator);
    if (!s_parentAllocator)
        return;
    s_childAllocator = MemoryAllocatorProviderAdvanced::Create(s_parentAllocator.get(), "Logging");
    if (s_childAllocator == nullptr)
        return;
    s_hub = LoggingHub::createShared(s_childAllocator, "LoggingHub", false);
    if (!s_hub)
        return;
    s_sink = WendlockSyslog::WendlockSyslogLogger::createSyslogLogger(std::make_unique<EscapingFilter>(), s_hub.get());
    if (!s_sink) {
        // Without a sink nothing would be seen: leave createLogger empty.
        s_hub.reset();
        return;
    }
    s_sink->setPrintToConsole(printToConsole);
}

void LoggingImpl::stop()
{
    // The hub goes before the child allocator it was created from.
    s_hub.reset();
    releaseChildAllocator();
    s_parentAllocator.reset();
}

std::shared_ptr<::LoggingInterface> LoggingImpl::createLogger(const char* name)
{
    if (!s_hub)
        return {};
    return s_hub->createLoggerSharedPtr(name);
}

} // namespace Logging

std::unique_ptr<LoggingInterface> createLogging()
{
    return std::make_unique<Logging::LoggingImpl>();
}

} // namespace Client::Backend
