// Entities through the framework's callbacks and act_on_changes: when a
// framework is announced, refused, lost, treated as down and back, and what
// happens to statuses and data for stale object handles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/media_framework_manager/tests/manager_fixture.h"

using namespace mfm_test;

namespace {

// MaxObjects is not zero, so this registration makes the framework available once a user accepts
// it.
const char* const kRegister = "Register\nNumberOfThreads 2\nMaxObjects 4\nCpuThreads 8\n";

TEST(ManagerEntity, AFrameworkIsAnnouncedOnceWithItsRegistration)
{
    ensure_manager();
    drain_semaphore();
    recorder& r = user();
    r.take();
    r.accept = true;
    status(0xBEEF0100, 0, MF_STATUS_FRAMEWORK, kRegister);
    // The status alone signals the manager, so a wait with zero timeout already reports a change.
    EXPECT_TRUE(media_framework_manager_wait_for_changes(0));
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"available " + std::to_string(0xBEEF0100), "updated"}));
    // A second pass with nothing new gives no events, so the framework is announced only once.
    media_framework_manager_act_on_changes(&r);
    EXPECT_TRUE(r.take().empty());
    MediaFrameworkManagerEntityCharacteristics c;
    r.last->getCharacteristics(&c);
    EXPECT_EQ(c.cpu_threads, 8u);
    // A further Register changes values; the user hears of it.
    status(0xBEEF0100, 0, MF_STATUS_FRAMEWORK, "Register\nMaxBlobs 9\n");
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take(), std::vector<std::string>{"updated"});
    // Lost, told, released.
    status(0xBEEF0100, 0, MF_STATUS_FATAL, "dead");
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take(), std::vector<std::string>{"gone"});
    EXPECT_EQ(entity_of(0xBEEF0100)->m_state, uint32_t(MFM_ENTITY_GONE));
    // A gone entity is removed once the user says it is no longer in use.
    entity_of(0xBEEF0100)->noLongerInUse();
    EXPECT_EQ(entity_of(0xBEEF0100), nullptr);
}

TEST(ManagerEntity, WithoutObjectsAFrameworkWaitsAndIsAnnouncedWhenItGivesSome)
{
    ensure_manager();
    drain_semaphore();
    recorder& r = user();
    r.take();
    r.accept = true;
    status(0xBEEF0101, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 0\n");
    media_framework_manager_act_on_changes(&r);
    // With no objects the framework stays registered and the user hears nothing.
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(entity_of(0xBEEF0101)->m_state, uint32_t(MFM_ENTITY_REGISTERED));
    // Draining first proves that the second Register itself wakes the manager.
    drain_semaphore();
    // The later Register that gives objects wakes the manager thread.
    status(0xBEEF0101, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 5\n");
    EXPECT_TRUE(media_framework_manager_wait_for_changes(0));
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"available " + std::to_string(0xBEEF0101), "updated"}));
    release_framework(0xBEEF0101);
}

TEST(ManagerEntity, RefusedTreatedAsDownAndBack)
{
    ensure_manager();
    recorder& r = user();
    r.take();
    r.accept = true;
    r.accept = false;
    // With the user refusing, the entity is refused, and a fatal status then removes it at once,
    // without any noLongerInUse.
    status(0xBEEF0102, 0, MF_STATUS_FRAMEWORK, kRegister);
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(entity_of(0xBEEF0102)->m_state, uint32_t(MFM_ENTITY_REFUSED));
    status(0xBEEF0102, 0, MF_STATUS_FATAL, "x");
    EXPECT_EQ(entity_of(0xBEEF0102), nullptr);

    r.accept = true;
    r.take();
    status(0xBEEF0103, 0, MF_STATUS_FRAMEWORK, kRegister);
    media_framework_manager_act_on_changes(&r);
    r.take();
    EXPECT_TRUE(media_framework_manager_simulate_change(0xBEEF0103, true));
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take(), std::vector<std::string>{"gone"});
    MediaFrameworkMfInfo info[3];
    // Exactly one entry is expected, so earlier tests must have released their frameworks.
    ASSERT_EQ(media_framework_manager_get_mf_info(info, 3), 1u);
    EXPECT_TRUE(info[0].down);
    entity_of(0xBEEF0103)->noLongerInUse();
    EXPECT_EQ(entity_of(0xBEEF0103)->m_state, uint32_t(MFM_ENTITY_DORMANT));
    // Simulating recovery makes the dormant entity available again; an unknown handle is rejected
    // with false.
    EXPECT_TRUE(media_framework_manager_simulate_change(0xBEEF0103, false));
    r.take();
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take()[0], "available " + std::to_string(0xBEEF0103));
    EXPECT_FALSE(media_framework_manager_simulate_change(0xBEEF0999, true));
    release_framework(0xBEEF0103);
}

TEST(ManagerEntity, AFullTableRefusesANewFrameworkAndDiscardsItsStatuses)
{
    ensure_manager();
    for (uint64_t h : {0xBEEF0201ull, 0xBEEF0202ull, 0xBEEF0203ull})
        status(h, 0, MF_STATUS_FRAMEWORK, kRegister);
    logger().take();
    // With the table full, the fourth framework is refused and logged, and its later status is
    // discarded with a log line instead of creating an entity.
    status(0xBEEF0204, 0, MF_STATUS_FRAMEWORK, kRegister);
    status(0xBEEF0204, 0, MF_STATUS_INFO, "Report\nThrottleLevel 1\n");
    const std::vector<std::string> lines = logger().take();
    EXPECT_EQ(lines, (std::vector<std::string>{"unable to handle new media entity beef0204",
                                                "status message 2 from unknown media module BEEF0204 discarded"}));
    for (uint64_t h : {0xBEEF0201ull, 0xBEEF0202ull, 0xBEEF0203ull})
        release_framework(h);
}

TEST(ManagerEntity, KeepAliveRefreshesContactOnlyWhenExact)
{
    ensure_manager();
    status(0xBEEF0300, 0, MF_STATUS_FRAMEWORK, kRegister);
    MediaFrameworkManagerEntity* e = entity_of(0xBEEF0300);
    // Both fields are cleared and the clock is moved on, so a refreshed contact time shows up as
    // nonzero; a KeepAlive must not mark the entity updated.
    e->m_last_contact_time = 0;
    e->m_updated = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    status(0xBEEF0300, 0, MF_STATUS_FRAMEWORK, "KeepAlive\n");
    EXPECT_GT(e->m_last_contact_time, 0u);
    EXPECT_FALSE(e->m_updated);
    release_framework(0xBEEF0300);
}

} // namespace
