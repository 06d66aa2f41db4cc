// Test-only PAM module: at the update pass of a password change, writes the
// PAM_AUTHTOK item it finds to the file named by its first argument.
#include <security/pam_modules.h>

#include <cstdio>
#include <cstring>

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
