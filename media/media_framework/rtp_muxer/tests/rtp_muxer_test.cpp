// The RTP muxer on a framework of this process, driven directly on the
// test's thread: frames of two substreams leave in timestamp order, a frame
// still arriving waits for its marker or the maximum delay, pacing rates
// follow the loss hints, and the object refuses what it cannot do safely.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/rtp_muxer/mf_rtp_muxer.h"

namespace {

constexpr mf_handle_t kFramework = 0xBEEF0041;

struct sent_packet
{
    uint32_t ssrc;
    uint32_t timestamp;
    uint16_t sequence;
    std::vector<uint8_t> bytes;
};

std::mutex& sent_mutex()
{
    static std::mutex* m = new std::mutex();
    return *m;
}
std::vector<sent_packet>& sent()
{
    static std::vector<sent_packet>* v = new std::vector<sent_packet>();
    return *v;
}
std::vector<std::string>& errors()
{
    static std::vector<std::string>* v = new std::vector<std::string>();
    return *v;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t type, const char* text)
{
    std::lock_guard<std::mutex> lock(sent_mutex());
    if (type == MF_STATUS_ERROR)
        errors().push_back(text);
}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t* bytes, uint32_t length)
{
    if (length < 12 || (bytes[0] >> 6) != 2)
        return;
    std::lock_guard<std::mutex> lock(sent_mutex());
    sent().push_back({be32(bytes + 8), be32(bytes + 4), uint16_t(bytes[2] << 8 | bytes[3]),
                      std::vector<uint8_t>(bytes, bytes + length)});
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

mf_global_context* framework()
{
    static mf_global_context* ctx = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "rtp muxer test", kFramework, "set_affinity=0", nullptr);
        return mf_get_global_context(kFramework);
    }();
    return ctx;
}

// A muxer context outside the engine's object table, so that no worker runs
// it while the test does.
struct muxer
{
    muxer()
    {
        ctx = framework();
        object = new mf_object_t();
        object->handle = 0xA000;
        strcpy(object->tag, "mux");
        mf_rtp_muxer_create(ctx, object);
        c = static_cast<mf_rtp_muxer_context_t*>(object->state);
        std::lock_guard<std::mutex> lock(sent_mutex());
        sent().clear();
        errors().clear();
    }
    ~muxer()
    {
        mf_rtp_muxer_destroy(ctx, object);
        delete object;
    }
    void message(const std::string& text, mf_data_block_t* attachment = nullptr)
    {
        std::string copy = text;
        mf_rtp_muxer_process_message(ctx, object, copy.data(), uint32_t(copy.size()), attachment);
    }
    bool packet(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, uint8_t pt = 96, size_t payload = 100)
    {
        std::vector<uint8_t> body(payload, uint8_t(seq));
        rtp_packet_t* p = rtp_packet_create(mf_get_rtp_context(ctx), pt, marker ? 1 : 0, seq, ts, ssrc, body.data(),
                                            int32_t(body.size()), nullptr, 0);
        const bool run = mf_rtp_muxer_process_rtp(ctx, object, p);
        rtp_packet_destroy(p);
        return run;
    }
    void forward(uint64_t ahead_ms = 0) { rtp_muxer_forward(c, mf_90khz_clock(ctx) + ahead_ms * 90); }
    std::vector<uint32_t> timestamps(size_t n)
    {
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(sent_mutex());
            return sent().size() >= n;
        })) << n;
        std::lock_guard<std::mutex> lock(sent_mutex());
        std::vector<uint32_t> out;
        for (const sent_packet& s : sent())
            out.push_back(s.timestamp);
        return out;
    }
    std::vector<std::string> error_list()
    {
        std::lock_guard<std::mutex> lock(sent_mutex());
        return errors();
    }

    mf_global_context* ctx;
    mf_object_t* object;
    mf_rtp_muxer_context_t* c;
};

TEST(RtpMuxer, FramesOfTwoSubstreamsLeaveInTimestampOrderAndAnOpenFrameWaitsForItsMarkerOrTheDelay)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("add_substream\nssrc b");
    m.message("packet_reordering\nenabled yes");
    m.packet(0xa, 1, 1000, false);
    m.packet(0xa, 2, 1000, true);
    m.packet(0xb, 1, 500, true);
    m.packet(0xa, 3, 2000, true);
    m.packet(0xb, 2, 1500, true);
    m.packet(0xb, 3, 2500, false);  // B's newest frame, still arriving
    m.forward();
    EXPECT_EQ(m.timestamps(5), (std::vector<uint32_t>{500, 1000, 1000, 1500, 2000}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m.timestamps(5).size(), 5u);  // 2500 still held back

    // Past the maximum delay it is forced out and counted as timed out.
    m.forward(401);
    EXPECT_EQ(m.timestamps(6).back(), 2500u);
    EXPECT_EQ(mf_rtp_muxer_find_substream(m.c, 0xb)->packets_sent_timed_out, 1u);
}

TEST(RtpMuxer, WithoutReorderingOrWithOneSubstreamPacketsLeaveInArrivalOrder)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("add_substream\nssrc b");
    m.message("packet_reordering\nmax_delay_ms 100");  // no "enabled": off
    EXPECT_FALSE(m.c->packet_reordering);
    m.packet(0xa, 1, 3000, true);
    m.packet(0xb, 1, 100, true);
    m.packet(0xa, 2, 2000, false);
    m.forward();
    // Substream by substream in list order, each in arrival order.
    EXPECT_EQ(m.timestamps(3), (std::vector<uint32_t>{3000, 2000, 100}));
    EXPECT_FALSE(m.packet(0xc, 1, 1, true));  // no substream for it: not taken
}

TEST(RtpMuxer, RunIsAskedForOnANewFrameAMarkerOrEverySixteenthPacket)
{
    muxer m;
    m.message("add_substream\nssrc a");
    EXPECT_TRUE(m.packet(0xa, 1, 100, false));   // first packet
    EXPECT_FALSE(m.packet(0xa, 2, 100, false));  // same frame
    EXPECT_TRUE(m.packet(0xa, 3, 100, true));    // marker
    EXPECT_TRUE(m.packet(0xa, 4, 200, false));   // new timestamp
    for (uint16_t s = 5; s <= 16; s++)
        EXPECT_FALSE(m.packet(0xa, s, 200, false)) << s;
    EXPECT_TRUE(m.packet(0xa, 17, 200, false));  // 16 received before it
}

TEST(RtpMuxer, SubstreamErrorsChangeNothing)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("add_substream\nssrc a");
    m.message("remove_substream\nssrc b");
    m.message("srtp_configure\nssrc b\nprofile SRTP_AES_128_CM_SHA1_80");
    m.message("srtp_configure\nssrc a\nprofile SRTP_AES_128_CM_SHA1_80");  // no key attached
    m.message("record_output_rtp ../escape.rtp");
    m.message("frob");
    EXPECT_EQ(m.c->substream_count, 1u);
    EXPECT_EQ(m.error_list(), (std::vector<std::string>{
                                  "mf_rtp_muxer duplicate SSRC a",
                                  "mf_rtp_muxer no substream for SSRC b to remove",
                                  "mf_rtp_muxer no substream for SSRC b to configure encryption on",
                                  "mf_rtp_muxer no key attached to configure encryption on SSRC a",
                                  "record_output_rtp to rtp_muxer: ../escape.rtp is not a plain file name",
                                  "Unrecognised message frob to rtp_muxer.",
                                  "Unrecognised rtp muxer message.",
                              }));
    // The unprotected substream still sends in the clear.
    m.packet(0xa, 1, 100, true);
    m.forward();
    EXPECT_EQ(m.timestamps(1).size(), 1u);
}

TEST(RtpMuxer, PacingRatesFollowTheSettingsAndLossHints)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("packet_pacing\nmax_bit_rate 80000000");
    EXPECT_EQ(m.c->max_bit_rate, MF_RTP_MUXER_MAX_BIT_RATE);
    m.message("packet_pacing\nbit_rate 3000000\nauto_tune yes");
    EXPECT_EQ(m.c->current_bit_rate, 3000000u);
    m.message("packet_pacing\nbit_rate 2000000");  // tuned: the current rate stays
    EXPECT_EQ(m.c->current_bit_rate, 3000000u);
    EXPECT_EQ(m.c->stable_bit_rate, 2000000u);

    m.message("encoder_hint\npacket_loss 25");
    EXPECT_EQ(m.c->current_bit_rate, 2000000u);
    EXPECT_EQ(m.c->heavy_loss_count, 1u);
    // step = min(2000000 / 4, (50000000 - 2000000) / 32) = 500000, halved by the heavy loss.
    m.message("encoder_hint\npacket_loss 0");
    EXPECT_EQ(m.c->current_bit_rate, 2250000u);
    m.message("encoder_hint\npacket_loss 2");
    EXPECT_EQ(m.c->current_bit_rate, 2250000u);
    m.message("encoder_hint\npacket_loss 10");  // never below the stable rate
    EXPECT_EQ(m.c->current_bit_rate, 2000000u);
}

TEST(RtpMuxer, PayloadType122CarriesTheRunningCountAfterAMarker)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.packet(0xa, 1, 100, true);
    m.packet(0xa, 2, 200, false, 122, 7);  // after a marker: renumbered
    m.packet(0xa, 3, 200, true, 122, 6);   // too short to touch
    m.packet(0xa, 4, 300, false, 122, 7);  // after a marker again
    m.forward();
    m.timestamps(4);
    std::lock_guard<std::mutex> lock(sent_mutex());
    const std::vector<uint8_t>& first = sent()[1].bytes;
    EXPECT_EQ(first[12 + 5], 0);
    EXPECT_EQ(first[12 + 6], 0);  // the count starts at 0 and then adds the old byte 6 (2)
    EXPECT_EQ(sent()[2].bytes.size(), 12u + 6u);
    EXPECT_EQ(sent()[2].bytes[12 + 5], 3);  // untouched
    const std::vector<uint8_t>& third = sent()[3].bytes;
    EXPECT_EQ(third[12 + 5], 0);
    EXPECT_EQ(third[12 + 6], 2);
}

TEST(RtpMuxer, ReportNamesEachReceivingSubstreamAndResetsItsCounts)
{
    muxer m;
    m.message("add_substream\nssrc 1234");
    m.message("add_substream\nssrc 99");
    m.packet(0x1234, 7, 4000, true);
    m.forward();
    m.timestamps(1);
    char text[MF_REPORT_TEXT_SIZE];
    rtp_muxer_format_report(m.c, text, sizeof(text), mf_millisecond_clock(m.ctx), mf_90khz_clock(m.ctx));
    const std::string r = text;
    EXPECT_EQ(r.rfind("RTPMuxerReport\n", 0), 0u);
    EXPECT_NE(r.find("\nSsrc 1234\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Ssrc 99"), std::string::npos);  // nothing received
    EXPECT_NE(r.find("\nPacketsReceived 1\n"), std::string::npos);
    EXPECT_NE(r.find("\nPacketsSent 1\n"), std::string::npos);
    EXPECT_NE(r.find("\nFramesSent 1\n"), std::string::npos);
    EXPECT_NE(r.find("\nOctetsSent 100\n"), std::string::npos);
    EXPECT_NE(r.find("\nRtpSeqSent 7\n"), std::string::npos);
    rtp_muxer_format_report(m.c, text, sizeof(text), mf_millisecond_clock(m.ctx), mf_90khz_clock(m.ctx));
    EXPECT_NE(std::string(text).find("\nPacketsSent 0\n"), std::string::npos);
}

} // namespace
