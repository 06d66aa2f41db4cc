#pragma once

// The ffmpeg child of one recording: two pipes (raw audio, raw video), the
// argument vector and the start of the process. Nothing but the recorder's
// own numbers and the recording path's captured pieces reaches the command
// line; no shell runs; the child gets a fixed environment and, besides its
// standard streams, only the two read ends, as descriptors 3 and 4.

#include <sys/types.h>

#include <cstdint>
#include <string>

class LoggingInterface;

namespace Quenda::Cmgr {

struct FfmpegSettings
{
    bool audioOnly = false;
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t bitRate = 1000000;  // bit/s: the call bandwidth
    bool fragmentedMp4 = true;
    bool aacAudio = true;
    bool x264 = true;
    uint32_t x264Preset = 2;  // 0 none, 1 fast, 2 ultrafast
    std::string temporaryPath;
    // Added by nice to the spawning thread's niceness: the child starts at
    // the priority the endpoint was started with (startFfmpeg sets it).
    int niceness = 0;
};

struct FfmpegPipes
{
    int audio[2] = {-1, -1};  // read end, write end
    int video[2] = {-1, -1};  // stays -1 for audio only
    bool handedOver = false;  // the sync pipe owns the write ends
};

constexpr const char* kNiceProgram = "/usr/bin/nice";
constexpr const char* kFfmpegProgram = "/usr/bin/ffmpeg";
// The child starts at the priority the endpoint was started with (its own
// threads run a few steps above; nice adds the steps down): lower, a busy machine
// starves its start-up (the dynamic linking and codec set-up of a few hundred
// milliseconds of CPU) for many seconds. Once it writes it runs below the
// endpoint (kFfmpegRunningNiceness, set by the writer starts), so that many
// recordings cannot delay the endpoint's timers and media threads; the
// pipe's stall rule tells a child the machine starves from one that stopped
// reading.
constexpr int kFfmpegNiceness = 0;
constexpr int kFfmpegRunningNiceness = 10;
constexpr unsigned kFragmentDurationUs = 500000;
constexpr int kFfmpegArgsBufferSize = 1024;
constexpr int kFfmpegMaxArgs = 256;
constexpr int kAudioPipeCapacity = 262144;
constexpr int kVideoPipeCapacity = 1048576;
// Where the child finds its read ends.
constexpr int kChildAudioDescriptor = 3;
constexpr int kChildVideoDescriptor = 4;

// Fills buffer (each argument NUL-terminated) and argv (null after the last).
// False when the text does not fit the buffer: nothing may be started then.
bool fillFfmpegArgs(const FfmpegSettings& settings, char* (&argv)[kFfmpegMaxArgs], char* buffer, int buffer_size,
                    int audio_pipe, int video_pipe);

// Both pipes (the video one unless audio only), close-on-exec, with their
// capacities; false after its message, with every descriptor closed again.
bool ffmpegPipesCreate(LoggingInterface* logger, const char* name, bool audioOnly, FfmpegPipes* pipes,
                       int audioCapacity = kAudioPipeCapacity, int videoCapacity = kVideoPipeCapacity);
void ffmpegPipesCloseReadEnds(FfmpegPipes* pipes);
// The write ends, unless the sync pipe took them over.
void ffmpegPipesCloseWriteEnds(FfmpegPipes* pipes);

// Starts program with argv and the fixed environment; readEnds[0] becomes the
// child's descriptor 3 and readEnds[1] (when not negative) its 4; every other
// descriptor above 2 is closed in the child. 0 or the error number.
int spawnWithReadEnds(const char* program, char* const argv[], const int readEnds[2], pid_t* pid);

// Pipes, argument vector, log line and spawn. The pid, or -1 after its message
// with no child started and every descriptor of pipes closed. On success the
// read ends are closed here and the write ends stay in pipes.
pid_t startFfmpeg(LoggingInterface* logger, const char* name, const FfmpegSettings& settings, FfmpegPipes* pipes);

// Tests only: a child started while this path is set waits, before it reads
// anything, until the file exists. Empty: children start at once.
void setFfmpegStartGateForTests(const std::string& path);
std::string ffmpegStartGateForTests();

}  // namespace Quenda::Cmgr
