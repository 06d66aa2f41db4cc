#pragma once

// quenda's entry: command line, runtime start-up, local address choice, the call
// manager, the configuration-watch and shutdown threads, the SIP listeners and the
// loop that waits for a media framework and then watches the locks.

#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"

#include <cstdint>
#include <optional>
#include <string>

struct InterfaceStatus;

namespace Quenda::Cmgr {
class Interface;
}

namespace Quenda::Entry {

// Test hook, null in the program: called once with the new call manager.
extern void (*call_manager_created_hook)(Cmgr::Interface* cmgr);

// Runs quenda with the mode preset before the command line is read. Returns the
// exit status of a failed start or a help-only run; otherwise the shutdown thread
// ends the process.
int quendaMain(int argc, char** argv, int32_t presetMode);

// True when candidate is to replace current (null current always loses).
bool ipAddressBetter(const InterfaceStatus* candidate, const InterfaceStatus* current, bool wantIpv6);

// The syslog line and priority for one log message ("$...$" parts removed).
std::string syslogLine(LOG_LEVEL level, const char* text);
int syslogPriority(LOG_LEVEL level, bool audit);
void syslogLoggingSinkFn(void* user, LoggingSinkParametersImplementation* params);

// The call limit in a configuration text: a decimal at the start (blanks and a sign
// allowed, anything after the digits ignored), 0 to 500; empty when invalid.
std::optional<int32_t> parseLimit(const std::string& text);
// The bound on held media in a configuration text: whole megabytes, 1 to
// MAX_HELD_MEDIA_MB, digits only; empty when invalid.
constexpr uint64_t MAX_HELD_MEDIA_MB = 1u << 20;
std::optional<uint64_t> parseHeldMediaMb(const std::string& text);
// Whether tracing is wanted for a trace-time text at the Unix time now; empty when
// the text does not start with a decimal number. deadline tells whether it has one.
std::optional<bool> traceWanted(const std::string& text, uint64_t now, bool* deadline);

}  // namespace Quenda::Entry

// The address chosen at start-up, IPv4 first (ICE learns it here).
bool serverMediaGetLocalAddress(IpAddress* out);
