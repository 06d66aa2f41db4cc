/*
 * Writes uploaded bytes to a file below a root directory while keeping the path inside it.
 * writeFileBelow first vets the relative path with isSafeRelativePath. It then walks the path's
 * directories with openat from a descriptor on root, refusing symbolic links and optionally making
 * missing directories. Finally it writes an exclusive temporary file in the last directory and
 * renames it over the target. isRootOrEmptyPath is a separate check for upload directories that
 * name nothing or resolve to "/".
 */
#include "clients/backend/file_store/confined_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Client::Backend::FileStore {

namespace {

// Splits on '/' and drops empty and "." parts, so "a//./b/" gives {a, b}. The <= bound lets the
// part after the final slash be taken too.
std::vector<std::string> splitComponents(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// Owns one descriptor and closes it on reset or destruction. Copying is deleted so the same
// descriptor is never closed twice.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Opens one directory below dir, never through a link; makes it first when asked.
int openChildDirectory(int dir, const std::string& name, bool create)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, name.c_str(), flags);
    // EEXIST from mkdirat means the directory appeared in the meantime, so openat is simply
    // retried. O_NOFOLLOW still refuses the name if it is a link.
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
        fd = openat(dir, name.c_str(), flags);
    }
    return fd;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    // write may store fewer bytes than asked. The loop advances past what was written and retries,
    // and restarts after EINTR.
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += wrote;
        size -= size_t(wrote);
    }
    return true;
}

} // namespace

bool isSafeRelativePath(const std::string& path)
{
    // Longer than any path a system call takes; also keeps the name matching
    // expressions away from unbounded input.
    if (path.size() >= PATH_MAX)
        return false;
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Only a whole component equal to ".." is refused. "..a" or "a.." pass, because the length
        // must be exactly two.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    // Paths made only of "." parts, such as "./.", have no components and are refused.
    return !splitComponents(path).empty();
}

bool isRootOrEmptyPath(const std::string& path)
{
    // A NUL would cut the path short at the system call, so the path is treated as if it named the
    // root.
    if (path.find('\0') != std::string::npos)
        return true;
    if (splitComponents(path).empty())
        return true;
    char resolved[PATH_MAX];
    // realpath resolves links and ".." parts, so "/tmp/.." is caught. A path that does not exist
    // fails realpath and is not treated as root.
    if (realpath(path.c_str(), resolved) != nullptr && std::string(resolved) == "/")
        return true;
    return false;
}

WriteResult writeFileBelow(const std::string& root, const std::string& relative, const uint8_t* data, size_t size,
                           bool createDirectories)
{
    // A path no system call could name in full is refused like any other bad one.
    if (!isSafeRelativePath(relative) || root.size() + 1 + relative.size() >= PATH_MAX)
        return WriteResult::DirectoryFailed;
    std::vector<std::string> parts = splitComponents(relative);
    // isSafeRelativePath guarantees at least one component, so back() is the file name and parts
    // keeps only directories.
    const std::string fileName = parts.back();
    parts.pop_back();

    // root itself is opened without O_NOFOLLOW. Only the components below it are refused as links.
    Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return WriteResult::DirectoryFailed;
    for (const std::string& part : parts) {
        const int next = openChildDirectory(dir.get(), part, createDirectories);
        if (next < 0)
            return WriteResult::DirectoryFailed;
        dir.reset(next);
    }

    // A fresh temporary name beside the target; the rename replaces whatever the
    // target was (a link included) without following it.
    static unsigned s_counter = 0;
    std::string temporary;
    Fd file;
    // O_EXCL fails if the name already exists, so up to 100 names are tried. Any error other than
    // EEXIST ends the attempt at once.
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        char name[64];
        snprintf(name, sizeof(name), ".upload-%d-%u.tmp", int(getpid()), ++s_counter);
        temporary = name;
        file.reset(openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0 && errno != EEXIST)
            return WriteResult::OpenFailed;
    }
    if (file.get() < 0)
        return WriteResult::OpenFailed;
    // On a failed write the partial temporary file is removed so nothing stray is left beside the
    // target.
    if (!writeAll(file.get(), data, size)) {
        file.reset();
        unlinkat(dir.get(), temporary.c_str(), 0);
        return WriteResult::WriteFailed;
    }
    file.reset();
    // The target name only ever appears with the full contents. If the rename fails, the temporary
    // file is removed and the target is left as it was.
    if (renameat(dir.get(), temporary.c_str(), dir.get(), fileName.c_str()) != 0) {
        unlinkat(dir.get(), temporary.c_str(), 0);
        return WriteResult::OpenFailed;
    }
    return WriteResult::Written;
}

} // namespace Client::Backend::FileStore
