#include "common/zq_debugout/zq_pointer_check.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// 0 until opened. Write-only and never created: the probe must not leave a
// readable copy of process memory anywhere.
std::atomic<int> g_probe_fd{0};

} // namespace

void pointer_check_init()
{
    if (g_probe_fd.load() != 0)
        return;
    const int fd = open("/dev/urandom", O_WRONLY | O_CLOEXEC);
    if (fd <= 0)
        return; // probes keep succeeding, as before initialisation
    int expected = 0;
    if (!g_probe_fd.compare_exchange_strong(expected, fd))
        close(fd);
}

bool is_valid_read_pointer(void* address, size_t length)
{
    const int fd = g_probe_fd.load();
    if (fd == 0)
        return true;
    if (length == 0)
        return true;
    // The raw system call: the C library's write may be wrapped by checkers
    // that read the range themselves, which is what the probe must avoid.
    // A pending signal can end a long write early with part of the range
    // taken, so go on from there: only a refusal means unreadable memory.
    const char* at = static_cast<const char*>(address);
    size_t left = length;
    while (left > 0)
    {
        const long written = syscall(SYS_write, fd, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

bool is_valid_write_pointer(void* address, size_t length)
{
    return is_valid_read_pointer(address, length);
}
