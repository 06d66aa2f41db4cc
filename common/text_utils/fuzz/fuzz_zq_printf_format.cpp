// The printf engine's format parsing. Conversions that read pointers are
// mapped to integer ones, so every argument the engine may take exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text_utils/zq_printf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 48)
    {
        return 0;
    }
    std::string format(reinterpret_cast<const char*>(data), size);
    size_t digits = 0;
    for (char& c : format)
    {
        if (c == 's' || c == 'G' || c == 'I' || c == 'p')
        {
            c = 'x';
        }
        // Keep widths small: padding is one call per character.
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 3)
        {
            return 0;
        }
    }
    // At most one conversion per two characters, each taking up to three
    // arguments; small values keep '*' widths short.
    const uint64_t v = 7;
    char out[64];
    const uint32_t n = zq_sprintf(out, sizeof(out), format.c_str(), v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v,
                                  v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v,
                                  v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v,
                                  1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5,
                                  1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5);
    const size_t stored = std::string(out).size();
    if (stored != (n < sizeof(out) ? n : sizeof(out) - 1))
    {
        abort(); // the result is the full length, the buffer holds its prefix
    }
    return 0;
}
