// The Intra8x8 trial's SADs from a filtered edge: the row layouts of
// h264_predict_intra_8x8_ssse3, each row summed against the source instead
// of stored.
#include "media/video/h264/h264_encoder_intra8x8_trial.h"

#include "media/video/h264/h264_predict_8x8_rows_ssse3.h"

#include <immintrin.h>

#include <type_traits>
#include <utility>

namespace {

using h264_ssse3::edge8x8;

// The struct's 16-byte alignment is what the aligned loads need; the three vectors rebuild the
// edge8x8 that filtered_edge returned.
edge8x8 load_edge(const h264_i8_trial_edge* edge)
{
    const auto* v = reinterpret_cast<const __m128i*>(edge->lanes);
    return {_mm_load_si128(v), _mm_load_si128(v + 1), _mm_load_si128(v + 2)};
}

// The SAD of the eight rows row(std::integral_constant<int, y>) (low 8
// bytes) against the source, two rows per sum.
template <typename Row> inline uint32_t sad_rows(const uint8_t* src, int ss, Row row)
{
    // Each step packs two 8-byte rows into one register, so _mm_sad_epu8 yields one sum per 64-bit
    // half; four steps cover rows 0 to 7.
    __m128i sum = _mm_setzero_si128();
    [&]<int... P>(std::integer_sequence<int, P...>) {
        ((sum = _mm_add_epi64(
              sum, _mm_sad_epu8(_mm_unpacklo_epi64(row(std::integral_constant<int, 2 * P>{}),
                                                   row(std::integral_constant<int, 2 * P + 1>{})),
                                _mm_unpacklo_epi64(
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 2 * P * ss)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (2 * P + 1) * ss)))))),
         ...);
    }(std::make_integer_sequence<int, 4>{});
    // The upper half's sum is at most 4 * 8 * 255 = 8160, so its low 16 bits (word 4) hold it
    // whole.
    return uint32_t(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
}

} // namespace

// Filters once per block; every mode's SAD then reads these stored lanes instead of the
// reconstructed neighbours.
void h264_encoder_i8_trial_edge_ssse3(const uint8_t* p, int s, bool left, bool top, bool top_left, bool top_right,
                                      h264_i8_trial_edge* edge)
{
    const edge8x8 e = h264_ssse3::filtered_edge(p, s, left, top, top_left, top_right);
    auto* v = reinterpret_cast<__m128i*>(edge->lanes);
    _mm_store_si128(v, e.e0);
    _mm_store_si128(v + 1, e.e1);
    _mm_store_si128(v + 2, e.e2);
}

uint32_t h264_encoder_i8_trial_sad_ssse3(const h264_i8_trial_edge* edge, int mode, bool left, bool top,
                                         const uint8_t* src, int ss)
{
    // The mode picks the row generator, and each row goes straight into the SAD, so nothing is
    // written to the picture.
    return h264_ssse3::with_mode_rows(load_edge(edge), mode, left, top,
                                      [&](auto row) { return sad_rows(src, ss, row); });
}
