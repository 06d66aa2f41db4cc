/*
 * Asks a PamCacheClient for the cache contents and logs the entry point's name when none are
 * available, returning the empty optional unchanged.
 */
#include "pam/pam_common/cache_image.h"

#include "libcredcache/pam_cache_client.h"

#include <security/pam_ext.h>

#include <syslog.h>

namespace qrv {

boost::optional<boost::property_tree::ptree> fetch_image(pam_handle_t* pamh, const char* entry)
{
    PamCacheClient client;
    auto image = client.get_cache_contents();
    if (!image) {
        pam_syslog(pamh, LOG_ERR, "%s: pamcache was unavailable", entry);
    }
    return image;
}

}  // namespace qrv
