// Serialised layouts from outside bytes, in a buffer of exactly the input's
// length plus the bit reader's padding; what is accepted is written again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "media/media_common/bitstream/bitstream.h"
#include "media/video/layout/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    uint8_t* buffer = new uint8_t[size + BS_RD_PADDING];
    memcpy(buffer, data, size);
    memset(buffer + size, 0, BS_RD_PADDING);
    for (bool skip : {false, true}) {
        layout_info_t* li = layout_info_deserialize(buffer, int(size), skip);
        if (li != nullptr) {
            // Whatever is accepted can be sent on.
            li->preferred_tx_version = uint8_t(4 + (size & 1));
            uint8_t out[2048 + 3];
            layout_info_serialize(li, out, 2048, nullptr, 0, true, "fuzz");
            uint32_t uid;
            bool valid;
            classify_layout(li, &uid, &valid);
            char text[512];
            layout_info_dump(text, sizeof(text), li);
            layout_info_destroy(li);
        }
    }
    delete[] buffer;
    return 0;
}
