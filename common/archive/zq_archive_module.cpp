/*
 * Keeps the allocator and logger that initialise is handed, in atomics so moduleAllocator and
 * moduleLogger read a whole pointer from any thread; a null parameters pointer leaves both as they
 * were.
 */
#include "common/archive/zq_archive.h"
#include "common/archive/zq_archive_module.h"

#include <atomic>

namespace ZqArchive {

namespace {
std::atomic<MemoryAllocator*> g_allocator{nullptr};
std::atomic<LoggingInterface*> g_logger{nullptr};
} // namespace

void initialise(const InitialisationParameters* parameters)
{
    if (parameters == nullptr)
        return;
    g_allocator.store(parameters->allocator);
    g_logger.store(parameters->logger);
}

MemoryAllocator* moduleAllocator()
{
    return g_allocator.load();
}

LoggingInterface* moduleLogger()
{
    return g_logger.load();
}

} // namespace ZqArchive
