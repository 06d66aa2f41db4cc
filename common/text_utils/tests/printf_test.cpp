#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_printf.h"

namespace
{

// Formats into a large buffer and checks that the result is the text length.
std::string format(const char* f, ...)
{
    char buffer[512];
    va_list arguments;
    va_start(arguments, f);
    const uint32_t n = zq_vsprintf(buffer, sizeof(buffer), f, arguments);
    va_end(arguments);
    EXPECT_EQ(n, strlen(buffer)) << "format " << f;
    return buffer;
}

struct Recorder
{
    std::vector<std::string> pieces;
    std::string text() const
    {
        std::string all;
        for (const std::string& p : pieces)
        {
            all += p;
        }
        return all;
    }
};

bool record_piece(void* user, const char* text, uint32_t length)
{
    static_cast<Recorder*>(user)->pieces.emplace_back(text, length);
    return false; // the engine ignores the result
}

uint32_t record(Recorder* r, const char* f, ...)
{
    va_list arguments;
    va_start(arguments, f);
    const uint32_t n = zq_vprintf(record_piece, r, f, arguments);
    va_end(arguments);
    return n;
}

IpAddress ip(const char* text)
{
    IpAddress a;
    EXPECT_TRUE(ipAddressFromString(&a, text, strlen(text))) << text;
    return a;
}

// ---- glibc as the oracle for the conversions both share ----

std::string glibc(const char* f, ...)
{
    char buffer[512];
    va_list arguments;
    va_start(arguments, f);
    vsnprintf(buffer, sizeof(buffer), f, arguments);
    va_end(arguments);
    return buffer;
}

TEST(PrintfOracle, IntegersMatchGlibc)
{
    std::mt19937_64 rng(1234);
    const char* conversions = "diuxX";
    const char* flag_sets[] = {"", "-", "0", "+0", " -"};
    const int64_t specials[] = {0, 1, -1, 9, 10, 255, 0xBEEF, INT_MAX, INT_MIN, INT64_MAX, INT64_MIN, 1000000007};
    for (int round = 0; round < 4000; round++)
    {
        const char conversion = conversions[rng() % 5];
        const std::string flags = flag_sets[rng() % 5];
        const bool is_signed = conversion == 'd' || conversion == 'i';
        const int width = static_cast<int>(rng() % 4 == 0 ? 0 : rng() % 25);
        const int size = static_cast<int>(rng() % 3); // 0 none, 1 L64, 2 z
        int64_t value = rng() % 3 == 0 ? specials[rng() % 12] : static_cast<int64_t>(rng());
        if (size == 0)
        {
            value = static_cast<int32_t>(value);
        }
        // The engine pads before the sign and writes no sign for + or blank:
        // compare only where the two agree.
        if (is_signed && value < 0 && flags.find('0') != std::string::npos)
        {
            value = -(value + 1);
        }
        std::string spec = "%" + flags + (width > 0 ? std::to_string(width) : "");
        std::string ours = spec + (size == 1 ? "L64" : size == 2 ? "z" : "") + conversion;
        std::string theirs = spec + (size == 1 ? "ll" : size == 2 ? "z" : "") + conversion;
        if (flags.find_first_of("+ ") != std::string::npos && is_signed && size != 2)
        {
            // glibc writes a sign for positive values; the engine never does.
            theirs.erase(theirs.find_first_of("+ "), 1);
        }
        if (size == 2 && is_signed)
        {
            theirs.back() = 'u'; // %zd prints unsigned
        }
        std::string expected;
        std::string got;
        if (size == 0)
        {
            expected = glibc(theirs.c_str(), static_cast<int>(value));
            got = format(ours.c_str(), static_cast<int>(value));
        }
        else if (size == 1)
        {
            expected = glibc(theirs.c_str(), static_cast<long long>(value));
            got = format(ours.c_str(), value);
        }
        else
        {
            expected = glibc(theirs.c_str(), static_cast<size_t>(value));
            got = format(ours.c_str(), static_cast<size_t>(value));
        }
        ASSERT_EQ(got, expected) << ours << " vs " << theirs << " value " << value;
    }
}

TEST(PrintfOracle, StringsAndCharactersMatchGlibc)
{
    const char* texts[] = {"", "a", "hello", "hello world, longer text", "tab\there"};
    const char* specs[] = {"%s", "%10s", "%-10s", "%.3s", "%8.2s", "%-8.4s", "%.0s", "%.40s", "%2s"};
    for (const char* text : texts)
    {
        for (const char* spec : specs)
        {
            EXPECT_EQ(format(spec, text), glibc(spec, text)) << spec << " '" << text << "'";
        }
    }
    for (int c : {int{'a'}, int{'Z'}, int{'%'}, int{' '}, 0x7f})
    {
        EXPECT_EQ(format("<%c>", c), glibc("<%c>", c));
    }
    EXPECT_EQ(format("100%% %s%%", "x"), glibc("100%% %s%%", "x"));
    EXPECT_EQ(format("%*s|%-*s", 6, "ab", 6, "cd"), glibc("%*s|%-*s", 6, "ab", 6, "cd"));
    EXPECT_EQ(format("%.*s", 2, "abcdef"), glibc("%.*s", 2, "abcdef"));
}

TEST(PrintfOracle, FixedPointMatchesGlibcAwayFromTies)
{
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> magnitude(0.0, 1.0);
    const char* flag_sets[] = {"", "-", "0"};
    int compared = 0;
    for (int round = 0; round < 3000; round++)
    {
        const int precision = static_cast<int>(rng() % 8);
        const int scale = static_cast<int>(rng() % 7);
        double value = magnitude(rng) * std::pow(10.0, scale);
        const std::string flags = flag_sets[rng() % 3];
        if (rng() % 2 == 0 && flags != "0")
        {
            value = -value;
        }
        // The engine rounds magnitude * 10^p + 0.5; glibc rounds the exact
        // binary value half to even. Skip values that are close to a tie.
        const double scaled = std::fabs(value) * std::pow(10.0, precision);
        if (std::fabs(scaled - std::floor(scaled) - 0.5) < 1e-4)
        {
            continue;
        }
        const int width = static_cast<int>(rng() % 16);
        std::string spec = "%" + flags + (width > 0 ? std::to_string(width) : "") + "." + std::to_string(precision) +
                           "f";
        ASSERT_EQ(format(spec.c_str(), value), glibc(spec.c_str(), value)) << spec << " " << value;
        compared++;
    }
    EXPECT_GT(compared, 2500);
    EXPECT_EQ(format("%f", 3.25), glibc("%f", 3.25));
    EXPECT_EQ(format("%f", 123456.789), glibc("%f", 123456.789));
}

// glibc prints the exact binary value when asked for enough decimals.
std::string exact_decimal(double magnitude)
{
    std::vector<char> buffer(1400);
    snprintf(buffer.data(), buffer.size(), "%.1100f", magnitude);
    return buffer.data();
}

// Rounds an exact decimal text to the given decimals, halves away from zero.
std::string round_half_up(const std::string& exact, int precision)
{
    const size_t point = exact.find('.');
    std::string digits = exact.substr(0, point) + exact.substr(point + 1, static_cast<size_t>(precision));
    if (exact[point + 1 + static_cast<size_t>(precision)] >= '5')
    {
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9')
        {
            digits[--i] = '0';
        }
        if (i == 0)
        {
            digits.insert(digits.begin(), '1');
        }
        else
        {
            digits[i - 1]++;
        }
    }
    const size_t whole = digits.size() - static_cast<size_t>(precision);
    return precision == 0 ? digits : digits.substr(0, whole) + "." + digits.substr(whole);
}

TEST(PrintfOracle, FixedPointMatchesGlibcWhileTheIntegerPartFits64Bits)
{
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    const int precisions[] = {0, 1, 2, 3, 6, 9, 12, 15, 17, 19, 20, 25, 40, 64};
    int ties = 0;
    for (int round = 0; round < 20000; round++)
    {
        const int exponent = static_cast<int>(rng() % 46) - 27; // 1e-27 .. 1e18
        double value = mantissa(rng) * std::pow(10.0, exponent);
        if (round % 7 == 0)
        {
            // Short binary fractions make exact halves: k / 2^n.
            value = std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 12));
        }
        if (round % 11 == 0)
        {
            value = std::ldexp(1.0 + mantissa(rng) / 10.0, 53 + static_cast<int>(rng() % 11)); // up to 2^64
        }
        if (value >= 18446744073709551616.0)
        {
            value = 18446744073709549568.0;
        }
        const int precision = precisions[rng() % std::size(precisions)];
        const bool negative = rng() % 2 == 0;
        const std::string exact = exact_decimal(value);
        std::string expected = round_half_up(exact, precision);
        const std::string glibc_text = glibc("%.*f", precision, value);
        // glibc rounds an exact half to even; the engine rounds it up.
        const std::string tail = exact.substr(exact.find('.') + 1 + static_cast<size_t>(precision));
        const bool tie = tail.find_first_not_of('0', 1) == std::string::npos && tail[0] == '5';
        if (tie)
        {
            ties++;
        }
        else
        {
            ASSERT_EQ(expected, glibc_text) << value << " %." << precision << "f";
        }
        if (negative && value != 0.0)
        {
            value = -value;
            expected = "-" + expected;
        }
        ASSERT_EQ(format("%.*f", precision, value), expected) << value << " %." << precision << "f";
    }
    EXPECT_GT(ties, 100);
    // Default precision on the cases that used to lose decimals.
    EXPECT_EQ(format("%f", 1e15), glibc("%f", 1e15));
    EXPECT_EQ(format("%f", 1.8e19), glibc("%f", 1.8e19));
    EXPECT_EQ(format("%f", 123456789012.345678), glibc("%f", 123456789012.345678));
}

// ---- the engine's own behaviour ----

struct IntCase
{
    const char* format;
    long long value;
    const char* expected;
};

TEST(Printf, DeliberateDifferencesFromC)
{
    const IntCase cases[] = {
        {"%.2d", 12345, "12"},           // precision shortens numbers
        {"%2.2x", 5, " 5"},              // and never adds zeros
        {"%05d", -42, "00-42"},          // padding goes before the sign
        {"%-05d", 42, "42000"},          // zeros follow with '-'
        {"%+d", 5, "5"},                 // no sign for positive numbers
        {"% d", 5, "5"},                 //
        {"%#x", 255, "ff"},              // '#' only affects %I
        {"%L8d", 300, "300"},            // small sizes are not narrowed
        {"%L16u", 70000, "70000"},       //
        {"%L32d", -7, "-7"},             //
        {"%.d", 42, "42"},               // '.' without width or digits: no precision
        {"%5c", 'x', "x"},               // %c ignores width
        {"%-3c|", 'y', "y|"},            //
        {"a%qb", 1, "a"},                // unknown conversion ends formatting
        {"abc%", 1, "abc"},              // a trailing '%' is dropped
        {"%5.d", 1, ""},                 // width then a bare '.' ends formatting
        {"%L", 1, ""},                   // 'L' without digits ends formatting
        {"x%Ld", 1, "x"},                //
        {"%zL64d", 1, ""},               // z and L together: not a conversion
        {"%L64zd", 1, ""},               //
        {"%ld", 1, ""},                  // C length modifiers end formatting
        {"%lld", 1, ""},                 //
        {"%hd", 1, ""},                  //
        {"%jd", 1, ""},                  //
        {"%o|", 8, ""},                  // so do o, e, g, n and S
        {"%e", 1, ""},                   //
        {"%g", 1, ""},                   //
        {"%n", 0, ""},                   //
        {"%S", 0, ""},                   //
        {"%08X", 0xBEEF, "0000BEEF"},    //
        {"%x", 0xBEEF, "beef"},          //
        {"%-6X|", 0xab, "AB    |"},      //
    };
    for (const IntCase& c : cases)
    {
        char buffer[64];
        const uint32_t n = zq_sprintf(buffer, sizeof(buffer), c.format, static_cast<int>(c.value), 0, 0);
        EXPECT_STREQ(buffer, c.expected) << c.format;
        EXPECT_EQ(n, strlen(c.expected)) << c.format;
    }
}

TEST(Printf, WidthAndPrecisionFromArguments)
{
    EXPECT_EQ(format("%*d|", 5, 42), "   42|");
    EXPECT_EQ(format("%-*d|", 5, 42), "42   |");
    // A negative width from the argument list left-justifies, as in C.
    EXPECT_EQ(format("%*d|", -5, 42), "42   |");
    EXPECT_EQ(format("%.*s|", 3, "abcdef"), "abc|");
    // A negative precision counts as none.
    EXPECT_EQ(format("%.*s|", -1, "abcdef"), "abcdef|");
    EXPECT_EQ(format("%*.*s|", 6, 2, "abcdef"), "    ab|");
}

TEST(Printf, UnsupportedSizeTakesNoArgument)
{
    // %L12d prints nothing and the next conversion still gets the first argument.
    EXPECT_EQ(format("[%L12d][%d]", 7), "[][7]");
    EXPECT_EQ(format("[%L7x][%L128u][%s]", "next"), "[][][next]");
}

TEST(Printf, ExtremeIntegers)
{
    EXPECT_EQ(format("%L64u", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(format("%d", std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(format("%L64d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(format("%L64x", 0xFEDCBA9876543210ull), "fedcba9876543210");
    EXPECT_EQ(format("%L64X", 0xFEDCBA9876543210ull), "FEDCBA9876543210");
    EXPECT_EQ(format("%zd", static_cast<size_t>(1) << 63), "9223372036854775808");
    EXPECT_EQ(format("%zu", static_cast<size_t>(12345)), "12345");
    EXPECT_EQ(format("%u", 4294967295u), "4294967295");
    EXPECT_EQ(format("%d", 0), "0");
    EXPECT_EQ(format("%x", 0), "0");
}

TEST(Printf, PointersAreUpperCaseWithoutPrefix)
{
    EXPECT_EQ(format("%p", reinterpret_cast<void*>(0xabcdef12)), "ABCDEF12");
    EXPECT_EQ(format("%p", static_cast<void*>(nullptr)), "0");
    EXPECT_EQ(format("%10p|", reinterpret_cast<void*>(0xff)), "        FF|");
}

TEST(Printf, Strings)
{
    EXPECT_EQ(format("%-5s|", "ab"), "ab   |");
    EXPECT_EQ(format("%.3s", "abcdef"), "abc");
    EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(format("%.2s", static_cast<const char*>(nullptr)), "(n");
    // %s with a precision does not read past it.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(format("%.3s", unterminated), "xyz");
    EXPECT_EQ(format("%05s", "ab"), "000ab");
}

struct FloatCase
{
    const char* format;
    double value;
    const char* expected;
};

TEST(Printf, FixedPoint)
{
    const FloatCase cases[] = {
        {"%6.2f", 3.14159, "  3.14"},
        {"%5.0f", 5.0, "    5"},
        {"%f", -1.5, "-1.500000"},
        {"%f", 0.5, "0.500000"},
        {"%.3f", 0.05, "0.050"},
        {"%.0f", 2.5, "3"}, // half rounds up, unlike glibc
        {"%.0f", 0.4, "0"},
        {"%.1f", 1234.25, "1234.3"},
        {"%f", -0.0000001, "-0.000000"},
        {"%f", -0.0, "0.000000"},
        {"%2.1f", 123.0, "123.0"}, // precision never shortens %f
        {"%08.2f", -1.5, "000-1.50"},
        {"%-8.2f|", 1.5, "1.50    |"},
        {"%0.1f", 0.25, "0.3"},
        {"%L64f", 1.0, "1.000000"}, // the size is ignored
        {"%.19f", 1.5, "1.5000000000000000000"},
        // Every requested decimal while the integer part fits 64 bits.
        {"%.25f", 1.5, "1.5000000000000000000000000"},
        {"%.6f", 1e15, "1000000000000000.000000"},
        {"%.6f", 1.8e19, "18000000000000000000.000000"},
        {"%.2f", 18446744073709549568.0, "18446744073709549568.00"}, // largest double below 2^64
        {"%.1f", 9007199254740993.0, "9007199254740992.0"},          // 2^53 + 1 is not a double
        {"%.20f", 0.1, "0.10000000000000000555"},
        {"%.0f", 0.5, "1"},
        {"%.2f", 0.125, "0.13"},  // an exact half rounds up, glibc rounds to even
        {"%.1f", 9.95, "9.9"},    // 9.95 is stored below the half
        {"%.3f", 999.9996, "1000.000"},
        {"%.70f", 0.5, "0.5000000000000000000000000000000000000000000000000000000000000000"}, // 64 at most
        {"%f", 5e-324, "0.000000"},
        {"%f", 18446744073709551616.0, "overflow"},
        {"%f", 1e300, "overflow"},
        {"%f", -1e300, "-overflow"},
        {"%f", std::numeric_limits<double>::infinity(), "inf"},
        {"%f", -std::numeric_limits<double>::infinity(), "-inf"},
        {"%5f|", std::numeric_limits<double>::quiet_NaN(), "  nan|"},
    };
    for (const FloatCase& c : cases)
    {
        EXPECT_EQ(format(c.format, c.value), c.expected) << c.format << " " << c.value;
    }
}

TEST(Printf, Guids)
{
    ZqGuid g;
    ASSERT_TRUE(zq_guid_from_string(&g, "0123ABCD-4567-89ab-CDEF-0123456789ab"));
    EXPECT_EQ(format("<%G>", &g), "<0123abcd-4567-89ab-cdef-0123456789ab>");
    EXPECT_EQ(format("%.8G", &g), "0123abcd");
    EXPECT_EQ(format("%40G|", &g), "    0123abcd-4567-89ab-cdef-0123456789ab|");
    EXPECT_EQ(format("%L64G %s", &g, "after"), "0123abcd-4567-89ab-cdef-0123456789ab after");
    ZqGuid null_guid;
    zq_guid_clear(&null_guid);
    EXPECT_EQ(format("%G", &null_guid), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(format("%G", static_cast<const ZqGuid*>(nullptr)), "(null)");
}

TEST(Printf, IpAddresses)
{
    const IpAddress v4 = ip("192.0.2.33");
    const IpAddress v6 = ip("2001:db8::1");
    IpAddress invalid;
    ipAddressMakeInvalid(&invalid);
    EXPECT_EQ(format("%I", &v4), "192.0.2.33");
    EXPECT_EQ(format("%#I", &v4), "192.0.2.33");
    EXPECT_EQ(format("%I", &v6), "2001:db8::1");
    EXPECT_EQ(format("%#I:%u", &v6, 5061u), "[2001:db8::1]:5061");
    EXPECT_EQ(format("%I", &invalid), "-");
    EXPECT_EQ(format("%#I", &invalid), "-");
    EXPECT_EQ(format("%12I|%-12I|", &v4, &v4), "  192.0.2.33|192.0.2.33  |");
    const IpAddress longest = ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(format("%#I", &longest), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]");
    EXPECT_EQ(format("%I", static_cast<const IpAddress*>(nullptr)), "(null)");
}

TEST(Printf, PiecesReachTheSink)
{
    Recorder r;
    EXPECT_EQ(record(&r, ""), 0u);
    EXPECT_TRUE(r.pieces.empty());

    // Literal runs in one piece, padding one character per piece.
    EXPECT_EQ(record(&r, "id=%4d; %-3s!", 7, "ab"), 13u);
    const std::vector<std::string> expected = {"id=", " ", " ", " ", "7", "; ", "ab", " ", "!"};
    EXPECT_EQ(r.pieces, expected);
    EXPECT_EQ(r.text(), "id=   7; ab !");
}

TEST(Printf, BoundedBufferTruncatesAndReturnsFullLength)
{
    char buffer[16];
    memset(buffer, 'Q', sizeof(buffer));
    EXPECT_EQ(zq_sprintf(buffer, 1, "hello %d", 42), 8u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'Q');

    memset(buffer, 'Q', sizeof(buffer));
    EXPECT_EQ(zq_sprintf(buffer, 0, "hello %d", 42), 8u);
    EXPECT_EQ(buffer[0], 'Q'); // size 0 writes nothing

    memset(buffer, 'Q', sizeof(buffer));
    EXPECT_EQ(zq_sprintf(buffer, 5, "hello %d", 42), 8u);
    EXPECT_STREQ(buffer, "hell");
    EXPECT_EQ(buffer[5], 'Q');

    EXPECT_EQ(zq_sprintf(buffer, 9, "hello %d", 42), 8u);
    EXPECT_STREQ(buffer, "hello 42");

    // Cut inside padding and inside a number.
    EXPECT_EQ(zq_sprintf(buffer, 4, "%8d", 5), 8u);
    EXPECT_STREQ(buffer, "   ");
    EXPECT_EQ(zq_sprintf(buffer, 4, "%d", 123456), 6u);
    EXPECT_STREQ(buffer, "123");

    // A malformed conversion keeps what came before it, terminated.
    EXPECT_EQ(zq_sprintf(buffer, sizeof(buffer), "ok %d %q %d", 1, 2), 5u);
    EXPECT_STREQ(buffer, "ok 1 ");

    // Formatting into an empty buffer of size 1 starts by clearing it.
    buffer[0] = 'Z';
    EXPECT_EQ(zq_sprintf(buffer, 1, ""), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(Printf, StreamFrontEnds)
{
    char text[128] = {};
    FILE* stream = fmemopen(text, sizeof(text), "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(zq_fprintf(stream, "%s=%5.1f;%c", "pi", 3.14159, 'x'), 10u);
    EXPECT_EQ(zq_fprintf(stream, "[%c]", 0), 3u);
    fclose(stream);
    EXPECT_EQ(std::string(text, 10), "pi=  3.1;x");
    // Exactly the piece's characters, a NUL included.
    EXPECT_EQ(std::string(text + 10, 3), std::string("[\0]", 3));

    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_printf("out %L64u\n", 18446744073709551615ull), 25u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out 18446744073709551615\n");
}

} // namespace

// Lines written to one stream by several threads at once come out whole: a
// line made of many pieces is not cut into by another thread's line.
TEST(Printf, LinesFromSeveralThreadsToOneStreamStayWhole)
{
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    constexpr int kThreads = 4;
    constexpr int kLines = 4000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([file, t] {
            for (int i = 0; i < kLines; i++)
                zq_fprintf(file, "<%d %s %d %s %d %s>\n", t, "a", i, "b", t * i, "c");
        });
    for (std::thread& w : writers)
        w.join();
    rewind(file);
    char line[128];
    int whole = 0, cut = 0;
    while (fgets(line, sizeof(line), file) != nullptr) {
        int t = -1, i = -1, product = -1;
        char end = 0;
        if (sscanf(line, "<%d a %d b %d c%c", &t, &i, &product, &end) == 4 && end == '>' && product == t * i)
            whole++;
        else
            cut++;
    }
    fclose(file);
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(whole, kThreads * kLines);
}
