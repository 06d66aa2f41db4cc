#include "media/fonts/video_pipeline_services.h"

namespace {
video_pipeline_switches g_switches = {};
int g_iframe_req_limit = 0;
int g_iframe_req_limit_interval = 0;

void store(bool* field, bool on)
{
    __atomic_store_n(field, on, __ATOMIC_RELAXED);
}
} // namespace

// Stand-ins of the passthrough limits and the encoder's codec list and switch:
// the passthrough registry's and the encoder object's definitions win in every
// program that links them.
[[gnu::weak]] uint32_t rx_passthrough_loss_ratio_threshold = 100;
[[gnu::weak]] uint32_t rx_passthrough_loss_history_passthrough_limit = 0x1f;
[[gnu::weak]] uint32_t tx_passthrough_loss_history_passthrough_limit = 0x3;

// Stand-ins until the video decoder object is linked, whose definitions take their place.
[[gnu::weak]] uint32_t video_decoder_get_supported_codecs(char* buffer, unsigned size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    return 0;
}

[[gnu::weak]] uint32_t video_encoder_get_supported_codecs(char* buffer, unsigned size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    return 0;
}

// Stand-ins of the compositor's switches: the compositor's own definitions
// win in every program that links it.
[[gnu::weak]] void video_compose_enable_hud(bool on) { store(&g_switches.compose_hud, on); }
[[gnu::weak]] void video_decode_enable_surface_trace(bool on) { store(&g_switches.decode_surface_trace, on); }
[[gnu::weak]] void video_compose_enable_auto_cropping(bool on) { store(&g_switches.compose_auto_cropping, on); }
[[gnu::weak]] void video_decoder_enable_output_scaling(bool on) { store(&g_switches.decoder_output_scaling, on); }
[[gnu::weak]] void video_encoder_enable_frame_skipping(bool on) { store(&g_switches.encoder_frame_skipping, on); }

video_pipeline_switches video_pipeline_get_switches()
{
    video_pipeline_switches s;
    s.compose_hud = __atomic_load_n(&g_switches.compose_hud, __ATOMIC_RELAXED);
    s.decode_surface_trace = __atomic_load_n(&g_switches.decode_surface_trace, __ATOMIC_RELAXED);
    s.compose_auto_cropping = __atomic_load_n(&g_switches.compose_auto_cropping, __ATOMIC_RELAXED);
    s.decoder_output_scaling = __atomic_load_n(&g_switches.decoder_output_scaling, __ATOMIC_RELAXED);
    s.encoder_frame_skipping = __atomic_load_n(&g_switches.encoder_frame_skipping, __ATOMIC_RELAXED);
    return s;
}

[[gnu::weak]] int video_passthrough_get_iframe_req_limit()
{
    return __atomic_load_n(&g_iframe_req_limit, __ATOMIC_RELAXED);
}

[[gnu::weak]] int video_passthrough_get_iframe_req_limit_interval()
{
    return __atomic_load_n(&g_iframe_req_limit_interval, __ATOMIC_RELAXED);
}

[[gnu::weak]] bool video_passthrough_set_iframe_req_limit(int limit, int interval_s)
{
    if (limit < 0 || interval_s < 0)
        return false;
    __atomic_store_n(&g_iframe_req_limit, limit, __ATOMIC_RELAXED);
    __atomic_store_n(&g_iframe_req_limit_interval, interval_s, __ATOMIC_RELAXED);
    return true;
}
