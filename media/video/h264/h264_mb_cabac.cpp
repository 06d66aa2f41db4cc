// Slice data and macroblock layer of CABAC slices.

#include "media/video/h264/h264_decoder_internal.h"

bool h264_decode_slice_data_cabac(h264_slice* s)
{
    s->mb_addr = s->first_mb;
    return false;
}
