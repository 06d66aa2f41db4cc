#pragma once
// Glyph work of the font thread: lays a text out into at most eight centred
// lines (breaking at line feeds and, with a width limit, wrapping at spaces)
// and renders the laid-out lines into the alpha plane of a surface. Both run
// on the font thread only and write their results into the job data.

#include <cstdint>

#include "media/fonts/zq_font.h"

// The face used for a text: the first one when it has a glyph for every code
// point other than line feed, else the fallback (when there is one).
FT_FaceRec_* zq_font_choose_face(FT_FaceRec_* face, FT_FaceRec_* fallback, const uint32_t* text, uint32_t count);

// True when laid out (state NONE -> EXTENT); false, job data unchanged, when
// the font cannot take the pixel size.
bool zq_font_thread_extent(FT_FaceRec_* face, FT_FaceRec_* fallback, const uint32_t* text, uint32_t count,
                           uint32_t size_x, uint32_t size_y, uint32_t max_width, zq_font_job_data_t* job);

// Renders into job->bitmap (YUV420 with alpha, white, alpha 0) from the job's
// extent. True when rendered (state EXTENT -> BITMAP); false when the font
// cannot take the size.
bool zq_font_thread_bitmap(FT_FaceRec_* face, FT_FaceRec_* fallback, const uint32_t* text, uint32_t count,
                           uint32_t size_x, uint32_t size_y, zq_font_job_data_t* job);
