// The video channel's JSON reports: a new active input, an output that
// started forwarding, and the periodic statistics.
#include <nlohmann/json.hpp>

#include "media/media_framework/grammar/mf_report.h"
#include "media/media_framework/video_channel/mf_video_channel.h"

// Only the active-stream group depends on has_data. The pending group appears only when the
// pending stream has counted packets, so a pending input that has received nothing yet adds no
// pending fields. Each counter is cast to a fixed-width type before it goes into the JSON.
void mf_video_channel_context::fill_report_body(const video_channel_report& r, nlohmann::json& body)
{
    if (r.has_data != 0) {
        body["activeSsrc"] = uint32_t(r.active_ssrc);
        body["activeCsi"] = uint32_t(r.active_csi);
        body["activePacketsCurrentStream"] = uint32_t(r.active_packets_current_stream);
        body["activeOctetsCurrentStream"] = uint32_t(r.active_octets_current_stream);
    }
    body["activeTotalPacketsInInterval"] = uint32_t(r.active_packets_in_interval);
    body["activeTotalOctetsInInterval"] = uint32_t(r.active_octets_in_interval);
    // Any nonzero other_input_state is reported as "pending" and zero as "inactive", so finer
    // values are not told apart.
    body["otherInputState"] = r.other_input_state != 0 ? "pending" : "inactive";
    if (r.pending_packets_current_stream != 0) {
        body["pendingSsrc"] = uint32_t(r.pending_ssrc);
        body["pendingCsi"] = uint32_t(r.pending_csi);
        body["pendingPacketsCurrentStream"] = uint32_t(r.pending_packets_current_stream);
        body["pendingOctetsCurrentStream"] = uint32_t(r.pending_octets_current_stream);
    }
    body["activeInputChanges"] = uint16_t(r.active_input_changes);
    body["connectedOutputs"] = uint16_t(r.connected_outputs);
    body["forwardedPacketsInInterval"] = uint64_t(r.forwarded_packets_in_interval);
    body["forwardedOctetsInInterval"] = uint64_t(r.forwarded_octets_in_interval);
    body["droppedPacketsInInput"] = uint32_t(r.dropped_packets_in_input);
}

// Session object ids are reported by their low 32 bits.
void mf_video_channel_context::send_new_stream_report(uint64_t session_object_id, uint8_t session_vid)
{
    nlohmann::json body = nlohmann::json::object();
    // For example, the id 4294967396 (0x100000064) is reported as 100.
    body["ingressSessionObjectId"] = uint32_t(session_object_id);
    body["ingressSessionVid"] = session_vid;
    mf_send_json_report(framework, object_handle, "VideoChannelAddNewStreamReport", body);
}

// Sends the same two fields as the new-stream report, named as egress, under
// "VideoChannelOutputActiveReport".
void mf_video_channel_context::send_output_stream_report(uint64_t session_object_id, uint8_t session_vid)
{
    nlohmann::json body = nlohmann::json::object();
    body["egressSessionObjectId"] = uint32_t(session_object_id);
    body["egressSessionVid"] = session_vid;
    mf_send_json_report(framework, object_handle, "VideoChannelOutputActiveReport", body);
}
