#pragma once
// The 432-byte record that starts every picture sent down a pipe: size,
// optional checksum and the picture's metadata, little-endian, with a hash
// over bytes 8 to 431. The metadata travels by value only: the lists of
// regions and camera packets are not carried, so a receiver never holds a
// pointer into the sender's memory.

#include <cstdint>

struct videosurface;

#define MF_PIPE_RECORD_SIZE 432u
#define MF_PIPE_RECORD_MARKER 0x12919e1du
#define MF_PIPE_RECORD_FLAG_CHECKSUM 0x1u

struct mf_pipe_picture_record_t
{
    uint8_t bytes[MF_PIPE_RECORD_SIZE];
};

// Fills the record from a planar YUV 4:2:0 picture and hashes it last.
void mf_pipe_record_fill(mf_pipe_picture_record_t* record, const videosurface* picture, bool with_checksum,
                         uint32_t checksum);
uint32_t mf_pipe_record_marker(const uint8_t* record);
uint32_t mf_pipe_record_stored_hash(const uint8_t* record);
uint32_t mf_pipe_record_computed_hash(const uint8_t* record);
uint16_t mf_pipe_record_width(const uint8_t* record);
uint16_t mf_pipe_record_height(const uint8_t* record);
uint32_t mf_pipe_record_flags(const uint8_t* record);
uint32_t mf_pipe_record_checksum(const uint8_t* record);
uint32_t mf_pipe_record_format(const uint8_t* record);
// Copies the carried metadata into a picture's metadata.
void mf_pipe_record_apply_metadata(const uint8_t* record, videosurface* picture);
