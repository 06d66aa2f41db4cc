#pragma once

// The words of the SDP dialect shared by the parser and the writer: media
// names, setup and connection roles, header-extension URIs.

#include "common/session_description/media_description.h"

#include <cstddef>
#include <cstdint>

// Media name of an m= line; null for MEDIA_DESCRIPTION_TYPE_NONE or out of range.
const char* sdp_media_type_name(uint32_t mediaType);
// 0 when the whole name is not known.
MediaDescription::MEDIA_DESCRIPTION_TYPE sdp_media_type_from_name(const char* name, size_t length);

// "active", "passive", "actpass", "holdconn" (exact); SETUP_NONE otherwise.
MediaDescription::SETUP parseSetupValue(const char* value, size_t length);
const char* sdp_setup_name(uint32_t setup);  // null for none

// The URI of a header-extension type; null for type 0 or out of range.
const char* sdp_header_extension_uri(uint32_t type);
// HEADER_EXTENSION_TYPE_NONE when the whole URI matches none.
MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE sdp_header_extension_type(const char* uri,
                                                                                        size_t length);

// Fingerprint hash names: 1 "sha-1", 2 "sha-256", 3 "md5".
const char* sdp_fingerprint_hash_name(uint32_t hash);
// Fingerprint bytes of a hash: 20, 32, 16; 0 for any other value.
uint32_t sdp_fingerprint_hash_length(uint32_t hash);

// Counted text starts with a terminated prefix.
inline bool sdp_starts_with(const char* text, size_t length, const char* prefix, size_t prefixLength)
{
    if (length < prefixLength)
        return false;
    for (size_t i = 0; i < prefixLength; ++i)
        if (text[i] != prefix[i])
            return false;
    return true;
}

// Counted text equals a literal exactly.
inline bool sdp_equals(const char* text, size_t length, const char* literal, size_t literalLength)
{
    return length == literalLength && sdp_starts_with(text, length, literal, literalLength);
}

#define SDP_LITERAL(text) (text), (sizeof(text) - 1)
