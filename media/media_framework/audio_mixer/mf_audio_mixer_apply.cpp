// The "audio_mixer" control messages applied to the object's mixer.
#include "media/media_framework/audio_mixer/mf_audio_mixer.h"
#include "media/media_framework/audio_mixer/mf_audio_mixer_message.h"

namespace {

// Maps the number the parser gives usage_hint's "type" word (its place in kTypeWords plus one) to
// a mixer subchannel; for example "rud_right" is the fourth word, parses as 4 and gives
// AUDIO_SUBCHANNEL_RIGHT.
audio_subchannel_t subchannel_of(uint32_t type)
{
    switch (type) {
    case 2:
        return AUDIO_SUBCHANNEL_LEFT;
    case 3:
        return AUDIO_SUBCHANNEL_CENTRE;
    case 4:
        return AUDIO_SUBCHANNEL_RIGHT;
    case 5:
        return AUDIO_SUBCHANNEL_AUX;
    case 6:
        return AUDIO_SUBCHANNEL_SINGLE_SCREEN_MAIN;
    default:
        return AUDIO_SUBCHANNEL_NORMAL;  // "normal", any other word, no value
    }
}

// Applies only the keys whose present flag the parser set, so a key left out of the message leaves
// that mixer setting as it was.
void configure(mixer_t* mixer, const mf_audio_mixer_message_t& m)
{
    const auto& k = m.configure;
    // A value above the largest int is passed as 0 instead of turning negative in the cast; for
    // example 4294967295 is sent as 0.
    if (k.max_channels_present)
        mixer_set_max_channels(mixer, int(k.max_channels > 0x7fffffffu ? 0 : k.max_channels));
    // This key uses the yes/no numbering without a default, so only "yes" (1) turns lipsync on;
    // "no" (2) and any other word (3) turn it off.
    if (k.output_lipsync_present)
        mixer_set_output_lipsync(mixer, k.output_lipsync == MF_AUDIO_MIXER_YES);
    // This key uses the numbering whose default is "no", where "yes" is 0; any other word, such as
    // "on", parses as 2 and switches forwarding off.
    if (k.enable_pelk_audio_forwarding_present)
        mixer_set_enable_pelk_audio_forwarding(mixer,
                                               k.enable_pelk_audio_forwarding == MF_AUDIO_MIXER_DEFAULT_YES);
}

// Input and output indices may both be given, and each side gets the same "muted" value; any
// nonzero value mutes, so "muted 5" mutes and a message without "muted" unmutes.
void audio_level(mixer_t* mixer, const mf_audio_mixer_message_t& m)
{
    const auto& k = m.audio_level;
    if (k.input_index_present)
        mixer_set_input_muted(mixer, int(k.input_index), k.muted != 0);
    if (k.output_index_present)
        mixer_set_output_muted(mixer, int(k.output_index), k.muted != 0);
}

// Both sides share the message's flags; the boolean passed first tells the mixer whether the index
// is an input (true) or an output (false).
void usage_hint(mixer_t* mixer, const mf_audio_mixer_message_t& m)
{
    const auto& k = m.usage_hint;
    if (k.input_index_present)
        mixer_set_usage_hint(mixer, true, int(k.input_index), k.comfort_noise, k.is_peer,
                             k.exclude_from_loudest_speaker, k.is_cascade, nullptr);
    if (k.output_index_present) {
        // The flag is a local in this block, so its address stays valid for the call below; a null
        // pointer passes no fast-switching setting.
        const bool fast = true;
        mixer_set_usage_hint(mixer, false, int(k.output_index), k.comfort_noise, k.is_peer,
                             k.exclude_from_loudest_speaker, k.is_cascade, k.fast_switching ? &fast : nullptr);
    }
    // The group index goes to each side that names an index, and is dropped when neither index is
    // given.
    if (k.multistream_group_index_present) {
        if (k.input_index_present)
            mixer_set_multistream_group_index_hint(mixer, int(k.input_index), k.multistream_group_index);
        if (k.output_index_present)
            mixer_set_multistream_group_index_hint(mixer, int(k.output_index), k.multistream_group_index);
    }
    // When both indices are given, only the input side gets the subchannel and the output keeps
    // its own; with neither index, the output index read here holds whatever the parser left in
    // it.
    if (k.type_present)
        mixer_set_subchannel_hint(mixer, k.input_index_present,
                                  int(k.input_index_present ? k.input_index : k.output_index), subchannel_of(k.type));
    // This setting is mixer-wide, so it applies even when the message names no index.
    if (k.ensure_share_over_main_present)
        mixer_set_ensure_share_over_main(mixer, k.ensure_share_over_main == MF_AUDIO_MIXER_DEFAULT_YES);
}

// The trace record lives in the context, and the mixer is handed its address.
void trace(mf_audio_mixer_context_t* c, const mf_audio_mixer_message_t& m)
{
    if (m.trace.enabled_present) {
        if (m.trace.enabled == MF_AUDIO_MIXER_YES) {
            // The framework and the object's handle, cast to a pointer, go with each trace call.
            c->trace.context1 = c->framework;
            c->trace.context2 = reinterpret_cast<void*>(uintptr_t(c->object->handle));
            c->trace.fn = mf_audio_mixer_trace;
        } else {
            // Clears only the function; both context values stay as they were set.
            c->trace.fn = nullptr;
        }
    }
    // Runs for every trace message, even one without "enabled", so a bare "trace" hands the mixer
    // the same record again unchanged.
    mixer_set_trace(c->mixer, &c->trace);
}

// Numbers with no case here change nothing.
void apply(mf_audio_mixer_context_t* c, uint32_t number, const mf_audio_mixer_message_t& m)
{
    mixer_t* mixer = c->mixer;
    switch (number) {
    case MF_AUDIO_MIXER_CONFIGURE:
        configure(mixer, m);
        break;
    case MF_AUDIO_MIXER_MIN_DELAY:
        // These keys have no present flags, so a bare "min_delay" sets entry 0 to 0 ms.
        mixer_set_min_delay(mixer, int(m.min_delay.index), m.min_delay.delay_ms);
        break;
    case MF_AUDIO_MIXER_AUDIO_LEVEL:
        audio_level(mixer, m);
        break;
    case MF_AUDIO_MIXER_VOICE_SWITCHING:
        // Only "fast" (1) picks the fast setting set; "default" and any other word update the
        // normal set.
        mixer_set_switching(mixer, m.voice_switching.min_switch_time, m.voice_switching.sensitivity,
                            m.voice_switching.decay_rate,
                            m.voice_switching.config_select == MF_AUDIO_MIXER_SWITCHING_FAST);
        break;
    case MF_AUDIO_MIXER_USAGE_HINT:
        usage_hint(mixer, m);
        break;
    case MF_AUDIO_MIXER_BEHAVIOUR:
        // This flag is kept in the context, not in the mixer, and changes only when the key is
        // given.
        if (m.behaviour.json_reports_present)
            c->json_reports = m.behaviour.json_reports == MF_AUDIO_MIXER_DEFAULT_YES;
        break;
    case MF_AUDIO_MIXER_TRACE:
        trace(c, m);
        break;
    case MF_AUDIO_MIXER_STATS_RESET:
        mixer_stats_reset(mixer);
        break;
    default:
        break;
    }
}

} // namespace

void mf_audio_mixer_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                    mf_data_block_t*)
{
    // The context may be null; the text is then still parsed and its errors reported, but nothing
    // is applied.
    auto* c = static_cast<mf_audio_mixer_context_t*>(object->state);
    mf_audio_mixer_message_t m;
    const uint32_t number = mf_process_audio_mixer_message(ctx, object->handle, &m, text, length);
    // The object's activity text is swapped with relaxed atomic stores, so it can be read while
    // the message is handled.
    __atomic_store_n(&object->activity, static_cast<const char*>("mixer process message"), __ATOMIC_RELAXED);
    // The parser has already reported its own error, so an unknown message gives two errors, as
    // the test expects.
    if (number == MF_AUDIO_MIXER_UNKNOWN)
        mf_errorf(ctx, object->handle, "Unrecognised audio mixer message.");
    else if (c != nullptr)
        apply(c, number, m);
    __atomic_store_n(&object->activity, static_cast<const char*>("mixer process message ok"), __ATOMIC_RELAXED);
}
