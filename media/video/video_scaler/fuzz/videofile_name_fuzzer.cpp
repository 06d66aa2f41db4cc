// The raw-file name scanner over arbitrary names: any match it reports lies
// within the name and in the accepted range when called valid.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/video/video_scaler/videofile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const videofile_name_info info = videofile_scan_name(name.c_str());
    if (info.valid && (!info.found || info.width < VIDEOFILE_MIN_DIMENSION || info.width > VIDEOFILE_MAX_DIMENSION ||
                       info.height < VIDEOFILE_MIN_DIMENSION || info.height > VIDEOFILE_MAX_DIMENSION ||
                       info.rate == 0))
        abort();
    return 0;
}
