#pragma once
// The per-frame view of the input picture through which the slice loop
// reads macroblocks: planar 4:2:0 pictures with aligned planes are read in
// place (edge macroblocks through an edge-extended copy); any other picture
// is copied one superblock at a time into a luma and a chroma cache.

#include <cstddef>
#include <cstdint>

struct videosurface;
struct h264_encoder_slice;

struct h264_input_frame_buffer
{
    videosurface* surf;
    uint8_t direct;
    // Direct mode: the blocks of edge macroblocks.
    alignas(16) uint8_t edge_luma[256];
    alignas(16) uint8_t edge_chroma[128]; // 8 rows of 16: U in the first 8 bytes, V in the last 8
    // Cached mode: the cached run (luma and chroma copies), its caches behind the record.
    int32_t run_x[2], run_y[2], run_count[2];
    int32_t superblock_width;
    int32_t mb_width;
    uint8_t* luma_cache;   // 256 bytes per macroblock
    uint8_t* chroma_cache; // 128 bytes per macroblock
};

// Whether the picture is read in place.
bool h264_encoder_input_frame_buffer_direct(const videosurface* surf);
size_t h264_encoder_input_frame_buffer_memreq(const videosurface* surf, int superblock_width);
// memory: memreq bytes, 16-byte aligned.
h264_input_frame_buffer* h264_encoder_input_frame_buffer_init(videosurface* surf, int superblock_width, void* memory);
void h264_encoder_input_frame_buffer_set_y_pointers(h264_input_frame_buffer* b, int mb_x, int mb_y,
                                                    h264_encoder_slice* slice);
void h264_encoder_input_frame_buffer_set_uv_pointers(h264_input_frame_buffer* b, int mb_x, int mb_y,
                                                     h264_encoder_slice* slice);
