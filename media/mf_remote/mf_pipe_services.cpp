#include "media/mf_remote/mf_pipe_services.h"

const char* mf_pipe_type = "shared_mem";

// Stand-ins until the pipe object libraries are linked, whose definitions
// take their place.
__attribute__((weak)) void mf_pipe_source_get_stats(uint64_t* bytes, uint32_t* sent, uint32_t* dropped, uint64_t* elapsed_us)
{
    *bytes = 0;
    *sent = 0;
    *dropped = 0;
    *elapsed_us = 0;
}

__attribute__((weak)) void mf_pipe_sink_get_stats(uint64_t* bytes, uint32_t* received, uint32_t* dropped, uint64_t* elapsed_us)
{
    *bytes = 0;
    *received = 0;
    *dropped = 0;
    *elapsed_us = 0;
}

__attribute__((weak)) void mf_pipe_source_global_init() {}

__attribute__((weak)) void mf_pipe_sink_global_init() {}
