// Media-control exchange of the encoder: incoming messages as byte tables,
// hello acknowledgements and their timing, the client back-channel buffer,
// application data and pane data, read back from mc_out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/layout/layout_pane_usage.h"
#include "media/video/videosurface/videosurface.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"

namespace {

using Bytes = std::vector<uint8_t>;

using h264_test::test_environment;

// Converts 90 kHz ticks to the test clock's units at 1000/90 per tick, so 9000 ticks advance it by
// 100000 units.
void advance_ticks(uint64_t ticks)
{
    media_clock_asynchronous_mode_advance(test_environment()->clock, ticks * 1000 / 90);
}

// Owns one encoder made through h264_encoder_fns and destroys it at scope end. It reads the
// media-control output container directly, so each test sees exactly what one call queued.
struct Encoder
{
    h264_encoder* enc;
    rtp_packet_builder_t pb;
    explicit Encoder(bool with_builder = false)
    {
        // Zeroed so the fields the encoder may set, such as target_reduction, start at 0.
        memset(&pb, 0, sizeof(pb));
        video_encoder_parameters_t p{};
        p.codec_name = "h264";
        p.name = "enc";
        p.media_environment = test_environment();
        // The encoder only gets a packet builder when asked, so only the hello test can see a
        // target reduction.
        p.packet_builder = with_builder ? &pb : nullptr;
        enc = static_cast<h264_encoder*>(h264_encoder_fns.create(&p));
    }
    ~Encoder() { h264_encoder_fns.destroy(enc); }
    h264_encoder* operator->() { return enc; }
    void receive(const Bytes& b) { h264_encoder_fns.media_control(enc, b.data(), uint32_t(b.size())); }
    // A missing container and an empty one both read as no output.
    Bytes out()
    {
        if (enc->mc_out == nullptr)
            return {};
        return Bytes(enc->mc_out->buffer, enc->mc_out->buffer + enc->mc_out->used);
    }
    void clear_out()
    {
        if (enc->mc_out != nullptr)
            zq_media_control_container_flush(enc->mc_out);
    }
};

// Appends v little-endian, so 0xf000fef7 becomes f7 fe 00 f0, as in the expected acknowledgement.
void le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// An eight-byte message header: version, type, a big-endian payload length and four zero bytes. A
// payload of 16 gives the bytes 0 and 16.
Bytes header(uint8_t type, uint16_t payload, uint8_t version = 18)
{
    return {version, type, uint8_t(payload >> 8), uint8_t(payload), 0, 0, 0, 0};
}

// A type-1 message with a 16-byte payload: the 64-bit id as its low word then its high word, then
// the far end's features, then the features it reflects back.
Bytes hello(uint64_t id, uint32_t features, uint32_t reflected)
{
    Bytes b = header(1, 16);
    le32(b, uint32_t(id));
    le32(b, uint32_t(id >> 32));
    le32(b, features);
    le32(b, reflected);
    return b;
}

// Takes a by value and appends b to it, so messages can be chained into one received buffer.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const uint32_t kHllo = MEDIA_CONTROL_FEATURE_HLLO;

TEST(H264EncoderMediaControl, HelloIsStoredAndAcknowledged)
{
    Encoder e(true);
    e.receive(hello(0x1122334455667788ull, kHllo | 0x10, 0xf000fef7));
    EXPECT_EQ(e->hello_id, 0x1122334455667788ull);
    EXPECT_EQ(e->remote_features, kHllo | 0x10);
    EXPECT_EQ(e->reflected_features, 0xf000fef7u);
    EXPECT_EQ(e->hello_count, 1);
    EXPECT_EQ(e.pb.target_reduction, 12u);
    // A type-2 message of 24 bytes in all. It carries the hello id back in the same little-endian
    // layout.
    const Bytes ack = {18,   2,    0,    16,   0,    0,    0,    0,    0x88, 0x77, 0x66, 0x55,
                       0x44, 0x33, 0x22, 0x11, 0xf7, 0xfe, 0x00, 0xf0, 0x12, 0x00, 0x00, 0x00};
    EXPECT_EQ(e.out(), ack);

    // Without HLLO at the far end no acknowledgement is sent.
    Encoder f;
    // The hello is still counted even though nothing is sent back.
    f.receive(hello(5, 0x10, 0));
    EXPECT_EQ(f->hello_count, 1);
    EXPECT_TRUE(f.out().empty());
}

TEST(H264EncoderMediaControl, MessagesOfTheWrongSizeOrBeyondTheBufferAreIgnored)
{
    Encoder e;
    Bytes cut = hello(1, kHllo, 0);
    // The header still claims 16 payload bytes, but only 12 follow.
    cut.resize(20);
    e.receive(cut);
    // A complete message, but its payload is 20 bytes where a hello needs 16.
    Bytes longer = header(1, 20) + Bytes(20, 0);
    e.receive(longer);
    EXPECT_EQ(e->hello_count, 0);
    EXPECT_TRUE(e.out().empty());
}

TEST(H264EncoderMediaControl, HelloAcknowledgementTiming)
{
    {
        // Our features reflected: only the forced acknowledgement.
        Encoder e;
        e.receive(hello(1, kHllo, 0xf000fef7));
        e.receive(hello(1, kHllo, 0xf000fef7));
        // Each received hello forces its own 24-byte acknowledgement, so two hellos give 48 bytes.
        EXPECT_EQ(e.out().size(), 48u);
        e.clear_out();
        // Once the far end reflects our features, the per-frame path sends nothing even after a
        // long pause.
        advance_ticks(100000);
        h264_encoder_send_hello_ack(e.enc, false);
        EXPECT_TRUE(e.out().empty());
    }
    {
        // Reflected features differ: per-frame acknowledgements, one per 9000 ticks.
        Encoder e;
        e.receive(hello(1, kHllo, 0x3));
        e.clear_out();
        // An acknowledgement went out on receipt, so an immediate per-frame call is still within
        // 9000 ticks of it.
        h264_encoder_send_hello_ack(e.enc, false);
        EXPECT_TRUE(e.out().empty());
        advance_ticks(9001);
        h264_encoder_send_hello_ack(e.enc, false);
        EXPECT_EQ(e.out().size(), 24u);
        h264_encoder_send_hello_ack(e.enc, false);
        EXPECT_EQ(e.out().size(), 24u);
        advance_ticks(9001);
        h264_encoder_send_hello_ack(e.enc, false);
        EXPECT_EQ(e.out().size(), 48u);
    }
}

TEST(H264EncoderMediaControl, ClientBackchannel)
{
    Encoder e;
    uint8_t buffer[64];
    // A 57-byte payload makes a 65-byte message, one more than the 64-byte back-channel holds, so
    // nothing is stored.
    e.receive(header(6, 57) + Bytes(57, 0xaa));
    EXPECT_FALSE(h264_encoder_fns.get_client_backchannel_data(e.enc, buffer, 64));

    const Bytes short_message = header(6, 3) + Bytes{1, 2, 3};
    e.receive(short_message);
    ASSERT_TRUE(h264_encoder_fns.get_client_backchannel_data(e.enc, buffer, 64));
    Bytes expected = short_message;
    expected.resize(64, 0);
    EXPECT_EQ(Bytes(buffer, buffer + 64), expected) << "zero-padded to 64 bytes";

    // A 56-byte payload fills the 64 bytes exactly, header included.
    Bytes full = header(6, 56);
    for (int i = 0; i < 56; i++)
        full.push_back(uint8_t(i + 1));
    e.receive(full);
    EXPECT_FALSE(h264_encoder_fns.get_client_backchannel_data(e.enc, buffer, 63));
    EXPECT_TRUE(e->client_backchannel_pending) << "a buffer too small leaves the message pending";
    ASSERT_TRUE(h264_encoder_fns.get_client_backchannel_data(e.enc, buffer, 64));
    EXPECT_EQ(Bytes(buffer, buffer + 64), full);
    // Delivery clears the pending message, so a second read finds nothing.
    EXPECT_FALSE(h264_encoder_fns.get_client_backchannel_data(e.enc, buffer, 64));
}

// Builds a type-9 message of the given total size. Width and height are written as 16-bit and the
// bit rate as 32-bit, all little-endian. Bytes 24 and 25 are set only in messages of at least 28
// bytes, and byte 26 only in messages of at least 36.
Bytes usage_message(int size)
{
    Bytes b = header(9, uint16_t(size - 8));
    b.resize(size, 0);
    b[8] = 1;  // size hint
    b[9] = 1;  // bit-rate hint
    b[11] = 1; // consumer count
    b[12] = 0x00, b[13] = 0x05; // 1280
    b[14] = 0xd0, b[15] = 0x02; // 720
    b[16] = 0x40, b[17] = 0x42, b[18] = 0x0f, b[19] = 0x00; // 1000000
    if (size >= 28)
        b[24] = 3, b[25] = 0;
    if (size >= 36)
        b[26] = 7;
    return b;
}

TEST(H264EncoderMediaControl, DecoderUsage)
{
    Encoder e;
    // Set beforehand to show that a 24-byte message clears it.
    e->far_end_usage.consumer_count_present = 1;
    e.receive(usage_message(24));
    const video_backchannel_data_t& u = e->far_end_usage;
    EXPECT_TRUE(u.max_size_present);
    EXPECT_TRUE(u.max_bit_rate_present);
    EXPECT_EQ(u.max_width, 1280);
    EXPECT_EQ(u.max_height, 720);
    EXPECT_EQ(u.max_bit_rate, 1000000u);
    EXPECT_FALSE(u.consumer_count_present);
    EXPECT_EQ(u.throttle, 0);

    // Only the 36-byte form carries the throttle byte (7), so the 28-byte message later leaves it
    // in place.
    e.receive(usage_message(36));
    EXPECT_TRUE(u.consumer_count_present);
    EXPECT_EQ(u.num_consumers, 3);
    EXPECT_EQ(u.throttle, 7);

    // Without the hints the values are cleared.
    Bytes none = usage_message(28);
    none[8] = 0;
    none[9] = 0;
    e.receive(none);
    EXPECT_EQ(u.max_width, 0);
    EXPECT_EQ(u.max_height, 0);
    EXPECT_EQ(u.max_bit_rate, 0u);
    EXPECT_EQ(u.throttle, 7) << "a 28-byte message leaves the throttle";
}

TEST(H264EncoderMediaControl, PaneUsage)
{
    layout_pane_usage_t lpu;
    layout_pane_usage_init(&lpu);
    lpu.flags = LPU_FLAG_HAS_DATA | LPU_FLAG_REQUIRED;
    lpu.count = 1;
    // The entry is looked up again below under id 0x1234, expecting width 640 and 2 consumers.
    lpu.entries[0] = {0x1234, 640, 360, 2, 0, 0};
    uint8_t serial[400];
    const int n = layout_pane_usage_serialize(&lpu, serial, sizeof(serial));
    ASSERT_GT(n, 0);
    Encoder e;
    // The serialized pane usage goes in as the payload of a type-34 message.
    e.receive(header(34, uint16_t(n)) + Bytes(serial, serial + n));
    const layout_pane_usage_entry* entry = lpu_lookup(&e->far_end_usage.pane_usage, 0x1234, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->width, 640);
    EXPECT_EQ(entry->consumers, 2);
}

TEST(H264EncoderMediaControl, ParsingStopsAtUnknownTypesBadVersionsAndShortTails)
{
    struct Case
    {
        const char* label;
        Bytes buffer;
        int hellos;
        bool usage;
    };
    // A type-3 message is skipped and parsing goes on. An unknown type 7, a type 2, a wrong
    // version or a tail shorter than a header ends parsing, so nothing after it is read.
    const Case cases[] = {
        {"hello, type 7, usage", hello(1, 0, 0) + header(7, 2) + Bytes{0, 0} + usage_message(24), 1, false},
        {"hello, usage", hello(1, 0, 0) + usage_message(24), 1, true},
        {"bad version first", header(1, 16, 17) + Bytes(16, 0) + usage_message(24), 0, false},
        {"hello, 5 stray bytes", hello(1, 0, 0) + Bytes{18, 9, 0, 0, 0}, 1, false},
        {"two hellos", hello(1, 0, 0) + hello(2, 0, 0), 2, false},
        {"reference feedback read past", header(3, 16) + Bytes(16, 0) + usage_message(24), 0, true},
        {"hello ack is not ours to take", header(2, 16) + Bytes(16, 0) + usage_message(24), 0, false},
    };
    for (const Case& c : cases) {
        Encoder e;
        e.receive(c.buffer);
        EXPECT_EQ(e->hello_count, c.hellos) << c.label;
        EXPECT_EQ(bool(e->far_end_usage.max_size_present), c.usage) << c.label;
    }
}

TEST(H264EncoderMediaControl, ApplicationData)
{
    Encoder e;
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    h264_encoder_fns.application_data(e.enc, data.data(), uint32_t(data.size()));
    // The data goes out as a type-5 message with a header in front of it.
    EXPECT_EQ(e.out(), header(5, 10) + data);
    e.clear_out();

    // 999 bytes is the largest payload that is accepted.
    const Bytes largest(999, 0x5a);
    h264_encoder_fns.application_data(e.enc, largest.data(), 999);
    EXPECT_EQ(e.out(), header(5, 999) + largest);
    e.clear_out();

    // Log output is sent to a temporary file for the two refused calls, then read back, at most
    // 511 bytes, to find the refusal line.
    FILE* f = tmpfile();
    zq_media_log_enable(4, 4);
    zq_media_log_set_printf(true, f);
    const Bytes too_large(1000, 1);
    h264_encoder_fns.application_data(e.enc, too_large.data(), 1000);
    // 70000 is also refused; only the 1000-byte refusal text is checked.
    h264_encoder_fns.application_data(e.enc, too_large.data(), 70000);
    zq_media_log_set_printf(false, nullptr);
    rewind(f);
    char text[512] = {};
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    EXPECT_TRUE(e.out().empty());
    EXPECT_NE(strstr(text, "enc refusing application data of 1000 bytes"), nullptr) << text;
}

TEST(H264EncoderMediaControl, PaneDataIsHeldWithPdatAndMovedEveryTwoSeconds)
{
    videosurface_t* surf = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    ASSERT_NE(surf, nullptr);
    // The surface carries one type-35 message in its pane-data container.
    surf->pane_data = zq_media_control_container_create(test_environment(), "pane data", 256);
    const Bytes message = header(35, 4) + Bytes{'a', 'b', 'c', 0};
    ASSERT_TRUE(zq_media_control_container_append_raw(surf->pane_data, message.data(), int(message.size())));

    Encoder plain;
    h264_encoder_enqueue_media_control_from_surface_pane_data(plain.enc, surf);
    // Without PDAT at the far end the encoder does not hold the surface's pane data.
    EXPECT_EQ(plain->pane_data, nullptr) << "no PDAT at the far end";

    Encoder e;
    e->remote_features = MEDIA_CONTROL_FEATURE_PDAT;
    // 360000 ticks, four seconds of a 90 kHz clock, so this first move is well past two seconds.
    advance_ticks(90 * 2000 * 2);
    h264_encoder_enqueue_media_control_from_surface_pane_data(e.enc, surf);
    // The plain and passthrough copies are held separately, and one move sends both, which is why
    // the message appears twice.
    h264_encoder_enqueue_media_control_from_passthrough_surface_pane_data(e.enc, surf);
    ASSERT_NE(e->pane_data, nullptr);
    h264_encoder_move_pane_data(e.enc);
    EXPECT_EQ(e.out(), message + message);
    EXPECT_EQ(e->pane_data, nullptr);
    EXPECT_EQ(e->passthrough_pane_data, nullptr);

    // Within two seconds of the last move nothing moves.
    e.clear_out();
    h264_encoder_enqueue_media_control_from_surface_pane_data(e.enc, surf);
    // 90000 ticks is one second, so this move falls inside the two-second wait.
    advance_ticks(90 * 1000);
    h264_encoder_move_pane_data(e.enc);
    EXPECT_TRUE(e.out().empty());
    // Together with the second before, the clock is now 2001 ms past the last move, so the held
    // message goes out.
    advance_ticks(90 * 1001);
    h264_encoder_move_pane_data(e.enc);
    EXPECT_EQ(e.out(), message);
    videosurface_destroy(surf);
}

} // namespace
