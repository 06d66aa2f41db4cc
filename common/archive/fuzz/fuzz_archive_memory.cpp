// Any bytes handed to the archive reader: opened, every entry visited and read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/archive/tests/archive_test_support.h"
#include "common/archive/zq_archive.h"

namespace {

class ReadAll : public ZqArchive::ArchiveFileVisitor
{
public:
    void file(const ZqArchive::ArchiveFile* file) override
    {
        std::string name = file->getPathName();
        (void)file->getFileSize();
        file->getFileData(m_buffer.data(), uint32_t(m_buffer.size()));
    }

private:
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(4096);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MallocAllocator allocator;
    static const ZqArchive::InitialisationParameters parameters{&allocator, nullptr};
    static bool initialised = (ZqArchive::initialise(&parameters), true);
    (void)initialised;
    // Bounded, so that a run spends its time on formats rather than on one large input.
    if (size > 65536)
        return 0;
    ZqArchive::Archive* archive = ZqArchive::Archive::fromMemory(data, uint32_t(size));
    if (archive == nullptr)
        return 0;
    ReadAll visitor;
    archive->extract(&visitor);
    archive->destroy();
    return 0;
}
