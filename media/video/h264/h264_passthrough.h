#pragma once
// Sending a received H.264 stream on unchanged: whether the encoder may pass
// a stream through at all, and the forwarding of one received RTP payload
// through the encoder's own packetiser (its SSRC, sequence numbers and time
// stamps).

#include <cstdint>

struct h264_encoder;

// Process-wide switch (initially on): forwarding of a joined stream's payloads.
extern bool encoded_video_forward_enable;

// allow_passthrough when passthrough is possible at all, else 0 with one
// failure flag: 0x1 switched off, 0x8 no packet builder, 0x10 temporal
// layers, 0x20 multi-layer mode (checked in this order).
uint8_t h264_encoder_allow_passthrough(const h264_encoder* enc, uint32_t* out_flags);

// Forwards one received RTP payload (after the RTP header) as part of the
// frame being sent; marker is the received packet's marker bit. SEI passes
// only when allowed and not our own media-control SEI; type 30 is dropped;
// FU-A fragments pass unchanged when mode-1 forwarding is allowed; STAP-A
// units are forwarded one by one (a malformed aggregation stops with an
// internal error); anything else is repacketised as a NAL unit.
void h264_encoder_forward_payload(h264_encoder* enc, const uint8_t* payload, int length, uint32_t time, bool marker);
