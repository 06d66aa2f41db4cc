/*
 * Tests the camera metadata encoder and decoder at the byte level: the exact encoded form of each
 * packet kind, every encoder and decoder error status in the tables, round trips through
 * metadata_encode and metadata_decode including how identity text comes back, and the people-count
 * and completeness scans. The builders zero each packet or entry with memset before filling it, so
 * fields a test does not set are zero in the encoded form. encode() pre-fills its buffer with 0xEE
 * and trims it to the returned length, so the result holds exactly what the encoder reported
 * writing.
 */
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/video/camera-metadata-encdec/camera_metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left operand by value, so a + b leaves both inputs unchanged and returns their
// concatenation.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// count comes from the vector's size; tests that need more entries than this builder should hold
// set count directly afterwards.
metadata_packet roi_packet(uint32_t value, std::vector<metadata_roi> entries, bool complete = true)
{
    metadata_packet p;
    memset(static_cast<void*>(&p), 0, sizeof(p));
    p.type = METADATA_TYPE_ROI;
    p.value = value;
    p.rois.complete = complete;
    p.rois.count = uint32_t(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        p.rois.entries[i] = entries[i];
    return p;
}

// The default rect is {0, 0, 0.5f, 0.5f}; name and identity are copied into fixed fields, with an
// empty identity meaning none.
metadata_roi roi(uint32_t id, const char* name, const char* identity, metadata_coord rect = {0, 0, 0.5f, 0.5f})
{
    metadata_roi e;
    memset(static_cast<void*>(&e), 0, sizeof(e));
    e.id = id;
    e.rect = rect;
    strncpy(e.name, name, sizeof(e.name));
    snprintf(e.identity, sizeof(e.identity), "%s", identity);
    return e;
}

metadata_packet crop_packet(uint32_t value, std::vector<metadata_crop_entry> entries)
{
    metadata_packet p;
    memset(static_cast<void*>(&p), 0, sizeof(p));
    p.type = METADATA_TYPE_CROP;
    p.value = value;
    p.crop.count = uint32_t(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        p.crop.entries[i] = entries[i];
    return p;
}

metadata_packet delete_packet(uint32_t value, uint32_t id)
{
    metadata_packet p;
    memset(static_cast<void*>(&p), 0, sizeof(p));
    p.type = METADATA_TYPE_ROI_DELETE;
    p.value = value;
    p.roi_delete.id = id;
    return p;
}

// room defaults to 2048, more than any form in these tests needs; the returned vector is cut to
// the encoder's own count of bytes written.
Bytes encode(const std::vector<metadata_packet>& packets, MetaDataEncodeStatus* status, size_t room = 2048)
{
    Bytes out(room, 0xEE);
    const size_t n = metadata_encode(out.data(), room, packets.data(), packets.size(), status);
    out.resize(n);
    return out;
}

TEST(CameraMetadata, ByteForms)
{
    MetaDataEncodeStatus status;
    // The whole form is compared byte for byte, so any change to field order or byte order of a
    // deletion fails here.
    EXPECT_EQ(encode({delete_packet(0x01020304, 7)}, &status),
              (Bytes{0x06, 0x03, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x07, 0, 0, 0}));

    // A negative top and a right of -2 check signed coordinates; 30 is the largest value the
    // encoder accepts, as the error table shows.
    metadata_roi e = roi(9, "Ann", "00112233-4455-6677-8899-aabbccddeeff", {0, -1.001f, -2, 30});
    e.p = true;
    e.r = true;
    e.score = 1.5f;
    const Bytes roi_form = encode({roi_packet(0xA0B0C0D0, {e})}, &status);
    EXPECT_EQ(status, METADATA_ENCODE_OK);
    const Bytes want = {0x06, 0x02, 0x00, 0x28, 0xA0, 0xB0, 0xC0, 0xD0, 0x80, 0x01, 0x00, 0x00,
                        // header word: p, identity, r, 150 hundredths, id 9, name 3 + 16
                        0xA8, 0x96, 0x09, 0x13,
                        0x03, 0xE9, 0x00, 0x00, 0xFC, 0x19, 0x79, 0x19,
                        0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                        'A', 'n', 'n', 0x00};
    EXPECT_EQ(roi_form, want);

    // A negative rotation and a negative coordinate check that the crop form keeps signs.
    metadata_crop_entry c = {1, 2, 3, {0.5f, 0.25f, -0.5f, 0}, -1.2f};
    const Bytes crop_form = encode({crop_packet(5, {c})}, &status);
    EXPECT_EQ(crop_form, (Bytes{0x06, 0x01, 0x00, 0x14, 0, 0, 0, 5, 0x00, 0x01, 0, 0,
                                1, 2, 3, 0xF4, 0x05, 0xDD, 0x04, 0xE3, 0x01, 0xF5, 0x03, 0xE9}));

    // A name of 5 bytes is followed by 3 zero bytes.
    const Bytes five = encode({roi_packet(0, {roi(1, "Alice", "")})}, &status);
    ASSERT_EQ(five.size(), 12u + 12 + 8);
    EXPECT_EQ(Bytes(five.end() - 8, five.end()), (Bytes{'A', 'l', 'i', 'c', 'e', 0, 0, 0}));
    EXPECT_EQ(five[15], 5);

    // No packets: nothing written and the buffer zero-filled.
    Bytes buffer(16, 0xEE);
    // A null packet array with count 0 is accepted: nothing is written, the status is OK and all
    // 16 bytes are set to zero, replacing the 0xEE fill.
    EXPECT_EQ(metadata_encode(buffer.data(), buffer.size(), nullptr, 0, &status), 0u);
    EXPECT_EQ(status, METADATA_ENCODE_OK);
    EXPECT_EQ(buffer, Bytes(16, 0));
    // The hand-made forms in these tests all start with 6, and a chunk that starts with 5 fails as
    // a bad marker.
    EXPECT_EQ(metadata_get_protocol_version(), 6u);
}

TEST(CameraMetadata, EncodeErrors)
{
    // 21 entries and 11 crops are one more than the encoder and decoder accept; the counts are set
    // directly because the builders copy from a vector.
    metadata_packet many = roi_packet(0, {});
    many.rois.count = 21;
    metadata_packet many_crops = crop_packet(0, {});
    many_crops.crop.count = 11;
    struct Case { const char* what; std::vector<metadata_packet> packets; size_t room; MetaDataEncodeStatus status; };
    // An identity passes only as 32 hex digits in either case, or in the hyphenated form uuidgen
    // prints; braces or a wrong digit count fail. Coordinates pass from -30 to 30 inclusive, and
    // NaN fails. Room: a deletion needs 12 bytes, so 11 fails, and 20 fits the first deletion but
    // not the second. A packet of unknown type is written as nothing, with status OK.
    const Case cases[] = {
        {"31 digits", {roi_packet(0, {roi(1, "", "0123456789ABCDEF0123456789abcde")})}, 2048, METADATA_ENCODE_BAD_IDENTITY},
        {"33 digits", {roi_packet(0, {roi(1, "", "0123456789ABCDEF0123456789abcdef0")})}, 2048, METADATA_ENCODE_BAD_IDENTITY},
        {"not hex", {roi_packet(0, {roi(1, "", "0123456789ABCDEF0123456789abcdeg")})}, 2048, METADATA_ENCODE_BAD_IDENTITY},
        {"brace", {roi_packet(0, {roi(1, "", "{0123456789ABCDEF0123456789abcde}")})}, 2048, METADATA_ENCODE_BAD_IDENTITY},
        {"roi at 30", {roi_packet(0, {roi(1, "", "", {30, -30, 0, 0})})}, 2048, METADATA_ENCODE_OK},
        {"roi beyond 30", {roi_packet(0, {roi(1, "", "", {30.001f, 0, 0, 0})})}, 2048, METADATA_ENCODE_ROI_COORDINATE},
        {"roi NaN", {roi_packet(0, {roi(1, "", "", {0, NAN, 0, 0})})}, 2048, METADATA_ENCODE_ROI_COORDINATE},
        {"crop beyond 30", {crop_packet(0, {{0, 0, 0, {0, 0, -30.001f, 0}, 0}})}, 2048, METADATA_ENCODE_CROP_COORDINATE},
        {"crop at -30", {crop_packet(0, {{0, 0, 0, {0, 0, -30, 0}, 0}})}, 2048, METADATA_ENCODE_OK},
        {"21 rois", {many}, 2048, METADATA_ENCODE_TOO_MANY_ROIS},
        {"11 crops", {many_crops}, 2048, METADATA_ENCODE_TOO_MANY_CROPS},
        {"no room for a deletion", {delete_packet(0, 1)}, 11, METADATA_ENCODE_NO_ROOM_ROI_DELETE},
        {"no room for a crop", {crop_packet(0, {{}})}, 23, METADATA_ENCODE_NO_ROOM_CROP},
        {"no room for the entries", {roi_packet(0, {roi(1, "", "")})}, 23, METADATA_ENCODE_NO_ROOM_ROI},
        {"no room for the identity", {roi_packet(0, {roi(1, "", "0123456789ABCDEF0123456789abcdef")})}, 30, METADATA_ENCODE_NO_ROOM_ROI},
        {"no room for the name", {roi_packet(0, {roi(1, "Bob", "")})}, 27, METADATA_ENCODE_NO_ROOM_ROI},
        {"second packet fails", {delete_packet(0, 1), delete_packet(0, 2)}, 20, METADATA_ENCODE_NO_ROOM_ROI_DELETE},
        {"unknown type written as nothing", {[] { metadata_packet p = delete_packet(1, 1); p.type = 9; return p; }()}, 2048, METADATA_ENCODE_OK},
    };
    // For every failing case the returned length must be 0, even when earlier packets fitted, as
    // in the second-packet case.
    for (const Case& k : cases) {
        MetaDataEncodeStatus status = METADATA_ENCODE_OK;
        Bytes out(k.room, 0xEE);
        const size_t n = metadata_encode(out.data(), k.room, k.packets.data(), k.packets.size(), &status);
        EXPECT_EQ(status, k.status) << k.what;
        if (k.status != METADATA_ENCODE_OK)
            EXPECT_EQ(n, 0u) << k.what;
    }
}

TEST(CameraMetadata, DecodeRoundTripAndIdentityText)
{
    MetaDataEncodeStatus status;
    // Extremes of the coordinate range, two flags and a score whose hundredths get cut, all in a
    // list marked incomplete.
    metadata_roi a = roi(3, "Bea", "0123456789ABCDEF0123456789abcdef", {-30, 30, 0.123f, -0.456f});
    a.q = true;
    a.s = true;
    a.score = 20.47f;
    metadata_packet rois = roi_packet(77, {a, roi(4, "", "")}, false);
    rois.rois.marked = true;
    // Three packets of different kinds share one buffer, so the decoder must find each chunk's end
    // from its length.
    const Bytes form = encode({rois, crop_packet(8, {{9, 8, 7, {1, 2, 3, 4}, 2.5f}}), delete_packet(5, 6)}, &status);
    ASSERT_EQ(status, METADATA_ENCODE_OK);
    metadata_packet out[4];
    size_t decoded = 0;
    MetaDataDecodeStatus ds;
    ASSERT_TRUE(metadata_decode(form.data(), form.size(), out, 4, &decoded, &ds));
    ASSERT_EQ(decoded, 3u);
    EXPECT_EQ(out[0].type, METADATA_TYPE_ROI);
    EXPECT_EQ(out[0].value, 77u);
    EXPECT_FALSE(out[0].rois.complete);
    EXPECT_TRUE(out[0].rois.marked);
    ASSERT_EQ(out[0].rois.count, 2u);
    const metadata_roi& b = out[0].rois.entries[0];
    // The 32 digits given come back in lower case with hyphens in groups of 8, 4, 4, 4 and 12.
    EXPECT_STREQ(b.identity, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(b.name_length, 3u);
    EXPECT_EQ(std::string(b.name), "Bea");
    EXPECT_TRUE(b.q && b.s && !b.p && !b.r);
    EXPECT_FLOAT_EQ(b.score, 20.46f);   // the integer part of 100 x 20.47f is 2046
    EXPECT_EQ(b.id, 3u);
    EXPECT_FLOAT_EQ(b.rect.left, -30);
    EXPECT_FLOAT_EQ(b.rect.right, 0.123f);
    EXPECT_FLOAT_EQ(b.rect.bottom, -0.456f);
    // An entry with no identity decodes to an empty string, not to a zero identity.
    EXPECT_EQ(out[0].rois.entries[1].identity[0], '\0');
    EXPECT_EQ(out[1].crop.count, 1u);
    EXPECT_FLOAT_EQ(out[1].crop.entries[0].z, 2.5f);
    EXPECT_EQ(out[1].crop.entries[0].a, 9u);
    EXPECT_EQ(out[2].roi_delete.id, 6u);

    // Decoding stops quietly after dest_size packets.
    ASSERT_TRUE(metadata_decode(form.data(), form.size(), out, 1, &decoded, &ds));
    EXPECT_EQ(decoded, 1u);
    // Zero bytes decode to zero packets with success, and out[0].type reads 0 even though the call
    // above had filled out[0] with an ROI packet.
    ASSERT_TRUE(metadata_decode(form.data(), 0, out, 1, &decoded, &ds));
    EXPECT_EQ(decoded, 0u);
    EXPECT_EQ(out[0].type, 0u);
}

// Each uuidgen run gives a new identity, time-based or random in turn; the last two are
// upper-cased before encoding, and the decoded text must still equal what uuidgen printed.
TEST(CameraMetadata, IdentitiesMadeByUuidgen)
{
    for (int i = 0; i < 6; i++) {
        FILE* p = popen(i % 2 ? "uuidgen -r" : "uuidgen -t", "r");
        ASSERT_NE(p, nullptr);
        char text[64] = {};
        ASSERT_NE(fgets(text, sizeof(text), p), nullptr);
        pclose(p);
        // Cutting at 36 characters drops the newline that fgets keeps.
        text[36] = '\0';
        std::string upper(text);
        if (i >= 4)
            for (char& c : upper)
                c = char(toupper(c));
        MetaDataEncodeStatus status;
        const Bytes form = encode({roi_packet(1, {roi(uint32_t(i), "x", upper.c_str())})}, &status);
        ASSERT_EQ(status, METADATA_ENCODE_OK) << text;
        metadata_packet out[1];
        size_t decoded;
        MetaDataDecodeStatus ds;
        ASSERT_TRUE(metadata_decode(form.data(), form.size(), out, 1, &decoded, &ds));
        EXPECT_STREQ(out[0].rois.entries[0].identity, text);
    }
}

TEST(CameraMetadata, DecodeErrors)
{
    MetaDataEncodeStatus es;
    const Bytes del = encode({delete_packet(1, 2)}, &es);
    const Bytes named = encode({roi_packet(1, {roi(1, "Alice", "0123456789ABCDEF0123456789abcdef")})}, &es);
    const Bytes crop = encode({crop_packet(1, {{}})}, &es);
    // A hand-made ROI chunk whose name length byte says 81, one more than the decoder allows,
    // followed by 84 name bytes.
    Bytes long_name = {6, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 81, 0, 0, 0, 0, 0, 0, 0, 0};
    long_name.resize(long_name.size() + 84, 'n');
    // Byte 3 holds the length of everything after the 4-byte header; it is set from the final
    // buffer size so that only the name length is wrong.
    long_name[3] = uint8_t(long_name.size() - 4);
    Bytes identity_short = named;
    identity_short[15] = 15;
    Bytes kind9 = {6, 9, 0, 4, 1, 2, 3, 4};
    Bytes roi_l_small = named;
    roi_l_small[3] = 19;   // below 12 x 1 + 8
    Bytes crop_l_wrong = crop;
    crop_l_wrong[3] = 21;
    // The extra byte keeps byte 3 in step with the buffer, so the failure comes from the crop
    // length check and not from a length that runs past the end.
    crop_l_wrong.push_back(0);
    Bytes del_l_small = {6, 3, 0, 4, 0, 0, 0, 0};
    Bytes too_many_rois = {6, 2, 0, 8, 0, 0, 0, 0, 0, 21, 0, 0};
    Bytes too_many_crops = {6, 1, 0, 8, 0, 0, 0, 0, 0, 11, 0, 0};

    // decoded counts the packets stored before any error, so a good deletion followed by a bad
    // chunk reports 1 with failure.
    struct Case { const char* what; Bytes bytes; size_t dest; bool ok; MetaDataDecodeStatus status; size_t decoded; };
    const Case cases[] = {
        {"short header", del + Bytes{6, 3, 0}, 4, false, METADATA_DECODE_SHORT_HEADER, 1},
        {"bad marker", del + Bytes{5, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 4, false, METADATA_DECODE_BAD_MARKER, 1},
        {"L zero", Bytes{6, 3, 0, 0, 1, 1, 1, 1}, 4, false, METADATA_DECODE_BAD_LENGTH, 0},
        {"L past the end", Bytes{6, 3, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, 4, false, METADATA_DECODE_BAD_LENGTH, 0},
        {"deletion chunk short", del_l_small, 4, false, METADATA_DECODE_BAD_LENGTH, 0},
        {"21 rois", too_many_rois, 4, false, METADATA_DECODE_TOO_MANY_ROIS, 0},
        {"11 crops", too_many_crops, 4, false, METADATA_DECODE_TOO_MANY_CROPS, 0},
        {"roi entries cut", Bytes(named.begin(), named.begin() + 20), 4, false, METADATA_DECODE_BAD_LENGTH, 0},
        {"name cut", [&] { Bytes b(named.begin(), named.end() - 4); b[3] = uint8_t(b.size() - 4); return b; }(), 4, false, METADATA_DECODE_ROI_TRUNCATED, 0},
        {"roi L too small", roi_l_small + Bytes(40, 0), 4, false, METADATA_DECODE_ROI_LENGTH, 0},
        {"crop L wrong", crop_l_wrong, 4, false, METADATA_DECODE_CROP_LENGTH, 0},
        {"name of 81 bytes", long_name, 4, false, METADATA_DECODE_NAME_TOO_LONG, 0},
        {"identity bit with length byte 15", identity_short, 4, false, METADATA_DECODE_BAD_IDENTITY_LENGTH, 0},
        {"kind 9 skipped", kind9 + del, 4, true, METADATA_DECODE_OK, 1},
        {"two chunks into one packet", del + del, 1, true, METADATA_DECODE_OK, 1},
    };
    for (const Case& k : cases) {
        metadata_packet out[4];
        // decoded starts at 99, so each case shows the decoder always writes it, failure or not.
        size_t decoded = 99;
        MetaDataDecodeStatus status;
        EXPECT_EQ(metadata_decode(k.bytes.data(), k.bytes.size(), out, k.dest, &decoded, &status), k.ok) << k.what;
        EXPECT_EQ(status, k.status) << k.what;
        EXPECT_EQ(decoded, k.decoded) << k.what;
    }
}

// A complete list found after a crop gives its entry count, 3 here; a buffer without an ROI list,
// unreadable bytes or size 0 give 0xFFFFFFFF, and an incomplete empty list gives 0.
TEST(CameraMetadata, PeopleCountAndCompleteness)
{
    MetaDataEncodeStatus es;
    const Bytes crop_then_rois =
        encode({crop_packet(0, {{}}), roi_packet(0, {roi(1, "", ""), roi(2, "", ""), roi(3, "", "")}, true)}, &es);
    EXPECT_EQ(metadata_get_people_count(crop_then_rois.data(), crop_then_rois.size()), 3u);
    EXPECT_TRUE(metadata_is_complete_status(crop_then_rois.data(), crop_then_rois.size()));
    const Bytes only_crop = encode({crop_packet(0, {{}})}, &es);
    EXPECT_EQ(metadata_get_people_count(only_crop.data(), only_crop.size()), 0xFFFFFFFFu);
    EXPECT_FALSE(metadata_is_complete_status(only_crop.data(), only_crop.size()));
    const Bytes incomplete = encode({roi_packet(0, {}, false)}, &es);
    EXPECT_EQ(metadata_get_people_count(incomplete.data(), incomplete.size()), 0u);
    EXPECT_FALSE(metadata_is_complete_status(incomplete.data(), incomplete.size()));
    const Bytes bad = {7, 0, 0, 0};
    EXPECT_EQ(metadata_get_people_count(bad.data(), bad.size()), 0xFFFFFFFFu);
    EXPECT_EQ(metadata_get_people_count(bad.data(), 0), 0xFFFFFFFFu);
}

} // namespace
