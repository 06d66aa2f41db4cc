/*
 * Parses a recording name of a fixed form into its captured pieces, or falls back to a default
 * name, and turns those pieces into the final, temporary and log paths under a recording
 * directory. configureRecordingPath drives the flow: it checks the directory, parses the name (or
 * takes the default), builds the paths from the captured groups, checks write access, creates the
 * sub-directory when it is missing, and refuses an existing recording unless overwrite is set.
 * Each failure is logged before false is returned, and out is written only on success.
 */
#include "apps/quenda/cmgr/recording_path.h"

#include "apps/quenda/cmgr/call_slow_work.h"
#include "common/logging/logging_interface.h"

#include <unistd.h>

#include <regex>
#include <system_error>

namespace Quenda::Cmgr {

namespace {

const std::regex& recordingPathPattern()
{
    // One GUID group: 8-4-4-4-12 hexadecimal digits joined by hyphens.
    static const std::string guid =
        "([[:xdigit:]]{8}\\-[[:xdigit:]]{4}\\-[[:xdigit:]]{4}\\-[[:xdigit:]]{4}\\-[[:xdigit:]]{12})";
    static const std::string separator = "_";
    // Groups: 1 is the optional "tenants_GUID_" prefix, 2 its GUID, 3 the kind, 4 the identifier
    // GUID, 5 the stamp (14 digits, a sign and 4 digits). For example, "forwardedCalls_GUID_"
    // followed by 14 digits and "+0100" leaves group 2 unmatched.
    static const std::regex pattern("(tenants" + separator + guid + separator + ")?" + "(spaces|forwardedCalls)" +
                                        separator + guid + separator + "(\\d{14}[+-]\\d{4})",
                                    std::regex::ECMAScript);
    return pattern;
}

}  // namespace

RecordingPathParts parseRecordingPath(LoggingInterface* logger, const char* name, const std::string& path)
{
    RecordingPathParts parts;
    std::smatch match;
    // regex_match must cover the whole text, so any leading or trailing characters make the match
    // fail.
    if (!std::regex_match(path, match, recordingPathPattern()))
    {
        logger->messageError("%s incoming recording path \"%s\" did not match expected format, submatches %d", name,
                             path.c_str(), (int)match.size());
        return parts;
    }
    // Group 2 matches only with the tenant prefix; otherwise tenant stays empty.
    if (match[2].matched)
        parts.tenant = match[2].str();
    parts.kind = match[3].str();
    parts.identifier = match[4].str();
    parts.timeStamp = match[5].str();
    parts.success = true;
    return parts;
}

RecordingPathParts defaultRecordingPath(std::time_t now)
{
    RecordingPathParts parts;
    struct tm local
    {
    };
    localtime_r(&now, &local);
    char stamp[64];
    // strftime returns the number of characters written, so assign copies exactly the stamp; the
    // fixed "+0000" follows the local time fields.
    size_t length = strftime(stamp, sizeof(stamp), "%Y%d%m%H%M%S+0000", &local);
    parts.kind = "spaces";
    parts.identifier = "00000000-0000-0000-0000-000000000000";
    parts.timeStamp.assign(stamp, length);
    parts.success = true;
    return parts;
}

bool configureRecordingPath(LoggingInterface* logger, const char* name, const std::filesystem::path& recordingDirectory,
                            const std::string& recordingPath, bool overwrite, bool allowDefault, RecordingPaths* out,
                            std::time_t now)
{
    namespace fs = std::filesystem;
    // The recording disk may be NFS: its checks and mkdir can take seconds.
    SlowWorkOutsideLock outside;
    std::error_code error;
    // symlink_status does not follow links, so a symlink named like the directory counts as
    // present; if the status cannot be read, exists is false and the call fails.
    if (!fs::exists(fs::symlink_status(recordingDirectory, error)))
    {
        logger->messageError("%s recording directory \"%s\" does not exist", name, recordingDirectory.c_str());
        return false;
    }

    RecordingPathParts parts = parseRecordingPath(logger, name, recordingPath);
    if (!parts.success)
    {
        if (!allowDefault)
            return false;
        parts = defaultRecordingPath(now);
        logger->messageWarning("%s using default recording path with current time %s", name, parts.timeStamp.c_str());
    }

    // Built from the captured groups alone: hexadecimal digits, hyphens, digits,
    // a sign and one of two fixed kinds.
    fs::path base = recordingDirectory;
    // A tenant adds a "tenants/GUID" level above the kind directory.
    if (!parts.tenant.empty())
        base = base / "tenants" / parts.tenant;
    fs::path subDirectory = base / parts.kind / parts.identifier;
    fs::path finalPath = subDirectory / (parts.timeStamp + ".mp4");
    fs::path logPath = subDirectory / (parts.timeStamp + ".log");

    // Write access is checked on the top recording directory, not on the sub-directory to be made.
    if (access(recordingDirectory.c_str(), W_OK) != 0)
    {
        logger->messageError("%s no write permissions for creating directory '%s/%s' on NFS", name, parts.kind.c_str(),
                             parts.identifier.c_str());
        return false;
    }

    if (!fs::exists(subDirectory, error))
    {
        logger->messageInfo("%s creating new recording sub-directory \"%s\"", name, subDirectory.c_str());
        error.clear();
        fs::create_directories(subDirectory, error);
        // create_directories reports no error when the path already exists, so is_directory also
        // catches a non-directory in the way.
        if (error || !fs::is_directory(subDirectory))
        {
            // Supplies an error code so the message always carries a reason.
            if (!error)
                error = std::make_error_code(std::errc::not_a_directory);
            logger->messageError("%s failed to create new recording dir \"%s\", msg \"%s\"", name, subDirectory.c_str(),
                                 error.message().c_str());
            return false;
        }
    }

    // An existing recording stops the call unless overwrite is set; with overwrite the message is
    // still logged and the paths are returned.
    if (fs::exists(fs::symlink_status(finalPath, error)))
    {
        logger->messageError("%s recording \"%s\" already exists%s", name, finalPath.c_str(),
                             overwrite ? ", overwriting" : "");
        if (!overwrite)
            return false;
    }

    if (fs::exists(fs::symlink_status(logPath, error)))
        logger->messageWarning("%s recording log file \"%s\" already exists, appending", name, logPath.c_str());

    logger->messageInfo("%s recording will be available at %s", name, finalPath.c_str());
    out->finalPath = finalPath;
    out->temporaryPath = finalPath;
    // Turns STAMP.mp4 into STAMP.temp in the same directory.
    out->temporaryPath.replace_extension("temp");
    out->logPath = logPath;
    return true;
}

}  // namespace Quenda::Cmgr
