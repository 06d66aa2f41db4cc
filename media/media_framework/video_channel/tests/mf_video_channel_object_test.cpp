// The object's operations called directly on an object record of the test
// driver's framework: the two messages reach the switch with the right
// errors, the getters, the run and the three JSON reports.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/media_framework/video_channel/tests/mf_video_channel_fixture.h"

namespace mf_video_channel_test {
namespace {

// One object outside the engine's lists: its operations run on the test's thread.
struct direct_object
{
    // Builds a bare object with a lock and the tag vc plus the handle in hex, then lets create
    // fill o->state. If the driver gave no framework, ctx is null, create is skipped, and
    // context() stays null for the ASSERTs.
    explicit direct_object(mf_object_handle_t handle)
    {
        ctx = framework();
        o = std::make_unique<mf_object_t>();
        o->handle = handle;
        zq_lock_init(&o->lock, "video channel test object");
        snprintf(o->tag, sizeof(o->tag), "vc%llx", static_cast<unsigned long long>(handle));
        if (ctx != nullptr)
            mf_video_channel_create(ctx, o.get());
    }
    // Destroys the channel first, so its context is gone before the lock it was made with.
    ~direct_object()
    {
        if (ctx != nullptr)
            mf_video_channel_destroy(ctx, o.get());
        zq_lock_destroy(&o->lock);
    }
    // o->state is the context that create set. The first test shows destroy resets it to null.
    mf_video_channel_context* context() const { return static_cast<mf_video_channel_context*>(o->state); }
    video_channel* channel() const { return context()->channel; }
    // Applies one text; the errors it gave.
    std::vector<std::string> apply(const std::string& text)
    {
        // Counts the object's errors first, so the returned slice holds only the texts this
        // message added to the driver's record.
        const size_t before = errors_for(o->handle).size();
        // Copies the text with a terminating NUL. The length passed is the text's own, without the
        // terminator.
        std::vector<char> b(text.begin(), text.end());
        b.push_back('\0');
        mf_video_channel_process_message(ctx, o.get(), b.data(), uint32_t(text.size()), nullptr);
        const std::vector<std::string> all = errors_for(o->handle);
        return std::vector<std::string>(all.begin() + long(before), all.end());
    }

    mf_global_context* ctx;
    std::unique_ptr<mf_object_t> o;
};

using errors = std::vector<std::string>;

TEST(VideoChannelObject, CreateFillsTheContextAndDestroyClearsIt)
{
    ASSERT_NE(framework(), nullptr);
    auto d = std::make_unique<direct_object>(0x7C01);
    ASSERT_NE(d->context(), nullptr);
    EXPECT_EQ(d->context()->framework, d->ctx);
    EXPECT_EQ(d->context()->object_handle, 0x7C01u);
    EXPECT_EQ(d->context()->object, d->o.get());
    ASSERT_NE(d->channel(), nullptr);
    // create also sets the object's activity text.
    EXPECT_STREQ(d->o->activity, "video channel created");
    mf_video_channel_destroy(d->ctx, d->o.get());
    EXPECT_EQ(d->o->state, nullptr);
    // Operations on an object without a context do nothing and give nothing.
    EXPECT_EQ(mf_video_channel_get_input(d->ctx, d->o.get(), 0), nullptr);
    EXPECT_EQ(mf_video_channel_get_output(d->ctx, d->o.get(), 0), nullptr);
    mf_video_channel_run(d->ctx, d->o.get());
    // Even without a context, the two periodic calls return the same values the run test sees with
    // one.
    EXPECT_EQ(mf_video_channel_periodic_run(d->ctx, d->o.get(), 0), 2700u);
    EXPECT_EQ(mf_video_channel_periodic_tasks(d->ctx, d->o.get(), 0), 225000u);
    // A message to an object without a context gives no errors and, unlike an applied one, no
    // report.
    EXPECT_EQ(d->apply("input_configuration\nindex 0\ninitial_state active"), errors{});
    EXPECT_TRUE(json_reports(0x7C01, "VideoChannelReport").empty());
}

TEST(VideoChannelObject, Getters)
{
    direct_object d(0x7C02);
    ASSERT_NE(d.context(), nullptr);
    // Inputs 0 to 2 are the channel's own, and index 3 is out of range.
    for (uint16_t i = 0; i < 3; i++)
        EXPECT_EQ(mf_video_channel_get_input(d.ctx, d.o.get(), i), d.channel()->get_rtp_input(i));
    EXPECT_EQ(mf_video_channel_get_input(d.ctx, d.o.get(), 3), nullptr);
    // Output 4999 is made on its first request and returned again later, while 5000 is out of
    // range.
    rtp_output* last = mf_video_channel_get_output(d.ctx, d.o.get(), 4999);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(mf_video_channel_get_output(d.ctx, d.o.get(), 4999), last);  // made once
    EXPECT_EQ(mf_video_channel_get_output(d.ctx, d.o.get(), 5000), nullptr);
    // The type registered under video_channel is checked for its create function, priority 8,
    // notify_on_run 0 and media_type 1.
    const mf_object_call_table_t* registered = mf_find_object_type("video_channel");
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->create, &mf_video_channel_create);  // the library's table, not the stand-in
    EXPECT_EQ(registered->priority, 8);
    EXPECT_EQ(registered->notify_on_run, 0);
    EXPECT_EQ(registered->media_type, 1u);
}

TEST(VideoChannelObject, InputConfiguration)
{
    direct_object d(0x7C03);
    ASSERT_NE(d.context(), nullptr);
    video_channel& ch = *d.channel();
    const char* const too_large = "ERROR tried to create video channel input with index above max num conn.\n";
    // Index 3 is refused just as 65535 is, matching the three inputs the getters give.
    EXPECT_EQ(d.apply("input_configuration\nindex 3\ninitial_state active"), errors{too_large});
    EXPECT_EQ(d.apply("input_configuration\nindex 65535"), errors{too_large});

    EXPECT_EQ(d.apply("input_configuration\nindex 0\ninitial_state active"), errors{});
    // Active without a connection only marks the input enabled.
    EXPECT_EQ(ch.input_state_of(0), uint32_t(video_channel::INPUT_ENABLED));
    // Without the key the input is asked to be inactive: enabled goes back.
    EXPECT_EQ(d.apply("input_configuration\nindex 0"), errors{});
    EXPECT_EQ(ch.input_state_of(0), uint32_t(video_channel::INPUT_DISCONNECTED));
    // An unknown state word acts like a missing key and sends the input back to disconnected.
    EXPECT_EQ(d.apply("input_configuration\nindex 0\ninitial_state somehow"), errors{});
    EXPECT_EQ(ch.input_state_of(0), uint32_t(video_channel::INPUT_DISCONNECTED));

    // Enabled and connected: active; asked again, refused.
    producer a(0x100000007ull, 3), b(9, 4);
    EXPECT_EQ(d.apply("input_configuration\nindex 0\ninitial_state active"), errors{});
    // Connecting an already enabled input makes it active at once.
    rtp_connect(&a.out, mf_video_channel_get_input(d.ctx, d.o.get(), 0));
    EXPECT_EQ(ch.input_state_of(0), uint32_t(video_channel::INPUT_ACTIVE));
    EXPECT_EQ(d.apply("input_configuration\nindex 0\ninitial_state active"),
              errors{"ERROR tried to configure video channel input as active but it was already active.\n"});
    // Connected without being enabled: pending, and cannot be made active by message.
    rtp_connect(&b.out, mf_video_channel_get_input(d.ctx, d.o.get(), 1));
    EXPECT_EQ(ch.input_state_of(1), uint32_t(video_channel::INPUT_PENDING));
    EXPECT_EQ(d.apply("input_configuration\nindex 1\ninitial_state active"),
              errors{"ERROR tried to configure video channel input as active but there is another active input.\n"});

    // The activation was reported with the low 32 bits of the session id.
    const std::vector<nlohmann::json> r = json_reports(0x7C03, "VideoChannelAddNewStreamReport");
    // Only a's activation is reported. The pending connection of b adds no report.
    ASSERT_EQ(r.size(), 1u);
    // The low 32 bits of 0x100000007 give 7.
    EXPECT_EQ(r[0]["report"], (nlohmann::json{{"ingressSessionObjectId", 7}, {"ingressSessionVid", 3}}));
    rtp_disconnect(&a.out);
    rtp_disconnect(&b.out);
}

TEST(VideoChannelObject, OutputConfiguration)
{
    direct_object d(0x7C04);
    ASSERT_NE(d.context(), nullptr);
    video_channel& ch = *d.channel();
    // Index 5000 is refused, and nothing is made at 4999 either, since output_at only finds stages
    // that exist.
    EXPECT_EQ(d.apply("output_configuration\nindex 5000\ninitial_state active"),
              errors{"ERROR tried to configure output connection with index above max num conn.\n"});
    EXPECT_EQ(ch.output_at(4999), nullptr);

    // In each row, waiting is 0 for an active output and 1 otherwise. exclude is the stage's
    // four-entry CSRC list, and session and vid are the destination the message gave.
    struct row
    {
        const char* text;
        uint16_t index;
        uint32_t waiting;
        uint32_t exclude[4];
        uint64_t session;
        uint8_t vid;
    };
    // The exclude lists end at the first zero: csi 7 0 9 keeps only 7, and csi 0 5 keeps nothing.
    // A bare initial_state or the word on still leaves the stage waiting.
    const row rows[] = {
        {"output_configuration\nindex 4\ninitial_state active\ncsi 7 0 9\ndst_object_id 4294967301\ndst_vid 2", 4, 0,
         {7, 0, 0, 0}, 4294967301ull, 2},
        {"output_configuration\nindex 5\ninitial_state", 5, 1, {0, 0, 0, 0}, 0, 0},
        {"output_configuration\nindex 6\ninitial_state on", 6, 1, {0, 0, 0, 0}, 0, 0},
        {"output_configuration\nindex 7\ninitial_state pending\ncsi 1 2 3 4 5", 7, 1, {1, 2, 3, 4}, 0, 0},
        {"output_configuration\nindex 8\ninitial_state active\ncsi 0 5", 8, 0, {0, 0, 0, 0}, 0, 0},
        {"output_configuration\nindex 4999", 4999, 1, {0, 0, 0, 0}, 0, 0},
        // An existing stage is reconfigured: active now, its list replaced.
        {"output_configuration\nindex 7\ninitial_state active\ncsi 11", 7, 0, {11, 0, 0, 0}, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(d.apply(r.text), errors{});
        // output_at reads the stage that the message made, without going through the getter.
        const video_channel::output_stage* o = ch.output_at(r.index);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->waiting, r.waiting);
        EXPECT_EQ(std::vector<uint32_t>(o->exclude, o->exclude + 4), std::vector<uint32_t>(r.exclude, r.exclude + 4));
        EXPECT_EQ(o->session_object_id, r.session);
        EXPECT_EQ(o->session_vid, r.vid);
    }
}

TEST(VideoChannelObject, UnknownMessageGivesBothErrors)
{
    direct_object d(0x7C05);
    ASSERT_NE(d.context(), nullptr);
    // An unknown message gets two errors: the grammar's own, then the channel's.
    EXPECT_EQ(d.apply("switch\nindex 1"),
              (errors{"Unrecognised message switch to video_channel.", "Unrecognised video channel message.\n"}));
    // The empty name leaves two spaces between message and to.
    EXPECT_EQ(d.apply(""), (errors{"Unrecognised message  to video_channel.", "Unrecognised video channel message.\n"}));
    // A bad key still lets the message apply.
    EXPECT_EQ(d.apply("input_configuration\nindex 2\nflavour x\ninitial_state active"),
              errors{"Unrecognised parameter flavour in input_configuration to video_channel."});
    EXPECT_EQ(d.channel()->input_state_of(2), uint32_t(video_channel::INPUT_ENABLED));
    // The activity text records a processed message even when a key was refused.
    EXPECT_STREQ(d.o->activity, "video_channel_process_message ok");
}

// A run hands the active input's packets to the outputs, a waiting output
// starts at the first marked packet (reported with its session), excluded
// CSRCs stay back, and a run stops after one batch of 512.
TEST(VideoChannelObject, RunForwardsAndReports)
{
    direct_object d(0x7C06);
    ASSERT_NE(d.context(), nullptr);
    producer a(0x200000011ull, 1);
    // at_once receives from the active output 0, waiting from output 1, which has no
    // initial_state, and excluding from output 2, which lists CSRC 77.
    consumer at_once, waiting, excluding;
    ASSERT_EQ(d.apply("input_configuration\nindex 0\ninitial_state active"), errors{});
    ASSERT_EQ(d.apply("output_configuration\nindex 0\ninitial_state active"), errors{});
    // 8589934597 is 2^33 + 5. Its report below shows only the low 32 bits, 5.
    ASSERT_EQ(d.apply("output_configuration\nindex 1\ndst_object_id 8589934597\ndst_vid 6"), errors{});
    ASSERT_EQ(d.apply("output_configuration\nindex 2\ninitial_state active\ncsi 77"), errors{});
    rtp_connect(&a.out, mf_video_channel_get_input(d.ctx, d.o.get(), 0));
    rtp_connect(mf_video_channel_get_output(d.ctx, d.o.get(), 0), &at_once.in);
    rtp_connect(mf_video_channel_get_output(d.ctx, d.o.get(), 1), &waiting.in);
    rtp_connect(mf_video_channel_get_output(d.ctx, d.o.get(), 2), &excluding.in);

    // Packet 2 carries CSRC 77, and packet 3 carries the switch mark.
    send(a, make_packet(0xA, 1));
    send(a, make_packet(0xA, 2, false, 77));
    send(a, make_packet(0xA, 3, true));
    send(a, make_packet(0xA, 4));
    mf_video_channel_run(d.ctx, d.o.get());
    using got = std::vector<std::pair<uint32_t, uint16_t>>;
    EXPECT_EQ(at_once.got, (got{{0xA, 1}, {0xA, 2}, {0xA, 3}, {0xA, 4}}));
    // The waiting output starts at the marked packet 3. excluding misses only packet 2, which has
    // CSRC 77.
    EXPECT_EQ(waiting.got, (got{{0xA, 3}, {0xA, 4}}));
    EXPECT_EQ(excluding.got, (got{{0xA, 1}, {0xA, 3}, {0xA, 4}}));
    const std::vector<nlohmann::json> started = json_reports(0x7C06, "VideoChannelOutputActiveReport");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["report"], (nlohmann::json{{"egressSessionObjectId", 5}, {"egressSessionVid", 6}}));

    // A full queue of 512 and 10 more arriving while they are handed on: the
    // run forwards one batch and asks for a rerun, the next run the rest.
    at_once.got.clear();
    // Sequence numbers 100 to 611 fill the queue with 512 packets before the run.
    for (uint16_t s = 0; s < 512; s++)
        send(a, make_packet(0xA, uint16_t(100 + s)));
    // A consumer whose first delivery sends 10 more packets (700 to 709) through the producer.
    // They arrive while the run is still handing on the first batch.
    struct injector
    {
        consumer c;
        producer* into;
        bool done = false;
    } inject{consumer(), &a};
    // Points the callback's user_data at the injector so it reaches done and into. The embedded
    // consumer's got list is left unused.
    inject.c.in.user_data = &inject;
    inject.c.in.packet = [](void* u, const rtp_packet*) {
        auto* i = static_cast<injector*>(u);
        if (!i->done) {
            i->done = true;
            for (uint16_t s = 0; s < 10; s++)
                send(*i->into, make_packet(0xA, uint16_t(700 + s)));
        }
    };
    ASSERT_EQ(d.apply("output_configuration\nindex 3\ninitial_state active"), errors{});
    rtp_connect(mf_video_channel_get_output(d.ctx, d.o.get(), 3), &inject.c.in);
    d.o->status_running = 1;  // as the engine has it during a run
    d.o->deferred_rerun_requested = 0;
    mf_video_channel_run(d.ctx, d.o.get());
    // Only the 512 queued when the run began go out, and a rerun is requested for the 10 that came
    // in meanwhile.
    EXPECT_EQ(at_once.got.size(), 512u);
    EXPECT_NE(d.o->deferred_rerun_requested, 0);
    EXPECT_STREQ(d.o->activity, "video channel run ok");
    d.o->deferred_rerun_requested = 0;
    // The periodic run forwards the remaining 10, ending at 709, and asks for no further rerun.
    EXPECT_EQ(mf_video_channel_periodic_run(d.ctx, d.o.get(), 0), 2700u);
    EXPECT_EQ(at_once.got.size(), 522u);
    EXPECT_EQ(at_once.got.back(), (std::pair<uint32_t, uint16_t>{0xA, 709}));
    EXPECT_EQ(d.o->deferred_rerun_requested, 0);
    EXPECT_STREQ(d.o->activity, "video channel periodic run ok");
    d.o->status_running = 0;
    // Disconnecting output 3 before the report leaves three connected outputs.
    rtp_disconnect(mf_video_channel_get_output(d.ctx, d.o.get(), 3));

    // The period's statistics.
    EXPECT_EQ(mf_video_channel_periodic_tasks(d.ctx, d.o.get(), 0), 225000u);
    const std::vector<nlohmann::json> reports = json_reports(0x7C06, "VideoChannelReport");
    ASSERT_EQ(reports.size(), 1u);
    const nlohmann::json& r = reports[0]["report"];
    EXPECT_EQ(r["activeSsrc"], 0xA);
    // 4 packets from the first part plus 522 from the second, all from the one active stream.
    EXPECT_EQ(r["activePacketsCurrentStream"], 4 + 522);
    EXPECT_EQ(r["activeTotalPacketsInInterval"], 4 + 522);
    EXPECT_EQ(r["connectedOutputs"], 3);  // the fourth left before the report
    // 4 to at_once, 2 to waiting and 3 to excluding, then 522 to each of the four outputs
    // connected during the second part: 4 + 2 + 3 + 2088 = 2097.
    EXPECT_EQ(r["forwardedPacketsInInterval"], 4 + 2 + 3 + 522 * 4);
    EXPECT_EQ(r["otherInputState"], "inactive");
    EXPECT_EQ(r["droppedPacketsInInput"], 0);
    EXPECT_FALSE(r.contains("pendingSsrc"));

    rtp_disconnect(&a.out);
    for (uint16_t i = 0; i < 3; i++)
        rtp_disconnect(mf_video_channel_get_output(d.ctx, d.o.get(), i));
}

// The body's keys: the active and pending groups only when present, every
// number unsigned, the 64-bit counters whole.
TEST(VideoChannelObject, ReportBody)
{
    using keys = std::vector<std::string>;
    // Sorted key names, so the check does not depend on the order the body was built in.
    auto keys_of = [](const nlohmann::json& j) {
        keys k;
        for (auto it = j.begin(); it != j.end(); ++it)
            k.push_back(it.key());
        std::sort(k.begin(), k.end());
        return k;
    };
    // An all-zero report gives just the eight always-present keys. otherInputState 0 reads as
    // inactive.
    video_channel_report none{};
    nlohmann::json body = nlohmann::json::object();
    mf_video_channel_context::fill_report_body(none, body);
    EXPECT_EQ(keys_of(body), (keys{"activeInputChanges", "activeTotalOctetsInInterval", "activeTotalPacketsInInterval",
                                   "connectedOutputs", "droppedPacketsInInput", "forwardedOctetsInInterval",
                                   "forwardedPacketsInInterval", "otherInputState"}));
    EXPECT_EQ(body["otherInputState"], "inactive");

    // Setting has_data brings in the active group. Its interval totals are not set here, so they
    // come out 0.
    video_channel_report full{};
    full.has_data = 1;
    full.active_ssrc = 0xFFFFFFFFu;
    full.active_csi = 3;
    full.active_packets_current_stream = 4;
    full.active_octets_current_stream = 5;
    full.other_input_state = 1;
    full.pending_ssrc = 6;
    full.pending_csi = 7;
    full.pending_packets_current_stream = 8;
    full.pending_octets_current_stream = 9;
    full.active_input_changes = 65535;
    full.connected_outputs = 5000;
    // 0x123456789 is 4886718345 and 0xFFFFFFFFFF is 1099511627775. Both exceed 32 bits and must
    // appear whole.
    full.forwarded_packets_in_interval = 0x123456789ull;
    full.forwarded_octets_in_interval = 0xFFFFFFFFFFull;
    full.dropped_packets_in_input = 10;
    body = nlohmann::json::object();
    mf_video_channel_context::fill_report_body(full, body);
    EXPECT_EQ(body, nlohmann::json::parse(R"({"activeSsrc":4294967295,"activeCsi":3,"activePacketsCurrentStream":4,
        "activeOctetsCurrentStream":5,"activeTotalPacketsInInterval":0,"activeTotalOctetsInInterval":0,
        "otherInputState":"pending","pendingSsrc":6,"pendingCsi":7,"pendingPacketsCurrentStream":8,
        "pendingOctetsCurrentStream":9,"activeInputChanges":65535,"connectedOutputs":5000,
        "forwardedPacketsInInterval":4886718345,"forwardedOctetsInInterval":1099511627775,
        "droppedPacketsInInput":10})"));
    // Every value except the state word must be an unsigned JSON number.
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "otherInputState")
            EXPECT_TRUE(it.value().is_number_unsigned()) << it.key();
    // Pending flag without pending packets: the state says so, the group stays out.
    video_channel_report flag_only{};
    flag_only.other_input_state = 1;
    body = nlohmann::json::object();
    mf_video_channel_context::fill_report_body(flag_only, body);
    EXPECT_EQ(body["otherInputState"], "pending");
    EXPECT_FALSE(body.contains("pendingSsrc"));
}

} // namespace
} // namespace mf_video_channel_test
