/*
 * Fills the process-wide kernel table for the processor's capabilities. h264_setup_dispatch zeroes
 * the table and installs the plain kernels. It then overwrites entries in tiers: SSSE3-or-NEON,
 * SSSE3 alone, and AVX2 on top of SSSE3. The encoder's motion and residual tables are set through
 * their own setup functions. Order matters, because each later step replaces what an earlier one
 * chose. The deblocking setup runs last, and sad_16x16_alt falls back to a qpel kernel when
 * nothing has filled it.
 */
#include "media/video/h264/h264_dispatch.h"

#include <cstring>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_sad.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"

// As a zero-initialised global, every entry is null and initialised is 0 until h264_setup_dispatch
// runs.
h264_dispatch h264_dispatch_table;

// The deblocking code provides its own row filters; until it does, the two
// entries stay empty.
__attribute__((weak)) void h264_setup_deblocking_dispatch() {}

// Sets only these eight entries. h264_setup_dispatch calls it after clearing the table, so these
// values are the baseline that the vector tiers later replace.
void h264_setup_dispatch_slow()
{
    h264_dispatch& t = h264_dispatch_table;
    t.luma_prediction = h264_luma_prediction_slow;
    t.chroma_prediction_8_rows = h264_chroma_prediction_8_rows;
    t.predict_intra_16x16 = h264_predict_intra_16x16;
    t.predict_intra_4x4 = h264_predict_intra_4x4_tables;
    t.predict_intra_8x8 = h264_predict_intra_8x8_slow;
    t.reconstruct_luma_blocks = h264_reconstruct_luma_blocks;
    t.quantize_4x4 = h264_quantize_4x4_slow;
    t.quantize_8x8 = h264_quantize_8x8_slow;
}

namespace {

// The AVX2 kernels over the SSSE3 ones (each replaced only where it
// measured faster); the SSSE3 setup has run before.
void setup_avx2()
{
    h264_dispatch& t = h264_dispatch_table;
    for (int i = 0; i < 16; i++)
        t.sad_16x16_qpel[i] = h264_sad_16x16_qpel_avx2[i];
    // h264_encoder_mc_setup and h264_encoder_residual_setup have already run by the time this is
    // called, so these AVX2 kernels override their choices.
    h264_encoder_mc.half_planes = h264_encoder_half_planes_avx2;
    h264_encoder_residual.transform_blocks = h264_encoder_transform_blocks_avx2;
    h264_encoder_residual.transform_quantise_16x16 = h264_encoder_transform_quantise_16x16_avx2;
    h264_encoder_residual.transform_quantise_ac = h264_encoder_transform_quantise_ac_avx2;
    h264_encoder_residual.add_dc = h264_encoder_add_dc_avx2;
    t.mc_luma = h264_mc_luma_avx2;
    t.mc_chroma = h264_mc_chroma_avx2;
}

} // namespace

void h264_setup_dispatch(unsigned caps)
{
    if (caps == 0) {
        // The mask is empty until the processor has been examined once.
        zq_cpu_info(nullptr);
        caps = zq_cpu_get_caps();
    }
    // The *_ssse3.cpp kernels are built for SSE4.1 as well and use some of
    // its instructions: a processor with SSSE3 alone keeps the plain ones.
    if ((caps & ZQ_CPU_CAP_SSE41) == 0)
        caps &= ~ZQ_CPU_CAP_SSSE3;
    h264_dispatch& t = h264_dispatch_table;
    // Clearing leaves any entry that no setup step fills as null, such as the two deblocking row
    // filters when the weak setup is the one linked.
    memset(&t, 0, sizeof t);
    t.initialised = 1;
    h264_setup_dispatch_slow();
    t.forward_transform_4x4 = h264_forward_transform_4x4;
    t.inverse_transform_4x4 = h264_inverse_transform_4x4;
    t.sad_16x16_x4 = h264_sad_16x16_x4;
    t.chroma_prediction = h264_chroma_prediction_slow;
    t.block_scan_4x4 = h264_block_scan_4x4_slow;
    t.difference_16x16_threshold = h264_difference_16x16_threshold;
    t.weighted_prediction = h264_weighted_prediction;
    t.inverse_transform_8x8 = h264_inverse_transform_8x8;
    t.forward_transform_8x8 = h264_forward_transform_8x8;
    t.block_scan_8x8 = h264_block_scan_8x8;
    t.dequantize_8x8 = h264_dequantize_8x8;
    t.mc_luma = h264_mc_luma;
    t.mc_chroma = h264_mc_chroma;
    for (int i = 0; i < 16; i++)
        t.sad_16x16_qpel[i] = h264_sad_16x16_qpel_kernels[i];
    // These entries take either SSSE3 or NEON; the block below requires SSSE3 itself.
    if (caps & (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_NEON)) {
        t.chroma_prediction = h264_chroma_prediction_ssse3;
        t.mc_chroma = h264_mc_chroma_ssse3;
        t.quantize_4x4 = h264_quantize_4x4_ssse3;
        t.block_scan_4x4 = h264_block_scan_4x4_ssse3;
        t.predict_intra_8x8 = h264_predict_intra_8x8_ssse3;
        t.quantize_8x8 = h264_quantize_8x8_ssse3;
    }
    if (caps & ZQ_CPU_CAP_SSSE3) {
        t.luma_prediction = h264_luma_prediction_ssse3;
        t.predict_intra_4x4 = h264_predict_intra_4x4_ssse3;
        t.sad_16x16_x4 = h264_sad_16x16_x4_ssse3;
        for (int i = 0; i < 16; i++)
            t.sad_16x16_qpel[i] = h264_sad_16x16_qpel_ssse3[i];
    }
    h264_encoder_mc_setup(caps);
    h264_encoder_residual_setup(caps);
    // AVX2 alone is not enough. SSSE3 must still be set, and after the check above that also
    // implies SSE4.1.
    if ((caps & ZQ_CPU_CAP_AVX2) && (caps & ZQ_CPU_CAP_SSSE3))
        setup_avx2();
    h264_setup_deblocking_dispatch();
    // Index 0 is 4*dy+dx with dx = dy = 0, the whole-sample kernel of whichever tier won.
    if (!t.sad_16x16_alt)
        t.sad_16x16_alt = t.sad_16x16_qpel[0];
}
