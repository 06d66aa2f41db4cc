// Framework status texts over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/media_framework_manager/media_framework_manager_entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MediaFrameworkManagerEntity* entity = [] {
        // Problems are written on standard error, one line each: keep the run quiet.
        (void)freopen("/dev/null", "w", stderr);
        auto* e = new MediaFrameworkManagerEntity();
        e->reset();
        return e;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    media_framework_manager_parse_status(entity, text.c_str());
    return 0;
}
