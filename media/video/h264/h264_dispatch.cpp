#include "media/video/h264/h264_dispatch.h"

#include <cstring>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_predict.h"

h264_dispatch h264_dispatch_table;

// The deblocking code provides its own row filters; until it does, the two
// entries stay empty.
__attribute__((weak)) void h264_setup_deblocking_dispatch() {}

void h264_setup_dispatch_slow()
{
    h264_dispatch& t = h264_dispatch_table;
    t.luma_prediction = h264_luma_prediction_slow;
    t.chroma_prediction_8_rows = h264_chroma_prediction_8_rows;
    t.predict_intra_16x16 = h264_predict_intra_16x16;
    t.predict_intra_4x4 = h264_predict_intra_4x4;
    t.predict_intra_8x8 = h264_predict_intra_8x8_slow;
}

void h264_setup_dispatch(unsigned caps)
{
    if (caps == 0)
        caps = zq_cpu_get_caps();
    h264_dispatch& t = h264_dispatch_table;
    memset(&t, 0, sizeof t);
    t.initialised = 1;
    h264_setup_dispatch_slow();
    t.chroma_prediction = h264_chroma_prediction_slow;
    t.weighted_prediction = h264_weighted_prediction;
    if (caps & (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_NEON)) {
        t.chroma_prediction = h264_chroma_prediction_ssse3;
        t.predict_intra_8x8 = h264_predict_intra_8x8_ssse3;
    }
    h264_setup_deblocking_dispatch();
    if (!t.sad_16x16_alt)
        t.sad_16x16_alt = t.sad_16x16_qpel[0];
}
