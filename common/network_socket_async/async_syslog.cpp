/*
 * Formats a diagnostic into 512 bytes, truncating longer text, and passes it to the test hook if
 * set, otherwise to syslog as plain text.
 */
#include "common/network_socket_async/async_syslog.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace async_network {

AsyncSyslogHook g_async_syslog_hook = nullptr;

void async_syslog(int priority, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (g_async_syslog_hook != nullptr)
        g_async_syslog_hook(priority, text);
    else
        syslog(priority, "%s", text);
}

} // namespace async_network
