#pragma once
// The encoder's NAL units that are not slices: sequence and picture
// parameter sets, SEI messages (recovery point, media control, sharpness
// hint, camera metadata) and the PACSI unit of multi-layer streams; and the
// two media-control messages that describe a picture (usage data, layout).

#include <cstddef>
#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"
#include "media/video/videoutils/aspect_ratio.h"

struct h264_encoder;
struct videosurface;
struct layout_info;
struct metadata_packet;

#define H264_SEI_USER_DATA_UNREGISTERED 5
#define H264_SEI_RECOVERY_POINT 6
// Room of the media-control SEI without a packet builder.
#define H264_ENCODER_MC_SEI_ROOM 768
#define H264_ENCODER_LAYOUT_AREA 376
#define H264_ENCODER_CAMERA_METADATA_BUFFER 2048

extern const uint8_t h264_sei_id_sharpness[16];
extern const uint8_t h264_sei_id_camera_metadata[16];
extern const uint8_t h264_sei_id_stream_layout[16];
extern const uint8_t h264_sei_id_pacsi_second[16];
extern const uint8_t h264_sei_id_pacsi_counter[16];

// level_idc for a picture of this size at this target bit rate (not h264uc).
int h264_encoder_level_idc(int width, int height, double target_bitrate);

void h264_encoder_write_sps(h264_encoder* enc, aspect_ratio par, bool flag);
void h264_encoder_write_pps(h264_encoder* enc);
void h264_encoder_write_sei(h264_encoder* enc, bs_wr_t* payload, int payload_type);
void h264_encoder_write_recovery_point_sei(h264_encoder* enc);
// Writes one SEI with as many queued messages as fit; true when one was written.
bool h264_encoder_write_zq_media_control_sei(h264_encoder* enc);
void h264_encoder_write_sharpness_hint_sei(h264_encoder* enc);
void h264_encoder_write_camera_metadata_sei(h264_encoder* enc, const metadata_packet* packets, size_t count);
void h264_encoder_write_usage_data(h264_encoder* enc, const videosurface* picture);
void h264_encoder_write_layout_information(h264_encoder* enc, layout_info* layout);
void h264_encoder_write_PACSI(h264_encoder* enc, int width, int height, float target_bitrate, bool idr,
                              uint32_t decoding_order_counter, bool with_layout, int temporal_layer, int layers,
                              bool top_layer, uint32_t frame_period);
