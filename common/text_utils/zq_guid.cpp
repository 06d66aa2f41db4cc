/*
 * Wraps libuuid for a 16-byte identifier: generation, clearing, comparison, parsing and lower-case
 * text output, plus a folded 32-bit number and a byte hash. Every string parser ends in the
 * terminated-text overload: the counted and std::string forms first copy into a 37-byte local
 * buffer, and that buffer goes to uuid_parse, which accepts either case.
 * write_guid_string_as_byte_array is a separate parser that checks hyphen places itself and writes
 * raw bytes rather than a ZqGuid.
 */
#include "common/text_utils/zq_guid.h"

#include <uuid/uuid.h>

#include <cstring>

#include "common/text_utils/zq_printf.h"

static_assert(sizeof(ZqGuid) == sizeof(uuid_t), "ZqGuid holds libuuid's bytes");

namespace
{

// Text form plus terminator.
constexpr uint32_t GUID_TEXT_SIZE = ZQ_GUID_STRING_LENGTH + 1;

} // namespace

void zq_guid_generate(ZqGuid* g)
{
    uuid_generate(g->bytes);
}

void zq_guid_clear(ZqGuid* g)
{
    memset(g->bytes, 0, sizeof(g->bytes));
}

bool zq_guid_null(const ZqGuid* g)
{
    // Only the all-zero value, as left by zq_guid_clear, counts as null.
    for (uint8_t b : g->bytes)
    {
        if (b != 0)
        {
            return false;
        }
    }
    return true;
}

bool zq_guids_equal(const ZqGuid* a, const ZqGuid* b)
{
    return memcmp(a->bytes, b->bytes, sizeof(a->bytes)) == 0;
}

bool zq_guid_from_string(ZqGuid* g, const char* text)
{
    if (text == nullptr)
    {
        return false;
    }
    // A nonzero uuid_parse result, as for a wrong length or a non-hex digit, gives false.
    return uuid_parse(text, g->bytes) == 0;
}

bool zq_guid_from_string(ZqGuid* g, const char* text, uint32_t length)
{
    // Up to 37 characters pass, so a counted text that includes its terminator still fits the
    // buffer; a null text passes only with length 0.
    if (length > GUID_TEXT_SIZE || (text == nullptr && length > 0))
    {
        return false;
    }
    char buffer[GUID_TEXT_SIZE];
    zq_string_copy(buffer, sizeof(buffer), text, length);
    return zq_guid_from_string(g, buffer);
}

bool zq_guid_from_string(ZqGuid* g, const CharArrayPointer& text)
{
    return zq_guid_from_string(g, text.pointer, text.length);
}

bool zq_guid_from_string(ZqGuid* g, const std::string& text)
{
    if (text.size() > GUID_TEXT_SIZE)
    {
        return false;
    }
    return zq_guid_from_string(g, text.data(), static_cast<uint32_t>(text.size()));
}

void zq_guid_to_string_real(char* buffer, uint32_t length, const ZqGuid* g, const char* buffer_name, const char* file,
                            uint32_t line)
{
    // The buffer needs 36 characters plus the terminator; a shorter one is left untouched, and the
    // stringified buffer name, file and line from the macro go to standard output instead.
    if (length < GUID_TEXT_SIZE)
    {
        zq_printf("guid_to_string, buffer too short \"%s\" length %u, %s:%u\n", buffer_name, length, file, line);
        return;
    }
    uuid_unparse_lower(g->bytes, buffer);
}

std::string zq_guid_to_std_string(const ZqGuid* g)
{
    char buffer[GUID_TEXT_SIZE];
    uuid_unparse_lower(g->bytes, buffer);
    // The terminator is dropped, so the string holds exactly 36 characters.
    return std::string(buffer, ZQ_GUID_STRING_LENGTH);
}

uint32_t zq_guid_to_numeric(const ZqGuid* g)
{
    char text[GUID_TEXT_SIZE];
    uuid_unparse_lower(g->bytes, text);
    // Hex digits are XOR-folded into 32 bits: the k-th digit (hyphens skipped) lands in nibble k
    // mod 8, low nibble first, so the 32 digits fold four times onto eight nibbles. A guid whose
    // text is "1" followed by zeros yields 1.
    uint32_t accumulator = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < ZQ_GUID_STRING_LENGTH; i++)
    {
        const char c = text[i];
        uint32_t v;
        if (c >= '0' && c <= '9')
        {
            v = static_cast<uint32_t>(c - '0');
        }
        else if (c >= 'a' && c <= 'f')
        {
            v = static_cast<uint32_t>(c - 'a' + 10);
        }
        else if (c >= 'A' && c <= 'F')
        {
            v = static_cast<uint32_t>(c - 'A' + 10);
        }
        else
        {
            continue;
        }
        accumulator ^= v << (4 * k);
        k = (k + 1) % 8;
    }
    return accumulator;
}

uint32_t zq_guid_hash(const ZqGuid* g)
{
    // Each byte is XORed in and the product wraps modulo 2^32, so byte order changes the result.
    uint32_t h = 2166136261u;
    for (uint8_t b : g->bytes)
    {
        h = (h ^ b) * 16777619u;
    }
    return h;
}

bool write_byte_array_as_guid_string(char* out, uint32_t size, const uint8_t* bytes, uint32_t count)
{
    // Any count but 16 is refused; size bounds what zq_sprintf may write of the lower-case
    // 8-4-4-4-12 text.
    if (count != 16)
    {
        return false;
    }
    zq_sprintf(out, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
               bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
               bytes[12], bytes[13], bytes[14], bytes[15]);
    return true;
}

int32_t write_guid_string_as_byte_array(uint8_t* out, uint32_t size, const char* text)
{
    // Byte counts at which the four hyphens may appear, giving the 8-4-4-4-12 shape.
    static const uint32_t HYPHEN_AFTER[4] = {4, 6, 8, 10};
    if (size < 16 || text == nullptr || text[0] == '\0')
    {
        return -1;
    }
    uint32_t written = 0;
    uint32_t hyphens = 0;
    const char* p = text;
    while (true)
    {
        if (*p == '-')
        {
            // A fifth hyphen, or one at any other byte count, rejects the text.
            if (hyphens > 3 || written != HYPHEN_AFTER[hyphens])
            {
                return -1;
            }
            hyphens++;
            p++;
        }
        else
        {
            uint8_t value = 0;
            // Checking p[1] first keeps a lone trailing digit from being parsed together with the
            // terminator.
            if (p[1] == '\0' || !parseToUnsigned(&value, p, 2, 16))
            {
                return -1;
            }
            out[written++] = value;
            p += 2;
        }
        if (*p == '\0')
        {
            // Success needs all four hyphens, but the count can be below 16 when the text stops
            // early: "aabbccdd-eeff-0011-2233-44" returns 11.
            return hyphens == 4 ? static_cast<int32_t>(written) : -1;
        }
        // Stopping at 16 keeps out from being written past its 16th byte when more text follows.
        if (written == 16)
        {
            return -1;
        }
    }
}
