#pragma once
// Output of the encoder's NAL units: an Annex B byte stream through the
// output callback, or RFC 6184 RTP payloads (single NAL unit packets, STAP-A
// and FU-A) cut from the frame's packetisation buffer by a small state
// machine and handed to the packet builder.

#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"

struct h264_encoder;
struct videosurface;

#define H264_ENCODER_OUTPUT_BUFFER_SIZE 133120
#define H264_ENCODER_MAX_FLUSH_PASSES 1001

// Packetisation state of one frame.
struct frag_context_t
{
    int32_t state; // 0 idle, 1 unit ready, 2 FU-A in progress, 3 STAP-A open
    int32_t fu_count;
    uint8_t nal_header;
    bool last_slice;
    uint8_t* data;
    int32_t offset;
    int32_t size;
    int32_t max_payload;
    int32_t slice_left;
};

// The part of a frame record that output reads: its packetisation state and
// the permissions negotiated for it.
struct h264_encoder_frame
{
    frag_context_t frag;
    bool stap_allowed;    // STAP-A packets
    bool fua_allowed;     // FU-A fragments
    bool aggfrag_allowed; // a STAP-A may end with the first fragment of an FU-A
    bool remote_hello;
    uint8_t uc_patch_value; // 2 intra, 1 predicted
    int32_t quality;
    // Camera movement to the nearest reference by the pictures' camera
    // metadata: the pan delta, and the zoom as the reference's crop position
    // against the picture's with the size ratios reference/picture (1/256).
    bool camera_pan;
    int32_t pan_dx, pan_dy;
    bool camera_zoom;
    int32_t zoom_dx, zoom_dy;
    int32_t zoom_x256, zoom_y256;
    // A coded picture's end record waits for its finished reconstruction:
    // the packet ending the frame only marks it due, and frame encoding
    // sends it with the reconstructed picture.
    bool hold_end_record;
    bool end_record_due;
};

// Outputs the writer's whole bytes as one NAL unit behind nal_header; flush
// marks the frame's last unit, emulation inserts emulation prevention bytes.
void h264_encoder_output_slice(h264_encoder* enc, uint8_t nal_header, bs_wr_t* writer, bool flush, bool emulation);
void h264_encoder_output_slice_bytes(h264_encoder* enc, uint8_t nal_header, const uint8_t* bytes, int n, bool flush,
                                     bool emulation);
int h264_encoder_try_flush_pbuf(h264_encoder* enc, frag_context_t* fc, bool final);
void h264_encoder_end_packet(h264_encoder* enc, bool end_of_frame);
void h264_encoder_flush_packetization_state(h264_encoder* enc);
void h264_encoder_output_passthrough_packet(h264_encoder* enc, const uint8_t* bytes, int length, bool end_of_frame);
void h264_encoder_fec_update(h264_encoder* enc, bool final);
// Target bytes left in an open STAP-A packet that cannot end with a fragment
// (the next slice has to fit whole), or -1.
int h264_encoder_open_aggregation_room(h264_encoder* enc);
void h264_encoder_do_output_callback(h264_encoder* enc, const uint8_t* bytes, int length, videosurface* surf);
void h264_encoder_initialize_memory(h264_encoder* enc, void* buffer, int length);

// Copies n payload bytes to out with H.264 emulation prevention; returns the
// bytes written (out needs n + n / 2 bytes).
int h264_encoder_emulation_prevention(const uint8_t* in, int n, uint8_t* out);

// Frame permissions from the parameters and the negotiated features.
void h264_encoder_frame_permissions(const h264_encoder* enc, h264_encoder_frame* frame);
