#include "pam/pam_common/constant_time.h"

#include <cstring>

namespace qrv {

int constant_time_strcmp(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr) {
        return 1;
    }
    const std::size_t la = std::strlen(a);
    const std::size_t lb = std::strlen(b);
    // A prefix of the stored hash, or an empty hash, must never match.
    if (la == 0 || la != lb) {
        return 1;
    }
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < la; ++i) {
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return diff == 0 ? 0 : 1;
}

}  // namespace qrv
