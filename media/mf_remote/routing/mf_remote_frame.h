#pragma once
// Frames of the remote transport on a TCP stream, little-endian:
// u32 magic 0x12345601, u32 length = 1 + payload length, u8 sender host id,
// payload. A frame of length 1 only names its sender.

#include <cstddef>
#include <cstdint>

#define MF_REMOTE_FRAME_MAGIC 0x12345601u
#define MF_REMOTE_FRAME_HEADER_SIZE 9u
// The receiver takes payloads up to 1 MiB; the sender keeps the length field
// at or below 0xFFFF7 so that a whole frame stays below 1 MiB.
#define MF_REMOTE_FRAME_MAX_PAYLOAD 0x100000u
#define MF_REMOTE_FRAME_MAX_SEND_LENGTH 0xFFFF7u

// What the frame reader reports to its connection.
class mf_remote_frame_handler_t
{
public:
    virtual ~mf_remote_frame_handler_t() = default;
    // The sender id differs from the connection's peer; false refuses it.
    virtual bool frame_sender_changed(uint8_t sender) = 0;
    // One complete payload, valid during the call only.
    virtual void frame_payload(uint8_t sender, uint8_t* payload, uint32_t length) = 0;
};

// Parses the complete frames at the start of data and returns the bytes they
// took; an incomplete frame is left for the next call. *error becomes EPROTO
// on a bad magic, a bad length or a refused sender (after its log line).
size_t mf_remote_parse_frames(uint8_t* data, size_t count, uint8_t* peer_host, mf_remote_frame_handler_t* handler,
                              int* error);

// Writes the 9-byte header of a frame with the given payload length.
void mf_remote_frame_header(uint8_t* header, uint8_t sender, uint32_t payload_length);
