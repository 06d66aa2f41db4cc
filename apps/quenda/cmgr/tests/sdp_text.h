#pragma once
// Reading SDP texts in the call tests: how often a line occurs, one media
// section.

#include <cstddef>
#include <string>

namespace Quenda::Cmgr::Testing {

inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The text between "m=<kind>" and the next "m=" line.
inline std::string section(const std::string& text, const std::string& kind)
{
    size_t start = text.find("m=" + kind);
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find("\nm=", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace Quenda::Cmgr::Testing
