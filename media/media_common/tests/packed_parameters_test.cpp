// Packed parameter strings, command-line readers and number helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "media/media_common/tests/test_support.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"

TEST(PackedParameters, IntReaderTable)
{
    struct Case
    {
        const char* text;
        const char* name;
        bool found;
        // 77 is preset; a result of 0 on failure shows the reader wrote the output anyway.
        int value;  // the output after the call (preset 77)
    };
    // A name matches only at the start or after ';' or whitespace: "xb=2" and "ab=1;b=2" both
    // fail. The value is read as decimal up to the first non-digit, after skipping leading blanks.
    // 4294967297 is 2^32 + 1 and reads back as 1, so the value is not range-checked against int.
    const Case cases[] = {
        {"a=1;b=2", "b", true, 2},
        {"a=1; b=2", "b", true, 2},
        {"a=1;\tb=2", "b", true, 2},
        {"xb=2", "b", false, 77},
        {"ab=1;b=2", "b", false, 77},
        {"b;b=3", "b", true, 3},
        {"b=12abc", "b", true, 12},
        {"b=abc", "b", false, 0},
        {"b=0x10", "b", true, 0},
        {"b= -5", "b", true, -5},
        {"b=4294967297", "b", true, 1},
        {"b=1234567890123456789012345678901234567890", "b", true, -1},
        {"c=1", "b", false, 77},
        {"b=", "b", false, 0},
        {"b='5", "b", false, 0},
    };
    for (const Case& c : cases) {
        int v = 77;
        EXPECT_EQ(parse_packed_parameter_string_int(c.text, c.name, &v), c.found) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int v = 77;
    // A null text and an empty name both return false and leave the output at 77.
    EXPECT_FALSE(parse_packed_parameter_string_int(nullptr, "b", &v));
    EXPECT_FALSE(parse_packed_parameter_string_int("b=1", "", &v));
    EXPECT_EQ(v, 77);
}

TEST(PackedParameters, NumericValueIsCutTo31Characters)
{
    // 30 zeros then "12": the parse sees only 30 zeros and the "1".
    const std::string digits = "b=" + std::string(30, '0') + "12";
    int v = 0;
    EXPECT_TRUE(parse_packed_parameter_string_int(digits.c_str(), "b", &v));
    EXPECT_EQ(v, 1);
    // "1." plus 29 zeros is already 31 characters, so the trailing 5 is dropped and the result is
    // exactly 1.0.
    const std::string decimals = "b=1." + std::string(29, '0') + "5";
    float f = 0;
    EXPECT_TRUE(parse_packed_parameter_string_float(decimals.c_str(), "b", &f));
    EXPECT_EQ(f, 1.0f);
}

TEST(PackedParameters, FloatReader)
{
    float f = 9;
    EXPECT_TRUE(parse_packed_parameter_string_float("x=1;b=2.5;c=3", "b", &f));
    EXPECT_FLOAT_EQ(f, 2.5f);
    f = 9;
    // Unlike the int reader, which reads 3 from "b;b=3", the float reader rejects this text and
    // keeps 9.
    EXPECT_FALSE(parse_packed_parameter_string_float("b;b=3", "b", &f));
    EXPECT_FLOAT_EQ(f, 9);
    EXPECT_FALSE(parse_packed_parameter_string_float("b=abc", "b", &f));
    // A value that is not a number reports false but still stores 0.
    EXPECT_FLOAT_EQ(f, 0);
}

TEST(PackedParameters, TypedReadersLeaveOutputOnFailure)
{
    int32_t s32 = 5;
    // The s32 reader keeps its output on failure, where the int reader writes 0.
    EXPECT_FALSE(parse_packed_parameter_string_s32("b=abc", "b", &s32));
    EXPECT_EQ(s32, 5);
    EXPECT_TRUE(parse_packed_parameter_string_s32("b=-7", "b", &s32));
    EXPECT_EQ(s32, -7);
    int16_t s16 = 0;
    // 65537 is 65536 + 1, so the value wraps into int16_t as 1.
    EXPECT_TRUE(parse_packed_parameter_string_s16("b=65537", "b", &s16));
    EXPECT_EQ(s16, 1);
    uint32_t u32 = 0;
    // -1 is stored as all ones in the unsigned output.
    EXPECT_TRUE(parse_packed_parameter_string_u32("b=-1", "b", &u32));
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    bool flag = false;
    // Any nonzero number counts as true.
    EXPECT_TRUE(parse_packed_parameter_string_bool("asynchronous=2", "asynchronous", &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(parse_packed_parameter_string_bool("asynchronous=0", "asynchronous", &flag));
    EXPECT_FALSE(flag);
    flag = true;
    // A non-numeric value is refused and the flag keeps its earlier true.
    EXPECT_FALSE(parse_packed_parameter_string_bool("asynchronous=yes", "asynchronous", &flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(parse_packed_parameter_string_bool(nullptr, "b", &flag));
}

TEST(PackedParameters, StringReader)
{
    char buffer[16];
    EXPECT_TRUE(parse_packed_parameter_string_string("name=hello world;x=1", "name", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "hello world");
    EXPECT_TRUE(parse_packed_parameter_string_string("name=it's", "name", buffer, sizeof(buffer)));
    // The value ends at ';' or at an apostrophe, so "it's" gives "it".
    EXPECT_STREQ(buffer, "it");
    // Exactly buffer_size - 1 characters fit; one more is refused and nothing is written.
    EXPECT_TRUE(parse_packed_parameter_string_string("name=123456789012345", "name", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "123456789012345");
    strcpy(buffer, "keep");
    EXPECT_FALSE(parse_packed_parameter_string_string("name=1234567890123456", "name", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "keep");
    // Values longer than 127 characters are cut.
    std::string long_value = "name=" + std::string(200, 'v');
    char big[256];
    EXPECT_TRUE(parse_packed_parameter_string_string(long_value.c_str(), "name", big, sizeof(big)));
    // 200 characters are cut to 127 even though the 256-byte buffer could hold more.
    EXPECT_EQ(strlen(big), 127u);
}

TEST(PackedParameters, NumberHelpers)
{
    // Parsing stops at the first non-hex character: "1aG" gives 0x1a, and both cases are accepted.
    EXPECT_EQ(zq_media_util_atoh("1aG"), 0x1au);
    // Only the first eight hex digits count, which is all a 32-bit value holds.
    EXPECT_EQ(zq_media_util_atoh("123456789"), 0x12345678u);
    EXPECT_EQ(zq_media_util_atoh(""), 0u);
    EXPECT_EQ(zq_media_util_atoh(nullptr), 0u);
    EXPECT_EQ(zq_media_util_atoh("FfZ"), 0xffu);
    // Only a lowercase "0x" switches to hex. "0X1F" reads as decimal and stops at the X, giving 0,
    // and "0x" or "0xg" with no hex digit after it give 0.
    EXPECT_EQ(zq_media_util_parse_unsigned("0x"), 0u);
    EXPECT_EQ(zq_media_util_parse_unsigned("0X1F"), 0u);
    EXPECT_EQ(zq_media_util_parse_unsigned("0x1F"), 0x1Fu);
    EXPECT_EQ(zq_media_util_parse_unsigned("0xg"), 0u);
    EXPECT_EQ(zq_media_util_parse_unsigned("42"), 42u);
    EXPECT_EQ(zq_media_util_parse_unsigned(""), 0u);
}

TEST(PackedParameters, BlockHash)
{
    // The buffer is aligned to 4 because the hash reads whole 32-bit words. The first four bytes
    // read as the word 1 on a little-endian host.
    alignas(4) uint8_t data[8] = {1, 0, 0, 0, 2, 3, 0, 0};
    EXPECT_EQ(zq_media_util_block_hash(data, 0), 0xbeef1234u);
    // One mixing step of the hash, rebuilt here so the expected values can be written as a chain
    // of steps.
    auto mix = [](uint32_t h, uint32_t k) {
        const uint32_t m = 0x5bd1e995u;
        k *= m;
        k ^= k >> 24;
        k *= m;
        return (h * m) ^ k;
    };
    EXPECT_EQ(zq_media_util_block_hash(data, 4), mix(0xbeef1234u, 1));
    // Six bytes give one word step for bytes 0 to 3, then one step each for the leftover bytes 2
    // and 3.
    EXPECT_EQ(zq_media_util_block_hash(data, 6), mix(mix(mix(0xbeef1234u, 1), 2), 3));
}

TEST(PackedParameters, CommandLineReaders)
{
    const char* argv[] = {"tool", "width=0x20", "height=abc", "height=12", "scale=1.5", "name=", "rate=900", "extra"};
    const int argc = 8;
    parameter_tracker tracker = {};
    int width = 0;
    // Command-line integers accept a 0x prefix, so 0x20 gives 32. A max of 0 means the value is
    // not clipped.
    zq_media_util_get_int_parameter(argc, argv, "width", &width, 1, "w", &tracker, 0, 0);
    EXPECT_EQ(width, 32);
    int height = 0;
    // "height=abc" is not a number and is passed over, so the later "height=12" is used, and the
    // bad argument stays unused.
    zq_media_util_get_int_parameter(argc, argv, "height", &height, 1, "h", &tracker, 0, 0);
    EXPECT_EQ(height, 12);
    int rate = 0;
    testing::internal::CaptureStdout();
    // 900 is above the max of 500, so it is clipped to 500 with a warning on stdout.
    zq_media_util_get_int_parameter(argc, argv, "rate", &rate, 1, "r", &tracker, 0, 500);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: clipping parameter rate to max value 500\n");
    EXPECT_EQ(rate, 500);
    int missing = 0;
    zq_media_util_get_int_parameter(argc, argv, "missing", &missing, 9, nullptr, &tracker, 0, 0);
    EXPECT_EQ(missing, 9);
    float scale = 0;
    zq_media_util_get_float_parameter(argc, argv, "scale", &scale, 1.0f, "s", &tracker, 0, 0);
    EXPECT_FLOAT_EQ(scale, 1.5f);
    const char* name = nullptr;
    // An empty value still yields a string rather than the default, and the caller frees it.
    zq_media_util_get_string_parameter(argc, argv, "name", &name, "def", "n", &tracker);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
    free(const_cast<char*>(name));
    const char* other = nullptr;
    // With no argument and a null default, the output stays null.
    zq_media_util_get_string_parameter(argc, argv, "other", &other, nullptr, "o", &tracker);
    EXPECT_EQ(other, nullptr);

    char remaining[64];
    // Arguments not marked in the tracker are joined with a trailing space each: "height=abc "
    // plus "extra " is 17 characters. argv[0] is not counted.
    EXPECT_EQ(zq_media_util_remaining_parameters(argc, argv, &tracker, remaining, sizeof(remaining)), 17u);
    EXPECT_STREQ(remaining, "height=abc extra ");
    EXPECT_FALSE(zq_media_util_get_help(argc, argv));
}

TEST(PackedParametersDeathTest, UnusedCommandLineArgumentsEndTheTool)
{
    const char* argv[] = {"tool", "bogus=1"};
    parameter_tracker tracker = {};
    EXPECT_EXIT(
        {
            dup2(2, 1);
            zq_media_util_assert_no_remaining_parameters(2, argv, &tracker);
        },
        testing::ExitedWithCode(1), "error : commandline contains unrecognised parameters : bogus=1");
}

TEST(PackedParameters, CommonParameters)
{
    const char* argv[] = {"tool", "return_num_subtests=1", "speedup=4", "num_threads=3"};
    media_app_common_parameters p;
    parameter_tracker tracker = {};
    zq_media_util_parse_common_parameters(4, argv, &p, &tracker);
    EXPECT_EQ(p.return_num_subtests, 1);
    // subtest becomes -2 when return_num_subtests is given; with no arguments it is -1, as the
    // second call shows.
    EXPECT_EQ(p.subtest, -2);
    EXPECT_EQ(p.speedup, 4);
    EXPECT_EQ(p.num_threads, 3);
    EXPECT_EQ(p.return_supports_parallel_execution, 0);
    const char* argv2[] = {"tool"};
    // A null tracker is accepted.
    zq_media_util_parse_common_parameters(1, argv2, &p, nullptr);
    EXPECT_EQ(p.subtest, -1);
    EXPECT_EQ(p.speedup, -1);
}

TEST(Fresh, HelpListing)
{
    // The help flag is process-wide, so this runs only in a fresh child where it cannot make later
    // readers in the main run print help.
    if (!in_fresh("HelpListing"))
        GTEST_SKIP();
    const char* argv[] = {"tool", "--help"};
    EXPECT_TRUE(zq_media_util_get_help(2, argv));
    // After get_help sees "--help", the global flag is set and each reader call below prints a
    // help line.
    EXPECT_TRUE(zq_media_util_get_parameter_help);
    int i = 0;
    float f = 0;
    const char* s = nullptr;
    zq_media_util_get_int_parameter(2, argv, "width", &i, 640, "picture width", nullptr, 16, 4096);
    zq_media_util_get_int_parameter(2, argv, "any", &i, 3, nullptr, nullptr, 0, 0);
    zq_media_util_get_float_parameter(2, argv, "gain", &f, 1.0f, "gain", nullptr, 0.0f, 2.0f);
    zq_media_util_get_float_parameter(2, argv, "skew", &f, 1.0f, "skew", nullptr, 0.0f, 0.0f);
    zq_media_util_get_string_parameter(2, argv, "name", &s, nullptr, "a name", nullptr);
    fflush(stdout);
}

TEST(PackedParameters, HelpListing)
{
    const ChildResult r = run_fresh("HelpListing");
    EXPECT_EQ(r.code, 0) << r.output;
    // Integer limits of 0 and 0 print as "?", and a null help text prints "<no help>". A float
    // with equal limits prints no range at all.
    const char* lines[] = {" width               =[int   16-    4096,      640]\t: picture width\n",
                           " any                 =[int    ?-       ?,        3]\t: <no help>\n",
                           " gain                =[float 0.000000-2.000000]\tgain\n",
                           " skew                =[float]\tskew\n",
                           " name                =[string,     <empty default>]\t: a name\n"};
    for (const char* line : lines)
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
}
