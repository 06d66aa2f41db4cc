#include "common/dns_resolver/dns_record_parser.h"

#include <cstring>

#include "common/text_utils/zq_string_utils.h"

namespace Dns {

bool parseSrvRecord(const uint8_t* data, size_t length, uint16_t* priority, uint16_t* weight, uint16_t* port,
                    char* target)
{
    if (data == nullptr || length < 7)
        return false;
    *priority = uint16_t((data[0] << 8) | data[1]);
    *weight = uint16_t((data[2] << 8) | data[3]);
    *port = uint16_t((data[4] << 8) | data[5]);

    size_t out = 0;
    size_t offset = 6;
    for (;;) {
        if (offset >= length)
            return false;
        uint8_t label = data[offset++];
        if (label == 0)
            break;
        // Pointers (and the reserved label types) have a top bit set.
        if (label > 63 || label > length - offset)
            return false;
        // A separator before every label but the first, and room for the terminator.
        if (out + (out != 0 ? 1 : 0) + label >= kDnsNameSize)
            return false;
        if (out != 0)
            target[out++] = '.';
        for (uint8_t i = 0; i < label; ++i) {
            char c = char(data[offset + i]);
            // These would change the name when it is handed back as text.
            if (c == '.' || c == '\\' || c == '\0')
                return false;
            target[out++] = c;
        }
        offset += label;
    }
    target[out] = '\0';
    return true;
}

bool txtRecordValue(const uint8_t* data, size_t length, const char* key, std::string* value)
{
    if (data == nullptr || key == nullptr)
        return false;
    // Long texts are split into several character-strings; their meaning is the joined text.
    std::string text;
    size_t offset = 0;
    while (offset < length) {
        size_t piece = data[offset++];
        if (piece > length - offset)
            return false;
        text.append(reinterpret_cast<const char*>(data + offset), piece);
        offset += piece;
    }
    size_t key_length = strlen(key);
    if (text.size() < key_length + 1 || text[key_length] != '=')
        return false;
    if (zq_string_compare_case_insensitive(text.data(), uint32_t(key_length), key, uint32_t(key_length)) != 0)
        return false;
    value->assign(text, key_length + 1, std::string::npos);
    return true;
}

}  // namespace Dns
