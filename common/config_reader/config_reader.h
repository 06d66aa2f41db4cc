#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

template <typename CharType>
class TextBuffer;

enum ConfigReaderMode : int32_t
{
    // Any number of files read once, each stored under its base name with
    // its JSON types.
    CONFIG_READER_MODE_STATIC_FILES = 0,
    // One file stored under "config", all values JSON strings, watched and
    // reloaded when it changes.
    CONFIG_READER_SINGLE_FILE_CONFIG = 3,
};

// Read access to JSON configuration by dotted keys ("config.sip.port").
// An empty optional means not found; callers use their own defaults.
class ConfigReader
{
public:
    virtual ~ConfigReader();
    virtual void writeDebug(TextBuffer<char>* out);
    // Replaces the whole configuration by the given files.
    virtual void loadConfiguration(const std::vector<std::string>& files) = 0;
    // Single-file mode: blocks until the watch has applied a changed file and
    // returns true. Other readers return false at once.
    virtual bool waitForConfigurationChange() = 0;
    virtual std::optional<bool> readConfigBoolValue(const std::string& key) = 0;
    virtual std::optional<int32_t> readConfigIntValue(const std::string& key) = 0;
    virtual std::optional<std::string> readConfigStringValue(const std::string& key) = 0;
    virtual std::optional<std::string> readConfigFileContents(const std::string& key) = 0;
    virtual std::optional<boost::property_tree::ptree> readConfigSubtree(const std::string& key) = 0;
};

// The process's one reader, null until initConfiguration or the first
// getConfigReader. Never destroyed.
extern ConfigReader* config_reader;
// Debugging switch, off: prints the reader's trace lines on standard output.
extern bool config_reader_cache_trace_enabled;

// Creates the reader; a second call, an unknown mode or single-file mode
// with other than one file is a programming error.
void initConfiguration(ConfigReaderMode mode, const std::vector<std::string>& configurations);
// Without initConfiguration, an empty reader on first use (not synchronised:
// a start-up call).
ConfigReader* getConfigReader();
// The file read and parsed as strict JSON, lines joined without separator;
// empty when it cannot be read, is empty or does not parse.
std::optional<nlohmann::json> getJSON(const std::string& path);

// One member of any JSON value by dotted name, present only when every
// segment names a member of an object and the last one has the asked type
// (a JSON string; a JSON array, copied). Never throws for a single name.
template <typename T>
std::optional<T> getOptionalJsonValue(const nlohmann::json& value, const std::string& name);
template <>
std::optional<std::string> getOptionalJsonValue<std::string>(const nlohmann::json& value, const std::string& name);
template <>
std::optional<std::vector<nlohmann::json>> getOptionalJsonValue<std::vector<nlohmann::json>>(
    const nlohmann::json& value, const std::string& name);
