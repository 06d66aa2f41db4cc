#pragma once
// Test inputs made once per build tree: every test is its own process
// (ctest runs one per test), so media, keys and certificates a suite makes
// in its set-up would otherwise be made again by each of its tests.
//
// zq_test_cache(name, recipe, make) returns a directory holding what
// make(directory) wrote there. The directory is named by `name` and a hash of
// `recipe` (the generating commands and their parameters: change the recipe
// and the files are made afresh). The first process to ask makes them under a
// lock in a temporary directory renamed into place, so parallel tests wait
// for one maker instead of racing, and a maker killed half-way leaves nothing
// that looks finished. The cache is a shortcut, never a dependency: absent,
// it is made; users only read it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "zq_test_paths.h"

inline std::string zq_test_cache_root()
{
#ifdef ZQ_BINARY_DIR
    return std::string(ZQ_BINARY_DIR) + "/test_cache";
#else
    return std::filesystem::temp_directory_path().string() + "/zq_test_cache";
#endif
}

// The directory of made files, or "" when make failed.
inline std::string zq_test_cache(const std::string& name, const std::string& recipe,
                                 const std::function<bool(const std::string& directory)>& make)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same key in every process
    for (unsigned char c : recipe)
        hash = (hash ^ c) * 1099511628211ull;
    char key[17];
    snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    const std::string root = zq_test_cache_root();
    const std::string done = root + "/" + name + "-" + key;
    std::error_code ignored;
    if (std::filesystem::is_directory(done, ignored))
        return done;
    std::filesystem::create_directories(root, ignored);
    const int lock = open((done + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    std::string result = done;
    if (!std::filesystem::is_directory(done, ignored)) {
        const std::string making = done + ".making." + std::to_string(getpid());
        std::filesystem::remove_all(making, ignored);
        std::filesystem::create_directories(making, ignored);
        if (!make(making) || rename(making.c_str(), done.c_str()) != 0) {
            std::filesystem::remove_all(making, ignored);
            result = std::filesystem::is_directory(done, ignored) ? done : "";
        }
    }
    if (lock >= 0)
        close(lock);  // releases the lock
    return result;
}
