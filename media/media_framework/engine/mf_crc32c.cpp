#include "media/media_framework/engine/mf_crc32c.h"

#include "media/media_common/misc/zq_cpu_info.h"

namespace {

struct crc_table
{
    uint32_t entries[256];
    crc_table()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};

const crc_table g_table;

// Read each time: one relaxed load, no guarded static for the hot lookups to
// synchronise on. Both paths give the same hash, so a caps change is harmless.
bool has_sse42()
{
    return (zq_cpu_get_caps() & ZQ_CPU_CAP_SSE42) != 0;
}

} // namespace

uint32_t mf_crc32c_u64_table(uint64_t value)
{
    uint32_t crc = 0;
    for (int i = 0; i < 8; ++i) {
        crc = g_table.entries[(crc ^ uint32_t(value & 0xff)) & 0xff] ^ (crc >> 8);
        value >>= 8;
    }
    return crc;
}

uint32_t mf_crc32c_u64(uint64_t value)
{
    return has_sse42() ? mf_crc32c_u64_sse42(value) : mf_crc32c_u64_table(value);
}
