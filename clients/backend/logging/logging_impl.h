// The back end's logging hub with its one syslog sink, and the /usr/bin/logger
// child that carries the process's own output to syslog.
#pragma once

#include <memory>

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

namespace Logging {

class LoggingImpl : public LoggingInterface
{
public:
    void start(std::shared_ptr<MemoryAllocator> allocator, bool printToConsole) override;
    void stop() override;
    std::shared_ptr<::LoggingInterface> createLogger(const char* name) override;
};

// Starts /usr/bin/logger reading a packet-mode pipe and points descriptors 1
// and 2 at that pipe. Returns the child's id, or -1 after a syslog message.
int startLoggerChild();

} // namespace Logging

std::unique_ptr<LoggingInterface> createLogging();

} // namespace Client::Backend
