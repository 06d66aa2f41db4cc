/*
 * Starts an ffmpeg child that reads raw audio, and raw video unless audio-only, from pipes and
 * writes an MP4 file. fillFfmpegArgs builds the nice and ffmpeg command line in a fixed buffer,
 * ffmpegPipesCreate makes close-on-exec pipes of the asked capacities, and spawnWithReadEnds hands
 * their read ends to the child at fixed descriptor numbers. startFfmpeg runs these in that order,
 * logs the command, closes the parent's read ends after a spawn and leaves the write ends in
 * FfmpegPipes for the caller. A gate path set for tests holds the child in a shell until that file
 * exists.
 */
#include "apps/quenda/cmgr/ffmpeg_child.h"

#include "apps/quenda/cmgr/process_priority.h"

#include "apps/quenda/cmgr/call_slow_work.h"
#include "common/logging/logging_interface.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Quenda::Cmgr {

namespace {

// Appends one argument; false once the buffer (with a NUL) is exhausted.
struct ArgsWriter
{
    char** argv;
    char* buffer;
    int size;
    // used counts bytes taken in buffer, each argument with its NUL; count is the next free argv
    // slot.
    int used = 0;
    int count = 0;
    bool ok = true;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!ok)
            return;
        // The last argv slot is kept for the null that ends the vector, which the zeroed argv
        // supplies.
        if (count >= kFfmpegMaxArgs - 1)
        {
            ok = false;
            return;
        }
        va_list args;
        va_start(args, format);
        int room = size - used;
        // vsnprintf returns the length it would write, so with room 6 an argument of 6 characters
        // fails: its NUL needs a seventh byte.
        int length = room > 0 ? vsnprintf(buffer + used, (size_t)room, format, args) : -1;
        va_end(args);
        if (length < 0 || length >= room)
        {
            ok = false;
            return;
        }
        argv[count++] = buffer + used;
        // The next argument starts right after this one's NUL.
        used += length + 1;
    }
};

void closeDescriptor(int* fd)
{
    // Setting -1 makes a second close a no-op, which closeAll relies on after a partial set-up.
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void closeAll(FfmpegPipes* pipes)
{
    for (int* fd : {&pipes->audio[0], &pipes->audio[1], &pipes->video[0], &pipes->video[1]})
        closeDescriptor(fd);
}

// The child gets only this environment, not the parent's.
const char* const kEnvironment[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};

}  // namespace

bool fillFfmpegArgs(const FfmpegSettings& settings, char* (&argv)[kFfmpegMaxArgs], char* buffer, int buffer_size,
                    int audio_pipe, int video_pipe)
{
    // Both are zeroed first, so argv always has a null after the last argument written.
    memset(buffer, 0, (size_t)buffer_size);
    std::fill(std::begin(argv), std::end(argv), nullptr);
    // Failures are not checked per argument: after the first one add does nothing, and ok is read
    // once at the end.
    ArgsWriter out{argv, buffer, buffer_size};

    out.add("nice");
    out.add("-n");
    out.add("%d", settings.niceness);
    out.add("%s", kFfmpegProgram);
    out.add("-loglevel");
    out.add("warning");
    out.add("-probesize");
    out.add("32");
    out.add("-f");
    // Audio input is raw signed 16-bit little-endian samples, 48000 a second, one channel, read
    // from audio_pipe as numbered in the child.
    out.add("s16le");
    out.add("-ar");
    out.add("48000");
    out.add("-ac");
    out.add("1");
    out.add("-channel_layout");
    out.add("mono");
    out.add("-thread_queue_size");
    out.add("512");
    out.add("-i");
    out.add("pipe:%d", audio_pipe);
    if (settings.audioOnly)
        out.add("-vn");
    else
    {
        // Video needs a pipe; without one the function returns false at once.
        if (video_pipe < 0)
            return false;
        out.add("-f");
        out.add("rawvideo");
        out.add("-vcodec");
        out.add("rawvideo");
        out.add("-s");
        // Width 1280 and height 720 give "1280x720".
        out.add("%ux%u", settings.width, settings.height);
        out.add("-r");
        out.add("30");
        out.add("-pix_fmt");
        out.add("yuv420p");
        out.add("-thread_queue_size");
        out.add("512");
        out.add("-i");
        out.add("pipe:%d", video_pipe);
    }
    out.add("-f");
    out.add("mp4");
    // aacAudio picks AAC at 240k; otherwise MP3, and only that branch sets a keyframe interval of
    // 300 frames.
    if (settings.aacAudio)
    {
        out.add("-c:a");
        out.add("aac");
        out.add("-b:a");
        out.add("240k");
        out.add("-strict");
        out.add("-2");
    }
    else
    {
        out.add("-g");
        out.add("300");
        out.add("-c:a");
        out.add("mp3");
    }
    // Fragments of at most half a second, each flushed as it is written: a
    // child that dies keeps every fragment before its death, audio only too.
    if (settings.fragmentedMp4)
    {
        out.add("-movflags");
        out.add("frag_keyframe+empty_moov");
        out.add("-frag_duration");
        out.add("%u", kFragmentDurationUs);
        out.add("-flush_packets");
        out.add("1");
    }
    if (!settings.audioOnly)
    {
        out.add("-r");
        out.add("30");
        out.add("-c:v");
        out.add(settings.x264 ? "libx264" : "mpeg4");
        // x264Preset 1 and 2 choose a preset; any other value passes none.
        if (settings.x264Preset == 1)
        {
            out.add("-preset");
            out.add("fast");
        }
        else if (settings.x264Preset == 2)
        {
            out.add("-preset");
            out.add("ultrafast");
        }
        out.add("-bufsize");
        // bufsize is twice maxrate: bitRate 2000000 gives bufsize 4000k and maxrate 2000k.
        out.add("%uk", settings.bitRate / 500);
        out.add("-maxrate");
        out.add("%uk", settings.bitRate / 1000);
    }
    // -y lets ffmpeg overwrite a file already at temporaryPath.
    out.add("-y");
    out.add("%s", settings.temporaryPath.c_str());
    if (!out.ok)
    {
        // After a failure no partial command is left for a caller to run.
        memset(buffer, 0, (size_t)buffer_size);
        std::fill(std::begin(argv), std::end(argv), nullptr);
    }
    return out.ok;
}

bool ffmpegPipesCreate(LoggingInterface* logger, const char* name, bool audioOnly, FfmpegPipes* pipes,
                       int audioCapacity, int videoCapacity)
{
    struct
    {
        int* fds;
        int capacity;
        const char* kind;
    } wanted[2] = {{pipes->audio, audioCapacity, "audio"}, {pipes->video, videoCapacity, "video"}};
    // Audio-only makes just the audio pipe; the video slots are not touched.
    for (int i = 0; i < (audioOnly ? 1 : 2); ++i)
    {
        if (pipe2(wanted[i].fds, O_CLOEXEC) != 0)
        {
            // This pipe's slots are set to -1 so closeAll does not close numbers this call never
            // got.
            wanted[i].fds[0] = wanted[i].fds[1] = -1;
            logger->messageError("%s failed to configure ffmpeg %s pipe (%s)", name, wanted[i].kind, strerror(errno));
            closeAll(pipes);
            return false;
        }
        // The capacity is set through the write end; the kernel may grant more than asked, which
        // counts as success, while less or -1 fails the whole set-up.
        int granted = fcntl(wanted[i].fds[1], F_SETPIPE_SZ, wanted[i].capacity);
        if (granted < wanted[i].capacity)
        {
            logger->messageError("%s: failed to set %s pipe size to %d, returned %d (%s)", name, wanted[i].kind,
                                 wanted[i].capacity, granted, granted < 0 ? strerror(errno) : "Success");
            closeAll(pipes);
            return false;
        }
    }
    return true;
}

void ffmpegPipesCloseReadEnds(FfmpegPipes* pipes)
{
    closeDescriptor(&pipes->audio[0]);
    closeDescriptor(&pipes->video[0]);
}

void ffmpegPipesCloseWriteEnds(FfmpegPipes* pipes)
{
    // Once handedOver is set, this call closes nothing.
    if (pipes->handedOver)
        return;
    closeDescriptor(&pipes->audio[1]);
    closeDescriptor(&pipes->video[1]);
}

int spawnWithReadEnds(const char* program, char* const argv[], const int readEnds[2], pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0)
        return error;
    // Through numbers above both read ends first, so that neither is
    // overwritten when one of them already sits on 3 or 4.
    int above = std::max(readEnds[0], readEnds[1]) + 1;
    int targets[2] = {kChildAudioDescriptor, kChildVideoDescriptor};
    for (int i = 0; i < 2 && error == 0; ++i)
        if (readEnds[i] >= 0)
            error = posix_spawn_file_actions_adddup2(&actions, readEnds[i], above + i);
    for (int i = 0; i < 2 && error == 0; ++i)
        if (readEnds[i] >= 0)
            error = posix_spawn_file_actions_adddup2(&actions, above + i, targets[i]);
    // Closes everything from 5, or from 4 with no video, taking the staging copies and the
    // original read ends with it.
    if (error == 0)
        error = posix_spawn_file_actions_addclosefrom_np(&actions, readEnds[1] >= 0 ? 5 : 4);
    if (error == 0)
        error = posix_spawn(pid, program, &actions, nullptr, argv, const_cast<char* const*>(kEnvironment));
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

pid_t startFfmpeg(LoggingInterface* logger, const char* name, const FfmpegSettings& settings, FfmpegPipes* pipes)
{
    // Forking a large process and the pipes' set-up are kept out of the application lock.
    SlowWorkOutsideLock outside;
    // The spawning thread runs above the base; the child starts at it.
    FfmpegSettings adjusted = settings;
    adjusted.niceness = kFfmpegNiceness + niceStepsToBase();
    if (!ffmpegPipesCreate(logger, name, settings.audioOnly, pipes))
        return -1;

    char buffer[kFfmpegArgsBufferSize];
    char* argv[kFfmpegMaxArgs];
    // After the dup2 steps the child sees its pipes at kChildAudioDescriptor and
    // kChildVideoDescriptor, so those numbers, not the parent's, go into the command line.
    if (!fillFfmpegArgs(adjusted, argv, buffer, sizeof(buffer), kChildAudioDescriptor,
                        settings.audioOnly ? -1 : kChildVideoDescriptor))
    {
        logger->messageError("%s ffmpeg command does not fit %d bytes", name, kFfmpegArgsBufferSize);
        closeAll(pipes);
        return -1;
    }

    char command[kFfmpegArgsBufferSize];
    command[0] = '\0';
    size_t used = 0;
    for (int i = 0; argv[i] != nullptr; ++i)
    {
        int written = snprintf(command + used, sizeof(command) - used, "%s%s", i == 0 ? "" : " ", argv[i]);
        // snprintf reports the untruncated length; clamping used to size minus one keeps at least
        // one byte of room, so a long command is cut short in the log without overrunning it.
        used = std::min(sizeof(command) - 1, used + (size_t)std::max(written, 0));
    }
    logger->messageInfo("%s ffmpeg spawning command: \"%s\"", name, command);

    pid_t pid = -1;
    const int readEnds[2] = {pipes->audio[0], pipes->video[0]};
    int error = 0;
    const std::string gate = ffmpegStartGateForTests();
    // An empty gate path, the default, spawns nice directly.
    if (gate.empty())
        error = spawnWithReadEnds(kNiceProgram, argv, readEnds, &pid);
    else
    {
        // Held by a shell until the gate file exists: started, but before its first read.
        char* gated[kFfmpegMaxArgs + 4] = {};
        int n = 0;
        gated[n++] = const_cast<char*>("sh");
        gated[n++] = const_cast<char*>("-c");
        // In sh -c the first word after the script is $0, so the gate path is $0 and "$@" is the
        // nice command that exec runs in the shell's place.
        gated[n++] = const_cast<char*>("while [ ! -e \"$0\" ]; do sleep 0.02; done; exec \"$@\"");
        gated[n++] = const_cast<char*>(gate.c_str());
        // The bound leaves gated[n] free for the final null.
        for (int i = 0; argv[i] != nullptr && n < kFfmpegMaxArgs + 3; ++i)
            gated[n++] = argv[i];
        gated[n] = nullptr;
        // gated[4] holds the copied argv[0], the bare "nice"; exec "$@" runs that word as the
        // program, so the full path replaces it.
        gated[4] = const_cast<char*>(kNiceProgram);  // argv[0] is the bare name
        error = spawnWithReadEnds("/bin/sh", gated, readEnds, &pid);
    }
    if (error != 0)
    {
        logger->messageError("%s ffmpeg command returned error %s\n", name, strerror(error));
        closeAll(pipes);
        return -1;
    }
    // Only the child needs the read ends after a spawn; with the parent's closed, a write to a
    // pipe fails once the child exits.
    ffmpegPipesCloseReadEnds(pipes);
    return pid;
}

namespace
{

// The gate path may be set on one thread and read on a spawning one, so both go through this mutex
// and readers get a copy.
std::mutex g_gate_mutex;
std::string g_gate;

}  // namespace

void setFfmpegStartGateForTests(const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_gate_mutex);
    g_gate = path;
}

std::string ffmpegStartGateForTests()
{
    std::lock_guard<std::mutex> guard(g_gate_mutex);
    return g_gate;
}

}  // namespace Quenda::Cmgr
