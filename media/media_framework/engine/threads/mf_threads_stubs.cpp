// The few services of the picture, codec, layout and debug-graph libraries
// that the engine links but this proof never exercises, so the proof builds
// only the engine, its runtime and the RTP packets.
#include <cstdint>
#include <cstring>

#include "media/audio/wav_file/zq_wav_file.h"
#include "media/ipp/ipp_stuff.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/graph/graph.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/layout/layout.h"
#include "media/video/colourspace/surface_alpha.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

void ipp_init(media_environment_t*) {}
uint64_t h264_dec_mem_allocated() { return 0; }
uint64_t h264_enc_mem_allocated() { return 0; }
void check_graph_config() {}
int layout_info_serialize(layout_info_t*, u8*, int, uint8_t*, int, bool, const char*) { return 0; }
void videosurface_init(MemoryAllocator*, MemoryAllocator*, int, bool) {}
void videosurface_periodic_stuff() {}
void videosurface_get_stats(videosurface_stats* stats) { memset(stats, 0, sizeof(*stats)); }
videosurface_t* videosurface_reference(videosurface_t* s) { return s; }
void videosurface_destroy(videosurface_t*) {}
videosurface_t* videosurface_convert(videosurface_t*, videosurface_pixel_format_t) { return nullptr; }
videosurface_t* videosurface_create_from_raw_rgb(int, int, const uint32_t*, int, bool, uint64_t*, uint32_t*) { return nullptr; }
void wav_file_parse(const uint8_t*, int, wav_file_info* info) { memset(info, 0, sizeof(*info)); }
// The font service's bitmap jobs: no font is loaded in this proof.
videosurface_t* videosurface_create(videosurface_pixel_format_t, int, int, uint32_t) { return nullptr; }
uint32_t videosurface_get_colour(videosurface_pixel_format_t, int) { return 0; }
void videosurface_clear(videosurface_t*, uint32_t) {}
void videosurface_clear_alpha(videosurface_t*, uint8_t) {}
void videosurface_set_uv_alpha(videosurface_t*) {}
void videosurface_premultiply_alpha(videosurface_t*) {}
