#pragma once
// Motion hints: per 16x16 macroblock of one picture, the coding mode, flags
// and motion vector the H.264 bitstream gave. Reference counted and carried
// with the picture; a fixed big-endian binary form (version 1) is written
// beside pictures in motion-hint files.

#include <cstdint>
#include <cstdio>

struct mhint_mb_t
{
    uint8_t flags;
    uint8_t mode;
    uint8_t extra0;
    uint8_t extra1;
    int16_t mv_x;   // quarter pixels
    int16_t mv_y;
};
static_assert(sizeof(mhint_mb_t) == 8, "a macroblock record is 8 bytes");

#define MHINT_MB_FLAG_OWN_BOX 0x08
#define MHINT_MB_FLAG_DESCRIBED 0x10
#define MHINT_FORM_VERSION 1
#define MHINT_FORM_HEADER_SIZE 64

struct mhint
{
    mhint_mb_t* macroblocks;
    int16_t stride;
    int16_t width;
    int16_t height;
    int16_t mb_width;
    int16_t mb_height;
    int32_t num_mbs;
    uint64_t reference_sample_time;
    uint64_t surface_sample_time;
    bool intra_frame;
    bool is_reference;
    int32_t reference_count;
    uint32_t* marker;
};
typedef mhint mhint_t;

mhint_t* mhint_create(int width, int height, bool zero);
mhint_t* mhint_reference(mhint_t* mh);
void mhint_destroy(mhint_t* mh);
void mhint_safe_destroy(mhint_t** mh);
void mhint_clear(mhint_t* mh);
void mhint_set_reference_sample_time(mhint_t* mh, uint64_t t);
uint64_t mhint_get_reference_sample_time(mhint_t* mh);
void mhint_check(mhint_t* mh);
void mhint_compare(mhint_t* a, mhint_t* b);
mhint_mb_t* mhint_get_mb(mhint_t* mh, int column, int row);

uint32_t mhint_serialized_size(int width, int height);
uint32_t mhint_serialize(mhint_t* mh, uint8_t* buf, uint32_t size);
// A form of another version, or one whose picture needs more than the largest
// block the motion-hint allocator gives, yields null and 0.
uint32_t mhint_deserialize(mhint_t** out, const uint8_t* buf, uint32_t length);
void mhint_fwrite(FILE* file, mhint_t* mh);
// Null on a short read or when the form read back is of another picture size.
mhint_t* mhint_fread(FILE* file, int width, int height);

// Largest picture area (in macroblocks) a motion hint can describe.
int32_t mhint_max_macroblocks();
