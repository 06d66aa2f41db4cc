/*
 * Fills an RtmpAmf from one AMF0 command by handling the parser's events. At top level, each
 * string becomes the name (so the last one wins), and numbers fill the transaction id and then the
 * second number. Inside containers, only a string value after a "code" or "description" key is
 * kept. Other keys clear the target, so their values are dropped.
 */
#include "apps/quenda/protocols/rtmp/rtmp_amf.h"

#include <strings.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Quenda::Cmgr {

namespace {

bool keyIs(const uint8_t* key, uint32_t length, const char* name)
{
    // The key is unterminated, so the lengths must match before the case-insensitive compare.
    return strlen(name) == length && strncasecmp(reinterpret_cast<const char*>(key), name, length) == 0;
}

// Truncation towards zero, kept inside the 32-bit range (NaN reads as 0).
int32_t toInt32(double value)
{
    // For example, 3e10 gives INT32_MAX, -7.9 gives -7, and NaN gives 0.
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

}  // namespace

bool RtmpAmf::parse(const uint8_t* data, uint32_t length)
{
    return Quenda::Protocols::Amf::MessageParser::parse(this, data, length, false);
}

void RtmpAmf::amf_handle_valueKey(const uint8_t* key, uint32_t length)
{
    m_property_string_expected = true;
    if (keyIs(key, length, "code")) {
        m_value_target = &m_code;
    } else if (keyIs(key, length, "description")) {
        m_value_target = &m_description;
    } else {
        m_value_target = nullptr;
        m_property_string_expected = false;
    }
}

void RtmpAmf::amf_handle_string(const uint8_t* data, uint32_t length)
{
    std::string text(reinterpret_cast<const char*>(data), length);
    if (m_property_string_expected && m_value_target) {
        if (m_value_target == &m_code)
            m_has_code = true;
        *m_value_target = std::move(text);
    } else if (m_depth <= 0 && !m_property_string_expected) {
        m_name = std::move(text);
    }
    // Any string ends the pending key, so only the value directly after the key is stored.
    m_property_string_expected = false;
    m_value_target = nullptr;
}

void RtmpAmf::amf_handle_double(double value)
{
    if (m_depth > 0)
        return;
    // While the transaction id is still 0, a top-level number goes there. A number that converts
    // to 0 leaves it at 0, so the next number fills it instead of the second number.
    if (m_transaction_id == 0)
        m_transaction_id = toInt32(value);
    else
        m_second_number = toInt32(value);
}

}  // namespace Quenda::Cmgr
