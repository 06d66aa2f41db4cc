// Authentication, account management and session opening of the password
// module.

#include "pam/pam_common/cache_image.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/pam_conversation.h"
#include "pam/pam_common/qrv_ids.h"
#include "pam/pam_common/user_keys.h"
#include "pam/qrv/password_check.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <syslog.h>

namespace {

// Wipes and frees the conversation's answers on every way out; a token taken
// from the PAM_AUTHTOK item stays libpam's, for the modules after this one.
struct Answers {
    // Set by converse; stays null when the application returned no answers.
    struct pam_response* list = nullptr;
    // How many answers to wipe; fixed before the call so it matches the number of prompts sent.
    int count = 0;
    ~Answers() { qrv::free_responses(list, count); }
};

// Prompts for the username only when PAM_USER is unset, so the password answer is at index 0 with
// one prompt and at index 1 with two, and the username answer becomes PAM_USER. When the
// conversation gives no answers, the PAM_AUTHTOK item left by an earlier module is used instead.
int authenticate(pam_handle_t* pamh)
{
    const void* item = nullptr;
    const bool have_user = pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr;

    struct pam_message user_msg = {PAM_PROMPT_ECHO_ON, "Username:"};
    struct pam_message pass_msg = {PAM_PROMPT_ECHO_OFF, "Please enter password:"};
    const struct pam_message* two[] = {&user_msg, &pass_msg};
    const struct pam_message* one[] = {&pass_msg};
    const int count = have_user ? 1 : 2;

    Answers guard{nullptr, count};
    const int rc = qrv::converse(pamh, count, have_user ? one : two, &guard.list);
    struct pam_response* answers = guard.list;
    // PAM_INCOMPLETE lets the application call again once its conversation can go on.
    if (rc == PAM_CONV_AGAIN) {
        return PAM_INCOMPLETE;
    }
    // Other failures are only logged; the code below then works with whatever answers or token it
    // has.
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, " Converse failed: %s\n", pam_strerror(pamh, rc));
    }

    const char* password = nullptr;
    const char* auth_err = pam_strerror(pamh, PAM_AUTH_ERR);
    if (answers != nullptr) {
        if (count == 2) {
            if (answers[0].resp != nullptr) {
                pam_set_item(pamh, PAM_USER, answers[0].resp);
            } else {
                pam_syslog(pamh, LOG_ERR, "Null username: %s\n", auth_err);
            }
        }
        password = answers[count - 1].resp;
        if (password == nullptr) {
            pam_syslog(pamh, LOG_ERR, "Null credentials: %s\n", auth_err);
        }
    } else {
        pam_syslog(pamh, LOG_ERR, "No response %s\n", auth_err);
        const void* token = nullptr;
        if (pam_get_item(pamh, PAM_AUTHTOK, &token) == PAM_SUCCESS && token != nullptr) {
            password = static_cast<const char*>(token);
        }
    }

    std::string user;
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
        user = static_cast<const char*>(item);
    }

    // The image is fetched only after the prompts, so the prompts are shown even when the cache
    // cannot be reached.
    auto image = qrv::fetch_image(pamh, "pam_sm_authenticate");
    if (!image) {
        return PAM_SYSTEM_ERR;
    }
    const auto stored = qrv::read_credentials(pamh, *image, user);
    // When read_credentials reports passwords_off, or no password was obtained, authentication
    // fails without any hashing.
    if (stored.passwords_off || password == nullptr) {
        return PAM_AUTH_ERR;
    }
    const int result = qrv::password_matches(stored, password) ? PAM_SUCCESS : PAM_AUTH_ERR;
    // keep_old_password is called whether or not the password matched.
    qrv::keep_old_password(pamh, password);
    return result;
}

// Users absent from the image pass; for the others, a forced reset (not checked for the API uid)
// and an expiry date on or before today each show a message and ask for a new password.
int account(pam_handle_t* pamh)
{
    const char* user = nullptr;
    const int rc = pam_get_user(pamh, &user, nullptr);
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "%s\n", pam_strerror(pamh, rc));
        return rc;
    }
    auto image = qrv::fetch_image(pamh, "pam_sm_acct_mgmt");
    if (!image) {
        return PAM_SYSTEM_ERR;
    }
    auto record = image->get_child_optional(qrv::user_key(user != nullptr ? user : ""));
    if (!record) {
        return PAM_SUCCESS;
    }
    bool renew = false;
    try {
        if (qrv::get_int(*record, "uid") != qrv::API_UID && qrv::get_bool(*record, "reset")) {
            pam_syslog(pamh, LOG_INFO, "%s\n", "Forced reset: true");
            qrv::show_info(pamh, "Password reset forced by administrator");
            renew = true;
        }
        const auto today = boost::gregorian::day_clock::local_day();
        // Example: a date of 2024-Mar-05 read on 2024-Mar-05 has already expired.
        if (qrv::parse_date(qrv::get_text(*record, "date")) <= today) {
            qrv::show_info(pamh, "Password has expired");
            renew = true;
        }
    } catch (const std::exception& e) {
        // A missing or unreadable uid, reset flag or date ends in PAM_AUTH_ERR, even after a
        // message was shown.
        pam_syslog(pamh, LOG_ERR, "%s\n", e.what());
        return PAM_AUTH_ERR;
    }
    return renew ? PAM_NEW_AUTHTOK_REQD : PAM_SUCCESS;
}

int open_session(pam_handle_t* pamh, int flags)
{
    // A silent session returns before the cache is contacted.
    if ((flags & PAM_SILENT) != 0) {
        return PAM_SUCCESS;
    }
    auto image = qrv::fetch_image(pamh, "pam_sm_open_session");
    if (!image) {
        return PAM_SYSTEM_ERR;
    }
    try {
        if (auto motd = image->get_child_optional("motd")) {
            qrv::show_info(pamh, motd->data());
        }
    } catch (const std::exception& e) {
        // A failure to read or show the message is logged but does not fail the session.
        pam_syslog(pamh, LOG_ERR, "%s\n", e.what());
    }
    return PAM_SUCCESS;
}

}  // namespace

extern "C" {

// Each entry point turns any exception into a PAM code, so no exception leaves the module into
// libpam's C callers.
int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    try {
        return authenticate(pamh);
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}

int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    return PAM_SUCCESS;
}

int pam_sm_acct_mgmt(pam_handle_t* pamh, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    try {
        return account(pamh);
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}

int pam_sm_open_session(pam_handle_t* pamh, int flags, int /*argc*/, const char** /*argv*/)
{
    try {
        return open_session(pamh, flags);
    } catch (...) {
        return PAM_SYSTEM_ERR;
    }
}

int pam_sm_close_session(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    return PAM_SUCCESS;
}

}  // extern "C"
