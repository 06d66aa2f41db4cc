// HTTP methods as bit values, their names both ways and method masks as text.
// The tables are constant data: nothing runs before main.
#pragma once

#include <cstdint>
#include <string>

namespace ZqHttpMethod
{
enum HttpMethod : uint32_t
{
    HTTP_METHOD_NONE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 4,
    HTTP_METHOD_PUT = 8,
    HTTP_METHOD_DELETE = 16,
    HTTP_METHOD_OPTIONS = 32,
    HTTP_METHOD_PATCH = 64,
    HTTP_METHOD_TRACE = 128,
    HTTP_METHOD_ALL = 255,
};

// The name of one table value; the empty text for any other value.
std::string httpMethodToString(HttpMethod method);
// The value whose name equals `text` exactly; 0 for any other text.
HttpMethod getMethodFromString(const std::string& text);
// The names of the methods set in the low eight bits, comma-separated.
std::string httpMethodMaskToString(int mask);
// Appends "," unless `first`, then `name`; clears `first`.
void httpMethodMaskToStringHelper(std::string& text, const char* name, bool& first);
} // namespace ZqHttpMethod
