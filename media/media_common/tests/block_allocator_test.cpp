// Media block allocator: size classes, superblocks, upkeep, memory caches and
// the fatal misuse checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/media_thread_info.h"

namespace {

// Counts superblock requests so that growth and release can be seen.
class CountingAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        (void)name;
        // live counts backing blocks not yet released; sizes keeps every request size in order, so
        // a test can work out how many blocks each superblock held.
        live++;
        sizes.push_back(size);
        return malloc(size);
    }
    void releaseDynamic(void* block) override
    {
        live--;
        free(block);
    }
    // Static requests go through the same counting path.
    void* allocateStatic(uint32_t size, const char* name) override { return allocateDynamic(size, name); }
    uint32_t getAlignment() override { return 16; }
    int live = 0;
    std::vector<uint32_t> sizes;
};

// Inverts the superblock size, taking 192 bytes once per superblock and, per block, its size plus
// the 64-byte header found in front of each block. Example: a four-block superblock of 10240-byte
// blocks is 192 + 4 × 10304 = 41408 bytes, which gives back 4.
uint32_t superblock_blocks(uint32_t size, uint32_t block_size)
{
    return (size - 192) / (block_size + 64);
}

// Resident pages from the second field of /proc/self/statm, times the page size; gives 0 if the
// file can't be read.
uint64_t resident_bytes()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

} // namespace

TEST(MediaBlockAllocator, SizeClassTable)
{
    struct Case
    {
        uint32_t request;
        uint32_t block;
    };
    // The expected classes step in quarters between powers of two: 33 becomes 40, 100 becomes 112,
    // 1025 becomes 1280 (1024 + 256), and 65537 becomes 81920 (65536 + 16384); a request that is
    // exactly a class size stays as it is.
    const Case cases[] = {{1, 32},    {32, 32},     {33, 40},     {40, 40},     {41, 48},      {57, 64},
                          {65, 80},   {100, 112},   {129, 160},   {1000, 1024}, {1025, 1280},  {1500, 1536},
                          {5000, 5120}, {10240, 10240}, {65537, 81920}, {1048576, 1048576}};
    // The third argument is how many blocks a superblock may take at once (1 to 32, as the death
    // test shows), the fourth the largest request, and the fifth the smallest block size.
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "classes", 4, 1048576, 32, false);
    for (const Case& c : cases) {
        void* p = media_block_alloc(b, c.request, nullptr);
        EXPECT_EQ(media_block_allocator_allocation_buffer_size(b, p), c.block) << c.request;
        // Filling the whole class size, not just the request, shows the full block is usable
        // without hitting the end marker on free.
        memset(p, 0x5a, c.block);
        media_block_free(b, p);
    }
    // Sizes 0 and 1 give the same index.
    EXPECT_EQ(media_block_size_index(0), uint32_t(-4));
    EXPECT_EQ(media_block_size_index(1), uint32_t(-4));
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 0u);
    media_block_allocator_destroy(b);
}

TEST(MediaBlockAllocator, AutomaticMinimumAndSmallMaximum)
{
    MemoryAllocator* a = zq_media_get_default_allocator();
    media_block_allocator_t* small = media_block_allocator_create(a, "small", 4, 56, 0, false);
    // A maximum of 56 is raised to 256, and a 256-byte request is then accepted.
    EXPECT_EQ(small->max_allocation_size, 256u);
    // With the minimum left at 0, it follows the maximum: 32 for 256, 64 for 4096 and 1024 for 2
    // MiB.
    EXPECT_EQ(small->min_block_size, 32u);
    void* p = media_block_alloc(small, 256, nullptr);
    EXPECT_EQ(media_block_allocator_allocation_buffer_size(small, p), 256u);
    media_block_free(small, p);
    media_block_allocator_t* mid = media_block_allocator_create(a, "mid", 4, 4096, 0, false);
    EXPECT_EQ(mid->min_block_size, 64u);
    void* q = media_block_alloc(mid, 1, nullptr);
    EXPECT_EQ(media_block_allocator_allocation_buffer_size(mid, q), 64u);
    media_block_free(mid, q);
    media_block_allocator_t* big = media_block_allocator_create(a, "big", 1, 2 * 1048576, 0, false);
    EXPECT_EQ(big->min_block_size, 1024u);
    // A null allocator and block give 0.
    EXPECT_EQ(media_block_allocator_allocation_buffer_size(nullptr, nullptr), 0u);
    media_block_allocator_destroy(small);
    media_block_allocator_destroy(mid);
    media_block_allocator_destroy(big);
}

TEST(MediaBlockAllocator, BlocksAreAlignedAndDistinct)
{
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "align", 8, 4096, 0, false);
    std::vector<void*> blocks;
    for (int i = 0; i < 20; i++) {
        void* p = media_block_alloc(b, 100, nullptr);
        // Every block is at least 8-byte aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 7, 0u);
        memset(p, i, 100);
        blocks.push_back(p);
    }
    // Each block still holds its own fill value, so no two blocks overlap.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(static_cast<uint8_t*>(blocks[i])[99], uint8_t(i));
    media_block_allocator_stats s;
    media_block_allocator_get_stats(b, &s);
    EXPECT_EQ(s.outstanding_blocks, 20u);
    // bytes_in_use counts the 100 bytes requested per block (2000 in all), not the 112-byte class
    // size.
    EXPECT_EQ(s.bytes_in_use, 2000u);
    // Three superblocks for twenty blocks, which fits eight blocks per superblock (20 / 8 rounded
    // up).
    EXPECT_EQ(s.live_superblocks, 3u);
    EXPECT_EQ(s.allocations, 20u);
    for (void* p : blocks)
        media_block_free(b, p);
    media_block_allocator_get_stats(b, &s);
    EXPECT_EQ(s.outstanding_blocks, 0u);
    EXPECT_EQ(s.bytes_in_use, 0u);
    EXPECT_EQ(s.frees, 20u);
    // The peak keeps its highest value after the frees.
    EXPECT_EQ(s.peak_bytes_in_use, 2000u);
    media_block_allocator_destroy(b);
}

TEST(MediaBlockAllocator, LargeClassesGrowOneBlockAtATime)
{
    CountingAllocator backing;
    media_block_allocator_t* b = media_block_allocator_create(&backing, "large", 4, 65536, 0, false);
    // Requests made while the allocator was being created are skipped, so only superblock requests
    // are counted.
    const size_t record_request = backing.sizes.size();
    std::vector<void*> blocks;
    for (int i = 0; i < 12; i++)
        blocks.push_back(media_block_alloc(b, 10000, nullptr));
    // Trace: request 1 makes a one-block superblock, request 2 a two-block one (3 blocks in all),
    // request 4 a four-block one (7), and requests 8 and 12 add one more each (11, then 15).
    std::vector<uint32_t> per_superblock;
    for (size_t i = record_request; i < backing.sizes.size(); i++)
        per_superblock.push_back(superblock_blocks(backing.sizes[i], 10240));
    // A new superblock holds min(4, requests so far) blocks: 1, 2, then 4 each.
    EXPECT_EQ(per_superblock, (std::vector<uint32_t>{1, 2, 4, 4, 4}));
    for (void* p : blocks)
        media_block_free(b, p);
    media_block_allocator_destroy(b);
    // Destroy returns every backing block.
    EXPECT_EQ(backing.live, 0);
}

TEST(MediaBlockAllocator, UpkeepReleasesIdleSuperblocksAfterFourSeconds)
{
    CountingAllocator backing;
    media_block_allocator_t* b = media_block_allocator_create(&backing, "idle", 4, 1024, 0, false);
    void* blocks[8];
    for (void*& p : blocks)
        p = media_block_alloc(b, 200, nullptr);
    // Three backing blocks: the two superblocks counted later in superblocks_created, and one more
    // allocation that stays after the release.
    EXPECT_EQ(backing.live, 3);
    media_block_free(b, blocks[0]);
    // Freeing blocks 4 to 7 empties the second superblock, while blocks 1 to 3 keep the first one
    // in use.
    for (int i = 4; i < 8; i++)
        media_block_free(b, blocks[i]);
    // The all-free superblock is young: a forced upkeep keeps it.
    media_block_allocator_periodic_stuff(b, true);
    EXPECT_EQ(backing.live, 3);
    // Pretend it became free more than 4 s ago.
    media_superblock* sb = static_cast<media_block_header*>(static_cast<void*>(static_cast<uint8_t*>(blocks[4]) - 64))->superblock;
    // Moving all_free_time back by 5/4 of the idle release time makes the superblock look idle for
    // longer than that time.
    sb->all_free_time -= 5 * b->idle_release_time / 4;
    // Not forced and within the 2 s upkeep interval: nothing happens.
    b->last_upkeep = zq_native_clock_value();
    media_block_allocator_periodic_stuff(b, false);
    EXPECT_EQ(backing.live, 3);
    // A forced upkeep releases the idle superblock, leaving one backing block fewer.
    media_block_allocator_periodic_stuff(b, true);
    EXPECT_EQ(backing.live, 2);
    media_block_allocator_stats s;
    media_block_allocator_get_stats(b, &s);
    EXPECT_EQ(s.live_superblocks, 1u);
    EXPECT_EQ(s.superblocks_created, 2u);
    // Blocks 1 to 3 are still out.
    EXPECT_EQ(s.outstanding_blocks, 3u);
    EXPECT_GT(s.average_bytes_held, 0u);
    for (int i = 1; i < 4; i++)
        media_block_free(b, blocks[i]);
    // The reset makes the peak equal to what is held now and starts the average again from 0.
    media_block_allocator_reset_stats(b);
    media_block_allocator_get_stats(b, &s);
    EXPECT_EQ(s.peak_bytes_held, s.bytes_held);
    EXPECT_EQ(s.average_bytes_held, 0u);
    media_block_allocator_destroy(b);
    EXPECT_EQ(backing.live, 0);
}

// Pictures queued while a reader fell behind: once the upkeep has released
// their superblocks the memory leaves the process, even after the C heap has
// had a large block back (which makes it keep blocks of that size) and with
// small blocks made in between still in use.
TEST(MediaBlockAllocator, ReleasedLargeSuperblocksLeaveTheProcess)
{
    free(malloc(16u << 20));
    media_block_allocator_t* b =
        media_block_allocator_create(zq_media_get_default_allocator(), "pictures", 4, 0x8000000, 0x8000, false);
    // 1,382,400 bytes per picture, so 64 pictures come to about 88 MB and the changes checked
    // below are far above noise.
    constexpr uint32_t kPicture = 1280 * 720 * 3 / 2;
    constexpr int kPictures = 64;
    std::vector<void*> pictures, neighbours;
    const uint64_t before = resident_bytes();
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kPictures; i++) {
            pictures.push_back(media_block_alloc(b, kPicture, nullptr));
            // Writing to every byte makes each page count as resident.
            memset(pictures.back(), i, kPicture);
            // A small heap block after each picture; it stays allocated until the end of the test.
            neighbours.push_back(malloc(64));
        }
        // Resident memory must have grown by more than half of what the pictures need.
        EXPECT_GT(resident_bytes(), before + uint64_t(kPictures) * kPicture / 2) << round;
        for (void* p : pictures)
            media_block_free(b, p);
        pictures.clear();
        // An idle release time of 0 lets the forced upkeep release every all-free superblock at
        // once.
        b->idle_release_time = 0;
        media_block_allocator_periodic_stuff(b, true);
        media_block_allocator_stats s;
        media_block_allocator_get_stats(b, &s);
        EXPECT_EQ(s.live_superblocks, 0u) << round;
        // A sanitizer's shadow of the mapped memory stays: less than a quarter.
        EXPECT_LT(resident_bytes(), before + uint64_t(kPictures) * kPicture / 4) << round;
    }
    for (void* p : neighbours)
        free(p);
    media_block_allocator_destroy(b);
}

TEST(MediaBlockAllocator, StripedAllocationFromManyThreads)
{
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "threads", 8, 16384, 0, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([b, t] {
            // Even threads set their own lock stripe and odd ones keep the default, so both paths
            // run at the same time.
            if (t % 2 == 0)
                media_thread_info_create()->lock_stripe = t;
            std::vector<void*> mine;
            for (int i = 0; i < 2000; i++) {
                // Sizes run from 32 to 4031 bytes and differ by thread and step, so many classes
                // are in use at once.
                const uint32_t size = uint32_t(32 + (i * 37 + t * 101) % 4000);
                void* p = media_block_alloc(b, size, nullptr);
                memset(p, t, size);
                mine.push_back(p);
                // Each thread keeps at most 16 blocks and frees the oldest first, so frees mix
                // with allocations of other sizes.
                if (mine.size() > 16) {
                    media_block_free(b, mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine)
                media_block_free(b, p);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 0u);
    media_block_allocator_destroy(b);
}

TEST(MediaMemoryCache, ReusesParkedBlocks)
{
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "cached", 8, 8192, 0, false);
    // The cache's own record is a block from b, and the blocks it hands out come from b as well.
    media_memory_cache_t* mc = media_memory_cache_create(b, b, 8, "test cache");
    void* p = media_memory_cache_alloc(mc, 1000);
    // One reference for the cache itself and one for each block handed out.
    EXPECT_EQ(mc->reference_count, 2);
    // Freeing a cache block with media_block_free parks it in a slot instead of releasing it, and
    // drops that block's reference.
    media_block_free(b, p);
    EXPECT_EQ(mc->reference_count, 1);
    EXPECT_EQ(mc->slots[0], p);
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 2u);  // the cache record and the parked block
    // Parked blocks are left out of the uncached count, so only the cache record is counted.
    EXPECT_EQ(media_block_allocator_get_outstanding_uncached_allocations(b), 1u);
    void* q = media_memory_cache_alloc(mc, 900);
    // A 900-byte request fits the parked 1000-byte block, so the same block comes back and counts
    // as a hit.
    EXPECT_EQ(q, p);
    EXPECT_EQ(mc->hits, 1);
    EXPECT_EQ(media_block_allocator_get_outstanding_uncached_allocations(b), 2u);
    // A parked block too small for a request stays parked; a fresh block is made.
    media_block_free(b, q);
    void* large = media_memory_cache_alloc(mc, 5000);
    EXPECT_NE(large, p);
    EXPECT_EQ(mc->slots[0], p);
    media_block_free(b, large);
    // Flush releases the parked blocks, leaving only the cache record.
    media_memory_cache_flush(mc);
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 1u);
    media_memory_cache_destroy(mc);
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 0u);
    media_block_allocator_destroy(b);
}

TEST(MediaMemoryCache, FullCacheEvictsTheRotationSlot)
{
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "evict", 8, 8192, 0, false);
    media_memory_cache_t* mc = media_memory_cache_create(b, b, 8, "evict cache");
    void* blocks[9];
    // Nine blocks are out at once, one more than there are slots.
    for (void*& p : blocks)
        p = media_memory_cache_alloc(mc, 100);
    for (int i = 0; i < 8; i++)
        media_block_free(b, blocks[i]);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(mc->slots[i], blocks[i]);
    // Ninth free: rotation counter 9, slot 9 AND 7 = 1 is evicted.
    media_block_free(b, blocks[8]);
    EXPECT_EQ(mc->slots[1], blocks[8]);
    // Block 1 went back to b; the nine outstanding are the record and the eight parked blocks.
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 9u);  // record + 8 parked
    media_memory_cache_destroy(mc);
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 0u);
    media_block_allocator_destroy(b);
}

TEST(MediaMemoryCache, DestroyWaitsForOutstandingBlocks)
{
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "late", 8, 8192, 0, false);
    media_memory_cache_t* mc = media_memory_cache_create(b, b, 8, "late cache");
    void* p = media_memory_cache_alloc(mc, 100);
    // Destroy with a block still out keeps the record alive, and reading reference_count
    // afterwards relies on that.
    media_memory_cache_destroy(mc);
    EXPECT_EQ(mc->reference_count, 1);  // still alive for the block
    media_block_free(b, p);
    // The last free releases the record too.
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(b), 0u);
    media_block_allocator_destroy(b);
}

TEST(MediaBlockAllocatorDeathTest, MisuseIsFatalWithItsMessage)
{
    media_block_allocator_t* b = media_block_allocator_create(zq_media_get_default_allocator(), "misuse", 4, 1024, 0, false);
    media_block_allocator_t* other = media_block_allocator_create(zq_media_get_default_allocator(), "other", 4, 1024, 0, false);
    void* p = media_block_alloc(b, 40, nullptr);
    // A valid block passes the check.
    media_block_check(b, p);
    EXPECT_EQ(media_block_check_numa(p), -1);
    // EXPECT_DEATH runs each body in a child process, so p stays allocated here and is freed
    // normally at the end; dup2 sends standard output into standard error, which EXPECT_DEATH
    // matches.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            media_block_free(b, p);
            media_block_free(b, p);
        },
        "media_block_free: bad media block marker ded2");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            media_block_free(other, p);
        },
        "media_block_free: media_block_free allocator mismatch [0-9A-F]+ [0-9A-F]+");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            static_cast<uint8_t*>(p)[64] = 0;  // one byte past the 64-byte block
            media_block_free(b, p);
        },
        "media_block_free: bad end media block marker");
    // Two frees racing past the marker check meet at the free mask.
    EXPECT_DEATH(
        {
            media_block_free(b, p);
            *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(p) - 64) = MEDIA_BLOCK_MARKER_ALLOCATED;
            media_block_free(b, p);
        },
        "\\(sb->free_mask & m->this_mask\\)==0");
    // One byte over the 1024-byte maximum.
    EXPECT_DEATH(media_block_alloc(b, 1025, nullptr), "num_bytes <= b->max_allocation_size");
    // Fatal once the default concurrency has already been set in this process.
    EXPECT_DEATH(media_block_allocator_set_concurrency(4, false), "default_concurrency_set==false");
    // 33 blocks at once is outside the range 1 to 32.
    EXPECT_DEATH(media_block_allocator_create(zq_media_get_default_allocator(), "bad", 33, 1024, 0, false),
                 "\\(num_at_once>=1\\)&&\\(num_at_once<=32\\)");
    media_memory_cache_t* mc = media_memory_cache_create(b, b, 8, "x");
    // 8 entries are accepted and 9 refused, so MMC_MAX_SIZE is 8.
    EXPECT_DEATH(media_memory_cache_create(b, b, 9, "x"), "num_entries<=MMC_MAX_SIZE");
    media_memory_cache_destroy(mc);
    media_block_free(b, p);
    media_block_allocator_destroy(b);
    media_block_allocator_destroy(other);
}
