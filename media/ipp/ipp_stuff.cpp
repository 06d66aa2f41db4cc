/*
 * Stubs for an absent library: the flag stays false and the allocator stays null, so disable_ipp
 * passes its check while zq_ipp_malloc always fails its own.
 */
#include "media/ipp/ipp_stuff.h"

#include <cstdlib>

#include "common/zq_environment/zq_environment_assert.h"

#define IPP_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/ipp/ipp_stuff", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Never set: there is no library to initialise.
bool ipp_inited = false;
void* ipp_block_allocator = nullptr;

} // namespace

void ipp_init(media_environment_t*) {}

bool is_using_ipp()
{
    return false;
}

void disable_ipp()
{
    IPP_ASSERT(!ipp_inited);
}

void* zq_ipp_malloc(size_t, const char*)
{
    IPP_ASSERT(ipp_block_allocator!=0);
    return nullptr;
}

void* zq_ipp_calloc(size_t size, const char*)
{
    // A zero size still asks calloc for one byte, so a zero-size request also gets a block back.
    return calloc(1, size == 0 ? 1 : size);
}

void zq_ipp_free(void* block)
{
    free(block);
}

void zq_ipp_mem_check(void*) {}
