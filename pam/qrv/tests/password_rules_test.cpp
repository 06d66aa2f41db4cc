/*
 * Tests the qrv rule helpers directly: edit distance, the per-password character report, the
 * special-character set, expiry dates and SHA-256 crypt settings. The last test loads
 * libpam_qrv.so and checks that the rule helpers can be found by symbol while `hash_password`
 * cannot.
 */
#include "pam/qrv/password_rules.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <regex>

#include <dlfcn.h>

#include "zq_test_paths.h"

namespace {

TEST(LevenshteinTest, EditDistances)
{
    const struct {
        const char* s;
        const char* t;
        std::size_t d;
    } cases[] = {{"", "", 0}, {"", "abc", 3}, {"abc", "", 3}, {"kitten", "sitting", 3},
                 {"Secret-12", "Secret-13", 1}, {"abc", "abc", 0}, {"ab", "ba", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(qrv::levenshtein_distance(c.s, c.t), c.d) << c.s << " / " << c.t;
    }
}

TEST(StringReportTest, CountsClassesRunsAndFlags)
{
    // The 12 bytes are A b 1 ! space space x 9 9 ' ` and a final byte above 0x7F. That gives 3
    // specials, 3 digits, 1 upper, 2 lower, a digit run of 2 ("99") and a repeat of 2, and the
    // last byte makes it non-ASCII.
    auto r = qrv::generate_string_report("Ab1!  x99'`\xc3", "bob");
    EXPECT_EQ(r.length, 12u);
    EXPECT_EQ(r.special_chars, 3u);  // ! and two blanks; ' and ` are not special
    EXPECT_EQ(r.digits, 3u);
    EXPECT_EQ(r.uppercase, 1u);
    EXPECT_EQ(r.lowercase, 2u);
    EXPECT_EQ(r.longest_digits_run, 2u);
    EXPECT_EQ(r.max_repeated_char, 2u);
    EXPECT_FALSE(r.is_ascii);
    EXPECT_FALSE(r.is_palindrome);
    EXPECT_FALSE(r.contains_username);

    // The username is matched regardless of case.
    EXPECT_TRUE(qrv::generate_string_report("xxadminxx", "Admin").contains_username);
    EXPECT_TRUE(qrv::generate_string_report("abc", "").contains_username);
    EXPECT_FALSE(qrv::generate_string_report("Aa1!aA", "u").is_palindrome);
    EXPECT_TRUE(qrv::generate_string_report("abcba", "u").is_palindrome);
    EXPECT_TRUE(qrv::generate_string_report("z", "u").is_palindrome);
    const auto empty = qrv::generate_string_report("", "u");
    // An empty string still reports a longest repeat of 1 and counts as a palindrome.
    EXPECT_EQ(empty.max_repeated_char, 1u);
    EXPECT_EQ(empty.longest_digits_run, 0u);
    EXPECT_TRUE(empty.is_ascii);
    EXPECT_TRUE(empty.is_palindrome);
    // The repeat count follows identical characters: "aaa" gives 3, while the digits 1234 are all
    // different.
    EXPECT_EQ(qrv::generate_string_report("aaab1234", "u").max_repeated_char, 3u);
}

TEST(StringReportTest, ExactlyTheThirtyOneSpecialCharacters)
{
    int count = 0;
    // Tests every byte from 1 to 255.
    for (int c = 1; c < 256; ++c) {
        count += qrv::is_special_char(static_cast<unsigned char>(c)) ? 1 : 0;
    }
    EXPECT_EQ(count, 31);
    EXPECT_TRUE(qrv::is_special_char(' '));
    EXPECT_FALSE(qrv::is_special_char('\''));
    EXPECT_FALSE(qrv::is_special_char('`'));
}

TEST(PasswordExpiryTest, SixMonthsClampOrTheConfiguredAge)
{
    using boost::gregorian::date;
    // August 31 plus six months clamps to February 28.
    EXPECT_EQ(qrv::password_expiry(date(2024, 8, 31), nullptr), date(2025, 2, 28));
    EXPECT_EQ(qrv::password_expiry(date(2024, 3, 15), nullptr), date(2024, 9, 15));
    // A month's last day maps to the last day six months on: April 30 becomes October 31.
    EXPECT_EQ(qrv::password_expiry(date(2024, 4, 30), nullptr), date(2024, 10, 31));  // last day stays last
    const int age = 10;
    // A configured age of 10 days replaces the six months: December 25 becomes January 4.
    EXPECT_EQ(qrv::password_expiry(date(2024, 12, 25), &age), date(2025, 1, 4));
}

TEST(HashTest, FreshSettingsAreSha256WithSixteenSaltCharacters)
{
    const std::string s1 = qrv::make_sha256_setting();
    // A fresh setting carries 43 salt characters, but the hash keeps only 16 of them.
    EXPECT_TRUE(std::regex_match(s1, std::regex(R"(\$5\$[0-9A-Za-z]{43}\$)"))) << s1;
    EXPECT_NE(s1, qrv::make_sha256_setting());
    const std::string hash = qrv::hash_password("pw", s1.c_str());
    EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$5\$[0-9A-Za-z]{16}\$[./0-9A-Za-z]{43})"))) << hash;
    // Passing an existing hash as the setting re-hashes with its salt and reproduces it.
    EXPECT_EQ(qrv::hash_password("pw", hash.c_str()), hash);
    EXPECT_EQ(qrv::hash_password("pw", "*"), "");
    EXPECT_EQ(qrv::hash_password(nullptr, s1.c_str()), "");
}

TEST(ModuleExportsTest, RuleHelpersAreExportedAndInternalsAreNot)
{
    // Loaded with `RTLD_LOCAL`, and symbols are looked up by their mangled names.
    void* module = dlopen(ZQ_BINARY_DIR "/pam/qrv/libpam_qrv.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto* distance = reinterpret_cast<decltype(&qrv::levenshtein_distance)>(
        dlsym(module, "_ZN3qrv20levenshtein_distanceESt17basic_string_viewIcSt11char_traitsIcEES3_"));
    auto* report = reinterpret_cast<decltype(&qrv::generate_string_report)>(
        dlsym(module, "_ZN3qrv22generate_string_reportESt17basic_string_viewIcSt11char_traitsIcEES3_"));
    ASSERT_NE(distance, nullptr);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(distance("kitten", "sitting"), 3u);
    EXPECT_TRUE(report("xxadminxx", "Admin").contains_username);
    // `hash_password` must not be visible from the module.
    EXPECT_EQ(dlsym(module, "_ZN3qrv13hash_passwordB5cxx11EPKcS1_"), nullptr);
    dlclose(module);
}

}  // namespace
