// The pipe manager with hosts registered by the test: the control texts it
// sends for cross-host connections (captured where the remote layer
// delivers them), its counters and its report.
#include <string>
#include <tuple>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "media/media_framework/control/mf_pipe_manager.h"
#include "media/media_framework/control/tests/mf_control_test_support.h"
#include "media/mf_remote/mf_remote_control.h"

using namespace mf_control_test;

namespace {

// Drives a pipe manager built fresh for each test, with hosts 1, 2 and 3 registered, and checks
// the exact control texts it sends. capture stores each text as host, object and body in g_sent
// under g_sent_mutex, and take_sent swaps the list out, so each check sees only the texts sent
// since the last take. SetUp installs capture and empties the list; TearDown removes it,
// deregisters the hosts and expects every shadow count back at zero. two_host feeds connect and
// disconnect texts between two hosts, route feeds a message for one object, and stats reads the
// counters.
typedef std::tuple<uint64_t, uint64_t, std::string> sent_text;
std::mutex g_sent_mutex;
std::vector<sent_text> g_sent;

// Called by the remote layer in place of delivery. Only the text is kept; the trailing binary
// pointer and length are ignored, so no expectation here can cover them.
void capture(uint64_t host, uint64_t object, const char* text, uint32_t length, const uint8_t*, uint32_t)
{
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    g_sent.emplace_back(host, object, std::string(text, length));
}

// Swapping with an empty vector returns everything captured so far and leaves g_sent empty in one
// locked step, so a text captured during the call lands in the next take.
std::vector<sent_text> take_sent()
{
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    std::vector<sent_text> out;
    out.swap(g_sent);
    return out;
}

// Pipe objects get handles from this range, so the first pipe pair is P0 and the next distinct
// pair is P1; a test that uses other ids would break every expected text.
const std::string P0 = "9223372036854775808";  // the first pipe id, 0x8000000000000000
const std::string P1 = "9223372036854775809";

// Builds the same line-per-field text the manager emits, with a trailing newline, so expected and
// captured strings can be compared whole.
std::string cx(bool connect, const std::string& producer, unsigned producer_index, const std::string& consumer,
               unsigned consumer_index)
{
    return std::string(connect ? "connect" : "disconnect") + "\nproducer_handle " + producer + "\nproducer_index " +
           std::to_string(producer_index) + "\nconsumer_handle " + consumer + "\nconsumer_index " +
           std::to_string(consumer_index) + "\n";
}

class PipeManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        instance();
        m_allocator = MemoryAllocatorProviderBasic::Create(16);
        m_manager = mf_pipe_manager_create(m_allocator, "test pipe manager");
        for (mf_handle_t h : {1, 2, 3})
            mf_pipe_manager_register_host(h, m_manager);
        mf_remote_set_capture(capture);
        take_sent();
    }
    void TearDown() override
    {
        mf_remote_set_capture(nullptr);
        for (mf_handle_t h : {1, 2, 3})
            mf_pipe_manager_deregister_host(h, m_manager);
        take_sent();
        mf_pipe_manager_stats_t s;
        mf_pipe_manager_get_stats(&s, m_manager);
        // Every shadow record is gone with the hosts.
        EXPECT_EQ(0u, s.sources + s.sinks + s.sleepingSinks + s.filteredSources + s.sourceConnections +
                          s.sinkConnections + s.outputsTracked + s.pipeSinkObjects + s.pipeSourceObjects +
                          s.pipeConnections);
        mf_pipe_manager_destroy(m_manager);
        m_allocator->destroy();
    }

    // p and c are object handles on hosts ph and ch; for example, two_host(true, 1, 10, 3, 2, 20,
    // 4) asks to join output 3 of object 10 on host 1 to input 4 of object 20 on host 2.
    void two_host(bool connect, mf_handle_t ph, uint64_t p, unsigned pi, mf_handle_t ch, uint64_t c, unsigned ci)
    {
        const std::string t = cx(connect, std::to_string(p), pi, std::to_string(c), ci);
        mf_pipe_manager_control(ph, ch, t.data(), uint32_t(t.size()), m_manager);
    }
    void route(mf_handle_t host, uint64_t object, const std::string& text)
    {
        mf_pipe_manager_control(host, object, text.data(), uint32_t(text.size()), nullptr, 0, m_manager);
    }
    mf_pipe_manager_stats_t stats()
    {
        mf_pipe_manager_stats_t s;
        mf_pipe_manager_get_stats(&s, m_manager);
        return s;
    }

    MemoryAllocatorProviderBasic* m_allocator = nullptr;
    mf_pipe_manager_t* m_manager = nullptr;
};

// The first cross-host join sets up a whole pipe pair: the sink on the consumer's host, joined to
// the consumer at the producer's index (3), then the source on the producer's host, fed from
// producer_index 65535, and finally add_dest on pipe P0 naming host 2. The last disconnect takes
// this down in a different order: consumer side first, then remove_dest, then both pipe objects
// destroyed.
TEST_F(PipeManager, FirstConnectAndLastDisconnectSendThePipeTexts)
{
    two_host(true, 1, 10, 3, 2, 20, 4);
    const std::vector<sent_text> connect = {
        {2, 0, "create pipe_sink\nhandle " + P0},
        {2, 0, cx(true, P0, 3, "20", 4)},
        {1, 0, "create pipe_source\nhandle " + P0},
        {1, 10, "output_pane\nproducer_index 65535"},
        {1, 0, cx(true, "10", 65535, P0, 0)},
        {1, 0x8000000000000000ull, "add_dest\nmf_handle 2\n"},
    };
    EXPECT_EQ(connect, take_sent());
    mf_pipe_manager_stats_t s = stats();
    EXPECT_EQ(1u, s.connectionsAdded);
    EXPECT_EQ(1u, s.pipeSinkObjects);
    EXPECT_EQ(1u, s.pipeSourceObjects);
    EXPECT_EQ(1u, s.pipeConnections);
    EXPECT_EQ(1u, s.maxFilteredSourceOutputs);
    EXPECT_EQ(0u, mf_pipe_manager_get_total_errors(&s));

    two_host(false, 1, 10, 3, 2, 20, 4);
    const std::vector<sent_text> disconnect = {
        {2, 0, cx(false, P0, 3, "20", 4)},
        {1, 0x8000000000000000ull, "remove_dest\nmf_handle 2\n"},
        {2, 0, "destroy\nhandle " + P0},
        {1, 0, cx(false, "10", 65535, P0, 0)},
        {1, 0, "destroy\nhandle " + P0},
    };
    EXPECT_EQ(disconnect, take_sent());
    s = stats();
    EXPECT_EQ(1u, s.connectionsRemoved);
    // After the last disconnect no source, output or pipe record may be left, which is also what
    // TearDown checks.
    EXPECT_EQ(0u, s.pipeSinkObjects + s.pipeSourceObjects + s.pipeConnections + s.sources + s.outputsTracked);
}

// A second output of the same producer, both unfiltered, reuses P0 and sends only the
// consumer-side connect on host 2, naming the new index 1; the manager now tracks two outputs
// behind the one pipe pair.
TEST_F(PipeManager, EqualFiltersShareOnePipePair)
{
    two_host(true, 1, 10, 0, 2, 20, 0);
    take_sent();
    two_host(true, 1, 10, 1, 2, 21, 0);
    EXPECT_EQ(std::vector<sent_text>({{2, 0, cx(true, P0, 1, "21", 0)}}), take_sent());
    mf_pipe_manager_stats_t s = stats();
    EXPECT_EQ(1u, s.pipeSourceObjects);
    EXPECT_EQ(1u, s.pipeSinkObjects);
    EXPECT_EQ(1u, s.pipeConnections);
    EXPECT_EQ(2u, s.outputsTracked);
}

// Joining output 0 to a consumer on host 3 first sends a disconnect of its join to host 2's
// consumer, counts connectAlreadyConnected, and leaves one connection in all.
TEST_F(PipeManager, OneOutputFeedsOneConsumerAcrossHosts)
{
    two_host(true, 1, 10, 0, 2, 20, 0);
    take_sent();
    two_host(true, 1, 10, 0, 3, 30, 0);
    const std::vector<sent_text> sent = take_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent_text(2, 0, cx(false, P0, 0, "20", 0)), sent[0]);
    EXPECT_EQ(1u, stats().connectAlreadyConnected);
    EXPECT_EQ(1u, stats().connectionsAdded - stats().connectionsRemoved);
}

// Two outputs of one producer share a pipe sink: the second feeder of one
// consumer input replaces the first rather than sharing its record.
TEST_F(PipeManager, OneInputIsFedByOneOutput)
{
    two_host(true, 1, 10, 0, 2, 20, 0);
    two_host(true, 1, 10, 1, 2, 20, 0);
    EXPECT_EQ(1u, stats().connectAlreadyConnected);
    EXPECT_EQ(1u, stats().connectionsAdded - stats().connectionsRemoved);
    EXPECT_EQ(1u, stats().sinkConnections);
    take_sent();
    // The replaced feeder's disconnect finds no record: nothing is sent and only
    // disconnectNotConnected grows.
    two_host(false, 1, 10, 0, 2, 20, 0);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(1u, stats().disconnectNotConnected);
    two_host(false, 1, 10, 1, 2, 20, 0);
    EXPECT_EQ(0u, stats().connectionsAdded - stats().connectionsRemoved);
}

// Host 3 still uses P0, so when host 2's only consumer leaves, the sink on host 2 is kept asleep:
// only the disconnect and remove_dest go out, with no destroy. A later join on host 2 reuses that
// sink with just connect and add_dest, and the count of two sinks is one per consumer host.
TEST_F(PipeManager, SleepingSinkIsWokenWithoutANewCreate)
{
    two_host(true, 1, 10, 0, 2, 20, 0);
    two_host(true, 1, 10, 1, 3, 30, 0);
    take_sent();
    two_host(false, 1, 10, 0, 2, 20, 0);
    EXPECT_EQ(std::vector<sent_text>({{2, 0, cx(false, P0, 0, "20", 0)},
                                      {1, 0x8000000000000000ull, "remove_dest\nmf_handle 2\n"}}),
              take_sent());
    EXPECT_EQ(1u, stats().sleepingSinks);
    two_host(true, 1, 10, 0, 2, 21, 0);
    EXPECT_EQ(std::vector<sent_text>(
                  {{2, 0, cx(true, P0, 0, "21", 0)}, {1, 0x8000000000000000ull, "add_dest\nmf_handle 2\n"}}),
              take_sent());
    EXPECT_EQ(0u, stats().sleepingSinks);
    EXPECT_EQ(2u, stats().pipeSinkObjects);
}

// Filters set by output_pane are only recorded, and nothing is sent until a join. The fourth text
// of a filtered join puts the filter on the pipe output with every field written out; in the
// second filter, sides not given become "no". A filter unlike the first one gets its own pipe
// pair, P1, fed from producer_index 65534.
TEST_F(PipeManager, OutputFilterFromOutputPaneAndANewPipeForAnotherFilter)
{
    route(1, 10, "output_pane\nproducer_index 2\nuid 7\ncentre yes\ncontent maybe");
    route(1, 10, "output_pane\nproducer_index 3\nuid 8\nleft yes\nright yes");
    EXPECT_TRUE(take_sent().empty());
    two_host(true, 1, 10, 2, 2, 20, 0);
    std::vector<sent_text> sent = take_sent();
    ASSERT_EQ(6u, sent.size());
    // The first filter's "content maybe" is sent here as "content no".
    EXPECT_EQ(sent_text(1, 10, "output_pane\nproducer_index 65535\nuid 7\ncentre yes\nleft no\nright no\ncontent no"),
              sent[3]);
    two_host(true, 1, 10, 3, 2, 21, 0);
    sent = take_sent();
    ASSERT_EQ(6u, sent.size());
    EXPECT_EQ(sent_text(2, 0, "create pipe_sink\nhandle " + P1), sent[0]);
    EXPECT_EQ(sent_text(1, 10, "output_pane\nproducer_index 65534\nuid 8\ncentre no\nleft yes\nright yes\ncontent no"),
              sent[3]);
    EXPECT_EQ(2u, stats().filteredConnectionsAdded);
    EXPECT_EQ(2u, stats().maxFilteredSourceOutputs);

    // The filter cleared on a connected output: disconnected, then joined again unfiltered.
    route(1, 10, "output_pane\nproducer_index 2");
    EXPECT_EQ(1u, stats().setOutputFilterWhenConnected);
    sent = take_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent_text(2, 0, cx(false, P0, 2, "20", 0)), sent[0]);
    EXPECT_EQ(sent_text(1, 10, "output_pane\nproducer_index 65535"), sent[4]);  // the filter is taken off first
    EXPECT_EQ(2u, stats().connectionsAdded - stats().connectionsRemoved);
    EXPECT_EQ(1u, stats().filteredConnectionsRemoved);
    EXPECT_EQ(2u, stats().filteredConnectionsAdded);  // the join again is unfiltered
}

// A disconnect naming another consumer counts disconnectMismatch, and one naming another producer
// index counts disconnectNotConnected. A destroy text passed through the two-host form changes
// nothing either; all three leave the one join in place.
TEST_F(PipeManager, RefusedDisconnectsSendNothing)
{
    two_host(true, 1, 10, 0, 2, 20, 0);
    take_sent();
    two_host(false, 1, 10, 0, 2, 21, 0);
    two_host(false, 1, 10, 1, 2, 20, 0);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(1u, stats().disconnectMismatch);
    EXPECT_EQ(1u, stats().disconnectNotConnected);
    const std::string other = "destroy\nhandle 10";
    mf_pipe_manager_control(1, 2, other.data(), uint32_t(other.size()), m_manager);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(1u, stats().connectionsAdded - stats().connectionsRemoved);
}

// A global destroy of a joined producer unjoins it from the consumer first and destroys the pipe
// source last, in five texts, and leaves no source record.
TEST_F(PipeManager, DestroyOfAConnectedProducerRemovesItsPipes)
{
    two_host(true, 1, 10, 0, 2, 20, 0);
    take_sent();
    route(1, 0, "destroy\nhandle 10");
    const std::vector<sent_text> sent = take_sent();
    ASSERT_EQ(5u, sent.size());
    EXPECT_EQ(sent_text(2, 0, cx(false, P0, 0, "20", 0)), sent[0]);
    EXPECT_EQ(sent_text(1, 0, "destroy\nhandle " + P0), sent[4]);
    EXPECT_EQ(1u, stats().destroyWhenConnected);
    EXPECT_EQ(0u, stats().sources);
}

// Registering a host twice and deregistering one that is not known are counted, not refused
// silently. Dropping a host that still has consumers removes its joins with it.
TEST_F(PipeManager, HostsAndTheirDeparture)
{
    mf_pipe_manager_register_host(1, m_manager);
    mf_pipe_manager_deregister_host(9, m_manager);
    EXPECT_EQ(1u, stats().registerAlreadyRegistered);
    EXPECT_EQ(1u, stats().deregisterNotRegistered);
    two_host(true, 1, 10, 0, 2, 20, 0);
    take_sent();
    mf_pipe_manager_deregister_host(2, m_manager);
    EXPECT_EQ(1u, stats().deregisterWithConsumers);
    EXPECT_EQ(1u, stats().hostsRemoved);
    EXPECT_EQ(0u, stats().connectionsAdded - stats().connectionsRemoved);
    // Registered again so that TearDown's deregister loop finds host 2.
    mf_pipe_manager_register_host(2, m_manager);
}

// With all counts at zero the report is this exact five-line text. Once there is an error, the
// totalErrors line is followed by a breakdown per error kind that closes with ')'.
TEST_F(PipeManager, Report)
{
    mf_pipe_manager_stats_t fresh{};
    char text[1024];
    uint32_t n = mf_pipe_manager_get_formatted_report(text, sizeof(text), &fresh);
    EXPECT_EQ("Pipe manager: hosts 0 (+0-0), connections 0 (+0-0), filteredConnections 0 (+0-0)\n"
              "outputsTracked 0, maxFilteredSourceOutputs 0\n"
              "  sources 0 filteredSources 0, sinks 0, sleeping sinks 0, sourceConnections 0, sinkConnections 0\n"
              "  pipeSourceObjects 0, pipeSinkObjects 0, pipeConnections 0\n"
              "  totalErrors 0",
              std::string(text, n));
    EXPECT_EQ(0u, mf_pipe_manager_get_total_errors(nullptr));
    two_host(false, 1, 10, 0, 2, 20, 0);
    mf_pipe_manager_stats_t s = stats();
    n = mf_pipe_manager_get_formatted_report(text, sizeof(text), &s);
    const std::string report(text, n);
    EXPECT_NE(std::string::npos, report.find("hosts 3 (+3-0)"));
    EXPECT_NE(std::string::npos, report.find("  totalErrors 1 (noHost 0, connectAlreadyConnected 0, "
                                             "disconnectNotConnected 1\n    disconnectMismatch 0, "));
    EXPECT_EQ(')', report.back());
    // A small buffer is never overrun.
    char small[20];
    // The returned length is at most the buffer size, so text(n) never reads past what was
    // written.
    EXPECT_LE(mf_pipe_manager_get_formatted_report(small, sizeof(small), &s), sizeof(small));
}

// The process's default manager has no host: only noHost grows, and every
// message still reaches its framework.
TEST(DefaultPipeManager, WithoutHostsOnlyNoHostGrows)
{
    // With a null manager every call uses the process default, which has no hosts. Each of the
    // three messages adds one to noHost; the memcmp shows that no other counter moved. Object 301
    // still receives its output_pane text unchanged.
    instance();
    create(301, "test_consumer");
    mf_pipe_manager_stats_t before;
    mf_pipe_manager_get_stats(&before, nullptr);
    send(301, "output_pane\nproducer_index 2\nuid 7");
    send(0, "destroy\nhandle 999");
    const std::string t = "connect\nproducer_handle 1\nconsumer_handle 2";
    mf_pipe_manager_control(kFramework, 0xBEEF0008, t.data(), uint32_t(t.size()), nullptr);
    mf_pipe_manager_stats_t after;
    mf_pipe_manager_get_stats(&after, nullptr);
    EXPECT_EQ(before.noHost + 3, after.noHost);
    after.noHost = before.noHost;
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(after)));
    ASSERT_TRUE(drained(301));
    {
        std::lock_guard<std::mutex> lock(object_state(301)->mutex);
        ASSERT_EQ(1u, object_state(301)->messages.size());
        EXPECT_EQ("output_pane\nproducer_index 2\nuid 7", object_state(301)->messages[0]);
    }
    destroy(301);
}

// The message type word must match exactly, so "output_panes" and "destroy_font" return 0. A pane
// message counts as filtered only when it carries filter fields; this test expects "centre yes" to
// read as 0, the absent left as 1 and "content maybe" as 2. A destroy with no handle reads as 0,
// and the later "handle x" leaves the 12 already read.
TEST(PipeManagerParsers, OutputPaneAndDestroy)
{
    char text[] = "output_pane\nproducer_index 2\nuid 7\ncentre yes\ncontent maybe";
    mf_pipe_manager_object_message_t m;
    ASSERT_EQ(1, mf_process_pipe_manager_object_message(nullptr, 0, &m, text, uint32_t(strlen(text))));
    EXPECT_EQ(2u, m.producer_index);
    EXPECT_EQ(7u, m.uid);
    EXPECT_TRUE(m.filtered);
    EXPECT_EQ(0, m.centre);
    EXPECT_EQ(1, m.left);
    EXPECT_EQ(2, m.content);
    char plain[] = "output_pane\nproducer_index 2";
    ASSERT_EQ(1, mf_process_pipe_manager_object_message(nullptr, 0, &m, plain, uint32_t(strlen(plain))));
    EXPECT_FALSE(m.filtered);
    char other[] = "output_panes\nuid 1";
    EXPECT_EQ(0, mf_process_pipe_manager_object_message(nullptr, 0, &m, other, uint32_t(strlen(other))));

    mf_pipe_manager_global_message_t g;
    char destroy_text[] = "destroy\nhandle 12\nhandle x";
    ASSERT_EQ(1, mf_process_pipe_manager_global_message(nullptr, 0, &g, destroy_text, uint32_t(strlen(destroy_text))));
    EXPECT_EQ(12u, g.handle);
    char bare[] = "destroy";
    ASSERT_EQ(1, mf_process_pipe_manager_global_message(nullptr, 0, &g, bare, uint32_t(strlen(bare))));
    EXPECT_EQ(0u, g.handle);
    char create_text[] = "destroy_font\nhandle 3";
    EXPECT_EQ(0, mf_process_pipe_manager_global_message(nullptr, 0, &g, create_text, uint32_t(strlen(create_text))));
}

} // namespace
