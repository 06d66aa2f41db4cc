/*
 * Tests the GUID text and byte routines against each other. Parsing is checked from C strings,
 * std::string, counted text and CharArrayPointer, and writing back as lowercase text into a buffer
 * or a std::string. The hyphenated text is converted to and from a 16-byte array, and the null,
 * clear, equality, numeric-folding and hash helpers are exercised. The round-trip test takes its
 * inputs from the system uuidgen command, so it needs that tool on the path; the other tests use
 * fixed texts or generated GUIDs.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_string_utils.h"

namespace
{

// Runs uuidgen through a pipe and returns its first line with any trailing newline or carriage
// return removed; if the pipe cannot open or nothing is read it returns an empty string, which the
// caller's size check of 36 then rejects.
std::string run_uuidgen(const char* arguments)
{
    const std::string command = std::string("uuidgen ") + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        return "";
    }
    // 128 bytes is well above the 36 characters plus newline that uuidgen prints, so one fgets
    // reads the whole line.
    char line[128] = {};
    const bool read = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
    {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A valid 36-character GUID text used as the known input across the tests; ByteArrayText spells
// out its 16 bytes.
const char* const SAMPLE = "0123abcd-4567-89ab-cdef-0123456789ab";

TEST(Guid, RoundTripsWithUuidgen)
{
    // Each of -r and -t is used twice, so random and time-based GUIDs are each tried more than
    // once.
    for (const char* arguments : {"-r", "-t", "-r", "-t"})
    {
        const std::string text = run_uuidgen(arguments);
        ASSERT_EQ(text.size(), 36u) << "uuidgen " << arguments;
        ZqGuid g;
        ASSERT_TRUE(zq_guid_from_string(&g, text.c_str())) << text;
        EXPECT_EQ(zq_guid_to_std_string(&g), lower(text));

        // 37 is 36 characters plus the terminator, the smallest size
        // ToStringNeedsRoomForTheTerminator shows is accepted.
        char buffer[37];
        zq_guid_to_string(buffer, sizeof(buffer), &g);
        EXPECT_EQ(std::string(buffer), lower(text));

        // The byte forms agree with the GUID's own bytes.
        uint8_t bytes[16];
        EXPECT_EQ(write_guid_string_as_byte_array(bytes, sizeof(bytes), text.c_str()), 16);
        EXPECT_EQ(memcmp(bytes, g.bytes, 16), 0);
        char back[40];
        EXPECT_TRUE(write_byte_array_as_guid_string(back, sizeof(back), bytes, 16));
        EXPECT_EQ(std::string(back), lower(text));

        // Upper case parses and is written back in lower case.
        std::string upper = text;
        for (char& c : upper)
        {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        ZqGuid from_upper;
        ASSERT_TRUE(zq_guid_from_string(&from_upper, upper));
        EXPECT_TRUE(zq_guids_equal(&g, &from_upper));
    }
}

TEST(Guid, GeneratedAreDistinctAndNotNull)
{
    std::set<std::string> seen;
    // All 100 texts must be distinct: any duplicate would leave the set with fewer than 100
    // entries.
    for (int i = 0; i < 100; i++)
    {
        ZqGuid g;
        zq_guid_generate(&g);
        EXPECT_FALSE(zq_guid_null(&g));
        seen.insert(zq_guid_to_std_string(&g));
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Guid, NullClearAndEqual)
{
    ZqGuid g;
    ASSERT_TRUE(zq_guid_from_string(&g, "00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(zq_guid_null(&g));
    EXPECT_EQ(zq_guid_to_std_string(&g), "00000000-0000-0000-0000-000000000000");

    ZqGuid a;
    ZqGuid b;
    ASSERT_TRUE(zq_guid_from_string(&a, SAMPLE));
    ASSERT_TRUE(zq_guid_from_string(&b, SAMPLE));
    EXPECT_FALSE(zq_guid_null(&a));
    EXPECT_TRUE(zq_guids_equal(&a, &b));
    // Flipping the low bit of the last byte shows that equality looks at byte 15 too.
    b.bytes[15] ^= 1;
    EXPECT_FALSE(zq_guids_equal(&a, &b));
    zq_guid_clear(&b);
    EXPECT_TRUE(zq_guid_null(&b));
}

TEST(Guid, ParsingRejectsMalformedTexts)
{
    const char* bad[] = {
        "",
        "0123abcd-4567-89ab-cdef-0123456789a",   // 35 characters
        "0123abcd-4567-89ab-cdef-0123456789abc", // 37 characters
        "0123abcd 4567-89ab-cdef-0123456789ab",  // blank for a hyphen
        "0123abcd-4567-89ab-cdef-0123456789ag",  // not hexadecimal
        "0123abcd4-567-89ab-cdef-0123456789ab",  // hyphen misplaced
        "{0123abcd-4567-89ab-cdef-0123456789a}",
    };
    for (const char* text : bad)
    {
        ZqGuid g;
        EXPECT_FALSE(zq_guid_from_string(&g, text)) << text;
    }
    ZqGuid g;
    // The cast selects the const char* overload; a std::string could not be built from nullptr.
    EXPECT_FALSE(zq_guid_from_string(&g, static_cast<const char*>(nullptr)));
}

TEST(Guid, CountedParsing)
{
    ZqGuid g;
    ZqGuid expected;
    ASSERT_TRUE(zq_guid_from_string(&expected, SAMPLE));

    // A 37th character is dropped; a 38-character text is rejected unread.
    const std::string text37 = std::string(SAMPLE) + "x";
    // A count of 37 covers the 36 GUID characters plus 'x'; the 37th is dropped, while a count of
    // 38 fails without any character being read.
    EXPECT_TRUE(zq_guid_from_string(&g, text37.c_str(), 37));
    EXPECT_TRUE(zq_guids_equal(&g, &expected));
    const std::string text38 = std::string(SAMPLE) + "xy";
    EXPECT_FALSE(zq_guid_from_string(&g, text38.c_str(), 38));
    EXPECT_FALSE(zq_guid_from_string(&g, text38));
    EXPECT_TRUE(zq_guid_from_string(&g, text37));

    // Counted text that is not terminated.
    char copy[36];
    memcpy(copy, SAMPLE, 36);
    EXPECT_TRUE(zq_guid_from_string(&g, copy, 36));
    // With a count of 35 the text is one character short, so parsing fails even though the buffer
    // holds 36 valid characters.
    EXPECT_FALSE(zq_guid_from_string(&g, copy, 35));

    CharArrayPointer pointer;
    pointer.pointer = SAMPLE;
    pointer.length = 36;
    zq_guid_clear(&g);
    EXPECT_TRUE(zq_guid_from_string(&g, pointer));
    EXPECT_TRUE(zq_guids_equal(&g, &expected));

    // An embedded NUL shortens the text and fails.
    std::string with_nul(SAMPLE);
    // The std::string keeps size 36, yet parsing fails, so the text is read only up to the NUL at
    // index 10.
    with_nul[10] = '\0';
    EXPECT_FALSE(zq_guid_from_string(&g, with_nul));
}

TEST(Guid, ToStringNeedsRoomForTheTerminator)
{
    ZqGuid g;
    ASSERT_TRUE(zq_guid_from_string(&g, SAMPLE));
    char buffer[37];
    memset(buffer, 'Q', sizeof(buffer));
    // A buffer of 36 leaves no room for the terminator, so the call prints the variable name, file
    // and line to stdout and leaves the buffer unwritten.
    testing::internal::CaptureStdout();
    zq_guid_to_string_real(buffer, 36, &g, "buffer", "caller.cpp", 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "guid_to_string, buffer too short \"buffer\" length 36, caller.cpp:12\n");
    EXPECT_EQ(buffer[0], 'Q');

    zq_guid_to_string_real(buffer, 37, &g, "buffer", "caller.cpp", 12);
    EXPECT_STREQ(buffer, SAMPLE);
}

TEST(Guid, NumericFoldingAndHash)
{
    ZqGuid g;
    zq_guid_clear(&g);
    EXPECT_EQ(zq_guid_to_numeric(&g), 0u);
    // FNV-1a of 16 zero bytes.
    uint32_t h = 2166136261u;
    // XOR with a zero byte changes nothing, so each of the 16 FNV-1a steps reduces to one multiply
    // by the prime, starting from the offset basis.
    for (int i = 0; i < 16; i++)
    {
        h *= 16777619u;
    }
    EXPECT_EQ(zq_guid_hash(&g), h);

    // Each successive digit fills the next higher 4 bits; the four 32-bit words are XORed.
    ASSERT_TRUE(zq_guid_from_string(&g, "12345678-0000-0000-0000-000000000000"));
    // Digits 1 to 8 fill nibbles 0 to 7 of the first word, giving 0x87654321; the other three
    // words are zero, so the XOR leaves it unchanged.
    EXPECT_EQ(zq_guid_to_numeric(&g), 0x87654321u);
    ASSERT_TRUE(zq_guid_from_string(&g, "10000000-1000-0000-0000-000000000000"));
    // Both the first and second words are 0x00000001, and they cancel under XOR.
    EXPECT_EQ(zq_guid_to_numeric(&g), 0u);
    ASSERT_TRUE(zq_guid_from_string(&g, "00000000-0000-0000-0000-0000000000f1"));
    // In the fourth word, f lands in nibble 6 (0x0F000000) and 1 in nibble 7 (0x10000000), giving
    // 0x1F000000.
    EXPECT_EQ(zq_guid_to_numeric(&g), 0x1F000000u);

    ZqGuid a;
    ZqGuid b;
    zq_guid_generate(&a);
    b = a;
    EXPECT_EQ(zq_guid_hash(&a), zq_guid_hash(&b));
    EXPECT_EQ(zq_guid_to_numeric(&a), zq_guid_to_numeric(&b));
    b.bytes[0] ^= 0x80;
    EXPECT_NE(zq_guid_hash(&a), zq_guid_hash(&b));
}

TEST(Guid, ByteArrayText)
{
    const uint8_t bytes[16] = {0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xab,
                               0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
    char out[40];
    EXPECT_TRUE(write_byte_array_as_guid_string(out, sizeof(out), bytes, 16));
    EXPECT_STREQ(out, SAMPLE);
    memset(out, 'Q', sizeof(out));
    // A count of 15 bytes is refused before anything is written, so out[0] still holds 'Q'.
    EXPECT_FALSE(write_byte_array_as_guid_string(out, sizeof(out), bytes, 15));
    EXPECT_EQ(out[0], 'Q');
    // Cut to the size and terminated.
    EXPECT_TRUE(write_byte_array_as_guid_string(out, 9, bytes, 16));
    EXPECT_STREQ(out, "0123abcd");
}

TEST(Guid, GuidStringToByteArray)
{
    struct Case
    {
        const char* text;
        uint32_t size;
        int32_t result;
    };
    const Case cases[] = {
        {SAMPLE, 16, 16},
        {"0123ABCD-4567-89AB-CDEF-0123456789AB", 16, 16},
        {SAMPLE, 15, -1},                                  // room for fewer than 16
        {"", 16, -1},
        {"0123abcd-4567-89ab-cdef-", 16, 10},             // stops right after the fourth hyphen
        {"0123abcd-4567-89ab-cdef-0123", 16, 12},         // part of the last group
        {"0123abcd-4567-89ab-cdef", 16, -1},              // without the fourth hyphen
        {"012-3abcd-4567-89ab-cdef-0123456789ab", 16, -1}, // hyphen inside a byte
        {"0123ab-cd-4567-89ab-cdef-0123456789ab", 16, -1}, // hyphen after the third byte
        {"0123abcd-4567-89ab-cdef-0123456789a", 16, -1},  // odd number of digits
        {"0123abcd-4567-89ab-cdef-0123456789abcd", 16, -1}, // goes on after 16 bytes
        {"0123abcd--4567-89ab-cdef-0123456789ab", 16, -1},
        {"0123abcg-4567-89ab-cdef-0123456789ab", 16, -1},
        {"0123abcd4567-89ab-cdef-0123456789ab--", 16, -1},
    };
    for (const Case& c : cases)
    {
        uint8_t out[16];
        EXPECT_EQ(write_guid_string_as_byte_array(out, c.size, c.text), c.result) << c.text;
    }
}

} // namespace
