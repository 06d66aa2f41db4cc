#pragma once
// Scene analysis of the video decoder's pictures: the analyser interface
// (face detection with a region of interest for reframing), its two empty
// implementations, the configuration and the decoder's analysis state. The
// process-wide debug switch has the analyser draw its region of interest for
// reframing into the analysed picture (off at start).

#include <cstdint>
#include <vector>

struct videosurface;

extern bool draw_reframing_roi_enabled;

struct video_decoder_scene_analysis_config
{
    uint8_t reframing_enabled;
    uint8_t inhibit_multiple_participant_reframing;
    uint8_t snap_animation;
    uint8_t use_dnn;
    uint32_t run_interval_ms;
    uint32_t detection_resolution_height;
    uint32_t heatmap_detection_increment;
    uint32_t heatmap_detection_cap;
    uint32_t value5;
    double value6;
    uint32_t min_neighbours;
    uint32_t value8;
};

// The framework's values for keys its message leaves out; a new decoder holds them.
video_decoder_scene_analysis_config video_decoder_scene_analysis_default_config();

struct scene_analysis_face
{
    int32_t words[5];  // the fourth is the face size in pixels
};

struct scene_analysis_result
{
    int32_t num_faces;
    int32_t roi_x, roi_y, roi_w, roi_h;
    int32_t value6;
    int64_t value7;
    int32_t avatar;
    std::vector<scene_analysis_face> faces;
};

class SceneAnalyser
{
public:
    virtual ~SceneAnalyser() = default;
    virtual scene_analysis_result processFrame(videosurface* picture) = 0;
    virtual bool getReframingInhibited(videosurface* picture) = 0;
    virtual void resetHistory() = 0;
    virtual bool allTasksFinished() = 0;
    virtual videosurface* drawDebug(videosurface* picture) = 0;
};

// Companion objects of an analyser; without state in this system.
struct FaceDetectorHaar {};
struct FaceDetectorDNN {};
struct MotionVectorTracker {};
struct SceneAnalysisCompanion {};

// The analysers of this system find nothing.
template <typename... Parts>
class EmptySceneAnalyser : public SceneAnalyser
{
public:
    scene_analysis_result processFrame(videosurface*) override
    {
        scene_analysis_result r{};
        r.value6 = -1;
        return r;
    }
    bool getReframingInhibited(videosurface*) override { return false; }
    void resetHistory() override {}
    bool allTasksFinished() override { return true; }
    videosurface* drawDebug(videosurface*) override { return nullptr; }
};
template <typename Detector, typename Tracker>
class SceneAnalyserHaar : public EmptySceneAnalyser<Detector, Tracker> {};
template <typename Detector, typename Fallback, typename Tracker>
class SceneAnalyserDnn : public EmptySceneAnalyser<Detector, Fallback, Tracker> {};

struct video_decoder_scene_analysis
{
    bool enabled;
    video_decoder_scene_analysis_config config;
    SceneAnalyser* analyser;
    SceneAnalysisCompanion* companion1;
    SceneAnalysisCompanion* companion2;
    bool reframing_enabled;
    scene_analysis_result* last;  // owned with the analyser
    bool endpoint_is_reframing;
    bool reframing_inhibited;
    bool framing_caps_present;
    bool framing_caps_inhibit;
    // Statistics.
    uint32_t runs;
    uint32_t from_zero;
    uint32_t to_zero;
    uint32_t zero_faces;
    uint32_t whole_picture;
    uint32_t avatar;
    uint32_t scene_changes;
    uint32_t previous_faces;
    uint32_t max_faces;
    uint32_t max_face_percent;
    uint32_t min_face_percent;
    uint32_t max_face_ratio;
    uint32_t reframing_runs;
    uint32_t reframing_not_required;
    uint32_t reframing_in_transition;
    uint32_t reframing_ineffective;
    uint32_t reframing_at_max_zoom;
};

void video_decoder_scene_analysis_init(video_decoder_scene_analysis* s);
void video_decoder_scene_analysis_free(video_decoder_scene_analysis* s);
// Clears the period statistics (runs and faces); the face-size extremes and
// the maximum face count stay.
void video_decoder_scene_analysis_reset_period(video_decoder_scene_analysis* s);
