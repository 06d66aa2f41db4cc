// The video decoder object's slots driven one by one on a record of its own
// (no scheduling): reports at the first packet and from periodic tasks, the
// run requests, the "Fir" plea, and the batched media-control data.
#include <cstring>
#include <memory>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/video_decoder/tests/mf_video_decoder_fixture.h"

namespace mf_video_decoder_test {
namespace {

// One object's record and context, made by the create slot.
struct bench
{
    // Builds its own object record and calls the create slot directly, so no framework scheduling
    // takes part; create leaves the context in o->state, which c() reads.
    explicit bench(mf_object_handle_t h)
    {
        ctx = framework();
        o = std::make_unique<mf_object_t>();
        o->handle = h;
        strcpy(o->tag, "vd bench");
        mf_video_decoder_create(ctx, o.get());
    }
    // Runs the destroy slot on the same record, so each bench cleans up its own context.
    ~bench() { mf_video_decoder_destroy(ctx, o.get()); }
    mf_video_decoder_context* c() const { return static_cast<mf_video_decoder_context*>(o->state); }
    // Sends one RTP packet (payload type 96, ssrc 0xABCD, three payload bytes) to the RTP slot and
    // returns whether the slot asks for a decoder run.
    bool packet(uint32_t timestamp, bool marker, uint16_t seq)
    {
        const uint8_t payload[] = {0x41, 0x9a, 0x00};
        rtp_packet* p = rtp_packet_create(nullptr, 96, marker ? 1 : 0, seq, timestamp, 0xABCD, payload,
                                          int32_t(sizeof(payload)), nullptr, 0);
        const bool run = mf_video_decoder_process_rtp(ctx, o.get(), p);
        rtp_packet_destroy(p);  // the framework's own reference
        return run;
    }
    // The text goes in as a writable copy; a data block, such as key bytes, may go with it.
    void text(const std::string& t, mf_data_block_t* block = nullptr)
    {
        std::string copy = t;
        mf_video_decoder_process_message(ctx, o.get(), copy.data(), uint32_t(copy.size()), block);
    }
    // Counts the text DecoderReport statuses sent for this object's handle.
    size_t reports() const { return reports_named(o->handle, "DecoderReport").size(); }

    mf_global_context* ctx;
    std::unique_ptr<mf_object_t> o;
};

TEST(VideoDecoderSlots, CreateFillsTheContext)
{
    bench b(0x5D01);
    ASSERT_NE(b.c(), nullptr);
    EXPECT_EQ(b.c()->marker, MF_VIDEO_DECODER_MARKER_ALIVE);
    EXPECT_NE(b.c()->decoder, nullptr);
    EXPECT_NE(b.c()->media_control_queue, nullptr);
    EXPECT_TRUE(b.c()->send_reports);
    EXPECT_FALSE(b.c()->json_reports);
    EXPECT_FALSE(b.c()->extended_fir_plea);
    EXPECT_EQ(b.c()->media_control_flush_interval_ms, 100u);
    EXPECT_EQ(b.c()->peer_mode, standalone);
    EXPECT_EQ(b.c()->handle, 0x5D01u);
    EXPECT_STREQ(b.o->activity, "video decoder created2");
}

// Only the first packet sends a report; runs are asked for on the packet counted 0, every
// sixteenth packet with the same timestamp, a marker, or a new timestamp.
TEST(VideoDecoderSlots, FirstPacketReportsAndRunsAreAskedAtBoundaries)
{
    bench b(0x5D02);
    EXPECT_EQ(b.reports(), 0u);
    // Packet 0: counted 0, so a run even with the timestamp of a new object (0).
    EXPECT_TRUE(b.packet(0, false, 1));
    const std::vector<std::string> first = reports_named(b.o->handle, "DecoderReport");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("AvgLatency 0\nMaxLatency 0\nLastLatency 0"), std::string::npos);
    EXPECT_EQ(first[0].back(), '0');  // no newline after the last figure
    EXPECT_EQ(b.c()->ssrc, 0xABCDu);
    // One timestamp, no marker: a run only on the packets counted 16 and 32.
    std::vector<int> runs;
    // Packet i here is the one counted i, since packet 0 went first; with one timestamp and no
    // marker, only counts 16 and 32 below 40 ask for a run.
    for (int i = 1; i < 40; i++)
        if (b.packet(0, false, uint16_t(1 + i)))
            runs.push_back(i);
    EXPECT_EQ(runs, (std::vector<int>{16, 32}));
    EXPECT_TRUE(b.packet(0, true, 100));    // marker
    EXPECT_TRUE(b.packet(3000, false, 101));  // new timestamp
    // Another packet with the timestamp just seen, no marker, at count 43, is not a boundary, so
    // no run.
    EXPECT_FALSE(b.packet(3000, false, 102));
    EXPECT_EQ(b.reports(), 1u);  // only the first packet reported
}

// An idle object's periodic calls report from the fifth call on, one per call, and each call
// returns 135000.
TEST(VideoDecoderSlots, PeriodicTasksReportFromTheFifthCallOrAfterRtp)
{
    bench idle(0x5D03);
    for (int i = 1; i <= 6; i++) {
        EXPECT_EQ(mf_video_decoder_periodic_tasks(idle.ctx, idle.o.get(), 0), 135000u);
        // Calls 1 to 4 send nothing; call 5 gives the first report and call 6 the second.
        EXPECT_EQ(idle.reports(), i <= 4 ? 0u : size_t(i - 4)) << "call " << i;
    }
    bench fed(0x5D04);
    // The packet sends one report, and the first periodic call after RTP reports at once, making
    // two.
    fed.packet(0, true, 1);
    mf_video_decoder_periodic_tasks(fed.ctx, fed.o.get(), 0);
    EXPECT_EQ(fed.reports(), 2u);
}

// send_reports no sends one last report and sets the decode behaviour; after that packets and
// periodic calls send none.
TEST(VideoDecoderSlots, SendReportsNoSendsOneLastReportThenNone)
{
    bench b(0x5D05);
    b.text("behaviour\nsend_reports no");
    EXPECT_EQ(b.reports(), 1u);
    EXPECT_EQ(b.c()->decoder->behaviour, VIDEO_DECODER_DECODE_IF_CONNECTED);
    b.packet(0, true, 1);
    for (int i = 0; i < 6; i++)
        mf_video_decoder_periodic_tasks(b.ctx, b.o.get(), 0);
    EXPECT_EQ(b.reports(), 1u);
    // The callback reports still go out.
    mf_video_decoder_loss_mask_callback(b.c(), 0x10, 0x3);
    const std::vector<std::string> mask = reports_named(b.o->handle, "DecoderLossMask");
    ASSERT_EQ(mask.size(), 1u);
    EXPECT_EQ(mask[0], "DecoderLossMask\nSsrc abcd\nBaseSeq 10\nMask 3\n");
}

// With JSON reports on, the first packet's report goes out as a JSON status in place of the text
// DecoderReport.
TEST(VideoDecoderSlots, JsonReportsReplaceTheText)
{
    bench b(0x5D06);
    b.text("behaviour\njson_reports yes");
    b.packet(0, true, 1);
    EXPECT_EQ(b.reports(), 0u);
    const std::vector<std::string> json = texts_for(b.o->handle, MF_STATUS_JSON_REPORT);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find("\"DecoderReport\""), std::string::npos);
}

// Each case turns one optional line of the Fir plea on or off: Csi only with extended pleas,
// Timestamp only once a picture has been seen, Prid only when its flag is set.
TEST(VideoDecoderSlots, FirPleaLines)
{
    struct plea_case
    {
        bool extended;
        bool seen;
        bool prid;
        const char* text;
    };
    const plea_case cases[] = {
        {true, true, false, "Fir\nPayloadType 96\nSsrc 1234\nTimestamp 1000\nOutOfSyncDurationMs 0\nCsi 5\n"},
        {false, true, false, "Fir\nPayloadType 96\nSsrc 1234\nTimestamp 1000\nOutOfSyncDurationMs 0\n"},
        {false, false, false, "Fir\nPayloadType 96\nSsrc 1234\nOutOfSyncDurationMs 0\n"},
        {false, false, true, "Fir\nPayloadType 96\nSsrc 1234\nPrid 7\nOutOfSyncDurationMs 0\n"},
    };
    mf_object_handle_t h = 0x5D10;
    for (const plea_case& k : cases) {
        bench b(h++);
        if (k.extended)
            b.text("behaviour\nextended_fir_plea yes");
        b.c()->decoder->picture_seen = k.seen;
        b.c()->decoder->last_csi = 5;
        // Arguments: payload type 96, ssrc 0x1234 (printed as hex "1234"), prid 7, the prid flag,
        // and timestamp 1000.
        mf_video_decoder_fir_callback(b.c(), 96, 0x1234, 7, k.prid, 1000);
        const std::vector<std::string> pleas = texts_for(b.o->handle, MF_STATUS_PLEA);
        ASSERT_EQ(pleas.size(), 1u);
        EXPECT_EQ(pleas[0], k.text);
    }
}

// The ssrc in the frame report comes from the packet; sequence 0x22 and timestamp 0xfeed are
// printed in hex, while the usage report shows only bitrate, width and height.
TEST(VideoDecoderSlots, CallbackReports)
{
    bench b(0x5D20);
    b.packet(0x10, true, 1);
    mf_video_decoder_frame_report_callback(b.c(), 0x22, 0xfeed);
    mf_video_decoder_usage_info_callback(b.c(), true, 500000, false, 0, true, 640, 480);
    EXPECT_EQ(reports_named(b.o->handle, "DecoderFrameReport"),
              (std::vector<std::string>{"DecoderFrameReport\nSsrc abcd\nSeq 22\nTimeStamp feed\n"}));
    EXPECT_EQ(reports_named(b.o->handle, "DecoderUsageInfoReport"),
              (std::vector<std::string>{"DecoderUsageInfoReport\nBitrate 500000\nWidth 640\nHeight 480\n"}));
}

// Raw bytes of one media-control message.
std::vector<uint8_t> media_control_message(uint32_t uid, uint8_t fill)
{
    // Builds one message of eight bytes of fill for uid in a temporary 2048-byte container and
    // takes its raw bytes back out.
    zq_media_control_container* tmp = zq_media_control_container_create(nullptr, "test", 2048);
    uint8_t payload[8];
    memset(payload, fill, sizeof(payload));
    EXPECT_TRUE(zq_media_control_container_append(tmp, 3, sizeof(payload), uid, payload));
    std::vector<uint8_t> raw(2048);
    const int n = zq_media_control_container_extract_head(tmp, int(raw.size()), raw.data());
    // A failed extract (zero or a negative count) gives an empty vector, which the test below
    // refuses.
    raw.resize(size_t(n > 0 ? n : 0));
    zq_media_control_container_destroy(tmp);
    return raw;
}

// Media-control data is queued per source, and a send from another source first sends out what is
// queued; a slave drops its media control.
TEST(VideoDecoderSlots, MediaControlIsDispatchedPerSourceAndDroppedBySlaves)
{
    bench b(0x5D30);
    video_decoder_t* d = b.c()->decoder;
    const std::vector<uint8_t> one = media_control_message(1, 0x11);
    const std::vector<uint8_t> two = media_control_message(2, 0x22);
    ASSERT_FALSE(one.empty());
    d->media_control_send(d->media_control_context, one.data(), int(one.size()), 0xA);
    d->media_control_send(d->media_control_context, one.data(), int(one.size()), 0xA);
    EXPECT_TRUE(data_for(b.o->handle, "ZQ_MEDIA_CONTROL\nSsrc a").empty());  // queued
    d->media_control_send(d->media_control_context, two.data(), int(two.size()), 0xB);
    const std::vector<data_item> a = data_for(b.o->handle, "ZQ_MEDIA_CONTROL\nSsrc a");
    // B's send makes A's queue go out as one block holding both messages, so it is twice one
    // message's size.
    ASSERT_EQ(a.size(), 1u);  // A's two messages in one block, before B's are queued
    EXPECT_EQ(a[0].bytes.size(), one.size() * 2);
    EXPECT_TRUE(data_for(b.o->handle, "ZQ_MEDIA_CONTROL\nSsrc b").empty());
    // B's message stays queued until an explicit flush.
    mf_video_decoder_flush_media_control(b.c());
    EXPECT_EQ(data_for(b.o->handle, "ZQ_MEDIA_CONTROL\nSsrc b").size(), 1u);

    bench slave(0x5D31);
    slave.text("peer_config\nmode slave\nmaster_mf_handle 1\nmaster_handle 2");
    ASSERT_EQ(slave.c()->peer_mode, sync_slave);
    video_decoder_t* s = slave.c()->decoder;
    s->media_control_send(s->media_control_context, one.data(), int(one.size()), 0xA);
    // A slave sends nothing on flush, and its queue is left empty too.
    mf_video_decoder_flush_media_control(slave.c());
    EXPECT_TRUE(data_for(slave.o->handle, "ZQ_MEDIA_CONTROL\nSsrc a").empty());
    // The queue's count is read under its own lock.
    zq_lock(&slave.c()->media_control_queue->lock);
    EXPECT_EQ(slave.c()->media_control_queue->used, 0);
    zq_unlock(&slave.c()->media_control_queue->lock);
}

// The data slot hands peer data to the engine only for a block with bytes: a null block and an
// empty block return false, four bytes return true.
TEST(VideoDecoderSlots, PeerDataGoesToTheEngineOnlyWhenWhole)
{
    bench b(0x5D40);
    EXPECT_FALSE(mf_video_decoder_process_data(b.ctx, b.o.get(), nullptr));
    mf_data_block_t empty{};
    EXPECT_FALSE(mf_video_decoder_process_data(b.ctx, b.o.get(), &empty));
    uint8_t bytes[4] = {1, 2, 3, 4};
    mf_data_block_t block{};
    block.data = bytes;
    block.length = sizeof(bytes);
    EXPECT_TRUE(mf_video_decoder_process_data(b.ctx, b.o.get(), &block));
}

} // namespace
} // namespace mf_video_decoder_test
