/*
 * Writes a gzip-compressed pax tar archive at a path from a map of entry names to source file
 * paths, logging and returning false on failure. createArchive makes an ArchiveCreator whose write
 * sets up the libarchive handle and one reusable entry, then calls addFile for each source, which
 * streams the file through copy. The creator's destructor releases whatever write left allocated.
 * Unless the archive was completed, it also deletes the partly written file that write had opened.
 */
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/archive/zq_archive.h"
#include "common/archive/zq_archive_module.h"
#include "common/logging/logging_interface.h"

namespace ZqArchive {

namespace {

// Size of the stack buffer copy reads into; a 20000-byte source goes out as pieces of 8192, 8192
// and 3616 bytes.
constexpr size_t kChunkSize = 8192;

void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...)
{
    // With no module logger the message is dropped silently.
    LoggingInterface* logger = moduleLogger();
    if (logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    logger->vMessageLog(LOG_LEVEL_ERROR, format, args);
    va_end(args);
}

// One archive being written; an archive not completed is removed when released.
struct ArchiveCreator
{
    explicit ArchiveCreator(const std::string& path) : m_path(path) {}
    // Runs on every exit from write; on failure it frees the entry still held, closes and frees
    // the handle, and unlinks the file.
    ~ArchiveCreator()
    {
        if (m_entry != nullptr)
            archive_entry_free(m_entry);
        if (m_handle != nullptr) {
            // m_closed prevents a second close when write already attempted one, even an
            // unsuccessful one.
            if (!m_closed)
                archive_write_close(m_handle);
            archive_write_free(m_handle);
        }
        // Only a file this writer opened is removed: a location it could not open
        // may be somebody else's file.
        struct stat status;
        if (!m_kept && m_opened && stat(m_path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && unlink(m_path.c_str()) != 0) {
            if (LoggingInterface* logger = moduleLogger())
                logger->messageWarning("ZqArchive: Failed to remove %s on clean up", m_path.c_str());
        }
    }

    // Copies the open source into the archive in chunks.
    bool copy(int fd, const std::string& source)
    {
        char chunk[kChunkSize];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof(chunk));
            // A zero-byte read is end of file and ends the copy successfully.
            if (got == 0)
                return true;
            if (got < 0) {
                // A read interrupted by a signal is retried, not reported.
                if (errno == EINTR)
                    continue;
                logError("ZqArchive: Failed to read from file %s when writing to archive %s: %s", source.c_str(),
                         m_path.c_str(), strerror(errno));
                return false;
            }
            // A short write or a negative result both count as failure.
            if (archive_write_data(m_handle, chunk, size_t(got)) != got) {
                logError("ZqArchive: Failed to writing to archive %s: %s", m_path.c_str(),
                         archive_error_string(m_handle));
                return false;
            }
        }
    }

    // The header needs the entry size, taken from stat, and is written before any data is read
    // from the source.
    bool addFile(const std::string& name, const std::string& source)
    {
        struct stat status;
        if (stat(source.c_str(), &status) != 0) {
            logError("ZqArchive: Failed to open input file %s when writing to archive %s", source.c_str(),
                     m_path.c_str());
            return false;
        }
        // Only regular files are archived; directories and other types are refused.
        if (!S_ISREG(status.st_mode)) {
            logError("ZqArchive: Input location %s to be written archive %s is not regular file", source.c_str(),
                     m_path.c_str());
            return false;
        }
        archive_entry_set_pathname(m_entry, name.c_str());
        archive_entry_set_size(m_entry, status.st_size);
        archive_entry_set_filetype(m_entry, AE_IFREG);
        if (archive_write_header(m_handle, m_entry) != ARCHIVE_OK) {
            logError("ZqArchive: Failed to setup file header when writing to archive %s: %s", m_path.c_str(),
                     archive_error_string(m_handle));
            return false;
        }
        const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            logError("ZqArchive: Failed opening file %s when writing to archive %s: %s", source.c_str(),
                     m_path.c_str(), strerror(errno));
            return false;
        }
        const bool copied = copy(fd, source);
        close(fd);
        // Clearing the entry lets the next addFile reuse it with no fields left from this file.
        archive_entry_clear(m_entry);
        return copied;
    }

    bool write(const std::map<std::string, std::string>& files)
    {
        m_entry = archive_entry_new();
        m_handle = archive_write_new();
        if (m_entry == nullptr || m_handle == nullptr) {
            logError("ZqArchive: Failed to allocate resources when trying to create archive %s", m_path.c_str());
            return false;
        }
        // The gzip filter and the restricted pax format must both be set before the handle is
        // opened.
        if (archive_write_add_filter_gzip(m_handle) != ARCHIVE_OK ||
            archive_write_set_format_pax_restricted(m_handle) != ARCHIVE_OK) {
            logError("ZqArchive: Failed to setup archive %s: %s", m_path.c_str(), archive_error_string(m_handle));
            return false;
        }
        if (archive_write_open_filename(m_handle, m_path.c_str()) != ARCHIVE_OK) {
            logError("ZqArchive: Failed to open archive write location %s: %s", m_path.c_str(),
                     archive_error_string(m_handle));
            return false;
        }
        // From here a failure leaves a file this writer created, so the destructor may remove it.
        m_opened = true;
        // std::map iterates in ascending key order, so entries appear sorted by name; the first
        // failing file abandons the whole archive.
        for (const auto& [name, source] : files)
            if (!addFile(name, source))
                return false;
        archive_entry_free(m_entry);
        m_entry = nullptr;
        // Closing flushes the compressed tail; m_closed is set even when it fails so the
        // destructor does not close again, while the file is still removed.
        if (archive_write_close(m_handle) != ARCHIVE_OK) {
            m_closed = true;
            logError("ZqArchive: Failed closing archive %s: %s", m_path.c_str(), archive_error_string(m_handle));
            return false;
        }
        m_closed = true;
        // Only now is the archive kept; freeing the handle here leaves the destructor nothing to
        // release.
        m_kept = true;
        archive_write_free(m_handle);
        m_handle = nullptr;
        return true;
    }

    struct archive* m_handle = nullptr;
    struct archive_entry* m_entry = nullptr;
    bool m_closed = false;
    bool m_kept = false;
    bool m_opened = false;
    std::string m_path;
};

} // namespace

bool createArchive(const std::string& path, const std::map<std::string, std::string>& files)
{
    ArchiveCreator creator(path);
    return creator.write(files);
}

} // namespace ZqArchive
