#include "media/mf_remote/mf_pipe_services.h"

const char* mf_pipe_type = "shared_mem";

void mf_pipe_source_get_stats(uint64_t* bytes, uint32_t* sent, uint32_t* dropped, uint64_t* elapsed_us)
{
    *bytes = 0;
    *sent = 0;
    *dropped = 0;
    *elapsed_us = 0;
}

void mf_pipe_sink_get_stats(uint64_t* bytes, uint32_t* received, uint32_t* dropped, uint64_t* elapsed_us)
{
    *bytes = 0;
    *received = 0;
    *dropped = 0;
    *elapsed_us = 0;
}

void mf_pipe_source_global_init() {}

void mf_pipe_sink_global_init() {}
