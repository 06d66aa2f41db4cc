// The texts quenda takes from outside before any call: command-line arguments,
// the configuration's limit, trace time, held media bound and allowed peers,
// and log lines on their way to syslog.
#include "apps/quenda/build/quenda_entry.h"
#include "apps/quenda/build/quenda_options.h"
#include "apps/quenda/cmgr/sip_listening_peers.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Arguments split at NUL bytes, as the kernel hands them over.
    std::vector<std::string> pieces{"quenda"};
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\0') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    std::vector<const char*> argv;
    for (const std::string& piece : pieces)
        argv.push_back(piece.c_str());
    Quenda::Entry::Options options;
    std::string error;
    std::string out;
    int status = 0;
    Quenda::Entry::parseCommandLine(int(argv.size()), argv.data(), &options, &error, &status, &out);

    const std::string line = text.substr(0, text.find('\0'));
    Quenda::Entry::parseLimit(line);
    if (const std::optional<uint64_t> mb = Quenda::Entry::parseHeldMediaMb(line))
        if (*mb == 0 || *mb > Quenda::Entry::MAX_HELD_MEDIA_MB)
            __builtin_trap();
    bool deadline = false;
    Quenda::Entry::traceWanted(line, 1700000000, &deadline);
    Quenda::Entry::syslogLine(LOG_LEVEL_INFO, line.c_str());

    IpAddress remote{};
    ipAddressFromString(&remote, std::string("10.1.2.3"));
    std::string bad;
    Quenda::Cmgr::sipPeerAddressListed(text, &remote, &bad);
    return 0;
}
