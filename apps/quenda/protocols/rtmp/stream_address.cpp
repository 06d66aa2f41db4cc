/*
 * Parses an rtmp or rtmps stream address into a StreamUrl, and makes a masked copy of any address
 * for the log. parseStreamUrl decodes the text and lets Poco::URI split it. It then checks the
 * scheme, user info, host and path, fills in a default port and rebuilds a server URL from the
 * parts. Each failure is logged with the caller's prefix and returns false. Every address text
 * written to the log first passes through maskStreamAddress, which hides the password and most of
 * the stream name.
 */
#include "apps/quenda/protocols/rtmp/stream_address.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <vector>

#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_text_encoders.h"

namespace Quenda::Cmgr {

namespace {

// Characters left readable at the end of the stream name; a name of this length or shorter is
// logged unmasked.
constexpr size_t kVisibleStreamNameCharacters = 4;

}  // namespace

std::string maskStreamAddress(const std::string& address)
{
    std::string masked = address;
    size_t scheme_end = masked.find("://");
    size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    size_t authority_end = masked.find('/', authority_start);
    if (authority_end == std::string::npos)
        authority_end = masked.size();
    // The last '@' before the authority end closes the user info. An authority ending at position
    // 0 is skipped, so authority_end - 1 cannot wrap.
    size_t at = authority_end == 0 ? std::string::npos : masked.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority_start) {
        // Only the text after the first ':' of the user info is masked; user info without ':'
        // stays as it is.
        size_t colon = masked.find(':', authority_start);
        if (colon != std::string::npos && colon < at)
            for (size_t i = colon + 1; i < at; ++i)
                masked[i] = '*';
    }
    size_t slash = masked.rfind('/');
    // A '/' before the authority end belongs to "://", so an address without a path keeps its tail
    // visible. The masked tail includes any query.
    if (slash != std::string::npos && slash >= authority_end) {
        size_t start = slash + 1;
        if (masked.size() - start > kVisibleStreamNameCharacters)
            for (size_t i = start; i < masked.size() - kVisibleStreamNameCharacters; ++i)
                masked[i] = '*';
    }
    return masked;
}

bool parseStreamUrl(const std::string& address, StreamUrl* url, LoggingInterface* log, const char* prefix)
{
    // Nothing of an earlier address may survive into this one.
    *url = StreamUrl();
    const std::string masked_address = maskStreamAddress(address);
    char decoded[STREAM_ADDRESS_MAX_DECODED + 1];
    // A false result from decoding into the fixed stack buffer ends parsing, and only the masked
    // raw address is logged.
    if (!writeURLEncodedAsAscii(decoded, sizeof(decoded), address.data(), address.size())) {
        log->messageError("%s failed to decode URL %s", prefix, masked_address.c_str());
        return false;
    }
    log->messageInfo("%s parsing %s", prefix, maskStreamAddress(decoded).c_str());
    Poco::URI uri;
    try {
        // Poco::URI throws on text it cannot parse; both exception kinds end parsing with false.
        uri = Poco::URI(decoded);
    } catch (const Poco::Exception& e) {
        log->messageError("%s URL parsing failed: %s", prefix, e.displayText().c_str());
        return false;
    } catch (const std::exception& e) {
        log->messageError("%s URL parsing failed: %s", prefix, e.what());
        return false;
    }

    const std::string& scheme = uri.getScheme();
    if (scheme != "rtmps" && scheme != "rtmp") {
        log->messageError("%s \"%s\" scheme not supported", prefix, scheme.c_str());
        return false;
    }
    url->secure = scheme == "rtmps";

    const std::string& user_info = uri.getUserInfo();
    // User info without ':' is a user name alone. "u:" and ":p" are accepted; only a bare ":" is
    // refused.
    if (!user_info.empty()) {
        size_t colon = user_info.find(':');
        if (colon == std::string::npos) {
            url->user_name = user_info;
        } else {
            url->user_name = user_info.substr(0, colon);
            url->password = user_info.substr(colon + 1);
            if (url->user_name.empty() && url->password.empty()) {
                log->messageError("%s expected username and password in URL %s", prefix, masked_address.c_str());
                return false;
            }
        }
    }

    const std::string& host = uri.getHost();
    // A tab, newline or space anywhere in the host refuses the whole address.
    if (host.find_first_of("\t\n ") != std::string::npos) {
        log->messageError("%s invalid hostname in URL %s", prefix, masked_address.c_str());
        return false;
    }
    url->host = host;

    url->port = uri.getPort();
    // A zero port means none was given: rtmps falls back to 443 and rtmp to 1935.
    if (url->port == 0)
        url->port = url->secure ? 443 : 1935;

    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    if (segments.empty()) {
        log->messageError("%s invalid app name in URL %s", prefix, masked_address.c_str());
        return false;
    }
    url->application = segments.front();

    size_t last_slash = address.rfind('/');
    if (last_slash == std::string::npos) {
        log->messageError("%s invalid app instance in URL %s", prefix, masked_address.c_str());
        return false;
    }
    url->stream_name = address.substr(last_slash + 1);
    // The leading "/" makes maskStreamAddress treat the whole name as its tail, and substr(1)
    // drops it again. The name is logged before the empty check below.
    log->messageInfo("%s RTMP stream=\"%s\"", prefix, maskStreamAddress("/" + url->stream_name).substr(1).c_str());
    if (url->stream_name.empty()) {
        log->messageError("%s app instance in URL is empty %s", prefix, masked_address.c_str());
        return false;
    }

    IpAddress literal;
    bool v6 = ipAddressFromString(&literal, host) && ipAddressIsValid(&literal) &&
              literal.type == IpAddress::IP_ADDRESS_V6;
    // The decoded path, as the address text gave it after decoding.
    url->server_url = scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(url->port) +
                      uri.getPath();
    // The raw query is appended unchanged.
    if (!uri.getRawQuery().empty())
        url->server_url += "?" + uri.getRawQuery();
    log->messageInfo("%s RTMP server=\"%s\"", prefix, maskStreamAddress(url->server_url).c_str());
    return true;
}

}  // namespace Quenda::Cmgr
