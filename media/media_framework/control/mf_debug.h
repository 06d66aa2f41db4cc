#pragma once
// The framework's debug console: command lines from the global message
// "debug" run through the process-wide media debug command registry; the
// printed answer goes back as trace statuses.

#include <cstdint>

#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/media_framework/engine/media_framework.h"

typedef media_debug_command_print_fn mf_print_callback_t;

// Runs one command line for a framework of this process; nothing otherwise.
void mf_debug(mf_handle_t framework, const char* line, mf_print_callback_t print);
void mf_debug_register_command(const char* name, media_debug_command_handler_fn handler, const char* help,
                               const char* extended_help, void* user_data);
// Registers the framework's commands (the registry keeps the first registration of a name).
void mf_debug_register_framework_commands();
