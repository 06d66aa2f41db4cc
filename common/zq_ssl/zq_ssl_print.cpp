/*
 * Console output and name formatting used by the SSL code: printf-style lines, the reason for the
 * latest queued OpenSSL error, and certificate names written on one line.
 */
#include "common/text_utils/zq_printf.h"
#include "common/zq_ssl/zq_ssl_internal.h"
#include "common/zq_timer/zq_timer.h"

#include <openssl/err.h>

#include <cstdarg>

namespace Ssl
{
void printLine(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    zq_print_plain_console_line(text);
}

const char* lastErrorReason()
{
    // Peeks at the error without removing it, so the queue is unchanged.
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason != nullptr ? reason : "unknown error";
}

// The buffer must hold 256 bytes; a null name yields an empty string.
void oneLineName(X509_NAME* name, char* buffer)
{
    buffer[0] = '\0';
    if (name != nullptr)
        X509_NAME_oneline(name, buffer, 256);
}
} // namespace Ssl
