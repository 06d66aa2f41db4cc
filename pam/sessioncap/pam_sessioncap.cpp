// Session limit module: refuses a new session when the user already has as
// many as the policy allows, counted in the system's login records.

#include "pam/pam_common/cache_image.h"
#include "pam/pam_common/image_values.h"

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <utmp.h>

#include <cstring>
#include <string>

namespace {

// Every line but the serial console counts as a shell session.
bool is_ssh(const std::string& line)
{
    return line != "ttyS0";
}

std::string field_text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

int session_count(const std::string& user, const std::string& service)
{
    const bool web = service == "web";
    const bool ssh = service == "SSH";
    // A record keeps only the first bytes of a longer name: compare with the
    // name as it is stored, or a long name's sessions would never count.
    const std::string stored_user = user.substr(0, sizeof(utmp{}.ut_user));
    int count = 0;
    setutent();
    while (const utmp* record = getutent()) {
        if (record->ut_type != USER_PROCESS ||
            field_text(record->ut_user, sizeof record->ut_user) != stored_user) {
            continue;
        }
        const std::string line = field_text(record->ut_line, sizeof record->ut_line);
        if ((web && line == "web") || (ssh && is_ssh(line))) {
            ++count;
        }
    }
    endutent();
    return count;
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv)
{
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) {
        return PAM_USER_UNKNOWN;
    }
    try {
        const std::string user = static_cast<const char*>(item);
        const auto image = qrv::fetch_image(pamh, "pam_sm_open_session");
        if (!image) {
            return PAM_SYSTEM_ERR;
        }
        const auto limit_text = image->get_optional<std::string>("usersconfig.passwords.max_sessions");
        if (!limit_text) {
            return PAM_SUCCESS;
        }
        // A line without its argument would otherwise lift the limit silently.
        if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
            pam_syslog(pamh, LOG_ERR, "missing module argument (web or SSH)");
            return PAM_SESSION_ERR;
        }
        const int count = session_count(user, argv[0]);
        const int limit = qrv::parse_int(*limit_text);
        if (count >= limit) {
            pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", "Exceeded maximum sessions");
            return PAM_PERM_DENIED;
        }
        return PAM_SUCCESS;
    } catch (...) {
        return PAM_SESSION_ERR;
    }
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

} // extern "C"
