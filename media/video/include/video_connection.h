#pragma once
// Video connections: a producer's video_output_t joined to a consumer's
// video_input_t. Pictures flow down through the input's add-surface entry;
// requirements flow up through the back-channel record the consumer fills
// for its producer. The framework links and unlinks the ends while neither
// object runs, so the ends carry no lock. Inline: every object that
// connects carries its own copy of this code.

#include <cstdint>
#include <cstring>

#include "media/media_common/include/media_marker.h"
#include "media/video/layout/layout_pane_usage.h"

struct videosurface;

// What a consumer asks of its producer. A consumer that answers writes the
// whole record; the fields it does not give stay zero.
struct video_backchannel_data_t
{
    uint8_t max_size_present;
    uint8_t max_bit_rate_present;
    uint8_t stable_bit_rate_present;
    uint8_t encoder_answered;
    uint8_t consumer_count_present;
    uint8_t known_good_lipsync;
    uint8_t unscaled;
    uint16_t num_consumers;
    uint16_t max_width;
    uint16_t max_height;
    uint16_t hint_1;
    uint16_t hint_2;
    uint32_t max_bit_rate;
    uint32_t stable_bit_rate;
    uint16_t throttle;
    layout_pane_usage pane_usage;
    uint8_t client_info_present;
    uint8_t receiver_layout;
    uint8_t passthrough_active;
    uint8_t layout_version_present;
    uint32_t layout_version;
    uint8_t client_info[64];
};

typedef void (*video_add_surface_fn)(void* context, videosurface* surface);
typedef void (*video_get_backchannel_fn)(void* context, video_backchannel_data_t* data);
typedef void (*video_connection_change_fn)(void* context, bool connected, bool after);

struct video_output_t;

struct video_input_t
{
    uint32_t marker;
    video_output_t* connected_to;
    void* context;
    void* context2;
    video_add_surface_fn add_surface;
    video_get_backchannel_fn get_backchannel;
    video_connection_change_fn connection_change;
};

struct video_output_t
{
    uint32_t marker;
    video_input_t* connected_to;
    void* consumer_context;
    void* consumer_context2;
    video_add_surface_fn consumer_add_surface;
    video_get_backchannel_fn consumer_get_backchannel;
    void* owner_context;
    video_connection_change_fn connection_state;
};

inline void video_input_init(video_input_t* in, void* context, video_add_surface_fn add_surface,
                             video_get_backchannel_fn get_backchannel, video_connection_change_fn connection_change)
{
    memset(static_cast<void*>(in), 0, sizeof(*in));
    media_marker_init(&in->marker);
    in->context = context;
    in->add_surface = add_surface;
    in->get_backchannel = get_backchannel;
    in->connection_change = connection_change;
}

inline void video_output_init(video_output_t* out, void* owner_context, video_connection_change_fn connection_state)
{
    memset(static_cast<void*>(out), 0, sizeof(*out));
    media_marker_init(&out->marker);
    out->owner_context = owner_context;
    out->connection_state = connection_state;
}

// Tells both ends before (after false) or after (after true) a change.
inline void video_connection_tell(video_output_t* out, video_input_t* in, bool connected, bool after)
{
    if (out->connection_state != nullptr)
        out->connection_state(out->owner_context, connected, after);
    if (in->connection_change != nullptr)
        in->connection_change(in->context, connected, after);
}

inline void video_connect(video_output_t* out, video_input_t* in)
{
    media_marker_check(&out->marker, "video output");
    media_marker_check(&in->marker, "video input");
    zq_media_assertf(out->connected_to == nullptr, "o->connected_to==0");
    zq_media_assertf(in->connected_to == nullptr, "i->connected_to==0");
    video_connection_tell(out, in, true, false);
    out->consumer_context = in->context;
    out->consumer_context2 = in->context2;
    out->consumer_add_surface = in->add_surface;
    out->consumer_get_backchannel = in->get_backchannel;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    out->connected_to = in;
    in->connected_to = out;
    video_connection_tell(out, in, true, true);
}

inline void video_disconnect(video_output_t* out)
{
    media_marker_check(&out->marker, "video output");
    video_input_t* in = out->connected_to;
    if (in == nullptr)
        return;
    media_marker_check(&in->marker, "video input");
    zq_media_assertf(in->connected_to == out, "i->connected_to==o");
    video_connection_tell(out, in, false, false);
    out->connected_to = nullptr;
    in->connected_to = nullptr;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    out->consumer_context = nullptr;
    out->consumer_context2 = nullptr;
    out->consumer_add_surface = nullptr;
    out->consumer_get_backchannel = nullptr;
    video_connection_tell(out, in, false, true);
}

// A producer's picture through its output; false when nothing is connected.
inline bool video_output_add_surface(video_output_t* out, videosurface* surface)
{
    media_marker_check(&out->marker, "video output");
    if (out->connected_to == nullptr || out->consumer_add_surface == nullptr)
        return false;
    out->consumer_add_surface(out->consumer_context, surface);
    return true;
}

// Asks the consumer for its requirements; the record is cleared first, so an
// unconnected output or a consumer without an answer leaves it all zero.
inline bool video_output_get_backchannel(video_output_t* out, video_backchannel_data_t* data)
{
    media_marker_check(&out->marker, "video output");
    memset(static_cast<void*>(data), 0, sizeof(*data));
    if (out->connected_to == nullptr || out->consumer_get_backchannel == nullptr)
        return false;
    out->consumer_get_backchannel(out->consumer_context, data);
    return true;
}

inline void video_input_destroy(video_input_t* in)
{
    media_marker_check(&in->marker, "video input");
    zq_media_assertf(in->connected_to == nullptr, "i->connected_to==0");
    in->marker = MEDIA_MARKER_DEAD;
}

inline void video_output_destroy(video_output_t* out)
{
    media_marker_check(&out->marker, "video output");
    zq_media_assertf(out->connected_to == nullptr, "o->connected_to==0");
    out->marker = MEDIA_MARKER_DEAD;
}
