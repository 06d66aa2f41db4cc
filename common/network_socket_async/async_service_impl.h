// Layout of the service; included only by the layer's own sources and tests.
#pragma once

#include <memory>
#include <unordered_set>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/functional/hash.hpp>

#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/loop_gate.h"

namespace async_network {

class DelayTimer
{
public:
    DelayTimer(const boost::shared_ptr<AsyncService>& service, uint32_t ms);

    boost::weak_ptr<AsyncService> m_service;
    boost::asio::deadline_timer m_timer;
};

class AsyncService
{
public:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    AsyncService() = default;
    ~AsyncService();

    boost::asio::io_context m_io;
    std::unordered_set<boost::shared_ptr<DelayTimer>, boost::hash<boost::shared_ptr<DelayTimer>>> m_delayed;
    std::shared_ptr<WorkGuard> m_work;
    // Part of the io context; kept at hand for every entry into the loop.
    LoopGate& m_gate = boost::asio::use_service<LoopGate>(m_io);
};

// UTC now plus ms, the clock on which every deadline of the layer is judged.
boost::posix_time::ptime deadline_after_ms(uint64_t ms);
boost::posix_time::ptime utc_now();

} // namespace async_network
