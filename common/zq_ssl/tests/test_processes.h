// Running the openssl command-line tool and loopback peers from tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq_ssl_test
{
// Runs a program to its end; its standard output and error go to *output
// when given. Returns the exit status, -1 when it could not run.
int runCommand(const std::vector<std::string>& arguments, std::string* output = nullptr,
               const std::string& input = std::string());
// Starts a program in the background, output to log_file; returns its pid.
pid_t startProcess(const std::vector<std::string>& arguments, const std::string& log_file);
// Ends a process started by startProcess.
void stopProcess(pid_t pid);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();
// Waits until something accepts on 127.0.0.1:port; false after the time-out.
bool waitForListener(uint16_t port, int timeout_ms = 20000);
// Waits until the file holds the text; false after the time-out.
bool waitForText(const std::string& path, const std::string& text, int timeout_ms = 20000);
// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
} // namespace zq_ssl_test
