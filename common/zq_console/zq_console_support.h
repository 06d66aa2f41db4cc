#pragma once

#include "common/logging/logging_interface.h"

#include <cstdint>
#include <cstdio>

class TextWriter;

// Turns one logging hub message into one console line:
//   HHMMSS.mmm : LEVEL   : [AUDIT] text
// and writes it to a console, a stream or both.
namespace ZqConsoleSupport
{

constexpr uint32_t kLineSize = 512;

// Formats the line into `line` (kLineSize bytes, cut at 511 characters);
// returns the characters stored. Nothing (an empty line) for null parameters.
uint32_t formatLogLine(const LoggingSinkParametersImplementation* params, char (&line)[kLineSize]);

// Writes the line to the console (in one piece, without a line end) and to
// the stream (with a line feed), each when given.
void writeLogLine(const LoggingSinkParametersImplementation* params, TextWriter* console, FILE* file);

// Sink for a FILE* user pointer: one line per message, flushed at once.
void fileLoggingSinkFn(void* file, LoggingSinkParametersImplementation* params);

} // namespace ZqConsoleSupport
