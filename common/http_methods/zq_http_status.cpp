/*
 * Looks up the reason text for an HTTP status code by a linear search of a constant table of 21
 * codes, returning null for a code that has no row.
 */
#include "common/http_methods/zq_http_status.h"

#include <array>

namespace ZqHttpStatus
{
namespace
{
struct StatusRow
{
    uint16_t code;
    const char* reason;
};

// Constant data: available before any static initialiser runs.
constexpr std::array<StatusRow, 21> REASONS = {{
    {200, "OK"},
    {201, "Created"},
    {300, "Multiple choices"},
    {301, "Resource moved permanently"},
    {302, "Resource moved temporarily"},
    {303, "See another resource"},
    {304, "Resource not modified"},
    {305, "Use proxy"},
    {307, "Temporary edirection"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Access to Resource Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {500, "Internal Server Error"},
    {501, "Not implemented"},
    {503, "Service Unavailable"},
}};
} // namespace

const char* reasonText(uint16_t code)
{
    for (const auto& row : REASONS)
    {
        // The first matching row wins; codes such as 204 or 0 match no row and fall through to
        // null.
        if (row.code == code)
        {
            return row.reason;
        }
    }
    return nullptr;
}
} // namespace ZqHttpStatus
