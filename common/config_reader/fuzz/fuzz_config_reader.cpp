// Reads arbitrary bytes as a configuration file in both modes and looks up
// keys taken from the input; nothing may crash or leak.
#include "common/config_reader/json_config_reader.h"

#include "common/zq_environment/zq_environment.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        zq_environment_initialise_multithreading(nullptr, true);
        return freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)ready;

    // The first line holds dotted keys separated by blanks; the rest is the file.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string keys = newline == std::string::npos ? input : input.substr(0, newline);
    const std::string file = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    const int fd = memfd_create("config", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
    {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    for (ConfigReaderMode mode : {CONFIG_READER_MODE_STATIC_FILES, CONFIG_READER_SINGLE_FILE_CONFIG})
    {
        // Two paths keep single-file mode from starting its watch thread.
        JSONConfigReader* reader = JSONConfigReader::Create(zq_environment_memory_allocator, mode, {path, path});
        if (!reader)
            abort();
        // Static-files mode stores the file under its base name, the descriptor number.
        const std::string top = mode == CONFIG_READER_MODE_STATIC_FILES ? std::to_string(fd) : "config";
        size_t start = 0;
        while (start <= keys.size())
        {
            size_t end = keys.find(' ', start);
            if (end == std::string::npos)
                end = keys.size();
            const std::string key = top + "." + keys.substr(start, end - start);
            reader->readConfigStringValue(key);
            reader->readConfigIntValue(key);
            reader->readConfigBoolValue(key);
            start = end + 1;
        }
        reader->Destroy();
    }
    close(fd);
    return 0;
}
