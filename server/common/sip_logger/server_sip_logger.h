#pragma once
// A switch that turns SIP traffic tracing on for a limited time and off again by itself.
// Transports consult it next to the process-wide switch.

#include <cstdint>

class LoggingInterface;
class MemoryAllocator;

struct ServerSipLoggerParameters
{
    MemoryAllocator* allocator = nullptr;
    LoggingInterface* logger = nullptr;
    void* user = nullptr; // kept with the parameters, not read
};

class ServerSipLogger
{
public:
    // Null on failure (a warning names the missing resource on the parameters' logger).
    static ServerSipLogger* Create(const ServerSipLoggerParameters* parameters);
    // Stops the logger's thread and releases everything Create made.
    static void Destroy(ServerSipLogger* logger);

    virtual void sipLogger_enable(uint32_t duration_ms) = 0;
    virtual void sipLogger_disable() = 0;
    // When enabled and remaining_ms is not null, stores the time left (0 once passed).
    virtual bool sipLogger_isEnabled(uint32_t* remaining_ms) = 0;
    virtual void sipLogger_sendToLoggingInterface(bool send) = 0;

protected:
    virtual ~ServerSipLogger() = default;
};
