// The compositor's control texts through a running framework: the record
// the parser fills (first-line words, multi-number keys, word lists), what
// the applier leaves in the compositor and the context, pane text through a
// recording text decider, and the refusals that change nothing.
#include <cstring>

#include "media/media_framework/video_compose/mf_video_compose_message.h"
#include "media/media_framework/video_compose/tests/mf_video_compose_fixture.h"

namespace mf_video_compose_test {
namespace {

using M = mf_video_compose_message_t;

M parse(const std::string& text, int32_t* number, std::vector<std::string>* errors = nullptr)
{
    // mf_grammar_parse takes a writable char pointer, so it is handed a copy and the caller's
    // string stays as passed.
    std::string copy = text;
    // Whatever the parser leaves unset keeps the record's own initial values, which the checks
    // below rely on (text_scale 100, alpha 255, thickness 6, mode 2).
    M m;
    std::vector<std::string> seen;
    // The sink's user pointer is the local list; each error text is copied into a std::string
    // while the parser's call is still running.
    const mf_grammar_sink_t sink{[](void* u, const char* t) { static_cast<std::vector<std::string>*>(u)->push_back(t); },
                                 &seen};
    *number = int32_t(mf_grammar_parse(&mf_video_compose_vocabulary, &m, copy.data(), uint32_t(copy.size()), &sink));
    // Errors are handed back only when asked for; calls without a list simply drop them.
    if (errors != nullptr)
        *errors = seen;
    return m;
}

TEST(VideoComposeGrammar, WordsNumbersAndLists)
{
    int32_t n = 0;
    std::vector<std::string> errors;
    // The first-line word becomes a number ("add_choice" is 1, "clear" is 3), and a key with two
    // numbers fills both slots of its array in order.
    M m = parse("resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1", &n);
    EXPECT_EQ(n, MF_VIDEO_COMPOSE_RESOLUTION);
    EXPECT_EQ(m.resolution.command, 1u);
    EXPECT_EQ(m.resolution.width, 1280);
    EXPECT_EQ(m.resolution.picture_clock_frequency[0], 30);
    EXPECT_EQ(m.resolution.picture_clock_frequency[1], 1);
    m = parse("resolution clear", &n);
    EXPECT_EQ(m.resolution.command, 3u);
    m = parse("quality", &n);
    EXPECT_EQ(n, MF_VIDEO_COMPOSE_QUALITY);
    EXPECT_EQ(m.quality.word, 0u);
    // A first line holding two words fills the position list in order: "bottom" lands in slot 0 as
    // 3, "left" in slot 1 as 2.
    m = parse("insert_text bottom left\nindex 3", &n);
    EXPECT_EQ(m.insert_text.position[0], 3u);
    EXPECT_EQ(m.insert_text.position[1], 2u);
    EXPECT_EQ(m.insert_text.text_encoding, 0u);
    EXPECT_EQ(m.insert_text.text_scale, 100);
    // "top middle" gives count 2 with words 3 and 5; a bare "alpha" marks it present and keeps
    // 255.
    m = parse("pane configure\nborder_exclude top middle\nalpha", &n);
    EXPECT_EQ(m.pane.command, 3u);
    EXPECT_EQ(m.pane.border_exclude_count, 2u);
    EXPECT_EQ(m.pane.border_exclude[0], 3u);
    EXPECT_EQ(m.pane.border_exclude[1], 5u);
    EXPECT_TRUE(m.pane.alpha_present);
    EXPECT_EQ(m.pane.alpha, 255);
    // The unreadable "x" is reported yet still takes a slot, so roi_count is 4 and roi[3] holds
    // the 4 after it.
    m = parse("resolution_selection_hint\nroi 1 -2 x 4\ndisplay_aspect_ratio 16", &n, &errors);
    EXPECT_EQ(m.resolution_selection_hint.roi_count, 4u);
    EXPECT_EQ(m.resolution_selection_hint.roi[1], -2);
    EXPECT_EQ(m.resolution_selection_hint.roi[3], 4);
    EXPECT_EQ(m.resolution_selection_hint.display_aspect_ratio_count, 1u);
    EXPECT_EQ(errors, (std::vector<std::string>{"Unable to parse x for parameter resolution_selection_hint.roi"}));
    m = parse("blob_animate", &n);
    EXPECT_EQ(m.blob_animate.mode, 2u);
    m = parse("highlight_border", &n);
    EXPECT_EQ(m.highlight_border.thickness, 6u);
    // "client_encoder no" still sets the present flag, while the unknown key "bitrate" only adds
    // an error.
    m = parse("usage_hint\nclient_encoder no\nbitrate", &n, &errors);
    EXPECT_TRUE(m.usage_hint.client_encoder_present);
    EXPECT_EQ(errors, (std::vector<std::string>{"Unrecognised parameter bitrate in usage_hint to video_compose."}));
    parse("superscale", &n);
    EXPECT_EQ(n, MF_VIDEO_COMPOSE_SUPERSCALE);
}

// A text decider that records what the compositor hands it.
struct text_call
{
    std::vector<uint32_t> text;
    int8_t vertical, horizontal;
    uint16_t scale;
    uint8_t font, fallback;
};
std::mutex g_text_mutex;
std::vector<text_call> g_text_calls;
int g_text_removals = 0;
// The address of the counter serves as a non-null element handle; the recording ops below never
// read through it.
video_compose_text_element* const g_element = reinterpret_cast<video_compose_text_element*>(&g_text_removals);

// The lambdas stand in the order of the ops struct's fields; only the add and remove ops record
// anything, and the compositor gets back &g_text_calls as its decider and 100 from the op that
// returns a uint16_t.
const video_compose_text_ops kRecordingText = {
    [](media_environment*, const char*) { return reinterpret_cast<video_compose_text_decider*>(&g_text_calls); },
    [](video_compose_text_decider*) {},
    [](video_compose_text_decider*, zq_font_job_queue_t*) {},
    [](video_compose_text_decider*, const uint32_t* text, uint32_t length, uint8_t font, uint8_t fallback,
       int8_t vertical, int8_t horizontal, uint32_t, uint16_t scale, uint8_t, bool) {
        // The test reads g_text_calls under the same mutex as the recording ops.
        std::lock_guard<std::mutex> lock(g_text_mutex);
        g_text_calls.push_back({std::vector<uint32_t>(text, text + length), vertical, horizontal, scale, font, fallback});
        return g_element;
    },
    [](video_compose_text_decider*, video_compose_text_element*) {
        std::lock_guard<std::mutex> lock(g_text_mutex);
        g_text_removals++;
    },
    [](video_compose_text_element*) { return uint16_t(100); },
    [](video_compose_text_decider*, video_compose_text_element*, int, int, int, int, int) {},
    [](video_compose_text_decider*, int, int) {},
    [](video_compose_text_decider*, video_compose_text_element*, int*, int*) { return static_cast<videosurface_t*>(nullptr); },
    [](video_compose_text_decider*, video_compose_text_element*, char*, uint32_t, bool*) { return 0u; },
};

const char* const kRecorderTexts[] = {
    "usage_hint\nfixed_framerate",
    "resolution add_choice\nwidth 1280\nheight 720\nmpi 1\npicture_clock_frequency 30 1",
    "pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\nheight 1\nx 0\ny 0\ninput_mismatch_behaviour pad\ntype normal",
};

// Sends the recorder's three texts and checks what they leave in the compositor, the chooser and
// the inputs.
TEST(VideoComposeMessages, TheRecorderTexts)
{
    object v(0x6C01);
    for (const char* t : kRecorderTexts)
        v.send(t);
    EXPECT_TRUE(errors_for(v.handle).empty());
    video_compose_t* c = v.context()->compose;
    // A bare "fixed_framerate" key sets 1, while client_encoder, never named, stays 0.
    EXPECT_EQ(c->usage_hint.fixed_framerate, 1);
    EXPECT_EQ(c->usage_hint.client_encoder, 0);
    choice_entry_t* e = c->chooser->choices;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->choice.width, 1280);
    EXPECT_EQ(e->choice.height, 720);
    EXPECT_EQ(e->choice.mpi, 1);
    EXPECT_EQ(e->choice.standard, 1);
    // The period is 90000 × denominator / numerator: 30/1 gives 3000.
    EXPECT_EQ(e->choice.frame_period, 3000u);
    EXPECT_EQ(e->choice.max_fs + e->choice.max_mbps + e->choice.max_static_mbps + e->choice.max_br, 0u);
    compose_pane_t* p = compose_find_pane(c, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->x_denominator, 1);
    EXPECT_EQ(p->width, 1);
    EXPECT_EQ(p->height, 1);
    // "input_mismatch_behaviour pad" leaves a pad factor of 1.0, and "type normal" makes the pane
    // significant but not content.
    EXPECT_FLOAT_EQ(p->pad_factor, 1.0f);
    EXPECT_TRUE(p->significant);
    EXPECT_FALSE(p->content);
    EXPECT_FALSE(p->transparent);
    EXPECT_EQ(p->border_exclude, 0);
    // Pane 0 brings input 0 with it; with no pane 1 there is no input 1.
    EXPECT_NE(mf_video_compose_get_input(v.ctx, v.o, 0), nullptr);
    EXPECT_EQ(mf_video_compose_get_input(v.ctx, v.o, 1), nullptr);
}

// Frame periods from the same formula, 90000 × den / num: with no key the rate is 30000/1001 and
// the period 3003; a lone "30" divides 90090000, i.e. 30/1001, giving 3003000; 60/1 gives 1500,
// and mpi 2 does not change it.
TEST(VideoComposeMessages, ResolutionFramePeriods)
{
    const struct
    {
        const char* keys;
        uint32_t period;
        uint8_t mpi;
    } rows[] = {
        {"", 3003, 1},
        {"\npicture_clock_frequency 30", 90090000 / 30, 1},
        {"\npicture_clock_frequency 30000 1001\nmpi 0", 3003, 1},
        {"\npicture_clock_frequency 60 1\nmpi 2", 1500, 2},
    };
    object v(0x6C02);
    for (const auto& r : rows) {
        // Resetting first leaves the chooser's list head as the choice just sent.
        v.send("resolution reset");
        v.send(std::string("resolution\nwidth 640\nheight 360") + r.keys);
        choice_entry_t* e = v.context()->compose->chooser->choices;
        ASSERT_NE(e, nullptr) << r.keys;
        EXPECT_EQ(e->choice.frame_period, r.period) << r.keys;
        EXPECT_EQ(e->choice.mpi, r.mpi) << r.keys;
    }
    // The applier refuses this text, and the 640-wide choice from the last row stays.
    v.send("resolution clear\nwidth 1");
    EXPECT_EQ(errors_for(v.handle), (std::vector<std::string>{"Unrecognised video compose resolution command message.\n"}));
    EXPECT_EQ(v.context()->compose->chooser->choices->choice.width, 640);
}

TEST(VideoComposeMessages, PaneSettingsAndRefusals)
{
    object v(0x6C03);
    video_compose_t* c = v.context()->compose;
    // Configuring a missing pane is refused, producing errors[0].
    v.send("pane configure\nindex 4\nlayer 2");  // no such pane
    v.send("pane create\nindex 4\ntype content\nborder_exclude top bottom\nborder on");
    compose_pane_t* p = compose_find_pane(c, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->border_exclude, 12);
    EXPECT_TRUE(p->content);
    EXPECT_TRUE(p->border);
    v.send("pane create\nindex 4\nlayer 9");  // exists
    EXPECT_EQ(p->layer, 0);
    // A bare "pane" configures, and border_exclude goes back to 0 because the text names none.
    v.send("pane\nindex 4\nlayer 3");
    EXPECT_EQ(p->layer, 3);
    EXPECT_EQ(p->border_exclude, 0);
    // The "middle" edge (word 5) and "maybe" are both refused, yet "top" still lands as 4 and
    // border keeps its earlier on.
    v.send("pane configure\nindex 4\nborder_exclude top middle\nborder maybe");
    EXPECT_EQ(p->border_exclude, 4);
    EXPECT_TRUE(p->border);
    v.send("pane rebuild\nindex 4");
    const std::vector<std::string> errors = errors_for(v.handle);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("no pane 4"), std::string::npos);
    EXPECT_NE(errors[1].find("exists"), std::string::npos);
    EXPECT_NE(errors[2].find("border takes on or off"), std::string::npos);
    EXPECT_EQ(errors[3], "Unrecognised edge in border exclude message: 5\n");
    EXPECT_EQ(errors[4], "Unrecognised video compose pane command message.\n");

    // 63 more panes on top of pane 4 bring the count to 64, which the next create exceeds.
    for (int i = 0; i < 64; i++)
        if (i != 4)
            v.send("pane create\nindex " + std::to_string(i + 100));
    EXPECT_EQ(c->pane_count, 64);
    v.send("pane create\nindex 500");
    EXPECT_EQ(errors_for(v.handle).size(), 6u);  // the 65th pane
    EXPECT_EQ(compose_find_pane(c, 500), nullptr);
    v.send("pane destroy\nindex 4");
    EXPECT_EQ(compose_find_pane(c, 4), nullptr);
}

TEST(VideoComposeMessages, InsertTextThroughTheDecider)
{
    // The ops are set only around creation; the object keeps them after the global is reset to
    // nullptr, as the recorded calls show.
    video_compose_set_text_ops(&kRecordingText);
    object v(0x6C04);
    video_compose_set_text_ops(nullptr);
    v.send("pane create\nindex 1");
    // "bottom left" reaches the decider as vertical 1, horizontal -1; without font_index2 the
    // fallback is 255.
    v.send("insert_text bottom left\nindex 1", {'H', 'i'});
    // Ten UTF-32 little-endian bytes hold two whole code points; the last two bytes make no third
    // one.
    v.send("insert_text\nindex 1\ntext_encoding utf32", std::vector<uint8_t>{0x41, 0, 0, 0, 0x42, 0, 0, 0, 9, 9});
    // UTF-8 C3 A9 decodes to 0xE9, and font_index2 3 becomes the fallback.
    v.send("insert_text\nindex 1\ntext_encoding utf8\nfont_index2 3", {0xC3, 0xA9});
    // No data: nothing is added, only the old element is removed.
    v.send("insert_text\nindex 1");
    v.send("insert_text\nindex 2", {'x'});
    std::lock_guard<std::mutex> lock(g_text_mutex);
    ASSERT_EQ(g_text_calls.size(), 3u);
    EXPECT_EQ(g_text_calls[0].text, (std::vector<uint32_t>{'H', 'i'}));
    EXPECT_EQ(g_text_calls[0].vertical, 1);
    EXPECT_EQ(g_text_calls[0].horizontal, -1);
    EXPECT_EQ(g_text_calls[0].scale, 100);
    EXPECT_EQ(g_text_calls[0].fallback, 255);
    EXPECT_EQ(g_text_calls[1].text, (std::vector<uint32_t>{0x41, 0x42}));
    EXPECT_EQ(g_text_calls[2].text, (std::vector<uint32_t>{0xE9}));
    EXPECT_EQ(g_text_calls[2].fallback, 3);
    EXPECT_GE(g_text_removals, 3);  // each replacement and the removal
    EXPECT_EQ(errors_for(v.handle).size(), 1u);  // pane 2 does not exist
}

TEST(VideoComposeMessages, ContextSettings)
{
    object v(0x6C05);
    mf_video_compose_context* k = v.context();
    video_compose_t* c = k->compose;
    // With an index given, aggressive_delay stays false even though the text says yes.
    v.send("preferred_input\nindex 2\naggressive_delay yes");
    EXPECT_EQ(k->preferred_input, 2);
    EXPECT_FALSE(k->aggressive_delay);
    v.send("preferred_input\nmode automatic\naggressive_delay yes");
    EXPECT_TRUE(k->preferred_input_tracking);
    EXPECT_EQ(k->preferred_input, -1);
    EXPECT_TRUE(k->aggressive_delay);
    // "aggressive" sets a factor of 80, which BandwidthLimits scales against 128.
    v.send("bandwidth_optimization\nmanual_limit off\nbit_rate 300000\nautomatic_limit aggressive");
    EXPECT_FALSE(k->manual_limit);
    EXPECT_EQ(k->manual_limit_bit_rate, 300000u);
    EXPECT_TRUE(k->automatic_limit);
    EXPECT_EQ(k->automatic_limit_factor, 80u);
    v.send("default_colours\nborder red\nborder_argb ff112233\nhighlight_border white");
    EXPECT_EQ(c->border_colour, 3u);
    EXPECT_EQ(c->highlight_border_colour, 2u);
    v.send("border\nstyle");
    EXPECT_EQ(c->border_style, VIDEO_COMPOSE_BORDER_CENTRED);
    v.send("border\nstyle external");
    EXPECT_EQ(c->border_style, VIDEO_COMPOSE_BORDER_EXTERNAL);
    // 257 lands as 1 (257 − 256), while -1 is kept.
    v.send("set_throttle_level\nmin_throttle_level 257\nmax_throttle_level -1");
    EXPECT_EQ(v.o->min_throttle_level, 1);
    EXPECT_EQ(v.o->max_throttle_level, -1);
    v.send("usage_reports\nenabled yes");
    EXPECT_TRUE(k->usage_reports);
    v.send("client_backchannel_message");
    v.send("blob_animate\ntype width\nnum_key_points 1", std::vector<uint8_t>(20, 0));
    v.send("blob_animate\ntype x\nnum_key_points 2", std::vector<uint8_t>(20, 0));
    v.send("blob_animate\ntype x\nnum_key_points 1", std::vector<uint8_t>(20, 0));  // no overlay in slot 0
    const std::vector<std::string> errors = errors_for(v.handle);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0], "Unrecognised video compose border style: 0\n");
    EXPECT_NE(errors[1].find("client_backchannel_message"), std::string::npos);
    EXPECT_NE(errors[2].find("x, y or alpha"), std::string::npos);
    EXPECT_NE(errors[3].find("fill"), std::string::npos);
    EXPECT_NE(errors[4].find("cannot take"), std::string::npos);
    // The unknown message adds two errors, taking the count from 5 to 7.
    v.send("frobnicate");
    EXPECT_EQ(errors_for(v.handle).size(), 7u);
}

// The limit is desired × factor / 128 when the pixel rate has been seen: 1000000 × 80 / 128 =
// 625000, ×256/128 = 2000000. The table also shows the other cases: a floor of 128000, a flat
// 1000000 before the rate is seen, the smaller of the automatic and manual limits when both are
// on, and 20000000 when neither is on or the usage is not valid.
TEST(VideoComposeUsage, BandwidthLimits)
{
    const struct
    {
        bool automatic, manual, seen, valid;
        uint32_t factor, desired, manual_rate;
        bool on;
        uint32_t limit;
    } rows[] = {
        {true, false, true, true, 128, 1000000, 0, true, 1000000},
        {true, false, true, true, 80, 1000000, 0, true, 625000},
        {true, false, true, true, 256, 1000000, 0, true, 2000000},
        {true, false, true, true, 128, 100000, 0, true, 128000},
        {true, false, false, true, 128, 100000, 0, true, 1000000},
        {false, true, true, true, 128, 1000000, 500000, true, 500000},
        {true, true, true, true, 128, 400000, 500000, true, 400000},
        {false, false, true, true, 128, 1000000, 0, false, 20000000},
        {true, false, true, false, 128, 0, 0, true, 20000000},
    };
    for (const auto& r : rows) {
        // Value-initialised, so each row sets every field the limit reads and nothing else carries
        // over.
        mf_video_compose_context c{};
        c.automatic_limit = r.automatic;
        c.manual_limit = r.manual;
        c.pixel_rate_seen = r.seen;
        c.automatic_limit_factor = r.factor;
        c.desired_bandwidth = r.desired;
        c.manual_limit_bit_rate = r.manual_rate;
        bool on = false;
        uint32_t limit = 0;
        mf_video_compose_bandwidth_limit(&c, r.valid, &on, &limit);
        EXPECT_EQ(on, r.on) << r.factor << " " << r.desired;
        EXPECT_EQ(limit, r.limit) << r.factor << " " << r.desired;
    }
}

TEST(VideoComposeUsage, UsageReportLines)
{
    object v(0x6C06);
    mf_video_compose_context* k = v.context();
    // On a fresh context both numbers are 0 and no NumberOfConsumers line is written; with 2
    // consumers it is.
    mf_video_compose_send_usage_report(k);
    k->desired_bandwidth = 1234;
    // The rate is written as a whole number: 27648000.7 becomes 27648000.
    k->pixels_per_second = 27648000.7f;
    k->number_of_consumers = 2;
    mf_video_compose_send_usage_report(k);
    EXPECT_EQ(reports_named(v.handle, "ComposeUsageReport"),
              (std::vector<std::string>{"ComposeUsageReport\nDesiredBandwidth 0\nPixelsPerSecond 0\n",
                                        "ComposeUsageReport\nDesiredBandwidth 1234\nPixelsPerSecond 27648000\n"
                                        "NumberOfConsumers 2\n"}));
}

} // namespace
} // namespace mf_video_compose_test
