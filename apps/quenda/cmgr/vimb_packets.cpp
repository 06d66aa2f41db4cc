/*
 * Turns the status packet into its 36-byte wire form and reads and writes the 1032-byte
 * configuration packet. The configuration packet has a magic at offset 0, two 512-byte text fields
 * at 4 and 516, and an end magic at 1028. Every 32-bit value goes through putLe32 or getLe32, so
 * the byte order does not depend on the host.
 */
#include "apps/quenda/cmgr/vimb_packets.h"

#include "common/text_utils/zq_string_utils.h"

#include <cstring>

namespace Rtcp {

namespace {

void putLe32(uint8_t* p, uint32_t v)
{
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t getLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A field need not be terminated inside its 512 bytes; never read past it.
void copyField(char* out, const uint8_t* field)
{
    const char* text = reinterpret_cast<const char*>(field);
    uint32_t length = uint32_t(strnlen(text, VIMB_TEXT_FIELD_SIZE));
    zq_string_copy(out, VIMB_TEXT_FIELD_SIZE, text, length);
}

void writeField(uint8_t* field, const char* text)
{
    memset(field, 0, VIMB_TEXT_FIELD_SIZE);
    if (text != nullptr)
    {
        // Capped at 511, so the zeroed field always keeps at least one trailing NUL.
        size_t length = strnlen(text, VIMB_TEXT_FIELD_SIZE - 1);
        memcpy(field, text, length);
    }
}

}  // namespace

void quenda_info_init(QuendaInfo* info, bool requesting)
{
    // Zeroing clears the padding byte and both modes' counters, so quenda_info_fill only has to
    // set the fields of one mode.
    memset(info, 0, sizeof(*info));
    info->magic = VIMB_MAGIC;
    info->endMagic = VIMB_END_MAGIC;
    info->requestingConfiguration = requesting ? 1 : 0;
}

void quenda_info_fill(QuendaInfo* info, const ZqGuid* instance, int32_t mode, bool configured, uint32_t callCount)
{
    info->instance = *instance;
    if (mode == 0)
    {
        info->recorderConfigured = configured ? 1 : 0;
        info->recorderCallCount = callCount;
    }
    else
    {
        info->streamerConfigured = configured ? 1 : 0;
        info->streamerCallCount = callCount;
    }
}

void quenda_info_write(const QuendaInfo* info, uint8_t out[QuendaInfo::WIRE_SIZE])
{
    putLe32(out, info->magic);
    memcpy(out + 4, info->instance.bytes, 16);
    out[20] = info->requestingConfiguration;
    out[21] = info->recorderConfigured;
    out[22] = info->streamerConfigured;
    out[23] = info->padding;
    putLe32(out + 24, info->recorderCallCount);
    putLe32(out + 28, info->streamerCallCount);
    putLe32(out + 32, info->endMagic);
}

VimbParseResult vimb_configuration_parse(uint32_t name, const uint8_t* data, size_t length, VimbConfiguration* out)
{
    // The length is checked before any magic is read, so a short buffer is never read past its end
    // and counts as IGNORED, not CORRUPTED.
    if (name != VIMB_NAME || length != VIMB_CONFIGURATION_SIZE || data == nullptr)
        return VIMB_PARSE_IGNORED;
    if (getLe32(data) != VIMB_MAGIC || getLe32(data + 1028) != VIMB_END_MAGIC)
        return VIMB_PARSE_CORRUPTED;
    copyField(out->recordingPath, data + 4);
    copyField(out->streamUrl, data + 4 + VIMB_TEXT_FIELD_SIZE);
    return VIMB_PARSE_OK;
}

void vimb_configuration_write(const char* recordingPath, const char* streamUrl, uint8_t out[VIMB_CONFIGURATION_SIZE])
{
    putLe32(out, VIMB_MAGIC);
    writeField(out + 4, recordingPath);
    writeField(out + 4 + VIMB_TEXT_FIELD_SIZE, streamUrl);
    putLe32(out + 1028, VIMB_END_MAGIC);
}

}  // namespace Rtcp
