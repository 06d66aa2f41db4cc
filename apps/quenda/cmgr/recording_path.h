#pragma once

// Where a recording lands. The conference server names each recording with a
// path of a fixed form; only the pieces the pattern captures (tenant, kind,
// conference identifier, time stamp) are used to build the location under the
// recording directory, never the text as it came.

#include <ctime>
#include <filesystem>
#include <string>

class LoggingInterface;

namespace Quenda::Cmgr {

struct RecordingPathParts
{
    std::string tenant;  // empty without the tenant prefix
    std::string kind;    // "spaces" or "forwardedCalls"
    std::string identifier;
    std::string timeStamp;
    bool success = false;
};

struct RecordingPaths
{
    std::filesystem::path finalPath;      // .../STAMP.mp4
    std::filesystem::path temporaryPath;  // .../STAMP.temp, written by ffmpeg
    std::filesystem::path logPath;        // .../STAMP.log
};

// Matches the whole text against the pattern; a mismatch is logged with name
// as its first word.
RecordingPathParts parseRecordingPath(LoggingInterface* logger, const char* name, const std::string& path);

// The path used when a wrong one is allowed: the nil conference of "spaces",
// stamped with the local time now in year, day, month, hour, minute, second order.
RecordingPathParts defaultRecordingPath(std::time_t now);

// Checks the recording path, makes the sub-directories and settles the three
// paths. False (after its message) when the recording cannot go ahead.
bool configureRecordingPath(LoggingInterface* logger, const char* name, const std::filesystem::path& recordingDirectory,
                            const std::string& recordingPath, bool overwrite, bool allowDefault, RecordingPaths* out,
                            std::time_t now);

}  // namespace Quenda::Cmgr
