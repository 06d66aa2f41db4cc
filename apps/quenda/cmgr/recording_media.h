#pragma once

// What a finished recording holds, read from its MP4 boxes without decoding:
// whether there is any media at all (a movie box or a movie fragment), where
// the movie header sits, and how long the longest track plays. ffmpeg is a
// separate process that may have died anywhere, so every byte is outside
// input: sizes are checked against the file and against fixed caps.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Quenda::Cmgr {

struct RecordingMedia
{
    bool hasMovie = false;      // a top-level "moov"
    bool hasFragment = false;   // at least one top-level "moof"
    bool hasMovieHeader = false;
    uint64_t movieHeaderAt = 0;  // file offset of the "mvhd" type field
    uint8_t movieHeaderVersion = 0;
    uint64_t durationMs = 0;     // the longest track, from its samples
    // The boxes run past the end of the file (a child killed while writing);
    // wholeEnd is where the last whole box ends, before a fragment whose
    // media box is cut.
    bool truncated = false;
    uint64_t wholeEnd = 0;

    bool hasMedia() const { return hasMovie || hasFragment; }
};

// Reads length bytes at offset; false when they are not all there.
using RecordingReader = std::function<bool(uint64_t offset, void* out, size_t length)>;

// Walks the top-level boxes of a file of the given size.
RecordingMedia recordingMediaInspect(const RecordingReader& read, uint64_t size);
// The same over a file; a file that cannot be opened holds nothing.
RecordingMedia recordingMediaInspectFile(const char* path);

}  // namespace Quenda::Cmgr
