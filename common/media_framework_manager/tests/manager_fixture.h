/*
 * Provides process-wide scaffolding for the media framework manager tests: a logger that keeps
 * each formatted line, a capture hook that collects the control texts handed to the remote layer,
 * an allocator wrapper that counts allocations, and helpers that start the manager once and drive
 * its entities. Every singleton is allocated on the heap and never freed, so it stays valid across
 * all tests and during static destruction. ensure_manager reaches the allocator through
 * allocator(), which runs the environment setup before the manager is initialised. Tests feed
 * statuses with status(), let the recorder from user() see changes through
 * media_framework_manager_act_on_changes, and return each framework to free with release_framework
 * so the next test finds the same empty pool.
 */
#pragma once
// The manager set up once per test program with small pools, a logger that
// keeps its lines, and the control texts the routing layer was handed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "media/mf_remote/mf_remote_control.h"

namespace mfm_test {

// Keeps each log message as a formatted string under a mutex, so a test can check or drain what
// the manager logged from any thread; the level and flag arguments are ignored.
class KeptLogger final : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        // Formatting goes into a fixed stack buffer bounded by sizeof(text) and happens before the
        // lock, so the mutex covers only the push.
        zq_vsprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back(text);
    }
    // Swaps the kept lines out, returning everything logged since the last take and leaving the
    // logger empty; tests call it before an action so later checks see only that action's lines.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    // Needs an exact whole-line match and does not remove anything, so a line can be checked more
    // than once.
    bool has(const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (const std::string& l : m_lines)
            if (l == line)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline KeptLogger& logger()
{
    // Its address is handed to the manager at init, so it is never deleted.
    static KeptLogger* l = new KeptLogger();
    return *l;
}

// One captured control text; object is 0 for framework-level texts such as create, connect and
// load_font. operator== and operator<< let EXPECT_EQ compare vectors of these and print them on
// failure.
struct sent
{
    uint64_t framework;
    uint64_t object;
    std::string text;
    bool operator==(const sent& o) const { return framework == o.framework && object == o.object && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const sent& s)
{
    // Handles print in hex, then std::dec puts the stream back so a caller's later numbers are not
    // left in hex.
    return os << std::hex << s.framework << "/" << s.object << std::dec << " \"" << s.text << "\"";
}

inline std::mutex& sent_mutex()
{
    static std::mutex* m = new std::mutex();
    return *m;
}
inline std::vector<sent>& sent_texts()
{
    static auto* v = new std::vector<sent>();
    return *v;
}
// Installed with mf_remote_set_capture; the trailing data pointer and length are ignored, so
// sendControlMessageWithData records only its text. The text is copied by its explicit length and
// need not end in a null.
inline void capture(uint64_t framework, uint64_t object, const char* text, uint32_t length, const uint8_t*, uint32_t)
{
    std::lock_guard<std::mutex> g(sent_mutex());
    sent_texts().push_back({framework, object, std::string(text, length)});
}
inline std::vector<sent> take_sent()
{
    std::lock_guard<std::mutex> g(sent_mutex());
    std::vector<sent> out;
    out.swap(sent_texts());
    return out;
}

// Counts every allocation the manager and the runtime ask for.
class CountingAllocator final : public MemoryAllocator
{
public:
    // Forwards every call to inner, which must outlive this wrapper.
    explicit CountingAllocator(MemoryAllocator* inner) : m_inner(inner) {}
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        // Only allocations count and releases never decrement, so count() is a running total
        // rather than the number of live blocks; tests compare two readings.
        m_count.fetch_add(1);
        return m_inner->allocateDynamic(size, name);
    }
    void releaseDynamic(void* block) override { m_inner->releaseDynamic(block); }
    void* allocateStatic(uint32_t size, const char* name) override
    {
        m_count.fetch_add(1);
        return m_inner->allocateStatic(size, name);
    }
    uint32_t getAlignment() override { return m_inner->getAlignment(); }
    uint64_t count() const { return m_count.load(); }

private:
    MemoryAllocator* m_inner;
    std::atomic<uint64_t> m_count{0};
};

inline CountingAllocator* counting_allocator()
{
    // Runs once: the environment and allocator provider first, then the basic provider wrapped in
    // the counter, which is also handed to the multithreading setup so runtime allocations are
    // counted too.
    static CountingAllocator* a = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        auto* m = new CountingAllocator(MemoryAllocatorProviderBasic::Create(16));
        zq_environment_initialise_multithreading(m, true);
        return m;
    }();
    return a;
}

inline MemoryAllocator* allocator()
{
    return counting_allocator();
}

// Three entities and eight object slots.
inline void ensure_manager()
{
    static bool done = [] {
        // Calling allocator() here triggers the environment setup before
        // media_framework_manager_init runs.
        MediaFrameworkManagerParametersImplementation p = {3, 8, 2, 20, 1, 4, 16, allocator(), &logger()};
        media_framework_manager_init(&p);
        // Installed after init, so only texts sent from then on land in sent_texts().
        mf_remote_set_capture(capture);
        return true;
    }();
    (void)done;
}

inline void status(uint64_t framework, uint64_t object, mf_status_t type, const char* text)
{
    // Calls the manager's status callback directly on the calling thread, as a framework reporting
    // a status would.
    media_framework_manager_get_status_callback()(framework, object, type, text);
}

// The entity of a handle (test inspection only).
inline MediaFrameworkManagerEntity* entity_of(uint64_t framework)
{
    // Linear scan that skips free entries and returns the first live entity with that handle, or
    // nullptr when none has it.
    for (uint32_t i = 0; i < media_entity_array_size; i++)
        if (media_entity_array[i].m_state != MFM_ENTITY_FREE && media_entity_array[i].m_framework_handle == framework)
            return &media_entity_array[i];
    return nullptr;
}

// Records what act_on_changes tells the application.
struct recorder final : MediaFrameworkManagerChangeNotifier, MediaFrameworkManagerEntityUser
{
    // Returning this makes the recorder the entity's user; with accept false it returns nullptr
    // and refuses the entity.
    MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* e) override
    {
        events.push_back("available " + std::to_string(e->getFrameworkHandle()));
        last = e;
        return accept ? this : nullptr;
    }
    void mediaFrameworkEntity_noLongerAvailable() override { events.push_back("gone"); }
    void mediaFrameworkEntity_updated() override { events.push_back("updated"); }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    bool accept = true;
    MediaFrameworkManagerEntityInterface* last = nullptr;
    std::vector<std::string> events;
};

// The application's side for every test: entities keep their user for as long as they live.
inline recorder& user()
{
    // One recorder is shared by every test, so tests clear its events with take() after acting on
    // changes.
    static recorder* r = new recorder();
    return *r;
}

// Drains pending posts so a later wait sees only new ones.
inline void drain_semaphore()
{
    // Polls with a zero argument until no post is left.
    while (media_framework_manager_wait_for_changes(0)) {
    }
}

// Brings an entity back to free, whatever its state.
inline void release_framework(uint64_t framework)
{
    // A fatal status first, then act_on_changes, so the recorder is told the entity is gone before
    // it is released; the resulting events are dropped.
    recorder& r = user();
    status(framework, 0, MF_STATUS_FATAL, "gone");
    media_framework_manager_act_on_changes(&r);
    r.take();
    MediaFrameworkManagerEntity* e = entity_of(framework);
    // Only an entity that still exists is told it is no longer in use.
    if (e != nullptr)
        e->noLongerInUse();
    // If the entity is still not free, the death callback forces it back; draining afterwards
    // keeps this teardown's posts out of the next test's waits.
    if (entity_of(framework) != nullptr)
        media_framework_manager_get_death_callback()(framework);
    drain_semaphore();
}

} // namespace mfm_test
