// Encoders' claims on a source: the failure flags of the source's figures
// against each encoder's limits, the RTP-format pictures built from a
// frame's packets and handed over when due, flushing, leaving, and the
// usage the decoder reads back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <vector>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Wraps one passthrough source for a test and destroys it when the test leaves scope. seq runs on
// across frames from 100, so packets stay in sequence unless a test moves it.
struct Source
{
    video_passthrough_id_t handle;
    uint16_t seq = 100;
    Source() { handle = video_passthrough_create(nullptr, "src"); }
    ~Source() { video_passthrough_destroy(handle); }

    // One frame of the stream: its packets (the last with the marker), then its decoded picture.
    void frame(uint64_t ts, const std::vector<std::vector<uint8_t>>& payloads, bool key_caps = true)
    {
        for (size_t i = 0; i < payloads.size(); i++) {
            // Sets the marker only on the frame's last packet. Payload type and SSRC stay fixed,
            // so sequence checks apply between frames, and the 64-bit timestamp is cut to 32 bits.
            rtp_packet* p = rtp_packet_create(nullptr, 96, i + 1 == payloads.size() ? 1 : 0, seq++, uint32_t(ts), 0x11,
                                              payloads[i].data(), int32_t(payloads[i].size()), nullptr, 0);
            // The source takes its own reference when it keeps a packet, so the test drops its own
            // right after.
            video_passthrough_add_packet(handle, p, true);
            rtp_packet_destroy(p);
        }
        // 352x288 gives 22 x 18 = 396 macroblocks, the frame size the stats test expects.
        videosurface* pic = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 352, 288, 0);
        pic->metadata.timestamp = ts;
        video_passthrough_extra_caps caps{};
        caps.cabac = 1;
        caps.fragmented = 1;
        // Profile 2 by default. join_flags checks the claim's profile against this value.
        caps.profile = key_caps ? 2 : 1;
        // Closes the frame: measures it, then builds an RTP picture only if the source had
        // encoders at this call.
        video_passthrough_update_stats_from_surf(handle, pic, &caps, nullptr, 0);
        videosurface_destroy(pic);
    }
};

struct Limits
{
    // The defaults all admit the first figures: 4 Mbit/s under 8, 742 macroblocks a second under
    // 100000, 396 under 8160, 1400-byte payloads under 1500. The 1 s period plus 200 ticks is not
    // below 3000.
    uint32_t bit_rate = 8000000, mbps = 100000, frame_size = 8160, frame_period = 3000, packet_size = 1500;
    bool with_caps = true;
    // The defaults must hold CABAC, profile 2 and both bits of the transmit loss mask. The "no
    // CABAC", "profile 1" and "transmit losses" cases each clear one of these and expect its flag.
    video_passthrough_extra_caps caps{1, 3, 1, 2, 0};
    bool fu_a = true;
    bool picture_flag = true;
};

// Joining with the same encoder pointer finds the same claim. It must be released before the next
// join, since joining asserts the claim is not already active.
video_passthrough_encoder_t* join(const Source& s, const void* encoder, const Limits& l, uint32_t* flags)
{
    return video_passthrough_set_join_state_and_reference(s.handle, encoder, true, l.bit_rate, 0.0f, l.mbps,
                                                          l.frame_size, l.frame_period, l.packet_size,
                                                          l.with_caps ? &l.caps : nullptr, flags, l.picture_flag,
                                                          "enc", nullptr, nullptr, nullptr, l.fu_a);
}

TEST(VideoPassthroughClaims, FailureFlagsOfTheSourceAgainstTheLimits)
{
    Source s;
    // No payloads means no packets. This first measurement only seeds the figures: mbps becomes
    // 396·30/16 = 742.
    s.frame(90000, {});
    // The first measurement: 4 Mbit/s, 396 macroblocks a frame at 742 a second, 1400-byte payloads, 1 s period.
    uint32_t bit_rate = 0, mbps = 0, frame_mbs = 0;
    ASSERT_TRUE(video_passthough_query_stats(s.handle, &bit_rate, &mbps, &frame_mbs));
    EXPECT_EQ(bit_rate, 4000000u);
    EXPECT_EQ(frame_mbs, 396u);
    EXPECT_EQ(mbps, 396u * 30 / 16);
    // An unknown handle answers false.
    EXPECT_FALSE(video_passthough_query_stats(0x77, &bit_rate, &mbps, &frame_mbs));

    struct Case
    {
        const char* what;
        void (*change)(Limits*);
        uint32_t flags;
        bool can_join_fully;
    };
    // Each case changes one limit. The CABAC and FU-A flags still allow a full join because the
    // join leaves them out of that test. "no caps" raises three flags: CABAC because the source
    // uses it, plus transmit loss and profile. "picture not marked" raises no flag but is never
    // fully joined.
    const Case cases[] = {
        {"all fit", [](Limits*) {}, 0, true},
        {"bit rate", [](Limits* l) { l->bit_rate = 3000000; }, 0x80, false},
        {"macroblocks a second", [](Limits* l) { l->mbps = 700; }, 0x100, false},
        {"frame size", [](Limits* l) { l->frame_size = 300; }, 0x200, false},
        {"packet size", [](Limits* l) { l->packet_size = 1000; }, 0x400, false},
        {"frame period", [](Limits* l) { l->frame_period = 100000; }, 0x4000000, false},
        {"no caps", [](Limits* l) { l->with_caps = false; }, 0x800 | 0x400000 | 0x10000000, false},
        {"profile 1 against high", [](Limits* l) { l->caps.profile = 1; }, 0x10000000, false},
        {"transmit losses", [](Limits* l) { l->caps.loss_history = 1; }, 0x400000, false},
        {"no CABAC", [](Limits* l) { l->caps.cabac = 0; }, 0x800, true},
        {"no FU-A", [](Limits* l) { l->fu_a = false; }, 0x8000000, true},
        {"picture not marked", [](Limits* l) { l->picture_flag = false; }, 0, false},
    };
    int encoder = 0;
    for (const Case& c : cases) {
        Limits l;
        c.change(&l);
        // Preset to all ones, so a flag word of 0 proves the call wrote it.
        uint32_t flags = 0xffffffff;
        video_passthrough_encoder_t* claim = join(s, &encoder, l, &flags);
        ASSERT_NE(claim, nullptr) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
        // can_join masks the flags with the claim's allowed failures. These are copied from the
        // source, which leaves them zero here, so any flag refuses.
        EXPECT_EQ(claim->can_join, c.flags == 0) << c.what;
        EXPECT_EQ(claim->can_join_fully, c.can_join_fully) << c.what;
        video_passthrough_encoder_release(claim);
    }
    video_passthrough_usage usage{};
    video_passthrough_get_usage(s.handle, &usage);
    // Every case joined with the same encoder pointer, so each reused one claim.
    EXPECT_EQ(usage.num_encoders, 1u) << "one claim per encoder";
    // num_ready counts fully joinable claims. The last case, whose picture is not marked, left the
    // claim not fully joinable.
    EXPECT_EQ(usage.num_ready, 0u);
    // The minimum is taken from 1400 and each claim's packet limit. The remaining claim's limit is
    // 1500, so 1400 stays.
    EXPECT_EQ(usage.min_packet_size, 1400u);

    // Leaving destroys the claim.
    EXPECT_EQ(video_passthrough_set_join_state_and_reference(s.handle, &encoder, false, 0, 0, 0, 0, 0, 0, nullptr,
                                                             nullptr, false, "enc", nullptr, nullptr, nullptr, false),
              nullptr);
    video_passthrough_get_usage(s.handle, &usage);
    EXPECT_EQ(usage.num_encoders, 0u);
    video_passthrough_id_t gone;
    {
        Source other;
        gone = other.handle;
    }
    // The handle no longer matches a live slot, so the lookup fails and nothing is created.
    EXPECT_EQ(video_passthrough_set_join_state_and_reference(gone, &encoder, true, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                                                             true, "enc", nullptr, nullptr, nullptr, false),
              nullptr)
        << "a destroyed source cannot be claimed";
}

TEST(VideoPassthroughClaims, FramesBecomeRtpPicturesHandedOverWhenDue)
{
    Source s;
    int encoder = 0;
    Limits l;
    // 1200 is below the 1400-byte payload estimate, so the claim gets the packet-size flag and is
    // never fully joinable.
    l.packet_size = 1200;
    s.frame(87000, {}); // the stream's figures
    // The source samples whether it has encoders only at its next frame update, so this claim does
    // not yet make packets kept.
    video_passthrough_encoder_t* claim = join(s, &encoder, l, nullptr);
    ASSERT_NE(claim, nullptr);
    video_passthrough_encoder_release(claim);
    // The source learns of its encoder at the next frame, whose packets are then kept.
    s.frame(87500, {{0x41, 1}});
    // The 87500 packet arrived while the source still had no encoders, so it was dropped. That
    // frame's update then found no packets to build a picture from.
    claim = join(s, &encoder, l, nullptr);
    videosurface* warm[2] = {};
    ASSERT_EQ(video_passthrough_encoder_get_surfaces(claim, 0, 0, warm, 2, nullptr, nullptr), 0u)
        << "no packets were kept before the source knew of a claim";
    video_passthrough_encoder_release(claim);
    video_passthrough_usage usage{};
    video_passthrough_get_usage(s.handle, &usage);
    EXPECT_EQ(usage.min_packet_size, 1200u);
    EXPECT_EQ(usage.num_ready, 0u) << "the stream's 1400-byte payloads exceed 1200";

    // Three packets: an aggregate whose two units have NAL types 7 and 8, then fragments of type
    // 28. The second byte 0x85 of the first fragment holds the start bit and type 5, so
    // packet_has_idr marks the frame key.
    s.frame(90000, {{0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2}, {0x7c, 0x85, 1, 2}, {0x7c, 0x45, 3, 4}});
    s.frame(93000, {{0x41, 9, 9}});

    claim = join(s, &encoder, l, nullptr);
    // delivered survives earlier claim use, so clearing it makes the next call set the offset to
    // 500000 - 90000 = 410000.
    claim->delivered = 0; // the next delivery sets the time offset afresh
    videosurface* got[16] = {};
    uint64_t times[16] = {};
    bool flushed = true;
    // The encoder's picture of source time 90000 at its own time 500000: only the first frame is due.
    uint32_t n = video_passthrough_encoder_get_surfaces(claim, 90000, 500000, got, 16, times, &flushed);
    EXPECT_FALSE(flushed);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got[0]->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_RTP));
    EXPECT_EQ(times[0], 500000u);
    auto* block = static_cast<videosurface_rtp_block*>(got[0]->mem);
    EXPECT_EQ(block->num_packets, 3);
    uint64_t pt_time = 0;
    bool complete = false;
    uint32_t reasons = 0;
    EXPECT_EQ(videosurface_get_passthrough_id(got[0], &pt_time, &complete, &reasons), s.handle);
    // Complete because no sequence gap was seen in the frame and its last packet carries the
    // marker.
    EXPECT_TRUE(complete);
    EXPECT_TRUE(video_passthrough_picture_is_key(got[0])) << "an IDR fragment's start makes a key picture";
    videosurface_destroy(got[0]);
    // The next encoder picture, one frame later, takes the second.
    n = video_passthrough_encoder_get_surfaces(claim, 93000, 503000, got, 16, times, &flushed);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(times[0], 503000u);
    EXPECT_EQ(videosurface_get_passthrough_id(got[0], &pt_time, &complete, &reasons), s.handle);
    EXPECT_FALSE(video_passthrough_picture_is_key(got[0]));
    videosurface_destroy(got[0]);
    video_passthrough_encoder_release(claim);

    // A frame with a sequence gap is not complete.
    s.seq = uint16_t(s.seq + 2);
    // The two skipped sequence numbers make a gap of 2 on the same SSRC, which marks this frame
    // lossy.
    s.frame(96000, {{0x41, 1, 2}});
    claim = join(s, &encoder, l, nullptr);
    n = video_passthrough_encoder_get_surfaces(claim, 96000, 506000, got, 16, times, &flushed);
    ASSERT_EQ(n, 1u);
    videosurface_get_passthrough_id(got[0], &pt_time, &complete, &reasons);
    EXPECT_FALSE(complete);
    videosurface_destroy(got[0]);
    video_passthrough_encoder_release(claim);
}

TEST(VideoPassthroughClaims, PicturesPendingOverASecondAreFlushed)
{
    Source s;
    int encoder = 0;
    // Joins before any frame, so the first frame's update already sees an encoder and later
    // packets are kept.
    video_passthrough_encoder_t* claim = join(s, &encoder, Limits{}, nullptr);
    video_passthrough_encoder_release(claim);
    s.frame(87000, {});
    s.frame(90000, {{0x65, 1}});
    // Waits past 1 s. The 90000 picture queued last frame has now waited too long, so the 93000
    // frame empties the queue, sets flush and is not queued itself.
    usleep(1100000);
    s.frame(93000, {{0x41, 1}});
    claim = join(s, &encoder, Limits{}, nullptr);
    videosurface* got[4] = {};
    bool flushed = false;
    // The call sees flush, drops the queue and reports it. No pictures are left to return.
    EXPECT_EQ(video_passthrough_encoder_get_surfaces(claim, 93000, 93000, got, 4, nullptr, &flushed), 0u);
    EXPECT_TRUE(flushed);
    video_passthrough_encoder_release(claim);
}

TEST(VideoPassthroughClaims, DecoderAndEncoderOnTheirOwnThreads)
{
    Source s;
    int encoder = 0;
    s.frame(87000, {});
    // The first frame after this join makes the source keep packets.
    video_passthrough_encoder_release(join(s, &encoder, Limits{}, nullptr));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> newest{0};
    std::atomic<uint32_t> delivered{0};
    std::thread consumer([&] {
        while (!done.load()) {
            // Every loop joins and releases in turn, since a claim can be active only once at a
            // time.
            video_passthrough_encoder_t* claim = join(s, &encoder, Limits{}, nullptr);
            ASSERT_NE(claim, nullptr);
            videosurface* got[16];
            const uint64_t t = newest.load();
            // Equal source and picture times give an offset of 0 on the first delivery.
            const uint32_t n = video_passthrough_encoder_get_surfaces(claim, t, t, got, 16, nullptr, nullptr);
            for (uint32_t i = 0; i < n; i++) {
                EXPECT_EQ(got[i]->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_RTP));
                videosurface_destroy(got[i]);
            }
            delivered += n;
            video_passthrough_encoder_release(claim);
            video_passthrough_usage usage{};
            video_passthrough_get_usage(s.handle, &usage);
        }
    });
    // At least 300 pictures, and on until the encoder thread has had one (a loaded
    // machine may not run it before then).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Runs at least 300 frames, then keeps going until the consumer has had a picture or 30 s have
    // passed.
    for (int i = 0; i < 300 || (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline); i++) {
        const uint64_t ts = 90000 + 3000 * uint64_t(i);
        s.frame(ts, {{0x41, uint8_t(i | 1)}, {0x41, 3}});
        newest.store(ts);
        // A short pause every 50 frames gives the consumer thread a chance to take the source
        // lock.
        if (i % 50 == 0)
            usleep(1000);
    }
    done.store(true);
    consumer.join();
    EXPECT_GT(delivered.load(), 0u);
}

} // namespace
