/*
 * Covers the fifo cache's rule against a zero capacity, its eviction order and in-place writes.
 * Also checks is_ASN1_TIME_beforeCurrentTime with times set relative to the clock, a time in the
 * same second, and an unreadable time.
 */
#include "clients/backend/util/asn1_time.h"
#include "clients/backend/util/fifo_cache.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

using Client::Backend::Util::FifoCache;

TEST(FifoCache, ZeroCapacityIsRefused)
{
    try {
        FifoCache<std::string, int> cache(0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "maxSize must be greater than 0");
    }
}

// Capacity 2 holds A and B. Adding A again changes its value to 3 but keeps its first place.
// Adding C then evicts A rather than B, leaving B=2, C=4 and size 2.
TEST(FifoCache, UpdateKeepsPlaceSoOldestIsEvicted)
{
    FifoCache<std::string, int> cache(2);
    cache.add("A", 1);
    cache.add("B", 2);
    cache.add("A", 3);
    EXPECT_EQ(cache.at("A"), 3);
    EXPECT_TRUE(cache.contains("A")); // a read does not refresh either
    cache.add("C", 4);
    EXPECT_FALSE(cache.contains("A"));
    EXPECT_THROW(cache.at("A"), std::out_of_range);
    EXPECT_EQ(cache.at("B"), 2);
    EXPECT_EQ(cache.at("C"), 4);
    EXPECT_EQ(cache.size(), 2u);
}

// at returns a reference, so a write through it changes the stored value without adding an entry.
// With capacity 1, adding 8 evicts 7.
TEST(FifoCache, AtChangesValueInPlace)
{
    FifoCache<int, int> cache(1);
    cache.add(7, 1);
    cache.at(7) = 9;
    EXPECT_EQ(cache.at(7), 9);
    cache.add(8, 2);
    EXPECT_FALSE(cache.contains(7));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(Asn1Time, ComparesWithNow)
{
    // Far enough either side of now that a slow machine cannot cross it.
    const time_t now = time(nullptr);
    struct Case
    {
        long offset;
        bool before;
    } cases[] = {{-3600, true}, {-1, true}, {3600, false}, {86400 * 3, false}, {-86400 * 3, true}};
    for (const Case& c : cases) {
        ASN1_TIME* t = ASN1_TIME_set(nullptr, now + c.offset);
        auto result = Client::Backend::Util::is_ASN1_TIME_beforeCurrentTime(t);
        ASSERT_TRUE(result.has_value()) << c.offset;
        EXPECT_EQ(*result, c.before) << c.offset;
        ASN1_TIME_free(t);
    }
}

// A time equal to the current second must count as before. The result is checked only on an
// attempt where the clock did not move to the next second.
TEST(Asn1Time, EqualSecondCountsAsBefore)
{
    // Retry when the second ticks between setting and comparing.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t now = time(nullptr);
        ASN1_TIME* t = ASN1_TIME_set(nullptr, now);
        auto result = Client::Backend::Util::is_ASN1_TIME_beforeCurrentTime(t);
        ASN1_TIME_free(t);
        if (time(nullptr) != now)
            continue;
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(*result);
        return;
    }
}

// The time object holds text that is not a time, so the function returns no value rather than true
// or false.
TEST(Asn1Time, UnreadableTimeGivesNothing)
{
    ASN1_TIME* t = ASN1_TIME_new();
    ASN1_STRING_set(t, "notatime", 8);
    EXPECT_FALSE(Client::Backend::Util::is_ASN1_TIME_beforeCurrentTime(t).has_value());
    ASN1_TIME_free(t);
}
