// The file store; it keeps nothing until the store is built.
#pragma once

#include <nlohmann/json.hpp>

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

class FileStoreImpl : public FileStoreInterface
{
public:
    FileStoreImpl(std::string uploadPath, nlohmann::json brandingConfiguration)
        : m_uploadPath(std::move(uploadPath)), m_brandingConfiguration(std::move(brandingConfiguration))
    {
    }
    void stop() override {}
    void fileNotified(const std::string& /*fileName*/, const std::string& /*sha256*/, uint64_t /*fileSize*/,
                      const H2LProtocol::PeerId& /*sender*/) override
    {
    }
    // No file is expected yet.
    std::optional<FileUploadBuffer> getFileUpload(const std::string&, const H2LProtocol::PeerId&) override
    {
        return std::nullopt;
    }
    void fileUploadComplete(const std::string&, const H2LProtocol::PeerId&) override {}
    bool saveFile(const std::string& name, const std::vector<uint8_t>& bytes) override;

private:
    std::string m_uploadPath;
    nlohmann::json m_brandingConfiguration;
};

std::unique_ptr<FileStoreInterface> createFileStore(const std::string& uploadPath,
                                                    nlohmann::json brandingConfiguration);

} // namespace Client::Backend
