/*
 * Pins down the edge behaviour of the zq text helpers: bounded copies, comparisons, searches,
 * classifiers, callback-driven splitting and filtering, UTF-8 decoding and analysis, and parsers
 * into fixed-width integers. Most tests call a function directly and compare its return value and
 * output. Splitting and filtering hand results to small collector callbacks, which append through
 * the user pointer into vectors so that whole outputs can be compared at once. Outputs are
 * pre-filled with marker values ('Q', 0xDEAD, 77, 9, 1234, 4321) to catch writes past the reported
 * count or on failure. The death test expects each failed argument check to print a message
 * containing the given pattern.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/text_utils/zq_string_utils.h"

namespace
{

// Reinterprets a literal as bytes for the UTF-8 functions taking uint8_t pointers; the same memory
// is viewed, nothing is copied.
const uint8_t* u8(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

// ---- copies ----

TEST(StringCopy, BoundsAndTermination)
{
    char out[8];
    memset(out, 'Q', sizeof(out));
    // Capacity 0 writes nothing and returns 0. Capacity 1 has room only for the terminator.
    EXPECT_EQ(zq_string_copy(out, 0, "abc"), 0u);
    EXPECT_EQ(out[0], 'Q');
    EXPECT_EQ(zq_string_copy(out, 1, "abc"), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'Q');
    // The return is the number of characters copied without the terminator: "abcdef" into 4 bytes
    // gives 3.
    EXPECT_EQ(zq_string_copy(out, 4, "abcdef"), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(zq_string_copy(out, sizeof(out), "ab"), 2u);
    EXPECT_STREQ(out, "ab");

    // The counted form copies an embedded NUL and reads nothing past the length.
    const char counted[] = {'a', '\0', 'b', 'X'};
    memset(out, 'Q', sizeof(out));
    // Counting 3 copies 'a', NUL and 'b', then terminates, so the fourth byte becomes NUL instead
    // of 'X'.
    EXPECT_EQ(zq_string_copy(out, sizeof(out), counted, 3), 3u);
    EXPECT_EQ(std::string(out, 4), std::string("a\0b\0", 4));
    // A null source with length 0 still writes the terminator.
    EXPECT_EQ(zq_string_copy(out, sizeof(out), nullptr, 0), 0u);
    EXPECT_STREQ(out, "");
}

TEST(StringCopy, Utf8Safe)
{
    // "a€b": the euro sign is 3 bytes (E2 82 AC).
    const char* text = "a\xE2\x82\xAC" "b";
    char out[8];
    // Room for 2 bytes: the cut falls inside the euro sign, which is left out.
    EXPECT_EQ(zq_string_copy_utf8_safe(out, 3, text), 1u);
    EXPECT_STREQ(out, "a");
    // Capacity 4 leaves 3 content bytes, still one short of 'a' plus the 3-byte character, so the
    // result stays 1; capacity 5 fits all 4.
    EXPECT_EQ(zq_string_copy_utf8_safe(out, 4, text), 1u);
    EXPECT_EQ(zq_string_copy_utf8_safe(out, 5, text), 4u);
    EXPECT_STREQ(out, "a\xE2\x82\xAC");
    // A text that fits is copied whole, even when it is not valid UTF-8.
    EXPECT_EQ(zq_string_copy_utf8_safe(out, sizeof(out), "a\xFF" "b"), 3u);
    EXPECT_STREQ(out, "a\xFF" "b");
    // When cut, the copy also stops before an invalid byte.
    EXPECT_EQ(zq_string_copy_utf8_safe(out, 4, "a\xFF" "bcdef"), 1u);
    // Capacity 0 returns 0.
    EXPECT_EQ(zq_string_copy_utf8_safe(out, 0, text), 0u);
}

TEST(StringCopy, Utf8SourceUnverified)
{
    char out[16];
    // Unlike the safe copy, this form stops at an invalid byte even when the whole text would fit:
    // 0x80 ends the copy after 2 bytes.
    EXPECT_EQ(zq_string_copy_utf8_source_unverified(out, sizeof(out), "ab\x80" "cd"), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(zq_string_copy_utf8_source_unverified(out, sizeof(out), "x\xC3\xA9y", 4), 4u);
    EXPECT_STREQ(out, "x\xC3\xA9y");
    // An incomplete last character is not copied.
    EXPECT_EQ(zq_string_copy_utf8_source_unverified(out, sizeof(out), "x\xE2\x82", 3), 1u);
    // With plain ASCII only the capacity limits the copy: 3 bytes hold 2 characters plus the
    // terminator.
    EXPECT_EQ(zq_string_copy_utf8_source_unverified(out, 3, "abcdef"), 2u);
    EXPECT_STREQ(out, "ab");
}

TEST(StringCopy, TrimUntilReplace)
{
    char out[16];
    // Blanks at both ends are removed, and an all-blank text becomes empty.
    EXPECT_EQ(zq_string_copy_trim_whitespace(out, sizeof(out), "  a b  "), 3u);
    EXPECT_STREQ(out, "a b");
    EXPECT_EQ(zq_string_copy_trim_whitespace(out, sizeof(out), "    "), 0u);
    EXPECT_STREQ(out, "");
    // Only the blank counts: a tab stays.
    EXPECT_EQ(zq_string_copy_trim_whitespace(out, sizeof(out), "\tx "), 2u);
    EXPECT_STREQ(out, "\tx");
    // Leading blanks are skipped before the capacity applies. Cutting first would keep only the
    // two blanks, not "ab".
    EXPECT_EQ(zq_string_copy_trim_whitespace(out, 3, "  abcd "), 2u);
    EXPECT_STREQ(out, "ab");
    // The counted form trims within the first 5 bytes " ab  ", giving "ab"; the XX past the count
    // is never read.
    EXPECT_EQ(zq_string_copy_trim_whitespace(out, sizeof(out), " ab  XX", 5), 2u);

    // Returns the length before the stop character; with no stop character the whole text (7) is
    // copied.
    EXPECT_EQ(zq_string_copy_until(out, sizeof(out), "key=value", '='), 3u);
    EXPECT_STREQ(out, "key");
    EXPECT_EQ(zq_string_copy_until(out, sizeof(out), "novalue", '='), 7u);
    // Capacity 3 cuts "key" to "ke".
    EXPECT_EQ(zq_string_copy_until(out, 3, "key=value", '='), 2u);
    EXPECT_STREQ(out, "ke");
    EXPECT_EQ(zq_string_copy_until(out, 0, "key", '='), 0u);

    // Every '.' becomes '/'.
    EXPECT_EQ(zq_string_replace(out, sizeof(out), "a.b.c", '.', '/'), 5u);
    EXPECT_STREQ(out, "a/b/c");
    // With capacity 4 the replaced copy is cut to 3 characters.
    EXPECT_EQ(zq_string_replace(out, 4, "a.b.c", '.', '/'), 3u);
    EXPECT_STREQ(out, "a/b");
}

TEST(StringCopyDeathTest, AssertedArguments)
{
    char out[4];
    // Each call passes an argument the function checks; the second argument is a pattern that must
    // appear in the output of the failed check.
    EXPECT_DEATH(zq_string_replace(out, sizeof(out), "abc", '\0', 'x'), "from");
    EXPECT_DEATH(zq_string_copy_until(nullptr, 4, "abc", ','), "out");
    EXPECT_DEATH(zq_string_split_last("a,b", '\0'), "delimiter");
}

TEST(StringLength, Lengths)
{
    EXPECT_EQ(zq_string_length(""), 0u);
    EXPECT_EQ(zq_string_length("abc"), 3u);
    // The counted length stops at the count or at an earlier NUL, whichever comes first.
    EXPECT_EQ(zq_string_nlength("abcdef", 4), 4u);
    EXPECT_EQ(zq_string_nlength("ab", 4), 2u);
}

// ---- comparisons ----

struct CompareCase
{
    const char* a;
    const char* b;
    // Expected case-sensitive result: -1 or 1 when a character differs, and the length difference
    // when one text is a prefix of the other, e.g. 3 - 5 = -2 for "abc" against "abcde".
    int sensitive;
    // Expected case-insensitive result. Only ASCII letters fold, so the last row with two high
    // bytes still gives 1.
    int insensitive;
};

TEST(StringCompare, Table)
{
    const CompareCase cases[] = {
        {"abc", "abcde", -2, -2},
        {"ab", "b", -1, -1},
        {"ABC", "abc", -1, 0},
        {"abc", "ABD", 1, -1},
        {"", "", 0, 0},
        {"x", "", 1, 1},
        {"\x80", "a", -1, -1}, // bytes of 0x80 and above order before ASCII
        {"a\xE9", "a\xC9", 1, 1},
    };
    for (const CompareCase& c : cases)
    {
        const uint32_t la = zq_string_length(c.a);
        const uint32_t lb = zq_string_length(c.b);
        // Each row runs through all three forms (both terminated, both counted, counted against
        // terminated), and all three must agree.
        EXPECT_EQ(zq_string_compare_case_sensitive(c.a, c.b), c.sensitive) << c.a << " " << c.b;
        EXPECT_EQ(zq_string_compare_case_sensitive(c.a, la, c.b, lb), c.sensitive) << c.a << " " << c.b;
        EXPECT_EQ(zq_string_compare_case_sensitive(c.a, la, c.b), c.sensitive) << c.a << " " << c.b;
        EXPECT_EQ(zq_string_compare_case_insensitive(c.a, c.b), c.insensitive) << c.a << " " << c.b;
        EXPECT_EQ(zq_string_compare_case_insensitive(c.a, la, c.b, lb), c.insensitive) << c.a << " " << c.b;
        EXPECT_EQ(zq_string_compare_case_insensitive(c.a, la, c.b), c.insensitive) << c.a << " " << c.b;
    }
    // Counted texts: a NUL in both at the same place ends the comparison.
    EXPECT_EQ(zq_string_compare_case_sensitive("ab\0x", 4, "ab\0y", 4), 0);
    // Only the counted part is compared.
    EXPECT_EQ(zq_string_compare_case_sensitive("abcdef", 3, "abc"), 0);
    // Counting 14 characters limits the left side to the header name, which then matches
    // regardless of case.
    EXPECT_EQ(zq_string_compare_case_insensitive("Content-Length: 5", 14, "content-length"), 0);
}

// ---- searches ----

TEST(StringFind, Forms)
{
    const char* text = "Hello World";
    // Returns a pointer into the searched text or null. An empty needle matches at the start.
    EXPECT_EQ(zq_string_find(text, "World"), text + 6);
    EXPECT_EQ(zq_string_find(text, "world"), nullptr);
    EXPECT_EQ(zq_string_find_insensitive(text, "WORLD"), text + 6);
    EXPECT_EQ(zq_string_find(text, ""), text);
    EXPECT_EQ(zq_string_find(text, 3, "Hello"), nullptr); // longer than the counted text
    EXPECT_EQ(zq_string_find(text, 5, "llo"), text + 2);
    // A count of 4 leaves "Hell", so "llo" runs past the count and is not found, although the full
    // text contains it.
    EXPECT_EQ(zq_string_find(text, 4, "llo"), nullptr);
    EXPECT_EQ(zq_string_find_insensitive(text, 5, "LLO"), text + 2);
    // The five-argument form takes the needle length and a case-sensitivity flag; false lets "O W"
    // match "o W" at offset 4.
    EXPECT_EQ(zq_string_find(text, 11, "o", 1, true), text + 4);
    EXPECT_EQ(zq_string_find(text, 11, "O W", 3, false), text + 4);
    EXPECT_EQ(zq_string_find("", ""), static_cast<const char*>(""));
    // A zero count finds nothing, even for a one-character needle.
    EXPECT_EQ(zq_string_find("ab", 0, "a"), nullptr);

    char mutable_text[] = "key: value";
    // The non-const overload returns a writable pointer, used here to edit the text in place
    // before searching again.
    char* found = zq_string_find(mutable_text, ": ");
    ASSERT_EQ(found, mutable_text + 3);
    *found = '=';
    EXPECT_EQ(zq_string_find_insensitive(mutable_text, "VALUE"), mutable_text + 5);
    EXPECT_EQ(zq_string_find(mutable_text, 10, "value"), mutable_text + 5);
}

TEST(StringFind, TokensSuffixesAndSplit)
{
    // Matching ignores case and must start at a token start, right after the delimiter or at the
    // beginning. A blank after the comma belongs to the token, so " deflate" does not match.
    EXPECT_TRUE(zq_string_find_insensitive_from_token("gzip,DEFLATE", "deflate", ','));
    EXPECT_FALSE(zq_string_find_insensitive_from_token("gzip, deflate", "deflate", ','));
    // The needle only has to be a prefix of a token: "gz" matches "GZIP".
    EXPECT_TRUE(zq_string_find_insensitive_from_token("GZIP", "gz", ','));
    // A match that does not begin at a token start is rejected.
    EXPECT_FALSE(zq_string_find_insensitive_from_token("xgzip", "gzip", ','));
    // An empty needle in an empty text counts as a match.
    EXPECT_TRUE(zq_string_find_insensitive_from_token("", "", ','));
    EXPECT_FALSE(zq_string_find_insensitive_from_token("a,", "b", ','));

    // The last argument is case sensitivity: false lets ".json" match ".JSON".
    EXPECT_TRUE(zq_string_ends_with("file.JSON", ".json", false));
    EXPECT_FALSE(zq_string_ends_with("file.JSON", ".json", true));
    EXPECT_TRUE(zq_string_ends_with("abc", "", true));
    // A suffix longer than the text never matches.
    EXPECT_FALSE(zq_string_ends_with("c", "abc", true));
    EXPECT_TRUE(zq_string_ends_with("abcdef", 3, "bc", true)); // only the first 3 characters
    EXPECT_FALSE(zq_string_ends_with("abcdef", 3, "ef", true));

    const char* path = "/a/b/c.txt";
    // Returns the part after the last delimiter as a pointer into the input. Without a delimiter
    // the whole text is returned; a trailing delimiter gives an empty string.
    EXPECT_EQ(zq_string_split_last(path, '/'), path + 5);
    EXPECT_EQ(zq_string_split_last("plain", '/'), std::string("plain"));
    EXPECT_STREQ(zq_string_split_last("dir/", '/'), "");
}

TEST(StringClassify, Classifiers)
{
    // True when every character is in the allowed set; an empty text passes.
    EXPECT_TRUE(zq_string_validate_characters("0123", "0123456789"));
    EXPECT_FALSE(zq_string_validate_characters("01a", "0123456789"));
    EXPECT_TRUE(zq_string_validate_characters("", "x"));
    // Blank, tab, CR, LF and vertical tab are whitespace, and a byte above 127 is not. A zero
    // count is whitespace because there is nothing to check.
    EXPECT_TRUE(zq_string_is_whitespace(" \t\r\n", 4));
    EXPECT_FALSE(zq_string_is_whitespace(" x", 2));
    EXPECT_TRUE(zq_string_is_whitespace("x", 0));
    EXPECT_TRUE(zq_character_is_whitespace('\v'));
    EXPECT_FALSE(zq_character_is_whitespace('\xA0'));
    EXPECT_TRUE(zq_utf32_is_space(' '));
    EXPECT_FALSE(zq_utf32_is_space(0x3000)); // only code points up to 127
    EXPECT_FALSE(zq_utf32_is_space(0x120));  // 0x20 in its low byte
}

// ---- splitting and filtering ----

struct Field
{
    // Field bytes as reported, with the enclosing quotes not included.
    std::string text;
    // Set when the field started with a quote.
    bool quoted;
    // Set when a separator, rather than the end of the text, closed the field.
    bool ended_by_separator;
    bool operator==(const Field& o) const
    {
        return text == o.text && quoted == o.quoted && ended_by_separator == o.ended_by_separator;
    }
};

// Callback for zq_string_separate: appends each field to the vector passed as user, copying its
// bytes into a std::string.
void collect_field(void* user, const char* field, uint32_t length, bool quoted, bool ended)
{
    static_cast<std::vector<Field>*>(user)->push_back({std::string(field, length), quoted, ended});
}

std::vector<Field> separate(const char* text, bool report_empty)
{
    std::vector<Field> fields;
    // The report_empty flag decides whether empty fields between or after separators reach the
    // callback.
    zq_string_separate(text, zq_string_length(text), collect_field, &fields, ',', report_empty);
    return fields;
}

TEST(StringSeparate, Examples)
{
    // Without report_empty the empty field between the commas is dropped; the first field's ended
    // flag is still true.
    EXPECT_EQ(separate("a,,b", false), (std::vector<Field>{{"a", false, true}, {"b", false, false}}));
    EXPECT_EQ(separate("a,,b", true),
              (std::vector<Field>{{"a", false, true}, {"", false, true}, {"b", false, false}}));
    EXPECT_EQ(separate("\"x,y\",z", false), (std::vector<Field>{{"x,y", true, true}, {"z", false, false}}));
    // A trailing separator adds one reported empty field; "," alone gives two.
    EXPECT_EQ(separate("a,", true), (std::vector<Field>{{"a", false, true}, {"", false, true}}));
    EXPECT_EQ(separate("a,", false), (std::vector<Field>{{"a", false, true}}));
    // An empty text reports nothing, even with report_empty set.
    EXPECT_TRUE(separate("", false).empty());
    EXPECT_TRUE(separate("", true).empty());
    EXPECT_EQ(separate(",", true), (std::vector<Field>{{"", false, true}, {"", false, true}}));
    // An unclosed quoted field runs to the end; a quote inside an unquoted field is ordinary.
    EXPECT_EQ(separate("\"ab,c", false), (std::vector<Field>{{"ab,c", true, false}}));
    EXPECT_EQ(separate("a\"b,c", false), (std::vector<Field>{{"a\"b", false, true}, {"c", false, false}}));
    // An empty field after a quoted one keeps the quoted flag.
    EXPECT_EQ(separate("\"q\",,z", true),
              (std::vector<Field>{{"q", true, true}, {"", true, true}, {"", true, true}, {"z", false, false}}));
}

struct Runs
{
    // Runs outside '$' pairs, in order.
    std::vector<std::string> outside;
    // Runs between an opening and a closing '$', in order.
    std::vector<std::string> inside;
};

void collect_outside(void* user, const char* run, uint32_t length)
{
    static_cast<Runs*>(user)->outside.emplace_back(run, length);
}

void collect_inside(void* user, const char* run, uint32_t length)
{
    static_cast<Runs*>(user)->inside.emplace_back(run, length);
}

TEST(StringFilter, Runs)
{
    Runs r;
    // '$' both opens and closes an inside run: "a$b$c" gives outside "a" and "c" and inside "b".
    zq_string_filter("a$b$c", 5, '$', collect_outside, collect_inside, &r);
    EXPECT_EQ(r.outside, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(r.inside, (std::vector<std::string>{"b"}));

    Runs unclosed;
    // An unclosed '$' drops the rest of the text: "b" is reported neither inside nor outside.
    zq_string_filter("a$b", 3, '$', collect_outside, collect_inside, &unclosed);
    EXPECT_EQ(unclosed.outside, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(unclosed.inside.empty());

    Runs colour;
    const char* text = "$RED$failed$$ again";
    // A null inside callback discards the enclosed runs. "$$" encloses nothing but still splits
    // the outside text into two runs.
    zq_string_filter(text, zq_string_length(text), '$', collect_outside, nullptr, &colour);
    EXPECT_EQ(colour.outside, (std::vector<std::string>{"failed", " again"}));
}

TEST(StringClean, DiscardControlCharacters)
{
    char text[] = "a\tb\r\n\x01\xC3\xA9" "c";
    // The control bytes (tab, CR, LF, 0x01) are removed and the high bytes stay; 9 bytes shrink to
    // the 5 returned.
    EXPECT_EQ(zq_string_discard_control_characters_in_place(text), 5u);
    EXPECT_STREQ(text, "ab\xC3\xA9" "c");

    char counted[] = {'x', '\n', 'y', 'Q'};
    // The counted form compacts within 3 bytes and writes no terminator, so the old 'y' remains
    // after the new length.
    EXPECT_EQ(zq_string_discard_control_characters_in_place(counted, 3), 2u);
    EXPECT_EQ(std::string(counted, 4), "xyyQ"); // no terminator written
}

// ---- UTF-8 ----

TEST(Utf8, LengthAndValidate)
{
    // Returns the sequence length from the lead byte alone, so "\xC3" with length 1 still reports
    // 2. A continuation byte, a lead that cannot open a sequence, or an empty input gives
    // 0xFFFFFFFF.
    EXPECT_EQ(zq_utf8_length(u8("a"), 1), 1u);
    EXPECT_EQ(zq_utf8_length(u8("\x7F"), 1), 1u);
    EXPECT_EQ(zq_utf8_length(u8("\xC3"), 1), 2u);
    EXPECT_EQ(zq_utf8_length(u8("\xE2"), 1), 3u);
    EXPECT_EQ(zq_utf8_length(u8("\xF0"), 1), 4u);
    EXPECT_EQ(zq_utf8_length(u8("\x80"), 1), 0xFFFFFFFFu);
    EXPECT_EQ(zq_utf8_length(u8("\xF8"), 1), 0xFFFFFFFFu);
    EXPECT_EQ(zq_utf8_length(u8("a"), 0), 0xFFFFFFFFu);

    uint32_t valid = 99;
    // The out count receives how many leading bytes form complete valid characters, even when the
    // call fails. A null out pointer is allowed.
    EXPECT_TRUE(zq_utf8_validate(u8(""), 0, &valid));
    EXPECT_EQ(valid, 0u);
    EXPECT_TRUE(zq_utf8_validate(u8("a\x7F\xC3\xA9\xF0\x9F\x98\x80"), 8, &valid));
    EXPECT_EQ(valid, 8u);
    // Ends in the first two bytes of a 3-byte character.
    EXPECT_FALSE(zq_utf8_validate(u8("ab\xE2\x82"), 4, &valid));
    EXPECT_EQ(valid, 2u);
    // A lead followed by ASCII fails at the lead, leaving 1 valid byte.
    EXPECT_FALSE(zq_utf8_validate(u8("a\xC3" "b"), 3, &valid));
    EXPECT_EQ(valid, 1u);
    EXPECT_FALSE(zq_utf8_validate(u8("\x80"), 1, nullptr));
}

TEST(Utf8, StringLengthAndCharacters)
{
    uint32_t flags = 0;
    // Counts characters rather than bytes: 6 bytes forming 1, 2 and 3-byte sequences give 3. An
    // invalid byte stops the count (2 for "ab\xFF...") and sets the invalid flag.
    EXPECT_EQ(zq_utf8_string_length(u8("a\xC3\xA9\xE2\x82\xAC"), 6, &flags), 3u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(zq_utf8_string_length(u8("ab\xFF" "cd"), 5, &flags), 2u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);
    // A truncated final character also sets the invalid flag.
    zq_utf8_string_length(u8("a\xE2\x82"), 3, &flags);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);

    uint8_t out[4] = {};
    // Extracts the character at a byte offset: offset 1 is the 3-byte sequence, which is copied to
    // out, and its length is returned.
    EXPECT_EQ(zq_get_utf8_character(out, sizeof(out), u8("a\xE2\x82\xAC"), 4, 1, &flags), 3u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(memcmp(out, "\xE2\x82\xAC", 3), 0);
    // With only 2 bytes of room the full length 3 is still returned, and the output-full flag is
    // set.
    EXPECT_EQ(zq_get_utf8_character(out, 2, u8("a\xE2\x82\xAC"), 4, 1, &flags), 3u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
    // Offset 2 lands on a continuation byte, giving 0 and the invalid flag.
    EXPECT_EQ(zq_get_utf8_character(out, sizeof(out), u8("a\xE2\x82\xAC"), 4, 2, &flags), 0u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);
    // Runs past the text: only bytes within it are read.
    memset(out, 0, sizeof(out));
    EXPECT_EQ(zq_get_utf8_character(out, sizeof(out), u8("\xE2\x82"), 2, 0, &flags), 3u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);
    // The third byte lies past the 2-byte input, so out[2] keeps the 0 from memset.
    EXPECT_EQ(out[2], 0);
}

struct Utf32Case
{
    const char* text;
    uint32_t length;
    // Output capacity in code points; the test allocates one extra slot holding 0xDEAD to catch
    // writes beyond it.
    uint32_t capacity;
    std::vector<uint32_t> expected;
    // Expected flags as numbers: 1 in the rows marked output full, 2 in the invalid-input rows.
    uint32_t flags;
};

TEST(Utf8, ToUtf32)
{
    const Utf32Case cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, 8, {'a', 0xE9, 0x20AC, 0x1F600}, 0},
        {"a\x80" "b", 3, 8, {'a', 'b'}, 2},               // stray continuation byte skipped
        {"\xFF" "b", 2, 8, {'b'}, 2},                      // byte that cannot open a character
        {"\xE2\x82" "b" "c", 4, 8, {'c'}, 2},              // ASCII interrupts: both dropped
        {"\xE2\xC3\xA9", 3, 8, {0xE9}, 2},                 // a lead byte starts a new sequence
        {"ab\0cd", 5, 8, {'a', 'b', 0}, 0},               // NUL stored, decoding ends
        {"abcd", 4, 2, {'a', 'b'}, 1},                     // output full
        {"ab", 2, 2, {'a', 'b'}, 0},                       // exactly full
        {"ab", 2, 0, {}, 1},                               // capacity 0
        {"a\xE2\x82", 3, 8, {'a'}, 2},                     // incomplete at the end
    };
    for (const Utf32Case& c : cases)
    {
        std::vector<uint32_t> out(c.capacity + 1, 0xDEAD);
        uint32_t flags = 0;
        const uint32_t n = zq_utf8_to_utf32(out.data(), c.capacity, u8(c.text), c.length, &flags);
        // Only the first n code points are compared, so n must equal the expected count.
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + n), c.expected) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
        // The slot just past the capacity must keep its 0xDEAD marker.
        EXPECT_EQ(out[c.capacity], 0xDEADu) << c.text;
    }
}

TEST(Utf8, AsciiToUtf32AndUpper)
{
    uint32_t out[4];
    uint32_t flags = 0;
    // A byte above 127 is skipped and sets the invalid flag, so "a\xE9z" gives 'a' then 'z'.
    EXPECT_EQ(zq_ascii_to_utf32(out, 4, "a\xE9z", 3, &flags), 2u);
    EXPECT_EQ(out[1], static_cast<uint32_t>('z'));
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);
    // Capacity 2 for 3 characters stops at 2 and sets output full.
    EXPECT_EQ(zq_ascii_to_utf32(out, 2, "abc", 3, &flags), 2u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
    // A NUL is stored and ends the conversion, as in the UTF-8 form.
    EXPECT_EQ(zq_ascii_to_utf32(out, 4, "a\0b", 3, &flags), 2u);
    EXPECT_EQ(out[1], 0u);

    uint8_t upper[8];
    // ASCII letters are uppercased and the 2-byte sequence passes through unchanged; the return is
    // the number of bytes written.
    EXPECT_EQ(zq_utf8_to_upper(upper, sizeof(upper), u8("a\xC3\xA9"), 3, &flags), 3u);
    EXPECT_EQ(memcmp(upper, "A\xC3\xA9", 3), 0);
    EXPECT_EQ(flags, 0u);
    // After "A" only 1 byte of room is left, too small for the 2-byte character, so it is left out
    // rather than split.
    EXPECT_EQ(zq_utf8_to_upper(upper, 2, u8("a\xC3\xA9"), 3, &flags), 1u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
    // A stray continuation byte stops output before it, with the invalid flag.
    EXPECT_EQ(zq_utf8_to_upper(upper, sizeof(upper), u8("ab\x80"), 3, &flags), 2u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);
    EXPECT_EQ(zq_utf8_to_upper(upper, sizeof(upper), u8("b\xE2\x82"), 3, &flags), 1u);
    EXPECT_EQ(flags, ZQ_UTF8_FLAG_INVALID);
}

struct AnalyseCase
{
    const char* buffer;
    uint32_t length;
    // False when the bytes cannot be a slice of valid UTF-8: only continuation bytes, more than 3
    // of them at the start, or a final lead that opens no sequence.
    bool result;
    // Continuation bytes at the start belonging to a character cut off before the buffer.
    uint32_t leading;
    // Bytes of an incomplete or stray character at the end; checked only when the call succeeds.
    uint32_t trailing;
};

TEST(Utf8, BufferAnalyse)
{
    const AnalyseCase cases[] = {
        {"", 0, true, 0, 0},
        {"abc", 3, true, 0, 0},
        {"\x82\xAC" "ab", 4, true, 2, 0},          // cut inside a character at the start
        {"ab\xE2\x82", 4, true, 0, 2},             // last character cut off
        {"a\xC3\xA9", 3, true, 0, 0},              // complete last character
        {"a\xC3\xA9\xA9", 4, true, 0, 1},          // continuation beyond a complete character
        {"a\x80", 2, true, 0, 1},                  // continuation after ASCII
        {"\x80\x80", 2, false, 2, 0},              // continuation bytes fill the buffer
        {"\x80\x80\x80\x80" "a", 5, false, 4, 0},  // more than 3
        {"a\xFF", 2, false, 0, 0},                 // last lead cannot open a character
    };
    for (const AnalyseCase& c : cases)
    {
        // 77 marks an output the call left unset.
        uint32_t leading = 77;
        uint32_t trailing = 77;
        EXPECT_EQ(zq_utf8_buffer_analyse(&leading, &trailing, u8(c.buffer), c.length), c.result) << c.length;
        EXPECT_EQ(leading, c.leading) << c.length;
        if (c.result)
        {
            EXPECT_EQ(trailing, c.trailing) << c.length;
        }
    }
    // Both outputs may be null.
    EXPECT_TRUE(zq_utf8_buffer_analyse(nullptr, nullptr, u8("ab"), 2));
}

// ---- number parsers ----

TEST(ParseUnsigned, Table)
{
    struct Case
    {
        const char* text;
        uint8_t base;
        bool ok;
        uint64_t value;
    };
    // The text must be digits only in the given base (2 to 36, letters in either case). No sign,
    // blank or 0x prefix is accepted, bases 0 and 37 fail, and an empty text parses as 0.
    const Case cases[] = {
        {"255", 10, true, 255},   {"fF", 16, true, 255}, {"0x10", 16, false, 0}, {"", 10, true, 0},
        {"007", 10, true, 7},     {"z", 36, true, 35},   {"Z", 36, true, 35},    {"2", 2, false, 0},
        {"10", 0, false, 0},      {"10", 37, false, 0},  {"-1", 10, false, 0},   {" 1", 10, false, 0},
        {"1 ", 10, false, 0},     {"+1", 10, false, 0},
    };
    for (const Case& c : cases)
    {
        uint64_t v = 1234;
        // v starts at 1234, so a success must overwrite it.
        EXPECT_EQ(parseToUnsigned(&v, c.text, strlen(c.text), c.base), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(ParseUnsigned, RangesPerWidth)
{
    uint8_t u8v = 9;
    // The same template checks the range of each target type: 255 fits uint8_t, while 256 fails.
    EXPECT_TRUE(parseToUnsigned(&u8v, "255", 3, 10));
    EXPECT_EQ(u8v, 255);
    EXPECT_FALSE(parseToUnsigned(&u8v, "256", 3, 10));
    EXPECT_EQ(u8v, 255); // left as it was
    // A long digit string fails instead of wrapping around.
    EXPECT_FALSE(parseToUnsigned(&u8v, "100000000000000000000000", 24, 10));

    uint16_t u16v = 0;
    EXPECT_TRUE(parseToUnsigned(&u16v, "ffff", 4, 16));
    EXPECT_EQ(u16v, 0xFFFF);
    EXPECT_FALSE(parseToUnsigned(&u16v, "10000", 5, 16));

    uint32_t u32v = 0;
    EXPECT_TRUE(parseToUnsigned(&u32v, "4294967295", 10, 10));
    EXPECT_EQ(u32v, 4294967295u);
    EXPECT_FALSE(parseToUnsigned(&u32v, "4294967296", 10, 10));

    uint64_t u64v = 0;
    EXPECT_TRUE(parseToUnsigned(&u64v, "18446744073709551615", 20, 10));
    EXPECT_EQ(u64v, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(parseToUnsigned(&u64v, "18446744073709551616", 20, 10));
    // A 21-digit value is above the uint64_t maximum and must fail, not wrap.
    EXPECT_FALSE(parseToUnsigned(&u64v, "100000000000000000000", 21, 10));
    EXPECT_TRUE(parseToUnsigned(&u64v, "ffffffffffffffff", 16, 16));
    // 17 hex digits are one digit more than 64 bits can hold.
    EXPECT_FALSE(parseToUnsigned(&u64v, "1ffffffffffffffff", 17, 16));

    // Only the counted characters are read.
    EXPECT_TRUE(parseToUnsigned(&u32v, "12abc", 2, 10));
    EXPECT_EQ(u32v, 12u);
}

TEST(ParseSigned, RangesPerWidth)
{
    int16_t s16 = 5;
    // Signed parsing takes no base argument, accepts one leading minus, and checks the range of
    // each width: -32768 fits int16_t, but 32768 does not.
    EXPECT_TRUE(parseToSigned(&s16, "-32768", 6));
    EXPECT_EQ(s16, -32768);
    EXPECT_FALSE(parseToSigned(&s16, "32768", 5));
    EXPECT_EQ(s16, -32768);
    // A lone minus, like an empty text, parses as 0.
    EXPECT_TRUE(parseToSigned(&s16, "-", 1));
    EXPECT_EQ(s16, 0);
    EXPECT_TRUE(parseToSigned(&s16, "", 0));

    int8_t s8 = 0;
    EXPECT_TRUE(parseToSigned(&s8, "-128", 4));
    EXPECT_EQ(s8, -128);
    EXPECT_TRUE(parseToSigned(&s8, "127", 3));
    EXPECT_FALSE(parseToSigned(&s8, "128", 3));
    EXPECT_FALSE(parseToSigned(&s8, "--1", 3));
    EXPECT_FALSE(parseToSigned(&s8, "1-", 2));
    EXPECT_FALSE(parseToSigned(&s8, "+1", 2));

    int32_t s32 = 0;
    EXPECT_TRUE(parseToSigned(&s32, "-2147483648", 11));
    EXPECT_EQ(s32, std::numeric_limits<int32_t>::min());
    EXPECT_FALSE(parseToSigned(&s32, "2147483648", 10));

    int64_t s64 = 0;
    EXPECT_TRUE(parseToSigned(&s64, "9223372036854775807", 19));
    EXPECT_EQ(s64, std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(parseToSigned(&s64, "-9223372036854775807", 20));
    EXPECT_EQ(s64, -std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(parseToSigned(&s64, "-9223372036854775808", 20));
    EXPECT_FALSE(parseToSigned(&s64, "99999999999999999999999", 23));

    int64_t t = 0;
    // parseToTimeT rejects a minus sign and non-digit characters such as an exponent.
    EXPECT_TRUE(parseToTimeT(&t, "1700000000", 10));
    EXPECT_EQ(t, 1700000000);
    EXPECT_FALSE(parseToTimeT(&t, "-1", 2));
    EXPECT_FALSE(parseToTimeT(&t, "1e9", 3));
}

TEST(ParseFixedPoint, Table)
{
    struct Case
    {
        const char* text;
        uint8_t decimals;
        bool ok;
        uint64_t value;
    };
    // The value is scaled by 10^decimals: "12.5" with 3 decimals gives 12500. Extra fraction
    // digits are dropped, not rounded ("3.99" with 0 gives 3), and characters past the kept digits
    // are not examined ("1.2345x" gives 1234).
    const Case cases[] = {
        {"12.5", 3, true, 12500}, {"7", 3, true, 7000},    {".25", 3, true, 250},   {"1.2345x", 3, true, 1234},
        {"1.2.3", 3, false, 0},   {"", 3, true, 0},        {"1.", 2, true, 100},    {"a.1", 2, false, 0},
        {"1.a", 2, false, 0},     {"3.99", 0, true, 3},    {"-1", 2, false, 0},     {"0.05", 2, true, 5},
    };
    for (const Case& c : cases)
    {
        uint32_t v = 4321;
        EXPECT_EQ(parseToUnsignedFixedPoint(&v, c.text, strlen(c.text), c.decimals), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(v, c.value) << c.text;
        }
        else
        {
            // A failed parse must leave v at 4321.
            EXPECT_EQ(v, 4321u) << c.text;
        }
    }
    // Scaling overflows the target.
    uint8_t small = 1;
    // 2.55 with 2 decimals scales to 255, the uint8_t maximum; 2.56 and 3 (300) overflow.
    EXPECT_TRUE(parseToUnsignedFixedPoint(&small, "2.55", 4, 2));
    EXPECT_EQ(small, 255);
    EXPECT_FALSE(parseToUnsignedFixedPoint(&small, "2.56", 4, 2));
    EXPECT_FALSE(parseToUnsignedFixedPoint(&small, "3", 1, 2));
    uint16_t medium = 0;
    // 70000 exceeds uint16_t even without scaling.
    EXPECT_FALSE(parseToUnsignedFixedPoint(&medium, "70000", 5, 0));
    uint64_t big = 0;
    EXPECT_TRUE(parseToUnsignedFixedPoint(&big, "18446744073709551.615", 21, 3));
    EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(parseToUnsignedFixedPoint(&big, "18446744073709551.616", 21, 3));
    // Scaling by 10^20 overflows uint64_t even for 1.
    EXPECT_FALSE(parseToUnsignedFixedPoint(&big, "1", 1, 20));
}

TEST(ParseSeparatedNumbers, Table)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::vector<uint32_t> expected;
    };
    // Accepts up to 4 uint32_t values without leading zeros, separated by single commas. An empty
    // field, a leading or trailing separator, a fifth value, an out-of-range number or any other
    // character fails. Values read before a failure stay written, and the other slots up to the
    // count are zeroed.
    const Case cases[] = {
        {"1,22,333", true, {1, 22, 333, 0}},
        {"0", true, {0, 0, 0, 0}},
        {"4294967295", true, {4294967295u, 0, 0, 0}},
        {"1,,2", false, {1, 0, 0, 0}},
        {"1,2,", false, {1, 2, 0, 0}},
        {",1", false, {0, 0, 0, 0}},
        {"01", false, {0, 0, 0, 0}},
        {"1,2,3,4,5", false, {1, 2, 3, 4}},
        {"4294967296", false, {0, 0, 0, 0}},
        {"12345678901", false, {0, 0, 0, 0}},
        {"\"1\"", false, {0, 0, 0, 0}},
        {"1,x,3", false, {1, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        uint32_t out[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(parseSeparatedNumbers(out, 4, c.text, zq_string_length(c.text), ','), c.ok) << c.text;
        EXPECT_EQ(std::vector<uint32_t>(out, out + 4), c.expected) << c.text;
        // out[4] lies past the count of 4 and must keep its 9.
        EXPECT_EQ(out[4], 9u) << c.text;
    }
    uint32_t dotted[3];
    // Any separator character works; '.' parses a dotted triple.
    EXPECT_TRUE(parseSeparatedNumbers(dotted, 3, "1.2.3", 5, '.'));
    EXPECT_EQ(dotted[2], 3u);
}

} // namespace
