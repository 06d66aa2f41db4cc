/*
 * Merges decoder usage records and converts feature bit masks to and from a text form. Combining
 * keeps a validity flag only when both records have it, takes the larger width, height, bit rate,
 * byte value and layer values, and sums the totals in 16 bits. The resolution from the second
 * record wins when it is a valid 1:1 value. The writer and the reader both walk kFeatureFlags, so
 * each name and its trailing space is followed by one state letter: B for both, L for local only,
 * R for remote only, and - for neither.
 */
#include <cctype>
#include <cstring>

#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

struct feature_flag_row
{
    // Mask of one feature, tested against both the local and the remote mask.
    uint32_t bit;
    // The trailing space separates the name from its state letter, and the reader looks for the
    // letter right after it.
    const char* name;
};

// Walked in this order, which is not the order of the bits.
const feature_flag_row kFeatureFlags[] = {
    {MEDIA_CONTROL_FEATURE_SPR, "SPR "},   {MEDIA_CONTROL_FEATURE_HLLO, "HLLO "}, {MEDIA_CONTROL_FEATURE_RPS, "RPS "},
    {MEDIA_CONTROL_FEATURE_RPR, "RPR "},   {MEDIA_CONTROL_FEATURE_CABC, "CABC "}, {MEDIA_CONTROL_FEATURE_DSCF, "DSCF "},
    {MEDIA_CONTROL_FEATURE_FEC, "FEC "},   {MEDIA_CONTROL_FEATURE_FRAG, "FRAG "}, {MEDIA_CONTROL_FEATURE_RETR, "RETR "},
    {MEDIA_CONTROL_FEATURE_LAYI, "LAYI "}, {MEDIA_CONTROL_FEATURE_USGE, "USGE "}, {MEDIA_CONTROL_FEATURE_PART, "PART "},
    {MEDIA_CONTROL_FEATURE_PANE, "PANE "}, {MEDIA_CONTROL_FEATURE_PDAT, "PDAT "},
};

template <typename T>
void take_larger(T* into, T from)
{
    if (from > *into)
        *into = from;
}

} // namespace

void zq_media_control_combine_decoder_usage_info(zq_media_control_decoder_usage_info_v3* into,
                                                 const zq_media_control_decoder_usage_info_v3* from)
{
    if (into == nullptr || from == nullptr)
        return;
    into->size_valid = into->size_valid && from->size_valid;
    into->bit_rate_valid = into->bit_rate_valid && from->bit_rate_valid;
    into->total_valid = into->total_valid && from->total_valid;
    take_larger(&into->width, from->width);
    take_larger(&into->height, from->height);
    take_larger(&into->bit_rate, from->bit_rate);
    // A valid 1:1 resolution from `from` overrides whatever `into` holds; otherwise `into` keeps
    // its own valid value, or copies from's fields even when those are marked invalid.
    if (from->resolution_valid && from->resolution_1 == 1 && from->resolution_2 == 1) {
        into->resolution_valid = 1;
        into->resolution_1 = 1;
        into->resolution_2 = 1;
    } else if (!into->resolution_valid) {
        into->resolution_valid = from->resolution_valid;
        into->resolution_1 = from->resolution_1;
        into->resolution_2 = from->resolution_2;
    }
    // The sum wraps at 16 bits, for example 65000 + 1000 gives 464.
    into->total = uint16_t(into->total + from->total);
    take_larger(&into->value_u8, from->value_u8);
    for (int i = 0; i < 4; i++)
        take_larger(&into->layer[i], from->layer[i]);
}

uint32_t media_control_feature_flags_string_append(char* text, uint32_t size, uint32_t local, uint32_t remote)
{
    uint32_t n = 0;
    // Each row adds one entry, for example local SPR and remote SPR|HLLO start "SPR B,HLLO R,RPS
    // -,".
    for (const feature_flag_row& row : kFeatureFlags) {
        const bool l = (local & row.bit) != 0;
        const bool r = (remote & row.bit) != 0;
        const char* state = l && r ? "B" : l ? "L" : r ? "R" : "-";
        n += zq_text_append(text + n, size - n, "%s%s,", row.name, state);
    }
    return n;
}

void media_control_feature_flags_extract(const char* text, uint32_t* local_out, uint32_t* remote_out)
{
    // Both outputs are cleared first, so a null text leaves them zero.
    if (local_out != nullptr)
        *local_out = 0;
    if (remote_out != nullptr)
        *remote_out = 0;
    if (text == nullptr)
        return;
    for (const feature_flag_row& row : kFeatureFlags) {
        // Only the first occurrence of each name is examined; if it is rejected below, later
        // occurrences are not tried.
        const char* found = strstr(text, row.name);
        if (found == nullptr)
            continue;
        // A match must start the text or follow a comma or whitespace, so a name embedded at the
        // end of another token is skipped.
        if (found != text && found[-1] != ',' && !isspace(static_cast<unsigned char>(found[-1])))
            continue;
        // The letter sits right after the name's space; '-', a terminator or any other character
        // sets neither bit.
        const char state = found[strlen(row.name)];
        if ((state == 'L' || state == 'B') && local_out != nullptr)
            *local_out |= row.bit;
        if ((state == 'R' || state == 'B') && remote_out != nullptr)
            *remote_out |= row.bit;
    }
}
