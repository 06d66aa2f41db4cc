// The process-wide bound on held media: takes past it are refused whole,
// gives make room again, and many holders at once never pass it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "media/media_common/held_media_budget/held_media_budget.h"

namespace {

struct limit_scope
{
    explicit limit_scope(uint64_t bytes) { held_media_budget_set_limit(bytes); }
    ~limit_scope() { held_media_budget_set_limit(0); }
};

TEST(HeldMediaBudget, TakesUpToTheBoundAndGivesBack)
{
    limit_scope scope(1000);
    ASSERT_EQ(held_media_budget_in_use(), 0u);
    EXPECT_TRUE(held_media_budget_take(600));
    EXPECT_FALSE(held_media_budget_take(401)) << "a take past the bound is refused whole";
    EXPECT_EQ(held_media_budget_in_use(), 600u);
    EXPECT_TRUE(held_media_budget_take(400));
    EXPECT_FALSE(held_media_budget_take(1));
    held_media_budget_give(500);
    EXPECT_TRUE(held_media_budget_take(500));
    EXPECT_FALSE(held_media_budget_take(UINT64_MAX)) << "no wrap past the bound";
    held_media_budget_give(1000);
    EXPECT_EQ(held_media_budget_in_use(), 0u);
}

TEST(HeldMediaBudget, DefaultIsAShareOfTheMachinesMemory)
{
    const uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
    const uint64_t limit = held_media_budget_default_limit();
    EXPECT_GE(limit, uint64_t(256) << 20);
    EXPECT_LE(limit, std::max(memory / 8, uint64_t(256) << 20));
    EXPECT_EQ(held_media_budget_limit(), limit);
    held_media_budget_set_limit(5000);
    EXPECT_EQ(held_media_budget_limit(), 5000u);
    held_media_budget_set_limit(0);
    EXPECT_EQ(held_media_budget_limit(), limit);
}

// Holders on eight threads take and give at once: the most ever in use stays
// under the bound, and what they took is all given back. One holder alone
// wants more than the bound (17 entries of at least 1,000 bytes), so takes are
// refused even when a busy machine runs the threads one after another.
TEST(HeldMediaBudget, ManyHoldersStayWithinTheBound)
{
    limit_scope scope(16 * 1000);
    held_media_budget_reset_peak();
    std::vector<std::thread> holders;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; t++)
        holders.emplace_back([&, t] {
            std::vector<uint64_t> held;
            for (int i = 0; i < 20000; i++) {
                const uint64_t bytes = 1000 + uint64_t((i * 7 + t) % 13) * 100;
                if (held_media_budget_take(bytes))
                    held.push_back(bytes);
                else
                    refused++;
                if (held.size() > 16 || (!held.empty() && i % 5 == 0)) {
                    held_media_budget_give(held.back());
                    held.pop_back();
                }
            }
            for (uint64_t bytes : held)
                held_media_budget_give(bytes);
        });
    for (std::thread& h : holders)
        h.join();
    EXPECT_GT(refused.load(), 0) << "the holders wanted more than the bound";
    EXPECT_LE(held_media_budget_peak(), 16u * 1000);
    EXPECT_EQ(held_media_budget_in_use(), 0u);
}

} // namespace
