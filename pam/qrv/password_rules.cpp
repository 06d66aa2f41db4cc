/*
 * Helpers behind password policy: a one-pass character census of a candidate password, a two-row
 * edit distance, the expiry date of a new password, and SHA-256 crypt settings and hashes. The
 * census and the distance work on bytes, so a multibyte character counts as several. Hashing uses
 * crypt_rn with a work area made for each call. The lowered password copy and the work area are
 * wiped before returning.
 */
#include "pam/qrv/password_rules.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <bsd/stdlib.h>
#include <crypt.h>

#include <algorithm>
#include <clocale>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace qrv {

bool is_special_char(unsigned char c)
{
    static const char specials[] = "!@#$%^&*()+=_-|}{:\"\\][;/?><,. ~";
    // The c != 0 test is needed because strchr matches the terminator when searching for 0, which
    // would count NUL bytes as specials.
    return c != 0 && std::strchr(specials, c) != nullptr;
}

string_report generate_string_report(std::string_view password, std::string_view username)
{
    string_report r;
    r.length = password.size();
    std::size_t digit_run = 0;
    std::size_t repeat_run = 0;
    // Starts at 1, so a one-character password reports 1; an empty password also reports 1 though
    // its length is 0.
    r.max_repeated_char = 1;
    for (std::size_t i = 0; i < password.size(); ++i) {
        const auto c = static_cast<unsigned char>(password[i]);
        if (is_special_char(c)) {
            ++r.special_chars;
        } else if (c >= '0' && c <= '9') {
            ++r.digits;
        } else if (c >= 'A' && c <= 'Z') {
            ++r.uppercase;
        } else if (c >= 'a' && c <= 'z') {
            ++r.lowercase;
        }
        // Any non-digit resets the run; "ab123c45" gives longest_digits_run 3.
        digit_run = (c >= '0' && c <= '9') ? digit_run + 1 : 0;
        r.longest_digits_run = std::max(r.longest_digits_run, digit_run);
        // Counts the current stretch of equal bytes; "aaab" gives max_repeated_char 3.
        repeat_run = (i > 0 && password[i] == password[i - 1]) ? repeat_run + 1 : 1;
        r.max_repeated_char = std::max(r.max_repeated_char, repeat_run);
        if (c >= 0x80) {
            r.is_ascii = false;
        }
    }
    std::string lower_password(password);
    std::string lower_user(username);
    for (auto* text : {&lower_password, &lower_user}) {
        for (char& ch : *text) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    // Case-insensitive substring test; an empty username is found in every password, so
    // contains_username is then true.
    r.contains_username = lower_password.find(lower_user) != std::string::npos;
    // An empty password compares equal to its reverse, so it counts as a palindrome.
    r.is_palindrome = std::equal(password.begin(), password.end(), password.rbegin());
    // The copy holds the plaintext.
    explicit_bzero(lower_password.data(), lower_password.size());
    return r;
}

std::size_t levenshtein_distance(std::string_view s, std::string_view t)
{
    // Only two rows of the table are kept, so memory grows with t alone; "kitten" to "sitting"
    // gives 3.
    std::vector<std::uint32_t> previous(t.size() + 1);
    std::vector<std::uint32_t> current(t.size() + 1);
    for (std::size_t j = 0; j <= t.size(); ++j) {
        previous[j] = static_cast<std::uint32_t>(j);
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        current[0] = static_cast<std::uint32_t>(i + 1);
        for (std::size_t j = 0; j < t.size(); ++j) {
            const std::uint32_t substitution = previous[j] + (s[i] == t[j] ? 0 : 1);
            current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
        }
        // After the swap, previous holds the row for i + 1 characters of s; current's stale values
        // are overwritten on the next pass.
        previous.swap(current);
    }
    return previous[t.size()];
}

boost::gregorian::date password_expiry(const boost::gregorian::date& today, const int* password_age_days)
{
    if (password_age_days != nullptr) {
        return today + boost::gregorian::days(*password_age_days);
    }
    // Boost's month arithmetic snaps to the month's end exactly as wanted.
    return today + boost::gregorian::months(6);
}

std::string make_sha256_setting()
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string setting = "$5$";
    for (int i = 0; i < 43; ++i) {
        // arc4random_uniform(62) yields 0 to 61, the indices of the 62 letters without the
        // terminator, with no modulo bias.
        setting += alphabet[arc4random_uniform(62)];
    }
    setting += '$';
    return setting;
}

std::string hash_password(const char* secret, const char* setting)
{
    if (secret == nullptr || setting == nullptr) {
        return {};
    }
    auto work = std::make_unique<struct crypt_data>();
    // The crypt_data work area is zeroed before its first use; heap allocation keeps the struct
    // off the stack.
    std::memset(work.get(), 0, sizeof *work);
    // crypt_rn: re-entrant, and returns null rather than a failure token.
    const char* hash = crypt_rn(secret, setting, work.get(), static_cast<int>(sizeof *work));
    std::string result;
    // Rejects a "*"-led failure token and an empty result, so callers see an empty string for
    // every failure.
    if (hash != nullptr && hash[0] != '*' && hash[0] != '\0') {
        result = hash;
    }
    // The work area holds intermediate state derived from the secret.
    explicit_bzero(work.get(), sizeof *work);
    return result;
}

}  // namespace qrv
