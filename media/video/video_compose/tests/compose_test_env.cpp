/*
 * Turns each trace call into a stored line that has() can search for a substring.
 */
#include "media/video/video_compose/tests/compose_test_env.h"

#include <cstdarg>
#include <cstdio>

namespace {
void collect(void* context1, void*, const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    static_cast<TraceLog*>(context1)->lines.emplace_back(line);
}
} // namespace

// The first context is this log, which collect casts back to reach its lines.
TraceLog::TraceLog() : stuff{this, nullptr, nullptr, collect} {}

bool TraceLog::has(const std::string& part) const
{
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}
