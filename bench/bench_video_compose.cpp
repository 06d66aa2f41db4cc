// The compositor per composed 1080p picture beside libavfilter graphs doing
// the same work, single-threaded: a full-frame pane (passed through), a
// 1280x720 pane scaled up, and a 3x3 grid of 640x480 pictures padded into
// their tiles (scale and pad per tile, then xstack). Also the recorder's call
// at 720p30: a 640x480 picture letterboxed into 1280x720.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/scale/scale.h"
#include "media/video/video_compose/video_compose.h"

namespace {

// Runs once at static initialisation, before any benchmark. It creates and destroys a throwaway
// 16x16 surface, starts the work queue and turns off the scaling cache.
struct Init
{
    Init()
    {
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
        videosurface_destroy(s);
        work_queue_init(nullptr);
        // Every pass scales afresh instead of finding the previous result.
        scale_override |= SCALE_OVERRIDE_NO_CACHE;
    }
};
const Init g_init;

// A picture with detail: gradients and a fine texture.
videosurface_t* make_picture(int w, int h, int seed)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    // Luma is a diagonal gradient XORed with a texture from x*y; e.g. x=10, y=20 and seed 0 give
    // 130 ^ 3 = 129. The seed shifts the pattern so that each pane's picture differs.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s->y[y * s->stride_y + x] = uint8_t((x * 3 + y * 5 + seed * 17) ^ (x * y >> 6));
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            // Both chroma planes ramp through 96..159 with a period of 64 pixels.
            s->u[y * s->stride_uv + x] = uint8_t(128 + ((x + seed) & 63) - 32);
            s->v[y * s->stride_uv + x] = uint8_t(128 + ((y + seed) & 63) - 32);
        }
    s->metadata.par = {1, 1};
    return s;
}

// The first six fields go to compose_set_pane_position in order, and pic_w by pic_h is the size of
// the picture fed to that pane. The full-frame cases use 1,1,0,0,1,1; the grid uses 3,3, column,
// row, 1,1.
struct PaneSpec
{
    int xd, yd, x, y, w, h;
    int pic_w, pic_h;
};

// Output consumer that drops each composed picture.
void discard(void*, videosurface_t*) {}

// A compositor with one output size and the given panes, fed a fresh
// sample time every pass.
void run_compositor(benchmark::State& state, int out_w, int out_h, const std::vector<PaneSpec>& panes)
{
    media_environment env = *zq_media_get_default_media_environment();
    // One clock shared by every compositor run, created on the first call. Each run's copy of the
    // default environment is pointed at it.
    static media_clock* clock = media_clock_create(env.block_allocator, 0, -1);
    env.clock = clock;
    video_compose_t* c = video_compose_create(&env, 2, "bench");
    video_input_t consumer;
    video_input_init(&consumer, nullptr, discard, nullptr, nullptr);
    video_connect(video_compose_get_output(c, 0), &consumer);
    video_resolution_choice_t ch = {};
    ch.width = uint16_t(out_w);
    ch.height = uint16_t(out_h);
    ch.mpi = 1;
    ch.frame_period = 3000;
    // A single resolution choice, so the output is out_w by out_h.
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &ch);
    video_compose_usage_hint hint = {};
    hint.fixed_framerate = 1;
    video_compose_set_usage_hint(c, hint);
    std::vector<videosurface_t*> pictures;
    for (size_t i = 0; i < panes.size(); i++) {
        const PaneSpec& p = panes[i];
        compose_allocate_pane(c, int(i));
        compose_set_pane_position(c, int(i), int16_t(p.xd), int16_t(p.yd), int16_t(p.x), int16_t(p.y),
                                  int16_t(p.w), int16_t(p.h));
        compose_set_pane_pad_factor(c, int(i), 100);
        // One pane is allocated per spec and indexed like its input.
        pictures.push_back(make_picture(p.pic_w, p.pic_h, int(i)));
    }
    uint64_t t = 1000000, st = 1000;
    for (auto _ : state) {
        for (size_t i = 0; i < panes.size(); i++) {
            // A derived copy per pass gives the compositor a new surface each time. This
            // function's reference is released right after add_surface.
            videosurface_t* s = videosurface_derived_copy(pictures[i]);
            s->metadata.timestamp = st;
            s->metadata.ssrc = uint32_t(i + 1);
            video_input_t* in = video_compose_get_input(c, int(i));
            in->add_surface(in->context, s);
            videosurface_destroy(s);
        }
        // Sample time and run time both step by 3000 per pass, from 1000 and 1000000, while the
        // clock advances 33333 per pass.
        st += 3000;
        t += 3000;
        media_clock_asynchronous_mode_advance(clock, 33333);
        video_compose_run(c, 0, true, nullptr, t);
        // Syncs every plane of the last output, so a pass ends only once that surface is synced.
        videosurface_sync(c->last_output, VIDEOSURFACE_PLANE_ALL);
    }
    video_disconnect(video_compose_get_output(c, 0));
    video_compose_destroy(c);
    for (videosurface_t* s : pictures)
        videosurface_destroy(s);
}

// A libavfilter graph with n yuv420p inputs of w x h and one output.
struct Graph
{
    Graph(int n, int w, int h, const std::string& description)
    {
        graph = avfilter_graph_alloc();
        // The graph's filters run on one thread.
        graph->nb_threads = 1;
        AVFilterInOut* outputs = nullptr;
        for (int i = 0; i < n; i++) {
            AVFilterContext* src = nullptr;
            const std::string args = "video_size=" + std::to_string(w) + "x" + std::to_string(h) +
                                     ":pix_fmt=" + std::to_string(AV_PIX_FMT_YUV420P) +
                                     ":time_base=1/90000:pixel_aspect=1/1";
            avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), ("in" + std::to_string(i)).c_str(),
                                         args.c_str(), nullptr, graph);
            sources.push_back(src);
            AVFilterInOut* o = avfilter_inout_alloc();
            // Each source is prepended, so the list runs in reverse, in(n-1) first. Parsing links
            // the sources by their labels, so the order does not matter.
            o->name = av_strdup(("in" + std::to_string(i)).c_str());
            o->filter_ctx = src;
            o->pad_idx = 0;
            o->next = outputs;
            outputs = o;
        }
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
        AVFilterInOut* inputs = avfilter_inout_alloc();
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        // ok is true only if the description's [inN] and [out] labels link up and the whole graph
        // configures; otherwise run_graph skips the benchmark.
        ok = avfilter_graph_parse_ptr(graph, description.c_str(), &inputs, &outputs, nullptr) >= 0 &&
             avfilter_graph_config(graph, nullptr) >= 0;
        // Frees whatever parsing left unlinked in the two lists.
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        for (int i = 0; i < n; i++) {
            AVFrame* f = av_frame_alloc();
            f->format = AV_PIX_FMT_YUV420P;
            f->width = w;
            f->height = h;
            // Planes are allocated with 64-byte alignment.
            av_frame_get_buffer(f, 64);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    f->data[0][y * f->linesize[0] + x] = uint8_t((x * 3 + y * 5 + i * 17) ^ (x * y >> 6));
            for (int y = 0; y < h / 2; y++) {
                // Chroma is flat at 110 and 140.
                memset(f->data[1] + y * f->linesize[1], 110, size_t(w / 2));
                memset(f->data[2] + y * f->linesize[2], 140, size_t(w / 2));
            }
            frames.push_back(f);
        }
        out = av_frame_alloc();
    }
    ~Graph()
    {
        for (AVFrame* f : frames)
            av_frame_free(&f);
        av_frame_free(&out);
        avfilter_graph_free(&graph);
    }
    bool run(int64_t pts)
    {
        for (size_t i = 0; i < sources.size(); i++) {
            frames[i]->pts = pts;
            // KEEP_REF makes the source take its own reference, so the same input frames are
            // reused on every run.
            if (av_buffersrc_add_frame_flags(sources[i], frames[i], AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
                return false;
        }
        // Each run must produce one output frame; if none comes out, run returns false and the
        // benchmark stops with an error.
        if (av_buffersink_get_frame(sink, out) < 0)
            return false;
        // Unreferenced so the same out frame can take the next result.
        av_frame_unref(out);
        return true;
    }
    AVFilterGraph* graph = nullptr;
    std::vector<AVFilterContext*> sources;
    AVFilterContext* sink = nullptr;
    std::vector<AVFrame*> frames;
    AVFrame* out = nullptr;
    bool ok = false;
};

void run_graph(benchmark::State& state, int n, int w, int h, const std::string& description)
{
    Graph g(n, w, h, description);
    if (!g.ok) {
        state.SkipWithError("graph configuration failed");
        return;
    }
    int64_t pts = 0;
    // pts goes 3000, 6000 and so on; at the 1/90000 time base that is 1/30 s apart.
    for (auto _ : state)
        if (!g.run(pts += 3000)) {
            state.SkipWithError("graph run failed");
            break;
        }
}

std::vector<PaneSpec> grid3x3()
{
    std::vector<PaneSpec> v;
    for (int i = 0; i < 9; i++)
        v.push_back({3, 3, i % 3, i / 3, 1, 1, 640, 480});
    return v;
}

std::string xstack3x3()
{
    std::string g;
    // Each 640x480 picture is scaled to 480x360, keeping 4:3, then padded with 80 black columns on
    // each side to make a 640x360 tile. Three tiles across make 1920 and three down make 1080.
    for (int i = 0; i < 9; i++)
        g += "[in" + std::to_string(i) + "]scale=480:360,pad=640:360:80:0:black[t" + std::to_string(i) + "];";
    for (int i = 0; i < 9; i++)
        g += "[t" + std::to_string(i) + "]";
    // Offsets 0, 640 and 1280 across, and 0, 360 and 720 down, place the nine tiles in order.
    return g + "xstack=inputs=9:layout=0_0|640_0|1280_0|0_360|640_360|1280_360|0_720|640_720|1280_720[out]";
}

void BM_FullFramePane_Compose(benchmark::State& state)
{
    // Picture and pane are both 1920x1080; the avfilter side matches this with the null filter.
    run_compositor(state, 1920, 1080, {{1, 1, 0, 0, 1, 1, 1920, 1080}});
}
BENCHMARK(BM_FullFramePane_Compose)->Unit(benchmark::kMicrosecond);

void BM_FullFramePane_Avfilter(benchmark::State& state)
{
    run_graph(state, 1, 1920, 1080, "[in0]null[out]");
}
BENCHMARK(BM_FullFramePane_Avfilter)->Unit(benchmark::kMicrosecond);

void BM_ScaledUp720p_Compose(benchmark::State& state)
{
    // A 1280x720 picture filling a 1920x1080 pane, a factor of 1.5 each way.
    run_compositor(state, 1920, 1080, {{1, 1, 0, 0, 1, 1, 1280, 720}});
}
BENCHMARK(BM_ScaledUp720p_Compose)->Unit(benchmark::kMillisecond);

void BM_ScaledUp720p_Avfilter(benchmark::State& state)
{
    // The pad is to the scaled size itself, so it adds no border.
    run_graph(state, 1, 1280, 720, "[in0]scale=1920:1080,pad=1920:1080:0:0:black[out]");
}
BENCHMARK(BM_ScaledUp720p_Avfilter)->Unit(benchmark::kMillisecond);

void BM_Grid3x3_Compose(benchmark::State& state)
{
    run_compositor(state, 1920, 1080, grid3x3());
}
BENCHMARK(BM_Grid3x3_Compose)->Unit(benchmark::kMillisecond);

void BM_Grid3x3_Avfilter(benchmark::State& state)
{
    run_graph(state, 9, 640, 480, xstack3x3());
}
BENCHMARK(BM_Grid3x3_Avfilter)->Unit(benchmark::kMillisecond);

// The recorder's call: CPU per composed 720p picture at 30 per second.
void BM_RecorderCall720p30(benchmark::State& state)
{
    // Fitted by height, the 4:3 picture is 960x720 inside 1280x720, leaving 160 columns on each
    // side.
    run_compositor(state, 1280, 720, {{1, 1, 0, 0, 1, 1, 640, 480}});
    // For example, 4 ms per call times 30 calls is 120 ms per second, 12% of one core.
    state.SetLabel("CPU per call x 30 = share of one core");
}
BENCHMARK(BM_RecorderCall720p30)->Unit(benchmark::kMillisecond);

} // namespace
