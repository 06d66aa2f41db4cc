// Animation descriptions as they arrive in a payload (key points in host
// order), fed to a controller with appends and runs at times from the input:
// any description must be refused or played without a fault or a hang.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/video/animation/animation_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    animation::control_t c(0);
    uint64_t now = 0;
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        if ((op & 3) == 0 && size - at >= sizeof(animation::description_t)) {
            animation::description_t d;
            memcpy(&d, data + at, sizeof d);
            at += sizeof d;
            c.update(d, (op & 4) != 0);
        } else if ((op & 3) == 1 && size - at >= 2) {
            uint16_t step;
            memcpy(&step, data + at, 2);
            at += 2;
            now += step;
            c.run(now);
        } else if ((op & 3) == 2) {
            c.update(int32_t(op));
        } else {
            c.run(now + op);
        }
    }
    return 0;
}
