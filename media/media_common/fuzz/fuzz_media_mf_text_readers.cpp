// The framework's registration and status-report readers over outside text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/media_common/zq_media_util/zq_media_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The status reader treats a text above 64 KiB as a programming error.
    if (size > 64 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    mf_parsed_register_message registration;
    parse_mf_register(text.c_str(), &registration);
    mf_parsed_report report;
    parse_mf_status_report(text.c_str(), &report);
    return 0;
}
