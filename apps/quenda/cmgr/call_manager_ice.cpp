#include "common/memory_allocator/memory_allocator.h"
#include "protocols/ice/ice_globals.h"

namespace Quenda::Cmgr {

bool initialiseIce(MemoryAllocator* parent, LoggingInterface* logger);

// Apart from the rest: ICE's candidate type and the session model's share a name.
bool initialiseIce(MemoryAllocator* parent, LoggingInterface* logger)
{
    MemoryAllocatorProviderAdvanced* allocator = MemoryAllocatorProviderAdvanced::Create(parent, "ICE");
    if (allocator == nullptr)
        return false;
    Ice::initialise(allocator, logger, nullptr, nullptr);
    return true;
}

}  // namespace Quenda::Cmgr
