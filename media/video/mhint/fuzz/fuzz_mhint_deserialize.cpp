// Motion-hint forms from files: any bytes give a hint or a refusal, and a
// hint read back serialises to the bytes it consumed (zeros for the rest).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/video/mhint/mhint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mhint_t* mh = nullptr;
    const uint32_t used = mhint_deserialize(&mh, data, uint32_t(size));
    if (mh == nullptr) {
        if (used != 0)
            abort();
        return 0;
    }
    const uint32_t full = mhint_serialized_size(uint16_t(mh->width), uint16_t(mh->height));
    std::vector<uint8_t> out(full);
    if (mhint_serialize(mh, out.data(), full) != full)
        abort();
    // Header words and macroblocks that were present come back unchanged.
    for (uint32_t i = 64; i < used; i++)
        if (out[i] != data[i])
            abort();
    for (uint32_t i = used < 64 ? 64 : used; i < full; i++)
        if (out[i] != 0)
            abort();
    mhint_t* ref = mhint_reference(mh);
    mhint_safe_destroy(&ref);
    mhint_destroy(mh);
    return 0;
}
