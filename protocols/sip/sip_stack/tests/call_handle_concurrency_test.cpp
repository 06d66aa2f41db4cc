// Exclusive use of calls across threads: waiters, deletion under waiters, the
// fourth waiter that finds no queue room, and a bounded mixed stress.
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace SipStackTest;
using Sip::CallData;

namespace {

// Adds nothing to StackFixture: each test builds its own stack through makeStack and reaches it
// through the inherited stack member.
class CallHandleConcurrency : public StackFixture
{
};

// Three waiters queued on the call's slot and a fourth retrying.
bool queueFullWithARetry(Sip::SipStack* stack, uint64_t handle)
{
    // The waiter count is read under the stack's call mutex, so the test does not read it while a
    // getCall is changing it. The low 16 bits of a handle are its slot index, as the stress test's
    // rebuilt handles show.
    zq_mutex_lock(stack->callMutex(), __FILE__, __LINE__);
    uint32_t queued = stack->handleTable()->slotAt(uint32_t(handle) & 0xffff)->waiterCount;
    zq_mutex_unlock(stack->callMutex(), __FILE__, __LINE__);
    // True only when three threads sit in the slot's queue and at least one more getCall has found
    // the queue full and gone back to retrying. That is the state both waiter tests need before
    // they free the call.
    return queued == 3 && stack->fullQueueRetries() > 0;
}

// Polls until cond holds or a generous deadline passes.
template <typename Cond>
bool waitFor(Cond cond)
{
    // Returns false after 30 seconds of 1 ms polls, so a stuck condition fails its ASSERT instead
    // of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(CallHandleConcurrency, WaitersWokenByDeleteGetNullAndAFourthWaiterIsNotLost)
{
    ASSERT_NE(makeStack(2), nullptr);
    // createCall hands the new call back already held by this thread, so every getCall below has
    // to wait.
    CallData* call = stack->createCall(Sip::METHOD_INVITE); // held by this thread
    uint64_t handle = call->getHandle();

    std::atomic<int> done{0};
    std::atomic<int> gotNull{0};
    std::vector<std::thread> waiters;
    // The fourth waiter prints a line when it finds no queue room. Output is captured here so that
    // line stays out of the test log.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            CallData* got = stack->getCall(handle);
            if (got == nullptr)
                ++gotNull;
            else
                stack->releaseCall(got);
            ++done;
        });
    }
    // Three queue; the fourth keeps retrying after printing that it found no room.
    ASSERT_TRUE(waitFor([&] { return queueFullWithARetry(stack, handle); }));
    // No waiter can have returned while this thread still holds the call.
    EXPECT_EQ(done.load(), 0);
    // Deleting a call that others wait on wakes each of them: the three queued ones and the
    // retrying one. Each gets null rather than a freed call.
    stack->deleteCall(call);
    ASSERT_TRUE(waitFor([&] { return done.load() == 4; }));
    for (auto& t : waiters)
        t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gotNull.load(), 4);
}

// Releasing instead of deleting passes the call from waiter to waiter. Each one holds it and
// releases it in turn, so all four get it, the retrying one included.
TEST_F(CallHandleConcurrency, AFourthWaiterGetsTheCallLater)
{
    ASSERT_NE(makeStack(2), nullptr);
    CallData* call = stack->createCall(Sip::METHOD_INVITE);
    uint64_t handle = call->getHandle();
    std::atomic<int> got{0};
    std::vector<std::thread> waiters;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            CallData* mine = stack->getCall(handle);
            if (mine != nullptr) {
                ++got;
                stack->releaseCall(mine);
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return queueFullWithARetry(stack, handle); }));
    EXPECT_EQ(got.load(), 0);
    stack->releaseCall(call);
    ASSERT_TRUE(waitFor([&] { return got.load() == 4; }));
    for (auto& t : waiters)
        t.join();
    std::string printed = testing::internal::GetCapturedStdout();
    // This text is the fourth waiter's report that the three queue places were taken.
    EXPECT_NE(printed.find("No more space for threads to wait on stored pointer\n"), std::string::npos);
    // Once every waiter has released the call, the handle still resolves to the same object.
    CallData* again = stack->getCall(handle);
    ASSERT_EQ(again, call);
    stack->deleteCall(again);
}

// A handle carries the slot's generation in bits 16 to 23, beside the tag in bits 24 to 31, so the
// generation has 256 values. Each create and delete on the same slot moves it on by one. After 255
// more creations the next handle repeats the first: g + 256 wraps back to g.
TEST_F(CallHandleConcurrency, GenerationsWrapAfter256Reuses)
{
    ASSERT_NE(makeStack(1), nullptr);
    CallData* call = stack->createCall(Sip::METHOD_INVITE);
    uint64_t first = call->getHandle();
    stack->deleteCall(call);
    for (int i = 1; i < 256; ++i) {
        call = stack->createCall(Sip::METHOD_INVITE);
        ASSERT_NE(call->getHandle(), first) << i;
        stack->deleteCall(call);
    }
    call = stack->createCall(Sip::METHOD_INVITE);
    EXPECT_EQ(call->getHandle(), first);
    stack->deleteCall(call);
}

// Eight threads create, hold, share and delete calls; stale and foreign
// handles never resolve, and a held call is never held twice.
TEST_F(CallHandleConcurrency, BoundedStressKeepsHandlesSound)
{
    ASSERT_NE(makeStack(16, 16), nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    // Eight places through which threads publish handles to one another; 0 marks an empty place.
    std::vector<std::atomic<uint64_t>> shared(8);
    // One flag per slot index 0 to 15. It is set while a thread holds the call in that slot, which
    // catches two threads holding the same call at once.
    std::vector<std::atomic<int>> holders(16);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread makes the sequence of operations the same from run to
            // run.
            std::mt19937 random(unsigned(t) * 7919u + 1);
            std::vector<uint64_t> stale;
            for (int round = 0; round < kRounds; ++round) {
                // 0 creates and publishes a call. 1 looks up a published call and releases it. 2
                // looks it up and deletes it if the handle is still published.
                int what = int(random() % 3);
                auto& place = shared[random() % shared.size()];
                if (what == 0) {
                    CallData* call = stack->createCall(Sip::METHOD_INVITE);
                    if (call == nullptr)
                        continue;
                    uint64_t old = place.exchange(call->getHandle());
                    if (old != 0)
                        stale.push_back(old); // may still be live: only a hint
                    // The new call comes back held, so it is released at once and other threads
                    // can get it.
                    stack->releaseCall(call);
                } else {
                    uint64_t handle = place.load();
                    if (handle == 0)
                        continue;
                    CallData* call = stack->getCall(handle);
                    if (call == nullptr)
                        continue;
                    // A stale handle whose slot was reused must resolve to null, never to the
                    // slot's new call. So any call returned must carry exactly the handle asked
                    // for.
                    if (call->getHandle() != handle)
                        ++faults;
                    auto& holder = holders[uint32_t(handle) & 0xffff];
                    if (holder.exchange(1) != 0)
                        ++faults; // held twice
                    holder.store(0);
                    // Only the thread whose compare-exchange clears the place deletes the call, so
                    // two threads cannot delete the same published handle. On failure handle takes
                    // the place's current value, and the call is only released.
                    if (what == 2 && place.compare_exchange_strong(handle, 0)) {
                        stack->deleteCall(call);
                        // A deleted handle must stop validating at once, even though its slot may
                        // be handed out again soon.
                        if (stack->handleTable()->isValid64(handle))
                            ++faults;
                    } else {
                        stack->releaseCall(call);
                    }
                }
            }
            // Foreign handles: flip the tag byte of a real one.
            for (uint64_t h : stale) {
                // XOR with 0x5a000000 changes the top byte and leaves the generation and slot bits
                // alone. The result has a wrong tag and must not resolve, even when its slot and
                // generation are live.
                uint64_t foreign = Sip::SipStack::CallHandleTable::widen(uint32_t(h) ^ 0x5a000000u);
                if (stack->getCall(foreign) != nullptr)
                    ++faults;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    // Clean up what is left.
    for (auto& place : shared) {
        uint64_t handle = place.exchange(0);
        if (CallData* call = handle != 0 ? stack->getCall(handle) : nullptr)
            stack->deleteCall(call);
    }
    // A call whose place was overwritten is still allocated but published nowhere. Its handle is
    // rebuilt from the table tag, the slot generation and the slot index. For example tag 0x01,
    // generation 3 and slot 5 give 0x01030005.
    for (uint32_t i = 0; i < 16; ++i) {
        // Calls created then overwritten in their place are still in use: find them by slot.
        const auto* slot = stack->handleTable()->slotAt(i);
        if (slot->allocated) {
            uint64_t handle = Sip::SipStack::CallHandleTable::widen(
                (uint32_t(stack->handleTable()->tag()) << 24) | (uint32_t(slot->generation) << 16) | i);
            if (CallData* call = stack->getCall(handle))
                stack->deleteCall(call);
        }
    }
    Sip::Stats stats;
    stack->getStats(&stats);
    // Every call has been deleted, so none may still count as in use.
    EXPECT_EQ(stats.callsInUse, 0u);
}

} // namespace
