// Job protocol: luma, then chroma, then alpha, each as soon as the source's
// rows of that plane are written; the job keeps references to both surfaces
// until it ends.
#include "media/video/scale/scale_job.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"

// Failures go to zq_fatal_assert_fail with the expression text, this file's tag, the line and the
// enclosing function.
#define SJ_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/scale/scale_job", __LINE__, __PRETTY_FUNCTION__))

// The destination gets the alpha flag only when the source has alpha, so scale_job_run's alpha
// stage runs exactly for such sources. It is marked asynchronous and linked as a derivation before
// the job is queued and before any of its planes is filled.
videosurface_t* scale_job_start(videosurface_t* src, int w, int h, work_function fn, int16_t xo, int16_t yo)
{
    videosurface_t* dest = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h,
                                               videosurface_has_alpha(src) ? VIDEOSURFACE_FLAG_ALPHA : 0u);
    SJ_ASSERT(dest);
    videosurface_propagate_metadata(src, dest);
    videosurface_propagate_pane_data(src, dest);
    videosurface_set_asynchronous(dest);
    videosurface_set_as_derivation(dest, src);
    scale_job_data job;
    // Zeroing clears luma_done and chroma_done, so the first run starts at luma, and leaves no
    // stray padding bytes in the copied block.
    memset(&job, 0, sizeof(job));
    job.src = videosurface_reference(src);
    job.dest = videosurface_reference(dest);
    job.xo = xo;
    job.yo = yo;
    // The queue takes a byte copy of job; this local dies on return, so every run reads and
    // updates that copy, flags included.
    work_queue_submit(fn, reinterpret_cast<const uint8_t*>(&job), int(sizeof(job)), false);
    return dest;
}

work_function_return_t scale_job_run(uint8_t* data, scale_plane_fn plane)
{
    // The block is reinterpreted as scale_job_data, which holds pointers, so it must be 8-byte
    // aligned.
    SJ_ASSERT((((uintptr_t)data) & (8 - 1)) == 0);
    auto* job = reinterpret_cast<scale_job_data*>(data);
    videosurface_t* src = job->src;
    videosurface_t* dest = job->dest;
    videosurface_validate(src);
    videosurface_validate(dest);
    bool ran_luma = false;
    // The flags live in the queued block, so a job that returned early resumes at its first
    // unfinished stage.
    if (!job->luma_done) {
        if (!videosurface_check_sync(src, VIDEOSURFACE_PLANE_LUMA))
            return WORK_FUNCTION_NOT_READY;
        videosurface_check_unwritten(dest);
        videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
        plane(job, src->y, src->width, src->height, src->stride_y, dest->y, dest->width, dest->height,
              dest->stride_y);
        videosurface_set_finished(dest, VIDEOSURFACE_PLANE_LUMA);
        job->luma_done = 1;
        ran_luma = true;
    }
    // Halves round down, so a source or destination 1 sample wide or high has empty chroma planes.
    const int sw = src->width >> 1, sh = src->height >> 1, dw = dest->width >> 1, dh = dest->height >> 1;
    // Zero-sized chroma planes hold no samples.
    const bool chroma = sw > 0 && sh > 0 && dw > 0 && dh > 0;
    // Chroma published once: a job resumed for its alpha plane must not
    // rewrite rows that consumers may already be reading.
    if (!job->chroma_done) {
        if (!videosurface_check_sync(src, VIDEOSURFACE_PLANE_CHROMA))
            return ran_luma ? WORK_FUNCTION_WAIT : WORK_FUNCTION_NOT_READY;
        videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
        if (chroma) {
            plane(job, src->u, sw, sh, src->stride_uv, dest->u, dw, dh, dest->stride_uv);
            plane(job, src->v, sw, sh, src->stride_uv, dest->v, dw, dh, dest->stride_uv);
        }
        // Marked finished even when the planes were empty, so consumers never wait on zero-sized
        // chroma.
        videosurface_set_finished(dest, VIDEOSURFACE_PLANE_CHROMA);
        job->chroma_done = 1;
    }
    // Alpha has no done flag: when its source plane is not ready the job returns, and the next run
    // comes straight here because both flags are set.
    if (videosurface_has_alpha(dest)) {
        if (!videosurface_check_sync(src, VIDEOSURFACE_PLANE_ALPHA))
            return WORK_FUNCTION_WAIT;
        videosurface_sync(src, VIDEOSURFACE_PLANE_ALPHA);
        plane(job, src->alpha, src->width, src->height, src->stride_alpha, dest->alpha, dest->width, dest->height,
              dest->stride_alpha);
        if (chroma)
            plane(job, src->alpha_uv, sw, sh, src->stride_alpha_uv, dest->alpha_uv, dw, dh, dest->stride_alpha_uv);
    }
    videosurface_set_finished(dest, VIDEOSURFACE_PLANE_ALL);
    // The two destroy calls pair with the references taken in scale_job_start; the pointers are
    // cleared first so the block no longer names the surfaces.
    job->src = nullptr;
    job->dest = nullptr;
    videosurface_destroy(dest);
    videosurface_destroy(src);
    return WORK_FUNCTION_FINISHED;
}
