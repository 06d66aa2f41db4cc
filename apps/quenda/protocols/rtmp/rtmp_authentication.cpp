// The adobe and llnw login exchanges: each rejection of connect adds query
// parameters that the next connect (on a new connection) carries.

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstdio>

#include "apps/quenda/protocols/rtmp/rtmp_client.h"
#include "common/data_structures/zq_md5.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_text_encoders.h"

namespace Quenda::Cmgr {

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// Returns the first parameter with that name, or null when it is absent. Later duplicates are
// ignored.
const std::string* findParameter(const Parameters& parameters, const char* name)
{
    for (const auto& p : parameters)
        if (p.first == name)
            return &p.second;
    return nullptr;
}

void md5(const std::string& text, uint8_t digest[16])
{
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, text.data(), text.size());
    zq_MD5_Final(digest, &ctx);
}

// The 16-byte MD5 digest of the text, encoded by writeBase64ByteArray.
std::string md5Base64(const std::string& text)
{
    uint8_t digest[16];
    md5(text, digest);
    return writeBase64ByteArray(digest, sizeof(digest), false);
}

// Lowercase hex of the MD5 digest: 32 characters, high nibble first.
std::string md5Hex(const std::string& text)
{
    uint8_t digest[16];
    md5(text, digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Eight zero-padded lowercase hex digits from one random 32-bit value. The 9 bytes leave room for
// the terminator.
std::string randomHex8()
{
    char text[9];
    snprintf(text, sizeof(text), "%08x", ZqRandom::generateU32());
    return text;
}

}  // namespace

// Decides from the connect answer whether a login can be tried and with which scheme. On success,
// m_auth_query starts with "?", the mode text and "&user=" plus the user name, and m_auth_phase
// becomes 1.
bool RtmpClient::authenticateStart(const RtmpAmf* answer)
{
    m_auth_mode = RtmpAuthMode_None;
    const std::string& description = answer->description();
    // Only a rejection lacking "code=403 need auth" fails here. Any other answer goes on to look
    // for the scheme.
    if (answer->code() == "NetConnection.Connect.Rejected" &&
        description.find("code=403 need auth") == std::string::npos) {
        m_logger->messageError("%s creating RTMP NetConnection failed", m_name);
        return false;
    }
    // adobe is checked first, so a description that names both schemes picks adobe.
    if (description.find("authmod=adobe") != std::string::npos)
        m_auth_mode = RtmpAuthMode_Adobe;
    else if (description.find("authmod=llnw") != std::string::npos)
        m_auth_mode = RtmpAuthMode_Llnw;
    if (m_auth_mode == RtmpAuthMode_None) {
        m_logger->messageError("%s Unknown RTMP authentication scheme (description=\"%s\")", m_name,
                               description.c_str());
        return false;
    }
    m_logger->messageInfo("%s authenticating (%s)", m_name, rtmpAuthModeText(m_auth_mode));
    if (m_url.user_name.empty() || m_url.password.empty()) {
        m_logger->messageError("%s no username or password for RTMP authentication", m_name);
        return false;
    }
    m_auth_query = std::string("?") + rtmpAuthModeText(m_auth_mode) + "&user=" + m_url.user_name;
    m_auth_phase = 1;
    return true;
}

// The second step reads the challenge from the server's description and appends the computed
// response to m_auth_query, then sets m_auth_phase to 2.
bool RtmpClient::authenticateContinue(const RtmpAmf* answer)
{
    const std::string& description = answer->description();
    if (description.find("reason=nosuchuser") != std::string::npos) {
        m_logger->messageError("%s no such user for RTMP authentication", m_name);
        return false;
    }
    size_t reason = description.find("reason=needauth");
    if (reason == std::string::npos) {
        m_logger->messageError("%s RTMP authentication failed (reason != needauth)", m_name);
        return false;
    }
    // Everything from "reason=needauth" onward is read as a query string, so the challenge
    // parameters must come after it. For example, "reason=needauth&user=u&salt=s&challenge=c"
    // yields four pairs.
    std::string query = description.substr(reason);
    m_logger->messageInfo("%s got query string : \"%s\"", m_name, query.c_str());
    Parameters parameters;
    try {
        Poco::URI uri;
        uri.setRawQuery(query);
        parameters = uri.getQueryParameters();
    } catch (const Poco::Exception& e) {
        m_logger->messageError("%s RTMP authentication challenge unreadable: %s", m_name, e.displayText().c_str());
        return false;
    }
    std::string result;
    if (m_auth_mode == RtmpAuthMode_Llnw) {
        result = doAuthLlnw(parameters);
        if (result.empty()) {
            m_logger->messageError("%s limelight authentication failed", m_name);
            return false;
        }
    } else if (m_auth_mode == RtmpAuthMode_Adobe) {
        result = doAuthAdobe(parameters);
        if (result.empty()) {
            m_logger->messageError("%s adobe authentication failed", m_name);
            return false;
        }
    } else {
        m_logger->messageError("%s unsupported RTMP authentication scheme (%s)", m_name, rtmpAuthModeText(m_auth_mode));
        return false;
    }
    // The result begins with "&", so it extends the query built by authenticateStart.
    m_auth_query += result;
    m_auth_phase = 2;
    return true;
}

std::string RtmpClient::doAuthAdobe(const Parameters& parameters)
{
    const std::string* user = findParameter(parameters, "user");
    const std::string* salt = findParameter(parameters, "salt");
    const std::string* challenge = findParameter(parameters, "challenge");
    const std::string* opaque = findParameter(parameters, "opaque");
    // user and salt are required, along with at least one of challenge or opaque.
    if (!user || !salt || (!challenge && !opaque)) {
        m_logger->messageError("%s RTMP adobe authentication: parameters missing", m_name);
        return {};
    }
    // hash1 is the Base64 MD5 of user, salt and password. The response hashes hash1 with opaque
    // when it is present (challenge otherwise), followed by a fresh client challenge.
    std::string hash1 = md5Base64(*user + *salt + m_url.password);
    std::string client_challenge = randomHex8();
    std::string response = md5Base64(hash1 + (opaque ? *opaque : *challenge) + client_challenge);
    std::string result = "&challenge=" + client_challenge + "&response=" + response;
    // opaque is echoed back only when the server sent it.
    if (opaque)
        result += "&opaque=" + *opaque;
    return result;
}

std::string RtmpClient::doAuthLlnw(const Parameters& parameters)
{
    const std::string* user = findParameter(parameters, "user");
    const std::string* nonce = findParameter(parameters, "nonce");
    if (!user || !nonce) {
        m_logger->messageError("%s RTMP llnw authentication: parameters missing (user %s, nonce %s)", m_name,
                               user ? "present" : "missing", nonce ? "present" : "missing");
        return {};
    }
    // The nonce count is always 00000001, and a fresh cnonce is drawn for each answer.
    const std::string nc = "00000001";
    std::string cnonce = randomHex8();
    // All three hashes are lowercase hex. ha1 covers user, the fixed text "live" and the password.
    // ha2 covers "publish" and /application/_definst_. The response joins ha1, nonce, nc, cnonce,
    // "auth" and ha2 with colons.
    std::string ha1 = md5Hex(*user + ":live:" + m_url.password);
    std::string ha2 = md5Hex("publish:/" + m_url.application + "/_definst_");
    std::string response = md5Hex(ha1 + ":" + *nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "&nonce=" + *nonce + "&cnonce=" + cnonce + "&nc=" + nc + "&response=" + response;
}

}  // namespace Quenda::Cmgr
