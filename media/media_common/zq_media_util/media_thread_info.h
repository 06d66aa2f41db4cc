#pragma once
// Per-thread record through which a media thread tells the media runtime
// which worker it is: its block-allocator lock stripe, its index for traces
// and whether it may refresh the media clock.

#include <cstdint>

struct media_thread_info_t
{
    int32_t lock_stripe;        // set by the thread's owner, read by the block allocator
    int32_t socket_index;       // from the framework's thread configuration
    int32_t thread_in_group;    // from the framework's thread configuration
    int32_t thread_index;       // -1 until the owner sets it
    bool no_clock_refresh;      // the media clock does not refresh on this thread
    media_thread_info_t* next;  // process-wide list of every record (they outlive their threads)
};

// The calling thread's record, or null when it never asked for one.
media_thread_info_t* media_thread_info_get();
// The calling thread's record, created zeroed (thread index -1) on first use; never freed.
media_thread_info_t* media_thread_info_create();
