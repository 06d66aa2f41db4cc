// The object link manager against recording stand-ins of the producer and
// consumer proxies: each row is a call sequence with the proxy calls and
// owner calls it must produce.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/media_framework_object_link_manager.h"
#include "common/media_framework_manager/tests/manager_fixture.h"

using namespace mfm_test;

namespace {

// Shared call log that both FakeObject and Owner append to, so one vector shows proxy calls and
// owner notifications interleaved in the order the manager made them; each row clears it before
// running and again after cleanup.
std::vector<std::string> g_calls;

// Records the calls the link manager makes on a producer.
class FakeObject final : public MediaFrameworkObject
{
public:
    // Every override here does nothing or returns zero or false, except sendControlMessage and the
    // connect and disconnect overloads that take a producer index. Those record "<name>
    // connect|disconnect <producer index> <consumer name> <consumer index>", and the two-argument
    // forms pass consumer index 0.
    explicit FakeObject(const char* name) : m_name(name) {}
    void Destroy() override {}
    uint64_t getHandle() override { return 0; }
    uint64_t getFrameworkHandle() override { return 0; }
    uint32_t getUtilization() override { return 0; }
    void getInfo(uint32_t*, uint32_t*, uint32_t*) override {}
    uint32_t getNumConnectedInputs() override { return 0; }
    uint32_t getNumConnectedOutputs() override { return 0; }
    void getType(char*, uint32_t) override {}
    void configureDetailedTracing(bool) override {}
    bool detailedTracingEnabled() override { return false; }
    bool configureAudioMixer(uint32_t) override { return false; }
    bool getMixerReport(MediaFrameworkManagerMixerReport*, uint32_t) override { return false; }
    bool configureComposeReport(uint32_t) override { return false; }
    void setSendFn(MediaFrameworkObjectSendFn, void*, uint64_t) override {}
    // Formats the message into a 1024-byte local buffer and records it as "<name> control <text>",
    // so the UID rows can check the exact output_pane text and where it falls relative to the
    // connects.
    void sendControlMessage(const char* format, ...) override
    {
        char text[1024];
        va_list a;
        va_start(a, format);
        zq_vsprintf(text, sizeof(text), format, a);
        va_end(a);
        g_calls.push_back(m_name + " control " + text);
    }
    void sendControlMessageWithData(const uint8_t*, uint32_t, const char*, ...) override {}
    void connect(MediaFrameworkObject*) override {}
    void connect(MediaFrameworkObject*, uint32_t) override {}
    void connect(uint32_t) {}
    void connect(uint32_t pi, MediaFrameworkObject* c) override { connect(pi, c, 0); }
    void connect(uint32_t pi, MediaFrameworkObject* c, uint32_t ci) override
    {
        // The static_cast only holds because every consumer the tests pass in is a FakeObject; the
        // consumer's name is what ties a recorded call to the sink that caused it.
        g_calls.push_back(m_name + " connect " + std::to_string(pi) + " " + static_cast<FakeObject*>(c)->m_name +
                          " " + std::to_string(ci));
    }
    void disconnect(MediaFrameworkObject*) override {}
    void disconnect(MediaFrameworkObject*, uint32_t) override {}
    void disconnect(uint32_t pi, MediaFrameworkObject* c) override { disconnect(pi, c, 0); }
    void disconnect(uint32_t pi, MediaFrameworkObject* c, uint32_t ci) override
    {
        g_calls.push_back(m_name + " disconnect " + std::to_string(pi) + " " + static_cast<FakeObject*>(c)->m_name +
                          " " + std::to_string(ci));
    }
    std::string m_name;
};

// Each owner notification is recorded as text; "made" and "broken" carry the count the manager
// reports for one batch of connections, not one line per sink.
class Owner final : public MediaFrameworkObjectLinkSourceOwner
{
public:
    void mediaFrameworkObjectLinkSourceOwner_connectionsMade(uint32_t n) override
    {
        g_calls.push_back("owner made " + std::to_string(n));
    }
    void mediaFrameworkObjectLinkSourceOwner_connectionsBroken(uint32_t n) override
    {
        g_calls.push_back("owner broken " + std::to_string(n));
    }
    void mediaFrameworkObjectLinkSourceOwner_largestAreaIncreased() override { g_calls.push_back("owner larger"); }
    void mediaFrameworkObjectLinkSourceOwner_usageSizesChanged() override { g_calls.push_back("owner sizes"); }
};

// A single manager serves every test in the process, built once on first use through the
// function-local static. Each row and test must therefore hand back its sources and sinks, or
// later ones start with a smaller pool.
MediaFrameworkObjectLinkManager* manager()
{
    static MediaFrameworkObjectLinkManager* m = [] {
        MediaFrameworkObjectLinkManagerParametersImplementation p = {allocator(), &logger(), 4, 8};
        return MediaFrameworkObjectLinkManager::Create(&p);
    }();
    return m;
}

using Src = MediaFrameworkObjectLinkSource;

// Sinks a row holds, released at its end.
std::vector<MediaFrameworkObjectLinkSink*> g_held;

// Allocates through the source and remembers the sink in g_held, so the row loop's cleanup can
// release whatever the row left allocated.
MediaFrameworkObjectLinkSink* sink(Src* s, MediaFrameworkObject* c, uint32_t ci)
{
    MediaFrameworkObjectLinkSink* k = s->mediaFrameworkObjectLinkSource_allocateSink(c, ci);
    g_held.push_back(k);
    return k;
}

MediaFrameworkObjectLinkSink* uid_sink(Src* s, uint32_t uid, Src::UidFilterType t, MediaFrameworkObject* c,
                                       uint32_t ci)
{
    MediaFrameworkObjectLinkSink* k = s->mediaFrameworkObjectLinkSource_allocateUidSink(uid, t, c, ci);
    g_held.push_back(k);
    return k;
}

// Releases the sink and drops it from g_held. A row that frees a sink mid-run must go through
// here, or cleanup would release it a second time.
void release(MediaFrameworkObjectLinkSink* k)
{
    k->mediaFrameworkObjectLinkSink_Release();
    std::erase(g_held, k);
}

// Each row gets a fresh source from the shared manager, runs its call sequence, and compares
// g_calls with its expected list before cleanup adds calls of its own.
TEST(LinkManager, CallSequencesGiveTheirProxyAndOwnerCalls)
{
    FakeObject A("A"), B("B"), c0("c0"), c1("c1"), c2("c2"), c3("c3");
    Owner owner;
    struct row
    {
        const char* name;
        std::function<void(Src*)> run;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {"inactive source: sinks numbered, nothing connected",
         [&](Src* s) {
             // With no producer configured the source is inactive, so allocating sinks yields no
             // proxy or owner calls at all.
             sink(s, &c0, 5);
             sink(s, &c1, 6);
         },
         {}},
        {"configure connects every sink in index order",
         [&](Src* s) {
             sink(s, &c0, 5);
             sink(s, &c1, 6);
             g_calls.clear();
             // The first configure connects c0 at index 0 and c1 at index 1, then reports one
             // "owner made 2". The second configure with the same producer is expected to add
             // nothing.
             s->mediaFrameworkObjectLinkSource_configure(&A);
             s->mediaFrameworkObjectLinkSource_configure(&A);
         },
         {"A connect 0 c0 5", "A connect 1 c1 6", "owner made 2"}},
        {"moving to another producer: all disconnects, then all connects",
         [&](Src* s) {
             // Configuring first makes the source active, so each sink connects as it is
             // allocated; the clear keeps only the switch to B. The switch then yields three
             // disconnects on A, one "owner broken 3", three connects on B and one "owner made 3".
             s->mediaFrameworkObjectLinkSource_configure(&A);
             for (FakeObject* c : {&c0, &c1, &c2})
                 sink(s, c, 0);
             g_calls.clear();
             s->mediaFrameworkObjectLinkSource_configure(&B);
         },
         {"A disconnect 0 c0 0", "A disconnect 1 c1 0", "A disconnect 2 c2 0", "owner broken 3", "B connect 0 c0 0",
          "B connect 1 c1 0", "B connect 2 c2 0", "owner made 3"}},
        {"a released index is the next one taken, in its place",
         [&](Src* s) {
             // c0, c1 and c2 take indices 0, 1 and 2. Releasing index 1 disconnects only c1, and
             // c3 then takes index 1. The final unconfigure therefore disconnects in index order
             // c0, c3, c2 and reports broken 3.
             s->mediaFrameworkObjectLinkSource_configure(&A);
             sink(s, &c0, 0);
             MediaFrameworkObjectLinkSink* one = sink(s, &c1, 0);
             sink(s, &c2, 0);
             g_calls.clear();
             release(one);
             sink(s, &c3, 0);
             s->mediaFrameworkObjectLinkSource_configure(nullptr);
         },
         {"A disconnect 1 c1 0", "owner broken 1", "A connect 1 c3 0", "owner made 1", "A disconnect 0 c0 0",
          "A disconnect 1 c3 0", "A disconnect 2 c2 0", "owner broken 3"}},
        {"UID filters: the output-pane text before the connect, removed after the disconnect",
         [&](Src* s) {
             s->mediaFrameworkObjectLinkSource_configure(&A);
             // Before each UID sink connects, the producer gets an output_pane message with the
             // sink's producer index and uid. Only the Content filter adds "content yes". On
             // release the disconnect comes first, then an output_pane message carrying just the
             // producer index, then the owner is told.
             MediaFrameworkObjectLinkSink* k = uid_sink(s, 77, Src::Content, &c0, 1);
             uid_sink(s, 78, Src::UidOnly, &c1, 2);
             release(k);
         },
         {"A control output_pane\nproducer_index 0\nuid 77\ncontent yes", "A connect 0 c0 1", "owner made 1",
          "A control output_pane\nproducer_index 1\nuid 78", "A connect 1 c1 2", "owner made 1",
          "A disconnect 0 c0 1", "A control output_pane\nproducer_index 0", "owner broken 1"}},
        {"usage sizes: larger areas announced, a shrink recomputed on refresh",
         [&](Src* s) {
             // The source is never configured, so only size notifications appear. 640x360 beats
             // the empty largest area, and 1280x720 beats that, so each gives "owner larger".
             // Repeating 1280x720 gives nothing. Shrinking it to 320x180 gives only "owner sizes",
             // and the refresh recomputes the largest as 640x360 (230400 against 57600).
             MediaFrameworkObjectLinkSink* small = sink(s, &c0, 0);
             MediaFrameworkObjectLinkSink* big = sink(s, &c1, 0);
             small->mediaFrameworkObjectLinkSink_configureSize(640, 360);
             big->mediaFrameworkObjectLinkSink_configureSize(1280, 720);
             big->mediaFrameworkObjectLinkSink_configureSize(1280, 720);
             big->mediaFrameworkObjectLinkSink_configureSize(320, 180);
             uint32_t w = 0, h = 0;
             s->mediaFrameworkObjectLinkSource_refreshLargestArea(&w, &h);
             g_calls.push_back("largest " + std::to_string(w) + "x" + std::to_string(h));
         },
         {"owner larger", "owner larger", "owner sizes", "largest 640x360"}},
    };
    for (const row& r : rows) {
        // Labels any failure in this iteration with the row's name.
        SCOPED_TRACE(r.name);
        Src* s = manager()->allocateSource(&owner);
        ASSERT_NE(s, nullptr);
        g_calls.clear();
        r.run(s);
        EXPECT_EQ(g_calls, r.calls);
        // Put everything back.
        s->mediaFrameworkObjectLinkSource_configure(nullptr);
        EXPECT_FALSE(s->mediaFrameworkObjectLinkSource_active());
        // A source that still has sinks allocated is expected to refuse release and return false.
        if (!g_held.empty())
            EXPECT_FALSE(s->mediaFrameworkObjectLinkSource_Release());
        // Sinks are released newest first, each through release() so g_held ends empty; only then
        // may the source release succeed.
        while (!g_held.empty())
            release(g_held.back());
        EXPECT_TRUE(s->mediaFrameworkObjectLinkSource_Release());
        g_calls.clear();
    }
}

// The source has no owner here, so no notifications are made while the pool is filled and drained.
TEST(LinkManager, IndicesFillTheLowestGapAndPoolsAreBounded)
{
    FakeObject c("c");
    Src* s = manager()->allocateSource(nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<MediaFrameworkObjectLinkSink*> sinks;
    uint32_t free_sinks = 0;
    // Only the free-sink count is requested; this test fills exactly that many sinks, so it does
    // not depend on the pool size given in manager().
    manager()->getStats(nullptr, nullptr, nullptr, &free_sinks);
    for (uint32_t i = 0; i < free_sinks; i++)
        sinks.push_back(s->mediaFrameworkObjectLinkSource_allocateSink(&c, i));
    // Once every free sink is taken, a further allocation returns null instead of growing the
    // pool.
    EXPECT_EQ(s->mediaFrameworkObjectLinkSource_allocateSink(&c, 99), nullptr);
    sinks[0]->mediaFrameworkObjectLinkSink_Release();
    // Releasing one sink and allocating again puts the pool back at full use before the checks
    // below.
    sinks[0] = s->mediaFrameworkObjectLinkSource_allocateSink(&c, 0);
    // Filter counts add to what the caller holds.
    Src::SinkTypeInfo info = {{1, 0, 0, 0, 0}};
    // count[0] starts at 1 and must still be 1 afterwards, so the sinks held here add nothing to
    // that slot.
    s->mediaFrameworkObjectLinkSource_getSinkFilterInfo(info, 5);
    EXPECT_EQ(info.count[0], 1u);
    // A released sink is free: its operations warn and do nothing.
    MediaFrameworkObjectLinkSink* gone = sinks.back();
    // The log is cleared after the first release so that only the complaints from using the freed
    // sink are checked.
    gone->mediaFrameworkObjectLinkSink_Release();
    logger().take();
    gone->mediaFrameworkObjectLinkSink_Release();
    // A freed sink has no source: getSource returns null, and both calls log a "when not in use"
    // warning instead of acting.
    EXPECT_EQ(gone->mediaFrameworkObjectLinkSink_getSource(), nullptr);
    EXPECT_EQ(logger().take(), (std::vector<std::string>{"mediaFrameworkObjectLinkSink_Release() when not in use",
                                                          "mediaFrameworkObjectLinkSink_getSource() when not in use"}));
    // The freed sink is dropped from the list so the final loop does not release it a third time.
    sinks.pop_back();
    // The remaining sinks still belong to the source, so its release must fail until they are
    // returned.
    EXPECT_FALSE(s->mediaFrameworkObjectLinkSource_Release());
    for (MediaFrameworkObjectLinkSink* k : sinks)
        k->mediaFrameworkObjectLinkSink_Release();
    EXPECT_TRUE(s->mediaFrameworkObjectLinkSource_Release());
}

} // namespace
