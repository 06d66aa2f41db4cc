// The media configuration file reader over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "media/media_common/zq_media_util/zq_media_configfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Empty input ends the run before any stream is opened.
    if (size == 0)
        return 0;
    static const char* const kKeys[] = {"graph", "overlay_server_name", "audiodec", "lipsync_disable",
                                        "media_trace_enabled", "recording", "a"};
    // Each key gets a fresh read-only stream over the same bytes, so every search starts at the
    // beginning whatever the last one read.
    for (const char* key : kKeys) {
        FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (f == nullptr)
            return 0;
        char value[256];
        if (zq_configfile_detail::find_value(f, key, value, sizeof(value))) {
            bool b = false;
            zq_configfile_detail::parse_bool(value, &b);
        }
        fclose(f);
    }
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    // A four-byte buffer sends any longer graph value through the reader's handling of values that
    // outgrow their buffer.
    char small[4];
    zq_configfile_detail::find_value(f, "graph", small, sizeof(small));
    fclose(f);
    return 0;
}
