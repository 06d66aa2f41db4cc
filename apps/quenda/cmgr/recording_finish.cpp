/*
 * Finishes one recording after its ffmpeg child has ended. exited() keeps the exit status and the
 * time it came; exec() then reports how the child ended, trims a file the child died while writing
 * back to whole fragments, and writes the measured duration into the movie header. It then renames
 * the temporary file to its final name and logs its size and what it holds. All file work happens
 * on the temporary path before the rename and on the final path after it. The end time and the
 * lost-media facts come in through atomics set by the recorder; the exit fields are plain members
 * that only exited() writes.
 */
#include "apps/quenda/cmgr/recording_finish.h"

#include "apps/quenda/cmgr/recording_media.h"
#include "common/zq_timer/zq_timer.h"

#include "common/zq_environment/zq_environment_assert.h"
#include "common/logging/logging_interface.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace Quenda::Cmgr {

FfmpegExit::FfmpegExit(std::filesystem::path finalPath, std::filesystem::path temporaryPath,
                       std::shared_ptr<LoggingInterface> logger, bool fixDuration, uint64_t startTime,
                       const char* name)
    : m_final_recording_path(std::move(finalPath)),
      m_temporary_recording_path(std::move(temporaryPath)),
      m_logger(std::move(logger)),
      m_fix_duration(fixDuration),
      m_start_time(startTime),
      m_end_time(startTime)
{
    // "%s" with snprintf cuts the name to the buffer and always ends it with a null; a null name
    // logs as empty.
    snprintf(m_name, sizeof(m_name), "%s", name != nullptr ? name : "");
}

FfmpegExit::~FfmpegExit() = default;

void FfmpegExit::sizeForLog(int64_t bytes, int64_t* value, const char** unit)
{
    static const char* const kUnits[] = {"K", "M", "G", "T", "P"};
    *value = bytes;
    *unit = "";
    // Counts within ±9999 are logged as bytes with no unit.
    if (bytes <= 9999 && bytes >= -9999)
        return;
    // Each step divides by another 1024. For example, 123456789 bytes gives 120563 at K, still
    // over 9999, then 117 at M, logged as 117MB. Past P the P value stays, even when it is over
    // 9999.
    for (uint32_t step = 0; step < 5; ++step)
    {
        int64_t scaled = bytes / (int64_t(1) << (10 * (step + 1)));
        *value = scaled;
        *unit = kUnits[step];
        if (scaled <= 9999 && scaled >= -9999)
            return;
    }
}

void FfmpegExit::exited(const ChildProcessManager::Exit& exit)
{
    m_exit = exit;
    m_exit_known = true;
    // This time lets updateDuration end the recording where the child ended when teardown never
    // moved the end time.
    m_exit_time = zq_timer_now();
}

void FfmpegExit::exec()
{
    // The three warnings exclude one another: a signal comes first, then an exit the child was not
    // asked for, then a nonzero status on a requested exit. A requested exit with status 0 logs
    // nothing here.
    if (m_exit_known && m_exit.signalled)
        m_logger->messageWarning("%s recording ended early: ffmpeg was killed by signal %d (%s)", m_name, m_exit.code,
                                 strsignal(m_exit.code));
    else if (m_exit_known && !m_exit.askedToReturn)
        m_logger->messageWarning("%s recording ended early: ffmpeg exited with status %d before the call ended",
                                 m_name, m_exit.code);
    else if (m_exit_known && m_exit.code != 0)
        m_logger->messageWarning("%s ffmpeg exited with status %d while finishing the recording", m_name,
                                 m_exit.code);

    // Only a child that died can have left a fragment half written.
    if (m_exit_known && (m_exit.signalled || !m_exit.askedToReturn))
        cutToWholeFragments();
    // The header is fixed on the temporary file, so the final name appears only after the write. A
    // result of 0, from the setting being off or a failed write, also turns off the short-media
    // warning below.
    const uint32_t recorded = m_fix_duration ? updateDuration() : 0;

    std::error_code error;
    std::filesystem::rename(m_temporary_recording_path, m_final_recording_path, error);
    if (error)
    {
        m_logger->messageError("%s unable to create recording %s from %s: %s", m_name, m_final_recording_path.c_str(),
                               m_temporary_recording_path.c_str(), error.message().c_str());
        // A failed rename leaves the file at its temporary path, and nothing is logged about its
        // size or contents.
        return;
    }

    uintmax_t size = std::filesystem::file_size(m_final_recording_path, error);
    // A failed size query logs as 0 bytes instead of stopping the report.
    int64_t bytes = error ? 0 : (int64_t)size;
    int64_t value = 0;
    const char* unit = "";
    sizeForLog(bytes, &value, &unit);
    const RecordingMedia media = recordingMediaInspectFile(m_final_recording_path.c_str());
    // A file with neither a moov nor a moof box is an error, even though it already has its final
    // name.
    if (!media.hasMedia())
    {
        m_logger->messageError("%s recording at %s holds no media (%d%sB)", m_name, m_final_recording_path.c_str(),
                               (int)value, unit);
        return;
    }
    const char* lostKind = m_lost_kind.load();
    // The loss is logged relative to the recording's start and is clamped to 0 when it came
    // earlier.
    const uint64_t lostTime = m_lost_time.load();
    if (lostKind != nullptr)
        m_logger->messageError("%s recording available at %s (%d%sB) but incomplete: its %s media stopped "
                               "decrypting %L64u ms into the recording",
                               m_name, m_final_recording_path.c_str(), (int)value, unit, lostKind,
                               lostTime > m_start_time ? lostTime - m_start_time : 0);
    else
        m_logger->messageInfo("%s recording available at %s (%d%sB)", m_name, m_final_recording_path.c_str(),
                              (int)value, unit);
    // For example, 59500 ms recorded against 58000 ms of media: 59500 > 58000 + 1000, so the
    // warning says 1500 ms less.
    if (recorded != 0 && recorded > media.durationMs + kShortMediaMs)
        m_logger->messageWarning("%s recording holds %L64u ms of media, %L64u ms less than recorded", m_name,
                                 media.durationMs, recorded - media.durationMs);
}

void FfmpegExit::cutToWholeFragments()
{
    const RecordingMedia media = recordingMediaInspectFile(m_temporary_recording_path.c_str());
    // A cut needs a walk that stopped short and at least one whole box before it; wholeEnd 0 would
    // empty the file.
    if (!media.truncated || media.wholeEnd == 0)
        return;
    std::error_code error;
    // The size before the cut serves only the count of dropped bytes.
    const uintmax_t size = std::filesystem::file_size(m_temporary_recording_path, error);
    std::filesystem::resize_file(m_temporary_recording_path, media.wholeEnd, error);
    if (error)
        m_logger->messageError("%s unable to cut recording %s to its last whole fragment: %s", m_name,
                               m_temporary_recording_path.c_str(), error.message().c_str());
    else
        m_logger->messageInfo("%s recording cut to its last whole fragment (%L64u bytes dropped)", m_name,
                              uint64_t(size - media.wholeEnd));
}

uint32_t FfmpegExit::updateDuration()
{
    uint64_t endTime = m_end_time.load();
    // A child that ended before the recorder's teardown recorded until it ended.
    if (endTime == m_start_time && m_exit_known)
        endTime = m_exit_time;
    ZQ_FATAL_ASSERT(endTime >= m_start_time);
    uint64_t elapsed = endTime - m_start_time;
    // ffmpeg has its input about a second after the child starts.
    uint32_t duration = (uint32_t)(elapsed >= 1000 ? elapsed - 1000 : elapsed);
    m_logger->messageInfo("%s recorded for %u ms", m_name, duration);

    // The movie header where the boxes put it; ffmpeg's video layout otherwise.
    const RecordingMedia media = recordingMediaInspectFile(m_temporary_recording_path.c_str());
    // movieHeaderAt is the file offset of the "mvhd" type field, so header[0..3] must read "mvhd"
    // and version/flags follow at 4.
    const uint64_t offset = media.hasMovieHeader ? media.movieHeaderAt : kMovieHeaderOffset;
    const bool wide = media.hasMovieHeader && media.movieHeaderVersion == 1;
    // Version 1 has 64-bit times and duration: 36 bytes up to the duration's end.
    const uint32_t length = wide ? 36 : kMovieHeaderBytes;
    FILE* file = fopen(m_temporary_recording_path.c_str(), "r+b");
    uint8_t header[36];
    if (file == nullptr || fseek(file, long(offset), SEEK_SET) != 0 || fread(header, 1, length, file) != length)
    {
        m_logger->messageError("%s unable to update recording duration (could not read %u bytes at offset %u)",
                               m_name, length, uint32_t(offset));
        if (file != nullptr)
            fclose(file);
        return 0;
    }
    // This check keeps the write out of any box other than the movie header when the fixed offset
    // does not match the file.
    if (memcmp(header, "mvhd", 4) != 0)
    {
        m_logger->messageError("%s unable to update recording duration (mvhd atom not found)", m_name);
        fclose(file);
        return 0;
    }
    // MP4 fields are big-endian.
    auto put32 = [](uint8_t* at, uint32_t value) {
        at[0] = uint8_t(value >> 24);
        at[1] = uint8_t(value >> 16);
        at[2] = uint8_t(value >> 8);
        at[3] = uint8_t(value);
    };
    // Timescale in milliseconds, then the duration.
    if (wide)
    {
        put32(header + 24, 1000);
        put32(header + 28, 0);
        put32(header + 32, duration);
    }
    else
    {
        put32(header + 16, 1000);
        put32(header + 20, duration);
    }
    bool written = fseek(file, long(offset), SEEK_SET) == 0 && fwrite(header, 1, length, file) == length;
    // The close is checked as well, because buffered writes can fail only at fclose.
    bool closed = fclose(file) == 0;
    if (!written || !closed)
    {
        m_logger->messageError("%s unable to update recording duration (could not write %u bytes at offset %u)",
                               m_name, length, uint32_t(offset));
        return 0;
    }
    m_logger->messageInfo("%s updated recording duration", m_name);
    return duration;
}

}  // namespace Quenda::Cmgr
