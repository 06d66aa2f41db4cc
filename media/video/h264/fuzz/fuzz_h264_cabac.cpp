// The CABAC engine over arbitrary slice bytes: decisions, bypass and
// terminating bins, binarisations and PCM pauses, driven by the first bytes;
// reads must stay inside the data and its three-byte margin.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/video/h264/h264_cabac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 65536)
        return 0;
    const uint8_t* script = data;
    const size_t script_len = 4;
    // Exactly the data plus the margin the engine may look at.
    std::vector<uint8_t> slice(data + script_len, data + size);
    const int length = int(slice.size()) + 3;
    slice.resize(slice.size() + 3, 0);
    uint8_t ctx[16];
    for (int i = 0; i < 16; i++)
        ctx[i] = uint8_t((script[i % 4] + i * 37) % 126);
    DecodingEnvironment de{};
    int32_t position = 0;
    arideco_start_decoding(&de, length, slice.data(), 0, &position);
    uint32_t op = uint32_t(script[0]) | (uint32_t(script[1]) << 8) | (uint32_t(script[2]) << 16);
    for (int i = 0; i < 4000; i++) {
        op = op * 1103515245u + 12345u;
        switch ((op >> 16) % 9) {
        case 0: biari_decode_symbol(&de, &ctx[(op >> 8) & 15]); break;
        case 1: biari_decode_symbol_eq_prob(&de); break;
        case 2:
            if (biari_decode_final(&de)) {
                arideco_pause_decoding(&de);
                uint8_t pcm[384];
                arideco_get_bytes_direct(&de, pcm, int((op >> 4) % sizeof pcm));
                arideco_resume_decoding(&de);
            }
            break;
        case 3: unary_bin_decode(&de, ctx, 1); break;
        case 4: unary_bin_max_decode(&de, ctx + 2, 1, (op >> 4) & 7); break;
        case 5: unary_exp_golomb_level_decode(&de, ctx + 4); break;
        case 6: unary_exp_golomb_mv_decode(&de, ctx + 5, 3); break;
        case 7: exp_golomb_eq_prob_decode(&de, int((op >> 4) & 3)); break;
        default: biari_decode_symbol(&de, &ctx[op & 15]);
        }
    }
    return 0;
}
