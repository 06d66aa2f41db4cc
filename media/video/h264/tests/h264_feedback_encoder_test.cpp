// Encoder side of reference-picture feedback: announcements of long-term
// candidates, acknowledgements with history hashes, a repair from the newest
// acknowledged picture after a loss, and the falls back to an IDR picture.
#include <gtest/gtest.h>

#include <vector>

#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_feedback_encoder.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_rpb.h"

namespace {

// One outgoing feedback message as sent() reads it: the flag word from offset 8 and three value
// words from offsets 12, 16 and 20, all little-endian.
struct Message
{
    uint32_t flags, a, b, c;
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Owns one encoder, its feedback state and every surface made through frame(); tests act through
// frame() and receive() and read results from fs, enc->zq_rpb and sent().
struct Fixture
{
    h264_encoder* enc;
    h264_feedback_encoder_state fs{};
    std::vector<videosurface_t*> pictures;

    explicit Fixture(uint32_t features = H264_FEEDBACK_FEATURE_RPS)
    {
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "fb";
        p.media_environment = async_environment();
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        // The last test clears remote_features alone to show the buffer is dropped once the peer
        // lacks RPS.
        enc->local_features = enc->remote_features = features;
        advance_ms(2000); // past the start-up grace of a new buffer
    }
    ~Fixture()
    {
        // The buffer is released while the surfaces still exist, since it points at them
        // (fs.repair_ref equals pictures[0]), and before the encoder holding it is destroyed.
        h264_encoder_zq_rpb_release(enc, &fs);
        for (videosurface_t* s : pictures)
            videosurface_safe_destroy(&s, false);
        h264_encoder_destroy(enc);
    }
    // One frame at RTP time ts whose reconstruction has the given history hash.
    videosurface_t* frame(uint32_t ts, uint32_t hash, bool intra = false, bool loss = false)
    {
        // Acknowledgements are timed against the encoder's current RTP time, so a frame at 0
        // acknowledged while the time is 3000 gives an interval of 3000.
        enc->rtp_timestamp = ts;
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
        h264_picture_set_extended_timestamp(s, ts);
        h264_picture_set_history_hash(s, hash);
        h264_picture_add_flags(s, H264_PICTURE_FLAG_VALID);
        pictures.push_back(s);
        // Per-frame order: reference handling with the intra and loss flags, then the long-term
        // candidate indication, then end of frame.
        h264_encoder_zq_rpb_handling(enc, &fs, s, intra, loss, true);
        h264_encoder_zq_rpb_process_ltr_indication(enc, &fs, s);
        h264_encoder_zq_rpb_end_of_frame(enc, &fs, s);
        return s;
    }
    // Byte 3 is overwritten with the declared length after the message is written, so a test can
    // make it disagree with the real size; accepted messages declare 16.
    void receive(uint32_t flags, uint32_t a, uint32_t b, uint32_t c, int length = 16)
    {
        uint8_t m[H264_RPB_MESSAGE_SIZE];
        h264_rpb_write_message(m, flags, a, b, c);
        m[3] = uint8_t(length);
        h264_encoder_zq_rpb_receive_acknack(enc, &fs, m, sizeof m);
    }
    std::vector<Message> sent()
    {
        std::vector<Message> out;
        uint8_t m[H264_RPB_MESSAGE_SIZE];
        // Drains the outgoing container until it is absent or yields something other than a
        // 24-byte message; each message must carry 3 in byte 1.
        while (enc->mc_out != nullptr && zq_media_control_container_extract_head(enc->mc_out, sizeof m, m) == 24) {
            EXPECT_EQ(m[1], 3);
            out.push_back({le32(m + 8), le32(m + 12), le32(m + 16), le32(m + 20)});
        }
        return out;
    }
};

// The intra frame at time 0 with hash 0xaaaa is announced with a = 0 and c = 0xaaaa, acknowledged
// at time 3000, named in the next announcement, then used to repair a loss at 18000.
TEST(H264FeedbackEncoder, AnnouncedPictureAcknowledgedThenRepairAfterLoss)
{
    Fixture f;
    f.frame(0, 0xaaaa, true);
    std::vector<Message> m = f.sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].flags, 0x44u);
    EXPECT_EQ(m[0].a, 0u);
    EXPECT_EQ(m[0].c, 0xaaaau);

    f.enc->rtp_timestamp = 3000;
    f.receive(H264_FEEDBACK_ACK, 0, 0xaaaa, 0);
    EXPECT_TRUE(h264_picture_flags(f.pictures[0]) & H264_FEEDBACK_PICTURE_ACKNOWLEDGED);
    EXPECT_EQ(f.enc->zq_rpb->encoder_interval, 3000u); // first round trip taken as it is

    // Next announcement names the acknowledged picture.
    f.frame(9000, 0xbbbb);
    m = f.sent();
    ASSERT_EQ(m.size(), 1u);
    // Once a picture is acknowledged the flags gain bit 0x20 over the first announcement, and b
    // holds that picture's time, 0.
    EXPECT_EQ(m[0].flags, 0x64u);
    EXPECT_EQ(m[0].b, 0u);

    // A loss: the next picture is predicted from the acknowledged one, no IDR.
    videosurface_t* repaired = f.frame(18000, 0xcccc, false, true);
    m = f.sent();
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0].flags, uint32_t(H264_FEEDBACK_REPAIR));
    // a names the acknowledged picture at time 0 and b the repaired frame's time, 18000.
    EXPECT_EQ(m[0].a, 0u);
    EXPECT_EQ(m[0].b, 18000u);
    EXPECT_EQ(f.fs.repair_ref, f.pictures[0]);
    EXPECT_TRUE(h264_picture_flags(repaired) & H264_FEEDBACK_PICTURE_REPAIR);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 0);
}

// With no acknowledged picture to predict from, a loss marks the decoder out of sync and sets no
// repair reference.
TEST(H264FeedbackEncoder, LossWithoutAcknowledgedPictureNeedsIdr)
{
    Fixture f;
    f.frame(0, 1, true);
    f.frame(9000, 2, false, true);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 1);
    EXPECT_EQ(f.fs.repair_ref, nullptr);
}

// Nine losses are each repaired from the one acknowledged picture at time 0; the tenth gives up,
// clearing the reference and marking the decoder out of sync.
TEST(H264FeedbackEncoder, TenFailedRepairsOnOnePictureNeedIdr)
{
    Fixture f;
    f.frame(0, 1, true);
    f.receive(H264_FEEDBACK_ACK, 0, 1, 0);
    uint32_t ts = 0;
    for (int i = 0; i < 9; i++) {
        ts += 9000;
        f.frame(ts, 2, false, true);
        ASSERT_NE(f.fs.repair_ref, nullptr) << i;
        EXPECT_EQ(f.fs.decoder_out_of_sync, 0);
    }
    f.frame(ts + 9000, 2, false, true);
    EXPECT_EQ(f.fs.repair_ref, nullptr);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 1);
}

// No frame is encoded, so the buffer does not exist; neither a message declaring 12 bytes instead
// of 16, even with reset set, nor an 8-byte message may create it or change sync.
TEST(H264FeedbackEncoder, MalformedMessagesAreIgnored)
{
    Fixture f;
    f.receive(H264_FEEDBACK_ACK | H264_FEEDBACK_RESET, 0, 0, 20000, 12);
    EXPECT_EQ(f.enc->zq_rpb, nullptr);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 0);
    const uint8_t short_message[8] = {18, 3, 0, 16};
    h264_encoder_zq_rpb_receive_acknack(f.enc, &f.fs, short_message, sizeof short_message);
    EXPECT_EQ(f.enc->zq_rpb, nullptr);
}

TEST(H264FeedbackEncoder, RepeatedAcknowledgementChangesNothing)
{
    Fixture f;
    f.frame(0, 7, true);
    f.enc->rtp_timestamp = 4000;
    f.receive(H264_FEEDBACK_ACK, 0, 7, 0);
    f.enc->rtp_timestamp = 40000;
    f.receive(H264_FEEDBACK_ACK, 0, 7, 0);
    EXPECT_EQ(f.enc->zq_rpb->encoder_interval, 4000u);
    EXPECT_EQ(f.enc->zq_rpb->encoder_c[0], 1u);
}

// Hash 8 for the picture whose hash is 7 counts as a loss report: the picture stays unacknowledged
// and leaves the buffer.
TEST(H264FeedbackEncoder, HashMismatchIsALossReportAskingForRefresh)
{
    Fixture f;
    f.frame(0, 7, true);
    advance_ms(1001); // loss reports count from a second after the buffer began
    f.receive(H264_FEEDBACK_ACK, 0, 8, 0);
    EXPECT_FALSE(h264_picture_flags(f.pictures[0]) & H264_FEEDBACK_PICTURE_ACKNOWLEDGED);
    EXPECT_EQ(f.enc->zq_rpb->count, 0u); // the unconfirmed candidate is dropped
    EXPECT_EQ(f.enc->zq_rpb->encoder_b[1], 1u);
    EXPECT_EQ(f.enc->zq_rpb->encoder_flags[0], 1);
}

// a = 99 names no picture, and setting time_90khz to now makes the buffer look freshly reset, so
// the first report is not counted; later, twenty reports keep the picture and the twenty-first
// empties the buffer.
TEST(H264FeedbackEncoder, LossReportsIgnoredInFirstSecondThenTwentyFirstEmptiesBuffer)
{
    Fixture f;
    f.frame(0, 7, true);
    f.enc->zq_rpb->time_90khz = media_clock_90khz(async_environment()->clock); // just reset
    f.receive(H264_FEEDBACK_ACK, 99, 0, 0);
    EXPECT_EQ(f.enc->zq_rpb->encoder_b[1], 0u);
    EXPECT_EQ(f.enc->zq_rpb->encoder_flags[0], 0);
    advance_ms(1001);
    for (int i = 1; i <= 20; i++)
        f.receive(H264_FEEDBACK_ACK, 99, 0, 0);
    EXPECT_EQ(f.enc->zq_rpb->count, 1u);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 0);
    f.receive(H264_FEEDBACK_ACK, 99, 0, 0);
    EXPECT_EQ(f.enc->zq_rpb->count, 0u);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 1);
}

// A flagless message carries milliseconds in c: 5000 keeps sync, 5001 marks out of sync, and 10001
// also requests an IDR at the next frame and raises desp from 15 to 31.
TEST(H264FeedbackEncoder, LongOutOfSyncReports)
{
    struct Case
    {
        uint32_t ms;
        uint8_t out_of_sync;
        bool reset_at_next_frame;
        int desp;
    } cases[] = {{5000, 0, false, 15}, {5001, 1, false, 15}, {10001, 1, true, 31}};
    for (const Case& c : cases) {
        Fixture f;
        f.frame(0, 7, true);
        f.enc->idr_requested = 0;
        f.receive(0, 0, 0, c.ms);
        EXPECT_EQ(f.fs.decoder_out_of_sync, c.out_of_sync) << c.ms;
        EXPECT_EQ(f.fs.desp, c.desp) << c.ms;
        f.frame(9000, 8);
        EXPECT_EQ(f.enc->idr_requested, c.reset_at_next_frame ? 1 : 0) << c.ms;
    }
}

// The probability is set after the first frame and turned into a wait when the next is handled;
// lower probabilities give shorter waits, from 5400000 at 1.0 down to 8000 at 0.5.
TEST(H264FeedbackEncoder, AcknowledgementProbabilitySetsAutomaticRepairWait)
{
    struct Case
    {
        float p;
        uint32_t wait;
    } cases[] = {{1.0f, 5400000}, {0.96f, 90000}, {0.91f, 45000}, {0.85f, 22500}, {0.5f, 8000}};
    for (const Case& c : cases) {
        Fixture f;
        f.frame(0, 7, true);
        f.enc->zq_rpb->ack_probability = c.p;
        f.frame(3000, 8);
        EXPECT_EQ(f.enc->zq_rpb->encoder_timeout, c.wait) << c.p;
    }
}

// Once the peer drops RPS the next frame discards the buffer and requests an IDR; a refresh
// request then only marks the decoder out of sync.
TEST(H264FeedbackEncoder, WithoutRpsNoBufferAndRefreshRequestMeansIdr)
{
    Fixture f;
    f.frame(0, 7, true);
    ASSERT_NE(f.enc->zq_rpb, nullptr);
    f.enc->remote_features = 0;
    f.enc->idr_requested = 0;
    f.frame(3000, 8);
    EXPECT_EQ(f.enc->zq_rpb, nullptr);
    EXPECT_EQ(f.enc->idr_requested, 1);
    f.receive(H264_FEEDBACK_REFRESH, 0, 0, 0);
    EXPECT_EQ(f.fs.decoder_out_of_sync, 1);
    EXPECT_EQ(f.enc->zq_rpb, nullptr);
}

} // namespace
