#pragma once
// Audit library interface: user-account events of the login modules.

#include <string>

namespace orvel::useraudit {

enum Event {
    UNLOCKED = 0,
    LOCKED = 1,
    PASSWD_CHANGE = 2,
    REMOVED = 3,
    ADDED = 4,
};

// Records one event; returns true when it was recorded.
bool notify(Event event, const std::string& actor, const std::string& user, int uid);

}  // namespace orvel::useraudit
