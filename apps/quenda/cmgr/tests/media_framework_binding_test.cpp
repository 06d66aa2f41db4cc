/*
 * Tests the binding between the call manager and media framework entities. MediaFramework::Create
 * adds a framework to the manager's list and allocator, setActive and the delivery pass decide
 * which frameworks count as active, and Release removes it again. A fake entity records which
 * object types are requested and returns no objects. The death test brings up the real
 * process-wide manager in a child process and runs delivery passes until one framework becomes
 * active.
 */
#include "apps/quenda/cmgr/media_framework_binding.h"

#include "apps/quenda/cmgr/tests/call_test_support.h"
#include "common/media_framework_manager/media_framework_object_link_manager.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace Quenda::Cmgr;
using namespace Quenda::Cmgr::Testing;

namespace {

// Records every requested object type and returns null. Object creation through it therefore
// always fails, while the order of requests stays visible.
class FakeEntity : public MediaFrameworkManagerEntityInterface
{
public:
    mf_handle_t getFrameworkHandle() override { return 0; }
    MediaFrameworkObject* createObject(const char* type, MediaFrameworkObjectOwner*, const char*) override
    {
        m_types.push_back(type);
        return nullptr;
    }
    bool loadFont(const char*, uint32_t) override { return false; }
    void getStats(uint32_t*, uint32_t*, uint32_t*) override {}
    void getObjectHandleValidationInfo(uint64_t*, uint64_t*) override {}
    bool getCharacteristics(MediaFrameworkManagerEntityCharacteristics*) override { return false; }
    bool getStatus(MediaFrameworkManagerEntityStatus*) override { return false; }
    uint64_t getBufferStats(MediaFrameworkManagerReportBufferStats*) override { return 0; }
    void checkPing(uint64_t) override {}
    void nowInUse() override {}
    void noLongerInUse() override {}
    uint64_t getIncommunicadoInterval() override { return 0; }
    uint64_t getPingResponseInterval(MediaFrameworkManagerEntityPingData*) override { return 0; }
    uint64_t getStartTime() override { return 0; }

    std::vector<std::string> m_types;
};

// Answers each entity the delivery pass reports with a new MediaFramework bound to the given call
// manager.
class Notifier : public MediaFrameworkManagerChangeNotifier
{
public:
    explicit Notifier(CallManagerServices* cmgr) : m_cmgr(cmgr) {}
    MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* entity) override
    {
        return MediaFramework::Create(m_cmgr, entity);
    }
    CallManagerServices* m_cmgr;
};

}  // namespace

TEST(MediaFrameworkBindingTest, ObjectsJoinTheListAndStayThroughTheirFrameworksEnd)
{
    FakeCmgr cmgr;
    FakeEntity entity;
    // Create and mediaFrameworkFirstAvailable are called with the app lock held;
    // mediaFrameworkCountActive is called without it.
    cmgr.lockApp();
    MediaFramework* framework = MediaFramework::Create(&cmgr, &entity);
    ASSERT_NE(nullptr, framework);
    EXPECT_EQ(1u, cmgr.m_frameworks.getLength());
    EXPECT_EQ(1, cmgr.m_allocator.live("MediaFramework"));
    // Not active until a delivery pass has ended.
    EXPECT_EQ(nullptr, mediaFrameworkFirstAvailable(&cmgr));
    framework->setActive();
    EXPECT_EQ(framework, mediaFrameworkFirstAvailable(&cmgr));
    cmgr.unlockApp();
    EXPECT_EQ(1u, mediaFrameworkCountActive(&cmgr));

    // Both creation calls fail because the fake returns null, but each type still reaches the
    // entity once, in order.
    EXPECT_EQ(nullptr, framework->createMediaFrameworkObject("sync_pipe", nullptr, "call 1:"));
    EXPECT_FALSE(framework->createUniqueMediaFrameworkObject("video_compose", nullptr, "call 1:"));
    EXPECT_EQ((std::vector<std::string>{"sync_pipe", "video_compose"}), entity.m_types);

    // With mediaTrace on, both callbacks are logged, and the framework still counts as active
    // afterwards.
    cmgr.m_parameters.mediaTrace = true;
    framework->mediaFrameworkEntity_noLongerAvailable();
    framework->mediaFrameworkEntity_updated();
    EXPECT_TRUE(cmgr.m_logger->contains("mediaFrameworkEntity_noLongerAvailable"));
    EXPECT_TRUE(cmgr.m_logger->contains("mediaFrameworkEntity_updated"));
    EXPECT_EQ(1u, mediaFrameworkCountActive(&cmgr));

    // Release, under the app lock, takes the framework out of the list and frees its allocation.
    cmgr.lockApp();
    framework->Release();
    cmgr.unlockApp();
    EXPECT_EQ(0u, cmgr.m_frameworks.getLength());
    EXPECT_EQ(0, cmgr.m_allocator.live("MediaFramework"));
}

// The real manager and framework, in a child process since both are process-wide:
// no framework counts before the first delivery pass, one after it.
TEST(MediaFrameworkBindingDeathTest, BringUpRegistersOneFrameworkThatBecomesActive)
{
    // The threadsafe style re-executes the test binary for the death test instead of forking the
    // current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each failing step in the child exits with its own code from 2 to 6, so the exit code names
    // the step; only 0 passes. The statics keep the manager and notifier alive beyond the
    // enclosing block.
    EXPECT_EXIT(
        {
            static FakeCmgr* cmgr = new FakeCmgr(MODE_DUMMY);
            MediaFrameworkObjectLinkManager* links =
                mediaFrameworkBringUp(runtimeAllocator(), runtimeAllocator(), cmgr->m_logger.get());
            if (links == nullptr)
                _exit(2);
            if (mediaFrameworkCountActive(cmgr) != 0)
                _exit(3);
            static Notifier notifier(cmgr);
            bool active = waitFor([&] {
                // Each poll waits for manager changes, then runs a delivery pass that hands any
                // new entity to the notifier.
                media_framework_manager_wait_for_changes(50);
                mediaFrameworkDeliveryPass(cmgr, &notifier);
                return mediaFrameworkCountActive(cmgr) == 1;
            });
            if (!active)
                _exit(4);
            cmgr->lockApp();
            MediaFramework* framework = mediaFrameworkFirstAvailable(cmgr);
            cmgr->unlockApp();
            if (framework == nullptr || framework->getEntity() == nullptr)
                _exit(5);
            UniqueMediaFrameworkObject pipe = framework->createUniqueMediaFrameworkObject("sync_pipe", nullptr, "t");
            if (!pipe)
                _exit(6);
            framework->sendGlobalControlMessage("trace\nenable 0");
            fflush(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
