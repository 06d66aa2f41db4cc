// Writing files below one directory without ever leaving it: relative paths
// only, no ".." component, no symbolic link followed on the way, and each file
// written under a temporary name and renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Client::Backend::FileStore {

// A non-empty relative path without NUL, without a ".." component and not ending
// in "/" (it names a file, not a directory).
bool isSafeRelativePath(const std::string& path);

// An upload directory that must never be emptied or written into: empty, or
// naming the root directory in any spelling (also through a link).
bool isRootOrEmptyPath(const std::string& path);

enum class WriteResult
{
    Written,
    DirectoryFailed, // a directory on the way is missing, is not a directory, or could not be made
    OpenFailed,
    WriteFailed,
};

// Writes bytes to root/relative. The directories on the way are made when
// createDirectories is set; otherwise they must exist. A symbolic link on the
// way fails; one at the final name is replaced, not followed.
WriteResult writeFileBelow(const std::string& root, const std::string& relative, const uint8_t* data, size_t size,
                           bool createDirectories);

} // namespace Client::Backend::FileStore
