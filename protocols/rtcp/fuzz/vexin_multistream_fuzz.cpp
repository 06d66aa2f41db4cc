// Multistream feedback parser on arbitrary bytes, with every protocol kind configured.
#include "protocols/rtcp/vexin_multistream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VexinMultistream::MessageParseConfiguration configuration;
    configuration.count = 6;
    for (uint32_t i = 0; i < 6; ++i)
        configuration.entries[i] = {i + 1, i};
    VexinMultistream::Message message;
    VexinMultistream::parse(&message, data, uint32_t(size), &configuration);
    VexinMultistream::isMultistreamHeader(data, uint32_t(size));
    return 0;
}
