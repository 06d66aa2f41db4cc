/*
 * Wraps one Boost.Asio io_context with loop-control functions, posting helpers and cancellable
 * delayed actions. A service created without allowExitWhenIdle holds a work guard, so run() keeps
 * waiting while nothing is queued; allowExitWhenIdle() and shutdown() drop it. Each delayed action
 * is a DelayTimer held in the service's m_delayed set until its completion runs or it is
 * cancelled, and the caller gets only a weak handle to it. Cancellation edits m_delayed from a
 * step posted to the loop.
 */
#include "common/network_socket_async/async_service_impl.h"

#include <new>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

namespace async_network {

boost::posix_time::ptime utc_now()
{
    return boost::posix_time::microsec_clock::universal_time();
}

boost::posix_time::ptime deadline_after_ms(uint64_t ms)
{
    // The product is taken in 64 bits before the cast, so 1500 ms becomes 1,500,000 µs added to
    // the current UTC time, the clock deadline timers compare against.
    return utc_now() + boost::posix_time::microseconds(int64_t(ms * 1000));
}

DelayTimer::DelayTimer(const boost::shared_ptr<AsyncService>& service, uint32_t ms)
    : m_service(service), m_timer(service->m_io, deadline_after_ms(ms))
{
}

AsyncService::~AsyncService()
{
    // Clearing the set releases the service's references to every pending DelayTimer.
    m_work.reset();
    m_delayed.clear();
}

boost::shared_ptr<AsyncService> create_async_service(bool allowExitWhenIdle)
{
    boost::shared_ptr<AsyncService> service(new (std::nothrow) AsyncService());
    if (!service)
        return service;
    service->m_gate.manage();
    if (!allowExitWhenIdle) {
        // The guard on the executor keeps run() from returning when the queue empties; if it
        // cannot be allocated, the whole creation fails.
        service->m_work.reset(new (std::nothrow) AsyncService::WorkGuard(service->m_io.get_executor()));
        if (!service->m_work)
            return boost::shared_ptr<AsyncService>();
    }
    return service;
}

void run(boost::shared_ptr<AsyncService> service)
{
    boost::system::error_code ec;
    LoopEntry inside(service->m_gate);
    service->m_io.run(ec);
    // The loop error is turned into an exception only after the loop has returned.
    if (ec)
        throw boost::system::system_error(ec);
}

void poll(boost::shared_ptr<AsyncService> service)
{
    boost::system::error_code ec;
    LoopEntry inside(service->m_gate);
    service->m_io.poll(ec);
    if (ec)
        throw boost::system::system_error(ec);
}

size_t poll_one(boost::shared_ptr<AsyncService> service)
{
    boost::system::error_code ec;
    size_t n;
    {
        // The inner scope ends the entry object before the error is thrown.
        LoopEntry inside(service->m_gate);
        n = service->m_io.poll_one(ec);
    }
    if (ec)
        throw boost::system::system_error(ec);
    // n is the number of handlers run, 0 or 1.
    return n;
}

void stop(boost::shared_ptr<AsyncService> service)
{
    service->m_io.stop();
}

void reset(boost::shared_ptr<AsyncService> service)
{
    // After stop() or after run ran out of work, the context must be restarted before run or poll
    // process handlers again.
    service->m_io.restart();
}

void allowExitWhenIdle(boost::shared_ptr<AsyncService> service)
{
    service->m_work.reset();
}

void post(boost::shared_ptr<AsyncService> service, const std::function<void()>& fn)
{
    boost::asio::post(service->m_io, fn);
}

void dispatch(boost::shared_ptr<AsyncService> service, const std::function<void()>& fn)
{
    boost::asio::dispatch(service->m_io, fn);
}

namespace {

// Completion of one delayed action: holds the service, the function and the timer.
struct DelayCompletion
{
    boost::shared_ptr<AsyncService> service;
    std::function<void()> fn;
    boost::shared_ptr<DelayTimer> timer;

    // On cancellation ec is operation_aborted and fn is skipped, but the timer is still removed
    // from the set.
    void operator()(const boost::system::error_code& ec)
    {
        if (!ec)
            fn();
        // A function that re-arms itself has already added its successor.
        if (!service->m_delayed.empty())
            service->m_delayed.erase(timer);
    }
};

} // namespace

boost::weak_ptr<DelayTimer> delay(boost::shared_ptr<AsyncService> service, const std::function<void()>& fn,
                                  uint32_t ms)
{
    // Zero skips the timer, so the empty handle makes cancelDelayedAction do nothing and this fn
    // cannot be cancelled.
    if (ms == 0) {
        boost::asio::post(service->m_io, fn);
        return boost::weak_ptr<DelayTimer>();
    }
    boost::shared_ptr<DelayTimer> timer = boost::make_shared<DelayTimer>(service, ms);
    // The set owns the timer; the returned weak handle expires once the completion or a cancel
    // erases it.
    service->m_delayed.insert(timer);
    timer->m_timer.async_wait(DelayCompletion{service, fn, timer});
    return timer;
}

void cancelDelayedAction(boost::weak_ptr<DelayTimer> handle)
{
    boost::shared_ptr<DelayTimer> timer = handle.lock();
    if (!timer)
        return;
    boost::shared_ptr<AsyncService> service = timer->m_service.lock();
    if (!service)
        return;
    boost::weak_ptr<AsyncService> weak_service = service;
    // Capturing the service weakly keeps the queued step from extending its life; the find skips
    // actions that already completed or were cancelled.
    boost::asio::post(service->m_io, [weak_service, timer]() {
        boost::shared_ptr<AsyncService> s = weak_service.lock();
        if (!s || s->m_delayed.empty())
            return;
        auto it = s->m_delayed.find(timer);
        if (it == s->m_delayed.end())
            return;
        boost::system::error_code ignored;
        // The cancelled wait completes with operation_aborted, so fn is not called.
        timer->m_timer.cancel(ignored);
        s->m_delayed.erase(it);
    });
}

void cancelDelayedActions(boost::shared_ptr<AsyncService> service)
{
    boost::asio::post(service->m_io, [service]() {
        // Every pending timer is cancelled before the set is cleared; their completions then find
        // the set empty.
        for (const boost::shared_ptr<DelayTimer>& timer : service->m_delayed) {
            boost::system::error_code ignored;
            timer->m_timer.cancel(ignored);
        }
        service->m_delayed.clear();
    });
}

void shutdown(boost::shared_ptr<AsyncService> service)
{
    // stop makes a running run() return; restart is needed afterward so the poll below can process
    // the queued cancel step and the aborted completions on this thread.
    service->m_io.stop();
    cancelDelayedActions(service);
    // With the guard gone, later run() calls return once the queue drains.
    service->m_work.reset();
    service->m_io.restart();
    boost::system::error_code ec;
    LoopEntry inside(service->m_gate);
    service->m_io.poll(ec);
    if (ec)
        throw boost::system::system_error(ec);
}

} // namespace async_network
