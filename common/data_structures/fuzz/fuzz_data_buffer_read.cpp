#include "common/data_structures/zq_data_buffer.h"

#include <cstdlib>
#include <vector>

// Reads a message of length-prefixed fields the way a binary codec would:
// whatever the bytes say, every read stays inside the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> memory(data, data + size);
    DataBuffer buffer(memory.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(size));
    uint8_t kind = 0;
    while (buffer.readUint8(&kind)) {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        uint8_t* view = nullptr;
        uint8_t copy[64];
        bool ok = true;
        switch (kind & 7) {
        case 0: ok = buffer.readUint8(&u8); break;
        case 1: ok = buffer.readUint16(&u16); break;
        case 2: ok = buffer.readUint32(&u32); break;
        case 3: ok = buffer.readUint64(&u64); break;
        case 4:
            if ((ok = buffer.readUint16(&u16)) && (ok = buffer.readBytes(&view, u16))) {
                if (u16 > 0 && (view < memory.data() || view + u16 > memory.data() + size)) {
                    std::abort();
                }
            }
            break;
        case 5: ok = buffer.readData(copy, kind >> 3 < sizeof(copy) ? kind >> 3 : 0); break;
        case 6: ok = buffer.readUint32(&u32) && buffer.readSkip(u32); break;
        default: {
            // Re-encode into a small buffer: writes must stop at its end.
            uint8_t out[5];
            DataBuffer writer(out, sizeof(out), 0);
            writer.writeUint32(kind);
            writer.writeUint16(kind);
            if (writer.getUsed() > sizeof(out) || !writer.truncated()) {
                std::abort();
            }
            break;
        }
        }
        if (!ok) {
            break;
        }
    }
    return 0;
}
