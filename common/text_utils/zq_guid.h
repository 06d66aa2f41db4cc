// ZqGuid: the 16-byte identifier of instances, calls and gateways.
// Text form: 8-4-4-4-12 hexadecimal digits, written lower case, read in
// either case.
#pragma once

#include <cstdint>
#include <string>

#include "common/text_utils/zq_string_utils.h"

struct ZqGuid
{
    uint8_t bytes[16];
};

// Length of the text form without the terminator.
constexpr uint32_t ZQ_GUID_STRING_LENGTH = 36;

void zq_guid_generate(ZqGuid* g);
void zq_guid_clear(ZqGuid* g);
bool zq_guid_null(const ZqGuid* g);
bool zq_guids_equal(const ZqGuid* a, const ZqGuid* b);

bool zq_guid_from_string(ZqGuid* g, const char* text);
bool zq_guid_from_string(ZqGuid* g, const char* text, uint32_t length);
bool zq_guid_from_string(ZqGuid* g, const CharArrayPointer& text);
bool zq_guid_from_string(ZqGuid* g, const std::string& text);

// Writes the text form and its terminator when length >= 37; otherwise writes
// nothing and reports the caller's buffer and place on standard output.
void zq_guid_to_string_real(char* buffer, uint32_t length, const ZqGuid* g, const char* buffer_name, const char* file,
                            uint32_t line);
#define zq_guid_to_string(buffer, length, g) \
    zq_guid_to_string_real((buffer), (length), (g), #buffer, __FILE__, __LINE__)

std::string zq_guid_to_std_string(const ZqGuid* g);
uint32_t zq_guid_to_numeric(const ZqGuid* g);
uint32_t zq_guid_hash(const ZqGuid* g);

bool write_byte_array_as_guid_string(char* out, uint32_t size, const uint8_t* bytes, uint32_t count);
int32_t write_guid_string_as_byte_array(uint8_t* out, uint32_t size, const char* text);
