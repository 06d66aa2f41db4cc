#include "media/video/h264/h264_memory_status.h"

// The default tune string and its setter live with the tuning reader
// (h264_encoder_tuning.cpp), which applies it to every new encoder.
