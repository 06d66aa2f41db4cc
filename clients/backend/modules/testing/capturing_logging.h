// For tests: a logging module over a real hub whose lines the test reads back.
#pragma once

#include <string>
#include <vector>

#include "clients/backend/modules/backend_modules.h"
#include "common/logging/logging_hub.h"
#include "common/memory_allocator/memory_allocator.h"

namespace Client::Backend::Testing {

// Gathers the text of every line the hub hands to its sink into lines, so a test can check what
// was logged.
class CapturingLogging : public Client::Backend::LoggingInterface
{
public:
    CapturingLogging()
    {
        m_allocator = MemoryAllocatorProviderBasic::Create(16);
        m_hub = ::LoggingHub::createShared(m_allocator, "test", false);
        // this is passed as the sink's user pointer, and the lambda casts it back to append the
        // text.
        m_hub->registerSink(this, [](void* user, LoggingSinkParametersImplementation* params) {
            static_cast<CapturingLogging*>(user)->lines.push_back(params->text);
        });
    }
    ~CapturingLogging() override
    {
        // The hub was created over this allocator, so it is dropped before the allocator is
        // destroyed.
        m_hub.reset();
        m_allocator->destroy();
    }
    // Start and stop do nothing; the hub lives from construction to destruction.
    void start(std::shared_ptr<MemoryAllocator>, bool) override {}
    void stop() override {}
    std::shared_ptr<::LoggingInterface> createLogger(const char* name) override
    {
        return m_hub->createLoggerSharedPtr(name);
    }
    // Counts the lines that contain text anywhere, each line at most once, e.g. two lines each
    // holding "Failed to find" give 2.
    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& line : lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines;

private:
    MemoryAllocatorProviderBasic* m_allocator;
    std::shared_ptr<::LoggingHub> m_hub;
};

} // namespace Client::Backend::Testing
