// Open file handle counts of the process (/proc/self/fd) or the system (file-nr).

#include <dirent.h>

#include <cstdio>

#include "common/zq_environment/zq_environment.h"

namespace {

// Parses the first field of file-nr, the kernel's count of allocated file handles for the whole
// system.
bool system_file_handles(uint32_t* count)
{
    FILE* file = fopen("/proc/sys/fs/file-nr", "r");
    if (file == nullptr)
        return false;
    char line[256];
    bool ok = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    int value = -1;
    // The %9d width keeps the number within int range; a missing, unparsable or negative first
    // field is a failure and leaves count untouched.
    if (!ok || sscanf(line, "%9d", &value) != 1 || value < 0)
        return false;
    if (count != nullptr)
        *count = (uint32_t)value;
    return true;
}

bool process_file_handles(uint32_t* count)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    uint32_t entries = 0;
    while (struct dirent* entry = readdir(dir)) {
        // Skips "." and ".."; each other entry is one open descriptor, including the one opendir
        // holds on this directory.
        if (entry->d_name[0] != '.')
            entries++;
    }
    closedir(dir);
    if (count != nullptr)
        *count = entries;
    return true;
}

}  // namespace

bool zq_file_handles_get_use_count(uint32_t* count, bool system_wide)
{
    return system_wide ? system_file_handles(count) : process_file_handles(count);
}
