#pragma once
// Crash handler: installed once, it turns SIGSEGV, SIGILL, SIGABRT and SIGTTOU
// into a dump (debug-out rings, media log history, backtrace) written to a
// file in the working directory and partly to standard output, then ends the
// process with the signal number as its exit status. SIGINT ends it without a dump.

#include <cstdint>

void enable_crash_handler();
void enable_crash_handler(const char* path); // the path is not used
void crash_handler_set_debug_callback(void (*callback)(void*), void* argument);
// A dump now, without ending the process (at most one dump per process).
void crash_handler_dump(const char* message);
void crash_handler_enable_media_debug();
bool crash_handler_media_debug_enabled();
// The dump directory: the working directory, so the empty string.
void get_dump_path(char* buffer, int size);
// "orveldump_YYYYMMDD_HHMMSS" in UTC, then the suffix.
void get_file_name(char* buffer, int size, const char* suffix);
// No effect on this platform.
void crash_handler_set_path(const char* path, const char* name);
void crash_handler_create_dump();
void zq_exit_messagebox(const char* text, uint32_t value, const char* caption);

void zq_debugout_sig_handler(int signal);
