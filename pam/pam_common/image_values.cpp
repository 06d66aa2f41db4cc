/*
 * Converts text values from the cache image into bools, ints, counts, minutes, dates and
 * date-times, and raises ValueError for anything else. Each parser first trims white space, then
 * checks the form by hand. It converts with strtoll or strtoull, or builds Boost calendar types
 * that check the calendar. The get_ readers raise on a missing key, while the find_ readers return
 * none in that case; both raise on unreadable text. Error messages quote the untrimmed input.
 */
#include "pam/pam_common/image_values.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qrv {

namespace {

std::string trimmed(const std::string& text)
{
    const char* ws = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(ws);
    // Empty or all-blank text becomes empty, which every parser then rejects.
    if (first == std::string::npos) {
        return {};
    }
    // For " 12 ", first is 1 and the last non-blank is 2, giving length 2 and "12".
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

[[noreturn]] void bad(const char* form, const std::string& text)
{
    throw ValueError("conversion of data to type \"" + std::string(form) + "\" failed: '" + text + "'");
}

// Decimal digits with an optional sign; nothing else but white space around.
bool is_decimal(const std::string& t)
{
    // A lone sign leaves i equal to the size, and empty text gives 0 == 0, so both are rejected.
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size()) {
        return false;
    }
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

const boost::property_tree::ptree& child(const boost::property_tree::ptree& tree, const std::string& key)
{
    auto c = tree.get_child_optional(key);
    if (!c) {
        throw ValueError("No such node (" + key + ")");
    }
    return *c;
}

}  // namespace

bool parse_bool(const std::string& text)
{
    const std::string t = trimmed(text);
    // Only these four exact words are accepted, and case matters, so "True" raises.
    if (t == "1" || t == "true") {
        return true;
    }
    if (t == "0" || t == "false") {
        return false;
    }
    bad("bool", text);
}

std::int64_t parse_minutes(const std::string& text)
{
    const std::string t = trimmed(text);
    if (!is_decimal(t)) {
        bad("int64", text);
    }
    // errno is cleared first because strtoll only sets it on a range error.
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        bad("int64", text);
    }
    return v;
}

int parse_int(const std::string& text)
{
    const std::string t = trimmed(text);
    if (!is_decimal(t)) {
        bad("int", text);
    }
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    // "2147483648" fits in a long long but exceeds INT_MAX, so it raises instead of wrapping.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        bad("int", text);
    }
    return static_cast<int>(v);
}

std::uint64_t parse_count(const std::string& text)
{
    const std::string t = trimmed(text);
    // A leading '-' is refused because strtoull would wrap a negative value. "+5" is still
    // accepted.
    if (!is_decimal(t) || t[0] == '-') {
        bad("count", text);
    }
    errno = 0;
    const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        bad("count", text);
    }
    return v;
}

namespace {

// 1 to max_digits decimal digits, nothing else.
bool read_number(const std::string& t, std::size_t max_digits, unsigned& value)
{
    // The digit cap keeps value small: four digits give at most 9999.
    if (t.empty() || t.size() > max_digits) {
        return false;
    }
    value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// An English month name, three letters or in full, any case.
bool read_month_name(const std::string& t, unsigned& month)
{
    static const char* const names[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
    std::string lower;
    for (char c : t) {
        // Lowercases ASCII letters only; any other byte is compared as it is.
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (unsigned i = 0; i < 12; ++i) {
        const std::string full = names[i];
        // "Sep" and "september" both give 9. "sept" matches neither and is rejected.
        if (lower == full || lower == full.substr(0, 3)) {
            month = i + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

// Parsed here rather than by Boost's string parsers, which misbehave on some
// malformed input; Boost only checks the calendar.
boost::gregorian::date parse_date(const std::string& text)
{
    const std::string t = trimmed(text);
    const auto first = t.find('-');
    const auto second = first == std::string::npos ? std::string::npos : t.find('-', first + 1);
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // The year is the text before the first '-' (1 to 4 digits) and the day is everything after
    // the second (1 to 2 digits). A third '-' lands in the day and makes it fail.
    if (second == std::string::npos || !read_number(t.substr(0, first), 4, year) ||
        !read_number(t.substr(second + 1), 2, day)) {
        bad("date", text);
    }
    const std::string month_text = t.substr(first + 1, second - first - 1);
    // The month is either 1 to 2 digits or a month name.
    if (!read_number(month_text, 2, month) && !read_month_name(month_text, month)) {
        bad("date", text);
    }
    try {
        // Boost raises on values it cannot form, such as month 13 or February 30, and that is
        // rethrown as ValueError with the input quoted.
        return boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                      static_cast<unsigned short>(day));
    } catch (const std::exception& e) {
        throw ValueError("bad date '" + text + "': " + e.what());
    }
}

std::string format_date(const boost::gregorian::date& day)
{
    // Boost's simple string writes the month as a three-letter name, which read_month_name accepts
    // when the text is parsed back.
    return boost::gregorian::to_simple_string(day);
}

boost::posix_time::ptime parse_date_time(const std::string& text)
{
    const std::string t = trimmed(text);
    // The first space separates the date from the clock. Any further space ends up in the clock
    // and fails its digit checks.
    const auto blank = t.find(' ');
    if (blank == std::string::npos) {
        bad("date-time", text);
    }
    const auto day = parse_date(t.substr(0, blank));
    const std::string clock = t.substr(blank + 1);
    const auto c1 = clock.find(':');
    const auto c2 = c1 == std::string::npos ? std::string::npos : clock.find(':', c1 + 1);
    unsigned h = 0;
    unsigned m = 0;
    unsigned sec = 0;
    // Each clock field takes 1 to 2 digits and must be in range, for example hour 24 or second 60
    // raises.
    if (c2 == std::string::npos || !read_number(clock.substr(0, c1), 2, h) ||
        !read_number(clock.substr(c1 + 1, c2 - c1 - 1), 2, m) || !read_number(clock.substr(c2 + 1), 2, sec) ||
        h > 23 || m > 59 || sec > 59) {
        bad("date-time", text);
    }
    return boost::posix_time::ptime(day, boost::posix_time::time_duration(h, m, sec));
}

std::string format_date_time(const boost::posix_time::ptime& when)
{
    const auto tod = when.time_of_day();
    // The date-time is rebuilt from whole hours, minutes and seconds, so fractional seconds never
    // reach the formatted text.
    const boost::posix_time::ptime whole(when.date(), boost::posix_time::time_duration(tod.hours(), tod.minutes(), tod.seconds()));
    return boost::posix_time::to_simple_string(whole);
}

bool get_bool(const boost::property_tree::ptree& tree, const std::string& key)
{
    // child raises ValueError when the key is missing, so a get_ reader never returns a default.
    return parse_bool(child(tree, key).data());
}

int get_int(const boost::property_tree::ptree& tree, const std::string& key)
{
    return parse_int(child(tree, key).data());
}

std::uint64_t get_count(const boost::property_tree::ptree& tree, const std::string& key)
{
    return parse_count(child(tree, key).data());
}

std::string get_text(const boost::property_tree::ptree& tree, const std::string& key)
{
    return child(tree, key).data();
}

boost::optional<bool> find_bool(const boost::property_tree::ptree& tree, const std::string& key)
{
    auto c = tree.get_child_optional(key);
    // Returns none only when the key is absent. A present but unreadable value still raises
    // ValueError.
    return c ? boost::optional<bool>(parse_bool(c->data())) : boost::none;
}

boost::optional<int> find_int(const boost::property_tree::ptree& tree, const std::string& key)
{
    auto c = tree.get_child_optional(key);
    return c ? boost::optional<int>(parse_int(c->data())) : boost::none;
}

boost::optional<std::uint64_t> find_count(const boost::property_tree::ptree& tree, const std::string& key)
{
    auto c = tree.get_child_optional(key);
    return c ? boost::optional<std::uint64_t>(parse_count(c->data())) : boost::none;
}

}  // namespace qrv
