#pragma once
// The "video_encoder" object type: one video encoder engine with its RTP
// sender bound to the framework. Every packet the sender finishes passes the
// object's pacing queue and goes up through the framework (as RTP, or as
// tunnelled data) and, once asked for, to the engine's RTP outputs. Its
// control messages are in mf_video_encoder_apply.cpp.

#include <cstdint>

#include "media/media_common/include/ring_queue.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/video_encoder/video_encoder.h"

#define MF_VIDEO_ENCODER_PACING_QUEUE_SIZE 1024u
// Above this many queued packets the queue is sent regardless of release times.
#define MF_VIDEO_ENCODER_PACING_BACKLOG 512u
#define MF_VIDEO_ENCODER_MAX_CSRC 16
#define MF_VIDEO_ENCODER_MAX_PACING_BIT_RATE 50000000u

namespace rtp {

struct PacketToDispatch
{
    rtp_packet* packet;     // owned reference, released by pop_front
    uint64_t release_time;  // NTP 32.32
};

// The pacing queue: a fixed ring, so queueing costs one reference and no allocation.
class Dispatcher
{
public:
    static constexpr uint32_t capacity() { return MF_VIDEO_ENCODER_PACING_QUEUE_SIZE; }
    uint32_t size() const { return m_ring.size(); }
    bool empty() const { return m_ring.empty(); }
    // Takes over the caller's reference.
    void push_back(rtp_packet* packet, uint64_t release_time) { m_ring.push_back({packet, release_time}); }
    PacketToDispatch& front() { return m_ring.front(); }
    void pop_front()
    {
        PacketToDispatch& head = m_ring.front();
        if (head.packet != nullptr)
            rtp_packet_destroy(head.packet);
        head = {nullptr, 0};
        m_ring.pop_front();
    }
    void clear()
    {
        while (!empty())
            pop_front();
    }

private:
    RingQueue<PacketToDispatch, MF_VIDEO_ENCODER_PACING_QUEUE_SIZE> m_ring;
};

} // namespace rtp

struct mf_video_encoder_context_t
{
    mf_global_context* framework = nullptr;
    uint64_t handle = 0;
    video_encoder_t* encoder = nullptr;
    mf_object_t* object = nullptr;
    rtp_tx_t* rtp_tx = nullptr;
    uint32_t configure_count = 0;
    uint32_t last_rtp_timestamp = 0;
    uint32_t period_packets = 0;
    uint32_t period_octets = 0;
    uint32_t period_frames = 0;
    uint32_t ssrc = 0;
    uint32_t sequence_number = 0;
    int32_t largest_packet = 0;
    uint64_t last_report_ms = 0;
    uint32_t frame_packets = 0;
    uint32_t frame_octets = 0;
    uint32_t max_frame_packets = 0;
    uint32_t max_frame_octets = 0;
    bool sent_any = false;
    uint32_t report_count = 0;
    bool json_reports = false;
    bool pacing_auto_tune = false;
    uint32_t pacing_max_bit_rate = 0;
    uint32_t pacing_bit_rate = 0;
    uint32_t pacing_tuned_bit_rate = 0;
    uint32_t pacing_heavy_loss_count = 0;
    uint16_t vid_extension_id = 0;
    uint32_t csrc_count = 0;
    uint32_t csrcs[MF_VIDEO_ENCODER_MAX_CSRC] = {};
    uint32_t total_frames = 0;
    uint32_t total_packets = 0;
    uint32_t total_octets = 0;
    uint64_t rtp_tunnel_dest_id = 0;
    uint64_t last_run_time = 0;
    double frame_interval = 0.0;
    rtp::Dispatcher pacing_queue;
    uint32_t dispatch_bit_rate = 0;
    uint64_t next_release_time = 0;
    // When the next packet may leave by the rate, counted from the packets
    // that actually left (NTP 32.32): packets that were all due by the time
    // a long encode ended still leave at the rate, not in one burst.
    uint64_t departure_time = 0;
    zq_trace_stuff trace = {};
    bool rtp_output_enabled = false;
    bool framework_dispatch_disabled = false;

    // Hands one packet on; takes and drops no reference.
    void deliver_packet(rtp_packet* packet);
};

extern const mf_object_call_table_t mf_video_encoder_call_table;

void mf_video_encoder_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_encoder_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_video_encoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block);
void mf_video_encoder_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_encoder_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t nominal_time);
uint64_t mf_video_encoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t nominal_time);
video_input_t* mf_video_encoder_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
rtp_output* mf_video_encoder_get_rtp_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// The sender's output: the packet step (pacing queue, statistics).
rtp_output_errorcode_t mf_video_encoder_packet_sent(void* context, rtp_packet_t* packet);
// The periodic run's work at a given NTP time: releases what is due and
// returns the 90 kHz ticks until the next call.
uint64_t mf_video_encoder_release_due(mf_video_encoder_context_t* c, uint64_t now);
// The run's frame-interval estimate at a given NTP time.
void mf_video_encoder_note_run(mf_video_encoder_context_t* c, uint64_t now);

void mf_video_encoder_send_report(mf_global_context* ctx, mf_object_t* object);
void mf_video_encoder_send_json_report(mf_global_context* ctx, mf_object_t* object);



