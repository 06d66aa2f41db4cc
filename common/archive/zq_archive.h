// Archives held in memory or in an open file, walked entry by entry with a
// visitor, in any format and compression libarchive has built in; and a writer
// of gzip-compressed tar archives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

class LoggingInterface;
class MemoryAllocator;

namespace ZqArchive {

struct InitialisationParameters
{
    MemoryAllocator* allocator;
    LoggingInterface* logger; // may be null
};

// Keeps the allocator and the logger for every archive opened or written later.
void initialise(const InitialisationParameters* parameters);

// One entry, valid only during the visitor call that receives it.
class ArchiveFile
{
public:
    // As stored in the archive; empty when the entry has none.
    virtual std::string getPathName() const = 0;
    // As stated in the entry's header.
    virtual int64_t getFileSize() const = 0;
    // Reads at most the smaller of length and the entry's size in one read; true
    // when at least one byte came. Only once per entry.
    virtual bool getFileData(uint8_t* buffer, uint32_t length) const = 0;
    // False for directories, links and device entries.
    virtual bool isRegularFile() const = 0;

protected:
    ~ArchiveFile() = default;
};

class ArchiveFileVisitor
{
public:
    // Once per entry, in archive order.
    virtual void file(const ArchiveFile* file) = 0;
    virtual ~ArchiveFileVisitor() = default;
};

class Archive
{
public:
    // Visits (or, without a visitor, counts) the entries still ahead: the archive is
    // a forward-only stream. Ends at the first header that cannot be read.
    virtual uint32_t extract(ArchiveFileVisitor* visitor) const = 0;
    virtual ~Archive() = default;
    // Frees the archive; never delete it directly.
    virtual void destroy() = 0;

    // The bytes must stay valid until destroy. Null when they are not an archive.
    static Archive* fromMemory(const void* data, uint32_t length);
    // The file stays the caller's and must stay open until destroy. Null for a null
    // file or one that is not an archive.
    static Archive* fromFile(FILE* file);
};

// Writes a gzip-compressed pax tar at path holding each source file (value) under
// its name in the archive (key), in key order. On failure, logged, nothing is left
// at path.
bool createArchive(const std::string& path, const std::map<std::string, std::string>& files);

} // namespace ZqArchive
