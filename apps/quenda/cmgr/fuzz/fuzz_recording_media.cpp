// Arbitrary bytes as the file a dead or misbehaving ffmpeg child left behind:
// the box walk must stay inside the data and never loop without end.
#include "apps/quenda/cmgr/recording_media.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Quenda::Cmgr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto read = [data, size](uint64_t offset, void* out, size_t length) {
        if (offset > size || length > size - offset)
            return false;
        memcpy(out, data + offset, length);
        return true;
    };
    const RecordingMedia media = recordingMediaInspect(read, size);
    if (media.hasMovieHeader && media.movieHeaderAt + 4 > size)
        __builtin_trap();
    return 0;
}
