// The report records' writers. The null library fills no record, so every
// text is empty and every JSON value is left as it was.
#include "media/tuln/tuln_records.h"

#include <nlohmann/json.hpp>

namespace {

// Writes only a terminator at index 0, and only when there is a buffer with room, then returns 0
// either way; over "abc" with size 4 the buffer becomes "\0bc".
int32_t empty_text(char* buffer, uint64_t size)
{
    if (buffer != nullptr && size != 0)
        buffer[0] = '\0';
    return 0;
}

} // namespace

// Every to_string below defers to empty_text, and every to_json leaves its argument as it was, so
// a value filled earlier keeps its keys.
int32_t TulnDecoderReport::RtxReport::to_string(char* buffer, uint64_t size) const { return empty_text(buffer, size); }
void TulnDecoderReport::RtxReport::to_json(nlohmann::json&) const {}
int32_t TulnDecoderReport::to_string(char* buffer, uint64_t size) const { return empty_text(buffer, size); }
void TulnDecoderReport::to_json(nlohmann::json&) const {}
int32_t TulnDecoderSrtpStreamReport::to_string(char* buffer, uint64_t size) const { return empty_text(buffer, size); }
void TulnDecoderSrtpStreamReport::to_json(nlohmann::json&) const {}
int32_t TulnDecoderSrtpReport::to_string(char* buffer, uint64_t size) const { return empty_text(buffer, size); }
void TulnDecoderSrtpReport::to_json(nlohmann::json&) const {}
int32_t TulnDecoderLostPacketsReport::to_string(char* buffer, uint64_t size) const { return empty_text(buffer, size); }
void TulnDecoderLostPacketsReport::to_json(nlohmann::json&) const {}
int32_t TulnEncoderReport::to_string(char* buffer, uint64_t size) const { return empty_text(buffer, size); }
void TulnEncoderReport::to_json(nlohmann::json&) const {}
