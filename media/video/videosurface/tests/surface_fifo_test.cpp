/*
 * Tests surface_fifo_basic through reference counts. Each test starts with three fresh 16x16
 * surfaces, and teardown requires each to be back at one strong reference, so any reference the
 * queue keeps or loses fails the test. The cases cover dropping the oldest, refusing when full,
 * null adds and the fatal asserts on bad arguments.
 */
#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/videosurface/surface_fifo_basic.h"

namespace {

class SurfaceFifo : public testing::Test
{
protected:
    void SetUp() override
    {
        for (videosurface_t*& s : surf)
            s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
    }
    void TearDown() override
    {
        for (videosurface_t*& s : surf) {
            EXPECT_EQ(s->strong_reference_count, 1);
            videosurface_destroy(s);
        }
    }
    media_block_allocator* alloc = zq_media_get_default_block_allocator();
    videosurface_t* surf[3] = {};
};

TEST_F(SurfaceFifo, DropOldestKeepsTheNewest)
{
    // With capacity 2, the free places go 1, then 0, and the third add drops surf[0] to stay at 0.
    surface_fifo_basic_t* f = surface_fifo_basic_create(alloc, 2, true);
    bool dropped = true;
    EXPECT_EQ(surface_fifo_basic_add_surface(f, surf[0], &dropped), 1);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(surface_fifo_basic_add_surface(f, surf[1], &dropped), 0);
    EXPECT_EQ(surface_fifo_basic_add_surface(f, surf[2], &dropped), 0);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(surf[0]->strong_reference_count, 1);   // the queue's reference was released
    EXPECT_EQ(surface_fifo_basic_get_fullness(f), 2);
    // The oldest surface left is surf[1], and it carries the queue's reference, which the caller
    // must release.
    videosurface_t* a = surface_fifo_basic_get_surface(f);
    EXPECT_EQ(a, surf[1]);
    EXPECT_EQ(a->strong_reference_count, 2);   // passed to the caller
    videosurface_destroy(a);
    EXPECT_EQ(surface_fifo_basic_get_surface(f), surf[2]);
    // Releases the queue's reference that came out with surf[2]; the fixture still owns its own.
    videosurface_destroy(surf[2]);
    EXPECT_EQ(surface_fifo_basic_get_surface(f), nullptr);
    EXPECT_EQ(surface_fifo_basic_get_fullness(f), 0);
    surface_fifo_basic_destroy(f);
}

TEST_F(SurfaceFifo, FullQueueRefusesWithoutDropOldest)
{
    surface_fifo_basic_t* f = surface_fifo_basic_create(alloc, 2, false);
    surface_fifo_basic_add_surface(f, surf[0], nullptr);
    surface_fifo_basic_add_surface(f, surf[1], nullptr);
    bool dropped = false;
    EXPECT_EQ(surface_fifo_basic_add_surface(f, surf[2], &dropped), 0);
    EXPECT_TRUE(dropped);
    // A refused surface gets no extra reference.
    EXPECT_EQ(surf[2]->strong_reference_count, 1);
    // A null surface adds nothing and reports the free places.
    videosurface_t* first = surface_fifo_basic_get_surface(f);
    EXPECT_EQ(first, surf[0]);
    videosurface_destroy(first);
    // One surface was taken out of a capacity-2 queue, so one place is free.
    EXPECT_EQ(surface_fifo_basic_add_surface(f, nullptr, &dropped), 1);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(surface_fifo_basic_get_fullness(f), 1);
    // Destroy gives back what is still held.
    surface_fifo_basic_destroy(f);
}

TEST_F(SurfaceFifo, MisuseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each pattern is a regular expression matched against the failing assertion's message.
    EXPECT_DEATH(surface_fifo_basic_create(alloc, 0, true), "max_surf>0 && max_surf<=SURFACE_FIFO_BASIC_MAX_SIZE");
    EXPECT_DEATH(surface_fifo_basic_create(alloc, 9, true), "max_surf>0 && max_surf<=SURFACE_FIFO_BASIC_MAX_SIZE");
    EXPECT_DEATH(surface_fifo_basic_create(nullptr, 2, true), "block_allocator!=0");
    EXPECT_DEATH(surface_fifo_basic_get_fullness(nullptr), "`f'");
}

} // namespace
