/*
 * Converts between enum values and the words of the SDP dialect using index-aligned tables whose
 * slot 0 stands for the none value. Name lookups index the table directly and return null for 0 or
 * an out-of-range value. Value lookups scan from slot 1 with an exact whole-length match and fall
 * back to the none value. Fingerprint hash names and byte lengths are kept in two parallel tables.
 */
#include "protocols/sdp/sdp_text_tables.h"

#include <cstring>

namespace
{
// The position of each name is its MEDIA_DESCRIPTION_TYPE value, so the order must follow that
// enum.
const char* const kMediaNames[] = {
    nullptr, "audio", "video", "slides", "text", "application", "message", "applicationsharing", "x-ms-message",
};

const char* const kSetupNames[] = {nullptr, "active", "passive", "actpass", "holdconn"};

// The one table of header-extension URIs. Types 4 to 6 are this project's
// own extensions, under a host name no one else can own.
const char* const kHeaderExtensionUris[] = {
    nullptr,
    "urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "X-multiplexId",
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    "http://rtp-hdrext.zq.invalid/virtualid",
    "http://rtp-hdrext.zq.invalid/framemarking",
    "http://rtp-hdrext.zq.invalid/timestamp#100us",
};

// kHashNames and kHashLengths are parallel and indexed by hash number, e.g. 2 gives "sha-256" and
// 32 bytes; the two functions below bound the index by a literal 4, so a new hash needs that bound
// raised as well.
const char* const kHashNames[] = {nullptr, "sha-1", "sha-256", "md5"};
const uint32_t kHashLengths[] = {0, 20, 32, 16};

// The name must be non-null; the lookup loops start at slot 1, so the null in slot 0 never reaches
// here. Empty text never matches, and a match needs the full length, so "sha" does not match
// "sha-1".
bool equalsTerminated(const char* text, size_t length, const char* name)
{
    // Cheap first-character test before the length of the name is taken.
    if (length == 0 || text[0] != name[0])
        return false;
    size_t nameLength = std::strlen(name);
    return length == nameLength && std::memcmp(text, name, length) == 0;
}
}  // namespace

const char* sdp_media_type_name(uint32_t mediaType)
{
    return mediaType < sizeof(kMediaNames) / sizeof(kMediaNames[0]) ? kMediaNames[mediaType] : nullptr;
}

MediaDescription::MEDIA_DESCRIPTION_TYPE sdp_media_type_from_name(const char* name, size_t length)
{
    for (uint32_t i = 1; i < sizeof(kMediaNames) / sizeof(kMediaNames[0]); ++i)
        if (equalsTerminated(name, length, kMediaNames[i]))
            return static_cast<MediaDescription::MEDIA_DESCRIPTION_TYPE>(i);
    return MediaDescription::MEDIA_DESCRIPTION_TYPE_NONE;
}

MediaDescription::SETUP parseSetupValue(const char* value, size_t length)
{
    for (uint32_t i = 1; i < sizeof(kSetupNames) / sizeof(kSetupNames[0]); ++i)
        if (equalsTerminated(value, length, kSetupNames[i]))
            return static_cast<MediaDescription::SETUP>(i);
    return MediaDescription::SETUP_NONE;
}

const char* sdp_setup_name(uint32_t setup)
{
    return setup < sizeof(kSetupNames) / sizeof(kSetupNames[0]) ? kSetupNames[setup] : nullptr;
}

const char* sdp_header_extension_uri(uint32_t type)
{
    return type < sizeof(kHeaderExtensionUris) / sizeof(kHeaderExtensionUris[0]) ? kHeaderExtensionUris[type]
                                                                                  : nullptr;
}

MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE sdp_header_extension_type(const char* uri,
                                                                                        size_t length)
{
    for (uint32_t i = 1; i < sizeof(kHeaderExtensionUris) / sizeof(kHeaderExtensionUris[0]); ++i)
        if (equalsTerminated(uri, length, kHeaderExtensionUris[i]))
            return static_cast<MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE>(i);
    return MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_NONE;
}

const char* sdp_fingerprint_hash_name(uint32_t hash)
{
    // The 4 is the entry count of kHashNames and kHashLengths.
    return hash < 4 ? kHashNames[hash] : nullptr;
}

uint32_t sdp_fingerprint_hash_length(uint32_t hash)
{
    return hash < 4 ? kHashLengths[hash] : 0;
}
