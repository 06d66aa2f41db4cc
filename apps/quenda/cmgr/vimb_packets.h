#pragma once

// The two "vimb" RTCP application packets exchanged with the conference server:
// our 36-byte status packet and its 1032-byte configuration reply. Both are
// little-endian, whatever the host, unlike the RTCP around them.

#include "common/text_utils/zq_guid.h"

#include <cstddef>
#include <cstdint>

namespace Rtcp {

// RTCP APP name "vimb" as the RTCP layer passes it (first character highest).
constexpr uint32_t VIMB_NAME = (uint32_t('v') << 24) | (uint32_t('i') << 16) | (uint32_t('m') << 8) | uint32_t('b');
constexpr uint8_t VIMB_SUBTYPE = 0;
constexpr uint32_t VIMB_MAGIC = 0xABCDEF12;
constexpr uint32_t VIMB_END_MAGIC = 0x12345678;
constexpr size_t VIMB_CONFIGURATION_SIZE = 1032;
constexpr size_t VIMB_TEXT_FIELD_SIZE = 512;

// The status packet in host form; quenda_info_write gives its wire bytes.
struct QuendaInfo
{
    static constexpr size_t WIRE_SIZE = 36;

    uint32_t magic;
    ZqGuid instance;
    uint8_t requestingConfiguration;
    uint8_t recorderConfigured;
    uint8_t streamerConfigured;
    uint8_t padding;
    uint32_t recorderCallCount;
    uint32_t streamerCallCount;
    uint32_t endMagic;
};

// Magics set, everything else zero except the requesting flag.
void quenda_info_init(QuendaInfo* info, bool requesting);

// Copies the instance and, by program mode, the configured flag and call count:
// mode 0 (recorder) fills the recorder fields, modes 1 and 2 the streamer fields.
void quenda_info_fill(QuendaInfo* info, const ZqGuid* instance, int32_t mode, bool configured, uint32_t callCount);

void quenda_info_write(const QuendaInfo* info, uint8_t out[QuendaInfo::WIRE_SIZE]);

// One parsed configuration packet. Each text is what the field holds up to its
// first NUL, cut to 511 characters; empty when the field is absent.
struct VimbConfiguration
{
    char recordingPath[VIMB_TEXT_FIELD_SIZE];
    char streamUrl[VIMB_TEXT_FIELD_SIZE];
};

enum VimbParseResult
{
    VIMB_PARSE_IGNORED = 0,    // another APP name or another length: not ours
    VIMB_PARSE_CORRUPTED = 1,  // ours, but a magic is wrong
    VIMB_PARSE_OK = 2,
};

VimbParseResult vimb_configuration_parse(uint32_t name, const uint8_t* data, size_t length, VimbConfiguration* out);

// Writes a configuration packet (the conference server's side; used by tests and tools).
void vimb_configuration_write(const char* recordingPath, const char* streamUrl, uint8_t out[VIMB_CONFIGURATION_SIZE]);

}  // namespace Rtcp
