#pragma once
// Turns a macroblock QP into the QP-dependent values of the mode decision:
// coefficient and skip thresholds, lambda, intra trial thresholds, biases
// and the vector and reference-index cost tables, stored in the slice.

struct h264_encoder_slice;

// qp is rounded to the nearest integer, moved by the slice's high-quality
// strip (hq_strip_column/width) for this column and limited to 4..50 (at
// least 36 at desperation 1, 50 beyond). The quality level is low with lq,
// else high with hq, else medium. Nothing is recomputed when the rounded QP
// equals slice->decision_qp. The last two arguments are not read.
void h264_encoder_set_qp(h264_encoder_slice* slice, float qp, bool hq, bool lq, bool static_limited, int column,
                         bool priority, int unused0 = 0, int unused1 = 0);
