// The layout of a per-language strings file: "{", one `  "name": "text"` line
// per token in name order (commas between), "}" and a line feed. Names and
// texts are JSON-escaped so the file stays valid JSON whatever they hold.
#pragma once

#include <map>
#include <string>

namespace Client::Backend::FileStore {

std::string formatStringsFile(const std::map<std::string, std::string>& tokens);

} // namespace Client::Backend::FileStore
