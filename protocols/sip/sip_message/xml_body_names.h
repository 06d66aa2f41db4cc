#pragma once
// Whole, case-sensitive comparison of a counted XML name or value.

#include "common/xml/xml_parser.h"

#include <cstddef>
#include <cstring>

namespace Sip
{

template <size_t N>
inline bool xmlNameIs(const char* name, size_t length, const char (&literal)[N])
{
    return length == N - 1 && memcmp(name, literal, N - 1) == 0;
}

// The attribute of that local name, or null.
template <size_t N>
inline const Xml::XmlParserClient::ElementAttribute* xmlFindAttribute(
    const Xml::XmlParserClient::ElementAttribute* attributes, uint32_t count, const char (&literal)[N])
{
    for (uint32_t i = 0; i < count; ++i)
        if (xmlNameIs(attributes[i].name, attributes[i].name_length, literal))
            return &attributes[i];
    return nullptr;
}

} // namespace Sip
