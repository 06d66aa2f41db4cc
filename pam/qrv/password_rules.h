#pragma once
// Password complexity measures and the date rules of password changes.

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qrv {

struct string_report {
    std::size_t length = 0;
    std::size_t special_chars = 0;
    std::size_t digits = 0;
    std::size_t uppercase = 0;
    std::size_t lowercase = 0;
    std::size_t longest_digits_run = 0;
    std::size_t max_repeated_char = 0;
    bool contains_username = false;
    bool is_ascii = true;
    bool is_palindrome = true;
};

// The 31 special characters (the blank among them; not ' or `).
bool is_special_char(unsigned char c);

string_report generate_string_report(std::string_view password, std::string_view username);

// Edit distance with single-byte insertions, deletions and substitutions.
std::size_t levenshtein_distance(std::string_view s, std::string_view t);

// Day a newly set password expires: today + password_age days, or six calendar
// months without one (clamped to the month's end; a month's last day stays last).
boost::gregorian::date password_expiry(const boost::gregorian::date& today, const int* password_age_days);

// "$5$" + 43 characters of [0-9A-Za-z] from the strong random source + "$".
std::string make_sha256_setting();

// crypt(3) of a secret with a fresh work area; empty when no usable hash was
// made (null result or a "*" failure token).
std::string hash_password(const char* secret, const char* setting);

}  // namespace qrv
