// Registry of all live providers, through which statistics are listed, printed and zeroed.

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"

// The registry mutex doubles as the sign that the registry is set up: initialise and each walker
// below test it for null before touching the list.
ZqNativeMutex* MemoryAllocatorProvider::s_provider_mutex = nullptr;
LinkedList<MemoryAllocatorProvider>* MemoryAllocatorProvider::s_provider_list = nullptr;

// Owns the registry list; at process exit it unlinks the providers still
// registered (without destroying them) so that the list ends empty. The mutex
// stays: a provider destroyed later still takes it.
class MemoryAllocatorProviderCleanupObject {
public:
    // Runs once, from the function-local static in initialise; a failed mutex creation stops the
    // process, since no provider could register without it.
    MemoryAllocatorProviderCleanupObject()
    {
        MemoryAllocatorProvider::s_provider_list = &m_list;
        MemoryAllocatorProvider::s_provider_mutex = zq_native_mutex_create(false);
        ZQ_FATAL_ASSERT(MemoryAllocatorProvider::s_provider_mutex != nullptr);
    }

    ~MemoryAllocatorProviderCleanupObject()
    {
        zq_native_mutex_lock(MemoryAllocatorProvider::s_provider_mutex);
        // removeStart hands back entries until the list is empty; the providers themselves stay
        // alive and are only unlinked.
        while (m_list.removeStart() != nullptr) {
        }
        // With the list pointer null, providers made after this point stay unregistered and the
        // walkers below find nothing to visit.
        MemoryAllocatorProvider::s_provider_list = nullptr;
        zq_native_mutex_unlock(MemoryAllocatorProvider::s_provider_mutex);
    }

private:
    LinkedList<MemoryAllocatorProvider> m_list;
};

// The function-local static is built once, and its destructor runs at process exit; the early
// return skips even that check once the mutex exists.
void MemoryAllocatorProvider::initialise()
{
    if (s_provider_mutex != nullptr)
        return;
    static MemoryAllocatorProviderCleanupObject cleanup;
}

// The link carries its owner, so walking the list yields the providers themselves.
MemoryAllocatorProvider::MemoryAllocatorProvider() : m_provider_link(this)
{
    // A provider made before start-up ran the registry set-up would find no lock.
    if (s_provider_mutex == nullptr)
        initialise();
    zq_native_mutex_lock(s_provider_mutex);
    if (s_provider_list != nullptr)
        m_provider_link.addToEnd(s_provider_list);
    zq_native_mutex_unlock(s_provider_mutex);
}

MemoryAllocatorProvider::~MemoryAllocatorProvider()
{
    unregisterProvider();
}

// Derived destructors call this before they destroy their own mutex and counters, so a walker
// holding the registry lock never reaches a half-destroyed provider; the base destructor calls it
// again afterwards.
void MemoryAllocatorProvider::unregisterProvider()
{
    zq_native_mutex_lock(s_provider_mutex);
    m_provider_link.remove();
    zq_native_mutex_unlock(s_provider_mutex);
}

// The registry lock is held for the whole walk, so fn runs under it and providers cannot join or
// leave meanwhile; each provider's getStats takes that provider's own mutex inside the registry
// lock.
void MemoryAllocatorProvider::enumerateAll(void (*fn)(void* user, const char* name,
                                                      const MemoryAllocatorProviderStats* current,
                                                      const MemoryAllocatorProviderStats* tare),
                                           void* user)
{
    if (fn == nullptr || s_provider_mutex == nullptr)
        return;
    zq_native_mutex_lock(s_provider_mutex);
    if (s_provider_list != nullptr) {
        for (MemoryAllocatorProvider* provider : *s_provider_list) {
            MemoryAllocatorProviderStats current;
            MemoryAllocatorProviderStats tare;
            // Fresh, zeroed structs for each provider; a provider whose getStats returns false is
            // skipped and fn never sees it.
            if (!provider->getStats(&current, &tare))
                continue;
            fn(user, provider->getName(), &current, &tare);
        }
    }
    zq_native_mutex_unlock(s_provider_mutex);
}

void MemoryAllocatorProvider::writeDebugAll()
{
    if (s_provider_mutex == nullptr)
        return;
    zq_native_mutex_lock(s_provider_mutex);
    if (s_provider_list != nullptr) {
        for (MemoryAllocatorProvider* provider : *s_provider_list)
            write_debug_enumerate_fn(nullptr, provider);
    }
    zq_native_mutex_unlock(s_provider_mutex);
}

// Each provider records its current sums as its tare, which later getStats calls return as the
// second struct, so readers can subtract a baseline.
void MemoryAllocatorProvider::setTare()
{
    if (s_provider_mutex == nullptr)
        return;
    zq_native_mutex_lock(s_provider_mutex);
    if (s_provider_list != nullptr) {
        for (MemoryAllocatorProvider* provider : *s_provider_list)
            provider->tare();
    }
    zq_native_mutex_unlock(s_provider_mutex);
}

void MemoryAllocatorProvider::write_debug_enumerate_fn(void* user, MemoryAllocatorProvider* provider)
{
    (void)user;
    if (provider != nullptr)
        provider->writeDebug();
}
