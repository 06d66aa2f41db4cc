/*
 * Thin wrappers over libpam's conversation: converse finds the application's PAM_CONV callback and
 * calls it, show_info sends one informational line, and free_responses wipes and then frees the
 * answers a converse call handed back.
 */
#include "pam/pam_common/pam_conversation.h"

#include <security/pam_ext.h>

#include <cstdlib>
#include <cstring>

namespace qrv {

int converse(pam_handle_t* pamh, int count, const struct pam_message** messages,
             struct pam_response** responses)
{
    const void* item = nullptr;
    const int rc = pam_get_item(pamh, PAM_CONV, &item);
    if (rc != PAM_SUCCESS) {
        return rc;
    }
    const auto* conv = static_cast<const struct pam_conv*>(item);
    // An item that is set but null, or one without a callback, is reported as a conversation
    // failure rather than being called.
    if (conv == nullptr || conv->conv == nullptr) {
        return PAM_CONV_ERR;
    }
    return conv->conv(count, messages, responses, conv->appdata_ptr);
}

void show_info(pam_handle_t* pamh, const std::string& text)
{
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
}

void wipe_text(char* text)
{
    if (text != nullptr) {
        explicit_bzero(text, std::strlen(text));
    }
}

void free_responses(struct pam_response* responses, int count)
{
    if (responses == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        wipe_text(responses[i].resp);
        std::free(responses[i].resp);
    }
    std::free(responses);
}

}  // namespace qrv
