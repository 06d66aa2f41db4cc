// Which threads are inside a service's loop. A thread outside it may claim the
// loop for a moment, when no thread is running it, and start a socket's step
// itself instead of queueing the step for the loop thread: the loop cannot run
// meanwhile, so the socket's state is still touched by one thread at a time,
// and completions are queued to the loop as ever.
#pragma once

#include <atomic>
#include <thread>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace async_network {

class LoopGate : public boost::asio::execution_context::service
{
public:
    static inline boost::asio::execution_context::id id;

    explicit LoopGate(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

    // Only a service's own io context is run through the layer's functions;
    // another one may be run by anyone, so it is never claimed.
    void manage() { m_managed.store(true, std::memory_order_relaxed); }

    // A thread enters the loop (run, poll, poll_one; nested entries count too),
    // waiting out a claim, which lasts only while one step is started.
    void enter()
    {
        int seen = m_runners.load(std::memory_order_relaxed);
        for (;;) {
            if (seen == kClaimed) {
                std::this_thread::yield();
                seen = m_runners.load(std::memory_order_relaxed);
            } else if (m_runners.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
                return;
            }
        }
    }
    void leave() { m_runners.fetch_sub(1, std::memory_order_release); }

    // True when no thread is inside the loop: the caller holds it until release.
    bool try_claim()
    {
        if (!m_managed.load(std::memory_order_relaxed))
            return false;
        int idle = 0;
        return m_runners.compare_exchange_strong(idle, kClaimed, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release() { m_runners.store(0, std::memory_order_release); }

private:
    void shutdown() override {}

    static constexpr int kClaimed = -1;
    std::atomic<int> m_runners{0};
    std::atomic<bool> m_managed{false};
};

// A thread's stay inside the loop.
class LoopEntry
{
public:
    explicit LoopEntry(LoopGate& gate) : m_gate(gate) { m_gate.enter(); }
    ~LoopEntry() { m_gate.leave(); }
    LoopEntry(const LoopEntry&) = delete;
    LoopEntry& operator=(const LoopEntry&) = delete;

private:
    LoopGate& m_gate;
};

// The claim of a thread outside the loop; empty when the loop is busy.
class LoopClaim
{
public:
    explicit LoopClaim(boost::asio::io_context& io)
        : m_gate(boost::asio::use_service<LoopGate>(io)), m_held(m_gate.try_claim())
    {
    }
    ~LoopClaim()
    {
        if (m_held)
            m_gate.release();
    }
    explicit operator bool() const { return m_held; }
    LoopClaim(const LoopClaim&) = delete;
    LoopClaim& operator=(const LoopClaim&) = delete;

private:
    LoopGate& m_gate;
    bool m_held;
};

} // namespace async_network
