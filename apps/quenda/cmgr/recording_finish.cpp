#include "apps/quenda/cmgr/recording_finish.h"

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
    snprintf(m_name, sizeof(m_name), "%s", name != nullptr ? name : "");
}

FfmpegExit::~FfmpegExit() = default;

void FfmpegExit::sizeForLog(int64_t bytes, int64_t* value, const char** unit)
{
    static const char* const kUnits[] = {"K", "M", "G", "T", "P"};
    *value = bytes;
    *unit = "";
    if (bytes <= 9999 && bytes >= -9999)
        return;
    for (uint32_t step = 0; step < 5; ++step)
    {
        int64_t scaled = bytes / (int64_t(1) << (10 * (step + 1)));
        *value = scaled;
        *unit = kUnits[step];
        if (scaled <= 9999 && scaled >= -9999)
            return;
    }
}

void FfmpegExit::exec()
{
    if (m_fix_duration)
        updateDuration();

    std::error_code error;
    std::filesystem::rename(m_temporary_recording_path, m_final_recording_path, error);
    if (error)
    {
        m_logger->messageError("%s unable to create recording: %s", m_name, error.message().c_str());
        return;
    }

    uintmax_t size = std::filesystem::file_size(m_final_recording_path, error);
    int64_t bytes = error ? 0 : (int64_t)size;
    int64_t value = 0;
    const char* unit = "";
    sizeForLog(bytes, &value, &unit);
    m_logger->messageInfo("%s recording available at %s (%d%sB)", m_name, m_final_recording_path.c_str(), (int)value,
                          unit);
}

void FfmpegExit::updateDuration()
{
    uint64_t endTime = m_end_time.load();
    ZQ_FATAL_ASSERT(endTime >= m_start_time);
    uint64_t elapsed = endTime - m_start_time;
    // ffmpeg has its input about a second after the child starts.
    uint32_t duration = (uint32_t)(elapsed >= 1000 ? elapsed - 1000 : elapsed);
    m_logger->messageInfo("%s recorded for %u ms", m_name, duration);

    FILE* file = fopen(m_temporary_recording_path.c_str(), "r+b");
    uint8_t header[kMovieHeaderBytes];
    if (file == nullptr || fseek(file, kMovieHeaderOffset, SEEK_SET) != 0 ||
        fread(header, 1, sizeof(header), file) != sizeof(header))
    {
        m_logger->messageError("%s unable to update recording duration (could not read %u bytes at offset %u)",
                               m_name, kMovieHeaderBytes, kMovieHeaderOffset);
        if (file != nullptr)
            fclose(file);
        return;
    }
    if (memcmp(header, "mvhd", 4) != 0)
    {
        m_logger->messageError("%s unable to update recording duration (mvhd atom not found)", m_name);
        fclose(file);
        return;
    }
    // Timescale (offset 64) in milliseconds, then the duration (offset 68).
    const uint32_t fields[2] = {1000, duration};
    for (uint32_t i = 0; i < 2; ++i)
    {
        uint8_t* at = header + 16 + 4 * i;
        at[0] = uint8_t(fields[i] >> 24);
        at[1] = uint8_t(fields[i] >> 16);
        at[2] = uint8_t(fields[i] >> 8);
        at[3] = uint8_t(fields[i]);
    }
    bool written = fseek(file, kMovieHeaderOffset, SEEK_SET) == 0 &&
                   fwrite(header, 1, sizeof(header), file) == sizeof(header);
    bool closed = fclose(file) == 0;
    if (!written || !closed)
    {
        m_logger->messageError("%s unable to update recording duration (could not write %u bytes at offset %u)",
                               m_name, kMovieHeaderBytes, kMovieHeaderOffset);
        return;
    }
    m_logger->messageInfo("%s updated recording duration", m_name);
}

}  // namespace Quenda::Cmgr
