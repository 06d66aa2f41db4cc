/*
 * Exercises the layout pane usage record: its byte form, the checks deserialisation applies,
 * lookup by pane identity and stream index, the text dump, and merging of records. The byte form
 * is a flags byte, a count byte, then 9-byte entries, or 10-byte ones when flag 0x08 adds a stream
 * index, padded with zeros to a multiple of 4. The helpers build a record through
 * layout_pane_usage_init and serialise it into a buffer cut to the returned length, so a refused
 * form shows up as an empty vector.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/video/layout/layout_pane_usage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Entries are appended in order after init, so record(flags, {}) gives an empty record carrying
// just the given flags.
layout_pane_usage_t record(uint8_t flags, std::vector<layout_pane_usage_entry> entries)
{
    layout_pane_usage_t lpu;
    layout_pane_usage_init(&lpu);
    lpu.flags = flags;
    for (const auto& e : entries)
        lpu.entries[lpu.count++] = e;
    return lpu;
}

Bytes serialize(layout_pane_usage_t lpu, int room = 128)
{
    // The buffer is pre-filled with 0xEE and has 4 spare bytes past room, so padding the
    // serialiser left unwritten would show as 0xEE where the expected forms carry 0x00.
    Bytes out(size_t(room) + 4, 0xEE);
    const int n = layout_pane_usage_serialize(&lpu, out.data(), room);
    out.resize(size_t(n));
    return out;
}

TEST(PaneUsage, SerialisedForms)
{
    struct Case { const char* what; layout_pane_usage_t lpu; int room; Bytes want; };
    // Each entry is the 32-bit uid big-endian, width and height as 16-bit big-endian, then
    // consumers: 640 is 0x02 0x80 and 360 is 0x01 0x68. A plain entry totals 2 + 9 = 11 bytes,
    // padded to 12, while with flag 0x08 the stream index fills that twelfth byte instead.
    const Case cases[] = {
        {"empty", record(0x05, {}), 128, {0x05, 0x00, 0x00, 0x00}},
        {"one entry", record(0x05, {{0x11223344, 640, 360, 2, 0, 0}}), 128,
         {0x05, 0x01, 0x11, 0x22, 0x33, 0x44, 0x02, 0x80, 0x01, 0x68, 0x02, 0x00}},
        {"one entry with stream index", record(0x0D, {{0x11223344, 640, 360, 2, 3, 0}}), 128,
         {0x0D, 0x01, 0x11, 0x22, 0x33, 0x44, 0x02, 0x80, 0x01, 0x68, 0x02, 0x03}},
        {"too small", record(0x05, {{1, 2, 3, 4, 0, 0}}), 8, {}},
    };
    for (const Case& k : cases) {
        const Bytes form = serialize(k.lpu, k.room);
        EXPECT_EQ(form, k.want) << k.what;
        layout_pane_usage_t back;
        // Filling with 0xCC makes any entry byte that deserialisation does not write differ from
        // the source in the memcmp below.
        memset(&back, 0xCC, sizeof(back));
        layout_pane_usage_deserialize(form.data(), int(form.size()), &back);
        // A refused form is empty, and deserialising it from zero bytes is only checked not to
        // crash.
        if (!k.want.empty()) {
            EXPECT_EQ(back.flags, k.lpu.flags);
            ASSERT_EQ(back.count, k.lpu.count);
            for (int i = 0; i < back.count; i++)
                EXPECT_EQ(0, memcmp(&back.entries[i], &k.lpu.entries[i], sizeof(layout_pane_usage_entry)));
        }
    }
    // 128 bytes carry 14 entries, or 12 with stream indices.
    std::vector<layout_pane_usage_entry> many(15, layout_pane_usage_entry{7, 1, 1, 1, 0, 0});
    // 2 + 14 x 9 = 128 fits exactly, while 15 entries need 137 bytes and give 0.
    EXPECT_EQ(serialize(record(0x05, std::vector<layout_pane_usage_entry>(many.begin(), many.begin() + 14))).size(), 128u);
    EXPECT_EQ(serialize(record(0x05, many)).size(), 0u);
    // 2 + 12 x 10 = 122, padded to 124, while 13 entries need 132 bytes and give 0.
    EXPECT_EQ(serialize(record(0x0D, std::vector<layout_pane_usage_entry>(many.begin(), many.begin() + 12))).size(), 124u);
    EXPECT_EQ(serialize(record(0x0D, std::vector<layout_pane_usage_entry>(many.begin(), many.begin() + 13))).size(), 0u);
}

TEST(PaneUsage, DeserialiseRefusesBadForms)
{
    // Count 33 with all 297 entry bytes present, so only the count limit can refuse it.
    Bytes thirty_three = {0x05, 33};
    thirty_three.resize(2 + 9 * 33, 1);
    // flags and count are what the output holds afterwards: a refusal resets both to 0 from the
    // 0x77 record, while a single byte leaves flags alone but still zeroes count.
    struct Case { const char* what; Bytes bytes; uint8_t flags; int count; };
    const Case cases[] = {
        {"flag 0x04 missing", {0x01, 0x00}, 0, 0},
        {"flag 0x01 missing", {0x04, 0x00}, 0, 0},
        {"33 entries", thirty_three, 0, 0},
        {"shorter than its entries", {0x05, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0},
        {"stream index missing", {0x0D, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
        {"one byte keeps the flags", {0x05}, 0x77, 0},
        {"trailing bytes ignored", {0x05, 0x00, 9, 9, 9, 9, 9}, 0x05, 0},
    };
    for (const Case& k : cases) {
        layout_pane_usage_t out = record(0x77, {{1, 1, 1, 1, 0, 0}});
        layout_pane_usage_deserialize(k.bytes.data(), int(k.bytes.size()), &out);
        EXPECT_EQ(out.flags, k.flags) << k.what;
        EXPECT_EQ(out.count, k.count) << k.what;
    }
    // Null input and output pointers are accepted without crashing.
    layout_pane_usage_deserialize(nullptr, 0, nullptr);
}

TEST(PaneUsage, LookupAndDump)
{
    layout_pane_usage_t empty = record(0, {});
    // An absent pane yields a zeroed default entry rather than null, and the same pointer comes
    // back for any key.
    const layout_pane_usage_entry* a = lpu_lookup(&empty, 5, 0);
    EXPECT_EQ(a->width, 0);
    EXPECT_EQ(lpu_lookup(&empty, 6, 1), a);
    layout_pane_usage_t lpu = record(0x0D, {{5, 640, 360, 1, 0, 0}, {5, 320, 180, 2, 3, 0}});
    // Lookup matches uid and stream index together, so uid 5 with stream 1 has no entry and falls
    // back to the default.
    EXPECT_EQ(lpu_lookup(&lpu, 5, 3)->width, 320);
    EXPECT_EQ(lpu_lookup(&lpu, 5, 0)->width, 640);
    EXPECT_EQ(lpu_lookup(&lpu, 5, 1), a);

    // lpu_dump prints the flags in hex and one line per entry, and a record without entries prints
    // NO DATA.
    testing::internal::CaptureStdout();
    lpu_dump(&lpu);
    lpu_dump(&empty);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("flags 0xd num panes 2\n  0 uid 0x00000005 stream_id 0x00000000 640x360 consumers 1\n"
                       "  1 uid 0x00000005 stream_id 0x00000003 320x180 consumers 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("flags 0x0 NO DATA\n"), std::string::npos);
}

TEST(PaneUsage, Combine)
{
    // Into an empty record: a whole copy.
    layout_pane_usage_t into = record(0, {});
    layout_pane_usage_t from = record(0x05, {{7, 320, 180, 1, 0, 0}});
    // into is empty, so it becomes an exact copy of from, flags included.
    lpu_combine(&into, &from);
    EXPECT_EQ(0, memcmp(&into, &from, sizeof(into)));

    // Same pane: larger size, consumers added.
    layout_pane_usage_t more = record(0x05, {{7, 640, 360, 2, 0, 0}, {9, 10, 10, 255, 2, 0}});
    // uid 7 stream 0 matches: width and height take the larger values and consumers become 1 + 2 =
    // 3, while uid 9 is appended and brings flag 0x08 with it.
    lpu_combine(&into, &more);
    ASSERT_EQ(into.count, 2);
    EXPECT_EQ(into.entries[0].width, 640);
    EXPECT_EQ(into.entries[0].height, 360);
    EXPECT_EQ(into.entries[0].consumers, 3);
    EXPECT_EQ(into.flags, 0x0D);   // the new entry carries a stream index
    // On the second merge uid 9 holds 255 + 255 = 510 consumers, kept modulo 256 as 254.
    lpu_combine(&into, &more);
    EXPECT_EQ(into.entries[1].consumers, 254);   // 8-bit, wrapping

    // Producer records.
    layout_pane_usage_t producer = record(0x07, {});
    layout_pane_usage_t plain = record(0x05, {{1, 1, 1, 1, 0, 0}});
    layout_pane_usage_t target = producer;
    // Flag 0x02 marks a producer record: merging a plain record into an entry-less producer
    // replaces it wholesale.
    lpu_combine(&target, &plain);
    EXPECT_EQ(0, memcmp(&target, &plain, sizeof(target)));
    target = record(0x05, {});
    // A producer merged into an empty plain record passes on its flags, but merged into one with
    // entries it leaves the flags unchanged.
    lpu_combine(&target, &producer);
    EXPECT_EQ(target.flags, 0x07);
    target = plain;
    lpu_combine(&target, &producer);
    EXPECT_EQ(target.flags, 0x05);
    layout_pane_usage_t no_data = record(0x04, {{3, 3, 3, 3, 0, 0}});
    target = plain;
    // Without flag 0x01 the source counts as holding no data, and the target is left as it was.
    lpu_combine(&target, &no_data);
    EXPECT_EQ(0, memcmp(&target, &plain, sizeof(target)));

    // A full record still updates matching entries but takes no new one.
    std::vector<layout_pane_usage_entry> full;
    for (uint32_t i = 0; i < 32; i++)
        full.push_back({i, 10, 10, 1, 0, 0});
    layout_pane_usage_t big = record(0x05, full);
    layout_pane_usage_t update = record(0x05, {{4, 99, 99, 1, 0, 0}, {100, 5, 5, 1, 0, 0}});
    // uid 4 is updated in place, but uid 100 would be a 33rd entry and is dropped, so lookup gives
    // the zeroed default.
    lpu_combine(&big, &update);
    EXPECT_EQ(big.count, 32);
    EXPECT_EQ(big.entries[4].width, 99);
    EXPECT_EQ(lpu_lookup(&big, 100, 0)->width, 0);
    // A null target is ignored.
    lpu_combine(nullptr, &update);
}

// Pane identities as the composition engine may derive them from stream
// GUIDs made by uuidgen: the first 32 bits travel and come back unchanged.
TEST(PaneUsage, IdentitiesFromUuidgenRoundTrip)
{
    layout_pane_usage_t lpu = record(0x0D, {});
    for (int i = 0; i < 8; i++) {
        // Each uuidgen line is 36 characters plus a newline, and its first 8 hex digits give the
        // 32-bit uid.
        FILE* p = popen("uuidgen", "r");
        ASSERT_NE(p, nullptr);
        char text[64] = {};
        ASSERT_NE(fgets(text, sizeof(text), p), nullptr);
        pclose(p);
        ASSERT_EQ(strlen(text), 37u) << text;
        lpu.entries[lpu.count++] = {uint32_t(strtoul(std::string(text, 8).c_str(), nullptr, 16)), uint16_t(100 + i),
                                     uint16_t(50 + i), uint8_t(i), uint8_t(i % 16), 0};
    }
    Bytes form(128);
    const int n = layout_pane_usage_serialize(&lpu, form.data(), 128);
    ASSERT_EQ(n, 84);   // 2 + 8 x 10 bytes, rounded up to a multiple of 4
    layout_pane_usage_t back;
    layout_pane_usage_deserialize(form.data(), n, &back);
    ASSERT_EQ(back.count, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, memcmp(&back.entries[i], &lpu.entries[i], sizeof(layout_pane_usage_entry)));
}

} // namespace
