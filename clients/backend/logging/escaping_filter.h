// The sink's filter for the back end: marked runs dropped as by the default
// filter, and control characters in the rest written as \xNN, so that text a
// browser or a token put into a message cannot start a line of its own.
#pragma once

#include "common/syslog_sink/syslog_sink.h"

namespace Client::Backend::Logging {

class EscapingFilter : public WendlockSyslog::EmptyFilter
{
public:
    void syslogMessageFilterPlainFn(TextBuffer<char>* line, const char* text, uint32_t length) override;
};

} // namespace Client::Backend::Logging
