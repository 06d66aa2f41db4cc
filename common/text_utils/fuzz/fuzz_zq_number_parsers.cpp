// Number parsers, separated numbers and GUID texts over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_string_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    // The first byte picks the base, the decimals and the separator.
    const uint8_t control = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    uint64_t u64;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    const uint8_t base = static_cast<uint8_t>(control % 40);
    if (parseToUnsigned(&u64, text, length, base) && parseToUnsigned(&u8, text, length, base) &&
        static_cast<uint64_t>(u8) != u64)
    {
        abort(); // a narrower target must not accept a value that differs
    }
    parseToUnsigned(&u32, text, length, base);
    parseToUnsigned(&u16, text, length, base);

    int64_t s64;
    int32_t s32;
    int16_t s16;
    int8_t s8;
    if (parseToSigned(&s64, text, length) && parseToSigned(&s32, text, length) && static_cast<int64_t>(s32) != s64)
    {
        abort();
    }
    parseToSigned(&s16, text, length);
    parseToSigned(&s8, text, length);
    parseToTimeT(&s64, text, length);

    const uint8_t decimals = static_cast<uint8_t>(control % 24);
    parseToUnsignedFixedPoint(&u64, text, length, decimals);
    parseToUnsignedFixedPoint(&u32, text, length, decimals);
    parseToUnsignedFixedPoint(&u16, text, length, decimals);
    parseToUnsignedFixedPoint(&u8, text, length, decimals);

    uint32_t numbers[6];
    const char separators[] = {',', '.', ':', ' '};
    parseSeparatedNumbers(numbers, control % 7, text, static_cast<uint32_t>(length), separators[control % 4]);

    ZqGuid g;
    if (zq_guid_from_string(&g, text, static_cast<uint32_t>(length)))
    {
        // A parsed GUID writes back to a text that parses to the same GUID.
        ZqGuid again;
        const std::string back = zq_guid_to_std_string(&g);
        if (!zq_guid_from_string(&again, back) || !zq_guids_equal(&g, &again))
        {
            abort();
        }
    }
    const std::string terminated(text, length);
    uint8_t bytes[16];
    const int32_t n = write_guid_string_as_byte_array(bytes, sizeof(bytes), terminated.c_str());
    if (n < -1 || n > 16)
    {
        abort();
    }
    zq_guid_from_string(&g, terminated.c_str());
    return 0;
}
