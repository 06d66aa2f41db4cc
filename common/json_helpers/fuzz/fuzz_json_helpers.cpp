// Event parse and safe dump of arbitrary bytes: never crash; the event parse
// agrees with the library's own parse, and a parsed value contains itself.
#include "common/json_helpers/json_helpers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace
{
// Accepts every event and stops only on a parse error, so parseSax's result depends only on
// whether the input is valid JSON.
class CountingSax : public nlohmann::json_sax<nlohmann::json>
{
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CountingSax sax;
    const bool parsed = json::parseSax(data, size, &sax);
    // This is the reference verdict: a parse without exceptions or comments, where invalid input
    // gives a discarded value instead of throwing.
    const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false, false);
    // The event parse must succeed exactly when the reference value is not discarded; any
    // disagreement aborts.
    if (parsed == value.is_discarded())
    {
        abort();
    }
    if (parsed)
    {
        // Every parsed value must contain itself in both the unordered and the ordered mode.
        if (!json::contains(value, value, false) || !json::contains(value, value, true))
        {
            abort();
        }
        (void)json::safeDump(value);
    }
    return 0;
}
