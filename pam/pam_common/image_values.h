#pragma once
// Readers and writers of the value forms used in the credential-cache image
// and the configuration store. Every value there is text; a reader raises
// ValueError when the text does not convert.

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qrv {

class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 0/1 first, then true/false; white space around allowed.
bool parse_bool(const std::string& text);
// Signed 32-bit decimal; the whole text must be consumed (white space around allowed).
int parse_int(const std::string& text);
// Unsigned 64-bit decimal count; a negative text does not convert.
std::uint64_t parse_count(const std::string& text);
// Signed 64-bit decimal (minutes since the epoch).
std::int64_t parse_minutes(const std::string& text);

// Year-month-day with the month as a number or English name: 2024-Mar-05, 2024-03-05.
boost::gregorian::date parse_date(const std::string& text);
// 2024-Mar-05
std::string format_date(const boost::gregorian::date& day);
// A date, one blank, hh:mm:ss.
boost::posix_time::ptime parse_date_time(const std::string& text);
// 2024-Mar-05 14:03:27 (whole seconds)
std::string format_date_time(const boost::posix_time::ptime& when);

// Reads a child's text by dotted key: raises when the key is missing or the
// text does not convert.
bool get_bool(const boost::property_tree::ptree& tree, const std::string& key);
int get_int(const boost::property_tree::ptree& tree, const std::string& key);
std::uint64_t get_count(const boost::property_tree::ptree& tree, const std::string& key);
std::string get_text(const boost::property_tree::ptree& tree, const std::string& key);

// Nothing when the key is missing; raises when the text does not convert.
boost::optional<bool> find_bool(const boost::property_tree::ptree& tree, const std::string& key);
boost::optional<int> find_int(const boost::property_tree::ptree& tree, const std::string& key);
boost::optional<std::uint64_t> find_count(const boost::property_tree::ptree& tree, const std::string& key);

}  // namespace qrv
