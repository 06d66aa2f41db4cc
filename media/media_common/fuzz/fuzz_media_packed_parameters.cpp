// Packed parameter strings from outside text: every typed reader, any name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/media_common/zq_media_util/zq_packed_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // First line: the name; the rest: the packed text.
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Only the first newline splits, so later newlines stay in the text; with no newline at all
    // the whole input is the text and the name is "b".
    const size_t split = input.find('\n');
    const std::string name = split == std::string::npos ? "b" : input.substr(0, split);
    const std::string text = split == std::string::npos ? input : input.substr(split + 1);
    const char* t = text.c_str();
    const char* n = name.c_str();
    int i = 0;
    float f = 0;
    bool b = false;
    int16_t s16 = 0;
    int32_t s32 = 0;
    uint32_t u32 = 0;
    char buffer[64];
    // Every typed reader gets the same text and name, so each parser's handling of one value is
    // exercised on identical input.
    parse_packed_parameter_string_int(t, n, &i);
    parse_packed_parameter_string_float(t, n, &f);
    parse_packed_parameter_string_bool(t, n, &b);
    parse_packed_parameter_string_s16(t, n, &s16);
    parse_packed_parameter_string_s32(t, n, &s32);
    parse_packed_parameter_string_u32(t, n, &u32);
    parse_packed_parameter_string_string(t, n, buffer, int(sizeof(buffer)));
    // A one-byte buffer runs the string reader at its smallest capacity.
    parse_packed_parameter_string_string(t, n, buffer, 1);
    // These two helpers take the text alone, without the name.
    zq_media_util_atoh(t);
    zq_media_util_parse_unsigned(t);
    return 0;
}
