// The event loop of the asynchronous network layer and its delayed actions.
// Every socket, server and WebSocket of the layer completes its work on the one
// thread that runs the service.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace async_network {

class AsyncService;
class DelayTimer;

using AsyncServicePtr = boost::shared_ptr<AsyncService>;
using DelayedActionHandle = boost::weak_ptr<DelayTimer>;

// allowExitWhenIdle false keeps run() going while nothing is pending.
// Empty when the service cannot be allocated.
boost::shared_ptr<AsyncService> create_async_service(bool allowExitWhenIdle);

// Loop control; run, poll and poll_one throw boost::system::system_error on a loop error.
void run(boost::shared_ptr<AsyncService> service);
void poll(boost::shared_ptr<AsyncService> service);
size_t poll_one(boost::shared_ptr<AsyncService> service);
void stop(boost::shared_ptr<AsyncService> service);
void reset(boost::shared_ptr<AsyncService> service);
void allowExitWhenIdle(boost::shared_ptr<AsyncService> service);

// Queues fn for the loop thread; never calls it before returning.
void post(boost::shared_ptr<AsyncService> service, const std::function<void()>& fn);
// Calls fn at once when the caller is running this service's loop, else queues it.
void dispatch(boost::shared_ptr<AsyncService> service, const std::function<void()>& fn);

// Runs fn on the loop after ms milliseconds (0: queued like post, empty handle).
// Call on the loop thread or before the loop starts.
boost::weak_ptr<DelayTimer> delay(boost::shared_ptr<AsyncService> service, const std::function<void()>& fn,
                                  uint32_t ms);
// Both cancel through a step posted to the loop, so they are safe from any thread.
void cancelDelayedAction(boost::weak_ptr<DelayTimer> handle);
void cancelDelayedActions(boost::shared_ptr<AsyncService> service);

// Stops the loop, cancels every delayed action, drops the work guard and runs
// what is ready once more on the calling thread.
void shutdown(boost::shared_ptr<AsyncService> service);

} // namespace async_network
