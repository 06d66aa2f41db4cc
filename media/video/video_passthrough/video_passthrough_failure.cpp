// Names of the reasons why a source cannot be passed through, in the order
// reports list them.
#include <cstdio>

#include "media/video/video_passthrough/video_passthrough.h"

namespace {

// Pairs one failure bit with the text written for it.
struct failure_name
{
    uint32_t bit;
    const char* name;
};

// Entries run in report order, not bit order (0x8000 comes second), and each name carries its own
// trailing comma, so the output reads as a comma-separated list.
constexpr failure_name kNames[] = {
    {0x1, "Disabled,"},      {0x8000, "NoLarge,"},   {0x10000, "NotShareD,"}, {0x20000, "Not1Pane,"},
    {0x2, "Caps,"},          {0x4, "Ifr,"},          {0x8, "Pbuild,"},        {0x10, "Tlayer,"},
    {0x20, "H264UC,"},       {0x40, "NoID,"},        {0x80, "Bitrate,"},      {0x2000000, "BBuf,"},
    {0x100, "MBPS,"},        {0x200, "FS,"},         {0x4000000, "FRATE,"},   {0x400, "PSize,"},
    {0x800, "Cabac,"},       {0x1000, "NEx,"},       {0x4000, "TCode,"},      {0x40000, "Decor,"},
    {0x2000, "Thint,"},      {0x80000, "CQsrc,"},    {0x100000, "CQpp,"},     {0x200000, "CQsalpha,"},
    {0x400000, "TXloss,"},   {0x800000, "RXloss,"},  {0x1000000, "RXFF,"},    {0x8000000, "Frag,"},
    {0x10000000, "Prof,"},   {0x20000000, "IFrLim,"},
};

} // namespace

// Bits with no entry here, 0x40000000 and 0x80000000, write nothing.
uint32_t video_passthrough_write_failure_flags(uint32_t flags, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    uint32_t length = 0;
    for (const failure_name& f : kNames) {
        if ((flags & f.bit) == 0)
            continue;
        const int n = snprintf(buffer + length, size - length, "%s", f.name);
        // snprintf returns the length it wanted, so a value at or above the room left means a cut
        // name: with size 8 and flag 0x1, the nine characters of "Disabled," leave "Disable" and 7
        // is returned.
        if (n < 0 || uint32_t(n) >= size - length) {
            length = size - 1;
            break;
        }
        length += uint32_t(n);
    }
    return length;
}
