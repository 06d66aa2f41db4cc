// Outside WAV images: the parser and the block reader must refuse or read
// them without reading outside the image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/audio/wav_file/zq_wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // A copy of exactly the input, so reads past it are caught.
    std::vector<uint8_t> image(data, data + size);
    wav_file_info info;
    wav_file_parse(image.data(), int(image.size()), &info);
    if (info.valid) {
        for (uint32_t pos = 0, i = 0; pos < info.data_length && i < 64; i++) {
            audioframe_t* f = wav_file_read_frame(nullptr, &info, (i & 1) ? 20 : 10, pos);
            if (f == nullptr)
                break;
            pos += uint32_t(f->num_samples) * 2u * info.num_channels;
            audioframe_destroy(f);
            if (info.sample_rate < 100)
                break;
        }
    }
    return 0;
}
