/*
 * Exercises the H.264 reference picture buffer (h264_zq_rpb) and the decoder's feedback exchange
 * built on it. Helpers make test surfaces with an extended timestamp, flags and a history hash,
 * write 24-byte incoming control messages, and build the exact 24-byte answers expected back. The
 * capture callback is the sender's function, recording every outgoing call and its ack flag in a
 * Sent record. The conversation test depends on its step order: the buffer pointer, the repair
 * surface and the sent history carry over from each step to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_rpb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same mask is passed as both feature sets; passing 0 for one of them ends the buffer.
const uint32_t kBoth = H264_MEDIA_CONTROL_FEATURE_RPS;

// Holds one entry per send, so calls[i] and acks[i] describe the same call.
struct Sent
{
    std::vector<Bytes> calls;
    std::vector<bool> acks;
};

// Every answer in these tests must carry SSRC 0x1234, which the callback checks.
void capture(void* context, const uint8_t* bytes, int length, uint32_t ssrc, bool ack)
{
    auto* sent = static_cast<Sent*>(context);
    EXPECT_EQ(ssrc, 0x1234u);
    sent->calls.emplace_back(bytes, bytes + length);
    sent->acks.push_back(ack);
}

videosurface_t* picture(uint32_t ts, uint32_t flags, uint32_t hash = 0)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
    // The upper word is 1, so ts 3000 is stored as 0x1_00000BB8, while lookups use the 32-bit
    // 3000.
    h264_picture_set_extended_timestamp(s, (uint64_t(1) << 32) | ts);
    h264_picture_add_flags(s, flags);
    h264_picture_set_history_hash(s, hash);
    return s;
}

Bytes message(uint32_t flags, uint32_t ts, uint32_t second, uint32_t third)
{
    Bytes m(24);
    h264_rpb_write_message(m.data(), flags, ts, second, third);
    return m;
}

// The exact 24-byte answer: head {18, 3, 0, 16, uid 0}, then four host-order words.
Bytes answer(uint32_t flags, uint32_t ts, uint32_t hash, uint32_t age)
{
    Bytes m = {18, 3, 0, 16, 0, 0, 0, 0};
    for (uint32_t w : {flags, ts, hash, age})
        m.insert(m.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
    return m;
}

} // namespace

TEST(H264Rpb, BufferKeepsSevenAndDeletesTheOldest)
{
    h264_zq_rpb* rpb = h264_zq_rpb_create(nullptr);
    // A probability of 0.9995 reports 999, not 1000, so the scaled value is not rounded up; a null
    // buffer reports 1000.
    EXPECT_EQ(h264_zq_rpb_get_ack_prob(rpb), 1000);
    rpb->ack_probability = 0.9995f;
    EXPECT_EQ(h264_zq_rpb_get_ack_prob(rpb), 999);
    EXPECT_EQ(h264_zq_rpb_get_ack_prob(nullptr), 1000);

    std::vector<videosurface_t*> pics;
    // Eight pictures at 1000, 4000, …, 22000, one more than the buffer keeps.
    for (uint32_t i = 0; i < 8; i++)
        pics.push_back(picture(1000 + 3000 * i, H264_PICTURE_FLAG_VALID));
    // Picture 1000 is protected, so eviction has to skip it.
    h264_picture_add_flags(pics[0], H264_PICTURE_FLAG_PROTECTED);
    for (int i = 0; i < 7; i++)
        ASSERT_TRUE(h264_zq_rpb_add_surface(rpb, pics[size_t(i)]));
    // Adding a surface already held is refused and the count stays at 7.
    EXPECT_FALSE(h264_zq_rpb_add_surface(rpb, pics[3]));  // already stored
    EXPECT_EQ(rpb->count, 7u);
    // The eighth addition evicts 4000, the oldest unprotected picture, while 1000 stays in slot 0.
    ASSERT_TRUE(h264_zq_rpb_add_surface(rpb, pics[7]));
    // The oldest unprotected picture went, the protected one stayed.
    EXPECT_EQ(h264_zq_rpb_find_surface(rpb, 1000), 0);
    EXPECT_EQ(h264_zq_rpb_find_surface(rpb, 4000), -1);
    EXPECT_EQ(rpb->count, 7u);

    // Flags 0 means no VALID flag, and such a picture is refused with the not-in-sync line.
    videosurface_t* bad = picture(99999, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(h264_zq_rpb_add_surface(rpb, bad));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "h264_zq_rpb: add_surface that is not in sync\n");

    EXPECT_EQ(h264_zq_rpb_drop_up_to(rpb, 13000, false), 3);  // 7000, 10000, 13000; 1000 is protected
    EXPECT_EQ(h264_zq_rpb_drop_up_to(rpb, 16000, true), 1);   // 1000 only: 16000 itself stays
    // Seven minus three minus one leaves 16000, 19000 and 22000.
    EXPECT_EQ(rpb->count, 3u);
    h264_zq_rpb_destroy(rpb, "test");
    for (auto* p : pics)
        videosurface_destroy(p);
    videosurface_destroy(bad);
}

TEST(H264Rpb, EqualAgesDeleteTheHigherSlot)
{
    h264_zq_rpb* rpb = h264_zq_rpb_create(nullptr);
    videosurface_t* a = picture(500, H264_PICTURE_FLAG_VALID);
    videosurface_t* b = picture(500, H264_PICTURE_FLAG_VALID);
    ASSERT_TRUE(h264_zq_rpb_add_surface(rpb, a));
    // The same timestamp is refused by add; place the second by hand in slot 3.
    rpb->pictures[3] = videosurface_reference(b);
    rpb->count++;
    // Both pictures are aged 500, and the tie clears slot 3 while keeping slot 0.
    h264_zq_rpb_delete_oldest(rpb, false);
    EXPECT_EQ(rpb->pictures[3], nullptr);
    EXPECT_EQ(rpb->pictures[0], a);
    h264_zq_rpb_destroy(rpb, "test");
    videosurface_destroy(a);
    videosurface_destroy(b);
}

// Announcements, pictures and repair requests against the exact answers.
TEST(H264Rpb, DecoderFeedbackConversation)
{
    Sent sent;
    h264_rpb_sender sender{&sent, capture};
    // Starts null; the first announcement creates the buffer.
    h264_zq_rpb* rpb = nullptr;
    videosurface_t* repair = nullptr;
    uint32_t repair_ts = 0;
    const uint32_t ssrc = 0x1234;

    // Announce 3000 with hash 0xAAAA; the picture arrives intact: acknowledgement.
    Bytes m = message(H264_RPB_FLAG_LTR | H264_RPB_FLAG_HASH, 3000, 0, 0xAAAA);
    EXPECT_TRUE(h264_decoder_process_rpb_media_control(&rpb, &sender, kBoth, kBoth, &repair, &repair_ts, m.data(), ssrc));
    ASSERT_NE(rpb, nullptr);
    videosurface_t* p1 = picture(3000, H264_PICTURE_FLAG_VALID, 0xAAAA);
    // With the announced timestamp and hash both matching, the check returns 0.
    EXPECT_EQ(h264_decoder_zq_rpb_check_for_end_of_frame_error(&rpb, p1, true), 0u);
    h264_decoder_zq_rpb_end_of_frame(&rpb, &sender, kBoth, kBoth, p1, true, ssrc);
    ASSERT_EQ(sent.calls.size(), 1u);
    EXPECT_EQ(sent.calls[0], answer(1, 3000, 0xAAAA, 0));
    EXPECT_TRUE(sent.acks[0]);
    EXPECT_TRUE(h264_picture_flags(p1) & H264_PICTURE_FLAG_ACKNOWLEDGED_LTR);
    EXPECT_EQ(h264_zq_rpb_find_surface(rpb, 3000), 0);

    // Announce 6000; the picture's hash differs: the check marks it, and the
    // negative answer follows a repeat of the last acknowledgement, with 0x80.
    m = message(H264_RPB_FLAG_LTR | H264_RPB_FLAG_HASH, 6000, 0, 0xBBBB);
    h264_decoder_process_rpb_media_control(&rpb, &sender, kBoth, kBoth, &repair, &repair_ts, m.data(), ssrc);
    videosurface_t* p2 = picture(6000, H264_PICTURE_FLAG_VALID, 0xCCCC);
    // A hash of 0xCCCC against the announced 0xBBBB gives error 27.
    EXPECT_EQ(h264_decoder_zq_rpb_check_for_end_of_frame_error(&rpb, p2, true), 27u);
    h264_decoder_zq_rpb_end_of_frame(&rpb, &sender, kBoth, kBoth, p2, true, ssrc);
    ASSERT_EQ(sent.calls.size(), 2u);
    Bytes both = answer(1, 3000, 0xAAAA, 0);
    // Flags 2 with 0x80; the call carries 48 bytes, the repeated ack followed by this answer.
    const Bytes nack = answer(2 | 0x80, 6000, 0xCCCC, 0);
    both.insert(both.end(), nack.begin(), nack.end());
    EXPECT_EQ(sent.calls[1], both);
    EXPECT_FALSE(sent.acks[1]);

    // A wrong timestamp is error 28; repeats stop after ten.
    for (int i = 0; i < 10; i++) {
        m = message(H264_RPB_FLAG_LTR, 9000, 0, 0);
        h264_decoder_process_rpb_media_control(&rpb, &sender, kBoth, kBoth, &repair, &repair_ts, m.data(), ssrc);
        // Announced 9000 against a picture at 6000 gives error 28.
        EXPECT_EQ(h264_decoder_zq_rpb_check_for_end_of_frame_error(&rpb, p2, false), 28u);
        h264_decoder_zq_rpb_end_of_frame(&rpb, &sender, kBoth, kBoth, p2, true, ssrc);
    }
    // After ten rounds the final call is the bare 24-byte negative answer, while the call before
    // it still held 48 bytes.
    EXPECT_EQ(sent.calls.back(), answer(2, 9000, 0xCCCC, 0));
    EXPECT_EQ(sent.calls[sent.calls.size() - 2].size(), 48u);

    // Repair from the stored picture: it becomes the reference of picture 12000.
    m = message(H264_RPB_FLAG_REPAIR, 3000, 12000, 0);
    // The third word, 12000, is the picture to be repaired; the stored 3000 becomes its reference
    // and gets protected from eviction.
    EXPECT_TRUE(h264_decoder_process_rpb_media_control(&rpb, &sender, kBoth, kBoth, &repair, &repair_ts, m.data(), ssrc));
    EXPECT_EQ(repair, p1);
    EXPECT_EQ(repair_ts, 12000u);
    EXPECT_TRUE(h264_picture_flags(p1) & H264_PICTURE_FLAG_PROTECTED);

    // Repair from an unknown picture: the failure line and flag 0x10.
    const size_t before = sent.calls.size();
    // 4444 was never stored, so the answer carries flag 0x10 with hash and age 0.
    m = message(H264_RPB_FLAG_REPAIR, 4444, 15000, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(h264_decoder_process_rpb_media_control(&rpb, &sender, kBoth, kBoth, &repair, &repair_ts, m.data(), ssrc));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=====> h264 dec repair failed\n");
    ASSERT_EQ(sent.calls.size(), before + 1);
    EXPECT_EQ(sent.calls.back(), answer(0x10, 4444, 0, 0));

    // The feature off on one side ends the buffer.
    h264_decoder_zq_rpb_end_of_frame(&rpb, &sender, kBoth, 0, p1, true, ssrc);
    EXPECT_EQ(rpb, nullptr);
    h264_zq_rpb* none = nullptr;
    EXPECT_FALSE(h264_decoder_process_rpb_media_control(&none, &sender, kBoth, kBoth, &repair, &repair_ts, m.data(), ssrc));

    // Releases the reference that the repair step handed out.
    videosurface_safe_destroy(&repair, false);
    videosurface_destroy(p1);
    videosurface_destroy(p2);
}

TEST(H264RpbDeathTest, BadMarkerIsFatal)
{
    // EXPECT_DEATH matches stderr, so stdout is first redirected there to catch the assertion
    // text.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            h264_zq_rpb* rpb = h264_zq_rpb_create(nullptr);
            rpb->marker = 0;
            h264_zq_rpb_find_surface(rpb, 1);
        },
        "rpb->marker==MARKER_VAL");
}
