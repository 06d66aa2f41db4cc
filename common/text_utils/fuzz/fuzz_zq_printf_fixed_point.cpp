// %f of any double and precision against the C library, which prints the
// exact binary value: they must agree except where the engine's rules differ
// (an exact half rounds up, no sign on negative zero, "overflow" from 2^64).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text_utils/zq_printf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size != 9)
    {
        return 0;
    }
    double value = 0;
    memcpy(&value, data, sizeof(value));
    const int precision = data[8] % 65;
    if (std::isnan(value) || std::isinf(value))
    {
        return 0;
    }
    char ours[128];
    zq_sprintf(ours, sizeof(ours), "%.*f", precision, value);
    if (std::fabs(value) >= 18446744073709551616.0)
    {
        if (strcmp(ours, value < 0 ? "-overflow" : "overflow") != 0)
        {
            abort();
        }
        return 0;
    }
    static char exact[1400];
    snprintf(exact, sizeof(exact), "%.1100f", std::fabs(value));
    const char* tail = strchr(exact, '.') + 1 + precision;
    const bool tie = tail[0] == '5' && tail[1 + strspn(tail + 1, "0")] == '\0';
    if (tie || value == 0.0)
    {
        return 0; // covered by the unit tests
    }
    char theirs[128];
    snprintf(theirs, sizeof(theirs), "%.*f", precision, value);
    if (strcmp(ours, theirs) != 0)
    {
        abort();
    }
    return 0;
}
