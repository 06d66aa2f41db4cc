// Failed-login module: counts failed logins, locks the account for a while
// once the policy's maximum is reached, and reports the count at the next
// session. The argument "first" selects the lock check, any other the recording.

#include "pam/pam_common/cache_image.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/user_keys.h"
#include "platform/authaudit/useraudit.h"
#include "platform/confstore/config_manager.h"

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/time.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using boost::property_tree::ptree;

// A lock holds while now_minute - 15 <= lock_minute, so a failure stored at minute 100 refuses
// logins through minute 115, and the check passes again at minute 116.
constexpr std::int64_t kLockMinutes = 15;

// Gives the PAM_USER item, or null when pam_get_item fails or no user is set. PAM owns the
// returned text, so callers must not free it.
const char* user_item(pam_handle_t* pamh)
{
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) {
        return nullptr;
    }
    return static_cast<const char*>(item);
}

// The maximum when it is above 0; 0 means no limit. A text that is not an int raises.
int max_failed_logins(const ptree& image)
{
    // A missing key means no limit. parse_int's ValueError is not caught here. It reaches
    // pam_sm_authenticate's catch, which turns it into PAM_SYSTEM_ERR.
    const auto text = image.get_optional<std::string>("usersconfig.passwords.max_failed_logins");
    if (!text) {
        return 0;
    }
    const int max = qrv::parse_int(*text);
    // Zero and negative maxima both become 0. For example, "-2" becomes 0, which means no limit.
    return max > 0 ? max : 0;
}

// Missing or not an int counts as 0.
int int_or_zero(const ptree& record, const char* key)
{
    try {
        const auto text = record.get_optional<std::string>(key);
        // Text that is out of int range also raises ValueError, so it reads as 0 too.
        return text ? qrv::parse_int(*text) : 0;
    } catch (const qrv::ValueError&) {
        return 0;
    }
}

int lock_check(pam_handle_t* pamh, const std::string& user)
{
    // The entry name only appears in the log line written when the cache cannot be fetched.
    const auto image = qrv::fetch_image(pamh, "pam_sm_authenticate_first");
    if (!image) {
        return PAM_SYSTEM_ERR;
    }
    const int max = max_failed_logins(*image);
    // The user must have a record in the image. This is checked before the limit, so an unknown
    // user gets PAM_USER_UNKNOWN even when there is no limit.
    const auto record = image->get_child_optional(qrv::user_key(user));
    if (!record) {
        return PAM_USER_UNKNOWN;
    }
    // With max 3, a count of 2 passes here. A count of 3 or more goes on to the time check.
    if (max == 0 || int_or_zero(*record, "failed_logins") < max) {
        return PAM_SUCCESS;
    }
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        return PAM_SYSTEM_ERR;
    }
    const std::int64_t now_minute = tv.tv_sec / 60;
    // A missing or unreadable lock_time defaults to the current minute, so an account at the limit
    // counts as locked just now.
    std::int64_t lock_minute = now_minute;
    if (const auto text = record->get_optional<std::string>("lock_time")) {
        try {
            lock_minute = qrv::parse_minutes(*text);
        } catch (const qrv::ValueError&) {
            lock_minute = now_minute;
        }
    }
    // Compared without adding, so a huge stored minute cannot overflow.
    if (now_minute - kLockMinutes <= lock_minute) {
        // Only a log line is written here; the stored count and lock time are not changed.
        pam_syslog(pamh, LOG_INFO, "User %s exceeded maximum failed logins %d", user.c_str(), max);
        return PAM_AUTH_ERR;
    }
    // The lock has run out, but failed_logins keeps its value. Only pam_sm_open_session resets it.
    return PAM_SUCCESS;
}

int record_failure(pam_handle_t* pamh, const std::string& user)
{
    const auto image = qrv::fetch_image(pamh, "pam_sm_authenticate_second");
    if (!image) {
        return PAM_SYSTEM_ERR;
    }
    const std::string key = qrv::user_key(user);
    // Only the image is consulted for whether the user exists; the store is not checked before the
    // write.
    if (!image->get_child_optional(key)) {
        return PAM_USER_UNKNOWN;
    }
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        pam_syslog(pamh, LOG_ERR, "gettimeofday failed: %s", std::strerror(errno));
        return PAM_SYSTEM_ERR;
    }
    const long now_minute = static_cast<long>(tv.tv_sec / 60);

    config::Manager store(true);
    // The lock time and the count are written in one transaction. lock_time becomes the minute of
    // this failure, so each new failure restarts the 15-minute lock.
    store.begin_transaction();
    store.put_string(key + ".lock_time", config::string_cast(now_minute));
    store.increment(key + ".failed_logins");
    store.commit_transaction();

    // The maximum is parsed after the commit. An unreadable maximum therefore still records the
    // failure before its ValueError becomes PAM_SYSTEM_ERR.
    const int max = max_failed_logins(*image);
    // The record is re-read from the store rather than the image, so the count includes this
    // increment.
    const auto record = store.get_subtree_optional(key);
    // The test is equality, not >=. With max 3, the third failure notifies and the fourth (count
    // 4) does not.
    if (record && max > 0 && int_or_zero(*record, "failed_logins") == max) {
        // Once per lock-out: only the failure that reaches the maximum.
        orvel::useraudit::notify(orvel::useraudit::LOCKED, "system", user, int_or_zero(*record, "uid"));
    }
    return PAM_SUCCESS;
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv)
{
    // The module needs exactly one argument, so a service line with none, or with two words,
    // fails.
    if (argc != 1) {
        return PAM_SYSTEM_ERR;
    }
    const char* user = user_item(pamh);
    if (user == nullptr) {
        return PAM_USER_UNKNOWN;
    }
    try {
        // Any argument other than "first" records a failure. Exceptions from parsing or the store
        // become PAM_SYSTEM_ERR.
        return std::strcmp(argv[0], "first") == 0 ? lock_check(pamh, user) : record_failure(pamh, user);
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int, const char**)
{
    const char* user = user_item(pamh);
    if (user == nullptr) {
        return PAM_USER_UNKNOWN;
    }
    try {
        const std::string key = qrv::user_key(user);
        config::Manager store(true);
        // A user with no stored record gets success and no message.
        const auto record = store.get_subtree_optional(key);
        if (!record) {
            return PAM_SUCCESS;
        }
        // The count is read before the reset, so the message shows the value from before this
        // session.
        const int count = int_or_zero(*record, "failed_logins");
        try {
            // Only the count is reset; lock_time stays. The lock check reads lock_time only once
            // the count reaches the maximum, so the old value has no effect.
            store.put_string(key + ".failed_logins", config::string_cast(0));
        } catch (...) {
            // The count is still reported.
        }
        pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "Failed logins since last successful login %d", count);
        return PAM_SUCCESS;
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}

// These entry points never fetch the cache, so they succeed even when it is unavailable.
PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_chauthtok(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

} // extern "C"
