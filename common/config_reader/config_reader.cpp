/*
 * Creates and hands out the process's single ConfigReader, and reads one JSON file into memory.
 * initConfiguration must run before any getConfigReader that needs files: once getConfigReader has
 * built the empty default reader, a later initConfiguration hits its first assertion. getJSON is
 * shared with the JSON reader, which parses every configuration file through it.
 */
#include "common/config_reader/config_reader.h"

#include "common/config_reader/json_config_reader.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"

#include <cstdio>
#include <fstream>

ConfigReader* config_reader = nullptr;
bool config_reader_cache_trace_enabled = false;

ConfigReader::~ConfigReader() = default;

void ConfigReader::writeDebug(TextBuffer<char>*)
{
}

// Any path other than these two modes with the right file count stops the process, so a bad call
// cannot leave config_reader half set.
void initConfiguration(ConfigReaderMode mode, const std::vector<std::string>& configurations)
{
    ZQ_FATAL_ASSERT(!config_reader);
    ZQ_FATAL_ASSERT(mode == CONFIG_READER_MODE_STATIC_FILES ||
                    (mode == CONFIG_READER_SINGLE_FILE_CONFIG && configurations.size() == 1));
    config_reader = JSONConfigReader::Create(zq_environment_memory_allocator, mode, configurations);
    ZQ_FATAL_ASSERT(config_reader);
}

ConfigReader* getConfigReader()
{
    if (!config_reader)
    {
        // No files gives an empty object root, so every lookup answers "not found" and single-file
        // mode starts no watch.
        config_reader = JSONConfigReader::Create(zq_environment_memory_allocator, CONFIG_READER_SINGLE_FILE_CONFIG, {});
        ZQ_FATAL_ASSERT(config_reader);
    }
    return config_reader;
}

std::optional<nlohmann::json> getJSON(const std::string& path)
{
    std::string text;
    {
        std::ifstream in(path);
        std::string line;
        // Newlines are dropped: "{\"a\":\n1}" is parsed as "{\"a\":1}". A missing file opens in a
        // failed state, reads nothing and ends as "nothing was read".
        while (in && std::getline(in, line))
            text += line;
    }
    if (text.empty())
    {
        if (config_reader_cache_trace_enabled)
            printf("Nothing was read in file %s\n", path.c_str());
        return std::nullopt;
    }
    // The parser takes a NUL byte for the end of its input; nothing but white
    // space may follow the value, and a NUL is no white space.
    nlohmann::json parsed;
    if (text.find('\0') == std::string::npos)
        parsed = nlohmann::json::parse(text, nullptr, false);
    else
        parsed = nlohmann::json::value_t::discarded;
    if (parsed.is_discarded())
    {
        if (config_reader_cache_trace_enabled)
            printf("Could not parse json in file %s\n", path.c_str());
        return std::nullopt;
    }
    return parsed;
}
