// The decoder's scene analysis: configuration, the per-picture flow with its
// derived view that marks analysed pictures, and the run statistics.
#include "media/video/video_decoder/video_decoder_scene_analysis.h"

#include <algorithm>
#include <cstring>

#include "media/video/video_decoder/video_decoder_internal.h"
#include "media/video/videosurface/videosurface.h"

using namespace video_decoder_internal;

video_decoder_scene_analysis_config video_decoder_scene_analysis_default_config()
{
    // Value-initialisation zeroes every field not set below, so use_dnn, reframing_enabled and the
    // inhibit flag default to off.
    video_decoder_scene_analysis_config c{};
    c.run_interval_ms = 2000;
    c.detection_resolution_height = 144;
    c.heatmap_detection_increment = 10;
    c.heatmap_detection_cap = 30;
    c.value5 = 1;
    c.value6 = 1.1;
    c.min_neighbours = 4;
    c.value8 = 25;
    return c;
}

void video_decoder_scene_analysis_init(video_decoder_scene_analysis* s)
{
    memset(static_cast<void*>(s), 0, sizeof *s);
    s->config = video_decoder_scene_analysis_default_config();
    // The minimum face percent starts at 100, so the first recorded face can only lower it.
    s->min_face_percent = 100;
}

// Each pointer is nulled after deletion, so a second call deletes nothing.
void video_decoder_scene_analysis_free(video_decoder_scene_analysis* s)
{
    delete s->analyser;
    delete s->companion1;
    delete s->companion2;
    delete s->last;
    s->analyser = nullptr;
    s->companion1 = s->companion2 = nullptr;
    s->last = nullptr;
}

// Only the per-period run counts are cleared; max faces, the face-size extremes, the ratio and
// previous_faces keep accumulating.
void video_decoder_scene_analysis_reset_period(video_decoder_scene_analysis* s)
{
    s->runs = s->from_zero = s->to_zero = s->zero_faces = s->whole_picture = s->avatar = s->scene_changes = 0;
    s->reframing_runs = s->reframing_not_required = 0;
    s->reframing_in_transition = s->reframing_ineffective = s->reframing_at_max_zoom = 0;
}

namespace {

bool analyser_settings_differ(const video_decoder_scene_analysis_config& a, const video_decoder_scene_analysis_config& b)
{
    // A difference in any of these fields makes configure rebuild the analyser and companions.
    return a.run_interval_ms != b.run_interval_ms || a.detection_resolution_height != b.detection_resolution_height ||
           a.heatmap_detection_increment != b.heatmap_detection_increment ||
           a.heatmap_detection_cap != b.heatmap_detection_cap || a.value5 != b.value5 || a.value6 != b.value6 ||
           a.min_neighbours != b.min_neighbours || a.value8 != b.value8 ||
           a.inhibit_multiple_participant_reframing != b.inhibit_multiple_participant_reframing;
}

// Folds one analysis result into the statistics. Face sizes use each face's fourth word as a
// percent of the decoded height. Example: height 720 with words 180 and 90 gives max 25, min 12
// and ratio 200. A negative face count is treated as 0.
void record_run(video_decoder_t* d, const scene_analysis_result& r, bool whole)
{
    video_decoder_scene_analysis& s = d->scene;
    const uint32_t faces = uint32_t(r.num_faces > 0 ? r.num_faces : 0);
    if (faces > s.max_faces)
        s.max_faces = faces;
    const int height = d->height > 0 ? d->height : 1;
    if (!r.faces.empty()) {
        int largest = 0, smallest = height;
        for (const scene_analysis_face& f : r.faces) {
            largest = std::max(largest, f.words[3]);
            smallest = std::min(smallest, f.words[3]);
        }
        // The ratio is taken only with two or more faces and a positive smallest size, which
        // avoids a division by zero.
        const uint32_t ratio = (r.faces.size() >= 2 && smallest > 0) ? uint32_t(largest * 100 / smallest) : 0;
        s.max_face_percent = std::max(s.max_face_percent, uint32_t(largest * 100 / height));
        s.min_face_percent = std::min(s.min_face_percent, uint32_t(smallest * 100 / height));
        s.max_face_ratio = std::max(s.max_face_ratio, ratio);
    }
    // The zero-crossing counts compare against the previous run's face count, which is carried
    // across periods.
    if (s.previous_faces == 0 && faces > 0)
        s.from_zero++;
    if (s.previous_faces != 0 && faces == 0)
        s.to_zero++;
    if (faces == 0)
        s.zero_faces++;
    s.runs++;
    if (whole)
        s.whole_picture++;
    if (r.avatar == 1)
        s.avatar++;
    s.previous_faces = faces;
}

} // namespace

// A null config means the defaults. Going from disabled to enabled, or changing any compared
// setting, replaces the analyser and both companions; the last result is kept if it exists.
// reframing_enabled is taken from the config only on such a rebuild. Disabling keeps the objects
// and only clears enabled.
void video_decoder_configure_scene_analysis(video_decoder_t* d, bool enable,
                                            const video_decoder_scene_analysis_config* config)
{
    check(d);
    video_decoder_scene_analysis& s = d->scene;
    const video_decoder_scene_analysis_config c = config != nullptr ? *config : video_decoder_scene_analysis_default_config();
    if ((enable && !s.enabled) || analyser_settings_differ(c, s.config)) {
        delete s.analyser;
        delete s.companion1;
        delete s.companion2;
        if (c.use_dnn)
            s.analyser = new SceneAnalyserDnn<FaceDetectorDNN, FaceDetectorHaar, MotionVectorTracker>();
        else
            s.analyser = new SceneAnalyserHaar<FaceDetectorHaar, MotionVectorTracker>();
        s.companion1 = new SceneAnalysisCompanion();
        s.companion2 = new SceneAnalysisCompanion();
        if (s.last == nullptr)
            s.last = new scene_analysis_result();
        s.reframing_enabled = c.reframing_enabled != 0;
    }
    s.enabled = enable;
    s.config = c;
}

void decoder_set_scene_analysis_info_report(video_decoder_t* d, bool region_is_whole_picture)
{
    check(d);
    // Records a run from the stored last result, for callers that supply the whole-picture flag
    // themselves; it does nothing before any configure.
    if (d->scene.last != nullptr)
        record_run(d, *d->scene.last, region_is_whole_picture);
}

void decoder_set_reframing_info_report(video_decoder_t* d, bool reframing_required)
{
    check(d);
    d->scene.reframing_runs++;
    if (!reframing_required)
        d->scene.reframing_not_required++;
}

namespace video_decoder_internal {

// Returns a new surface reference that the caller must destroy. Without an analyser, or for
// non-YUV420 input, it returns a plain reference. If framing caps inhibit reframing, it returns
// before any analysis or counting.
videosurface* scene_analysis_run(video_decoder_t* d, videosurface* picture)
{
    video_decoder_scene_analysis& s = d->scene;
    if (s.analyser == nullptr || s.companion1 == nullptr || s.companion2 == nullptr ||
        picture->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return videosurface_reference(picture);
    videosurface* analysed = videosurface_reference(picture);
    if (s.framing_caps_present && s.framing_caps_inhibit)
        return analysed;
    bool ran = false, whole = true;
    if (s.enabled && !s.endpoint_is_reframing) {
        scene_analysis_result r = s.analyser->processFrame(analysed);
        // With debug drawing on, the marked surface replaces the analysed one and the old
        // reference is dropped.
        if (__atomic_load_n(&draw_reframing_roi_enabled, __ATOMIC_RELAXED)) {
            videosurface* marked = s.analyser->drawDebug(analysed);
            if (marked != nullptr) {
                videosurface_destroy(analysed);
                analysed = marked;
            }
        }
        // The region counts as whole only when it starts at 0,0 and has exactly the picture's
        // size.
        whole = r.roi_x == 0 && r.roi_y == 0 && r.roi_w == picture->width && r.roi_h == picture->height;
        *s.last = r;
        ran = true;
        record_run(d, r, whole);
    }
    s.reframing_inhibited = s.analyser->getReframingInhibited(analysed);
    // Unless reframing is allowed, the stored result is reset to the full picture with no faces,
    // so reports show no crop.
    if (!(s.reframing_enabled && !s.reframing_inhibited && s.enabled && !s.endpoint_is_reframing &&
          !(s.framing_caps_present && s.framing_caps_inhibit))) {
        s.last->roi_x = s.last->roi_y = 0;
        s.last->roi_w = picture->width;
        s.last->roi_h = picture->height;
        s.last->num_faces = 0;
    }
    s.reframing_runs++;
    if (ran && !whole)
        s.reframing_not_required++;
    // A copy of the full frame is registered as a derived view of type 1 on the analysed surface;
    // its own reference is then released.
    videosurface* view = videosurface_crop_with_copy(analysed, 0, 0, analysed->width, analysed->height);
    if (view != nullptr) {
        videosurface_set_as_derived_view_type(view, 1, analysed);
        videosurface_destroy(view);
    }
    return analysed;
}

} // namespace video_decoder_internal
