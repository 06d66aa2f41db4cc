/*
 * Builds and merges regions of interest and decides, for each 16x16 macroblock, whether it counts
 * as inside one. An invalid region means no restriction: merging with it yields the other region,
 * and every macroblock tests as inside it.
 */
#include "media/video/videoutils/roi.h"

#include <algorithm>

#include "common/zq_environment/zq_environment_assert.h"

void roi_init(region_of_interest_t* r)
{
    *r = region_of_interest_t{};
}

void roi_union(const region_of_interest_t* src_a, const region_of_interest_t* src_b, region_of_interest_t* out)
{
    ZQ_FATAL_ASSERT(src_a!=0);
    // Copying both inputs first lets out be the same object as either source.
    const region_of_interest_t a = *src_a;
    const region_of_interest_t b = *src_b;
    if (!a.valid) {
        *out = b;
        return;
    }
    if (!b.valid) {
        *out = a;
        return;
    }
    // Include and exclude regions cannot be merged; the result is marked invalid, which means the
    // whole picture, and its other fields are not written.
    if ((a.include != 0) != (b.include != 0)) {
        out->valid = 0;
        return;
    }
    out->valid = 1;
    out->include = a.include != 0 ? 1 : 0;
    if (a.include) {
        // Bounding box of both included rectangles.
        out->left = std::min(a.left, b.left);
        out->top = std::min(a.top, b.top);
        out->right = std::max(a.right, b.right);
        out->bottom = std::max(a.bottom, b.bottom);
    } else {
        // Only what both exclude stays excluded.
        out->left = std::max(a.left, b.left);
        // If the excluded rectangles do not overlap, left ends at or past right, so no macroblock
        // is inside and nothing is excluded.
        out->top = std::max(a.top, b.top);
        out->right = std::min(a.right, b.right);
        out->bottom = std::min(a.bottom, b.bottom);
    }
}

bool roi_macroblock_in_region(const region_of_interest_t* r, int x, int y)
{
    if (!r->valid)
        return true;
    if (r->include)
        return x + 15 >= r->left && x < r->right && y + 15 >= r->top && y < r->bottom;
    const bool inside = x >= r->left && x + 15 < r->right && y >= r->top && y + 15 < r->bottom;
    return !inside;
}
