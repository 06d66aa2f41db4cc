#pragma once
// Process-wide services of the pipe source and pipe sink object types: the
// pipe type text of "Register", the statistics since the previous read and
// the set-up run once before their call tables are registered. No pipe
// object moves data yet, so the statistics read zero.

#include <cstdint>

extern const char* mf_pipe_type;

void mf_pipe_source_get_stats(uint64_t* bytes, uint32_t* sent, uint32_t* dropped, uint64_t* elapsed_us);
void mf_pipe_sink_get_stats(uint64_t* bytes, uint32_t* received, uint32_t* dropped, uint64_t* elapsed_us);
void mf_pipe_source_global_init();
void mf_pipe_sink_global_init();
