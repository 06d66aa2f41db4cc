// The compositor's text seam served by the pane text decider.
#include "media/video/pane_text/pane_text_compose_ops.h"

#include <algorithm>

#include "media/media_common/media_environment/media_environment.h"
#include "media/video/pane_text/pane_text_decider.h"
#include "media/video/video_compose/video_compose_text_hook.h"

namespace {

int16_t clamp16(int v)
{
    return int16_t(std::clamp(v, -32768, 32767));
}

video_compose_text_decider* create(media_environment* environment, const char*)
{
    ensure_media_environment(&environment);
    return video_compose_text_decider_create(environment->block_allocator);
}

void set_pane_size(video_compose_text_decider*, video_compose_text_element* e, int width, int height, int inset_x,
                   int inset_y, int text_size)
{
    video_compose_text_decider_set_pane_size(e, clamp16(width), clamp16(height), clamp16(inset_x), clamp16(inset_y),
                                             clamp16(text_size));
}

// The seam hands over the output's width and height, not its pixel aspect
// ratio. Taken as ratio terms they would stretch the glyphs (1920x1080 would
// read as 128:56 in 8 bits), so the output is laid out for square pixels.
void decide(video_compose_text_decider* d, int, int)
{
    video_compose_text_decider_decide(d, 0, 0);
}

videosurface_t* get_bitmap(video_compose_text_decider*, video_compose_text_element* e, int* x, int* y)
{
    int16_t px = 0, py = 0;
    videosurface_t* s = video_compose_text_decider_get_bitmap(e, &px, &py);
    *x = px, *y = py;
    return s;
}

uint32_t report(video_compose_text_decider*, video_compose_text_element* e, char* text, uint32_t size,
                bool* laid_out)
{
    return video_compose_text_decider_get_report_string(e, text, size, laid_out);
}

uint16_t scale_factor(video_compose_text_element* e)
{
    return video_compose_text_decider_get_scale_factor(e);
}

const video_compose_text_ops kOps = {
    create,
    video_compose_text_decider_destroy,
    video_compose_text_decider_set_font_job_queue,
    video_compose_text_decider_add_text,
    video_compose_text_decider_remove_text,
    scale_factor,
    set_pane_size,
    decide,
    get_bitmap,
    report,
};

} // namespace

void pane_text_install_compose_ops()
{
    video_compose_set_text_ops(&kOps);
}
