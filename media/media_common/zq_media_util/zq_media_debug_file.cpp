/*
 * Opens media debug files with O_NOFOLLOW and owner-only mode, and places names taken from outside
 * input inside the debug directory without overwriting.
 */
#include "media/media_common/zq_media_util/zq_media_debug_file.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "media/media_common/zq_media_util/zq_media_configfile.h"

bool zq_media_debug_file_name_is_safe(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    return strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

FILE* zq_media_debug_file_create(const char* path, bool exclusive)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    // O_NOFOLLOW refuses a symlink as the final path part. O_EXCL turns an existing file into an
    // error; without it the file is truncated.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= exclusive ? O_EXCL : O_TRUNC;
    const int fd = open(path, flags, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "wb");
    // The descriptor is closed when fdopen fails, so it is not left open.
    if (f == nullptr)
        close(fd);
    return f;
}

FILE* zq_media_debug_file_create_supplied(const char* base_name)
{
    if (!zq_media_debug_file_name_is_safe(base_name) || strlen(base_name) > 255)
        return nullptr;
    char path[1024];
    // The name is appended to the configured directory with no separator added.
    media_get_debug_file_path(path, sizeof(path), base_name);
    return zq_media_debug_file_create(path, true);
}
