#pragma once
// Raw video files: frames of planar YUV 4:2:0 (luma, U, V; chroma planes of
// (w+1)/2 x (h+1)/2 bytes) with nothing between them, optionally each
// followed by its motion hint record. Width, height and frame rate stand in
// the file name ("talk_1280x720_30.yuv"; "...yuvh" in hint mode).

#include <cstdint>
#include <cstdio>

struct media_environment;
struct videosurface;

// Bit 0: open for writing (a new file; an existing file or a link is refused).
#define VIDEOFILE_FLAG_WRITE 0x1u
// Bit 1 (with bit 0): the path is a base name placed in the media debug directory.
#define VIDEOFILE_FLAG_DEBUG_DIRECTORY 0x2u

// The geometry range a file name may give.
#define VIDEOFILE_MIN_DIMENSION 2u
#define VIDEOFILE_MAX_DIMENSION 16384u

struct videofile_t
{
    media_environment* environment;
    FILE* file;
    uint8_t write;
    int32_t width;
    int32_t height;
    float framerate;
    int64_t frame_size;
    int64_t file_size;
    int32_t num_frames;
    int32_t next_frame;
    uint64_t running_time;
    int32_t hint_size;
    uint8_t hint_mode;
    uint8_t luma_only;
    uint8_t content;
};

// What a file name says: found is false when no underscore is followed by
// "<width>x<height>_<rate>"; valid is false when the first match is out of range.
struct videofile_name_info
{
    bool found;
    bool valid;
    uint32_t width;
    uint32_t height;
    uint32_t rate;
    bool hint_mode;
};

videofile_name_info videofile_scan_name(const char* path);

videofile_t* videofile_open(media_environment* environment, const char* path, uint32_t flags, float rate);
void videofile_close(videofile_t* vf);
uint32_t videofile_width(videofile_t* vf);
uint32_t videofile_height(videofile_t* vf);
float videofile_framerate(videofile_t* vf);
int32_t videofile_num_frames(videofile_t* vf);
void videofile_set_luma_only(videofile_t* vf, bool luma_only);
void videofile_set_content_flag(videofile_t* vf, bool content);
void videofile_prefetch_frames(videofile_t* vf, int32_t n);
// The next frame as a new picture (the caller owns it); null when the file
// holds no whole frame or the read comes up short.
videosurface* videofile_get_frame(videofile_t* vf);
videosurface* videofile_get_frame(videofile_t* vf, int32_t n);
// Appends the picture as one frame; false when the write comes up short or a
// hint-mode file gets a picture without motion hints.
bool videofile_write_frame(videofile_t* vf, videosurface* picture);
