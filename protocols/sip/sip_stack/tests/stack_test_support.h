/*
 * Shared scaffolding for the stack tests: a malloc-backed allocator, a logger that keeps each line
 * as its level number, a space and the text, and a provider whose incomingCall returns false.
 * initialiseRuntimeOnce sets up the runtime a single time per process. StackFixture calls it in
 * SetUp, builds a stack through makeStack with these parts, and destroys that stack in TearDown.
 */
#pragma once
// A stack of a few calls with a recording provider, its threads stopped on teardown.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace SipStackTest
{

class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

class RecordingLogger : public LoggingInterface
{
public:
    // Messages are formatted into 512 bytes, so longer text is cut. The mutex guards the vector,
    // because lines can come from the stack's threads.
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(std::to_string(int(level)) + " " + text);
    }
    // Returns a copy, so callers can iterate without holding the lock.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    // Matches whole lines only, including the level prefix, never a substring.
    bool contains(const std::string& line)
    {
        for (const auto& l : lines())
            if (l == line)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Only the events without a default body.
class MinimalProvider : public Sip::CallControlProvider
{
public:
    bool incomingCall(uint64_t, uint64_t*, const Sip::IncomingCallInformation*) override { return false; }
    void callAccepted(uint64_t, SessionDescription*) override {}
    void sessionDescriptionAccepted(uint64_t, unsigned int, SessionDescription*) override {}
    void callInformationChanged(uint64_t) override {}
    void callRinging(uint64_t) override {}
    void callEnded(uint64_t, Sip::CALL_DISCONNECT_REASON) override {}
};

// Sets up the runtime once: tracked mutexes with lock-order detection that aborts.
inline void initialiseRuntimeOnce()
{
    // The static flag limits the setup to the first call, and the static allocator lasts for the
    // whole process.
    static bool done = false;
    if (done)
        return;
    done = true;
    static HeapAllocator runtime;
    zq_native_environment_initialise();
    zq_environment_initialise_multithreading(&runtime, true);
    zq_environment_initialise_mutex_debug(true, false);
    zq_mutex_debug_deadlock_detection_set(true);
    zq_mutex_debug_deadlock_detection_configure_behaviour(true);
    zq_timer_init();
}

class StackFixture : public testing::Test
{
protected:
    void SetUp() override { initialiseRuntimeOnce(); }
    // Destroys only a stack that makeStack actually created.
    void TearDown() override
    {
        if (stack != nullptr)
            stack->Destroy();
    }

    // Returns null when Create refuses the parameters, and callers assert on that.
    Sip::SipStack* makeStack(uint16_t calls, uint16_t semaphores = 16)
    {
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = calls;
        parameters.semaphoreCount = semaphores;
        stack = Sip::SipStack::Create(&provider, &parameters);
        return stack;
    }

    // Outlives every test: a stack's own timer service frees itself on its thread later.
    static HeapAllocator& sharedAllocator()
    {
        static HeapAllocator* allocator = new HeapAllocator;
        return *allocator;
    }

    // Every fixture refers to the same never-deleted allocator, so memory freed after a test ends
    // still has a valid allocator.
    HeapAllocator& allocator = sharedAllocator();
    RecordingLogger logger;
    MinimalProvider provider;
    Sip::SipStack* stack = nullptr;
};

} // namespace SipStackTest
