// Process-wide debug switches of the decoder object, set by the framework's
// media debug commands.
#include "media/video/video_decoder/video_decoder_scene_analysis.h"

bool draw_reframing_roi_enabled = false;
