#pragma once

// Finishing a recording once its ffmpeg child has exited: the measured
// duration goes into the movie header of the fragmented MP4 (whose own header
// carries none), the file takes its final name, and its size and what it holds
// are logged: a file without media is an error, never "available", and a
// child that ended early is said to have done so, with its signal or status.
// The handler stands alone: the call and the recorder are usually gone by then.

#include "apps/quenda/cmgr/child_process_manager.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

class LoggingInterface;

namespace Quenda::Cmgr {

class FfmpegExit final : public ChildProcessManager::Callback
{
public:
    // Where ffmpeg's 5.1 fragmented video output (36-byte "ftyp", then "moov")
    // keeps its version-0 movie header; used when the boxes do not say.
    static constexpr uint32_t kMovieHeaderOffset = 48;
    static constexpr uint32_t kMovieHeaderBytes = 32;

    FfmpegExit(std::filesystem::path finalPath, std::filesystem::path temporaryPath,
               std::shared_ptr<LoggingInterface> logger, bool fixDuration, uint64_t startTime, const char* name);
    ~FfmpegExit() override;

    void exited(const ChildProcessManager::Exit& exit) override;
    void exec() override;
    std::string label() const override { return m_temporary_recording_path.string(); }
    // A file whose last fragment was cut by the child's death ends at the
    // fragment before, so that it plays to its end.
    void cutToWholeFragments();
    // The duration written, in ms; 0 when it could not be written.
    uint32_t updateDuration();
    // Set by the recorder's teardown.
    void setEndTime(uint64_t endTime) { m_end_time.store(endTime); }
    // The call's media of this kind stopped decrypting at this time
    // (zq_timer_now): the recording is reported incomplete. Before setEndTime.
    void setMediaLost(const char* kind, uint64_t time)
    {
        m_lost_time.store(time);
        m_lost_kind.store(kind);
    }
    // A media duration this much shorter than the recorded one is warned about.
    static constexpr uint64_t kShortMediaMs = 1000;

    // A byte count as logged: the count itself up to 9999, else the largest
    // unit step (K, M, G, T, P) that brings it to 9999 or below.
    static void sizeForLog(int64_t bytes, int64_t* value, const char** unit);

private:
    std::filesystem::path m_final_recording_path;
    std::filesystem::path m_temporary_recording_path;
    std::shared_ptr<LoggingInterface> m_logger;
    bool m_fix_duration;
    uint64_t m_start_time;
    std::atomic<uint64_t> m_end_time;
    char m_name[32];
    ChildProcessManager::Exit m_exit;
    bool m_exit_known = false;
    uint64_t m_exit_time = 0;
    std::atomic<const char*> m_lost_kind{nullptr};
    std::atomic<uint64_t> m_lost_time{0};
};

}  // namespace Quenda::Cmgr
