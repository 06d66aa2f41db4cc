// The sync pipe object: rings of queued audio steps and pictures filled on
// the framework's threads, emptied by two writer threads into the pipes.
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/held_media_budget/held_media_budget.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/scale/scale.h"
#include "media/video/videosurface/videosurface.h"

namespace {

constexpr int kSyncPipeLog = 3;  // the framework's log
constexpr int kSyncPipeInfo = 1;
constexpr int kSyncPipeWarning = 2;

// The pipe's own troubles go to the media log, whose console lines carry the
// stamp every other line has.
template <typename... Args>
void sync_pipe_warn(const char* format, Args... args)
{
    zq_media_logf(kSyncPipeLog, kSyncPipeWarning, format, args...);
}

const int16_t kSilence[MF_SYNC_PIPE_STEP_SAMPLES] = {};

const char* tag_of(const mf_sync_pipe_context_t* c)
{
    return c->object != nullptr ? c->object->tag : "";
}

bool power_of_two_or_multiple_of_64(uint32_t n)
{
    return n != 0 && ((n & (n - 1)) == 0 || n % 64 == 0);
}

void close_descriptor(const mf_sync_pipe_context_t* c, int fd)
{
    if (fd < 0)
        return;
    if (close(fd) != 0)
        sync_pipe_warn("%s sync pipe close of descriptor %d failed %d", tag_of(c), fd, errno);
}

// A descriptor is taken only when it is a pipe or FIFO open for writing.
bool is_writable_pipe(int fd)
{
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    const int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

// A write to a pipe whose reader has gone fails with EPIPE in the writer
// thread instead of ending the process.
void block_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void consume_pending_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero = {0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
}

void release_rings_locked(mf_sync_pipe_context_t* c)
{
    for (int i = 0; i < MF_SYNC_PIPE_RING_SIZE; i++) {
        if (c->audio_ring[i] != nullptr)
            audioframe_destroy(c->audio_ring[i]);
        c->audio_ring[i] = nullptr;
        c->audio_ring_used[i] = 0;
        if (c->video_ring[i] != nullptr)
            videosurface_destroy(c->video_ring[i]);
        c->video_ring[i] = nullptr;
    }
    c->audio_read_index = c->video_read_index = 0;
    c->audio_count = c->video_count = 0;
}

// The writer has finished with the descriptor it wrote to; an owned
// descriptor replaced meanwhile is closed now that nothing uses it.
void end_write(mf_sync_pipe_context_t* c, int32_t* in_write, int32_t* retired)
{
    zq_lock(&c->lock);
    *in_write = -1;
    const int fd = *retired;
    *retired = -1;
    zq_unlock(&c->lock);
    close_descriptor(c, fd);
}

// Writes every iovec, resuming after a partial write; the bytes written.
int64_t write_all(int fd, iovec* iov, int count)
{
    int64_t total = 0;
    while (count > 0) {
        const int n = count < MF_SYNC_PIPE_MAX_IOVS_PER_WRITE ? count : MF_SYNC_PIPE_MAX_IOVS_PER_WRITE;
        const ssize_t w = writev(fd, iov, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return total;
        }
        total += w;
        size_t left = size_t(w);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0 && left > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return total;
}

// ---- what is taken before the descriptors arrive ----

void hold_audio_step(mf_sync_pipe_context_t* c, audioframe_t* frame)
{
    if (c->held_audio == nullptr) {
        c->held_audio = static_cast<audioframe_t**>(
            mf_malloc(c->framework, sizeof(audioframe_t*) * MF_SYNC_PIPE_HELD_STEPS, "mf_sync_pipe_held_audio"));
        if (c->held_audio == nullptr) {
            if (frame != nullptr)
                audioframe_destroy(frame);
            c->held_audio_dropped++;
            return;
        }
    }
    if (c->held_audio_count == MF_SYNC_PIPE_HELD_STEPS) {
        audioframe_t*& oldest = c->held_audio[c->held_audio_first];
        if (oldest != nullptr)
            audioframe_destroy(oldest);
        oldest = nullptr;
        c->held_audio_first = (c->held_audio_first + 1) % MF_SYNC_PIPE_HELD_STEPS;
        c->held_audio_count--;
        c->held_audio_dropped++;
    }
    c->held_audio[(c->held_audio_first + c->held_audio_count) % MF_SYNC_PIPE_HELD_STEPS] = frame;
    c->held_audio_count++;
}

uint64_t picture_bytes(const videosurface* s)
{
    return uint64_t(s->stride_y) * uint64_t(s->height) + 2 * uint64_t(s->stride_uv) * uint64_t((s->height + 1) / 2);
}

// A held picture's bytes leave the call's count and the process-wide budget.
void forget_held_picture(mf_sync_pipe_context_t* c, videosurface* s)
{
    const uint64_t bytes = picture_bytes(s);
    c->held_video_bytes -= bytes;
    videosurface_destroy(s);
    held_media_budget_give(bytes);
}

void drop_oldest_held_picture(mf_sync_pipe_context_t* c)
{
    forget_held_picture(c, c->held_video[0].surface);
    c->held_video_count--;
    memmove(&c->held_video[0], &c->held_video[1], sizeof(c->held_video[0]) * c->held_video_count);
}

// Folds one held picture into the one before it, which is then written for
// both: the oldest pair that stands for the fewest pictures, so that the held
// video thins evenly and keeps its length.
void fold_held_pictures(mf_sync_pipe_context_t* c)
{
    uint32_t best = 0;
    for (uint32_t i = 1; i + 1 < c->held_video_count; i++)
        if (c->held_video[i].repeats + c->held_video[i + 1].repeats <
            c->held_video[best].repeats + c->held_video[best + 1].repeats)
            best = i;
    mf_sync_pipe_held_picture_t& folded = c->held_video[best + 1];
    c->held_video[best].repeats += folded.repeats;
    forget_held_picture(c, folded.surface);
    c->held_video_count--;
    memmove(&c->held_video[best + 1], &c->held_video[best + 2],
            sizeof(c->held_video[0]) * (c->held_video_count - best - 1));
}

bool make_held_video(mf_sync_pipe_context_t* c)
{
    if (c->held_video == nullptr)
        c->held_video = static_cast<mf_sync_pipe_held_picture_t*>(mf_malloc(
            c->framework, sizeof(mf_sync_pipe_held_picture_t) * MF_SYNC_PIPE_HELD_PICTURES, "mf_sync_pipe_held_video"));
    return c->held_video != nullptr;
}

// Says once per call that the process-wide budget thins its held pictures.
void announce_over_budget(mf_sync_pipe_context_t* c)
{
    if (c->held_video_over_budget)
        return;
    c->held_video_over_budget = 1;
    sync_pipe_warn("%s sync pipe held pictures past the process-wide bound of %u MB: folding them", tag_of(c),
                   uint32_t(held_media_budget_limit() >> 20));
}

void hold_picture(mf_sync_pipe_context_t* c, videosurface* s)
{
    if (!make_held_video(c)) {
        videosurface_destroy(s);
        return;
    }
    c->held_video_pictures++;
    const uint64_t time = s->metadata.timestamp;
    while (c->held_video_count > 0) {
        const uint64_t oldest = c->held_video[0].surface->metadata.timestamp;
        if (time <= oldest || time - oldest <= MF_SYNC_PIPE_HELD_TICKS)
            break;
        drop_oldest_held_picture(c);
    }
    const uint64_t bytes = picture_bytes(s);
    while (c->held_video_count > 0 && (c->held_video_count == MF_SYNC_PIPE_HELD_PICTURES ||
                                       c->held_video_bytes + bytes > MF_SYNC_PIPE_HELD_PICTURE_BYTES)) {
        if (c->held_video_count >= 2)
            fold_held_pictures(c);
        else
            drop_oldest_held_picture(c);
    }
    // Past the process-wide budget the call thins what it holds itself; with
    // nothing left to thin the picture is folded into the one before it (or,
    // with none, into the first kept later), so the video keeps its length.
    while (!held_media_budget_take(bytes)) {
        announce_over_budget(c);
        if (c->held_video_count >= 2) {
            fold_held_pictures(c);
            continue;
        }
        if (c->held_video_count == 1)
            c->held_video[0].repeats++;
        else
            c->held_video_lead++;
        videosurface_destroy(s);
        return;
    }
    c->held_video[c->held_video_count++] = {s, 1};
    c->held_video_bytes += bytes;
}

// Whether a live picture may join the held ones without thinning them: within
// the call's bounds and the process-wide budget (then taken from it).
bool room_to_hold(mf_sync_pipe_context_t* c, const videosurface* s)
{
    if (c->held_video_count == 0 || c->held_video_count == MF_SYNC_PIPE_HELD_PICTURES)
        return false;
    const uint64_t time = s->metadata.timestamp;
    const uint64_t oldest = c->held_video[0].surface->metadata.timestamp;
    if (time > oldest && time - oldest > MF_SYNC_PIPE_HELD_TICKS)
        return false;
    const uint64_t bytes = picture_bytes(s);
    return c->held_video_bytes + bytes <= MF_SYNC_PIPE_HELD_PICTURE_BYTES && held_media_budget_take(bytes);
}

// Moves the pictures queued in the ring behind the held ones while those are
// written, within the held bounds: a burst of held pictures going into a
// child still starting or busy takes longer than the ring (64 pictures)
// lasts, and the live pictures behind it would be dropped. Past the bounds
// the ring fills as before, so a reader that takes nothing is still seen.
void hold_ring_pictures(mf_sync_pipe_context_t* c)
{
    for (;;) {
        // Looked at under the lock: a reset of the pictures' source empties the ring.
        zq_lock(&c->lock);
        videosurface* s = c->video_count > 0 ? c->video_ring[c->video_read_index] : nullptr;
        const bool take = s != nullptr && room_to_hold(c, s);
        if (take) {
            const int i = c->video_read_index;
            c->video_ring[i] = nullptr;
            c->video_read_index = (i + 1) % MF_SYNC_PIPE_RING_SIZE;
            c->video_count--;
        }
        zq_unlock(&c->lock);
        if (!take)
            return;
        c->held_video[c->held_video_count++] = {s, 1};
        c->held_video_bytes += picture_bytes(s);
        c->held_video_pictures++;
    }
}

void release_held(mf_sync_pipe_context_t* c)
{
    const uint32_t unwritten_ms = c->held_audio_count * 20;
    if (unwritten_ms > 0 && !c->held_audio_written)
        sync_pipe_warn("%s sync pipe dropped %u ms held from before a recording that never began", tag_of(c),
                       unwritten_ms);
    else if (unwritten_ms > 0)
        sync_pipe_warn("%s sync pipe dropped %u ms of audio its reader never took", tag_of(c), unwritten_ms);
    for (; c->held_audio_count > 0; c->held_audio_count--) {
        audioframe_t*& frame = c->held_audio[c->held_audio_first];
        if (frame != nullptr)
            audioframe_destroy(frame);
        frame = nullptr;
        c->held_audio_first = (c->held_audio_first + 1) % MF_SYNC_PIPE_HELD_STEPS;
    }
    for (uint32_t i = 0; i < c->held_video_count; i++)
        forget_held_picture(c, c->held_video[i].surface);
    c->held_video_count = 0;
    mf_free(c->framework, c->held_audio);
    mf_free(c->framework, c->held_video);
    c->held_audio = nullptr;
    c->held_video = nullptr;
}

// One 20 ms step into the pipe; a step the FIFO could not fill is written as
// silence, so the audio never falls behind the pictures.
bool write_audio_step(mf_sync_pipe_context_t* c, int fd, const audioframe_t* frame, int* error)
{
    const void* samples = frame != nullptr ? frame->samples : kSilence;
    const size_t length = frame != nullptr ? size_t(frame->num_samples) * 2 : sizeof(kSilence);
    ssize_t n;
    do {
        n = ::write(fd, samples, length);
    } while (n < 0 && errno == EINTR);
    *error = n < 0 ? errno : 0;
    if (n > 0)
        __atomic_fetch_add(&c->audio_bytes_sent, uint32_t(n), __ATOMIC_RELAXED);
    return n == ssize_t(length);
}

// Moves the steps queued in the ring behind the held ones, within the held
// bound: while the held audio goes into a pipe whose reader is still
// starting, the ring alone (1.28 s) would fill and drop steps the recording
// needs. Later a slow reader gets the smaller live backlog. A reader that
// takes nothing for longer fills the ring as before.
void hold_ring_steps(mf_sync_pipe_context_t* c)
{
    audioframe_t* frames[MF_SYNC_PIPE_RING_SIZE];
    int count = 0;
    zq_lock(&c->lock);
    const uint32_t bound = c->held_audio_caught_up ? MF_SYNC_PIPE_LIVE_BACKLOG_STEPS : MF_SYNC_PIPE_HELD_STEPS;
    while (c->audio_count > 0 && c->held_audio_count + uint32_t(count) < bound) {
        const int i = c->audio_read_index;
        if (c->audio_ring_used[i] != 0)
            frames[count++] = c->audio_ring[i];
        c->audio_ring[i] = nullptr;
        c->audio_ring_used[i] = 0;
        c->audio_read_index = (i + 1) % MF_SYNC_PIPE_RING_SIZE;
        c->audio_count--;
    }
    zq_unlock(&c->lock);
    for (int i = 0; i < count; i++)
        hold_audio_step(c, frames[i]);
}

// Waits until the pipe takes a step without blocking, holding what the ring
// gathers meanwhile. Once the object stops nothing more comes: the rest is
// written as it goes, so the recording still ends whole.
void wait_for_room(mf_sync_pipe_context_t* c, int fd)
{
    for (;;) {
        hold_ring_steps(c);
        if (__atomic_load_n(&c->stop, __ATOMIC_ACQUIRE))
            return;
        pollfd p = {fd, POLLOUT, 0};
        const int n = poll(&p, 1, 20);
        if (n != 0 && !(n < 0 && errno == EINTR))
            return;  // room, or an error the write reports
    }
}

// Says once what was held before the descriptor, and what the bound dropped.
void announce_held_audio(mf_sync_pipe_context_t* c)
{
    if (!c->held_audio_written) {
        c->held_audio_written = 1;
        if (c->held_audio_count > 0)
            zq_media_logf(kSyncPipeLog, kSyncPipeInfo, "%s sync pipe writing %u ms held from before the recording began",
                          tag_of(c), c->held_audio_count * 20);
        if (c->held_audio_dropped > 0)
            sync_pipe_warn("%s sync pipe held media past its bound of %u ms: the first %u ms dropped", tag_of(c),
                           MF_SYNC_PIPE_HELD_STEPS * 20, c->held_audio_dropped * 20);
    }
}

// The audio held before the descriptor, oldest first, ahead of the first step
// written. Steps that arrive while it is written join it.
bool write_held_audio(mf_sync_pipe_context_t* c, int fd, int* error)
{
    announce_held_audio(c);
    while (c->held_audio_count > 0) {
        wait_for_room(c, fd);
        audioframe_t*& frame = c->held_audio[c->held_audio_first];
        const bool written = write_audio_step(c, fd, frame, error);
        if (frame != nullptr)
            audioframe_destroy(frame);
        frame = nullptr;
        c->held_audio_first = (c->held_audio_first + 1) % MF_SYNC_PIPE_HELD_STEPS;
        c->held_audio_count--;
        if (!written)
            return false;
    }
    c->held_audio_caught_up = 1;
    return true;
}

// A writer that ends closes its own descriptor when the pipe owns it: the
// reader then sees the end of that stream and goes on reading the other,
// which the other writer may be blocked writing into.
void writer_end(mf_sync_pipe_context_t* c, int32_t* own_fd)
{
    int close_now = -1;
    zq_lock(&c->lock);
    if (c->take_ownership && *own_fd >= 0) {
        close_now = *own_fd;
        *own_fd = -1;
    }
    zq_unlock(&c->lock);
    close_descriptor(c, close_now);
    __atomic_store_n(&c->stop, 1, __ATOMIC_RELEASE);
    // The other writer ends at its next wake-up; give it one.
    zq_native_semaphore_post(c->audio_semaphore);
    zq_native_semaphore_post(c->video_semaphore);
    sync_pipe_dereference(c);
}

// After destroy asked for it, whether steps remain for a descriptor that
// still takes them.
bool draining_audio(mf_sync_pipe_context_t* c)
{
    if (!__atomic_load_n(&c->drain_audio, __ATOMIC_ACQUIRE) || __atomic_load_n(&c->pipe_write_error, __ATOMIC_ACQUIRE))
        return false;
    zq_lock(&c->lock);
    const bool left = c->audio_count > 0 && c->audio_fd >= 0 && c->enabled;
    zq_unlock(&c->lock);
    return left;
}

void sync_pipe_audio_writer(void* argument)
{
    auto* c = static_cast<mf_sync_pipe_context_t*>(argument);
    block_sigpipe();
    for (;;) {
        const bool draining = draining_audio(c);
        if (!draining)
            zq_native_semaphore_wait(c->audio_semaphore);
        if (__atomic_load_n(&c->stop, __ATOMIC_ACQUIRE) && !draining && !draining_audio(c))
            break;
        bool taken = false;
        audioframe_t* frame = nullptr;
        zq_lock(&c->lock);
        if (c->audio_count > 0) {
            const int i = c->audio_read_index;
            taken = c->audio_ring_used[i] != 0;
            frame = c->audio_ring[i];
            c->audio_ring[i] = nullptr;
            c->audio_ring_used[i] = 0;
            c->audio_read_index = (i + 1) % MF_SYNC_PIPE_RING_SIZE;
            c->audio_count--;
        }
        const int fd = c->audio_fd;
        const bool hold = taken && fd < 0 && c->enabled;
        const bool write = taken && fd >= 0 && c->enabled;
        if (write)
            c->audio_fd_in_write = fd;
        zq_unlock(&c->lock);
        if (hold) {
            hold_audio_step(c, frame);
            continue;
        }
        if (!write) {
            if (frame != nullptr)
                audioframe_destroy(frame);
            continue;
        }
        // Behind what is held, and with the steps that queue up meanwhile: a
        // child that reads slowly (still starting, or starved beside others)
        // never leaves this thread blocked in a write while the ring fills
        // and drops steps; they wait in the held list instead.
        int error = 0;
        announce_held_audio(c);
        hold_audio_step(c, frame);
        frame = nullptr;
        const bool written = write_held_audio(c, fd, &error);
        end_write(c, &c->audio_fd_in_write, &c->audio_fd_retired);
        if (frame != nullptr)
            audioframe_destroy(frame);
        if (!written) {
            sync_pipe_warn("%s sync pipe audio write fail %d", tag_of(c), error);
            __atomic_store_n(&c->pipe_write_error, 1, __ATOMIC_RELEASE);
            consume_pending_sigpipe();
            break;
        }
    }
    writer_end(c, &c->audio_fd);
}

// Waits until the pipe has been read down to half its size (a picture is
// then written at once, not in small pieces the reader would take one wake-up
// each for), holding what the ring gathers meanwhile once the pictures before
// it are held: a child still starting reads nothing for a while.
void wait_for_picture_room(mf_sync_pipe_context_t* c, int fd, bool hold_ring)
{
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    for (;;) {
        if (hold_ring)
            hold_ring_pictures(c);
        if (__atomic_load_n(&c->stop, __ATOMIC_ACQUIRE))
            return;
        int unread = 0;
        if (capacity <= 0 || ioctl(fd, FIONREAD, &unread) != 0 || unread <= capacity / 2)
            return;
        poll(nullptr, 0, 5);
    }
}

// One picture into the pipe as three planes without padding; false (and said)
// when it could not all be written.
bool write_picture(mf_sync_pipe_context_t* c, int fd, videosurface* s)
{
    if (c->iov_capacity < s->height) {
        sync_pipe_warn("%s sync pipe video iovec buffer too small expected %d but have %u", tag_of(c), s->height,
                       uint32_t(c->iov_capacity));
        mf_free(c->framework, c->iovs);
        c->iovs = static_cast<iovec*>(mf_malloc(c->framework, sizeof(iovec) * uint64_t(s->height),
                                                "mf_sync_pipe_iovs"));
        c->iov_capacity = c->iovs != nullptr ? s->height : 0;
    }
    if (c->iovs == nullptr) {
        sync_pipe_warn("%s sync pipe video iovec allocation failed", tag_of(c));
        return false;
    }
    videosurface_sync(s, 7);
    int cw, ch;
    mf_sync_pipe_plane_geometry(s->width, s->height, &cw, &ch);
    struct plane
    {
        uint8_t* base;
        int stride, rows, bytes;
        const char* name;
    } planes[3] = {{s->y, s->stride_y, s->height, s->width, "y"},
                   {s->u, s->stride_uv, ch, cw, "u"},
                   {s->v, s->stride_uv, ch, cw, "v"}};
    for (const plane& p : planes) {
        for (int r = 0; r < p.rows; r++) {
            c->iovs[r].iov_base = p.base + ptrdiff_t(r) * p.stride;
            c->iovs[r].iov_len = size_t(p.bytes);
        }
        errno = 0;
        const int64_t sent = write_all(fd, c->iovs, p.rows);
        const int error = errno;
        __atomic_fetch_add(&c->video_bytes_sent, uint32_t(sent), __ATOMIC_RELAXED);
        if (sent != int64_t(p.rows) * p.bytes) {
            sync_pipe_warn("%s sync pipe video %s write fail %d fd %d", tag_of(c), p.name, error, fd);
            return false;
        }
    }
    __atomic_fetch_add(&c->surfaces_sent, 1u, __ATOMIC_RELAXED);
    return true;
}

// The pictures held before the descriptor, each as often as it stands for,
// oldest first and ahead of the live picture s, which joins them. Live
// pictures that reach the ring while they are written join them too.
bool write_held_pictures(mf_sync_pipe_context_t* c, int fd, videosurface* s)
{
    uint32_t frames = c->held_video_lead;
    for (uint32_t i = 0; i < c->held_video_count; i++)
        frames += c->held_video[i].repeats;
    zq_media_logf(kSyncPipeLog, kSyncPipeInfo,
                  "%s sync pipe writing %u pictures held from before the recording began (%u kept of %u taken, "
                  "%u KB)",
                  tag_of(c), frames, c->held_video_count, c->held_video_pictures,
                  uint32_t(c->held_video_bytes >> 10));
    // Pictures the budget let no call keep stand before the first one kept.
    uint32_t lead = c->held_video_lead;
    c->held_video_lead = 0;
    if (c->held_video_count == 0 && make_held_video(c) && held_media_budget_take(picture_bytes(s))) {
        c->held_video[c->held_video_count++] = {s, 1};
        c->held_video_bytes += picture_bytes(s);
        s = nullptr;
    }
    bool written = true;
    while (written && c->held_video_count > 0) {
        if (s != nullptr && room_to_hold(c, s)) {
            c->held_video[c->held_video_count++] = {s, 1};
            c->held_video_bytes += picture_bytes(s);
            s = nullptr;
        }
        const mf_sync_pipe_held_picture_t next = c->held_video[0];
        c->held_video_count--;
        memmove(&c->held_video[0], &c->held_video[1], sizeof(c->held_video[0]) * c->held_video_count);
        // The ring's pictures come after s: they join only behind it.
        for (uint32_t r = 0; written && r < next.repeats + lead; r++) {
            wait_for_picture_room(c, fd, s == nullptr);
            written = write_picture(c, fd, next.surface);
        }
        lead = 0;
        forget_held_picture(c, next.surface);
    }
    if (written && s != nullptr) {
        for (uint32_t r = 0; written && r < lead + 1; r++)
            written = write_picture(c, fd, s);
    }
    if (s != nullptr)
        videosurface_destroy(s);
    // A failed write drops what is still held; the writer ends.
    while (c->held_video_count > 0)
        forget_held_picture(c, c->held_video[--c->held_video_count].surface);
    return written;
}

void sync_pipe_video_writer(void* argument)
{
    auto* c = static_cast<mf_sync_pipe_context_t*>(argument);
    block_sigpipe();
    for (;;) {
        zq_native_semaphore_wait(c->video_semaphore);
        if (__atomic_load_n(&c->stop, __ATOMIC_ACQUIRE))
            break;
        videosurface* s = nullptr;
        zq_lock(&c->lock);
        if (c->video_count > 0) {
            const int i = c->video_read_index;
            s = c->video_ring[i];
            c->video_ring[i] = nullptr;
            c->video_read_index = (i + 1) % MF_SYNC_PIPE_RING_SIZE;
            c->video_count--;
        }
        const int fd = c->video_fd;
        const bool hold = s != nullptr && fd < 0 && c->enabled && !c->audio_only;
        const bool write = s != nullptr && fd >= 0 && c->enabled;
        if (write)
            c->video_fd_in_write = fd;
        zq_unlock(&c->lock);
        if (hold) {
            hold_picture(c, s);
            continue;
        }
        if (!write) {
            if (s != nullptr)
                videosurface_destroy(s);
            continue;
        }
        bool written;
        if (c->held_video_count > 0 || c->held_video_lead > 0) {
            written = write_held_pictures(c, fd, s);
        } else {
            written = write_picture(c, fd, s);
            videosurface_destroy(s);
        }
        end_write(c, &c->video_fd_in_write, &c->video_fd_retired);
        if (!written) {
            __atomic_store_n(&c->pipe_write_error, 1, __ATOMIC_RELEASE);
            consume_pending_sigpipe();
            break;
        }
    }
    writer_end(c, &c->video_fd);
}

void add_surface_entry(void* context, videosurface* surface)
{
    sync_pipe_add_surface(static_cast<mf_sync_pipe_context_t*>(context), surface);
}

mf_sync_pipe_context_t* context_of(mf_object_t* object)
{
    return object != nullptr ? static_cast<mf_sync_pipe_context_t*>(object->state) : nullptr;
}

// Takes one descriptor of a "pipe_fd" message. An owned descriptor that it
// replaces is closed now, or by its writer once a write in progress ends.
void apply_descriptor(mf_sync_pipe_context_t* c, const char* key, int32_t value, int32_t* current,
                      int32_t* in_write, int32_t* retired, bool owned)
{
    // The recorder names "no video pipe" (-1) for audio only: no change, no error.
    if (value == *current)
        return;
    if (!is_writable_pipe(value)) {
        mf_errorf(c->framework, c->handle, "Descriptor %d for parameter pipe_fd.%s is not a pipe open for writing",
                  value, key);
        return;
    }
    int close_now = -1;
    zq_lock(&c->lock);
    const int old = *current;
    *current = value;
    if (owned && old >= 0) {
        if (old == *in_write) {
            close_now = *retired;  // not in use: only the newest write can be in progress
            *retired = old;
        } else {
            close_now = old;
        }
    }
    zq_unlock(&c->lock);
    close_descriptor(c, close_now);
}

} // namespace

void mf_sync_pipe_plane_geometry(int width, int height, int* chroma_width, int* chroma_height)
{
    // Rounded up: the size a reader of 4:2:0 frames expects for odd sizes.
    *chroma_width = (width + 1) / 2;
    *chroma_height = (height + 1) / 2;
}

void mf_sync_pipe_create(mf_global_context* framework, mf_object_t* object)
{
    object->activity = "sync_pipecreated 1";
    auto* c = static_cast<mf_sync_pipe_context_t*>(mf_malloc(framework, sizeof(mf_sync_pipe_context_t),
                                                             "mf_sync_pipe"));
    if (c == nullptr) {
        mf_errorf(framework, object->handle, "sync_pipe: out of memory");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->framework = framework;
    c->object = object;
    c->handle = object->handle;
    c->sample_rate = 48000;
    c->audio_fd = c->video_fd = -1;
    c->audio_fd_in_write = c->video_fd_in_write = -1;
    c->audio_fd_retired = c->video_fd_retired = -1;
    c->reference_count = 1;
    c->audio_semaphore = zq_native_semaphore_create(0);
    c->video_semaphore = zq_native_semaphore_create(0);
    c->iovs = static_cast<iovec*>(mf_malloc(framework, sizeof(iovec) * MF_SYNC_PIPE_IOVS, "mf_sync_pipe_iovs"));
    c->iov_capacity = c->iovs != nullptr ? MF_SYNC_PIPE_IOVS : 0;
    c->audio_fifo = audio_resync_fifo_create(mf_get_media_environment(framework), 48000, "mf sync pipe", nullptr);
    audio_resync_fifo_set_sample_rate(c->audio_fifo, 48000);
    zq_lock_init(&c->lock, "mf sync pipe");
    video_input_init(&c->video_input, c, add_surface_entry, nullptr, nullptr);

    __atomic_store_n(&c->reference_count, 3, __ATOMIC_RELEASE);
    if (!zq_thread_start_impl(sync_pipe_audio_writer, c, "sync pipe audio", __FILE__, __LINE__, __func__))
        sync_pipe_dereference(c);
    if (!zq_thread_start_impl(sync_pipe_video_writer, c, "sync pipe video", __FILE__, __LINE__, __func__))
        sync_pipe_dereference(c);
    object->state = c;
    object->activity = "sync_pipe created ";
}

namespace {

// The whole steps an audio-only FIFO still holds at the end (its lead) go
// into the ring for the audio writer, so that the recording keeps the call's
// last moments.
void queue_remaining_audio(mf_sync_pipe_context_t* c)
{
    zq_lock(&c->lock);
    if (c->audio_only && c->enabled && c->audio_time != 0) {
        audioframe_t* frame = nullptr;
        while (c->audio_count < MF_SYNC_PIPE_RING_SIZE &&
               (frame = audio_resync_fifo_take_queued_20ms(c->audio_fifo, AS_S16)) != nullptr) {
            const int i = (c->audio_read_index + c->audio_count) % MF_SYNC_PIPE_RING_SIZE;
            c->audio_ring[i] = frame;
            c->audio_ring_used[i] = 1;
            c->audio_count++;
            c->audio_time += MF_SYNC_PIPE_STEP_TICKS;
        }
        __atomic_store_n(&c->drain_audio, 1, __ATOMIC_RELEASE);
    }
    zq_unlock(&c->lock);
}

} // namespace

void mf_sync_pipe_destroy(mf_global_context*, mf_object_t* object)
{
    mf_sync_pipe_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    queue_remaining_audio(c);
    __atomic_store_n(&c->stop, 1, __ATOMIC_RELEASE);
    zq_native_semaphore_post(c->audio_semaphore);
    zq_native_semaphore_post(c->video_semaphore);
    sync_pipe_dereference(c);
}

void sync_pipe_dereference(mf_sync_pipe_context_t* c)
{
    if (__atomic_sub_fetch(&c->reference_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    mf_object_t* object = c->object;
    object->activity = "sync_pipe destroy1";
    if (c->take_ownership) {
        close_descriptor(c, c->audio_fd);
        close_descriptor(c, c->video_fd);
    }
    close_descriptor(c, c->audio_fd_retired);
    close_descriptor(c, c->video_fd_retired);
    release_rings_locked(c);
    release_held(c);
    mf_free(c->framework, c->iovs);
    audio_resync_fifo_destroy(c->audio_fifo);
    zq_native_semaphore_destroy(c->audio_semaphore);
    zq_native_semaphore_destroy(c->video_semaphore);
    zq_lock_destroy(&c->lock);
    c->video_input.marker = 0;
    mf_free(c->framework, c);
    object->activity = "sync_pipe destroy2";
}

void mf_sync_pipe_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                  mf_data_block_t*)
{
    mf_sync_pipe_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    object->activity = "sync_pipe process message";
    mf_sync_pipe_message_t m;
    const int kind = mf_process_sync_pipe_message(framework, c->handle, &m, text, length);
    if (kind == MF_SYNC_PIPE_MESSAGE_PIPE_FD) {
        const bool owned = c->take_ownership != 0;
        if (m.pipe_fd.audio_present)
            apply_descriptor(c, "audio", m.pipe_fd.audio, &c->audio_fd, &c->audio_fd_in_write, &c->audio_fd_retired,
                             owned);
        if (m.pipe_fd.video_present)
            apply_descriptor(c, "video", m.pipe_fd.video, &c->video_fd, &c->video_fd_in_write, &c->video_fd_retired,
                             owned);
        if (m.pipe_fd.take_ownership_present)
            c->take_ownership = m.pipe_fd.take_ownership == 1;
    } else if (kind == MF_SYNC_PIPE_MESSAGE_CONTROL) {
        zq_lock(&c->lock);
        if (m.control.enabled_present)
            c->enabled = m.control.enabled == 1;
        if (m.control.audio_only_present)
            c->audio_only = m.control.audio_only == 1;
        if (m.control.width_present)
            c->width = m.control.width;
        if (m.control.height_present)
            c->height = m.control.height;
        if (m.control.frame_period_present)
            c->frame_period = m.control.frame_period;
        zq_unlock(&c->lock);
    } else {
        mf_errorf(framework, c->handle, "Unrecognised sync_pipe message.");
    }
    object->activity = "sync_pipe process message done";
}

int sync_pipe_add_surface(mf_sync_pipe_context_t* c, videosurface* surface)
{
    if (surface == nullptr)
        return 0;
    zq_lock(&c->lock);
    if (!c->enabled) {
        zq_unlock(&c->lock);
        return 0;
    }
    const uint32_t ssrc = surface->metadata.ssrc;
    const uint64_t time = surface->metadata.timestamp;
    if (c->surfaces_added == 0) {
        c->surface_ssrc = ssrc;
        c->first_surface_time = time;
    } else if (ssrc != c->surface_ssrc) {
        zq_unlock(&c->lock);
        sync_pipe_warn("%s sync pipe reset", tag_of(c));
        zq_lock(&c->lock);
        release_rings_locked(c);
        c->surfaces_added = 0;
        // The new span continues from the audio already taken: the step that
        // starts at the kept audio time waits for 20 ms of new pictures.
        c->span_base = c->audio_time >= MF_SYNC_PIPE_STEP_TICKS ? c->audio_time - MF_SYNC_PIPE_STEP_TICKS : 0;
        c->first_surface_time = c->last_surface_time = 0;
        zq_unlock(&c->lock);
        return 0;
    }
    c->last_surface_time = time;
    c->surfaces_added++;
    int result = 0;
    if (c->video_count >= MF_SYNC_PIPE_RING_SIZE) {
        const uint32_t dropped = ++c->surfaces_dropped;
        if (power_of_two_or_multiple_of_64(dropped))
            sync_pipe_warn("%s sync pipe video fifo overflow dropping frame (%u dropped)", tag_of(c), dropped);
    } else {
        videosurface* queued = nullptr;
        if (c->width != 0 && c->height != 0)
            queued = videosurface_scale(surface, int(c->width), int(c->height), true, false);
        else
            queued = videosurface_reference(surface);
        if (queued != nullptr && queued->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
            // The pipe carries planar 4:2:0 only.
            videosurface* converted = videosurface_convert(queued, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
            videosurface_destroy(queued);
            queued = converted;
        }
        if (queued != nullptr) {
            c->video_ring[(c->video_read_index + c->video_count) % MF_SYNC_PIPE_RING_SIZE] = queued;
            c->video_count++;
            result = 1;
        } else {
            c->surfaces_dropped++;
        }
    }
    c->video_average_fullness = 0.25f * float(c->video_count) + 0.75f * c->video_average_fullness;
    zq_unlock(&c->lock);
    zq_native_semaphore_post(c->video_semaphore);
    return result;
}

uint64_t mf_sync_pipe_periodic_run(mf_global_context* framework, mf_object_t* object, uint64_t time)
{
    mf_sync_pipe_context_t* c = context_of(object);
    if (c == nullptr)
        return MF_SYNC_PIPE_RUN_INTERVAL;
    // Audio only follows the clock, not the run's place on its grid: a grid
    // that fell behind (a late first run on a busy machine) hands out times
    // in the past and catches up at twice the rate, and an audio clock started
    // there would take steps before their audio could have arrived, each a
    // silent one in the recording.
    const uint64_t clock = framework != nullptr ? mf_90khz_clock(framework) : 0;
    if (clock > time)
        time = clock;
    zq_lock(&c->lock);
    const uint64_t span = c->span_base + (c->last_surface_time - c->first_surface_time);
    if (!c->enabled) {
        zq_unlock(&c->lock);
        return MF_SYNC_PIPE_RUN_INTERVAL;
    }
    if (c->audio_only && c->audio_time == 0) {
        c->audio_time = time + MF_SYNC_PIPE_AUDIO_ONLY_LEAD_TICKS;
        audio_resync_fifo_set_margin(c->audio_fifo, MF_SYNC_PIPE_AUDIO_ONLY_LEAD_MS);
        // The FIFO starts afresh at its first read after its input joined:
        // read now, so that the restart comes before the lead gathers the
        // call's first audio, not after it.
        if (audioframe_t* nothing = audio_resync_fifo_get_20ms_frame(c->audio_fifo, AS_S16, false))
            audioframe_destroy(nothing);
    }
    int passes = 0;
    int dropped = 0;
    bool print = false;
    while (c->audio_time <= span || (c->audio_only && c->audio_time <= time)) {
        if (++passes > MF_SYNC_PIPE_MAX_STEPS_PER_RUN)
            break;
        audioframe_t* frame = audio_resync_fifo_get_20ms_frame(c->audio_fifo, AS_S16, false);
        if (c->audio_count >= MF_SYNC_PIPE_RING_SIZE) {
            dropped++;
            if (power_of_two_or_multiple_of_64(++c->audio_frames_dropped))
                print = true;
            if (frame != nullptr)
                audioframe_destroy(frame);
        } else {
            const int i = (c->audio_read_index + c->audio_count) % MF_SYNC_PIPE_RING_SIZE;
            c->audio_ring[i] = frame;
            c->audio_ring_used[i] = 1;
            c->audio_count++;
        }
        c->audio_average_fullness = 0.25f * float(c->audio_count) + 0.75f * c->audio_average_fullness;
        c->audio_time += MF_SYNC_PIPE_STEP_TICKS;
        zq_native_semaphore_post(c->audio_semaphore);
    }
    const uint32_t total = c->audio_frames_dropped;
    zq_unlock(&c->lock);
    if (print)
        sync_pipe_warn("%s sync pipe audio fifo full, frames dropped %d/%d (total %u)", tag_of(c), dropped, passes,
                  total);
    return MF_SYNC_PIPE_RUN_INTERVAL;
}

uint32_t mf_sync_pipe_format_report(mf_sync_pipe_context_t* c, char* buffer, uint32_t size)
{
    uint32_t n = 0;
    n += zq_text_append(buffer + n, size - n, "SyncPipeReport\n");
    n += zq_text_append(buffer + n, size - n, "ReportCount %u\n", c->report_count);
    n += zq_text_append(buffer + n, size - n, "PipeWriteError %u\n",
                        uint32_t(__atomic_load_n(&c->pipe_write_error, __ATOMIC_ACQUIRE)));
    n += zq_text_append(buffer + n, size - n, "AudioFifoAvgFullness %d\n",
                        int(c->audio_average_fullness * 100000.0f) / MF_SYNC_PIPE_RING_SIZE);
    n += zq_text_append(buffer + n, size - n, "VideoFifoAvgFullness %d\n",
                        int(c->video_average_fullness * 100000.0f) / MF_SYNC_PIPE_RING_SIZE);
    n += zq_text_append(buffer + n, size - n, "SurfacesAdded %u\n", c->surfaces_added);
    n += zq_text_append(buffer + n, size - n, "SurfacesSent %u\n", __atomic_load_n(&c->surfaces_sent, __ATOMIC_RELAXED));
    n += zq_text_append(buffer + n, size - n, "SurfaceSsrc %L32x\n", c->surface_ssrc);
    n += zq_text_append(buffer + n, size - n, "SurfacesDropped %u\n", c->surfaces_dropped);
    n += zq_text_append(buffer + n, size - n, "ReportWidth %u\n", c->width);
    n += zq_text_append(buffer + n, size - n, "ReportHeight %u\n", c->height);
    n += zq_text_append(buffer + n, size - n, "FramePeriod %u\n", c->frame_period);
    n += zq_text_append(buffer + n, size - n, "VideoBytesSent %u\n",
                        __atomic_load_n(&c->video_bytes_sent, __ATOMIC_RELAXED));
    n += zq_text_append(buffer + n, size - n, "AudioTime %u\n", uint32_t(c->audio_time));
    n += zq_text_append(buffer + n, size - n, "AudioBytesSent %u\n",
                        __atomic_load_n(&c->audio_bytes_sent, __ATOMIC_RELAXED));
    n += zq_text_append(buffer + n, size - n, "AudioFramesDropped %u\n", c->audio_frames_dropped);
    return n;
}

uint64_t mf_sync_pipe_periodic_tasks(mf_global_context* framework, mf_object_t* object, uint64_t)
{
    mf_sync_pipe_context_t* c = context_of(object);
    if (c == nullptr)
        return 225000;
    char text[MF_REPORT_TEXT_SIZE];
    const uint32_t n = mf_sync_pipe_format_report(c, text, sizeof(text));
    if (n > MF_REPORT_TEXT_SIZE - 2)
        mf_errorf(framework, 0, "mf report overflow %s (%d/%d)", "SyncPipeReport", int(n), MF_REPORT_TEXT_SIZE - 1);
    mf_send_report(framework, c->handle, text);
    c->report_count++;
    return c->report_count < 5 ? 45000 : 225000;
}

audio_input_t* mf_sync_pipe_get_audio_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_sync_pipe_context_t* c = context_of(object);
    return c != nullptr ? audio_resync_fifo_get_input(c->audio_fifo) : nullptr;
}

video_input_t* mf_sync_pipe_get_video_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_sync_pipe_context_t* c = context_of(object);
    return c != nullptr ? &c->video_input : nullptr;
}

namespace {

constexpr mf_object_call_table_t sync_pipe_table()
{
    mf_object_call_table_t t{};
    t.name = "sync_pipe";
    t.priority = 8;
    t.notify_on_run = 1;
    t.notify_min_interval = 900;
    t.process_message = mf_sync_pipe_process_message;
    t.periodic_run = mf_sync_pipe_periodic_run;
    t.periodic_tasks = mf_sync_pipe_periodic_tasks;
    t.create = mf_sync_pipe_create;
    t.destroy = mf_sync_pipe_destroy;
    t.get_audio_input = mf_sync_pipe_get_audio_input;
    t.get_video_input = mf_sync_pipe_get_video_input;
    t.media_type = 2;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_sync_pipe_call_table = sync_pipe_table();

// Named by the library's link options so that every program linking it takes
// this table rather than the object-type table's stand-in.
extern "C" void mf_sync_pipe_link_anchor() {}
