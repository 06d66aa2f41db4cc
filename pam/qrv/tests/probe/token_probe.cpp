// Test-only PAM module standing in for the modules around libpam_qrv:
// - in the auth stack, with the argument "set=<text>", it sets the PAM_AUTHTOK
//   item as a module that asked for the password first would; with the further
//   argument "noanswers" it also replaces the application's conversation with
//   one that hands back no answers (an application that cannot prompt);
// - at the update pass of a password change, it writes the PAM_AUTHTOK item it
//   finds to the file named by its first argument.
#include <security/pam_modules.h>

#include <cstdio>
#include <cstring>

namespace {

int no_answers(int /*n*/, const struct pam_message** /*msg*/, struct pam_response** resp, void* /*data*/)
{
    *resp = nullptr;
    return PAM_SUCCESS;
}

}  // namespace

extern "C" int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc, const char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "set=", 4) == 0 && pam_set_item(pamh, PAM_AUTHTOK, argv[i] + 4) != PAM_SUCCESS) {
            return PAM_SYSTEM_ERR;
        }
        if (std::strcmp(argv[i], "noanswers") == 0) {
            static const struct pam_conv conv = {no_answers, nullptr};
            if (pam_set_item(pamh, PAM_CONV, &conv) != PAM_SUCCESS) {
                return PAM_SYSTEM_ERR;
            }
        }
    }
    return PAM_SUCCESS;
}

extern "C" int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/)
{
    return PAM_SUCCESS;
}

extern "C" int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    if ((flags & PAM_UPDATE_AUTHTOK) == 0 || argc < 1) {
        return PAM_SUCCESS;
    }
    const void* token = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &token) != PAM_SUCCESS) {
        return PAM_SYSTEM_ERR;
    }
    FILE* out = std::fopen(argv[0], "w");
    if (out == nullptr) {
        return PAM_SYSTEM_ERR;
    }
    std::fputs(token != nullptr ? static_cast<const char*>(token) : "(null)", out);
    std::fclose(out);
    return PAM_SUCCESS;
}
