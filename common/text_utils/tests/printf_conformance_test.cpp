#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_printf.h"
#include "zq_test_paths.h"

// The public printf suite: rows of format, arguments and the C text. Where the
// engine's own rules differ from C, the row's expected text is the engine's.
namespace
{

std::string engine(const char* f, ...)
{
    char buffer[512];
    va_list arguments;
    va_start(arguments, f);
    zq_vsprintf(buffer, sizeof(buffer), f, arguments);
    va_end(arguments);
    return buffer;
}

const char GUID_TEXT[] = "0123abcd-4567-89ab-cdef-0123456789ab";

// Calls the engine with the row's arguments in their C types. %G is the
// engine's GUID conversion and takes a GUID pointer instead of a double.
std::string run_row(const nlohmann::json& row)
{
    const std::string f = row["fmt"];
    const nlohmann::json& args = row["args"];
    std::string kinds;
    for (const auto& a : args)
    {
        kinds += a[0].get<std::string>();
    }
    const char* fmt = f.c_str();
    if (f.back() == 'G')
    {
        ZqGuid guid;
        EXPECT_TRUE(zq_guid_from_string(&guid, GUID_TEXT));
        return engine(fmt, &guid);
    }
    auto i = [&](size_t n) { return args[n][1].get<int>(); };
    auto u = [&](size_t n) { return args[n][1].get<unsigned>(); };
    auto d = [&](size_t n) { return args[n][1].get<double>(); };
    auto q = [&](size_t n) { return args[n][1].get<int64_t>(); };
    auto s = [&](size_t n) { return args[n][1].get_ref<const std::string&>().c_str(); };
    if (kinds.empty())
        return engine(fmt);
    if (kinds == "i")
        return engine(fmt, i(0));
    if (kinds == "u")
        return engine(fmt, u(0));
    if (kinds == "d")
        return engine(fmt, d(0));
    if (kinds == "q")
        return engine(fmt, q(0));
    if (kinds == "s")
        return engine(fmt, s(0));
    if (kinds == "ii")
        return engine(fmt, i(0), i(1));
    if (kinds == "iu")
        return engine(fmt, i(0), u(1));
    if (kinds == "is")
        return engine(fmt, i(0), s(1));
    if (kinds == "id")
        return engine(fmt, i(0), d(1));
    if (kinds == "ss")
        return engine(fmt, s(0), s(1));
    ADD_FAILURE() << "line " << row["line"] << ": arguments " << kinds;
    return "";
}

// The engine's text for the rows where it deliberately differs from C, by
// the row's line in the suite.
const std::map<int, std::string>& engine_results()
{
    static const std::map<int, std::string> results = {
        // No sign is ever written for a positive number ('+' and blank are ignored).
        {140, "42"}, // "% d"
        {170, "1024"}, // "% d"
        {176, "1024"}, // "% i"
        {214, "42"}, // "%+d"
        {220, "   42"}, // "%+5d"
        {226, "             42"}, // "%+15d"
        {235, "1024"}, // "%+d"
        {241, "1024"}, // "%+i"
        {1136, " 42.90"}, // "%+6.2f"
        {1139, " 42.9"}, // "%+5.1f"
        // A precision shortens a number's text and never adds zeros; precision 0 leaves no digits.
        {274, ""}, // "%+.0d"
        {747, "1024"}, // "%.20d"
        {750, "-1024"}, // "%.20d"
        {753, "1024"}, // "%.20i"
        {756, "-1024"}, // "%.20i"
        {759, "1024"}, // "%.20u"
        {762, "4294966272"}, // "%.20u"
        {771, "1234abcd"}, // "%.20x"
        {774, "edcb5433"}, // "%.20x"
        {777, "1234ABCD"}, // "%.20X"
        {780, "EDCB5433"}, // "%.20X"
        {870, "                1024"}, // "%20.5d"
        {873, "               -1024"}, // "%20.5d"
        {876, "                1024"}, // "%20.5i"
        {879, "               -1024"}, // "%20.5i"
        {882, "                1024"}, // "%20.5u"
        {885, "               42949"}, // "%20.5u"
        {894, "               1234a"}, // "%20.5x"
        {897, "            edcb5433"}, // "%20.10x"
        {900, "               1234A"}, // "%20.5X"
        {903, "            EDCB5433"}, // "%20.10X"
        {1010, "                    "}, // "%20.0d"
        {1013, "                    "}, // "%20.0d"
        {1019, "                    "}, // "%20.0i"
        {1031, "                    "}, // "%20.0u"
        {1055, "                    "}, // "%20.0x"
        {1064, "                    "}, // "%20.0X"
        {1070, "00"}, // "%02.0u"
        {1073, "00"}, // "%02.0d"
        {1497, ""}, // "% .0d"
        {1500, "         4"}, // "%10.5d"
        // Padding goes before the whole text, sign included.
        {294, "00-42"}, // "%05d"
        {300, "000000000000-42"}, // "%015d"
        {309, "000000-42.98760"}, // "%015.5f"
        {709, "000000000000000-1024"}, // "%020d"
        {715, "000000000000000-1024"}, // "%020i"
        {791, "000000000000000-1024"}, // "%#020d"
        {797, "000000000000000-1024"}, // "%#020i"
        {931, "0-5"}, // "%03d"
        {934, "00-5"}, // "%04d"
        {970, "0-5.0"}, // "%05.1f"
        {980, "0-5"}, // "%03.0f"
        // With both '-' and '0' the zeros follow the text.
        {341, "42000"}, // "%-05d"
        {344, "-4200"}, // "%-05d"
        {347, "420000000000000"}, // "%-015d"
        {350, "-42000000000000"}, // "%-015d"
        {359, "42000"}, // "%0-5d"
        {362, "-4200"}, // "%0-5d"
        {365, "420000000000000"}, // "%0-15d"
        {368, "-42000000000000"}, // "%0-15d"
        {659, "Hello000000000000000"}, // "%0-20s"
        {662, "10240000000000000000"}, // "%0-20d"
        {665, "-1024000000000000000"}, // "%0-20d"
        {668, "10240000000000000000"}, // "%0-20i"
        {671, "-1024000000000000000"}, // "%0-20i"
        {674, "10240000000000000000"}, // "%0-20u"
        {677, "42949662720000000000"}, // "%0-20u"
        {686, "1234abcd000000000000"}, // "%0-20x"
        {689, "edcb5433000000000000"}, // "%0-20x"
        {692, "1234ABCD000000000000"}, // "%0-20X"
        {695, "EDCB5433000000000000"}, // "%0-20X"
        // '#' has an effect only on %I: no 0x prefix.
        {396, "614e"}, // "%#.8x"
        {812, "0000000000001234abcd"}, // "%#020x"
        {815, "000000000000edcb5433"}, // "%#020x"
        {818, "0000000000001234ABCD"}, // "%#020X"
        {821, "000000000000EDCB5433"}, // "%#020X"
        {853, "            1234abcd"}, // "%#20x"
        {856, "            edcb5433"}, // "%#20x"
        {859, "            1234ABCD"}, // "%#20X"
        {862, "            EDCB5433"}, // "%#20X"
        // %c prints exactly one character whatever the width.
        {542, "x"}, // "%20c"
        {589, "x"}, // "%*c"
        {639, "x"}, // "%-20c"
        {698, "x"}, // "%0-20c"
        // A width followed by a bare '.' ends formatting; a bare '.' alone sets no precision.
        {1004, "Hello testing"}, // "%.s"
        {1007, ""}, // "%20.s"
        {1016, ""}, // "%20.d"
        {1022, ""}, // "%20.i"
        {1025, ""}, // "%20.i"
        {1028, ""}, // "%20.u"
        {1034, ""}, // "%20.u"
        {1037, ""}, // "%20.o"
        {1043, ""}, // "%20.o"
        {1046, ""}, // "%20.x"
        {1049, ""}, // "%50.x"
        {1052, ""}, // "%50.x%10.u"
        {1058, ""}, // "%20.x"
        {1061, ""}, // "%20.X"
        {1067, ""}, // "%20.X"
        // Conversions and length modifiers the engine does not know end formatting (o b e E g k, l ll h hh j, a second precision).
        {188, ""}, // "% o"
        {191, ""}, // "% o"
        {253, ""}, // "%+o"
        {256, ""}, // "%+o"
        {285, ""}, // "%0ld"
        {430, ""}, // "%o"
        {433, ""}, // "%o"
        {477, ""}, // "%1o"
        {480, ""}, // "%1o"
        {524, ""}, // "%20o"
        {527, ""}, // "%20o"
        {571, ""}, // "%*o"
        {574, ""}, // "%*o"
        {621, ""}, // "%-20o"
        {624, ""}, // "%-20o"
        {680, ""}, // "%0-20o"
        {683, ""}, // "%0-20o"
        {724, ""}, // "%020o"
        {727, ""}, // "%020o"
        {765, ""}, // "%.20o"
        {768, ""}, // "%.20o"
        {806, ""}, // "%#020o"
        {809, ""}, // "%#020o"
        {847, ""}, // "%#20o"
        {850, ""}, // "%#20o"
        {888, ""}, // "%20.5o"
        {891, ""}, // "%20.5o"
        {953, ""}, // "% 6.1g"
        {956, ""}, // "% 6.1e"
        {959, ""}, // "% 10.1e"
        {984, ""}, // "%010.1e"
        {987, ""}, // "%07.0E"
        {990, ""}, // "%03.0g"
        {1040, ""}, // "%20.0o"
        {1188, ""}, // "%+12.4g"
        {1197, ""}, // "%+012.4g"
        {1200, ""}, // "%.3g"
        {1203, ""}, // "%+.3E"
        {1257, ""}, // "%li"
        {1260, ""}, // "%li"
        {1263, ""}, // "%li"
        {1266, ""}, // "%lli"
        {1269, ""}, // "%lli"
        {1272, ""}, // "%lli"
        {1275, ""}, // "%lu"
        {1278, ""}, // "%lu"
        {1281, ""}, // "%llu"
        {1284, ""}, // "%llu"
        {1302, ""}, // "%b"
        {1305, ""}, // "%lb"
        {1308, ""}, // "%o"
        {1311, ""}, // "%lo"
        {1314, ""}, // "%lx"
        {1317, ""}, // "%llx"
        {1320, ""}, // "%lx"
        {1323, ""}, // "%lX"
        {1335, ""}, // "%hhu"
        {1338, ""}, // "%hu"
        {1349, ""}, // "%ji"
        {1353, ""}, // "%ji"
        {1400, ""}, // "%kmarco"
        {1423, ""}, // "%.4.2s"
        {1507, ""}, // "%.*g"
        {1510, ""}, // "%.*e"
        // %zd and %zi print unsigned.
        {1294, "18446744071562067969"}, // "%zi"
        {1298, "18446744071562067969"}, // "%zi"
        // %f prints every decimal asked for (the suite's library stops after nine), and an exact half rounds up.
        {1125, "42.895223123457"}, // "%.12f"
        {1130, "42.895223876543"}, // "%.12f"
        {1160, "5"}, // "%.0f"
        // %G is the GUID; a precision shortens it like any other text.
        {1176, GUID_TEXT},                    // "%G"
        {1179, "0123abc"},                    // "%.7G"
        {1182, "0123a"},                      // "%.5G"
        {1185, "0123ab"},                     // "%.6G"
        {1191, "01"},                         // "%.2G"
        {1194, "      0123"},                 // "%+10.4G"
    };
    return results;
}

TEST(PrintfConformance, PublicSuiteWithTheEnginesOwnRules)
{
    std::ifstream in(ZQ_CONFORMANCE_DIR "/printf/mpaland-test-suite.json");
    ASSERT_TRUE(in.good()) << "missing " << ZQ_CONFORMANCE_DIR "/printf/mpaland-test-suite.json";
    const nlohmann::json rows = nlohmann::json::parse(in);
    ASSERT_GT(rows.size(), 300u);
    const auto& own = engine_results();
    size_t differing = 0;
    for (const auto& row : rows)
    {
        const int line = row["line"];
        const auto found = own.find(line);
        std::string expected = row["expect"];
        if (found != own.end())
        {
            expected = found->second;
            differing++;
        }
        EXPECT_EQ(run_row(row), expected) << "line " << line << " format " << row["fmt"];
    }
    // Every entry of the table names a row of the suite.
    EXPECT_EQ(differing, own.size());
}

} // namespace
