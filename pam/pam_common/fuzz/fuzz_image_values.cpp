// Image values come from the daemon as text: every reader must either convert
// or raise ValueError, nothing else.
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/user_keys.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    qrv::username_encode(text);
    try { qrv::parse_bool(text); } catch (const qrv::ValueError&) {}
    try { qrv::parse_int(text); } catch (const qrv::ValueError&) {}
    try { qrv::parse_count(text); } catch (const qrv::ValueError&) {}
    try { qrv::parse_minutes(text); } catch (const qrv::ValueError&) {}
    try {
        qrv::format_date(qrv::parse_date(text));
    } catch (const qrv::ValueError&) {
    }
    try {
        qrv::format_date_time(qrv::parse_date_time(text));
    } catch (const qrv::ValueError&) {
    }
    return 0;
}
