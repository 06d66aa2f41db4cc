// Arbitrary stream address texts: the parser refuses or fills the parts, and
// the masked form keeps the text's length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apps/quenda/protocols/rtmp/stream_address.h"
#include "common/logging/logging_interface.h"

using namespace Quenda::Cmgr;

namespace {

class NullLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullLogger logger;
    std::string text(reinterpret_cast<const char*>(data), size);
    StreamUrl url;
    if (parseStreamUrl(text, &url, &logger, "f:")) {
        if (url.stream_name.empty() || url.application.empty() || url.port == 0)
            abort();
    }
    if (maskStreamAddress(text).size() != text.size())
        abort();
    return 0;
}
