// The mixer's control messages applied to a real mixer: one table of texts,
// each sent to a fresh object with entries 0 to 3, with the mixer state they
// must leave and the errors they must give.
#include <functional>
#include <string>
#include <vector>

#include "media/media_framework/audio_mixer/tests/mf_audio_mixer_fixture.h"

namespace mf_audio_mixer_test {
namespace {

// Looks an entry up without making one, so the checks dereference it only for indices 0 to 3,
// which are made before the texts are sent.
mixer_entry_t* entry(mixer_t* m, int index)
{
    return mixer_find_entry(m, index);
}

// One case: the texts are sent in order to one object, then the check is run and the error
// statuses are compared in order.
struct apply_case
{
    std::vector<std::string> texts;
    std::vector<std::string> errors;
    // Gets the object's context for the context-only settings and the mixer for everything else.
    std::function<void(mf_audio_mixer_context_t*, mixer_t*)> check;
};

TEST(AudioMixerApply, TableOfCases)
{
    // Each case's last text names it in failure output.
    const std::vector<apply_case> cases = {
        {{"configure\nmax_channels 2"}, {}, [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_EQ(m->max_channels, 2u);
             EXPECT_TRUE(m->output_lipsync);    // keys not given leave the mixer alone
             EXPECT_FALSE(m->pelk_forwarding);
         }},
        // The mixer keeps 1 to 4 channels only.
        {{"configure\nmax_channels 2", "configure\nmax_channels 6", "configure\nmax_channels 0"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_EQ(m->max_channels, 2u); }},
        {{"configure\noutput_lipsync no\nenable_pelk_audio_forwarding yes"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_FALSE(m->output_lipsync);
             EXPECT_TRUE(m->pelk_forwarding);
             // Absent keys leave max_channels at the value the mixer was created with.
             EXPECT_EQ(m->max_channels, 1u);
         }},
        // Any word other than "yes" switches forwarding off.
        {{"configure\nenable_pelk_audio_forwarding yes", "configure\nenable_pelk_audio_forwarding on"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_FALSE(m->pelk_forwarding); }},
        {{"configure\noutput_lipsync no", "configure\noutput_lipsync yes"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_TRUE(m->output_lipsync); }},
        {{"min_delay\nindex 2\ndelay_ms 80", "min_delay\nindex 9\ndelay_ms 70"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             // The delay is held as a float number of milliseconds.
             EXPECT_FLOAT_EQ(entry(m, 2)->fifo->min_delay, 80.0f);
             EXPECT_EQ(mixer_find_entry(m, 9), nullptr);  // an unknown index makes no entry
         }},
        // Without keys: entry 0, 0 ms.
        {{"min_delay\nindex 0\ndelay_ms 80", "min_delay"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_FLOAT_EQ(entry(m, 0)->fifo->min_delay, 0.0f); }},
        {{"audio_level\ninput_index 1\noutput_index 2\nmuted 1"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             // Each side sets only its own flag on its own entry.
             EXPECT_TRUE(entry(m, 1)->input_muted);
             EXPECT_FALSE(entry(m, 1)->output_muted);
             EXPECT_TRUE(entry(m, 2)->output_muted);
             EXPECT_FALSE(entry(m, 2)->input_muted);
         }},
        // No "muted" key unmutes.
        {{"audio_level\ninput_index 3\nmuted 5", "audio_level\ninput_index 3"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_FALSE(entry(m, 3)->input_muted); }},
        {{"audio_level\noutput_index 7\nmuted 1"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_EQ(mixer_find_entry(m, 7), nullptr); }},
        {{"voice_switching"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_EQ(m->normal.min_switch_time, 200u);
             EXPECT_EQ(m->normal.sensitivity, 5u);
             // The decay rate is divided by 1000: 5 becomes 0.005, and 250 in the next case
             // becomes 0.25.
             EXPECT_FLOAT_EQ(m->normal.decay, 0.005f);
             EXPECT_EQ(m->fast.min_switch_time, 0u);  // untouched
         }},
        {{"voice_switching\nconfig_select fast\nmin_switch_time 40\nsensitivity 3\ndecay_rate 250"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_EQ(m->fast.min_switch_time, 40u);
             EXPECT_EQ(m->fast.sensitivity, 3u);
             EXPECT_FLOAT_EQ(m->fast.decay, 0.25f);
             EXPECT_EQ(m->normal.min_switch_time, 500u);  // the default set as created
         }},
        {{"voice_switching\nconfig_select quick\nmin_switch_time 40"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_EQ(m->normal.min_switch_time, 40u);  // any other word: the default set
             EXPECT_EQ(m->fast.min_switch_time, 0u);
         }},
        {{"usage_hint\noutput_index 1\nfast_switching\ntype rud_right"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             // Set through the output side, the only one that passes a fast-switching setting.
             EXPECT_TRUE(entry(m, 1)->fast_switching);
             EXPECT_EQ(entry(m, 1)->output_subchannel, AUDIO_SUBCHANNEL_RIGHT);
             // An output hint leaves the entry's input subchannel alone.
             EXPECT_EQ(entry(m, 1)->input_subchannel, AUDIO_SUBCHANNEL_NORMAL);
         }},
        {{"usage_hint\ninput_index 2\ncomfort_noise\nis_peer\nexclude_from_loudest_speaker\nis_cascade\n"
          "multistream_group_index 4\ntype rud_single_screen_main"},
         {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             mixer_entry_t* e = entry(m, 2);
             EXPECT_TRUE(e->comfort_noise);
             EXPECT_TRUE(e->input_is_peer);
             EXPECT_TRUE(e->exclude_from_loudest_speaker);
             EXPECT_TRUE(e->input_is_cascade);
             // Flags given with an input index reach only that entry's input side.
             EXPECT_FALSE(e->output_is_peer);
             EXPECT_EQ(e->multistream_group_index, 4u);
             EXPECT_EQ(e->input_subchannel, AUDIO_SUBCHANNEL_SINGLE_SCREEN_MAIN);
             EXPECT_EQ(e->output_subchannel, AUDIO_SUBCHANNEL_NORMAL);
         }},
        // Both sides in one message take the same flags; the input side wins the subchannel.
        {{"usage_hint\ninput_index 0\noutput_index 3\nis_peer\nmultistream_group_index 2\ntype rud_left\n"
          "ensure_share_over_main yes"},
         {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_TRUE(entry(m, 0)->input_is_peer);
             EXPECT_TRUE(entry(m, 3)->output_is_peer);
             // Without the flag, a null pointer is passed and the entry keeps the value it was
             // created with.
             EXPECT_FALSE(entry(m, 3)->fast_switching);
             EXPECT_EQ(entry(m, 0)->multistream_group_index, 2u);
             EXPECT_EQ(entry(m, 3)->multistream_group_index, 2u);
             EXPECT_EQ(entry(m, 0)->input_subchannel, AUDIO_SUBCHANNEL_LEFT);
             EXPECT_EQ(entry(m, 3)->output_subchannel, AUDIO_SUBCHANNEL_NORMAL);
             // The mixer-wide setting is applied alongside the indexed hints.
             EXPECT_TRUE(m->ensure_share_over_main);
         }},
        // Fast switching is kept until a message gives the flag again; hints without it leave it.
        {{"usage_hint\noutput_index 1\nfast_switching", "usage_hint\noutput_index 1\nis_cascade",
          "usage_hint\noutput_index 1\ntype rud_aux", "usage_hint\noutput_index 1\ntype normal"},
         {},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             // Later hints pass a null pointer, so the flag set by the first hint survives three
             // more messages.
             EXPECT_TRUE(entry(m, 1)->fast_switching);
             EXPECT_FALSE(entry(m, 1)->output_is_cascade);  // the last hint carried no flag
             EXPECT_EQ(entry(m, 1)->output_subchannel, AUDIO_SUBCHANNEL_NORMAL);
         }},
        {{"usage_hint\nensure_share_over_main yes", "usage_hint\nensure_share_over_main maybe"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_FALSE(m->ensure_share_over_main); }},
        {{"behaviour\njson_reports yes"}, {},
         [](mf_audio_mixer_context_t* c, mixer_t*) { EXPECT_TRUE(c->json_reports); }},
        {{"behaviour\njson_reports yes", "behaviour"}, {},
         [](mf_audio_mixer_context_t* c, mixer_t*) { EXPECT_TRUE(c->json_reports); }},
        {{"behaviour\njson_reports yes", "behaviour\njson_reports sometimes"}, {},
         [](mf_audio_mixer_context_t* c, mixer_t*) { EXPECT_FALSE(c->json_reports); }},
        {{"trace\nenabled yes"}, {},
         [](mf_audio_mixer_context_t* c, mixer_t* m) {
             // The trace record the mixer now holds points at the framework's callback.
             EXPECT_EQ(m->trace.fn, mf_audio_mixer_trace);
             EXPECT_EQ(m->trace.context1, static_cast<void*>(c->framework));
             // The second context holds the object handle as a pointer value, turned back into a
             // number here.
             EXPECT_EQ(uint64_t(uintptr_t(m->trace.context2)), c->object->handle);
         }},
        // "no" clears only the function, and the record still reaches the mixer.
        {{"trace\nenabled yes", "trace\nenabled no"}, {},
         [](mf_audio_mixer_context_t* c, mixer_t* m) {
             EXPECT_EQ(m->trace.fn, nullptr);
             EXPECT_EQ(m->trace.context1, static_cast<void*>(c->framework));
         }},
        {{"trace\nenabled yes", "trace"}, {},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_EQ(m->trace.fn, mf_audio_mixer_trace); }},
        {{"set_volume\nindex 1", "configure\nmax_channels 3\nchannels 2"},
         {"Unrecognised message set_volume to audio_mixer.", "Unrecognised audio mixer message.",
          "Unrecognised parameter channels in configure to audio_mixer."},
         [](mf_audio_mixer_context_t*, mixer_t* m) { EXPECT_EQ(m->max_channels, 3u); }},
        {{"audio_level\ninput_index x\nmuted 1"}, {"Unable to parse x for parameter audio_level.input_index"},
         [](mf_audio_mixer_context_t*, mixer_t* m) {
             EXPECT_TRUE(entry(m, 0)->input_muted);  // the given key applies with its default
         }},
    };
    // Each case takes the next handle, so each case's error statuses are read under its own
    // handle.
    mf_object_handle_t handle = 0x3100;
    for (const apply_case& c : cases) {
        SCOPED_TRACE(c.texts.back());
        // Each case gets a fresh object with no settings left over from the cases before it.
        loose_mixer lm(++handle);
        ASSERT_NE(lm.context(), nullptr);
        // Makes entries 0 to 3; indices such as 7 and 9 stay unmade, and the cases that check for
        // a missing entry rely on that.
        for (int i = 0; i < 4; i++)
            mf_audio_mixer_get_input(lm.ctx, lm.object, uint16_t(i));
        for (const std::string& t : c.texts)
            lm.send(t);
        c.check(lm.context(), lm.mixer());
        // Waits up to 5000 for at least as many error statuses as the case expects.
        EXPECT_TRUE(wait_until([&] { return texts(handle, MF_STATUS_ERROR).size() >= c.errors.size(); }, 5000));
        // When errors are expected, waits a further 20 ms so any surplus error arrives before the
        // exact comparison; a case expecting none does not wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.errors.empty() ? 0 : 20));
        // Compares the whole list in order, so a missing, extra or reordered error fails the case.
        EXPECT_EQ(texts(handle, MF_STATUS_ERROR), c.errors);
    }
}

// The four getters hand out the ends of the entry with the index asked for,
// making it on first use: audio in through its FIFO, mix out, packets in and
// forwarded packets out through its packet FIFO.
TEST(AudioMixerObject, GettersGiveTheEndsOfTheIndexedEntry)
{
    loose_mixer lm(0x3600);
    // Asking for input 1 makes only entry 1, as the next line checks for 7.
    mf_audio_mixer_get_input(lm.ctx, lm.object, 1);
    EXPECT_EQ(mixer_find_entry(lm.mixer(), 7), nullptr);
    // Index 7 is new, 1 was made above, and 300 is above 255.
    for (uint16_t index : {uint16_t(7), uint16_t(1), uint16_t(300)}) {
        SCOPED_TRACE(index);
        // The first getter called for an index makes its entry, so the lookup below must find it.
        rtp_input* rtp_in = mf_audio_mixer_get_rtp_input(lm.ctx, lm.object, index);
        mixer_entry_t* e = mixer_find_entry(lm.mixer(), index);
        ASSERT_NE(e, nullptr);
        // The packet input belongs to the entry's packet FIFO, and the forwarded output is the
        // entry's own end.
        EXPECT_EQ(rtp_in, e->packet_fifo->get_rtp_input());
        EXPECT_EQ(mf_audio_mixer_get_rtp_output(lm.ctx, lm.object, index), e->rtp_output_end);
        EXPECT_EQ(mf_audio_mixer_get_output(lm.ctx, lm.object, index), &e->output);
        EXPECT_EQ(mf_audio_mixer_get_input(lm.ctx, lm.object, index), mixer_get_input(lm.mixer(), index));
        // Repeated getters reuse the entry instead of making a second one.
        EXPECT_EQ(mixer_find_entry(lm.mixer(), index), e);  // still the one entry
    }
    // Different indices hand out different inputs.
    EXPECT_NE(mf_audio_mixer_get_input(lm.ctx, lm.object, 7), mf_audio_mixer_get_input(lm.ctx, lm.object, 1));
}

} // namespace
} // namespace mf_audio_mixer_test
