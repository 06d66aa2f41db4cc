#pragma once
// Media debug commands: any module registers a named command with a handler
// and two help texts; a command line is split into words and handed to the
// handler its first word names. "help" and "help <command>" are answered
// here. Output goes only through the print function the caller of each line
// supplies, so the same commands serve whatever channel the host offers.
//
// The table stores the callers' pointers: names and help texts must live as
// long as the process. Help texts are handed to the print function as its
// format, so a percent sign is written "%%".

#include <cstdint>

#define MEDIA_DEBUG_COMMAND_MAX_COMMANDS 64
#define MEDIA_DEBUG_COMMAND_MAX_TOKENS 64
#define MEDIA_DEBUG_COMMAND_HELP_SIZE 8192

typedef void (*media_debug_command_print_fn)(unsigned long context, const char* format, ...);
typedef bool (*media_debug_command_handler_fn)(unsigned long context, media_debug_command_print_fn print, int argc,
                                               const char** argv, void* user_data);

// The name under which the host offers this console (usage lines of the help).
extern const char* media_debug_command_string;

// A name already in the table is ignored (the first registration stays). The
// table holds 64 commands; a further distinct name is refused with a log line.
void media_debug_command_register_command(const char* name, media_debug_command_handler_fn handler, const char* help,
                                          const char* extended_help, void* user_data);
void media_debug_command(unsigned long context, const char* text, media_debug_command_print_fn print);

// Splits text into at most 64 words, each its own allocation (zq_calloc);
// returns the word count. Free the words with media_debug_command_free_tokens.
int media_debug_command_tokenise_command(const char* text, char** argv);
void media_debug_command_free_tokens(int argc, char** argv);
