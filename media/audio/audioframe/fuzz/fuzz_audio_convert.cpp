// Arbitrary sample bytes (NaN, infinities, huge floats) through conversion
// between every pair of types, levels, gains and fades: no undefined
// behaviour, no reads or writes outside the arrays.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/audio/audio_util/audio_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6 || size > 65536)
        return 0;
    const auto src_type = audio_sample_type_t(1 + data[0] % 8);
    const auto dst_type = audio_sample_type_t(1 + data[1] % 8);
    float gain;
    memcpy(&gain, data + 2, 4);
    data += 6;
    size -= 6;
    const int n = int(size / size_t(audio_sample_size_bytes(src_type)));
    std::vector<uint8_t> src(data, data + size_t(n) * size_t(audio_sample_size_bytes(src_type)));
    std::vector<uint8_t> dst(size_t(n) * size_t(audio_sample_size_bytes(dst_type)) + 1);
    audio_util_copy_samples(src.data(), src_type, dst.data(), dst_type, n);
    float ms = 0;
    audio_util_energy(src.data(), src_type, n, &ms);
    audio_util_max_level(src.data(), src_type, n);
    if (!audio_sample_is_float_type(src_type)) {
        // 16-bit gains are below 32 in magnitude by contract
        if (gain == gain && gain > -31.0f && gain < 31.0f) {
            audio_util_scale_samples(src.data(), src_type, n, gain);
            const float g = gain < 0 ? -gain / 31.0f : gain / 31.0f;
            audio_util_linear_fade(src.data(), src_type, n, g, 1.0f - g);
        }
    } else {
        std::vector<int16_t> out(size_t(n) * size_t(audio_sample_num_channels(src_type)));
        const float* f = reinterpret_cast<const float*>(src.data());
        audio_copy_samples_float_to_s16(f, out.data(), uint32_t(out.size()), gain);
        audio_copy_samples_float_to_s16(f, out.data(), uint32_t(out.size()), gain, 0.5f);
    }
    return 0;
}
