#include "clients/backend/file_store/strings_file.h"

#include <nlohmann/json.hpp>

namespace Client::Backend::FileStore {

namespace {

std::string quoted(const std::string& text)
{
    // UTF-8 stays as it is; bytes that are not UTF-8 become U+FFFD.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string formatStringsFile(const std::map<std::string, std::string>& tokens)
{
    std::string content = "{\n";
    if (tokens.empty())
        content += "\n";
    size_t left = tokens.size();
    for (const auto& [name, text] : tokens) {
        content += "  " + quoted(name) + ": " + quoted(text);
        content += --left > 0 ? ",\n" : "\n";
    }
    content += "}\n";
    return content;
}

} // namespace Client::Backend::FileStore
