/*
 * Implements structural containment between JSON values, a dump that tolerates invalid UTF-8, and
 * strict event parsing. contains recurses through objects and arrays. It hands array matching to
 * arrayContains, which calls back into contains for each element pair. A signed and an unsigned
 * integer are compared through integersEqual. The two parseSax overloads differ only in the byte
 * type of the input.
 */
#include "common/json_helpers/json_helpers.h"

#include <nlohmann/json.hpp>

namespace json
{
namespace
{

// Reached only for one signed and one unsigned integer. For example, -1 against UINT64_MAX fails
// the sign check instead of being cast to an equal bit pattern.
bool integersEqual(const nlohmann::json& a, const nlohmann::json& b)
{
    // One signed, one unsigned: equal only when the signed one is not negative.
    const nlohmann::json& s = a.is_number_unsigned() ? b : a;
    const nlohmann::json& u = a.is_number_unsigned() ? a : b;
    const int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

bool arrayContains(const nlohmann::json& a, const nlohmann::json& b, bool ordered)
{
    if (!ordered)
    {
        // In unordered mode, each element of a needs some contained match anywhere in b. One
        // element of b may serve several, so [1,1] is contained in [1].
        for (const auto& element : a)
        {
            bool found = false;
            for (const auto& candidate : b)
            {
                if (contains(element, candidate, false))
                {
                    found = true;
                    break;
                }
            }
            if (!found)
            {
                return false;
            }
        }
        return true;
    }
    // The position stays on a match, so the next element may match it too.
    auto position = b.begin();
    for (const auto& element : a)
    {
        // This is a forward-only scan. For example, [1,3] in [1,2,3]: 1 matches at index 0, then 3
        // skips 1 and 2 and matches at index 2. [3,1] fails because the position never moves back.
        while (position != b.end() && !contains(element, *position, true))
        {
            ++position;
        }
        if (position == b.end())
        {
            return false;
        }
    }
    return true;
}

} // namespace

bool contains(const nlohmann::json& a, const nlohmann::json& b, bool ordered)
{
    // Values of different types match only as a signed/unsigned integer pair, so 1 and 1.0
    // (integer and float) never match.
    if (a.type() != b.type())
    {
        const bool mixedIntegers = (a.is_number_integer() && b.is_number_integer());
        return mixedIntegers && integersEqual(a, b);
    }
    if (a.is_object())
    {
        for (auto it = a.begin(); it != a.end(); ++it)
        {
            // Every key of a must exist in b with a contained value; extra keys in b are allowed.
            auto match = b.find(it.key());
            if (match == b.end() || !contains(it.value(), *match, ordered))
            {
                return false;
            }
        }
        return true;
    }
    if (a.is_array())
    {
        return arrayContains(a, b, ordered);
    }
    return a == b;
}

std::string safeDump(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool parseSax(const unsigned char* data, size_t length, SaxHandler* handler)
{
    return nlohmann::json::sax_parse(data, data + length, handler, nlohmann::json::input_format_t::json, true, false);
}

bool parseSax(const char* data, size_t length, SaxHandler* handler)
{
    return nlohmann::json::sax_parse(data, data + length, handler, nlohmann::json::input_format_t::json, true, false);
}
} // namespace json
