// Parses arbitrary bytes as a STUN message and as a TURN Data indication.
#include "protocols/ice/stun_message_helper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t length = static_cast<uint32_t>(size);
    Stun::Message message;
    if (message.parse(data, length)) {
        const uint8_t* value = nullptr;
        uint16_t value_length = 0;
        if (message.findAttribute(Stun::Data, &value, &value_length) && value + value_length > data + size)
            abort();
    }
    uint32_t offset = 0, payload = 0;
    if (Stun::isDataIndicationWithNonStunPayload(&offset, &payload, data, length) &&
        static_cast<uint64_t>(offset) + payload > size)
        abort();
    return 0;
}
