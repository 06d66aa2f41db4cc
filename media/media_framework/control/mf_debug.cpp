// The framework's debug commands.
#include "media/media_framework/control/mf_debug.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "common/zq_ntp/zq_ntp.h"
#include "media/audio/audio_encoder/audio_shared_encoder.h"
#include "media/audio/mixer/mixer.h"
#include "media/fonts/video_pipeline_services.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/lipsync.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/media_framework/control/mf_debug_switches.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/engine/mf_load_management.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_memory_status.h"
#include "media/video/video_decoder/video_decoder_error.h"
#include "media/video/video_decoder/video_decoder_scene_analysis.h"
#include "media/video/video_passthrough/video_passthrough.h"

namespace {

// Every handler below matches this print signature; its first argument is the context that
// mf_debug passes on, which is the framework handle.
typedef media_debug_command_print_fn print_fn;

// A switch is a plain variable of its owner (bool or byte), or one that its
// owner keeps behind a getter and a setter.
struct flag_switch
{
    // Exactly one storage form is meant to be set per switch: a bool, a byte, or a getter and
    // setter pair; the g_ tables below fill one form and leave the rest null.
    bool* flag;
    uint8_t* byte;
    bool (*get)();
    void (*set)(bool);
};

// The getter wins over storage; otherwise the bool is read, and failing that the byte, where any
// nonzero byte counts as on.
bool get_flag(const flag_switch* s)
{
    if (s->get != nullptr)
        return s->get();
    return s->flag != nullptr ? *s->flag : *s->byte != 0;
}

// The setter wins over storage, mirroring get_flag; a byte switch is written as exactly 1 or 0 so
// that get_flag reads it back consistently.
void set_flag(const flag_switch* s, bool on)
{
    if (s->set != nullptr)
        s->set(on);
    else if (s->flag != nullptr)
        *s->flag = on;
    else
        *s->byte = on ? 1 : 0;
}

// Shared handler for every flag_switch command: with no argument it only reports, with one it sets
// and then reports the value read back through get_flag.
bool flag_command(unsigned long context, print_fn print, int argc, const char** argv, void* user_data)
{
    const flag_switch* s = static_cast<const flag_switch*>(user_data);
    // A switch with no storage is usable only with both getter and setter; a getter alone would
    // leave set_flag writing through a null byte pointer.
    if (s == nullptr || (s->flag == nullptr && s->byte == nullptr && (s->get == nullptr || s->set == nullptr)))
        return false;
    // Only "off" and "no" turn the switch off; any other word, such as "1" or "yes", turns it on.
    // Arguments after the first are ignored.
    if (argc >= 2)
        set_flag(s, !(strcmp(argv[1], "off") == 0 || strcmp(argv[1], "no") == 0));
    print(context, "value set to: %s\n", get_flag(s) ? "on" : "off");
    return true;
}

// The print function's context is the framework handle: pass it on.
#define PRINT(...) print(context, __VA_ARGS__)

// Describes a command that takes exactly on or off; setter2 is an optional second switch flipped
// together with the first, as kHud does for the surface trace.
struct on_off_command
{
    void (*setter)(bool);
    void (*setter2)(bool);
    const char* enabling;
    const char* disabling;
};

// Adapter giving zq_media_log_set_printf the single-bool setter shape that on_off_command needs,
// with no extra argument.
void set_media_log_printf(bool on)
{
    zq_media_log_set_printf(on, nullptr);
}

const on_off_command kHud = {video_compose_enable_hud, video_decode_enable_surface_trace, "mf debug: enabling hud\n",
                             "mf debug: disabling hud\n"};
const on_off_command kAutocrop = {video_compose_enable_auto_cropping, nullptr, "mf debug: enabling autocropping\n",
                                  "mf debug: disabling autocropping\n"};
const on_off_command kDecoderScaling = {video_decoder_enable_output_scaling, nullptr,
                                        "mf debug: enabling decoder scaling\n", "mf debug: disabling decoder scaling\n"};
const on_off_command kFrameSkipping = {video_encoder_enable_frame_skipping, nullptr,
                                       "mf debug: enabling video encoder frame skipping\n",
                                       "mf debug: disabling video encoder frame skipping\n"};
const on_off_command kMediaLogPrintf = {set_media_log_printf, nullptr, "mf debug: enabling media log printf\n",
                                        "mf debug: disabling media log printf\n"};

// Requires exactly one argument, spelled exactly "on" or "off"; anything else is refused before
// any setter runs, so a bad argument changes nothing.
bool on_off(unsigned long context, print_fn print, int argc, const char** argv, void* user_data)
{
    const on_off_command* c = static_cast<const on_off_command*>(user_data);
    if (argc != 2)
        return false;
    const bool on = strcmp(argv[1], "on") == 0;
    if (!on && strcmp(argv[1], "off") != 0)
        return false;
    c->setter(on);
    if (c->setter2 != nullptr)
        c->setter2(on);
    PRINT("%s", on ? c->enabling : c->disabling);
    return true;
}

// Accepts only a whole string that is a number: "12" gives 12, while "", "12x" and an out-of-range
// value are refused (strtol sets errno to ERANGE). Base 0 lets strtol take "0x10" as 16 and "010"
// as 8.
bool parse_int(const char* text, long* out, int base = 10)
{
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, base);
    if (end == text || *end != '\0' || errno != 0)
        return false;
    *out = v;
    return true;
}

// Without an argument it reports the current count; with one it accepts 0 through 1000000, and the
// help text says 0 disables the exit.
bool keepalives(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc == 1) {
        PRINT("mf_debug: current sequential keepalive failures before exit is %d\n",
              mf_get_sequential_keepalive_failures_before_exit());
        return true;
    }
    long n = 0;
    // The upper bound keeps the value within int before the narrowing casts below.
    if (argc != 2 || !parse_int(argv[1], &n) || n < 0 || n > 1000000)
        return false;
    PRINT("mf_debug: setting sequential keepalive failures before exit to %d\n", int(n));
    mf_set_sequential_keepalive_failures_before_exit(int(n));
    return true;
}

// Monotonic so the spin below is unaffected by wall-clock changes; 2 s plus 500000000 ns gives
// 2500 ms.
uint64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

// Faults for exercising the crash handler: only when the media configuration
// enables them ("debug_faults = true"); off by default.
bool crash_debug_command_handler(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    // A missing parameter and a false one are treated alike: both refuse the command before any
    // argument is looked at.
    bool enabled = false;
    if (!zq_configfile_get_bool_parameter("debug_faults", &enabled) || !enabled) {
        PRINT("mf debug: crash commands are disabled (debug_faults is off)\n");
        return false;
    }
    // Busy-waits on the calling thread for up to 600000 ms (ten minutes), holding that thread for
    // the whole time.
    if (argc == 3 && strcmp(argv[1], "spin") == 0) {
        long ms = 0;
        if (!parse_int(argv[2], &ms) || ms < 0 || ms > 600000)
            return false;
        PRINT("mf debug: spinning for %d ms\n", int(ms));
        const uint64_t start = monotonic_ms();
        while (monotonic_ms() - start < uint64_t(ms)) {
        }
        PRINT("mf debug: spin finished\n");
        return true;
    }
    // exit runs atexit handlers and flushes stdio; the _exit case below ends the process without
    // either.
    if (argc == 2 && strcmp(argv[1], "exit") == 0) {
        PRINT("mf debug: forcing exit with exit\n");
        exit(EXIT_FAILURE);
    }
    if (argc == 2 && strcmp(argv[1], "_exit") == 0) {
        PRINT("mf debug: forcing exit with _exit\n");
        _exit(EXIT_FAILURE);
    }
    return false;
}

// The context is cast back to the framework handle that mf_debug passed in, so the dump covers the
// framework that received the command.
bool debug_dump(unsigned long context, print_fn print, int, const char**, void*)
{
    PRINT("dumping mf debug state\n");
    mf_dump_debug(mf_handle_t(context));
    PRINT("dumping mf debug state done\n");
    return true;
}

// Only the exact form "font_cache flush" is accepted.
bool font_cache(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc != 2 || strcmp(argv[1], "flush") != 0)
        return false;
    PRINT("mf debug: flushing font cache\n");
    zq_font_cache_flush();
    return true;
}

// "auto" clears the fixed level to 0; "fixed n" takes 0 through 255 and turns auto off, so the two
// modes never hold at once.
bool throttle(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc == 2 && strcmp(argv[1], "auto") == 0) {
        mf_auto_throttle = true;
        mf_fixed_throttle = 0;
        PRINT("setting mf to auto throttle\n");
        return true;
    }
    long n = 0;
    if (argc == 3 && strcmp(argv[1], "fixed") == 0 && parse_int(argv[2], &n) && n >= 0 && n <= 255) {
        mf_auto_throttle = false;
        mf_fixed_throttle = uint32_t(n);
        PRINT("setting mf to fixed throttle level %d\n", int(n));
        return true;
    }
    return false;
}

// One per direction, so a single handler serves both rxne and txne: enable switches the
// framework's emulator on or off, and get returns it, or null while it is off.
struct emulator_side
{
    const char* name;
    void (*enable)(mf_handle_t, bool);
    simple_network_emulator* (*get)(mf_handle_t);
};
const emulator_side kRx = {"rxne", mf_enable_rx_network_emulator, mf_get_rx_ne};
const emulator_side kTx = {"txne", mf_enable_tx_network_emulator, mf_get_tx_ne};

bool network_emulator(unsigned long context, print_fn print, int argc, const char** argv, void* user_data)
{
    const emulator_side* side = static_cast<const emulator_side*>(user_data);
    const mf_handle_t framework = mf_handle_t(context);
    if (argc < 2)
        return false;
    // Enable switches the framework side on first, so that get can return an emulator to
    // configure; with no SSRC argument, SSRC filtering is cleared.
    if (strcmp(argv[1], "enable") == 0) {
        PRINT("%s: enabling\n", side->name);
        side->enable(framework, true);
        if (simple_network_emulator* ne = side->get(framework)) {
            if (argc >= 3)
                simple_network_emulator_set_ssrc(ne, true, zq_media_util_atoh(argv[2]));
            else
                simple_network_emulator_set_ssrc(ne, false, 0);
            simple_network_emulator_enable(ne, true);
        }
        // Enable reports success even when no emulator could be obtained.
        return true;
    }
    // Every other subcommand needs an emulator that is already enabled.
    simple_network_emulator* ne = side->get(framework);
    if (ne == nullptr) {
        PRINT("%s: error, not enabled\n", side->name);
        return false;
    }
    // Disable stops the emulator first, then the framework side, the reverse of the order used by
    // enable.
    if (argc == 2 && strcmp(argv[1], "disable") == 0) {
        PRINT("%s: disabling\n", side->name);
        simple_network_emulator_enable(ne, false);
        side->enable(framework, false);
        return true;
    }
    // Remaining subcommands go to the emulator with argv shifted, so "rxne delay 50" arrives as
    // argc 2 with argv "delay", "50"; the emulator's result becomes the command's result.
    return simple_network_emulator_configure(ne, argc - 1, argv + 1);
}

// Emits a fixed test error for object handle 0, the framework itself, to exercise error reporting.
bool send_errorf(unsigned long context, print_fn, int, const char**, void*)
{
    mf_errorf(mf_get_global_context(mf_handle_t(context)), 0, "test");
    return true;
}

// Pins v into [lo, hi] before narrowing it, so clamp(40, 1, 30) gives 30 and clamp(-5, 1, 16)
// gives 1.
int clamp(long v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : int(v));
}

// Takes a word and a value; an "audio debug" error status is sent before the arguments are
// checked, so even a refused command produces one.
bool audio(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc < 3)
        return false;
    mf_errorf(mf_get_global_context(mf_handle_t(context)), 0, "audio debug");
    const char* word = argv[1];
    const char* value = argv[2];
    if (strcmp(word, "mixer_bypass") == 0 || strcmp(word, "shared_encoders") == 0) {
        // The two accepted words differ in their first letter, so 'm' selects mixer bypass and 's'
        // selects shared encoders.
        const bool bypass = word[0] == 'm';
        const bool on = strcmp(value, "on") == 0;
        if (!on && strcmp(value, "off") != 0)
            return false;
        if (bypass) {
            PRINT("audio: mixer_bypass\n");
            enable_mixer_bypass = on;
            PRINT(on ? ".....enabled\n" : ".....disabled\n");
        } else {
            // The shared-encoder switch is set without printing anything.
            enable_shared_audio_encoders = on;
        }
        return true;
    }
    long n = 0;
    if (!parse_int(value, &n))
        return false;
    // Keeps min no greater than max by raising max: with max 4, "min_mix 6" leaves both at 6.
    if (strcmp(word, "min_mix") == 0 || strcmp(word, "min_min") == 0) {
        mixer_min_mix = clamp(n, 1, 16);
        if (mixer_min_mix > mixer_max_mix)
            mixer_max_mix = mixer_min_mix;
        PRINT("min_mix=%d max_mix=%d\n", mixer_min_mix, mixer_max_mix);
        return true;
    }
    // The mirror image of min_mix: with min 6, "max_mix 3" lowers both to 3.
    if (strcmp(word, "max_mix") == 0 || strcmp(word, "max_min") == 0) {
        mixer_max_mix = clamp(n, 1, 16);
        if (mixer_max_mix < mixer_min_mix)
            mixer_min_mix = mixer_max_mix;
        PRINT("min_mix=%d max_mix=%d\n", mixer_min_mix, mixer_max_mix);
        return true;
    }
    // The threshold is stored as a float but set only in whole decibels from 1 to 30.
    if (strcmp(word, "cut_thr") == 0) {
        const int db = clamp(n, 1, 30);
        mixer_min_max_threshold = float(db);
        PRINT("mxer mixer_min_max_threshold = %d dB\n", db);
        return true;
    }
    return false;
}

// Converts milliseconds to NTP units; a missing or malformed argument is ignored silently and the
// command still reports success.
bool ls_skew(unsigned long, print_fn, int argc, const char** argv, void*)
{
    long ms = 0;
    if (argc >= 2 && parse_int(argv[1], &ms))
        debug_additional_ntp_skew = zq_ms_to_ntp(double(ms));
    return true;
}

// Accepts any complete float text; as with ls_skew, bad input changes nothing yet returns true.
bool video_delay_skew(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc >= 2) {
        char* end = nullptr;
        const float v = strtof(argv[1], &end);
        if (end != argv[1] && *end == '\0') {
            lipsync_set_video_delay_skew(v);
            PRINT("setting video delay skew to %f\n", double(v));
        }
    }
    return true;
}

// Without arguments it reports the limit; otherwise both values must parse and fit in int, since
// long may be wider, and the setter's result decides success.
bool iframe_limit(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc == 1) {
        PRINT("video passthrough iframe limit = %d per %d s\n", video_passthrough_get_iframe_req_limit(),
              video_passthrough_get_iframe_req_limit_interval());
        return true;
    }
    long limit = 0;
    long interval = 0;
    if (argc != 3 || !parse_int(argv[1], &limit) || !parse_int(argv[2], &interval) || limit < INT32_MIN ||
        limit > INT32_MAX || interval < INT32_MIN || interval > INT32_MAX)
        return false;
    const bool ok = video_passthrough_set_iframe_req_limit(int(limit), int(interval));
    PRINT("%s video passthrough iframe limit to %d per %d s\n", ok ? "setting" : "failed to set", int(limit),
          int(interval));
    return ok;
}

// Counts set bits, turning a mask like 0x7 back into the count 3 for the report.
unsigned ones(uint32_t v)
{
    return unsigned(__builtin_popcount(v));
}

// Reports or sets the rx loss ratio together with the rx and tx history masks.
bool loss_limits(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    if (argc == 1) {
        PRINT("passthrough loss limits are currently: %u %u (0x%x) %u (0x%x)", rx_passthrough_loss_ratio_threshold,
              ones(rx_passthrough_loss_history_passthrough_limit), rx_passthrough_loss_history_passthrough_limit,
              ones(tx_passthrough_loss_history_passthrough_limit), tx_passthrough_loss_history_passthrough_limit);
        return true;
    }
    long ratio = 0;
    long rx = 0;
    long tx = 0;
    // Base 0 allows hexadecimal or octal input here, unlike the other numeric commands.
    if (argc != 4 || !parse_int(argv[1], &ratio, 0) || !parse_int(argv[2], &rx, 0) || !parse_int(argv[3], &tx, 0) ||
        ratio < 0 || rx < 0 || tx < 0)
        return false;
    // Counts above 31 are capped so that the shift below stays within 32 bits; a count of 31 gives
    // mask 0x7fffffff.
    const uint32_t rx_count = uint32_t(rx > 31 ? 31 : rx);
    const uint32_t tx_count = uint32_t(tx > 31 ? 31 : tx);
    rx_passthrough_loss_ratio_threshold = uint32_t(ratio);
    // A count of n becomes a mask of the n low bits: 3 gives 0x7 and 0 gives an empty mask.
    rx_passthrough_loss_history_passthrough_limit = (1u << rx_count) - 1u;
    tx_passthrough_loss_history_passthrough_limit = (1u << tx_count) - 1u;
    PRINT("set passthrough loss limits to: %u %u (0x%x) %u (0x%x)", rx_passthrough_loss_ratio_threshold, rx_count,
          rx_passthrough_loss_history_passthrough_limit, tx_count, tx_passthrough_loss_history_passthrough_limit);
    return true;
}

// The bound keeps n within uint32_t before the cast.
bool blob_limit(unsigned long context, print_fn print, int argc, const char** argv, void*)
{
    long n = 0;
    if (argc != 2 || !parse_int(argv[1], &n) || n < 0 || n > long(UINT32_MAX))
        return false;
    mf_blob_set_limit(uint32_t(n));
    PRINT("setting blob limit to %u\n", uint32_t(n));
    return true;
}

// Joins every argument with a trailing space, so "h264_tune a b" sets "a b "; with no arguments
// the default becomes the empty string.
bool h264_tune(unsigned long, print_fn, int argc, const char** argv, void*)
{
    char text[256];
    uint32_t n = 0;
    text[0] = '\0';
    // Advances by what zq_text_append returns and stops once the buffer is used up.
    for (int i = 1; i < argc && n < sizeof(text); ++i)
        n += zq_text_append(text + n, uint32_t(sizeof(text)) - n, "%s ", argv[i]);
    h264_encoder_set_default_tune_string(text);
    return true;
}

bool environment_info(unsigned long context, print_fn print, int, const char**, void*)
{
    // Refreshes the environment's statistics before reading them, so the report is current.
    media_environment* environment = mf_get_media_environment(mf_get_global_context(mf_handle_t(context)));
    media_environment_periodic_stuff(environment, false);
    // The 8192-byte buffer lives on the heap and is passed with its size; if it cannot be
    // allocated, the command fails.
    char* text = static_cast<char*>(malloc(8192));
    if (text == nullptr)
        return false;
    text[0] = '\0';
    media_environment_get_stats(environment, text, 8192);
    PRINT("%s", text);
    free(text);
    return true;
}

// These switches are bound by pointer in kCommands below, so a toggle changes the owning module's
// variable directly.
flag_switch g_fec = {nullptr, &debug_tx_fec_enabled, nullptr, nullptr};
// Lipsync is reached only through its getter and setter, the one switch here without direct
// storage.
flag_switch g_ls_enable = {nullptr, nullptr, lipsync_get_global_enable, lipsync_set_global_enable};
flag_switch g_packet_pacing = {nullptr, &rtp_packet_pacing_enabled, nullptr, nullptr};
flag_switch g_passthrough = {&encoded_video_passthrough_enable, nullptr, nullptr, nullptr};
flag_switch g_decoder_errors = {&show_decoder_errors, nullptr, nullptr, nullptr};
flag_switch g_show_passthrough = {nullptr, &show_passthrough_enable, nullptr, nullptr};
flag_switch g_rolling_loudest = {&rolling_loudest, nullptr, nullptr, nullptr};
flag_switch g_subtract_self = {&mixer_subtract_self, nullptr, nullptr, nullptr};
flag_switch g_overlay_mvs = {&global_overlay_mvs, nullptr, nullptr, nullptr};
flag_switch g_white_cross = {nullptr, &magic_flying_white_cross, nullptr, nullptr};
flag_switch g_face_roi = {&draw_reframing_roi_enabled, nullptr, nullptr, nullptr};
flag_switch g_auto_tune = {&packet_packing_auto_tune_enabled, nullptr, nullptr, nullptr};

// One registry entry: name, handler, short and extended help, and the user_data the handler
// receives.
struct command
{
    const char* name;
    media_debug_command_handler_fn handler;
    const char* help;
    const char* extended;
    const void* user_data;
};

// Several entries share a generic handler (flag_command, on_off, network_emulator), and their
// user_data selects the switch or side it acts on.
const command kCommands[] = {
    {"keepalives", keepalives, "check or set sequential keepalive failures before exit",
     "keepalives [n]\n  check or set sequential keepalive failures before exit (5 s each, 0 disables)\n", nullptr},
    {"crash", crash_debug_command_handler, "force a cpu crash",
     "crash spin <ms>\ncrash exit\ncrash _exit\n  (only when debug_faults is enabled)\n", nullptr},
    {"debug", debug_dump, "dump mf debug", "debug\n  dump mf debug\n", nullptr},
    {"hud", on_off, "compose debugging", "enable/disable visual debug on compositions", &kHud},
    {"font_cache", font_cache, "font cache debugging", "font_cache flush\n", nullptr},
    {"throttle", throttle, "set mf thottle level", "set mf thottle level; throttle fixed <n> or throttle auto",
     nullptr},
    {"autocrop", on_off, "enable/disable compose auto-cropping", "autocrop on|off\n", &kAutocrop},
    {"decoder_scaling", on_off, "enable/disable decoder output scaling", "decoder_scaling on|off\n",
     &kDecoderScaling},
    {"frame_skipping", on_off, "enable/disable video encoder frame skipping", "frame_skipping on|off\n",
     &kFrameSkipping},
    {"rxne", network_emulator, "set/control receive network emulator",
     "rxne enable [ssrc] | disable | packetloss n | corruption n | jitter n | delay n | bandwidth n | buffer n | "
     "delayspike n\n  receive network emulator\n",
     &kRx},
    {"txne", network_emulator, "set/control receive network emulator",
     "txne enable [ssrc] | disable | packetloss n | corruption n | jitter n | delay n | bandwidth n | buffer n | "
     "delayspike n\n  transmit network emulator\n",
     &kTx},
    {"fec", flag_command, "enable/disable tx fec", "fec [on|off]\n", &g_fec},
    {"mf_errorf", send_errorf, "send an mf_errorf", "mf_errorf\n  causes an mf_errorf to be sent", nullptr},
    {"audio", audio, "set mf audio features",
     "audio mixer_bypass on|off | shared_encoders on|off | min_mix n | max_mix n | cut_thr n\n", nullptr},
    {"ls_skew", ls_skew, "add addition outgoing lipsync skew", "ls_skew <ms>\n", nullptr},
    {"ls_enable", flag_command, "enable/disable lipsync", "ls_enable [on|off]\n", &g_ls_enable},
    {"video_delay_skew", video_delay_skew, "video_delay_skew", "video_delay_skew\n  set video_delay_skew", nullptr},
    {"passthrough_iframe_limit", iframe_limit, "passthrough_iframe_limit [ <limit> <interval> ]",
     "passthrough_iframe_limit [ <limit> <interval> ]\n", nullptr},
    {"passthrough_loss_limits", loss_limits,
     "passthrough_loss_limits [ <rx loss ratio> <rx loss number> <tx loss number> ]",
     "passthrough_loss_limits [ <rx loss ratio> <rx loss number> <tx loss number> ]\n", nullptr},
    {"packet_pacing", flag_command, "enable/disable packet pacing", "packet_pacing [on|off]\n", &g_packet_pacing},
    {"passthrough_enable", flag_command, "enable/disable passthrough", "passthrough_enable [on|off]\n",
     &g_passthrough},
    {"show_decoder_errors", flag_command, "show_decoder_errors", "show_decoder_errors [on|off]\n", &g_decoder_errors},
    {"show_passthrough", flag_command, "show_passthrough", "show_passthrough [on|off]\n", &g_show_passthrough},
    {"rolling_loudest", flag_command, "rolling_loudest", "rolling_loudest [on|off]\n", &g_rolling_loudest},
    {"mixer_subtract_self", flag_command, "enable/disable audio mixer subtracting self",
     "mixer_subtract_self [on|off]\n", &g_subtract_self},
    {"overlay_mvs", flag_command, "enable/disable mv overlay", "overlay_mvs [on|off]\n", &g_overlay_mvs},
    {"white_cross", flag_command, "enable/disable encoder white cross", "white_cross [on|off]\n", &g_white_cross},
    {"face_roi_draw", flag_command, "enable/disable drawing of face roi", "face_roi_draw [on|off]\n", &g_face_roi},
    {"blob_limit", blob_limit, "limit the number of blobs", "blob_limit <n>\n", nullptr},
    {"packet_packing_auto_tune", flag_command, "enable/disable packet pacing auto tune",
     "packet_packing_auto_tune [on|off]\n", &g_auto_tune},
    {"h264_tune", h264_tune, "h264 encoder tune", "h264_tune <words>\n", nullptr},
    {"environment_info", environment_info, "environment info", "environment_info\n", nullptr},
    {"media_log_printf", on_off, "enable/disable media log printf", "media_log_printf on|off\n", &kMediaLogPrintf},
};

} // namespace

// Does nothing on a null line, a null print callback or an invalid framework handle; otherwise the
// handle becomes the context, which every handler uses for printing and to find its framework.
void mf_debug(mf_handle_t framework, const char* line, mf_print_callback_t print)
{
    if (line == nullptr || print == nullptr || !mf_check_handle(framework))
        return;
    media_debug_command(static_cast<unsigned long>(framework), line, print);
}

// Lets other modules add commands to the same registry that mf_debug dispatches into.
void mf_debug_register_command(const char* name, media_debug_command_handler_fn handler, const char* help,
                               const char* extended_help, void* user_data)
{
    media_debug_command_register_command(name, handler, help, extended_help, user_data);
}

// Registers every entry of kCommands; the const_cast only fits the registry's void* parameter, and
// the handlers shown here only read through user_data.
void mf_debug_register_framework_commands()
{
    for (const command& c : kCommands)
        media_debug_command_register_command(c.name, c.handler, c.help, c.extended, const_cast<void*>(c.user_data));
}
