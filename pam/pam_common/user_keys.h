#pragma once
// Keys of a user's subtrees in the credential-cache image and the store.

#include <string>

namespace qrv {

// Every byte of the name as a signed char widened to int, in lower-case hex
// without leading zeros, joined: "abc" -> "616263", 0xC3 -> "ffffffc3".
// The result holds only hex digits, so a name never splits a dotted path.
std::string username_encode(const std::string& name);

// "users." + encoded name
std::string user_key(const std::string& name);
// "usershistory." + encoded name
std::string history_key(const std::string& name);

}  // namespace qrv
