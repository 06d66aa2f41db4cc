// Stand-in for the appliance's audit library: appends one line per event to
// the file named by AUTHAUDIT_FILE (default below).

#include "platform/authaudit/useraudit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace orvel::useraudit {

namespace {

const char* event_name(Event event)
{
    switch (event) {
    case UNLOCKED: return "UNLOCKED";
    case LOCKED: return "LOCKED";
    case PASSWD_CHANGE: return "PASSWD_CHANGE";
    case REMOVED: return "REMOVED";
    case ADDED: return "ADDED";
    }
    return "UNKNOWN";
}

// Names come from outside: keep every event on one printable line.
std::string escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x21 || c >= 0x7f || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

bool notify(Event event, const std::string& actor, const std::string& user, int uid)
{
    try {
        // Ignored in set-user-id programs: the caller must not pick root's file.
        const char* path = secure_getenv("AUTHAUDIT_FILE");
        if (path == nullptr || *path == '\0') {
            path = "/var/yrk/domain/authaudit/events.log";
        }
        const std::string line = std::string("event=") + event_name(event) + " actor=" + escaped(actor) +
                                 " user=" + escaped(user) + " uid=" + std::to_string(uid) + "\n";
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        // One write with O_APPEND keeps concurrent lines whole.
        const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace orvel::useraudit
