// Reason texts written after the status code of an HTTP reply.
#pragma once

#include <cstdint>

namespace ZqHttpStatus
{
// The table's reason text for `code`, or null when the code has no row (the
// caller then picks a text by range).
const char* reasonText(uint16_t code);
} // namespace ZqHttpStatus
