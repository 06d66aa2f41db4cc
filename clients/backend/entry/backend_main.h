// The start-up and stop sequence of lanthorne3.
#pragma once

namespace Client::Backend {

// Runs the gateway until SIGTERM or a failed start; the result is the exit
// status when it returns before the loop ran.
int backendMain();

void handleSigterm(int signal);
[[noreturn]] void stopAllServices();
[[noreturn]] void finishShutdown(int status);

} // namespace Client::Backend
