/*
 * Maps HTTP method values to names and back through one constant table, and writes a method mask
 * as the comma-separated names of its set bits.
 */
#include "common/http_methods/zq_http_method.h"

#include <array>
#include <string_view>

namespace ZqHttpMethod
{
namespace
{
struct MethodRow
{
    HttpMethod value;
    std::string_view text;
};

// One table serves both directions; the eight single methods come first, in
// bit order, so the mask writer can walk them.
constexpr std::array<MethodRow, 10> METHODS = {{
    {HTTP_METHOD_GET, "GET"},
    {HTTP_METHOD_HEAD, "HEAD"},
    {HTTP_METHOD_POST, "POST"},
    {HTTP_METHOD_PUT, "PUT"},
    {HTTP_METHOD_DELETE, "DELETE"},
    {HTTP_METHOD_OPTIONS, "OPTIONS"},
    {HTTP_METHOD_PATCH, "PATCH"},
    {HTTP_METHOD_TRACE, "TRACE"},
    {HTTP_METHOD_NONE, ""},
    {HTTP_METHOD_ALL, "GET,HEAD,POST,PUT,DELETE,OPTIONS,PATCH,TRACE"},
}};
constexpr size_t SINGLE_METHODS = 8;
} // namespace

// Linear search on the value; a combined value such as GET|HEAD (3) has no row and gives the empty
// text.
std::string httpMethodToString(HttpMethod method)
{
    for (const auto& row : METHODS)
    {
        if (row.value == method)
        {
            return std::string(row.text);
        }
    }
    return std::string();
}

// The first row with exactly equal text wins, so the empty text maps to HTTP_METHOD_NONE and the
// full list maps to HTTP_METHOD_ALL.
HttpMethod getMethodFromString(const std::string& text)
{
    for (const auto& row : METHODS)
    {
        if (row.text == text)
        {
            return row.value;
        }
    }
    return HTTP_METHOD_NONE;
}

void httpMethodMaskToStringHelper(std::string& text, const char* name, bool& first)
{
    if (!first)
    {
        text += ',';
    }
    text += name;
    first = false;
}

std::string httpMethodMaskToString(int mask)
{
    if (mask == HTTP_METHOD_ALL || mask == HTTP_METHOD_NONE)
    {
        return httpMethodToString(static_cast<HttpMethod>(mask));
    }
    std::string text;
    text.reserve(64);
    bool first = true;
    for (size_t i = 0; i < SINGLE_METHODS; ++i)
    {
        // Example: mask 130 has bits 2 and 128, so the walk appends HEAD and then TRACE, giving
        // "HEAD,TRACE"; bits above the eighth are never examined.
        if ((static_cast<unsigned>(mask) & METHODS[i].value) != 0)
        {
            httpMethodMaskToStringHelper(text, METHODS[i].text.data(), first);
        }
    }
    return text;
}
} // namespace ZqHttpMethod
