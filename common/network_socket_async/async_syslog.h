// The layer writes its few diagnostics straight to the system log.
#pragma once

namespace async_network {

void async_syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests observe the lines through this hook; null (the default) means syslog.
using AsyncSyslogHook = void (*)(int priority, const char* text);
extern AsyncSyslogHook g_async_syslog_hook;

} // namespace async_network
