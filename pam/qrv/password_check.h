#pragma once
// Checking a password against the user's stored hash, shared by
// authentication and by the current-password check of a password change.

#include <boost/property_tree/ptree.hpp>

#include <security/pam_modules.h>

#include <string>

namespace qrv {

struct StoredCredentials {
    bool passwords_off = false;  // "cac.nopasswords" is true: no password login at all
    bool known = false;          // the user's salt and hash were read
    std::string salt;
    std::string hash;
};

// Reads the user's "salt" and "password" from the image; logs "Failed to
// retrieve credentials" when the user or a key cannot be read.
StoredCredentials read_credentials(pam_handle_t* pamh, const boost::property_tree::ptree& image,
                                   const std::string& user);

// True when the password hashes to the stored hash of a known user. The hash
// is computed for unknown users too, so the time taken does not tell who exists.
bool password_matches(const StoredCredentials& stored, const char* password);

// Keeps a copy of the password as the handle's "old password" data item; the
// copy is wiped when libpam releases it.
void keep_old_password(pam_handle_t* pamh, const char* password);

}  // namespace qrv
