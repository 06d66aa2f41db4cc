/*
 * Reads a user's salt and hash from the image tree, checks a typed password against them, and
 * keeps the password on the PAM handle for a later change. read_credentials comes first, and its
 * StoredCredentials result feeds password_matches. A read failure or "cac.nopasswords" leaves
 * known false, so no password can match. keep_old_password hands libpam a heap copy that the
 * cleanup callback wipes and frees.
 */
#include "pam/qrv/password_check.h"

#include "pam/pam_common/constant_time.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/pam_conversation.h"
#include "pam/pam_common/user_keys.h"
#include "pam/qrv/password_rules.h"

#include <security/pam_ext.h>

#include <cstdlib>
#include <cstring>

#include <syslog.h>

namespace qrv {

namespace {

// Cleanup callback given to pam_set_data; it wipes the plaintext before freeing so it does not
// linger in freed heap memory.
void cleanup_old_password(pam_handle_t* /*pamh*/, void* data, int /*error_status*/)
{
    if (data != nullptr) {
        wipe_text(static_cast<char*>(data));
        std::free(data);
    }
}

}  // namespace

StoredCredentials read_credentials(pam_handle_t* pamh, const boost::property_tree::ptree& image,
                                   const std::string& user)
{
    StoredCredentials stored;
    try {
        // Checked before the user lookup, so with passwords off a missing user record logs
        // nothing.
        const auto nopasswords = find_bool(image, "cac.nopasswords");
        if (nopasswords && *nopasswords) {
            stored.passwords_off = true;
            return stored;
        }
        const auto& record = image.get_child(user_key(user));
        stored.salt = get_text(record, "salt");
        stored.hash = get_text(record, "password");
        stored.known = true;
    } catch (const std::exception&) {
        pam_syslog(pamh, LOG_ERR, "Failed to retrieve credentials");
        // Resets every field, so a record whose salt was read but whose hash threw is not left
        // half filled.
        stored = StoredCredentials{};
    }
    return stored;
}

bool password_matches(const StoredCredentials& stored, const char* password)
{
    if (password == nullptr || stored.passwords_off) {
        return false;
    }
    // SHA-256 work like a real user's for an unknown one.
    static const char unknown_user_setting[] = "$5$unknownuser0000$";
    const std::string hash = hash_password(password, stored.known ? stored.salt.c_str() : unknown_user_setting);
    // A failed hash comes back empty, and without the empty check it would equal an empty stored
    // hash.
    return stored.known && !hash.empty() && constant_time_strcmp(hash.c_str(), stored.hash.c_str()) == 0;
}

void keep_old_password(pam_handle_t* pamh, const char* password)
{
    char* copy = password != nullptr ? strdup(password) : nullptr;
    // If libpam refuses the item, the copy is wiped and freed here at once; a null password stores
    // nothing.
    if (copy != nullptr && pam_set_data(pamh, "old password", copy, cleanup_old_password) != PAM_SUCCESS) {
        cleanup_old_password(pamh, copy, 0);
    }
}

}  // namespace qrv
