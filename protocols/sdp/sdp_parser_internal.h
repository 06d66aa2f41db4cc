#pragma once

// Helpers shared by the parser's files.

#include <cstddef>
#include <cstdint>

#include "common/text_utils/zq_string_utils.h"

enum SDP_FINGERPRINT_RESULT
{
    SDP_FINGERPRINT_OK,
    SDP_FINGERPRINT_IGNORED,  // unknown hash name: the line is accepted and changes nothing
    SDP_FINGERPRINT_REFUSED,  // a bad byte or more than 32 bytes
};

// Reads "hash SP* xx:xx:..." into the hash number and up to 32 bytes (the rest cleared).
SDP_FINGERPRINT_RESULT sdp_parse_fingerprint(const char* value, size_t length, uint32_t* hash, uint8_t* bytes);

// Index of the first occurrence of a character at or after `from`, or `length`.
inline size_t sdp_find(const char* text, size_t length, char c, size_t from = 0)
{
    for (size_t i = from; i < length; ++i)
        if (text[i] == c)
            return i;
    return length;
}

// Messages carry at most this many characters of an outside value.
inline int sdp_shown(size_t length)
{
    return static_cast<int>(length > 200 ? 200 : length);
}

// When the counted text starts with the prefix, moves past it and returns true.
inline bool sdp_take_prefix(const char*& text, size_t& length, const char* prefix, size_t prefixLength)
{
    if (length < prefixLength)
        return false;
    for (size_t i = 0; i < prefixLength; ++i)
        if (text[i] != prefix[i])
            return false;
    text += prefixLength;
    length -= prefixLength;
    return true;
}

#define SDP_TAKE(value, length, prefix) sdp_take_prefix(value, length, prefix, sizeof(prefix) - 1)

// Copies a counted value into a fixed text field, cut to fit.
inline void sdp_copy_text(char* field, size_t size, const char* value, size_t length)
{
    zq_string_copy(field, static_cast<uint32_t>(size), value, static_cast<uint32_t>(length));
}
