/*
 * Tests the media control container, a growable buffer of framed messages. Each message has an
 * 8-byte header: version, type, a 16-bit big-endian payload length, and a 4-byte uid copied in
 * host byte order, followed by the payload. The message helper builds that framing by hand so
 * expected bytes can be compared with c->buffer. Tests cover raw walks and their stdout error
 * reports, append and iterate, growth to 8192 bytes, head extraction, serialisation into an SEI
 * NAL unit checked against a trace of a libx264 stream, filters, server names, references,
 * usage-info merging and feature-flag text. The null calls tried are refused or answered
 * harmlessly, and misuse asserts stop the process.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/misc/zq_media_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

// For example, message(1, 5, 16 bytes) is 24 bytes: version 18, type 1, length 0 then 16, uid 5,
// then the payload.
Bytes message(uint8_t type, uint32_t uid, const Bytes& payload, uint8_t version = 18)
{
    Bytes m = {version, type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    // Zero-fills bytes 4 to 7 before the uid is copied over them.
    m.resize(8);
    memcpy(m.data() + 4, &uid, 4);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes content(zq_media_control_container_t* c)
{
    // Copies only the used bytes, so comparisons ignore spare capacity.
    return Bytes(c->buffer, c->buffer + c->used);
}

struct Container
{
    // 2048 is the starting capacity; the growth test shows it rising in 2048-byte steps.
    zq_media_control_container_t* c = zq_media_control_container_create(nullptr, "test", 2048);
    ~Container() { zq_media_control_container_destroy(c); }
};

TEST(MediaControl, WalkOfRawSequences)
{
    // 24 + 10 = 34 bytes in all.
    const Bytes two = message(1, 5, Bytes(16, 1)) + message(35, 7, {2, 'a'});
    Bytes short_by_one = message(1, 0, {1, 2, 3});
    // The header claims 3 payload bytes but only 2 follow, 10 bytes in all, which the report shows
    // as offset/total/left/header/claimed payload.
    short_by_one.pop_back();
    struct Case { const char* what; Bytes bytes; bool ok; int appended; const char* report; };
    // One trailing byte is tolerated. Two or more trailing bytes that are too few for a header
    // fail with an error1 report of offset/total/left/header size, e.g. 34/36/2/8. Versions 0 and
    // 32 pass while 33 fails. appended is how many bytes a successful walk adds, and a failure
    // adds none.
    const Case cases[] = {
        {"two messages", two, true, 34, nullptr},
        {"one extra byte", two + Bytes{9}, true, 34, nullptr},
        {"two extra bytes", two + Bytes{9, 9}, false, 0, "test: iterate error1 34/36/2/8\n"},
        {"seven extra bytes", two + Bytes(7, 0), false, 0, "iterate error1 34/41/7/8"},
        {"version 33", message(1, 0, {}, 33), false, 0, "iterate error offs=0 len=8 left=8, bad version 0x21\n"},
        {"version 0", message(1, 0, {}, 0), true, 8, nullptr},
        {"version 32", message(1, 0, {}, 32), true, 8, nullptr},
        {"payload one byte short", short_by_one, false, 0, "test: iterate error2 0/10/10/8/3\n"},
        {"empty", {}, true, 0, nullptr},
    };
    for (const Case& k : cases) {
        Container box;
        // An empty type-2 message first puts 8 bytes in the container, so each case measures from
        // 8 and a rejected raw append must leave those 8 bytes as they were.
        zq_media_control_container_append(box.c, 2, 0, 0, nullptr);
        // Error reports go to stdout. Capturing them checks both the specific report and the
        // general append-failure line, and an empty capture when the walk passes.
        testing::internal::CaptureStdout();
        const bool ok = zq_media_control_container_append_raw(box.c, k.bytes.data(), int(k.bytes.size()));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, k.ok) << k.what;
        EXPECT_EQ(box.c->used, 8 + k.appended) << k.what;
        if (k.report != nullptr) {
            EXPECT_NE(out.find(k.report), std::string::npos) << k.what << ": " << out;
            EXPECT_NE(out.find("zq_media_control_container test append iterate raw error\n"), std::string::npos);
        } else {
            EXPECT_EQ(out, "") << k.what;
        }
        // The stand-alone walker with no callback gives the same verdict as append_raw.
        EXPECT_EQ(zq_media_control_container_iterate_raw("raw", k.bytes.data(), int(k.bytes.size()), nullptr, nullptr),
                  k.ok);
    }
}

void count_types(void* context, const zq_media_control_header* h)
{
    // Records type*1000 + payload length, so a 16-byte HELLO of type 1 gives 1016.
    static_cast<std::vector<int>*>(context)->push_back(h->type * 1000 + zq_media_control_payload_length(h));
}

TEST(MediaControl, AppendIterateAndNulls)
{
    Container box;
    const uint8_t hello[16] = {1, 2, 3};
    EXPECT_TRUE(zq_media_control_container_append(box.c, ZQ_MEDIA_CONTROL_HELLO, 16, 0x11223344, hello));
    EXPECT_TRUE(zq_media_control_container_append(box.c, ZQ_MEDIA_CONTROL_LAYOUT_INFO, 0, 0, nullptr));
    // HELLO has type 1 and LAYOUT_INFO type 32; only the first carries a uid.
    EXPECT_EQ(content(box.c), message(1, 0x11223344, Bytes(hello, hello + 16)) + message(32, 0, {}));
    std::vector<int> seen;
    EXPECT_TRUE(zq_media_control_container_iterate(box.c, &seen, count_types));
    EXPECT_EQ(seen, (std::vector<int>{1016, 32000}));
    // 24 + 8 bytes.
    EXPECT_EQ(zq_media_control_container_length_used(box.c), 32);
    EXPECT_FALSE(zq_media_control_container_empty(box.c));
    zq_media_control_container_flush(box.c);
    EXPECT_TRUE(zq_media_control_container_empty(box.c));

    // With a null container, appends fail. Iterate, empty, verify and concatenate with a null
    // source all report success, length is 0, and reference and filter return null.
    EXPECT_FALSE(zq_media_control_container_append(nullptr, 1, 0, 0, nullptr));
    EXPECT_FALSE(zq_media_control_container_append_raw(nullptr, hello, 8));
    EXPECT_TRUE(zq_media_control_container_iterate(nullptr, nullptr, count_types));
    EXPECT_TRUE(zq_media_control_container_empty(nullptr));
    EXPECT_EQ(zq_media_control_container_length_used(nullptr), 0);
    EXPECT_EQ(zq_media_control_container_reference(nullptr), nullptr);
    EXPECT_EQ(zq_media_control_container_filter(nullptr, 1u), nullptr);
    EXPECT_TRUE(zq_media_control_container_concatenate(box.c, nullptr));
    EXPECT_TRUE(zq_media_control_container_verify(nullptr, "x"));
    zq_media_control_container_destroy(nullptr);
}

TEST(MediaControl, GrowthStopsAt8192)
{
    Container box;
    const Bytes payload(992, 0x5A);
    // 1000-byte messages: the 3rd needs 4096, the 5th 6144, the 7th 8192.
    const int capacities[] = {2048, 2048, 4096, 4096, 6144, 6144, 8192, 8192};
    for (int i = 0; i < 8; i++) {
        // Each message is 8 + 992 = 1000 bytes. Capacity grows by 2048 only when the next message
        // does not fit: 2000 fits in 2048, while 3000 needs 4096.
        EXPECT_TRUE(zq_media_control_container_append(box.c, 5, 992, 0, payload.data())) << i;
        EXPECT_EQ(box.c->capacity, capacities[i]);
    }
    const Bytes before = content(box.c);
    // A ninth message would need 9000 bytes, over 8192, so it fails and leaves the contents and
    // capacity unchanged.
    EXPECT_FALSE(zq_media_control_container_append(box.c, 5, 992, 0, payload.data()));
    EXPECT_EQ(content(box.c), before);
    EXPECT_EQ(box.c->capacity, 8192);
    const Bytes raw = message(5, 0, Bytes(200, 1));
    // Raw appends are refused at the limit too: 8000 + 208 > 8192.
    EXPECT_FALSE(zq_media_control_container_append_raw(box.c, raw.data(), int(raw.size())));
    EXPECT_EQ(content(box.c), before);
}

TEST(MediaControl, ContainerWithoutBufferRefusesAppends)
{
    // Capacity 0 creates a container without a buffer.
    zq_media_control_container_t* c = zq_media_control_container_create(nullptr, "none", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(zq_media_control_container_append(c, 1, 0, 0, nullptr));
    const Bytes raw = message(1, 0, {});
    EXPECT_FALSE(zq_media_control_container_append_raw(c, raw.data(), int(raw.size())));
    EXPECT_TRUE(zq_media_control_container_empty(c));
    zq_media_control_container_destroy(c);
}

TEST(MediaControl, ExtractHead)
{
    Container box;
    // Messages of 100, 900 and 10 bytes.
    const Bytes m1 = message(5, 1, Bytes(92, 1)), m2 = message(5, 2, Bytes(892, 2)), m3 = message(5, 3, Bytes(2, 3));
    const Bytes all = m1 + m2 + m3;
    ASSERT_TRUE(zq_media_control_container_append_raw(box.c, all.data(), int(all.size())));
    uint8_t out[2048];
    // 99 is less than the first message's 100 bytes, so nothing is taken.
    EXPECT_EQ(zq_media_control_container_extract_head(box.c, 99, out), 0);
    EXPECT_EQ(content(box.c), all);
    // 100 + 900 > 950: only the first goes, and the small third waits its turn.
    EXPECT_EQ(zq_media_control_container_extract_head(box.c, 950, out), 100);
    EXPECT_EQ(Bytes(out, out + 100), m1);
    EXPECT_EQ(content(box.c), m2 + m3);
    // The rest, 900 + 10 = 910 bytes, fits in 2000.
    EXPECT_EQ(zq_media_control_container_extract_head(box.c, 2000, out), 910);
    EXPECT_TRUE(zq_media_control_container_empty(box.c));
}

TEST(MediaControl, SerialiseHeadBudgets)
{
    struct Case { int bits; bool written; int bytes; };
    // Output is the 16-byte UUID followed by whole messages. The first message takes 24 bytes (192
    // bits), so budgets of 135 and 191 bits write nothing, while 10000 bits also fits the 12-byte
    // second message.
    const Case cases[] = {{135, false, 0}, {191, false, 0}, {192, true, 24}, {10000, true, 24 + 12}};
    for (const Case& k : cases) {
        Container box;
        zq_media_control_container_append(box.c, 5, 0, 9, nullptr);
        zq_media_control_container_append(box.c, 5, 4, 9, "abcd");
        uint8_t buffer[256] = {};
        bs_wr_t w;
        bs_wr_init(&w, buffer, sizeof(buffer));
        // The bit count shows that a refused write leaves the writer untouched.
        EXPECT_EQ(zq_media_control_container_serialise_head(box.c, &w, k.bits), k.written) << k.bits;
        EXPECT_EQ(bs_wr_num_bits(&w), k.bytes * 8) << k.bits;
        if (k.written) {
            EXPECT_EQ(0, memcmp(buffer, zq_media_control_sei_uuid, 16));
            EXPECT_EQ(Bytes(buffer + 16, buffer + 24), message(5, 9, {}));
        }
    }
}

TEST(MediaControl, Filters)
{
    Container box;
    // Messages of 10, 10, 36 and 24 bytes.
    const Bytes all = message(35, 7, {1, 'x'}) + message(35, 8, {2, 'y'}) + message(9, 7, Bytes(28, 0)) +
                      message(1, 0, Bytes(16, 0));
    ASSERT_TRUE(zq_media_control_container_append_raw(box.c, all.data(), int(all.size())));
    struct Case { uint8_t type; uint32_t uid; Bytes want; };
    // filter_remove drops messages that match both the type and the uid, with 0 matching anything.
    // {35,0} drops both type-35 messages, {0,7} both uid-7 messages, {35,8} only the 35/8 one, and
    // {0,0} drops everything.
    const Case cases[] = {
        {35, 0, message(9, 7, Bytes(28, 0)) + message(1, 0, Bytes(16, 0))},
        {0, 7, message(35, 8, {2, 'y'}) + message(1, 0, Bytes(16, 0))},
        {35, 8, message(35, 7, {1, 'x'}) + message(9, 7, Bytes(28, 0)) + message(1, 0, Bytes(16, 0))},
        {0, 0, {}},
    };
    for (const Case& k : cases) {
        zq_media_control_container_t* f = zq_media_control_container_filter_remove(box.c, k.type, k.uid);
        EXPECT_EQ(content(f), k.want) << int(k.type) << "/" << k.uid;
        // Each filtered copy starts at the 2048-byte default capacity.
        EXPECT_EQ(f->capacity, 2048);
        zq_media_control_container_destroy(f);
    }
    // A uid filter keeps only that uid's messages; uid 0 keeps just the HELLO sent with uid 0.
    zq_media_control_container_t* by_uid = zq_media_control_container_filter(box.c, 7u);
    EXPECT_EQ(content(by_uid), message(35, 7, {1, 'x'}) + message(9, 7, Bytes(28, 0)));
    zq_media_control_container_destroy(by_uid);
    zq_media_control_container_t* zero = zq_media_control_container_filter(box.c, 0u);
    EXPECT_EQ(content(zero), message(1, 0, Bytes(16, 0)));
    zq_media_control_container_destroy(zero);
    // The predicate form keeps the messages for which the callback returns true.
    auto only_type_9 = [](void*, const zq_media_control_header* h) { return h->type == 9; };
    zq_media_control_container_t* pred = zq_media_control_container_filter(box.c, nullptr, only_type_9);
    EXPECT_EQ(content(pred), message(9, 7, Bytes(28, 0)));
    zq_media_control_container_destroy(pred);
}

TEST(MediaControl, ReceivedLongPayloadsSurviveFilters)
{
    // A far end may send payloads above the writers' own limit; copying them
    // must not stop the process.
    Container box;
    // A 1500-byte payload is above the length that append itself asserts on, since 1000 already
    // dies in the death test.
    const Bytes big = message(5, 3, Bytes(1500, 4));
    ASSERT_TRUE(zq_media_control_container_append_raw(box.c, big.data(), int(big.size())));
    zq_media_control_container_t* f = zq_media_control_container_filter_remove(box.c, 35, 0);
    // The filter copies the long message whole.
    EXPECT_EQ(content(f), big);
    zq_media_control_container_destroy(f);
}

TEST(MediaControl, ServerNamesAndPrint)
{
    Container box;
    // Each type-35 payload is a kind byte followed by text; this one is 1 + 39 = 40 bytes.
    Bytes forty = {2};
    for (int i = 0; i < 39; i++)
        forty.push_back(uint8_t('a' + i % 26));
    const Bytes all = message(35, 4, forty) + message(35, 4, {1, 'h', 'q'}) + message(35, 5, {1, 'z'}) +
                      message(35, 4, {}) + message(35, 4, {7, 'w'});
    ASSERT_TRUE(zq_media_control_container_append_raw(box.c, all.data(), int(all.size())));
    char text[256] = "start\n";
    EXPECT_TRUE(zq_media_control_container_get_server_name(box.c, 4, text, sizeof(text)));
    // Kind 2 prints as from:, kind 1 as at:, and an empty payload or kind 7 as ?:. The 39-letter
    // text is cut to 31, and uid 5's message is left out. The output follows the text already in
    // the buffer.
    EXPECT_STREQ(text, "start\nfrom: abcdefghijklmnopqrstuvwxyzabcde\nat: hq\n?: \n?: w\n");
    char small[10] = "";
    zq_media_control_container_get_server_name(box.c, 4, small, sizeof(small));
    // Cut to fit 10 bytes, terminator included.
    EXPECT_STREQ(small, "from: abc");

    testing::internal::CaptureStdout();
    zq_media_control_container_print(box.c);
    const std::string out = testing::internal::GetCapturedStdout();
    // The second message starts at 48, after the first one's 8 + 40 bytes. The total is 48 + 11 +
    // 10 + 8 + 10 = 87.
    EXPECT_NE(out.find("offs 48 UID 4 ZQ_MEDIA_CONTROL_PANE_SERVER_NAME: hq\n"), std::string::npos) << out;
    EXPECT_NE(out.find("len 87 max_len 2048 : offs 0 msg v 18 type 35 UID 4 pl_len 40\n"), std::string::npos) << out;
}

TEST(MediaControl, ReferencesAndConcatenate)
{
    zq_media_control_container_t* a = zq_media_control_container_create(nullptr, "a", 2048);
    zq_media_control_container_t* b = zq_media_control_container_create(nullptr, "b", 2048);
    // reference returns the same pointer with the count raised to 2, so the destroy that follows
    // only drops it back to 1 and a stays usable.
    EXPECT_EQ(zq_media_control_container_reference(a), a);
    EXPECT_EQ(a->reference_count, 2);
    zq_media_control_container_destroy(a);
    zq_media_control_container_append(a, 1, 2, 3, "xy");
    zq_media_control_container_append(b, 4, 1, 5, "z");
    // b's messages follow a's, and b itself is left to its own destroy.
    EXPECT_TRUE(zq_media_control_container_concatenate(a, b));
    EXPECT_EQ(content(a), message(1, 3, {'x', 'y'}) + message(4, 5, {'z'}));
    EXPECT_TRUE(zq_media_control_container_concatenate(a, nullptr));
    zq_media_control_container_destroy(a);
    zq_media_control_container_destroy(b);
}

TEST(MediaControlDeathTest, MisuseStopsTheProcess)
{
    Container box;
    // A 1000-byte payload trips the length assert.
    EXPECT_DEATH(zq_media_control_container_append(box.c, 5, 1000, 0, nullptr), "length<");
    zq_media_control_container_append(box.c, 5, 0, 0, nullptr);
    EXPECT_DEATH(
        {
            box.c->buffer[0] = 40;
            zq_media_control_container_verify(box.c, "label");
        },
        "container verify failed");
}

TEST(MediaControl, UsageInfoMerge)
{
    zq_media_control_decoder_usage_info_v3 a{}, b{};
    a.size_valid = 1; a.bit_rate_valid = 1; a.total_valid = 1;
    a.width = 640; a.height = 720; a.bit_rate = 100; a.total = 65535; a.value_u8 = 3; a.layer[2] = 9;
    a.resolution_valid = 1; a.resolution_1 = 4; a.resolution_2 = 5; a.reserved = 77;
    b.size_valid = 1; b.bit_rate_valid = 0; b.total_valid = 1;
    b.width = 1280; b.height = 360; b.bit_rate = 50; b.total = 2; b.value_u8 = 1; b.layer[2] = 10;
    b.resolution_valid = 1; b.resolution_1 = 1; b.resolution_2 = 1; b.reserved = 1;
    zq_media_control_decoder_usage_info_v3 m = a;
    zq_media_control_combine_decoder_usage_info(&m, &b);
    EXPECT_EQ(m.size_valid, 1); EXPECT_EQ(m.bit_rate_valid, 0); EXPECT_EQ(m.total_valid, 1);
    // Width, height, value_u8 and layer[2] come out as the larger of the two inputs.
    // bit_rate_valid becomes 0 because b's flag is 0, and reserved keeps the first record's value.
    EXPECT_EQ(m.width, 1280); EXPECT_EQ(m.height, 720); EXPECT_EQ(m.bit_rate, 100u);
    EXPECT_EQ(m.total, 1); EXPECT_EQ(m.value_u8, 3); EXPECT_EQ(m.layer[2], 10); EXPECT_EQ(m.reserved, 77);
    EXPECT_EQ(m.resolution_1, 1); EXPECT_EQ(m.resolution_2, 1);
    // Otherwise a record with its own resolution keeps it, one without takes the other's.
    b.resolution_1 = 2;
    m = a;
    zq_media_control_combine_decoder_usage_info(&m, &b);
    EXPECT_EQ(m.resolution_1, 4);
    m = a;
    m.resolution_valid = 0;
    zq_media_control_combine_decoder_usage_info(&m, &b);
    EXPECT_EQ(m.resolution_valid, 1);
    EXPECT_EQ(m.resolution_1, 2);
    // A null destination is accepted.
    zq_media_control_combine_decoder_usage_info(nullptr, &b);
}

TEST(MediaControl, FeatureFlagText)
{
    char text[256];
    // Bit 0 is SPR and bit 1 is HLLO. Each name is followed by L for local only, R for remote
    // only, B for both or - for neither, so local 0x3 with remote 0x2 gives SPR L and HLLO B. The
    // return value is the length written.
    const uint32_t n = media_control_feature_flags_string_append(text, sizeof(text), 0x3, 0x2);
    EXPECT_STREQ(text, "SPR L,HLLO B,RPS -,RPR -,CABC -,DSCF -,FEC -,FRAG -,RETR -,LAYI -,USGE -,PART -,PANE -,PDAT -,");
    EXPECT_EQ(n, strlen(text));
    struct Case { const char* text; uint32_t local, remote; };
    // Parsing reverses the text: a leading label is skipped, a name run into another character is
    // not recognised, and an empty string gives 0 for both, overwriting the 99s.
    const Case cases[] = {
        {"SPR B,HLLO R,", 0x1, 0x3},
        {"ZqMediaControlFeatures SPR L,HLLO B,RPS -,RETR R,PDAT B,", 0x4003, 0x6002},
        {"xSPR B,", 0, 0},
        {"", 0, 0},
    };
    for (const Case& k : cases) {
        uint32_t l = 99, r = 99;
        media_control_feature_flags_extract(k.text, &l, &r);
        EXPECT_EQ(l, k.local) << k.text;
        EXPECT_EQ(r, k.remote) << k.text;
    }
    for (uint32_t local : {0u, 0x7FFFu, 0x1234u}) {
        for (uint32_t remote : {0u, 0x4001u, 0x7EFFu}) {
            media_control_feature_flags_string_append(text, sizeof(text), local, remote);
            uint32_t l, r;
            media_control_feature_flags_extract(text, &l, &r);
            // Bits 8 and 15 (mask 0x8100) have no name in the text, so they are lost on the round
            // trip.
            EXPECT_EQ(l, local & ~0x8100u);
            EXPECT_EQ(r, remote & ~0x8100u);
        }
    }
    // Null outputs are accepted.
    media_control_feature_flags_extract("SPR B", nullptr, nullptr);
}

// SEI NAL unit (user data unregistered) around a serialised head.
Bytes sei_nal(const Bytes& payload)
{
    // 0x06 is the H.264 SEI NAL header byte and 5 the user-data-unregistered payload type. The
    // size follows as one 0xFF per 255 plus a final byte for the remainder, so 300 is written as
    // FF then 45.
    Bytes rbsp = {0x06, 5};
    size_t size = payload.size();
    while (size >= 255) {
        rbsp.push_back(0xFF);
        size -= 255;
    }
    rbsp.push_back(uint8_t(size));
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    // 0x80 is the RBSP stop bit; escape then adds emulation-prevention bytes.
    rbsp.push_back(0x80);
    return h264_trace::escape(rbsp);
}

TEST(MediaControl, SeiPayloadInALibx264Stream)
{
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/a.264";
    ASSERT_TRUE(h264_trace::make_stream(path));

    Container box;
    Bytes name = {2};
    for (const char* s = "media.example"; *s; s++)
        name.push_back(uint8_t(*s));
    // Kind 2 followed by the name text, as in the server-name test.
    zq_media_control_container_append(box.c, ZQ_MEDIA_CONTROL_PANE_SERVER_NAME, uint16_t(name.size()), 0x1234,
                                      name.data());
    const Bytes zeros(20, 0);   // zero runs that need emulation prevention
    zq_media_control_container_append(box.c, ZQ_MEDIA_CONTROL_APPLICATION_DATA, 20, 0, zeros.data());
    const Bytes messages = content(box.c);

    uint8_t buffer[1024] = {};
    bs_wr_t w;
    bs_wr_init(&w, buffer, sizeof(buffer));
    // A 768-byte budget covers the UUID and both messages.
    ASSERT_TRUE(zq_media_control_container_serialise_head(box.c, &w, 8 * 768));
    // Flushes pending bits so that the bit count is a whole number of bytes.
    bs_wr_flush(&w);
    const Bytes payload(buffer, buffer + bs_wr_num_bits(&w) / 8);
    // Serialising the head removes what was written, which here is everything.
    EXPECT_TRUE(zq_media_control_container_empty(box.c));

    auto nals = h264_trace::split_nals(h264_trace::read_file(path));
    size_t first_slice = 0;
    // Finds the first IDR slice (nal_unit_type 5) so the SEI goes in just before it.
    while (first_slice < nals.size() && (nals[first_slice][0] & 0x1F) != 5)
        first_slice++;
    ASSERT_LT(first_slice, nals.size());
    nals.insert(nals.begin() + long(first_slice), sei_nal(payload));
    const std::string path2 = dir + "/sei.264";
    h264_trace::write_file(path2, h264_trace::annex_b(nals));

    // In the decoder trace, an SEI whose UUID matches must carry exactly the messages that were
    // serialised.
    const auto traced = h264_trace::parse_trace(h264_trace::trace(path2));
    bool found = false;
    for (const auto& nal : traced) {
        Bytes uuid, data;
        for (const auto& f : nal.fields) {
            if (f.name.rfind("uuid_iso_iec_11578[", 0) == 0)
                uuid.push_back(uint8_t(f.value));
            if (f.name.rfind("user_data_payload_byte[", 0) == 0)
                data.push_back(uint8_t(f.value));
        }
        if (uuid == Bytes(zq_media_control_sei_uuid, zq_media_control_sei_uuid + 16)) {
            EXPECT_EQ(data, messages);
            found = true;
        }
    }
    EXPECT_TRUE(found);

    // Read back the way a decoder does: payload type, size, UUID, messages.
    const Bytes rbsp = h264_trace::unescape(sei_nal(payload));
    Bytes padded = rbsp;
    padded.resize(rbsp.size() + BS_RD_PADDING);
    bs_rd_t r;
    // The bit length excludes the padding the reader needs after the data.
    bs_rd_init(&r, padded.data(), int(rbsp.size() * 8));
    EXPECT_EQ(bs_rd_read(&r, 8), 0x06u);
    EXPECT_EQ(bs_rd_read(&r, 8), 5u);
    int size = 0;
    uint32_t byte;
    while ((byte = bs_rd_read(&r, 8)) == 0xFF)
        size += 255;
    size += int(byte);
    const uint8_t* uuid = bs_rd_get_raw_bytes(&r, 16);
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(0, memcmp(uuid, zq_media_control_sei_uuid, 16));
    Container back;
    // The SEI size covers the UUID and the messages, so the messages take size - 16 bytes.
    EXPECT_TRUE(zq_media_control_container_deserialise_append(back.c, &r, size - 16));
    EXPECT_EQ(content(back.c), messages);
    h264_trace::remove_dir(dir);
}

TEST(MediaControl, DeserialiseAppendRefusesDamage)
{
    Container box;
    const Bytes good = message(5, 1, {1, 2, 3});
    Bytes data = good;
    data.resize(data.size() + BS_RD_PADDING);
    bs_rd_t r;
    bs_rd_init(&r, data.data(), int(good.size() * 8));
    EXPECT_TRUE(zq_media_control_container_deserialise_append(box.c, &r, 100));   // bounded by the bits left
    EXPECT_EQ(content(box.c), good);
    bs_rd_init(&r, data.data(), int(good.size() * 8));
    testing::internal::CaptureStdout();
    // A 10-byte limit cuts into the 11-byte message, so nothing is appended; the report it prints
    // is captured and discarded.
    EXPECT_FALSE(zq_media_control_container_deserialise_append(box.c, &r, 10));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(content(box.c), good);
    bs_rd_init(&r, data.data(), 7);
    // Seven bits is less than the first header byte.
    EXPECT_FALSE(zq_media_control_container_deserialise_append(box.c, &r, 1));
}

} // namespace
