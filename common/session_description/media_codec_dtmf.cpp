/*
 * Reads and writes the telephone-event list as a 16-bit mask in which bit n stands for event n.
 * initCodec allows all 16 events. A parameter clears the mask and sets only the events it lists.
 * getParameters turns the mask back into a short comma list, collapsing consecutive events into
 * ranges.
 */
#include "common/session_description/media_codec_families.h"

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>

namespace
{
// An empty number reads as 0, as every decimal value does.
bool parseEventNumber(uint32_t* out, const char* text, size_t length)
{
    return parseToUnsigned(out, text, length, 10);
}

// One item of the event list: "a-b" or "n".
bool addEventItem(uint16_t* mask, const char* item, size_t length)
{
    // A hyphen makes the item a range, and the two sides are parsed separately; for example, 0-15
    // sets bits 0 through 15.
    const char* hyphen = static_cast<const char*>(std::memchr(item, '-', length));
    if (hyphen != nullptr)
    {
        uint32_t first = 0;
        uint32_t last = 0;
        size_t firstLength = static_cast<size_t>(hyphen - item);
        if (!parseEventNumber(&first, item, firstLength) ||
            !parseEventNumber(&last, hyphen + 1, length - firstLength - 1) || first > 255 || last > 255)
            return false;
        // Range ends up to 255 are accepted, but only events 0 to 15 fit the mask, so 10-20 sets
        // bits 10 to 15. A range whose first value is above its last sets nothing.
        for (uint32_t event = first; event <= last && event <= 15; ++event)
            *mask = static_cast<uint16_t>(*mask | (1u << event));
        return true;
    }
    uint32_t event = 0;
    // A single event of 16 is accepted but not kept, because the mask has no bit for it.
    if (!parseEventNumber(&event, item, length) || event > 16)
        return false;
    if (event <= 15)
        *mask = static_cast<uint16_t>(*mask | (1u << event));
    return true;
}
}  // namespace

void MediaCodecDtmf::initCodec(MediaCodec* codec)
{
    // All bits are set, allowing events 0 to 15 until a list is read.
    codec->dtmf.eventMask = 0xFFFF;
    codec->dtmf.hasEvents = true;
}

// Whatever its name, the parameter is the event list.
bool MediaCodecDtmf::handleParameter(MediaCodec* codec, const char*, size_t, const char* value, size_t valueLength)
{
    codec->dtmf.hasEvents = true;
    // The list replaces the default instead of adding to it. With no value the mask stays empty
    // while hasEvents stays true.
    codec->dtmf.eventMask = 0;
    if (value == nullptr)
        return true;
    size_t start = 0;
    // The <= lets the item after the last comma be handled. After that, start moves past
    // valueLength and the loop ends.
    while (start <= valueLength)
    {
        const char* comma =
            static_cast<const char*>(std::memchr(value + start, ',', valueLength - start));
        size_t end = comma != nullptr ? static_cast<size_t>(comma - value) : valueLength;
        // Runs of commas give empty items, which are skipped.
        if (end > start && !addEventItem(&codec->dtmf.eventMask, value + start, end - start))
            return false;
        start = end + 1;
    }
    return true;
}

void MediaCodecDtmf::getParameters(MediaCodec::ParameterWriter* writer, const MediaCodec* codec)
{
    if (!codec->dtmf.hasEvents)
        return;
    // Longest text: "0,2,4,6,8,10,12,14" style lists stay well below this.
    char text[64];
    uint32_t length = 0;
    uint16_t mask = codec->dtmf.eventMask;
    uint32_t event = 0;
    while (event < 16)
    {
        if ((mask & (1u << event)) == 0)
        {
            ++event;
            continue;
        }
        // The range is stretched over consecutive set bits, so bits 0 to 11 print as 0-11 and bits
        // 0 and 2 print as 0,2.
        uint32_t last = event;
        while (last + 1 < 16 && (mask & (1u << (last + 1))) != 0)
            ++last;
        const char* separator = length == 0 ? "" : ",";
        if (last == event)
            length += zq_sprintf(text + length, sizeof(text) - length, "%s%u", separator, event);
        else
            length += zq_sprintf(text + length, sizeof(text) - length, "%s%u-%u", separator, event, last);
        event = last + 1;
    }
    // The list is written as one value with no name, and an empty mask gives empty text.
    writer->writeParameter(text, length);
}
