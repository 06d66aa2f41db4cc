/*
 * Exercises the generic cache end to end. Blocks are made by a helper that stores an int and
 * counts destructor calls. They are added under a caller-chosen hash, looked up by hash plus key,
 * and released with generic_cache_destroy_block. The fixture installs a hand-moved microsecond
 * clock in SetUp, before any cache is created, and TearDown restores the default by passing null,
 * so ageing and least-recently-used choices do not depend on real time. Tests cover hits and
 * duplicates, set replacement, the byte budget, ageing sweeps, disabling, the sweep-step formula
 * and the asserts that stop the process on misuse.
 */
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/media_common/misc/generic_cache.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Shared by every test, so checks compare a value taken before an action with the value after it,
// never an absolute count.
std::atomic<int> g_destroyed{0};

void count_destroy(void*)
{
    g_destroyed++;
}

// The caller's int is handed over by address together with its size. The key length is narrowed to
// int. The new block starts with one reference held by the caller, as the count of 1 checked later
// shows.
generic_cache_block_t* block(const std::string& key, int value, int extra = 0)
{
    return generic_cache_create_block(key.data(), int(key.size()), &value, sizeof(value), count_destroy, extra);
}

int value_of(generic_cache_block_t* b)
{
    // memcpy reads the int without assuming the data pointer is aligned for int.
    int v;
    memcpy(&v, b->data, sizeof(v));
    return v;
}

std::string stats(generic_cache_t* c)
{
    // 512 bytes covers the one-line summary the tests search; the returned string ends at the
    // first NUL.
    char text[512];
    generic_cache_append_stats(c, text, sizeof(text));
    return text;
}

// A clock the test moves by hand.
std::atomic<uint64_t> g_now_us{1000000000};
uint64_t test_clock()
{
    return g_now_us.load();
}

class GenericCache : public testing::Test
{
protected:
    void SetUp() override { zq_set_microsecond_clock_fn(test_clock); }
    void TearDown() override { zq_set_microsecond_clock_fn(nullptr); }
    // The fake clock counts microseconds, so 1 ms moves it by 1000.
    void advance_ms(uint64_t ms) { g_now_us += ms * 1000; }
};

TEST_F(GenericCache, HitsCollisionsAndDuplicates)
{
    // Slot log 2 and way log 2 (the ranges the death test names), a 1 MB byte budget, a 300000 ms
    // age limit and no registration with the environment.
    generic_cache_t* c = generic_cache_create("test", 2, 2, 1 << 20, 300000, false);
    generic_cache_block_t* a = block("alpha", 1);
    generic_cache_block_t* b = block("beta", 2);
    // Comes to 96 bytes; the 1-byte keys in the budget test give the same 96 each (192 for two).
    EXPECT_EQ(generic_cache_block_size(a), 16u + 16 + 64);
    generic_cache_add(c, a, 77);
    generic_cache_add(c, b, 77);   // same hash, different key: both live
    // The cache took its own reference, so the caller's and the cache's make two.
    EXPECT_EQ(a->reference_count, 2);
    generic_cache_block_t* found = generic_cache_lookup(c, 77, "beta", 4);
    ASSERT_EQ(found, b);
    EXPECT_EQ(value_of(found), 2);
    // A lookup hands back a referenced block, which the caller must drop.
    generic_cache_destroy_block(found);
    EXPECT_EQ(generic_cache_lookup(c, 77, "gamma", 5), nullptr);
    // Both the hash and the key must match.
    EXPECT_EQ(generic_cache_lookup(c, 78, "alpha", 5), nullptr);
    found = generic_cache_lookup(c, 77, "alpha", 5);
    ASSERT_EQ(found, a);
    generic_cache_destroy_block(found);
    // Adding a key already cached leaves the cached block and takes no reference.
    generic_cache_block_t* again = block("alpha", 9);
    generic_cache_add(c, again, 77);
    EXPECT_EQ(again->reference_count, 1);
    found = generic_cache_lookup(c, 77, "alpha", 5);
    EXPECT_EQ(value_of(found), 1);
    generic_cache_destroy_block(found);
    generic_cache_destroy_block(again);
    const std::string s = stats(c);
    // Five lookups so far: beta, alpha and alpha again hit, while gamma and hash 78 miss, giving
    // 3/5 = 60%. The next call already shows 0/0, so appending stats resets the hit counters.
    EXPECT_NE(s.find("cache 'test': 60.00% (3/5) hits, 2/0.00MB cached, 2/0.00MB max, 0 stale deleted,"), std::string::npos) << s;
    EXPECT_NE(stats(c).find("0.00% (0/0) hits"), std::string::npos);
    generic_cache_destroy_block(a);
    generic_cache_destroy_block(b);
    // a and b are now held only by the cache, so the flush destroys both.
    const int before = g_destroyed;
    generic_cache_flush(c);
    EXPECT_EQ(g_destroyed, before + 2);
    EXPECT_NE(stats(c).find("0/0.00MB cached"), std::string::npos);
    generic_cache_destroy(c);
}

TEST_F(GenericCache, FullSetReplacesTheLeastRecentlyUsed)
{
    // Slot log 0 with way log 4 makes one set of 16 ways, which the loop fills exactly.
    generic_cache_t* c = generic_cache_create("lru", 0, 4, 1 << 20, 300000, false);
    for (int i = 0; i < 16; i++) {
        generic_cache_block_t* b = block("k" + std::to_string(i), i);
        generic_cache_add(c, b, uint32_t(i) << 4);
        generic_cache_destroy_block(b);
        // Spacing the adds 10 ms apart gives every entry a distinct time.
        advance_ms(10);
    }
    // Touch all but key 5, then add a 17th.
    for (int i = 0; i < 16; i++) {
        if (i == 5)
            continue;
        const std::string k = "k" + std::to_string(i);
        generic_cache_block_t* f = generic_cache_lookup(c, uint32_t(i) << 4, k.data(), int(k.size()));
        ASSERT_NE(f, nullptr) << i;
        generic_cache_destroy_block(f);
    }
    advance_ms(10);
    generic_cache_block_t* b = block("new", 99);
    // The set is full, so the new block must replace an entry; k5 is the only one not touched
    // since it was added.
    generic_cache_add(c, b, 0x999);
    generic_cache_destroy_block(b);
    EXPECT_EQ(generic_cache_lookup(c, 5 << 4, "k5", 2), nullptr);
    generic_cache_block_t* f = generic_cache_lookup(c, 0x999, "new", 3);
    ASSERT_NE(f, nullptr);
    generic_cache_destroy_block(f);
    generic_cache_flush(c);
    generic_cache_destroy(c);
}

TEST_F(GenericCache, BudgetAgeingAndDisable)
{
    // Two sets of one way each, budget of one block: every lookup over the
    // budget evicts from the next set in rotation.
    generic_cache_t* c = generic_cache_create("budget", 1, 0, 100, 1000, false);
    generic_cache_block_t* a = block("a", 1);
    generic_cache_block_t* b = block("b", 2);
    generic_cache_add(c, a, 0);
    generic_cache_add(c, b, 1);
    // Two 96-byte blocks, well over the 100-byte budget.
    EXPECT_EQ(c->bytes_allocated, 192u);
    // A lookup that misses still evicts while the cache is over budget.
    generic_cache_lookup(c, 9, "x", 1);
    EXPECT_EQ(c->used, 1u);
    generic_cache_lookup(c, 9, "x", 1);   // within budget now: no eviction
    EXPECT_EQ(c->used, 1u);

    // Ageing: entries older than the age limit go in periodic sweeps.
    generic_cache_flush(c);
    generic_cache_add(c, a, 0);
    generic_cache_add(c, b, 1);
    generic_cache_periodic_tasks(c, 60000);   // first call only records the time
    EXPECT_EQ(c->used, 2u);
    advance_ms(999);
    // 999 ms is still inside the 1000 ms age limit given at creation.
    generic_cache_periodic_tasks(c, 1);
    EXPECT_EQ(c->used, 2u);
    advance_ms(2);
    // 1001 ms after the adds, both entries are past the limit and this sweep removes them.
    generic_cache_periodic_tasks(c, 1);
    EXPECT_EQ(c->used, 0u);

    // Disabled: lookups find nothing and count nothing, adds are ignored.
    generic_cache_add(c, a, 0);
    generic_cache_enable(c, false);
    // Clears the hit counters so the check below sees only lookups made while disabled.
    stats(c);
    EXPECT_EQ(generic_cache_lookup(c, 0, "a", 1), nullptr);
    generic_cache_add(c, b, 1);
    // Only a, added before disabling, is cached; b's add was ignored.
    EXPECT_EQ(c->used, 1u);
    EXPECT_NE(stats(c).find("(0/0) hits"), std::string::npos);
    generic_cache_enable(c, true);
    generic_cache_block_t* f = generic_cache_lookup(c, 0, "a", 1);
    // Entries survive disabling and are found again once the cache is re-enabled.
    EXPECT_EQ(f, a);
    generic_cache_destroy_block(f);
    generic_cache_destroy_block(a);
    generic_cache_destroy_block(b);
    generic_cache_destroy(c);   // drops the last entry itself
}

TEST(GenericCacheSweep, StepsPerPeriod)
{
    // The expectations fit ceil(a*b/c) held between 1 and 1024: 5*16384/60000 ≈ 1.37 gives 2,
    // 10000*16384/60000 ≈ 2731 is capped at 1024, 0 is raised to 1, and 60000*16/60000 is 16.
    EXPECT_EQ(generic_cache_sweep_steps(5, 16384, 60000), 2u);       // ceil(1.37)
    EXPECT_EQ(generic_cache_sweep_steps(10000, 16384, 60000), 1024u);
    EXPECT_EQ(generic_cache_sweep_steps(0, 16384, 60000), 1u);
    EXPECT_EQ(generic_cache_sweep_steps(60000, 16, 60000), 16u);
}

TEST(GenericCacheDeathTest, Misuse)
{
    // Each expectation names assert text that must appear in the crash output. They cover slot or
    // way logs out of range, a zero key length, a null destroy function, and destroying a cache
    // created as registered with the environment.
    EXPECT_DEATH(generic_cache_create("x", 11, 0, 1, 1, false), "slots_log>=0 && slots_log<=10");
    EXPECT_DEATH(generic_cache_create("x", 0, 5, 1, 1, false), "ways_log>=0 && ways_log<=4");
    EXPECT_DEATH(generic_cache_create_block("k", 0, "d", 1, count_destroy, 0), "key_length>0");
    EXPECT_DEATH(generic_cache_create_block("k", 1, "d", 1, nullptr, 0), "destroy");
    EXPECT_DEATH(
        {
            generic_cache_t* c = generic_cache_create("reg", 0, 0, 1, 1, true);
            generic_cache_destroy(c);
        },
        "registered_with_environment");
}

} // namespace
