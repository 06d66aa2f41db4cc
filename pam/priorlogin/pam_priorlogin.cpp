// Prior-login module: refuses accounts idle for longer than the policy allows
// and shows and records the last login when a session opens.

#include "pam/pam_common/cache_image.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/user_keys.h"
#include "platform/confstore/config_manager.h"

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <exception>
#include <string>

namespace {

namespace pt = boost::posix_time;

// Reads PAM_USER without prompting; a failed lookup and an unset item both give null, which the
// entry points turn into PAM_USER_UNKNOWN.
const char* user_item(pam_handle_t* pamh)
{
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) {
        return nullptr;
    }
    return static_cast<const char*>(item);
}

void show(pam_handle_t* pamh, const std::string& text)
{
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
}

// Raises with "could not convert calendar time to local time" when the clock
// cannot be turned into local time.
pt::ptime local_now()
{
    // Second resolution in the process time zone, so stored times and idle comparisons use whole
    // seconds.
    return pt::second_clock::local_time();
}

std::string last_login_text(const pt::ptime& now, int argc, const char** argv, const char* rhost)
{
    std::string text = "Last login " + qrv::format_date_time(now);
    if (argc == 1) {
        text += std::string(" using ") + argv[0];
    }
    if (rhost != nullptr && *rhost != '\0') {
        text += std::string(" remote host ") + rhost;
    }
    return text;
}

int account_check(pam_handle_t* pamh, const std::string& user, const boost::property_tree::ptree& image)
{
    int max_idle = 0;
    try {
        // A missing limit turns the idle rule off before the user record is even looked up.
        const auto text = image.get_optional<std::string>("usersconfig.passwords.max_idle");
        if (!text) {
            return PAM_SUCCESS;
        }
        max_idle = qrv::parse_int(*text);
    } catch (const std::exception&) {
        return PAM_SUCCESS; // a limit that does not convert is no limit
    }

    try {
        // get_child throws when the user has no record, which ends in PAM_SYSTEM_ERR below.
        const auto& record = image.get_child(qrv::user_key(user));
        const pt::ptime now = local_now();
        pt::ptime last_use;
        if (const auto t = record.get_optional<std::string>("last_login_time")) {
            // The last login time is preferred; lastchange holds only a day, so it counts from
            // that day's midnight.
            last_use = qrv::parse_date_time(*t);
        } else if (const auto d = record.get_optional<std::string>("lastchange")) {
            last_use = pt::ptime(qrv::parse_date(*d));
        } else {
            // With neither time the account is refused, and no message is shown.
            return PAM_ACCT_EXPIRED;
        }
        // Seconds, in 64 bits: a limit of many days must not overflow.
        const long long elapsed = (now - last_use).total_seconds();
        // Example: a limit of 30 is 2592000 seconds, so exactly 30 days idle is not below it and
        // expires; a limit of 0 refuses any elapsed time of zero or more. A time in the future
        // gives a negative elapsed time and passes.
        if (elapsed < static_cast<long long>(max_idle) * 86400) {
            return PAM_SUCCESS;
        }
        show(pamh, "Account is locked after exceeding max idle time");
        return PAM_ACCT_EXPIRED;
    } catch (const std::exception& e) {
        pam_syslog(pamh, LOG_ERR, "%s", e.what());
        return PAM_SYSTEM_ERR;
    }
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int, const char**)
{
    try {
        const char* user = user_item(pamh);
        if (user == nullptr) {
            return PAM_USER_UNKNOWN;
        }
        const auto image = qrv::fetch_image(pamh, "pam_sm_acct_mgmt");
        if (!image) {
            return PAM_SYSTEM_ERR;
        }
        return account_check(pamh, user, *image);
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}

// Reads the configuration store directly rather than the cache image, and shows the previous login
// whatever the flags are, PAM_SILENT included. A user without a store record gets no message and
// nothing is written.
PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv)
{
    const char* user = user_item(pamh);
    if (user == nullptr) {
        return PAM_USER_UNKNOWN;
    }
    try {
        const std::string key = qrv::user_key(user);
        config::Manager store(true);
        const auto record = store.get_subtree_optional(key);
        if (!record) {
            return PAM_SUCCESS;
        }
        if (const auto previous = record->get_optional<std::string>("last_login")) {
            show(pamh, *previous);
        }
        // One clock reading feeds both stored fields, so last_login_time and the time inside
        // last_login agree.
        const pt::ptime now = local_now();
        store.put_string(key + ".last_login_time", qrv::format_date_time(now));
        const void* rhost = nullptr;
        if (pam_get_item(pamh, PAM_RHOST, &rhost) != PAM_SUCCESS) {
            rhost = nullptr;
        }
        store.put_string(key + ".last_login", last_login_text(now, argc, argv, static_cast<const char*>(rhost)));
        return PAM_SUCCESS;
    } catch (...) {
        return PAM_SESSION_ERR;
    }
}

// These entry points do nothing, so stacking the module in those phases never needs the cache.
PAM_EXTERN int pam_sm_authenticate(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_chauthtok(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

} // extern "C"
