/*
 * Unit tests of the shared helpers: the hex encoding of user names and the key paths built on it,
 * the text value readers with the forms they accept and reject, and constant-time comparison of
 * hash strings. Each table case puts its input in the failure message, so a failing row can be
 * found.
 */
#include "pam/pam_common/constant_time.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/user_keys.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Each byte is sign-extended before it is printed as hex, so a byte of 0x80 or above gets an
// ffffff prefix while 0x7f stays two digits, and a newline (0x0a) shows as the single digit a.
TEST(UsernameEncodeTest, EncodesEveryByteAsSignedHex)
{
    const struct {
        std::string name;
        std::string key;
    } cases[] = {
        {"abc", "616263"},
        {"", ""},
        {"\n", "a"},
        {"a.b", "612e62"},
        {"\xc3\xa9", "ffffffc3ffffffa9"},
        {"\x80", "ffffff80"},
        {"\x7f", "7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qrv::username_encode(c.name), c.key) << c.name;
    }
    EXPECT_EQ(qrv::user_key("abc"), "users.616263");
    EXPECT_EQ(qrv::history_key("abc"), "usershistory.616263");
}

TEST(UsernameEncodeTest, ADottedNameNeverSplitsThePath)
{
    // The encoded key 612e62 is one JSON member, so get_int reaches users.612e62.uid and "a.b" is
    // never read as two path levels.
    std::istringstream json(R"({"users":{"612e62":{"uid":"7"}}})");
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    EXPECT_EQ(qrv::get_int(tree, qrv::user_key("a.b") + ".uid"), 7);
}

TEST(ImageValuesTest, BooleansIntsAndCounts)
{
    EXPECT_TRUE(qrv::parse_bool("1"));
    EXPECT_TRUE(qrv::parse_bool(" true "));
    EXPECT_FALSE(qrv::parse_bool("0"));
    EXPECT_FALSE(qrv::parse_bool("false"));
    // Only lower-case true/false and 0/1 convert; text after an otherwise valid word is rejected.
    for (const char* bad : {"yes", "TRUE", "", "2", "true x"}) {
        EXPECT_THROW(qrv::parse_bool(bad), qrv::ValueError) << bad;
    }
    EXPECT_EQ(qrv::parse_int(" -42 "), -42);
    EXPECT_EQ(qrv::parse_int("+7"), 7);
    // 2147483648 is one past the largest signed 32-bit value, so it fails as out of range.
    for (const char* bad : {"12abc", "abc", "", "2147483648", "1.5", "-"}) {
        EXPECT_THROW(qrv::parse_int(bad), qrv::ValueError) << bad;
    }
    EXPECT_EQ(qrv::parse_count("18446744073709551615"), 18446744073709551615ull);
    // 18446744073709551616 is one past the largest unsigned 64-bit value.
    for (const char* bad : {"-1", "18446744073709551616", "x"}) {
        EXPECT_THROW(qrv::parse_count(bad), qrv::ValueError) << bad;
    }
    EXPECT_EQ(qrv::parse_minutes("28000000"), 28000000);
}

TEST(ImageValuesTest, DatesReadInBothMonthFormsAndWriteWithNames)
{
    const boost::gregorian::date d(2024, 3, 5);
    EXPECT_EQ(qrv::parse_date("2024-Mar-05"), d);
    EXPECT_EQ(qrv::parse_date("2024-03-05"), d);
    EXPECT_EQ(qrv::format_date(d), "2024-Mar-05");
    // February 30 and month 13 are rejected as impossible dates rather than rolled into the next
    // month.
    for (const char* bad : {"2024-Feb-30", "yesterday", "", "2024-13-01"}) {
        EXPECT_THROW(qrv::parse_date(bad), qrv::ValueError) << bad;
    }
    const boost::posix_time::ptime t(d, boost::posix_time::time_duration(14, 3, 27));
    EXPECT_EQ(qrv::parse_date_time("2024-Mar-05 14:03:27"), t);
    // The 250 ms are dropped because the written form carries whole seconds only.
    EXPECT_EQ(qrv::format_date_time(t + boost::posix_time::milliseconds(250)), "2024-Mar-05 14:03:27");
    EXPECT_THROW(qrv::parse_date_time("2024-Mar-05"), qrv::ValueError);
    EXPECT_THROW(qrv::parse_date_time("2024-Mar-05 25:00:00"), qrv::ValueError);
}

TEST(ImageValuesTest, TreeReadersTellMissingFromMalformed)
{
    std::istringstream json(R"({"p":{"n":"3","b":"true","x":"abc"}})");
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    EXPECT_EQ(*qrv::find_count(tree, "p.n"), 3u);
    // A missing key gives an empty optional, while a present key with bad text throws.
    EXPECT_FALSE(qrv::find_count(tree, "p.missing"));
    EXPECT_THROW(qrv::find_int(tree, "p.x"), qrv::ValueError);
    EXPECT_TRUE(qrv::get_bool(tree, "p.b"));
    EXPECT_THROW(qrv::get_text(tree, "p.missing"), qrv::ValueError);
}

TEST(ConstantTimeTest, OnlyIdenticalNonEmptyTextsMatch)
{
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"$5$s$abc", "$5$s$abc", true},
        {"$5$s$abc", "$5$s$abd", false},
        {"$5$s$ab", "$5$s$abc", false},   // a stored hash that merely begins with the computed one
        {"$5$s$abc", "$5$s$ab", false},
        {"", "", false},                  // an empty hash never matches
        {"", "anything", false},
        {nullptr, "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qrv::constant_time_strcmp(c.a, c.b) == 0, c.equal) << (c.a ? c.a : "(null)") << " vs " << c.b;
    }
}

}  // namespace
