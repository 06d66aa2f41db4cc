// Outside bytes as a branding archive: every member either written below a
// scratch upload directory or merged as tokens. Nothing may land outside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/backend/file_store/file_store_impl.h"
#include "common/archive/zq_archive.h"
#include "common/memory_allocator/memory_allocator.h"

namespace {

// Plain storage: the clean-up at exit runs after static strings are gone.
char s_scratch[64] = "/tmp/lanthorne-fuzz-files-XXXXXX";

std::string scratch()
{
    static const bool made = [] {
        if (mkdtemp(s_scratch) == nullptr)
            abort();
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(s_scratch, ignored);
        });
        static MemoryAllocatorProviderBasic* allocator = MemoryAllocatorProviderBasic::Create(16);
        static ZqArchive::InitialisationParameters parameters{allocator, nullptr};
        ZqArchive::initialise(&parameters);
        return true;
    }();
    (void)made;
    return s_scratch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string upload = scratch() + "/www";
    static const nlohmann::json configuration = nlohmann::json::parse(R"JSON({
        "files": {"regex:^tokens_(\\w+)\\.json$": {"type": "tokens", "language": "\\1", "tokens": "*"}},
        "archives": {"branding.zip": {
            "regex:^strings/(\\w*)": {"type": "tokens", "language": "\\1", "tokens": "*"},
            "regex:": {"max_size": 65536}
        }}
    })JSON");
    // Creation empties the upload directory, so every input starts afresh.
    Client::Backend::FileStoreImpl store(upload, configuration);
    const std::vector<uint8_t> bytes(data, data + size);
    store.saveFile("branding.zip", bytes);
    store.saveFile("tokens_x.json", bytes);
    return 0;
}
