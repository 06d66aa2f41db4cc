#pragma once

#include "common/config_reader/config_reader.h"
#include "common/zq_environment/zq_environment.h"

#include <nlohmann/json.hpp>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <thread>

class MemoryAllocator;
class ZqMutex;

class JSONConfigReader : public ConfigReader
{
public:
    // Reads the files; in single-file mode with one file also starts the
    // watch. Null when the allocator or the reader's locks fail.
    static JSONConfigReader* Create(MemoryAllocator* allocator, ConfigReaderMode mode,
                                    const std::vector<std::string>& files);
    // Stops the watch and frees the reader.
    void Destroy();

    JSONConfigReader(const JSONConfigReader&) = delete;
    JSONConfigReader& operator=(const JSONConfigReader&) = delete;

    void loadConfiguration(const std::vector<std::string>& files) override;
    bool waitForConfigurationChange() override;
    std::optional<bool> readConfigBoolValue(const std::string& key) override;
    std::optional<int32_t> readConfigIntValue(const std::string& key) override;
    std::optional<std::string> readConfigStringValue(const std::string& key) override;
    std::optional<std::string> readConfigFileContents(const std::string& key) override;
    std::optional<boost::property_tree::ptree> readConfigSubtree(const std::string& key) override;

    // True while a thread watches the file.
    bool isWatching() const { return m_watchThread.joinable(); }

private:
    JSONConfigReader(MemoryAllocator* allocator, ConfigReaderMode mode);
    ~JSONConfigReader() override;
    bool start(const std::vector<std::string>& files);

    // Reads the files into a new root; false when single-file mode got no
    // object from its file.
    bool buildRoot(const std::vector<std::string>& files, nlohmann::json& root) const;
    // Watches the file's directory (the directory, not the file, so that a
    // replacement by rename is seen).
    bool watchDirectory(const std::string& path);
    void inotifyThreadFn(std::string path);
    // A changed file: applied when it parses, otherwise the previous
    // configuration stays.
    void reloadFromWatch(const std::string& path);
    void announceChange();

    MemoryAllocator* m_allocator;
    ConfigReaderMode m_mode;
    ZqMutex* m_configObjectMutex = nullptr;
    nlohmann::json m_root;
    int32_t m_inotifyDescriptor = -1;
    int32_t m_watchDescriptor = -1;
    std::thread m_watchThread;
    ZqNativeCond* m_changeCondition = nullptr;
    ZqNativeMutex* m_changeMutex = nullptr;
    uint64_t m_changeGeneration = 0; // guarded by m_changeMutex
    int m_stopDescriptor = -1;       // ends the watch thread
};
