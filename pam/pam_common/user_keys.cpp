/*
 * Builds a user's store paths from a hex form of the name, so no byte of a name can add a path
 * level.
 */
#include "pam/pam_common/user_keys.h"

#include <cstdio>

namespace qrv {

std::string username_encode(const std::string& name)
{
    std::string out;
    out.reserve(name.size() * 2);
    for (char c : name) {
        char hex[9];
        // Sign-extending through signed char is what gives bytes above 0x7f their ffffff prefix.
        const int widened = static_cast<signed char>(c);
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned int>(widened));
        out += hex;
    }
    return out;
}

std::string user_key(const std::string& name)
{
    return "users." + username_encode(name);
}

std::string history_key(const std::string& name)
{
    return "usershistory." + username_encode(name);
}

}  // namespace qrv
