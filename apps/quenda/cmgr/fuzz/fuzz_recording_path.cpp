// Arbitrary recording paths, as the conference server's configuration packet or
// the Contact header give them: an accepted path yields only pieces of the
// fixed alphabet, so nothing else can reach a file name or the command line.
#include "apps/quenda/cmgr/recording_path.h"

#include "common/logging/logging_interface.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quenda::Cmgr;

namespace {

class QuietLogger final : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

bool onlyOf(const std::string& text, const char* alphabet)
{
    return text.find_first_not_of(alphabet) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietLogger* logger = new QuietLogger();
    std::string path(reinterpret_cast<const char*>(data), size);
    RecordingPathParts parts = parseRecordingPath(logger, "call 1:", path);
    if (!parts.success)
        return 0;
    const char* hex = "0123456789abcdefABCDEF-";
    if (!onlyOf(parts.tenant, hex) || !onlyOf(parts.identifier, hex) || parts.identifier.size() != 36 ||
        !(parts.kind == "spaces" || parts.kind == "forwardedCalls") || !onlyOf(parts.timeStamp, "0123456789+-") ||
        parts.timeStamp.size() != 19)
        __builtin_trap();
    return 0;
}
