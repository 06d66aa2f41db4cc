#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <clocale>
#include <locale.h>
#include <new>
#include <sys/types.h>

#include "common/archive/zq_archive.h"
#include "common/archive/zq_archive_module.h"
#include "common/memory_allocator/memory_allocator_interface.h"

namespace ZqArchive {

namespace {

using FilterSupport = int (*)(struct archive*);

// Filters that libarchive may run as outside programs when it was built without
// the library behind them; lrzip and grzip are always outside programs and are
// not offered at all.
const FilterSupport kFilters[] = {
    archive_read_support_filter_gzip, archive_read_support_filter_bzip2, archive_read_support_filter_compress,
    archive_read_support_filter_xz,   archive_read_support_filter_lzma,  archive_read_support_filter_lzip,
    archive_read_support_filter_lz4,  archive_read_support_filter_zstd,  archive_read_support_filter_lzop,
    archive_read_support_filter_uu,   archive_read_support_filter_rpm,
};
constexpr size_t kFilterCount = sizeof(kFilters) / sizeof(kFilters[0]);

// Which filters this libarchive has built in: asked once on a throwaway handle,
// where a filter that would need an outside program answers with a warning.
struct BuiltInFilters
{
    bool builtIn[kFilterCount] = {};
    BuiltInFilters()
    {
        for (size_t i = 0; i < kFilterCount; ++i) {
            struct archive* probe = archive_read_new();
            if (probe == nullptr)
                continue;
            builtIn[i] = kFilters[i](probe) == ARCHIVE_OK;
            archive_read_free(probe);
        }
    }
};

const BuiltInFilters& builtInFilters()
{
    static const BuiltInFilters filters;
    return filters;
}

// Names are read and converted under a UTF-8 character type whatever the
// process locale is: UTF-8 names (zip) then come through byte for byte, and
// names without a declared charset (tar) stay the bytes stored. Under the C
// locale a non-ASCII zip name would be lost.
class Utf8Names
{
public:
    Utf8Names()
    {
        static const locale_t s_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        m_previous = s_utf8 != locale_t(0) ? uselocale(s_utf8) : locale_t(0);
    }
    ~Utf8Names()
    {
        if (m_previous != locale_t(0))
            uselocale(m_previous);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t m_previous;
};

class ArchiveFileImpl : public ArchiveFile
{
public:
    ArchiveFileImpl(struct archive* handle, struct archive_entry* entry) : m_handle(handle), m_entry(entry) {}

    std::string getPathName() const override
    {
        const Utf8Names scope;
        const char* name = archive_entry_pathname(m_entry);
        return name != nullptr ? std::string(name) : std::string();
    }
    int64_t getFileSize() const override { return archive_entry_size(m_entry); }
    bool getFileData(uint8_t* buffer, uint32_t length) const override
    {
        const uint32_t size = uint32_t(archive_entry_size(m_entry));
        const uint32_t wanted = length < size ? length : size;
        if (wanted == 0 || buffer == nullptr)
            return false;
        return archive_read_data(m_handle, buffer, wanted) > 0;
    }
    bool isRegularFile() const override { return archive_entry_filetype(m_entry) == AE_IFREG; }

private:
    struct archive* m_handle;
    struct archive_entry* m_entry;
};

class ArchiveImplementation : public Archive
{
public:
    explicit ArchiveImplementation(MemoryAllocator* allocator) : m_allocator(allocator) {}
    ~ArchiveImplementation() override
    {
        if (m_handle != nullptr)
            archive_read_free(m_handle);
    }

    uint32_t extract(ArchiveFileVisitor* visitor) const override
    {
        uint32_t count = 0;
        struct archive_entry* entry = nullptr;
        // A warning (a name that does not convert to the locale's charset) still
        // gives a usable entry; it must not end the walk.
        for (;;) {
            int result;
            {
                const Utf8Names scope;
                result = archive_read_next_header(m_handle, &entry);
            }
            if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
                break;
            if (visitor != nullptr) {
                ArchiveFileImpl file(m_handle, entry);
                visitor->file(&file);
            }
            ++count;
        }
        return count;
    }

    void destroy() override
    {
        MemoryAllocator* allocator = m_allocator;
        this->~ArchiveImplementation();
        allocator->releaseDynamic(this);
    }

    // A read handle with every format and the built-in filters; false when it cannot be made.
    bool prepare()
    {
        m_handle = archive_read_new();
        if (m_handle == nullptr)
            return false;
        const BuiltInFilters& filters = builtInFilters();
        for (size_t i = 0; i < kFilterCount; ++i)
            if (filters.builtIn[i])
                kFilters[i](m_handle);
        archive_read_support_format_all(m_handle);
        return true;
    }

    struct archive* m_handle = nullptr;
    // The caller's file with a read buffer: read through stdio with seeking, which
    // formats with their index at the end (7-Zip) need.
    FILE* m_file = nullptr;
    uint8_t m_fileBuffer[16384];

private:
    MemoryAllocator* m_allocator;
};

la_ssize_t readFile(struct archive* handle, void* data, const void** buffer)
{
    ArchiveImplementation* archive = static_cast<ArchiveImplementation*>(data);
    const size_t got = fread(archive->m_fileBuffer, 1, sizeof(archive->m_fileBuffer), archive->m_file);
    if (got == 0 && ferror(archive->m_file)) {
        archive_set_error(handle, errno, "Error reading file");
        return -1;
    }
    *buffer = archive->m_fileBuffer;
    return la_ssize_t(got);
}

la_int64_t seekFile(struct archive*, void* data, la_int64_t offset, int whence)
{
    ArchiveImplementation* archive = static_cast<ArchiveImplementation*>(data);
    if (fseeko(archive->m_file, off_t(offset), whence) != 0)
        return ARCHIVE_FATAL;
    return la_int64_t(ftello(archive->m_file));
}

la_int64_t skipFile(struct archive*, void* data, la_int64_t request)
{
    ArchiveImplementation* archive = static_cast<ArchiveImplementation*>(data);
    const off_t before = ftello(archive->m_file);
    // A stream that cannot seek is skipped by reading instead.
    if (before < 0 || fseeko(archive->m_file, off_t(request), SEEK_CUR) != 0)
        return 0;
    return la_int64_t(ftello(archive->m_file) - before);
}

// Allocates, prepares and opens through open; null, with everything freed, on failure.
template <class Open>
Archive* openArchive(Open open)
{
    MemoryAllocator* allocator = moduleAllocator();
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(ArchiveImplementation), "ArchiveImplementation");
    if (memory == nullptr)
        return nullptr;
    ArchiveImplementation* archive = new (memory) ArchiveImplementation(allocator);
    const Utf8Names scope;
    if (!archive->prepare() || open(archive) != ARCHIVE_OK) {
        archive->destroy();
        return nullptr;
    }
    return archive;
}

} // namespace

Archive* Archive::fromMemory(const void* data, uint32_t length)
{
    if (data == nullptr && length != 0)
        return nullptr;
    static const char kEmpty = 0;
    const void* bytes = data != nullptr ? data : &kEmpty;
    return openArchive([bytes, length](ArchiveImplementation* archive) {
        return archive_read_open_memory(archive->m_handle, bytes, length);
    });
}

Archive* Archive::fromFile(FILE* file)
{
    if (file == nullptr)
        return nullptr;
    return openArchive([file](ArchiveImplementation* archive) {
        archive->m_file = file;
        struct archive* handle = archive->m_handle;
        archive_read_set_callback_data(handle, archive);
        archive_read_set_read_callback(handle, readFile);
        archive_read_set_seek_callback(handle, seekFile);
        archive_read_set_skip_callback(handle, skipFile);
        return archive_read_open1(handle);
    });
}

} // namespace ZqArchive
