/*
 * Tests the layout record's life cycle, hashing, pass-through conversion, classification, text
 * dumps and, above all, its serialised forms. Helpers build layouts from pane lists or grids,
 * serialise them into a padded buffer and read them back. independent_hash rebuilds the hash image
 * byte by byte, so that round trips can be checked against something other than the code under
 * test. The serialisation tests pin exact bit counts, the version nibble, the trailing check value
 * and padding, damage and shortening, sorting with pane dropping, supplements, and 600 seeded
 * random layouts.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/media_common/bitstream/bitstream.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/layout/layout.h"

namespace {

// A pane as the tests specify it: physical rectangle, flags and uid.
struct Pane { uint16_t x, y, w, h; uint32_t flags; uint32_t uid; };

// Builds a layout with room for exactly these panes and forces its hash. Other fields remain as
// layout_info_create leaves them.
layout_info_t* make(uint16_t sw, uint16_t sh, const std::vector<Pane>& panes, uint8_t version = 5, uint8_t flags = 0)
{
    layout_info_t* li = layout_info_create(int(panes.size()));
    li->size_hint_w = sw;
    li->size_hint_h = sh;
    li->flags = flags;
    li->preferred_tx_version = version;
    for (const Pane& p : panes) {
        layout_pane_t& q = li->panes[li->num_panes++];
        q.x = p.x; q.y = p.y; q.w = p.w; q.h = p.h; q.flags = p.flags; q.uid = p.uid;
    }
    layout_info_set_hash(li, true);
    return li;
}

// Row-major grid with no gaps. Every pane gets flags 7 and a distinct uid.
std::vector<Pane> grid(int columns, int rows, uint16_t w, uint16_t h)
{
    std::vector<Pane> panes;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < columns; c++)
            panes.push_back({uint16_t(c * w), uint16_t(r * h), w, h, 7, uint32_t(0x1000 + r * 16 + c)});
    return panes;
}

// The hash image written out field by field, as the far end builds it.
uint32_t independent_hash(const layout_info_t* li)
{
    // 16 header bytes plus 36 per pane. The image is held in 32-bit words so it starts on a 4-byte
    // boundary, and it is rounded up with one spare word.
    std::vector<uint32_t> words((16 + 36 * li->num_panes) / 4 + 1);
    uint8_t* b = reinterpret_cast<uint8_t*>(words.data());
    int o = 0;
    auto u8 = [&](uint32_t v) { b[o++] = uint8_t(v); };
    auto u16 = [&](uint32_t v) { u8(v & 0xFF); u8(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    u8(li->flags); u8(li->num_panes); u16(li->size_hint_w); u16(li->size_hint_h); u16(li->lgl_w); u16(li->lgl_h);
    u16(li->dock_min_y); u16(li->dock_max_y); u16(0);
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        u32(p.uid); u16(p.x); u16(p.y); u16(p.w); u16(p.h); u32(p.flags); u16(p.orig_w); u16(p.orig_h);
        u16(p.scale_w); u16(p.scale_h); u16(p.crop_l); u16(p.crop_t); u16(p.lgl_w); u16(p.lgl_h); u16(p.lgl_x);
        u16(p.lgl_y);
    }
    // A block hash of 0 is reported as 1, so a valid hash is never 0.
    const uint32_t h = zq_media_util_block_hash(b, uint32_t(o));
    return h == 0 ? 1 : h;
}

uint32_t bits_at(const std::vector<uint8_t>& bytes, int position, int n)
{
    // A padded copy lets the reader run past the last byte.
    std::vector<uint8_t> padded(bytes);
    padded.resize(bytes.size() + BS_RD_PADDING);
    bs_rd_t r;
    bs_rd_init(&r, padded.data(), int(bytes.size() * 8));
    if (position > 0) {
        // Skips to position 16 bits at a time, so each read stays within 16 bits.
        for (int left = position; left > 0; left -= 16)
            bs_rd_read(&r, left > 16 ? 16 : left);
    }
    return bs_rd_read(&r, n);
}

std::vector<uint8_t> serialize(layout_info_t* li, int size = 512, bool sort = false)
{
    // Room for size bytes plus the 3 extra that the writer is given, plus read padding. Resizing
    // to the returned length turns a failed write into an empty vector.
    std::vector<uint8_t> buffer(size_t(size) + 3 + BS_RD_PADDING, 0);
    const int n = layout_info_serialize(li, buffer.data(), size, nullptr, 0, sort, "test");
    buffer.resize(size_t(n));
    return buffer;
}

layout_info_t* deserialize(std::vector<uint8_t> bytes, bool skip_check = false)
{
    const int n = int(bytes.size());
    // Appends padding for the reader but passes only the real length.
    bytes.resize(bytes.size() + BS_RD_PADDING);
    return layout_info_deserialize(bytes.data(), n, skip_check);
}

TEST(Layout, CreateCopyReferenceDestroy)
{
    // Valid pane counts run from 0 to 128. 129 and -1 are refused with a printed message.
    for (int n : {0, 1, 128}) {
        layout_info_t* li = layout_info_create(n);
        ASSERT_NE(li, nullptr);
        EXPECT_EQ(li->max_panes, n);
        EXPECT_EQ(li->preferred_tx_version, 4);
        EXPECT_EQ(li->reference_count, 1);
        layout_info_destroy(li);
    }
    for (int n : {129, -1}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(layout_info_create(n), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "layout_info_create: bad max_panes " + std::to_string(n) + "\n");
    }
    layout_info_t* li = make(1280, 720, grid(2, 2, 640, 360));
    // The reference raises the count to 2, so the layout must be destroyed twice below.
    EXPECT_EQ(layout_info_reference(li), li);
    EXPECT_EQ(li->reference_count, 2);
    layout_info_t* copy = layout_info_copy(li);
    EXPECT_EQ(copy->max_panes, 4);
    EXPECT_EQ(copy->reference_count, 1);
    EXPECT_EQ(0, memcmp(copy->panes, li->panes, sizeof(layout_pane_t) * 4));
    EXPECT_EQ(copy->hash, li->hash);
    // The copy gets its own marker and a reference count of 1. Its panes and hash are equal to the
    // original's.
    EXPECT_NE(copy->marker, li->marker);
    layout_info_destroy(li);
    layout_info_destroy(li);
    layout_info_destroy(copy);
    EXPECT_EQ(layout_info_reference(nullptr), nullptr);
    EXPECT_EQ(layout_info_copy(nullptr), nullptr);
}

TEST(LayoutDeathTest, DestroyedRecordIsCaught)
{
    EXPECT_DEATH(
        {
            dup2(2, 1);   // media assertions print on standard output
            layout_info_t* li = layout_info_create(1);
            li->marker ^= 1;
            layout_info_reference(li);
        },
        "media marker check failed");
}

TEST(Layout, HashOverTheByteImage)
{
    layout_info_t* li = make(1280, 720, grid(3, 2, 426, 360), 5, LAYOUT_FLAG_HAS_LOGICAL_INFO | LAYOUT_FLAG_HAS_DOCK);
    li->lgl_w = 1920; li->lgl_h = 1080; li->dock_min_y = 600; li->dock_max_y = 700;
    // Bits 0x80 and 0x100 bring source geometry and logical fields into the hash image.
    li->panes[1].flags |= 0x0180; li->panes[1].orig_w = 1280; li->panes[1].crop_t = 3; li->panes[1].lgl_x = 9;
    layout_info_set_hash(li, false);
    const uint32_t old = li->hash;
    EXPECT_NE(old, independent_hash(li));   // unchanged without force
    layout_info_set_hash(li, true);
    EXPECT_EQ(li->hash, independent_hash(li));
    EXPECT_NE(li->hash, old);
    layout_info_destroy(li);
    // A null layout is accepted without effect.
    layout_info_set_hash(nullptr, true);
}

TEST(Layout, PassthroughConversion)
{
    struct Case { uint8_t header; uint32_t pane_flags; uint32_t uid; bool flag; uint8_t want_header; uint32_t want_flags; uint32_t want_uid; };
    // Each row gives the input header and pane flags, the flag passed in, and the expected header,
    // pane flags and uid. The values are pinned as observed.
    const Case cases[] = {
        {0x10, 0x0002, 5, false, 0x33, 0x0003, 5},
        {0x10, 0x0002, 5, true, 0x50, 0x0003, 5},
        {0x07, 0x0013, 0x77, false, 0x23, 0x0093, 0x77},
        {0x00, 0x0008, 0, true, 0x40, 0x0009, 0},
        {0x00, 0x0028 | 0x0400 | 0x0004, 0, false, 0x23, 0x0029, 0},
    };
    for (const Case& k : cases) {
        // The second pane is dropped. The first pane is moved to 0,0 at the passed size, while the
        // size hint is kept.
        layout_info_t* li = make(1920, 1080, {{100, 50, 640, 360, k.pane_flags, k.uid}, {0, 0, 10, 10, 0, 0}}, 5, k.header);
        layout_info_t* out = layout_info_passthrough_convert(li, 1280, 720, k.flag);
        EXPECT_EQ(out->flags, k.want_header);
        EXPECT_EQ(out->num_panes, 1);
        EXPECT_EQ(out->size_hint_w, 1920);
        const layout_pane_t& p = out->panes[0];
        EXPECT_EQ(p.flags, k.want_flags);
        EXPECT_EQ(p.uid, k.want_uid);
        EXPECT_EQ(p.x, 0); EXPECT_EQ(p.y, 0); EXPECT_EQ(p.w, 1280); EXPECT_EQ(p.h, 720);
        EXPECT_EQ(p.orig_w, (k.pane_flags & 0x10) ? 1280 : 0);
        EXPECT_EQ(p.scale_h, (k.pane_flags & 0x10) ? 720 : 0);
        EXPECT_EQ(out->hash, independent_hash(out));
        layout_info_destroy(out);
        layout_info_destroy(li);
    }
    // With no panes, a message is printed and the result keeps the input's flags and hash.
    layout_info_t* empty = make(640, 360, {}, 5, 0x10);
    testing::internal::CaptureStdout();
    layout_info_t* out = layout_info_passthrough_convert(empty, 1, 1, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "layout_info_passthrough_convert: no panes\n");
    EXPECT_EQ(out->hash, empty->hash);
    EXPECT_EQ(out->flags, 0x10);
    layout_info_destroy(out);
    layout_info_destroy(empty);
    EXPECT_EQ(layout_info_passthrough_convert(nullptr, 1, 1, false), nullptr);
}

TEST(Layout, Classifier)
{
    uint32_t uid = 0;
    bool valid = true;
    layout_info_t* none = make(1280, 720, {});
    // The size word then zeros.
    uint32_t record[10] = {};
    const uint32_t size_word = 1280u | (720u << 16);
    memcpy(record, &size_word, 4);
    uint32_t want = zq_media_util_block_hash(reinterpret_cast<uint8_t*>(record), 38);
    EXPECT_EQ(classify_layout(none, &uid, &valid), want == 0 ? 1 : want);
    EXPECT_FALSE(valid);

    layout_info_t* a = make(1280, 720, {{0, 0, 640, 360, 3, 9}, {640, 0, 640, 360, 0x12, 4}, {0, 360, 1280, 360, 0, 1}});
    layout_info_t* b = make(1280, 720, {{10, 0, 600, 300, 3, 8}, {700, 0, 500, 200, 0x12, 5}, {5, 360, 1000, 10, 0, 2}});
    layout_info_t* c = make(1280, 720, {{0, 0, 640, 360, 3, 9}, {640, 0, 640, 360, 0x02, 4}, {0, 360, 1280, 360, 0, 1}});
    const uint32_t ca = classify_layout(a, &uid, &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(uid, 9u);
    // Different geometry and uids with the same pane flags classify alike. Changing pane 1's flags
    // from 0x12 to 0x02 changes the class. The uid reported is the first pane's.
    EXPECT_EQ(classify_layout(b, &uid, &valid), ca);
    EXPECT_EQ(uid, 8u);
    EXPECT_NE(classify_layout(c, &uid, &valid), ca);

    // Two panes with flags 3 make the result invalid. The uid then reports the second pane.
    layout_info_t* two_main = make(1280, 720, {{0, 0, 1, 1, 3, 1}, {0, 5, 1, 1, 3, 2}});
    classify_layout(two_main, &uid, &valid);
    EXPECT_FALSE(valid);
    EXPECT_EQ(uid, 2u);

    // Rows beyond the sixteenth add no weight.
    std::vector<Pane> rows, rows_more;
    // 16 rows of panes. The copy adds a 17th row with different flags, and the classification must
    // be unchanged.
    for (int i = 0; i < 16; i++)
        rows.push_back({0, uint16_t(i * 10), 5, 5, 0, 0});
    rows_more = rows;
    rows_more.push_back({0, 500, 5, 5, 1, 0});
    layout_info_t* r16 = make(100, 100, rows);
    layout_info_t* r17 = make(100, 100, rows_more);
    EXPECT_EQ(classify_layout(r16, &uid, &valid), classify_layout(r17, &uid, &valid));
    EXPECT_EQ(classify_layout(nullptr, &uid, &valid), 0u);
    for (layout_info_t* li : {none, a, b, c, two_main, r16, r17})
        layout_info_destroy(li);
}

TEST(Layout, DumpAndPrint)
{
    layout_info_t* li = make(1280, 720, {{0, 0, 640, 360, 0x0182, 0xAB}}, 5, LAYOUT_FLAG_HAS_LOGICAL_INFO);
    li->panes[0].orig_w = 1920; li->panes[0].orig_h = 1080; li->panes[0].scale_w = 640; li->panes[0].scale_h = 360;
    li->panes[0].lgl_w = 2; li->panes[0].lgl_h = 3; li->panes[0].lgl_x = 4; li->panes[0].lgl_y = 5;
    layout_info_set_hash(li, true);
    char text[2048];
    const int n = layout_info_dump(text, sizeof(text), li);
    EXPECT_EQ(n, int(strlen(text)));
    char hash_line[64];
    // The hash varies, so its line is built from the value and searched for, not compared
    // literally.
    snprintf(hash_line, sizeof(hash_line), "hash 0x%08x flags 0x4 num_panes 1\n", li->hash);
    const std::string s = text;
    EXPECT_NE(s.find(hash_line), std::string::npos);
    EXPECT_NE(s.find("incompatible_version 0 preferred_tx_version 5\nsize_hint 1280x720 logical 0x0 dock 0,0\n"
                     "  pane 0: flags 0x0182 uid 0x000000ab\n    physical 640x360 at 0,0\n    logical 2x3 at 4,5\n"
                     "    source 1920x1080->640x360 crop 0,0\n"), std::string::npos) << s;
    EXPECT_EQ(s.rfind("Layout info ", 0), 0u);
    EXPECT_NE(s.find(" end\n"), std::string::npos);
    layout_info_dump(text, sizeof(text), nullptr);
    EXPECT_STREQ(text, "Layout info NULL\n");
    testing::internal::CaptureStdout();
    layout_info_print(li);
    layout_info_print(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "layout 1 panes\nlayout flags 4 size hint 1280 x 720\nlayout pane 0 : 0 0 640 360 flg 182\n(null layout)\n");
    layout_info_destroy(li);
    EXPECT_GE(layout_info_periodic_stuff(), 0u);
}

// Rewrites the high four bits of the first byte, which hold the version nibble, as bits_at(form,
// 0, 4) confirms.
std::vector<uint8_t> with_version(std::vector<uint8_t> bytes, int version)
{
    bytes[0] = uint8_t((bytes[0] & 0x0F) | (version << 4));
    return bytes;
}

TEST(LayoutSerialize, SizesOfTheForms)
{
    struct Case { const char* what; uint16_t sw, sh; std::vector<Pane> panes; uint8_t version; int bits; };
    // Exact bit counts. For example, 2x2 v5 is 32 header bits + 11 + 10 for the size hints + 2 *
    // 58 + 2 * 37 for the panes + 1 + 16 = 260. The last case sums to 124. Its 49 is 32 header + 1
    // supplement bit + 16 check. 10 + 9 are the size hints. Then come hits on x and y, misses on w
    // (1+10) and h (1+9), a flags hit and the uid.
    const Case cases[] = {
        {"empty v5", 1280, 720, {}, 5, 70},
        {"2x2 v5", 1280, 720, grid(2, 2, 640, 360), 5, 260},
        {"3x3 v5", 1280, 720, grid(3, 3, 426, 240), 5, 445},
        {"2x2 v4", 1280, 720, grid(2, 2, 640, 360), 4, 260},
        {"2x2 v3", 1280, 720, grid(2, 2, 640, 360), 3, 359},
        {"empty v3", 1280, 720, {}, 3, 51},
        {"one pane v5, flags 7 then 7", 640, 360, {{0, 0, 640, 360, 7, 0x99}}, 5, 49 + 10 + 9 + 1 + 1 + 11 + 10 + 1 + 32},
    };
    for (const Case& k : cases) {
        layout_info_t* li = make(k.sw, k.sh, k.panes, k.version);
        const int bytes = (k.bits + 7) / 8;
        // One byte less than the exact size must fail with length 0. The exact size must succeed.
        EXPECT_EQ(serialize(li, bytes - 1).size(), 0u) << k.what;
        const std::vector<uint8_t> form = serialize(li, bytes);
        ASSERT_EQ(int(form.size()), bytes) << k.what;
        EXPECT_EQ(bits_at(form, 0, 4), k.version) << k.what;
        if (k.version >= 4) {
            // The check value ends the form, then zero padding.
            const uint32_t h = li->hash;
            // Without a supplement, the last 16 bits before the padding are the folded hash.
            EXPECT_EQ(bits_at(form, k.bits - 16, 16), (h ^ (h >> 16)) & 0xFFFF) << k.what;
        }
        if (k.bits % 8)
            EXPECT_EQ(bits_at(form, k.bits, 8 - k.bits % 8), 0u) << k.what;
        layout_info_t* back = deserialize(form);
        ASSERT_NE(back, nullptr) << k.what;
        EXPECT_EQ(back->hash, li->hash) << k.what;
        // Readers always report preferred version 4, whatever version they read.
        EXPECT_EQ(back->num_panes, li->num_panes);
        EXPECT_EQ(back->preferred_tx_version, 4);
        EXPECT_EQ(back->incompatible_version, 0);
        EXPECT_TRUE(layout_info_serialize_verify(li, const_cast<uint8_t*>(form.data()), int(form.size())));
        layout_info_destroy(back);
        layout_info_destroy(li);
    }
    // Without logical fields versions 4 and 5 differ only in the version.
    layout_info_t* v4 = make(1280, 720, grid(3, 3, 426, 240), 4);
    layout_info_t* v5 = make(1280, 720, grid(3, 3, 426, 240), 5);
    // Without logical panes, versions 4 and 5 emit the same fields.
    EXPECT_EQ(with_version(serialize(v4), 5), serialize(v5));
    layout_info_destroy(v4);
    layout_info_destroy(v5);
}

TEST(LayoutSerialize, VersionsAndDamage)
{
    layout_info_t* li = make(1280, 720, grid(2, 2, 640, 360), 5);
    const std::vector<uint8_t> form = serialize(li);
    layout_info_t* v3 = make(1280, 720, grid(2, 2, 640, 360), 3);
    const std::vector<uint8_t> form3 = serialize(v3);
    std::vector<uint8_t> damaged = form;
    // The 2x2 v5 form is 33 bytes and the v3 form is 45. Both cuts below drop most of a form.
    damaged[20] ^= 0x10;   // inside a uid
    const std::vector<uint8_t> shortened(form.begin(), form.begin() + 20);
    const std::vector<uint8_t> shortened3(form3.begin(), form3.begin() + 30);

    struct Case { const char* what; std::vector<uint8_t> bytes; bool skip; int outcome; const char* message; };
    // outcome: 1 the layout, 0 null, 2 empty and marked unreadable, 3 a partial layout
    const Case cases[] = {
        {"version 5", form, false, 1, ""},
        {"version 6 reads as 5", with_version(form, 6), false, 1, ""},
        {"version 4 of a layout without logical fields", with_version(form, 4), false, 1, ""},
        {"version 7", with_version(form, 7), false, 2, ""},
        {"version 2", with_version(form, 2), false, 2, ""},
        {"no bytes", {}, false, 2, ""},
        {"damaged", damaged, false, 0, "layout deserialize error: hash 0x"},
        {"damaged, check skipped", damaged, true, 3, ""},
        {"shortened", shortened, false, 0, " bs error 1\n"},
        {"shortened, check skipped", shortened, true, 3, ""},
        {"version 3", form3, false, 1, ""},
        {"version 3 shortened", shortened3, false, 0, ""},
    };
    for (const Case& k : cases) {
        testing::internal::CaptureStdout();
        layout_info_t* back = deserialize(k.bytes, k.skip);
        const std::string out = testing::internal::GetCapturedStdout();
        // An empty message matches any output, so those rows check only the outcome.
        EXPECT_NE(out.find(k.message), std::string::npos) << k.what << ": " << out;
        switch (k.outcome) {
        case 0: EXPECT_EQ(back, nullptr) << k.what; break;
        case 1:
            ASSERT_NE(back, nullptr) << k.what;
            EXPECT_EQ(back->hash, li->hash) << k.what;
            break;
        case 2:
            ASSERT_NE(back, nullptr) << k.what;
            EXPECT_EQ(back->incompatible_version, 1) << k.what;
            EXPECT_EQ(back->num_panes, 0);
            EXPECT_EQ(back->max_panes, 0);
            EXPECT_NE(back->hash, 0u);
            break;
        default:
            ASSERT_NE(back, nullptr) << k.what;
            EXPECT_NE(back->hash, li->hash) << k.what;
            break;
        }
        if (back != nullptr)
            layout_info_destroy(back);
    }
    testing::internal::CaptureStdout();
    // Four bytes cannot rebuild a 2x2 layout, so the read-back hash differs and the dump is
    // printed.
    EXPECT_FALSE(layout_info_serialize_verify(li, damaged.data(), 4));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("layout_info_serialize_verify mismatch:\n"), std::string::npos);
    EXPECT_FALSE(layout_info_serialize_verify(nullptr, damaged.data(), 4));
    layout_info_destroy(v3);
    layout_info_destroy(li);
}

TEST(LayoutSerialize, UidWithoutItsFlagIsRejectedAtTheFarEnd)
{
    // Flags 0x5 lack the uid bit 2, so the uid is not written. The far end rebuilds uid 0, and its
    // hash no longer matches the carried check value.
    layout_info_t* li = make(640, 360, {{0, 0, 640, 360, 0x5, 1234}}, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(deserialize(serialize(li)), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("layout deserialize error"), std::string::npos);
    layout_info_destroy(li);
}

TEST(LayoutSerialize, Version3LimitsAndCorners)
{
    // A width of 40000 exceeds the version 3 limit, so writing gives 0. 32766 is the largest value
    // that version 3 writes.
    layout_info_t* big = make(40000, 720, {}, 3);
    EXPECT_EQ(serialize(big).size(), 0u);
    big->size_hint_w = 32766;
    layout_info_set_hash(big, true);
    layout_info_t* back = deserialize(serialize(big));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size_hint_w, 32766);
    layout_info_destroy(back);
    layout_info_destroy(big);
}

TEST(LayoutSerialize, SortingAndDroppingPanes)
{
    std::vector<Pane> reversed = grid(3, 3, 426, 240);
    std::reverse(reversed.begin(), reversed.end());
    layout_info_t* li = make(1280, 720, reversed, 5);
    layout_info_t* sorted = make(1280, 720, grid(3, 3, 426, 240), 5);
    // The reversed grid, sorted on the way out, serialises byte for byte like the grid in order.
    EXPECT_EQ(serialize(li, 512, true), serialize(sorted));
    // 40 bytes hold the first panes in reading order only.
    const std::vector<uint8_t> cut = serialize(li, 40, true);
    ASSERT_GT(cut.size(), 0u);
    EXPECT_LE(cut.size(), 40u);
    layout_info_t* back = deserialize(cut);
    ASSERT_NE(back, nullptr);
    EXPECT_LT(back->num_panes, 9);
    EXPECT_GT(back->num_panes, 0);
    for (int i = 0; i < back->num_panes; i++) {
        EXPECT_EQ(back->panes[i].x, sorted->panes[i].x);
        EXPECT_EQ(back->panes[i].y, sorted->panes[i].y);
    }
    // Even zero panes need 70 bits (9 bytes), and the drop loop stops at one pane, so 5 bytes give
    // 0.
    EXPECT_EQ(serialize(li, 5, true).size(), 0u);
    EXPECT_EQ(layout_info_serialize(nullptr, nullptr, 10, nullptr, 0, true, nullptr), 0);
    // The caller's layout keeps its order.
    EXPECT_EQ(li->panes[0].x, reversed[0].x);
    layout_info_destroy(back);
    layout_info_destroy(sorted);
    layout_info_destroy(li);
}

TEST(LayoutSerialize, SupplementEntersTheCheck)
{
    layout_info_t* li = make(1280, 720, grid(2, 1, 640, 720), 5);
    alignas(4) uint8_t supplement[256];
    for (int i = 0; i < 256; i++)
        supplement[i] = uint8_t(i * 7);
    std::vector<uint8_t> buffer(600, 0);
    // A 256-byte supplement is the largest allowed. Its length is stored as 255.
    const int n = layout_info_serialize(li, buffer.data(), 590, supplement, 256, false, nullptr);
    ASSERT_GT(n, 256);
    buffer.resize(size_t(n));
    layout_info_t* back = deserialize(buffer);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->hash, li->hash);
    layout_info_destroy(back);
    buffer[n - 5] ^= 1;   // a supplement byte
    testing::internal::CaptureStdout();
    // A changed supplement byte changes the check value the reader expects, so the layout is
    // refused.
    EXPECT_EQ(deserialize(buffer), nullptr);
    testing::internal::GetCapturedStdout();
    layout_info_destroy(li);
}

TEST(LayoutSerialize, LongRowsAndRandomLayoutsRoundTrip)
{
    std::vector<Pane> row;
    // 20 panes on one row exceed the predictor's 16 column slots.
    for (int i = 0; i < 20; i++)
        row.push_back({uint16_t(i * 64), 0, 64, 64, 7, 0});
    for (uint8_t version : {3, 4, 5}) {
        layout_info_t* li = make(1280, 64, row, version);
        layout_info_t* back = deserialize(serialize(li));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->hash, li->hash);
        layout_info_destroy(back);
        layout_info_destroy(li);
    }

    std::mt19937 rng(11);
    auto value = [&](uint32_t limit) { return uint16_t(rng() % limit); };
    for (int round = 0; round < 600; round++) {
        // Versions cycle 3, 4, 5 over the 600 seeded rounds. Every seventh round draws from the
        // full 16-bit range.
        const uint8_t version = uint8_t(3 + round % 3);
        const int n = int(rng() % 12);
        layout_info_t* li = layout_info_create(n);
        li->preferred_tx_version = version;
        const uint32_t limit = round % 7 == 0 ? 65536 : 4096;
        // Version 3 values stay below 32767 so that the form can be written.
        li->size_hint_w = value(version == 3 ? 32767 : limit);
        li->size_hint_h = value(version == 3 ? 32767 : limit);
        if (version >= 4) {
            // Header bit 0x04 carries logical info and 0x08 carries the dock. Their fields are set
            // only under those bits, to satisfy the writer's invariants.
            li->flags = uint8_t(rng() & 0x7F);
            if (li->flags & 0x04) { li->lgl_w = value(limit); li->lgl_h = value(limit); }
            if (li->flags & 0x08) { li->dock_min_y = value(limit); li->dock_max_y = value(limit); }
        } else {
            li->flags = uint8_t(rng());
        }
        for (int i = 0; i < n; i++) {
            layout_pane_t& p = li->panes[li->num_panes++];
            const bool on_grid = rng() % 2;
            p.x = on_grid ? uint16_t((i % 3) * 320) : value(version == 3 ? 32767 : limit);
            p.y = on_grid ? uint16_t((i / 3) * 180) : value(version == 3 ? 32767 : limit);
            p.w = on_grid ? 320 : value(version == 3 ? 32767 : limit);
            p.h = on_grid ? 180 : value(version == 3 ? 32767 : limit);
            uint32_t flags = rng() & all_pane_flags;
            // Version 3 keeps only the low three pane flag bits. The 0x100 logical pane flag is
            // allowed only when the header has logical info.
            if (version == 3)
                flags &= 7;
            if (!(li->flags & 0x04))
                flags &= ~0x0100u;
            p.flags = flags;
            // A uid is carried only under flag bit 2.
            if (flags & 2)
                p.uid = rng();
            if (flags & 0x80) { p.orig_w = value(limit); p.scale_w = p.w; p.crop_l = value(3); p.orig_h = p.h; p.scale_h = value(limit); p.crop_t = value(limit); }
            if (flags & 0x100) { p.lgl_w = p.w; p.lgl_h = value(limit); p.lgl_x = value(limit); p.lgl_y = p.y; }
        }
        layout_info_set_hash(li, true);
        const std::vector<uint8_t> form = serialize(li, 2048);
        ASSERT_GT(form.size(), 0u) << round;
        layout_info_t* back = deserialize(form);
        ASSERT_NE(back, nullptr) << round;
        ASSERT_EQ(back->hash, li->hash) << round;
        // The read-back hash must match both the sender's hash and the independently built image.
        EXPECT_EQ(back->hash, independent_hash(back));
        layout_info_destroy(back);
        layout_info_destroy(li);
    }
}

} // namespace
