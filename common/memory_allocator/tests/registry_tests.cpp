/*
 * Tests the process-wide registry of memory allocator providers. Providers join it when created
 * and leave it when destroyed, and enumerateAll visits them in creation order, skipping any
 * without statistics. setTare copies each provider's current counts into its tare, and
 * writeDebugAll prints every provider. The registry is emptied at exit and is set up by the first
 * provider even without initialise. The fixture tests measure the registry's size first and
 * compare later snapshots against it, so providers made elsewhere in the process do not upset
 * their indices.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/memory_allocator/tests/allocator_test_support.h"

namespace {

// A provider with the interface's defaults: no statistics, so enumeration skips it.
class SilentProvider : public MemoryAllocatorProvider {
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 1; }
};

// One enumeration callback's arguments, with the statistics copied by value so the vector still
// holds them after enumerateAll returns.
struct Seen {
    std::string name;
    MemoryAllocatorProviderStats current;
    MemoryAllocatorProviderStats tare;
};

// Callback for enumerateAll: user is the vector that enumerate passes, and each visited provider
// appends one entry, so vector order is visit order.
void collect(void* user, const char* name, const MemoryAllocatorProviderStats* current,
             const MemoryAllocatorProviderStats* tare)
{
    static_cast<std::vector<Seen>*>(user)->push_back(Seen{name, *current, *tare});
}

// A fresh snapshot on each call; tests compare the sizes and orders of two snapshots taken around
// creations and destructions.
std::vector<Seen> enumerate()
{
    std::vector<Seen> seen;
    MemoryAllocatorProvider::enumerateAll(collect, &seen);
    return seen;
}

// Providers made for the life of a process stay reachable, as start-up keeps them.
MemoryAllocatorProvider* g_kept_for_life[2];

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style re-runs the test binary for each death test, so the child does not
        // inherit the parent's registry as a fork would.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Every fixture test starts with the registry set up, unlike
        // RegistryWithoutInitialiseTest, which relies on the first provider to do it.
        MemoryAllocatorProvider::initialise();
        MemoryAllocatorProvider::initialise();  // a second call changes nothing
    }
};

TEST_F(RegistryTest, EnumerationInCreationOrderSkipsProvidersWithoutStats)
{
    const size_t before = enumerate().size();
    MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
    auto* silent = new SilentProvider();
    MemoryAllocatorProviderAdvanced* first = MemoryAllocatorProviderAdvanced::Create(basic, "first");
    MemoryAllocatorProviderAdvanced* second = MemoryAllocatorProviderAdvanced::Create(basic, "second");
    std::vector<Seen> seen = enumerate();
    // Four providers were made but three are listed: silent has no statistics and is skipped; the
    // rest follow creation order basic, first, second.
    ASSERT_EQ(seen.size(), before + 3);
    EXPECT_EQ(seen[before].name, "basic");
    EXPECT_EQ(seen[before + 1].name, "first");
    EXPECT_EQ(seen[before + 2].name, "second");
    EXPECT_EQ(seen[before].current.dynamic_count, 2u);  // the two Advanced objects

    // Destroyed providers leave the registry.
    first->destroy();
    delete silent;
    // silent was never listed, so only first's removal shows: before + 2, with second moved up to
    // before + 1 in unchanged order.
    seen = enumerate();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before + 1].name, "second");
    second->destroy();
    basic->destroy();
    // Back to the starting size once all are destroyed, so nothing is left in the registry.
    EXPECT_EQ(enumerate().size(), before);
}

TEST_F(RegistryTest, SetTareCopiesCurrentIntoTareOfEveryProvider)
{
    MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
    MemoryAllocatorProviderAdvanced* advanced = MemoryAllocatorProviderAdvanced::Create(basic, "tared");
    void* a = advanced->allocateDynamic(64, "a");
    advanced->releaseDynamic(advanced->allocateDynamic(8, "b"));
    // At this point advanced has made "a" (64) and "b" (8) and released "b", so the tare should
    // read 2 allocations, 72 bytes and 8 bytes released; "later" comes after and counts only in
    // current.
    MemoryAllocatorProvider::setTare();
    void* later = advanced->allocateDynamic(5, "later");
    for (const Seen& s : enumerate()) {
        SCOPED_TRACE(s.name);
        if (s.name == "tared") {
            EXPECT_EQ(s.tare.dynamic_count, 2u);
            EXPECT_EQ(s.tare.dynamic_bytes, 72u);
            EXPECT_EQ(s.tare.release_bytes, 8u);
            EXPECT_TRUE(s.tare.release_bytes_kept);
            EXPECT_EQ(s.current.dynamic_count, 3u);
        } else if (s.name == "basic") {
            // basic's count includes the Advanced object itself: 1 + "a" + "b" = 3 at tare, and 4
            // with "later"; it keeps a byte total for allocations but not for releases.
            EXPECT_EQ(s.tare.dynamic_count, 3u);
            EXPECT_TRUE(s.tare.dynamic_bytes_kept);
            EXPECT_FALSE(s.tare.release_bytes_kept);
            EXPECT_EQ(s.current.dynamic_count, 4u);
        }
    }
    advanced->releaseDynamic(a);
    advanced->releaseDynamic(later);
    // advanced is destroyed before basic, which it was created from.
    advanced->destroy();
    basic->destroy();
}

TEST_F(RegistryTest, WriteDebugAllPrintsEveryProvider)
{
    MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
    MemoryAllocatorProviderAdvanced* advanced = MemoryAllocatorProviderAdvanced::Create(basic, "timer system");
    testing::internal::CaptureStdout();
    MemoryAllocatorProvider::writeDebugAll();
    const std::string all = testing::internal::GetCapturedStdout();
    // find is used because other providers' text also appears; "1 / 0" means basic holds only the
    // Advanced object created here.
    EXPECT_NE(all.find("Basic memory allocator:\n  num allocations / releases = 1 / 0\n"), std::string::npos);
    EXPECT_NE(all.find("\"timer system\" memory allocator:\n"), std::string::npos);
    testing::internal::CaptureStdout();
    // Called directly with a null user; rfind at position 0 checks that the output starts with
    // this provider's header.
    MemoryAllocatorProvider::write_debug_enumerate_fn(nullptr, advanced);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("\"timer system\" memory allocator:\n", 0), 0u);
    advanced->destroy();
    basic->destroy();
}

// The providers are kept in a global and never destroyed, so the exit path itself must unlink them
// for the child to exit with code 0.
TEST_F(RegistryTest, ProvidersStillRegisteredAtExitAreUnlinked)
{
    // The registry list must be empty when it is torn down at exit, or its
    // destructor aborts.
    EXPECT_EXIT(
        {
            MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
            g_kept_for_life[0] = basic;
            g_kept_for_life[1] = MemoryAllocatorProviderAdvanced::Create(basic, "kept for life");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RegistryWithoutInitialiseTest, FirstProviderSetsUpTheRegistry)
{
    // Runs in a fresh child process, where nothing has set up the registry.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if Create succeeded and the snapshot lists exactly basic, so nothing
    // else was registered and the registry was usable without initialise.
    EXPECT_EXIT(
        {
            MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
            g_kept_for_life[0] = basic;
            std::vector<Seen> seen = enumerate();
            exit(basic != nullptr && seen.size() == 1 && seen[0].name == "basic" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
