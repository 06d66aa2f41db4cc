// The system's printf engine. Conversions: d i u x X p c s f, %G (const
// ZqGuid*), %I and %#I (const IpAddress*). Argument sizes are given in bits
// (%L8 .. %L64) or with z; the C length modifiers and e, g, o are not
// supported and end formatting. Every function returns the length of the
// complete formatted text, also when a bounded buffer held less.
#pragma once

#include <cstdarg>
#include <cstdint>

// Receives every piece of output in order; a piece may be empty. The result
// is ignored.
typedef bool (*zq_printf_sink)(void* user, const char* text, uint32_t length);

uint32_t zq_vprintf(zq_printf_sink sink, void* user, const char* format, va_list arguments);

// Bounded buffer: stores at most size - 1 characters and terminates when
// size > 0; a result not smaller than size shows truncation.
uint32_t zq_vsprintf(char* out, uint32_t size, const char* format, va_list arguments);
uint32_t zq_sprintf(char* out, uint32_t size, const char* format, ...);

// C library stream (a FILE*).
uint32_t zq_vfprintf(void* stream, const char* format, va_list arguments);
uint32_t zq_fprintf(void* stream, const char* format, ...);

// Standard output.
uint32_t zq_vaprintf(const char* format, va_list arguments);
uint32_t zq_printf(const char* format, ...);
