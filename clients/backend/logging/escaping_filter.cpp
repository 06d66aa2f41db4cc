/*
 * Writes a message into the line buffer, copying printable runs unchanged and replacing each
 * control byte below 0x20, and DEL, with a four-character \xNN escape.
 */
#include "clients/backend/logging/escaping_filter.h"

namespace Client::Backend::Logging {

void EscapingFilter::syslogMessageFilterPlainFn(TextBuffer<char>* line, const char* text, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    uint32_t run = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f)
            continue;
        line->stringCopy(text + run, i - run);
        // Example: newline 0x0a gives digits[0] and digits[10], so the output is \x0a.
        const char escaped[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
        line->stringCopy(escaped, sizeof(escaped));
        run = i + 1;
    }
    line->stringCopy(text + run, length - run);
}

} // namespace Client::Backend::Logging
