#pragma once
// RTP connections: a producer's rtp_output joined to a consumer's rtp_input,
// the packet counterpart of the audio connection. At connection the output
// copies the input's packet entry, so the producer hands packets straight to
// its consumer; the input receives the output's side-channel entry, through
// which the consumer learns the stream's description. Inline: every object
// that connects carries its own copy of this code.

#include <cstdint>
#include <cstring>

#include "media/media_common/include/media_marker.h"

struct rtp_packet;

// Description of a stream, copied whole along connections and between packet FIFOs.
struct rtp_sidechannel_data
{
    bool valid;
    uint8_t payload_type;
    uint8_t audio_level_extension_id;   // RFC 6464 one-byte header-extension id, 0 = none
    uint32_t clock_rate;
    // Video streams: the framework's session of the stream and the one-byte
    // header-extension id that marks switch points (0 = none).
    uint64_t session_object_id;
    uint8_t session_vid;
    uint8_t switch_mark_extension_id;
};

typedef void (*rtp_packet_entry_fn)(void* user_data, const rtp_packet* packet);
typedef void (*rtp_sidechannel_entry_fn)(void* user_data, rtp_sidechannel_data& data);
typedef void (*rtp_connection_notify_fn)(void* connection_user_data, bool connected, bool after);

struct rtp_output;

struct rtp_input
{
    uint32_t marker;
    rtp_output* connected_to;
    void* user_data;
    rtp_packet_entry_fn packet;
    rtp_connection_notify_fn connection_notify;
    void* connection_user_data;
    // Copied from the connected output.
    rtp_sidechannel_entry_fn sidechannel;
    void* sidechannel_user_data;
    uint32_t connection_count;
    uint32_t generation;
};

struct rtp_output
{
    uint32_t marker;
    rtp_input* connected_to;
    void* user_data;
    rtp_sidechannel_entry_fn sidechannel;
    rtp_connection_notify_fn connection_notify;
    void* connection_user_data;
    // Copied from the connected input.
    rtp_packet_entry_fn packet;
    void* packet_user_data;
    uint32_t connection_count;
    uint32_t generation;
};

inline void rtp_input_init(rtp_input* in)
{
    memset(static_cast<void*>(in), 0, sizeof(*in));
    media_marker_init(&in->marker);
}

inline void rtp_output_init(rtp_output* out)
{
    memset(static_cast<void*>(out), 0, sizeof(*out));
    media_marker_init(&out->marker);
}

inline void rtp_connect(rtp_output* out, rtp_input* in)
{
    media_marker_check(&out->marker, "rtp output");
    media_marker_check(&in->marker, "rtp input");
    zq_media_assertf(out->connected_to == nullptr, "out->connected_to == nullptr");
    if (in->connection_notify != nullptr)
        in->connection_notify(in->connection_user_data, true, false);
    if (out->connection_notify != nullptr)
        out->connection_notify(out->connection_user_data, true, false);
    out->packet = in->packet;
    out->packet_user_data = in->user_data;
    in->sidechannel = out->sidechannel;
    in->sidechannel_user_data = out->user_data;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    out->connected_to = in;
    in->connected_to = out;
    out->generation++;
    in->connection_count++;
    if (in->connection_notify != nullptr)
        in->connection_notify(in->connection_user_data, true, true);
    if (out->connection_notify != nullptr)
        out->connection_notify(out->connection_user_data, true, true);
}

inline void rtp_disconnect(rtp_output* out)
{
    media_marker_check(&out->marker, "rtp output");
    rtp_input* in = out->connected_to;
    zq_media_assertf(in != nullptr, "in != nullptr");
    zq_media_assertf(in->connected_to == out, "in->connected_to == out");
    if (in->connection_notify != nullptr)
        in->connection_notify(in->connection_user_data, false, false);
    if (out->connection_notify != nullptr)
        out->connection_notify(out->connection_user_data, false, false);
    out->connected_to = nullptr;
    in->connected_to = nullptr;
    out->packet = nullptr;
    out->packet_user_data = nullptr;
    in->sidechannel = nullptr;
    in->sidechannel_user_data = nullptr;
    out->generation++;
    in->generation++;
    if (in->connection_notify != nullptr)
        in->connection_notify(in->connection_user_data, false, true);
    if (out->connection_notify != nullptr)
        out->connection_notify(out->connection_user_data, false, true);
}

// A producer's packet through its output; false when nothing is connected.
inline bool rtp_output_send(rtp_output* out, const rtp_packet* packet)
{
    if (out->connected_to == nullptr || out->packet == nullptr)
        return false;
    out->packet(out->packet_user_data, packet);
    return true;
}

inline void rtp_input_destroy(rtp_input* in)
{
    media_marker_destroy(&in->marker, "rtp input");
}

inline void rtp_output_destroy(rtp_output* out)
{
    media_marker_destroy(&out->marker, "rtp output");
}
