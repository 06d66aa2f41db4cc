#include "apps/quenda/cmgr/cmgr_threads.h"

#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/call_slow_work.h"
#include "apps/quenda/cmgr/call_manager_impl.h"
#include "apps/quenda/cmgr/media_framework_binding.h"
#include "apps/quenda/cmgr/recorder.h"
#include "apps/quenda/cmgr/writer_starts.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <sched.h>

#include <new>

namespace Quenda::Cmgr {

namespace {

// How often a paced consumer start looks again.
constexpr uint32_t kConsumerPaceStepMs = 10;

}  // namespace

CallNotificationList* CallNotificationList::Create(MemoryAllocator* allocator)
{
    void* memory = allocator->allocateDynamic(sizeof(CallNotificationList), "ThreadSafeNotificationList");
    if (memory == nullptr)
        return nullptr;
    auto* list = new (memory) CallNotificationList();
    list->m_allocator = allocator;
    list->m_mutex = zq_native_mutex_create(false);
    list->m_semaphore = zq_native_semaphore_create(0);
    if (list->m_mutex == nullptr || list->m_semaphore == nullptr) {
        list->Destroy();
        return nullptr;
    }
    return list;
}

CallNotificationList::~CallNotificationList()
{
    while (m_list.removeStart() != nullptr) {
    }
    if (m_semaphore != nullptr)
        zq_native_semaphore_destroy(m_semaphore);
    if (m_mutex != nullptr)
        zq_native_mutex_destroy(m_mutex);
}

void CallNotificationList::Destroy()
{
    MemoryAllocator* allocator = m_allocator;
    this->~CallNotificationList();
    allocator->releaseDynamic(this);
}

void CallNotificationList::add(LinkedListLink<Call>* link)
{
    zq_native_mutex_lock(m_mutex);
    if (link->getList() != nullptr) {
        zq_native_mutex_unlock(m_mutex);
        return;
    }
    link->addToEnd(&m_list);
    const bool post = !m_signalled;
    m_signalled = true;
    if (post)
        ++m_posts;
    zq_native_mutex_unlock(m_mutex);
    if (post)
        zq_native_semaphore_post(m_semaphore);
}

void CallNotificationList::remove(LinkedListLink<Call>* link)
{
    zq_native_mutex_lock(m_mutex);
    if (link->getList() == &m_list)
        link->remove();
    zq_native_mutex_unlock(m_mutex);
}

void CallNotificationList::wait()
{
    zq_native_semaphore_wait(m_semaphore);
    zq_native_mutex_lock(m_mutex);
    m_signalled = false;
    zq_native_mutex_unlock(m_mutex);
}

Call* CallNotificationList::takeFirst()
{
    zq_native_mutex_lock(m_mutex);
    Call* call = m_list.removeStart();
    zq_native_mutex_unlock(m_mutex);
    return call;
}

Call* CallNotificationList::first()
{
    zq_native_mutex_lock(m_mutex);
    Call* call = m_list.getStart();
    zq_native_mutex_unlock(m_mutex);
    return call;
}

uint32_t CallNotificationList::size()
{
    zq_native_mutex_lock(m_mutex);
    const uint32_t count = m_list.m_cached_length;
    zq_native_mutex_unlock(m_mutex);
    return count;
}

void Impl::sipHandlerThreadFn(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    ZQ_FATAL_ASSERT(impl->m_sip_handler != nullptr);
    for (;;) {
        impl->m_sip_handler->awaitChanges();
        // processChanges delivers a bounded batch; the rest come with the next wake-up.
        zq_mutex_lock(impl->m_mutex, __FILE__, __LINE__);
        impl->m_sip_handler->processChanges(impl);
        zq_mutex_unlock(impl->m_mutex, __FILE__, __LINE__);
        // Lets the threads waiting for the lock (the notification thread answers the calls
        // just delivered) in before the next batch takes it again.
        sched_yield();
    }
}

void Impl::rtcpSessionWrapperThreadFn(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    for (;;) {
        zq_native_semaphore_wait(impl->m_rtcp_semaphore);
        zq_mutex_lock(impl->m_mutex, __FILE__, __LINE__);
        impl->m_rtcp_wrapper->processChanges();
        zq_mutex_unlock(impl->m_mutex, __FILE__, __LINE__);
    }
}

void Impl::pollPass()
{
    if (m_sip_handler != nullptr)
        m_setup_overloaded = m_sip_handler->setupOverloaded();
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    bool teardown = false;
    const uint64_t started = m_disk_flags.statfsStartTime.load();
    if (started != 0) {
        const uint64_t now = zq_timer_now();
        // Reported and acted on once per hang: the monitor clears the flag when statfs returns.
        if (now > started && now - started > 20000 && !m_disk_flags.statfsHanging.exchange(true)) {
            logger()->messageError("NFS statfs unresponsive for %L64u s, tearing down existing and rejecting new calls",
                                   uint64_t((now - started) / 1000));
            teardown = true;
        }
    }
    for (LinkedListLink<Call>* link = m_calls.m_link_start; link != nullptr;) {
        LinkedListLink<Call>* next = link->getNext();
        link->getOwner()->poll();
        link = next;
    }
    // Children ending, the disk and the set-up backlog change it without a call changing.
    updateTakingCalls();
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    if (teardown)
        cmgr_teardownAll();
}

void Impl::pollThreadFn(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    for (;;) {
        impl->pollPass();
        // Writers are looked at when asked; asked here too, a child that
        // writes is lowered within a second even when no call comes.
        impl->m_writer_starts.starting(zq_timer_now());
        zq_sleep(1000);
    }
}

bool Impl::notificationStep()
{
    Call* call = m_notifications->takeFirst();
    if (call == nullptr)
        return false;
    // A call is destroyed only once its consumer start has answered; that answer lists it again.
    if ((call->remoteTeardownPending() || call->localTeardownPending()) && call->consumerStartInFlight())
        return true;
    if (call->remoteTeardownPending()) {
        logger()->messageInfo("call %u: remote teardown, reason %u", call->getCallNumber(),
                              unsigned(call->getDisconnectReason()));
        call->Destroy();
        logUsage();
    } else if (call->localTeardownPending()) {
        logger()->messageInfo("call %u: local teardown, reason %u", call->getCallNumber(),
                              unsigned(call->getEndReason()));
        call->Destroy();
        logUsage();
    } else {
        call->handlePendingNotifications();
    }
    return true;
}

void Impl::callNotificationThreadFn(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    ZQ_FATAL_ASSERT(impl->m_notifications != nullptr);
    for (;;) {
        impl->m_notifications->wait();
        // One hold per call, not per pass: hundreds of calls arriving together would
        // otherwise keep the SIP handler and the framework manager out for the whole batch.
        // A call is taken off the list under the lock, so teardown cannot free it meanwhile.
        bool more = true;
        while (more) {
            zq_mutex_lock(impl->m_mutex, __FILE__, __LINE__);
            more = impl->notificationStep();
            zq_mutex_unlock(impl->m_mutex, __FILE__, __LINE__);
            sched_yield();
        }
    }
}

void Impl::queueConsumerStart(Call* call)
{
    const uint64_t now = zq_timer_now();
    call->m_consumer_start_queued_ms = now;
    m_writer_starts.queue(call, now);
    m_consumer_starts->add(&call->m_consumer_start_link);
}

bool Impl::consumerStartDue(Call* call)
{
    // Read under the lock; the writers are asked outside it.
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    // A call already ending starts nothing and need not wait.
    const bool ending = call->localTeardownPending() || call->remoteTeardownPending();
    const uint64_t deadline =
        writerPaceDeadline(call->m_consumer_start_queued_ms, call->getCreationTime(), Recorder::kHeldMediaMs);
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    const uint64_t now = zq_timer_now();
    return ending || now >= deadline || m_writer_starts.mayStartAnother(now);
}

void Impl::consumerStartThreadFn(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    ZQ_FATAL_ASSERT(impl->m_consumer_starts != nullptr);
    for (;;) {
        impl->m_consumer_starts->wait();
        // One call per hold; the start lends the lock out around its slow work.
        // Writers start a few at a time: the first call waits (its media held,
        // the lock free) while as many are starting as the cores, at most
        // until its own deadline since it was queued. Only this thread takes
        // calls off the list, and a call on it is not destroyed meanwhile.
        for (;;) {
            Call* call = impl->m_consumer_starts->first();
            if (call == nullptr)
                break;
            if (!impl->consumerStartDue(call)) {
                zq_sleep(kConsumerPaceStepMs);
                continue;
            }
            zq_mutex_lock(impl->m_mutex, __FILE__, __LINE__);
            impl->m_consumer_starts->takeFirst();
            impl->m_writer_starts.unqueue(call);
            SlowWorkOutsideLock::lendOnThisThread(impl->m_mutex);
            call->startConsumer();
            SlowWorkOutsideLock::lendOnThisThread(nullptr);
            zq_mutex_unlock(impl->m_mutex, __FILE__, __LINE__);
            sched_yield();
        }
    }
}

void Impl::mediaFrameworkManagerThreadFn(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    for (;;) {
        media_framework_manager_wait_for_changes();
        mediaFrameworkDeliveryPass(impl, impl);
    }
}

}  // namespace Quenda::Cmgr
