// The Lync profile-specific extension elements of SR and RR, read from
// received reports and written into our own.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"

#include "protocols/rtcp/rtcp_bytes.h"

#include <cstring>

using Rtcp::get16;
using Rtcp::get32;
using Rtcp::put16;
using Rtcp::put32;

bool RtcpSessionWrapperLyncExtensionData::equalTo(const RtcpSessionWrapperLyncExtensionData& other) const
{
    if (element1Present != other.element1Present || element4Present != other.element4Present ||
        element5Present != other.element5Present || element12Present != other.element12Present ||
        paddingPresent != other.paddingPresent)
        return false;
    if (element1Present && (element1First != other.element1First || element1Second != other.element1Second))
        return false;
    if (element4Present && element4Value != other.element4Value)
        return false;
    if (element5Present && (element5First != other.element5First || element5Second != other.element5Second))
        return false;
    if (element12Present && std::memcmp(element12Values, other.element12Values, sizeof(element12Values)) != 0)
        return false;
    if (paddingPresent && paddingLength != other.paddingLength)
        return false;
    return true;
}

void RtcpSessionWrapperLyncExtensionData::merge(const RtcpSessionWrapperLyncExtensionData& other)
{
    if (other.element1Present)
    {
        element1Present = true;
        element1First = other.element1First;
        element1Second = other.element1Second;
    }
    if (other.element4Present)
    {
        element4Present = true;
        element4Value = other.element4Value;
    }
    if (other.element5Present)
    {
        element5Present = true;
        element5First = other.element5First;
        element5Second = other.element5Second;
    }
    if (other.element12Present)
    {
        element12Present = true;
        std::memcpy(element12Values, other.element12Values, sizeof(element12Values));
    }
    if (other.paddingPresent)
    {
        paddingPresent = true;
        paddingLength = other.paddingLength;
    }
}

// Each element is a 16-bit type and a 16-bit byte length that counts its own 4-byte header, and
// the loop steps by that length. Fields are only ever set, never cleared, so repeated calls
// accumulate: an element missing from a later buffer keeps its earlier value. The result is true
// whatever the input.
bool RtcpSessionWrapperLyncExtensionData::readFromBuffer(const uint8_t* data, size_t length)
{
    size_t offset = 0;
    // Because each step adds at most length - offset, offset never passes length, so the
    // subtraction cannot wrap.
    while (length - offset >= 4)
    {
        const uint8_t* p = data + offset;
        const uint16_t type = get16(p);
        const uint16_t elementLength = get16(p + 2);
        // A zero length would never advance offset, and one past the end would read beyond the
        // buffer, so either ends parsing and keeps what was read so far.
        if (elementLength == 0 || elementLength > length - offset)
            break;
        switch (type)
        {
        case 1:
            // Elements shorter than the size their fields need are skipped by their length and
            // leave the stored values as they were.
            if (elementLength >= 12)
            {
                element1Present = true;
                element1Second = get32(p + 8);
            }
            break;
        case 4:
            if (elementLength >= 8)
            {
                element4Present = true;
                element4Value = get16(p + 6);
            }
            break;
        case 5:
            if (elementLength >= 12)
            {
                element5Present = true;
                element5First = get16(p + 8);
                element5Second = get16(p + 10);
            }
            break;
        case 6:
            if (elementLength >= 12)
            {
                paddingPresent = true;
                // Received padding is counted only up to what one extension can carry.
                const uint32_t total = uint32_t(paddingLength) + elementLength;
                paddingLength = uint16_t(total > MAX_PADDING_LENGTH ? MAX_PADDING_LENGTH : total);
            }
            break;
        case 12:
            // The three words at 4, 8 and 12 reach byte 16, yet 20 bytes are required, matching
            // the 20-byte element written back.
            if (elementLength >= 20)
            {
                element12Present = true;
                element12Values[0] = get32(p + 4);
                element12Values[1] = get32(p + 8);
                element12Values[2] = get32(p + 12);
            }
            break;
        default:
            break;
        }
        offset += elementLength;
    }
    return true;
}

// Elements are written in the order 1, 5, 6, 12. Each is written whole or left out when the
// remaining capacity is too small, so the result never exceeds capacity and, since every size is a
// multiple of 4, stays word-aligned.
size_t RtcpSessionWrapperLyncExtensionData::writeToBuffer(uint8_t* buffer, size_t capacity) const
{
    size_t used = 0;
    // used only grows after a successful room check, so capacity - used cannot wrap.
    auto room = [&](size_t n) { return capacity - used >= n; };
    if (element1Present && room(12))
    {
        uint8_t* p = buffer + used;
        put16(p, 1);
        put16(p + 2, 12);
        put32(p + 4, element1First);
        put32(p + 8, element1Second);
        used += 12;
    }
    if (element5Present && room(20))
    {
        uint8_t* p = buffer + used;
        // Only bytes 8 to 11 carry values; zeroing first makes the other bytes zero.
        std::memset(p, 0, 20);
        put16(p, 5);
        put16(p + 2, 20);
        put16(p + 8, element5First);
        put16(p + 10, element5Second);
        used += 20;
    }
    if (paddingPresent)
    {
        // Whole words keep the report word-aligned.
        const size_t padding = (size_t(paddingLength) + 3) & ~size_t(3);
        if (room(4 + padding))
        {
            uint8_t* p = buffer + used;
            std::memset(p, 0, 4 + padding);
            put16(p, 6);
            put16(p + 2, uint32_t(4 + padding));
            used += 4 + padding;
        }
    }
    if (element12Present && room(20))
    {
        uint8_t* p = buffer + used;
        put16(p, 12);
        put16(p + 2, 20);
        put32(p + 4, element12Values[0]);
        put32(p + 8, element12Values[1]);
        put32(p + 12, element12Values[2]);
        // The last word of the 20-byte element is written as zero.
        put32(p + 16, 0);
        used += 20;
    }
    return used;
}
