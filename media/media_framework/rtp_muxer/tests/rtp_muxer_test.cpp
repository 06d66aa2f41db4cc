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

// Framework handle passed to mf_init, and later used to look the global context back up.
constexpr mf_handle_t kFramework = 0xBEEF0041;

// One packet as handed to on_data. For framed TURN packets the three header fields are zero and
// only the bytes are kept.
struct sent_packet
{
    uint32_t ssrc;
    uint32_t timestamp;
    uint16_t sequence;
    std::vector<uint8_t> bytes;
};

// One mutex guards sent, sent_times and errors, which the framework callbacks fill and the tests
// read. Each of these records is allocated once and never deleted, so it stays usable during
// static destruction.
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
std::vector<std::chrono::steady_clock::time_point>& sent_times()
{
    static auto* v = new std::vector<std::chrono::steady_clock::time_point>();
    return *v;
}
std::vector<std::string>& errors()
{
    static std::vector<std::string>* v = new std::vector<std::string>();
    return *v;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Keeps only error texts; every other status type is dropped.
void on_status(mf_handle_t, mf_object_handle_t, mf_status_t type, const char* text)
{
    std::lock_guard<std::mutex> lock(sent_mutex());
    if (type == MF_STATUS_ERROR)
        errors().push_back(text);
}
// Data from every object arrives here. Anything shorter than a 12-byte RTP header is ignored. Each
// kept packet's time is recorded under the same lock, so sent and sent_times stay aligned index
// for index.
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t* bytes, uint32_t length)
{
    if (length < 12)
        return;
    std::lock_guard<std::mutex> lock(sent_mutex());
    sent_times().push_back(std::chrono::steady_clock::now());
    // Framed packets (TURN ChannelData) are kept whole with no header fields.
    if ((bytes[0] >> 6) != 2)
        sent().push_back({0, 0, 0, std::vector<uint8_t>(bytes, bytes + length)});
    else
        sent().push_back({be32(bytes + 8), be32(bytes + 4), uint16_t(bytes[2] << 8 | bytes[3]),
                          std::vector<uint8_t>(bytes, bytes + length)});
}

// Polls pred every 2 ms and checks once more after the deadline, so a condition met right at the
// end still counts. The 30 s default only limits how long a failing test waits.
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
    // Runs once per process through the static initialiser: the environment and allocator first,
    // then multithreading, mf_load, and mf_init with the callbacks above. Only then is the context
    // looked up by kFramework.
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
    // Builds the muxer state on a hand-made object. The shared records are cleared afterwards, so
    // packets and errors from earlier tests are not counted.
    muxer()
    {
        ctx = framework();
        object = new mf_object_t();
        object->handle = 0xA000;
        strcpy(object->tag, "mux");
        mf_rtp_muxer_create(ctx, object);
        // The muxer keeps its context in object->state, and the tests read its fields through c.
        c = static_cast<mf_rtp_muxer_context_t*>(object->state);
        std::lock_guard<std::mutex> lock(sent_mutex());
        sent().clear();
        sent_times().clear();
        errors().clear();
    }
    ~muxer()
    {
        // Destroy runs before delete, because the muxer's destroy function is given the object.
        mf_rtp_muxer_destroy(ctx, object);
        delete object;
    }
    void message(const std::string& text, mf_data_block_t* attachment = nullptr)
    {
        // The processor is given a writable buffer, so it gets a copy and the caller's string
        // stays as it was.
        std::string copy = text;
        mf_rtp_muxer_process_message(ctx, object, copy.data(), uint32_t(copy.size()), attachment);
    }
    // The payload is payload bytes, each equal to the low byte of seq, so packets can be told
    // apart by their content. The return value is the muxer's request to run, which the run test
    // below checks.
    bool packet(uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker, uint8_t pt = 96, size_t payload = 100)
    {
        std::vector<uint8_t> body(payload, uint8_t(seq));
        rtp_packet_t* p = rtp_packet_create(mf_get_rtp_context(ctx), pt, marker ? 1 : 0, seq, ts, ssrc, body.data(),
                                            int32_t(body.size()), nullptr, 0);
        const bool run = mf_rtp_muxer_process_rtp(ctx, object, p);
        rtp_packet_destroy(p);
        return run;
    }
    // Runs the muxer as if its 90 kHz clock were ahead_ms later, at 90 ticks per millisecond; for
    // example, ahead_ms 401 adds 36090 ticks.
    void forward(uint64_t ahead_ms = 0) { rtp_muxer_forward(c, mf_90khz_clock(ctx) + ahead_ms * 90); }
    // Waits for at least n packets, then returns every timestamp sent so far, which may be more
    // than n. Callers compare the size to check that nothing extra left.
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
    // Frames leave in timestamp order across substreams: b's 500 goes first, and a's two packets
    // at 1000 stay together.
    m.forward();
    EXPECT_EQ(m.timestamps(5), (std::vector<uint32_t>{500, 1000, 1000, 1500, 2000}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m.timestamps(5).size(), 5u);  // 2500 still held back

    // Past the maximum delay it is forced out and counted as timed out.
    m.forward(401);
    // Running 401 ms ahead passes the maximum delay, so the open frame leaves without its marker.
    EXPECT_EQ(m.timestamps(6).back(), 2500u);
    // The forced packet is counted against b, the substream it belongs to.
    EXPECT_EQ(mf_rtp_muxer_find_substream(m.c, 0xb)->packets_sent_timed_out, 1u);
}

TEST(RtpMuxer, ASilentSubstreamHoldsTheOtherBackOnlyUntilItsStreamTimeout)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("add_substream\nssrc b");
    // The maximum delay is set long enough to play no part, so only the 1000 ms stream timeout can
    // release a's frames.
    m.message("packet_reordering\nenabled yes\nstream_timeout_ms 1000\nmax_delay_ms 60000");
    m.packet(0xb, 1, 500, true);
    m.forward();
    m.timestamps(1);
    m.packet(0xa, 1, 1000, true);
    m.packet(0xa, 2, 2000, true);
    m.forward();  // b is still active and its newest frame is older: a waits
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Only b's 500 has left.
    EXPECT_EQ(m.timestamps(1).size(), 1u);

    // Sleeping past the 1000 ms timeout makes b count as silent at the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    m.packet(0xa, 3, 3000, true);
    m.forward();  // b is silent past its timeout: a's frames leave in order
    EXPECT_EQ(m.timestamps(4), (std::vector<uint32_t>{500, 1000, 2000, 3000}));
    // a's frames were released by b's timeout and not by the maximum delay, so none of them count
    // as timed out.
    EXPECT_EQ(mf_rtp_muxer_find_substream(m.c, 0xa)->packets_sent_timed_out, 0u);
}

TEST(RtpMuxer, WithoutReorderingOrWithOneSubstreamPacketsLeaveInArrivalOrder)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("add_substream\nssrc b");
    m.message("packet_reordering\nmax_delay_ms 100");  // no "enabled": off
    // Without enabled yes, the message turns reordering off even though max_delay_ms is given.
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
    // The rest of frame 200, sequence 5 to 16, asks for no run.
    for (uint16_t s = 5; s <= 16; s++)
        EXPECT_FALSE(m.packet(0xa, s, 200, false)) << s;
    EXPECT_TRUE(m.packet(0xa, 17, 200, false));  // 16 received before it
}

TEST(RtpMuxer, PacedPacketsAreSpacedByTheBitRate)
{
    muxer m;
    m.message("add_substream\nssrc a");
    m.message("packet_pacing\nbit_rate 800000");
    // 20 packets of 1000 bytes at 800 kbit/s: 10 ms apart. Load only adds delay,
    // so the span has a floor however busy the machine is.
    for (uint16_t s = 1; s <= 20; s++)
        m.packet(0xa, s, 3000u * s, true, 96, 988);
    m.forward();
    ASSERT_EQ(m.timestamps(20).size(), 20u);
    std::lock_guard<std::mutex> lock(sent_mutex());
    // Span from the first send to the last. The 95 ms floor is half of the 190 ms that 19 nominal
    // gaps take.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(sent_times().back() - sent_times().front());
    // Nominally 19 gaps of 10 ms; the wheel runs somewhat ahead of the nominal
    // rate, and unpaced packets leave together, so half the nominal span tells.
    EXPECT_GE(span.count(), 95);
    // Pacing keeps the arrival order.
    for (size_t i = 0; i < 20; i++)
        EXPECT_EQ(sent()[i].sequence, i + 1);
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
    // Only the first add_substream took effect; none of the refused messages changed the substream
    // list.
    EXPECT_EQ(m.c->substream_count, 1u);
    // The unknown message frob reports two errors, one naming it and one general.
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
    // A max_bit_rate above the limit is clamped to MF_RTP_MUXER_MAX_BIT_RATE rather than refused.
    EXPECT_EQ(m.c->max_bit_rate, MF_RTP_MUXER_MAX_BIT_RATE);
    m.message("packet_pacing\nbit_rate 3000000\nauto_tune yes");
    // With auto_tune on, bit_rate sets the current rate directly.
    EXPECT_EQ(m.c->current_bit_rate, 3000000u);
    m.message("packet_pacing\nbit_rate 2000000");  // tuned: the current rate stays
    EXPECT_EQ(m.c->current_bit_rate, 3000000u);
    // The new value becomes the stable rate, which the tuner later falls back to.
    EXPECT_EQ(m.c->stable_bit_rate, 2000000u);

    m.message("encoder_hint\npacket_loss 25");
    // Heavy loss drops the current rate to the stable rate and is counted.
    EXPECT_EQ(m.c->current_bit_rate, 2000000u);
    EXPECT_EQ(m.c->heavy_loss_count, 1u);
    // step = min(2000000 / 4, (50000000 - 2000000) / 32) = 500000, halved by the heavy loss.
    m.message("encoder_hint\npacket_loss 0");
    // 2000000 plus half of 500000 gives 2250000.
    EXPECT_EQ(m.c->current_bit_rate, 2250000u);
    m.message("encoder_hint\npacket_loss 2");
    // A 2% loss hint neither raises nor lowers the rate.
    EXPECT_EQ(m.c->current_bit_rate, 2250000u);
    m.message("encoder_hint\npacket_loss 10");  // never below the stable rate
    EXPECT_EQ(m.c->current_bit_rate, 2000000u);
}

TEST(RtpMuxer, PayloadType122CarriesTheRunningCountAfterAMarker)
{
    muxer m;
    m.message("add_substream\nssrc a");
    // A marker comes first, so the payload type 122 packet after it follows a marker.
    m.packet(0xa, 1, 100, true);
    m.packet(0xa, 2, 200, false, 122, 7);  // after a marker: renumbered
    m.packet(0xa, 3, 200, true, 122, 6);   // too short to touch
    m.packet(0xa, 4, 300, false, 122, 7);  // after a marker again
    m.forward();
    m.timestamps(4);
    std::lock_guard<std::mutex> lock(sent_mutex());
    const std::vector<uint8_t>& first = sent()[1].bytes;
    // Payload bytes start at offset 12, after the fixed RTP header; packet 2's body was all 2s
    // before the rewrite.
    EXPECT_EQ(first[12 + 5], 0);
    EXPECT_EQ(first[12 + 6], 0);  // the count starts at 0 and then adds the old byte 6 (2)
    // Packet 3 carries only six payload bytes and passes with its length unchanged.
    EXPECT_EQ(sent()[2].bytes.size(), 12u + 6u);
    EXPECT_EQ(sent()[2].bytes[12 + 5], 3);  // untouched
    // Packet 4 follows packet 3's marker and is rewritten as well.
    const std::vector<uint8_t>& third = sent()[3].bytes;
    EXPECT_EQ(third[12 + 5], 0);
    EXPECT_EQ(third[12 + 6], 2);
}

TEST(RtpMuxer, ReportNamesEachReceivingSubstreamAndResetsItsCounts)
{
    muxer m;
    // SSRCs are hex, so these are 0x1234 and 0x99.
    m.message("add_substream\nssrc 1234");
    m.message("add_substream\nssrc 99");
    m.packet(0x1234, 7, 4000, true);
    m.forward();
    m.timestamps(1);
    char text[MF_REPORT_TEXT_SIZE];
    // Formats the report at the current millisecond clock and 90 kHz clock.
    rtp_muxer_format_report(m.c, text, sizeof(text), mf_millisecond_clock(m.ctx), mf_90khz_clock(m.ctx));
    const std::string r = text;
    EXPECT_EQ(r.rfind("RTPMuxerReport\n", 0), 0u);
    EXPECT_NE(r.find("\nSsrc 1234\n"), std::string::npos) << r;
    // 0x99 received nothing, so it has no section.
    EXPECT_EQ(r.find("Ssrc 99"), std::string::npos);  // nothing received
    EXPECT_NE(r.find("\nPacketsReceived 1\n"), std::string::npos);
    EXPECT_NE(r.find("\nPacketsSent 1\n"), std::string::npos);
    EXPECT_NE(r.find("\nFramesSent 1\n"), std::string::npos);
    // OctetsSent counts the 100 payload bytes only, without the 12-byte header.
    EXPECT_NE(r.find("\nOctetsSent 100\n"), std::string::npos);
    EXPECT_NE(r.find("\nRtpSeqSent 7\n"), std::string::npos);
    rtp_muxer_format_report(m.c, text, sizeof(text), mf_millisecond_clock(m.ctx), mf_90khz_clock(m.ctx));
    // A second report right after the first shows that the first one reset the counters.
    EXPECT_NE(std::string(text).find("\nPacketsSent 0\n"), std::string::npos);
}

TEST(RtpMuxer, EngineBuildsTheObjectFromItsTypeNameAndReportsOnlyAfterPackets)
{
    mf_global_context* ctx = framework();
    constexpr mf_object_handle_t kHandle = 0xA100;
    // This test goes through the engine. The object is created asynchronously from its type name,
    // so the test waits until it is marked created and has state.
    ASSERT_TRUE(mf_object_submit_create(ctx, kHandle, "rtp_muxer", "mux"));
    ASSERT_TRUE(wait_until([&] {
        mf_object_t* o = mf_find_object(ctx, kHandle);
        return o != nullptr && o->status_created != 0 && o->state != nullptr;
    }));
    mf_object_t* o = mf_find_object(ctx, kHandle);
    EXPECT_EQ(mf_rtp_muxer_periodic_tasks(ctx, o, 0), 9000u);  // nothing received yet
    const std::string text = "add_substream\nssrc 42";
    // Control messages are queued as well, so the test waits for the effect instead of checking at
    // once.
    ASSERT_TRUE(mf_object_submit_control(ctx, kHandle, text.c_str(), uint32_t(text.size()), nullptr, 0));
    ASSERT_TRUE(wait_until([&] { return static_cast<mf_rtp_muxer_context_t*>(o->state)->substream_count == 1; }));
    // Destruction is asynchronous too; once it is done, the object is gone from the table.
    mf_object_submit_destroy(ctx, kHandle);
    EXPECT_TRUE(wait_until([&] { return mf_find_object(ctx, kHandle) == nullptr; }));
}

// Lower-case hex, two digits per byte, which is the form bytes.fromhex reads in the Python script
// below.
std::string hex(const std::vector<uint8_t>& b)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Runs command through the shell and collects its standard output until end of file. If popen
// fails the result is empty, which then fails the caller's comparison.
std::string run_capture(const std::string& command)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

TEST(RtpMuxerPeers, SrtpProtectedPacketsUnprotectWithLibsrtpToTheInputPackets)
{
    muxer m;
    m.message("add_substream\nssrc 5151");
    // 30 bytes hold the 16-byte master key and the 14-byte master salt that the AES_128_CM profile
    // uses, filled with a fixed pattern.
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(i * 37 + 1);
    mf_data_block_t attachment{key.data(), uint32_t(key.size()), 0};
    // The key travels as the message's attachment, not in the text.
    m.message("srtp_configure\nssrc 5151\nprofile SRTP_AES_128_CM_SHA1_80", &attachment);
    EXPECT_TRUE(m.error_list().empty());
    for (uint16_t s = 1; s <= 3; s++)
        m.packet(0x5151, s, 9000u * s, true, 96, 50 + s);
    m.forward();
    m.timestamps(3);
    std::vector<sent_packet> wire;
    {
        std::lock_guard<std::mutex> lock(sent_mutex());
        wire = sent();
    }
    std::string args;
    for (const sent_packet& p : wire) {
        // Sequence s is also the payload size above 50, so each packet is 12 header bytes, 50 + s
        // payload bytes and the tag.
        EXPECT_EQ(p.bytes.size(), 12u + 50u + p.sequence + 10u);  // 80-bit tag
        args += " " + hex(p.bytes);
    }
    // Python with pylibsrtp: a single session with an inbound policy for any SSRC unprotects each
    // hex packet in argument order. Each clear packet is printed as hex, one per line.
    const std::string script =
        "import sys\nfrom pylibsrtp import Policy, Session\n"
        "s = Session(policy=Policy(key=bytes.fromhex(sys.argv[1]), ssrc_type=Policy.SSRC_ANY_INBOUND))\n"
        "for h in sys.argv[2:]:\n    print(s.unprotect(bytes.fromhex(h)).hex())\n";
    // Errors from python go to the same output, so a missing module shows up in the failed
    // comparison.
    const std::string out = run_capture("/usr/bin/python3 -c '" + script + "' " + hex(key) + args + " 2>&1");
    std::string expected;
    for (uint16_t s = 1; s <= 3; s++) {
        // 0x80 marks RTP version 2, and the second byte sets the marker bit over payload type 96.
        // Then come sequence s, the timestamp big-endian and SSRC 0x5151, followed by 50 + s bytes
        // of value s.
        std::vector<uint8_t> clear = {0x80, uint8_t(0x80 | 96), 0, uint8_t(s)};
        const uint32_t ts = 9000u * s;
        for (int i = 3; i >= 0; i--)
            clear.push_back(uint8_t(ts >> (8 * i)));
        for (uint8_t b : {0x00, 0x00, 0x51, 0x51})
            clear.push_back(b);
        clear.insert(clear.end(), size_t(50 + s), uint8_t(s));
        expected += hex(clear) + "\n";
    }
    EXPECT_EQ(out, expected);
}

TEST(RtpMuxerPeers, TurnChannelAboveTheDirectRangeFramesPacketsAsChannelDataThatTsharkDecodes)
{
    muxer m;
    m.message("add_substream\nssrc 77");
    m.message("turn_data\nchannel_number 16385");
    m.packet(0x77, 1, 1234, true, 96, 40);
    m.forward();
    m.timestamps(1);
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(sent_mutex());
        bytes = sent()[0].bytes;
    }
    // A 4-byte ChannelData header comes before the 12-byte RTP header and the 40-byte payload.
    ASSERT_EQ(bytes.size(), 4u + 12u + 40u);
    // Channel 16385 is 0x4001, sent big-endian.
    EXPECT_EQ(bytes[0], 0x40);
    EXPECT_EQ(bytes[1], 0x01);
    // The length field counts the 52 bytes of the RTP packet, not the 4-byte header.
    EXPECT_EQ(bytes[2] << 8 | bytes[3], 52);

    // One UDP datagram from port 3478 in a raw-IPv4 capture file.
    char dir[] = "/tmp/rtp_muxer_turnXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/t.pcap";
    // IPv4 header: version 4 with five 32-bit words, don't-fragment set, TTL 64, protocol 17
    // (UDP), loopback to loopback. The length and checksum are filled in below.
    std::vector<uint8_t> ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    const uint16_t udp_length = uint16_t(8 + bytes.size());
    const uint16_t total = uint16_t(20 + udp_length);
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    // Header checksum: sum the 16-bit words while the checksum field is still zero, fold the
    // carries back in, then store the complement.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    // Source port 3478 (0x0d96), destination port 5004 (0x138c), and UDP checksum 0, which means
    // none over IPv4.
    const uint8_t udp[8] = {0x0d, 0x96, 0x13, 0x8c, uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
    ip.insert(ip.end(), udp, udp + 8);
    ip.insert(ip.end(), bytes.begin(), bytes.end());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // pcap file header in host byte order, which readers recognise from the magic number: version
    // 2.4, zone and accuracy zero, snap length 65535, and link type 101 for raw IP.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    fwrite(header, sizeof(header), 1, f);
    // Record header: time 1 s and 0 µs, then the captured and original lengths, both covering the
    // whole IP packet.
    const uint32_t record[4] = {1, 0, uint32_t(ip.size()), uint32_t(ip.size())};
    fwrite(record, sizeof(record), 1, f);
    fwrite(ip.data(), ip.size(), 1, f);
    fclose(f);
    // -d decodes port 3478 as STUN, which covers ChannelData, and only the channel field is
    // printed.
    const std::string out =
        run_capture("tshark -r " + path + " -d udp.port==3478,stun -T fields -e stun.channel 2>/dev/null");
    EXPECT_NE(out.find("0x4001"), std::string::npos) << out;
    (void)system(("rm -rf " + std::string(dir)).c_str());
}

} // namespace
