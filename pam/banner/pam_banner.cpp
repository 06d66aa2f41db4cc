// Login warning module: shows the appliance's login warning while the user
// authenticates. It decides nothing about the user.

#include "pam/pam_common/cache_image.h"

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <string>

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int, const char**)
{
    boost::optional<boost::property_tree::ptree> image;
    try {
        image = qrv::fetch_image(pamh, "pam_sm_authenticate");
    } catch (...) {
    }
    if (!image) {
        return PAM_SYSTEM_ERR;
    }
    try {
        if (const auto warning = image->get_optional<std::string>("login_warning")) {
            // The text is an argument, never a format: '%' shows as is.
            pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s\n", warning->c_str());
        }
    } catch (...) {
        pam_syslog(pamh, LOG_ERR, "Failed to read login_warning");
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_open_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_EXTERN int pam_sm_chauthtok(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

} // extern "C"
