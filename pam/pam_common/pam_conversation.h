#pragma once
// Conversation helpers shared by the login modules.

#include <security/pam_modules.h>

#include <string>

namespace qrv {

// Calls the application's conversation function from the PAM_CONV item;
// returns the item's failure code when it cannot be had.
int converse(pam_handle_t* pamh, int count, const struct pam_message** messages,
             struct pam_response** responses);

// Shows text as one informational message (format "%s", so '%' is shown as is).
void show_info(pam_handle_t* pamh, const std::string& text);

// Wipes every answer text before freeing it, then frees the array.
void free_responses(struct pam_response* responses, int count);

// Overwrites a NUL-terminated secret with zero bytes in place.
void wipe_text(char* text);

}  // namespace qrv
