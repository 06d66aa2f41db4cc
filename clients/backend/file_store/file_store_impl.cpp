#include "clients/backend/file_store/file_store_impl.h"

namespace Client::Backend {

bool FileStoreImpl::saveFile(const std::string& /*name*/, const std::vector<uint8_t>& /*bytes*/)
{
    // Nothing is stored yet: say so rather than claim success.
    return false;
}

std::unique_ptr<FileStoreInterface> createFileStore(const std::string& uploadPath,
                                                    nlohmann::json brandingConfiguration)
{
    return std::make_unique<FileStoreImpl>(uploadPath, std::move(brandingConfiguration));
}

} // namespace Client::Backend
