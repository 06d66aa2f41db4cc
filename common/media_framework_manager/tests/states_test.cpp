// Compose states and mixer slot states: slot indices across generations,
// resolution of stale indices, reports dropped on release, and what a proxy
// borrows and gives back.
#include <gtest/gtest.h>

#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/tests/manager_fixture.h"

using namespace mfm_test;

namespace {

// Records the underruns value of each report the manager delivers, so a test can count deliveries
// and check what each one carried.
struct InputOwner final : MediaFrameworkMixerInputOwner
{
    void mixerSlotReportUpdate(const MediaFrameworkManagerMixerReport* r) override { reports.push_back(r->underruns); }
    std::vector<uint32_t> reports;
};

TEST(MixerSlotStates, IndicesCarryTheGenerationAndStaleOnesDoNotResolve)
{
    ensure_manager();  // 4 slot states, offset 16
    uint32_t total = 0, free_count = 0;
    media_framework_manager_get_mixer_slot_state_info(&total, &free_count);
    ASSERT_EQ(total, 4u);
    ASSERT_EQ(free_count, 4u);
    MediaFrameworkMixerSlotState* s = media_framework_manager_allocate_mixer_slot_state();
    // Earlier tests in the same process may have used the states already:
    // the slot and its generation are whatever the first index says.
    const int first = s->mediaFrameworkMixerSlotState_getSlotIndex();
    ASSERT_GE(first, 16);
    // An index is 16 + slot + generation * 16384; for example, index 16402 gives slot (16402 - 16)
    // % 16384 = 2 and generation 16386 / 16384 = 1.
    const int slot = (first - 16) % 16384;
    const int generation = (first - 16) / 16384;
    ASSERT_LT(slot, 4);
    // Generations run 0 to 3 and wrap, as the expectations below show, so any earlier use still
    // leaves one of four.
    ASSERT_LT(generation, 4);
    EXPECT_EQ(media_framework_manager_resolve_mixer_slot_state_index(first),
              static_cast<MediaFrameworkMixerSlotStateImplementation*>(s));
    // Allocates until the same state comes back, giving the others back after.
    auto reallocate = [&] {
        // Releasing first makes s free, so the loop must meet it again; the states it passes over
        // stay held so they cannot come back, then go back at the end so all four are free again.
        s->mediaFrameworkMixerSlotState_Release();
        std::vector<MediaFrameworkMixerSlotState*> others;
        MediaFrameworkMixerSlotState* x;
        while ((x = media_framework_manager_allocate_mixer_slot_state()) != s) {
            // With only four states, a null here means the pool ran dry without returning s.
            ASSERT_NE(x, nullptr);
            others.push_back(x);
        }
        for (MediaFrameworkMixerSlotState* o : others)
            o->mediaFrameworkMixerSlotState_Release();
    };
    reallocate();
    // Each reallocation adds one generation modulo 4; for example, slot 2 at generation 3 comes
    // back as 16 + 2 + 0 * 16384 = 18.
    EXPECT_EQ(s->mediaFrameworkMixerSlotState_getSlotIndex(), 16 + slot + ((generation + 1) % 4) * 16384);
    // The old index still names the slot, but its generation no longer matches, so it resolves to
    // nothing.
    EXPECT_EQ(media_framework_manager_resolve_mixer_slot_state_index(first), nullptr);
    EXPECT_EQ(media_framework_manager_resolve_mixer_slot_state_index(15), nullptr);
    // Index 20 would be slot 4, past the four states.
    EXPECT_EQ(media_framework_manager_resolve_mixer_slot_state_index(16 + 4), nullptr);
    // Three more allocations go once round the generations, through the wrap to 0.
    for (int k = 2; k <= 4; ++k) {
        reallocate();
        EXPECT_EQ(s->mediaFrameworkMixerSlotState_getSlotIndex(), 16 + slot + ((generation + k) % 4) * 16384);
    }
    s->mediaFrameworkMixerSlotState_Release();
    // Passing nullptr for the total asks only for the free count.
    media_framework_manager_get_mixer_slot_state_info(nullptr, &free_count);
    EXPECT_EQ(free_count, 4u);
}

TEST(MixerSlotStates, PendingReportsReachTheOwnerUnlessReleasedFirst)
{
    ensure_manager();
    InputOwner owner;
    auto* s = static_cast<MediaFrameworkMixerSlotStateImplementation*>(media_framework_manager_allocate_mixer_slot_state());
    // An active input gives delivered reports an owner to reach.
    s->mediaFrameworkMixerSlotState_activateInput(&owner);
    // Queues a report by hand: the values, the pending flag and the link on the manager's pending
    // list, as the framework side would.
    s->m_report.underruns = 5;
    s->m_report_pending = true;
    s->m_pending_link.addToEnd(media_framework_manager_mixer_slot_state_pending_list);
    // Acting on changes hands the report to the owner and clears the flag.
    media_framework_manager_act_on_changes(&user());
    EXPECT_EQ(owner.reports, std::vector<uint32_t>{5});
    EXPECT_FALSE(s->m_report_pending);

    s->m_report_pending = true;
    s->m_pending_link.addToEnd(media_framework_manager_mixer_slot_state_pending_list);
    // A queued report counts as one pending operation and as a pending audio mixer update.
    EXPECT_EQ(media_framework_manager_get_pending_operation_count(), 1u);
    EXPECT_TRUE(media_framework_manager_any_pending_audio_mixer_updates());
    // Releasing before the manager acts drops the report: the owner keeps its single earlier
    // report, and nothing stays pending.
    s->mediaFrameworkMixerSlotState_Release();
    media_framework_manager_act_on_changes(&user());
    EXPECT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(media_framework_manager_get_pending_operation_count(), 0u);
    EXPECT_FALSE(media_framework_manager_any_pending_audio_mixer_updates());
}

TEST(ComposeStates, AProxyBorrowsOneAndGivesItBack)
{
    ensure_manager();  // 2 compose states of 20 cells
    // Registers a framework that allows 4 objects, so the three proxies below fit while only two
    // compose states exist.
    status(0xBEEF0600, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 4\n");
    MediaFrameworkManagerEntity* e = entity_of(0xBEEF0600);
    MediaFrameworkObject* a = e->createObject("video_compose", nullptr, nullptr);
    MediaFrameworkObject* b = e->createObject("video_compose", nullptr, nullptr);
    MediaFrameworkObject* c = e->createObject("video_compose", nullptr, nullptr);
    // The borrowed state's report points at the state's own 20 cells.
    EXPECT_TRUE(a->configureComposeReport(0));
    auto* ai = static_cast<MediaFrameworkObjectImplementation*>(a);
    ASSERT_NE(ai->m_compose_state, nullptr);
    EXPECT_EQ(ai->m_compose_state->m_report->cell_count, 20u);
    EXPECT_EQ(ai->m_compose_state->m_report->cells, ai->m_compose_state->m_cells);
    logger().take();
    // A second attempt on the same proxy is refused and logged.
    EXPECT_FALSE(a->configureComposeReport(0));
    EXPECT_EQ(logger().take(), std::vector<std::string>{"multiple MediaFrameworkObject::configureComposeReport() attempts"});
    EXPECT_TRUE(b->configureComposeReport(0));
    // When both states are lent out, the refusal writes no log line.
    EXPECT_FALSE(c->configureComposeReport(0));
    EXPECT_TRUE(logger().take().empty());
    a->Destroy();
    // Destroying a gives its state back, so c can now borrow it.
    EXPECT_TRUE(c->configureComposeReport(0));

    // Mixer arrays: set once; a second call changes nothing.
    EXPECT_TRUE(b->configureAudioMixer(4));
    EXPECT_FALSE(b->configureAudioMixer(8));
    MediaFrameworkManagerMixerReport r;
    // The array stays at the first size, 4, so index 3 reads and index 4 is refused.
    EXPECT_TRUE(b->getMixerReport(&r, 3));
    EXPECT_FALSE(b->getMixerReport(&r, 4));
    b->Destroy();
    c->Destroy();
    // Releases the framework before the next test.
    release_framework(0xBEEF0600);
    take_sent();
}

} // namespace
