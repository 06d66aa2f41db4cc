#pragma once
// Hooks where an accelerated-primitives library would plug in. None is
// present: the library is never initialised and every hook answers that it
// is not available.

#include <cstddef>

struct media_environment;
typedef media_environment media_environment_t;

// Called once by framework start-up; does nothing.
void ipp_init(media_environment_t* env);
bool is_using_ipp();
// Must be called before any initialisation (which never happens here).
void disable_ipp();

// The library's block allocator does not exist: allocation through it is fatal.
void* zq_ipp_malloc(size_t size, const char* tag);
// Zeroed block and its release; without the block allocator these fall back
// to the process heap so a stray caller still gets a usable block.
void* zq_ipp_calloc(size_t size, const char* tag);
void zq_ipp_free(void* block);
void zq_ipp_mem_check(void* block);
