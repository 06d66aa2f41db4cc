/*
 * Walks the top-level MP4 boxes through a caller's read function, loading only the bodies of moov
 * and moof boxes into memory. From them it derives whether media exists, where the movie header
 * is, how long the longest track plays and where a cut-off file last ends whole. boxAt checks each
 * box header against the bytes left, Span walks the children of a body already in memory, and
 * Tracks gathers per-track timescales and tick counts. These come from the movie's mdhd and trex
 * boxes and from every fragment's tfhd and trun boxes. trex default durations apply only to
 * fragments that follow the moov box, and the tick totals become milliseconds only after the whole
 * walk.
 */
#include "apps/quenda/cmgr/recording_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Quenda::Cmgr {

namespace {

// A movie or fragment box larger than this is not read (ffmpeg's are a few KiB).
constexpr uint64_t kMaxBoxRead = 64u << 20;
// find refuses tracks past this count, so their samples add no duration.
constexpr size_t kMaxTracks = 16;

uint32_t be32(const uint8_t* p)
{
    // Box sizes and fields are big-endian.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t be64(const uint8_t* p)
{
    return (uint64_t(be32(p)) << 32) | be32(p + 4);
}

struct Box
{
    char type[4];
    uint64_t at;      // offset of the box
    uint64_t header;  // bytes of size and type
    uint64_t size;    // whole box
};

// The box at offset within [offset, end); false when its size does not fit.
template <typename Read>
bool boxAt(const Read& read, uint64_t offset, uint64_t end, Box* box)
{
    uint8_t head[16];
    // end < offset is tested first so the subtraction cannot wrap; fewer than 8 bytes cannot hold
    // a size and a type.
    if (end < offset || end - offset < 8 || !read(offset, head, 8))
        return false;
    uint64_t size = be32(head);
    uint64_t header = 8;
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
    if (size == 1) {
        if (end - offset < 16 || !read(offset + 8, head + 8, 8))
            return false;
        size = be64(head + 8);
        header = 16;
    } else if (size == 0) {
        // A size of 0 means the box runs to the end of the enclosing range.
        size = end - offset;
    }
    // A box that claims more than is left fails. For example, a box at 1200 that declares 5000
    // bytes in a 3000-byte file stops the walk there.
    if (size < header || size > end - offset)
        return false;
    memcpy(box->type, head + 4, 4);
    box->at = offset;
    box->header = header;
    box->size = size;
    return true;
}

bool isType(const Box& box, const char* type)
{
    return memcmp(box.type, type, 4) == 0;
}

// Children of a box held in memory.
struct Span
{
    const uint8_t* data;
    uint64_t size;

    bool read(uint64_t offset, void* out, size_t length) const
    {
        // Comparing against size - offset, after the first test, keeps offset + length from
        // overflowing.
        if (offset > size || length > size - offset)
            return false;
        memcpy(out, data + offset, length);
        return true;
    }
    // Valid only for a box that boxAt found in this same span, which keeps at + size within size.
    Span payload(const Box& box) const { return Span{data + box.at + box.header, box.size - box.header}; }

    template <typename Visit>
    void children(const Visit& visit) const
    {
        auto reader = [this](uint64_t o, void* out, size_t n) { return read(o, out, n); };
        Box box;
        // The walk stops at the first box that does not fit, and the bytes after it are ignored.
        for (uint64_t at = 0; boxAt(reader, at, size, &box); at += box.size)
            visit(box);
    }
};

struct Track
{
    uint32_t id = 0;
    uint32_t timescale = 0;
    uint32_t defaultDuration = 0;  // trex
    uint64_t movieTicks = 0;       // mdhd of the movie box
    uint64_t fragmentTicks = 0;    // trun samples of every fragment
};

struct Tracks
{
    Track tracks[kMaxTracks];
    size_t count = 0;

    // A linear search by id. With add set, an unknown id takes the next slot. The result is null
    // when the id is unknown and add is off, or when all slots are taken.
    Track* find(uint32_t id, bool add)
    {
        for (size_t i = 0; i < count; ++i)
            if (tracks[i].id == id)
                return &tracks[i];
        if (!add || count == kMaxTracks)
            return nullptr;
        tracks[count].id = id;
        return &tracks[count++];
    }
};

void readTrack(const Span& trak, Tracks* tracks)
{
    uint32_t id = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    trak.children([&](const Box& box) {
        const Span body = trak.payload(box);
        if (isType(box, "tkhd") && body.size >= 24) {
            // tkhd's track_ID follows version/flags and the creation and modification times: 4+8+8
            // = 20 in version 1, 4+4+4 = 12 in version 0. The 24-byte minimum covers both.
            id = be32(body.data + (body.data[0] == 1 ? 20 : 12));
        } else if (isType(box, "mdia")) {
            body.children([&](const Box& inner) {
                const Span mdhd = body.payload(inner);
                if (!isType(inner, "mdhd") || mdhd.size < 24)
                    return;
                if (mdhd.data[0] == 1) {
                    // Version 1 needs 32 bytes, since its 64-bit duration sits at 24.
                    if (mdhd.size < 32)
                        return;
                    timescale = be32(mdhd.data + 20);
                    duration = be64(mdhd.data + 24);
                } else {
                    timescale = be32(mdhd.data + 12);
                    duration = be32(mdhd.data + 16);
                }
            });
        }
    });
    // A trak without tkhd is filed under id 0; when there are several mdhd boxes, the last one
    // wins.
    if (Track* track = tracks->find(id, true)) {
        track->timescale = timescale;
        track->movieTicks = duration;
    }
}

void readMovie(const Span& moov, uint64_t moovPayloadAt, RecordingMedia* media, Tracks* tracks)
{
    moov.children([&](const Box& box) {
        const Span body = moov.payload(box);
        if (isType(box, "mvhd") && !media->hasMovieHeader && body.size >= 4) {
            media->hasMovieHeader = true;
            // box.at is relative to the moov payload. Adding the payload's file offset, plus 4 to
            // pass the size field, lands on the "mvhd" type field that updateDuration checks.
            media->movieHeaderAt = moovPayloadAt + box.at + 4;
            media->movieHeaderVersion = body.data[0];
        } else if (isType(box, "trak")) {
            readTrack(body, tracks);
        } else if (isType(box, "mvex")) {
            body.children([&](const Box& inner) {
                const Span trex = body.payload(inner);
                if (!isType(inner, "trex") || trex.size < 16)
                    return;
                // trex holds track_ID at 4 and default_sample_duration at 12. A trex seen before
                // its trak creates the track entry.
                if (Track* track = tracks->find(be32(trex.data + 4), true))
                    track->defaultDuration = be32(trex.data + 12);
            });
        }
    });
}

void readTrackFragment(const Span& traf, Tracks* tracks)
{
    Track* track = nullptr;
    uint32_t defaultDuration = 0;
    traf.children([&](const Box& box) {
        const Span body = traf.payload(box);
        if (isType(box, "tfhd") && body.size >= 8) {
            const uint32_t flags = be32(body.data) & 0xFFFFFF;
            track = tracks->find(be32(body.data + 4), true);
            defaultDuration = track != nullptr ? track->defaultDuration : 0;
            uint64_t at = 8;
            // The optional base data offset (8 bytes) and sample description index (4 bytes) come
            // before the default duration, which is read only when flag 0x08 is set and the bytes
            // are present.
            at += (flags & 0x01) ? 8 : 0;
            at += (flags & 0x02) ? 4 : 0;
            if ((flags & 0x08) && body.size >= at + 4)
                defaultDuration = be32(body.data + at);
        } else if (isType(box, "trun") && track != nullptr && body.size >= 8) {
            const uint32_t flags = be32(body.data) & 0xFFFFFF;
            const uint32_t samples = be32(body.data + 4);
            // Skips the optional data offset and first-sample flags. each is the size of one
            // sample's entry.
            uint64_t at = 8 + ((flags & 0x01) ? 4 : 0) + ((flags & 0x04) ? 4 : 0);
            const uint64_t each = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) +
                                  ((flags & 0x800) ? 4 : 0);
            if (!(flags & 0x100)) {
                // Without per-sample durations, every sample takes the tfhd or trex default. For
                // example, 30 samples × 3000 gives 90000 ticks.
                track->fragmentTicks += uint64_t(samples) * defaultDuration;
                return;
            }
            // The duration is the first field of each entry. For example, flags 0x301 start at 12
            // with 8-byte entries, reading at 12, 20, 28, and so on while the body lasts.
            for (uint32_t i = 0; i < samples && body.size >= at + 4; ++i, at += each)
                track->fragmentTicks += be32(body.data + at);
        }
    });
}

}  // namespace

RecordingMedia recordingMediaInspect(const RecordingReader& read, uint64_t size)
{
    RecordingMedia media;
    Tracks tracks;
    std::vector<uint8_t> buffer;
    Box box;
    uint64_t at = 0;
    uint64_t fragmentAt = 0;
    bool lastWasFragment = false;
    for (; boxAt(read, at, size, &box); at += box.size) {
        const bool movie = isType(box, "moov");
        const bool fragment = isType(box, "moof");
        lastWasFragment = fragment;
        if (fragment)
            fragmentAt = box.at;
        // wholeEnd follows every box that fits, including boxes such as mdat that are never read.
        media.wholeEnd = box.at + box.size;
        if (!movie && !fragment)
            continue;
        const uint64_t length = box.size - box.header;
        // An oversized body is skipped unread but still counts as whole.
        if (length > kMaxBoxRead)
            continue;
        buffer.resize(size_t(length));
        // A failed read stops the walk with at on this box, so the file is marked truncated.
        if (length != 0 && !read(box.at + box.header, buffer.data(), size_t(length)))
            break;
        const Span body{buffer.data(), length};
        if (movie) {
            media.hasMovie = true;
            readMovie(body, box.at + box.header, &media, &tracks);
        } else {
            media.hasFragment = true;
            body.children([&](const Box& inner) {
                if (isType(inner, "traf"))
                    readTrackFragment(body.payload(inner), &tracks);
            });
        }
    }
    // For example, with a moof at 1000 (200 bytes) and a cut mdat at 1200, wholeEnd falls from
    // 1200 back to 1000. When the moof itself is cut, wholeEnd stays at the end of the box before
    // it.
    if (at < size) {
        media.truncated = true;
        // A fragment whose media box is cut goes with it.
        if (lastWasFragment)
            media.wholeEnd = fragmentAt;
    }
    for (size_t i = 0; i < tracks.count; ++i) {
        const Track& track = tracks.tracks[i];
        // Tracks with no usable mdhd, such as ids seen only in fragments, have timescale 0 and are
        // skipped.
        if (track.timescale == 0)
            continue;
        const uint64_t ticks = track.movieTicks + track.fragmentTicks;
        // Whole timescale units and the remainder are converted separately so that ticks × 1000
        // cannot overflow. For example, 5535000 ticks at 90000 give 61 × 1000 + 45000 × 1000 /
        // 90000 = 61500 ms.
        const uint64_t ms = ticks / track.timescale * 1000 + ticks % track.timescale * 1000 / track.timescale;
        if (ms > media.durationMs)
            media.durationMs = ms;
    }
    return media;
}

RecordingMedia recordingMediaInspectFile(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return RecordingMedia();
    struct stat st;
    RecordingMedia media;
    // An empty file, or one fstat fails on, returns the defaults, so hasMedia() is false.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        auto read = [fd](uint64_t offset, void* out, size_t length) {
            size_t done = 0;
            while (done < length) {
                // pread uses absolute offsets and no shared file position. EINTR is retried; end
                // of file (0) or any other error makes the read fail.
                const ssize_t n = pread(fd, static_cast<uint8_t*>(out) + done, length - done, off_t(offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += size_t(n);
            }
            return true;
        };
        media = recordingMediaInspect(read, uint64_t(st.st_size));
    }
    close(fd);
    return media;
}

}  // namespace Quenda::Cmgr
