// A linear pre-check of JSON text from the network: deeply nested text costs
// the parser and the value's destruction far more than its bytes, so it is
// refused before parsing.
#pragma once

#include <cstddef>
#include <string_view>

namespace Client::Backend::Util {

// Deepest nesting of arrays and objects any JSON body of ours needs.
constexpr size_t MAX_JSON_NESTING = 32;

// False when arrays and objects nest deeper than maxDepth anywhere in the
// text; brackets inside strings do not count. Says nothing else about validity.
bool jsonNestingWithin(std::string_view text, size_t maxDepth = MAX_JSON_NESTING);

} // namespace Client::Backend::Util
