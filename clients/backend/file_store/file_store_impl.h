// The file store: turns the local branding archive and the customisation files
// that conference servers announce into files, extracted archives and
// per-language strings files below the upload directory, as the branding
// configuration says.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/backend/modules/backend_modules.h"
#include "common/archive/zq_archive.h"
#include "common/text_utils/zq_guid.h"

namespace Client::Backend {

// The record of one announced (or locally saved) file name.
struct StoredFile
{
    bool downloading = false;
    ZqGuid source = {};
    std::string sha256Text;
    uint64_t size = 0;
    std::array<uint8_t, 32> sha256 = {};
    std::vector<uint8_t> data;
};

class FileStoreImpl : public FileStoreInterface, public ZqArchive::ArchiveFileVisitor
{
public:
    // Takes the "FileStore" logger from the logging module when there is one.
    FileStoreImpl(std::string uploadPath, nlohmann::json brandingConfiguration);

    void stop() override;
    void fileNotified(const std::string& fileName, const std::string& sha256, uint64_t fileSize,
                      const H2LProtocol::PeerId& sender) override;
    std::optional<FileUploadBuffer> getFileUpload(const std::string& fileName,
                                                  const H2LProtocol::PeerId& sender) override;
    void fileUploadComplete(const std::string& fileName, const H2LProtocol::PeerId& sender) override;
    bool saveFile(const std::string& name, const std::vector<uint8_t>& bytes) override;

    void file(const ZqArchive::ArchiveFile* file) override;

    // For tests and the debug view.
    const std::map<std::string, StoredFile>& storedFiles() const { return m_storedFiles; }

private:
    struct Match
    {
        bool isArchive = false;
        const nlohmann::json* entry = nullptr;
        std::vector<std::string> groups;
    };

    bool configurationValid() const;
    const nlohmann::json* findFile(const nlohmann::json& entries, const std::string& name,
                                   std::vector<std::string>& groups) const;
    std::optional<Match> getFileJsonConfig(const std::string& name, const std::string& source);
    bool checkFileSize(const std::string& name, uint64_t size, const nlohmann::json& entry);
    bool saveFileInternal(const std::string& name, const std::vector<uint8_t>& bytes, const std::string& source,
                          const std::array<uint8_t, 32>* expected);
    bool handleTokensOverrideFile(const std::vector<uint8_t>& bytes, const nlohmann::json& entry,
                                  const std::vector<std::string>& groups);
    bool saveTokensFile(const std::string& language, const std::string& destination);
    void prepareUploadDirectory();

    nlohmann::json m_config;
    std::map<std::string, StoredFile> m_storedFiles;
    std::string m_uploadPath;
    const nlohmann::json* m_currentArchive = nullptr;
    uint32_t m_filesExtracted = 0;
    uint32_t m_filesRejected = 0;
    std::map<std::string, std::map<std::string, std::string>> m_tokens;

    std::shared_ptr<::LoggingInterface> m_logger;
    // Refused upload directories ("/" or empty) take no file at all.
    bool m_uploadPathUsable = true;
};

std::unique_ptr<FileStoreInterface> createFileStore(const std::string& uploadPath,
                                                    nlohmann::json brandingConfiguration);

} // namespace Client::Backend
