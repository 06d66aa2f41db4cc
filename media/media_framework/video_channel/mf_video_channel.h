#pragma once
// The "video_channel" object type: one RTP video switch (video_channel) per
// object. The object passes its two configuration messages on to the
// switch, runs it, turns its state changes into JSON reports and sends its
// statistics every 2.5 s. The control messages are in mf_video_channel_apply.cpp.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "media/media_framework/engine/media_framework.h"
#include "media/video/video_channel/video_channel.h"

struct mf_video_channel_context
{
public:
    // Builds the switch from the framework's media environment; channel stays
    // null when its memory cannot be had.
    mf_video_channel_context(mf_global_context* framework, mf_object_t* object);
    ~mf_video_channel_context();
    mf_video_channel_context(const mf_video_channel_context&) = delete;
    mf_video_channel_context& operator=(const mf_video_channel_context&) = delete;

    void notify_downstream_objects();
    // The "VideoChannelReport" body: the conditional groups only when present.
    static void fill_report_body(const video_channel_report& report, nlohmann::json& body);
    void send_new_stream_report(uint64_t session_object_id, uint8_t session_vid);
    void send_output_stream_report(uint64_t session_object_id, uint8_t session_vid);

    mf_global_context* framework;
    uint64_t object_handle;
    mf_object_t* object;
    video_channel* channel;

private:
    media_environment* m_environment;
};

extern const mf_object_call_table_t mf_video_channel_call_table;

void mf_video_channel_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_channel_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_video_channel_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block);
void mf_video_channel_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_channel_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t nominal_time);
uint64_t mf_video_channel_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t nominal_time);
rtp_input* mf_video_channel_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
rtp_output* mf_video_channel_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
