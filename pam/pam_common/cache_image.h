#pragma once
// Fetching the credential-cache image from a PAM entry point.

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <security/pam_modules.h>

namespace qrv {

// The image, or nothing after logging "<entry>: pamcache was unavailable" at
// error priority; the entry point then returns PAM_SYSTEM_ERR.
boost::optional<boost::property_tree::ptree> fetch_image(pam_handle_t* pamh, const char* entry);

}  // namespace qrv
