/*
 * Decides whether to accept tokens that conference servers issue. addHollowgateCertificate stores
 * each pushed certificate under its fingerprint, records which peers pushed it, and notes the
 * latest fingerprint of each peer. verifyIdentity checks a token's subject, fingerprint and time
 * claims, then fetches the certificate the token names, dropping it if it has expired. It then
 * requires the token's issuer to be one of that certificate's pushers before checking the
 * signature. checkJwtValidity answers from a bounded first-in-first-out cache of verdicts that
 * updateJwtValidity fills, and on a miss it sends a query to the issuer, which must be connected.
 */
#include "clients/backend/authentication/authentication_handler_impl.h"

#include <ctime>
#include <string>

#include <openssl/err.h>

#include "clients/backend/util/asn1_time.h"
#include "common/logging/logging_interface.h"
#include "common/zq_ssl/zq_ssl.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"
#include "protocols/jwt/jwt.h"

namespace Client::Backend {

namespace {

// Logs through the handler's logger when there is one (tests may run without).
#define AUTH_LOG(level, ...)                                                                                           \
    do {                                                                                                               \
        if (m_logger)                                                                                                  \
            m_logger->messageLog(level, __VA_ARGS__);                                                                  \
    } while (0)

// Reads and clears the thread's OpenSSL error queue: the first reason and how
// many more there were, for the one line that reports the refusal.
std::string takeSslErrors()
{
    // ERR_get_error pops the oldest queued error, so the reason reported is the first one raised.
    // The loop then empties the rest of the queue, so no error stays behind for later checks on
    // this thread.
    const unsigned long first = ERR_get_error();
    if (first == 0)
        return "no detail";
    unsigned more = 0;
    while (ERR_get_error() != 0)
        ++more;
    const char* reason = ERR_reason_error_string(first);
    // When OpenSSL has no text for the reason, the numeric code is shown instead. A first error
    // followed by two more ends in " (+2 more)".
    std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(first));
    if (more != 0)
        text += " (+" + std::to_string(more) + " more)";
    return text;
}

} // namespace

// Without a logging module, m_logger stays empty and every AUTH_LOG does nothing.
AuthenticationHandlerImpl::AuthenticationHandlerImpl() : m_jwtCache(JWT_CACHE_SIZE)
{
    if (modules.logging)
        m_logger = modules.logging->createLogger("AUTH");
}

void AuthenticationHandlerImpl::addHollowgateCertificate(const H2LProtocol::PeerId& peer,
                                                         Ssl::X509Wrapper certificate)
{
    AUTH_LOG(LOG_LEVEL_TRACE, "adding certificate...");
    if (!certificate)
        return;
    // The pair holds no key and is used only to compute the fingerprint.
    const Ssl::KeyCertificatePair pair(nullptr, certificate.get());
    const std::string fingerprint = pair.getFingerprint();
    // Pushing the same fingerprint again replaces the stored certificate but adds the peer to its
    // pushers. The peer's fingerprint is overwritten by its latest push, while older certificates
    // stay stored, so tokens that name them still verify.
    m_certificates[fingerprint] = std::move(certificate);
    m_certificatePushers[fingerprint].insert(peer);
    m_peerFingerprints[peer] = fingerprint;
}

std::string AuthenticationHandlerImpl::getPeerFingerprint(const H2LProtocol::PeerId& peer)
{
    auto found = m_peerFingerprints.find(peer);
    // An empty string means the peer has pushed no certificate.
    return found == m_peerFingerprints.end() ? std::string() : found->second;
}

std::optional<Ssl::X509Wrapper>
AuthenticationHandlerImpl::findHollowgateCertificateAndRemoveIfExpired(const std::string& fingerprint)
{
    auto found = m_certificates.find(fingerprint);
    if (found == m_certificates.end())
        return std::nullopt;
    X509* certificate = found->second.get();
    // A notAfter that cannot be read (nullopt) counts as expired. Removing the certificate and its
    // pushers means later lookups report a cache miss, not expiry.
    const std::optional<bool> expired = Util::is_ASN1_TIME_beforeCurrentTime(X509_get0_notAfter(certificate));
    if (!expired || *expired) {
        AUTH_LOG(LOG_LEVEL_INFO, "hollowgate certificate with fingerprint %s expired, removing it from cache\n",
                 fingerprint.c_str());
        m_certificates.erase(found);
        m_certificatePushers.erase(fingerprint);
        return std::nullopt;
    }
    // A certificate that is not yet valid, or whose notBefore cannot be read, is refused but kept,
    // so it becomes usable once its start passes.
    const std::optional<bool> started = Util::is_ASN1_TIME_beforeCurrentTime(X509_get0_notBefore(certificate));
    if (started && *started)
        return found->second;
    AUTH_LOG(LOG_LEVEL_WARNING, "hollowgate certificate with fingerprint %s is from the future\n",
             fingerprint.c_str());
    return std::nullopt;
}

bool AuthenticationHandlerImpl::verifyIdentity(std::string* username, Jwt::Jwt& jwt)
{
    // Claims compare as 64-bit seconds: 32 bits wrap in 2038.
    const int64_t now = int64_t(time(nullptr));
    // The checks run in a fixed order, and the first one that fails logs one line and returns
    // false. username is written only when every check passes.
    const std::string subject = jwt.getSubject();
    const std::string fingerprint = jwt.getGenericStringParameter("fingerprint");
    if (subject.empty()) {
        AUTH_LOG(LOG_LEVEL_INFO, "JWT does not contain a username");
        return false;
    }
    if (fingerprint.empty()) {
        AUTH_LOG(LOG_LEVEL_INFO, "JWT does not contain a fingerprint");
        return false;
    }
    const int64_t notBefore = jwt.getNotBefore64();
    if (notBefore > now) {
        AUTH_LOG(LOG_LEVEL_INFO, "JWT not yet valid (by %.4f seconds, username=%s)", double(notBefore - now),
                 subject.c_str());
        return false;
    }
    const int64_t expiration = jwt.getExpiration64();
    // The comparison is strict, so an expiry equal to now still passes: exp=1000 at now=1000 is
    // accepted.
    if (expiration < now) {
        AUTH_LOG(LOG_LEVEL_INFO, "JWT expired (by %f seconds, username=%s)", double(now - expiration),
                 subject.c_str());
        return false;
    }
    std::optional<Ssl::X509Wrapper> certificate = findHollowgateCertificateAndRemoveIfExpired(fingerprint);
    if (!certificate) {
        AUTH_LOG(LOG_LEVEL_INFO, "Certificates cache does not contain a certificate with fingerprint=%s, username=%s",
                 fingerprint.c_str(), subject.c_str());
        return false;
    }
    // Another conference server's certificate must not vouch for this issuer.
    ZqGuid issuer{};
    const auto pushers = m_certificatePushers.find(fingerprint);
    // Each of these refuses the token: an issuer that does not parse as a GUID, a fingerprint with
    // no pushers entry, or an issuer missing from that entry.
    if (!zq_guid_from_string(&issuer, jwt.getIssuer()) || pushers == m_certificatePushers.end() ||
        pushers->second.count(H2LProtocol::PeerId(issuer)) == 0) {
        AUTH_LOG(LOG_LEVEL_INFO, "JWT issuer did not push the certificate with fingerprint=%s, username=%s",
                 fingerprint.c_str(), subject.c_str());
        return false;
    }
    // The queue is cleared first so that takeSslErrors reports only what this verification queued.
    ERR_clear_error();
    if (!jwt.attemptVerify(certificate->get())) {
        const std::string reasons = takeSslErrors();
        AUTH_LOG(LOG_LEVEL_INFO, "attemptVerify() failed on the received JWT, username=%s: %s", subject.c_str(),
                 reasons.c_str());
        return false;
    }
    if (username != nullptr)
        *username = subject;
    return true;
}

JwtVerificationStatus AuthenticationHandlerImpl::checkJwtValidity(const ZqGuid& jwtId, const ZqGuid& issuer,
                                                                  const ZqGuid& requestGuid, uint32_t requestId,
                                                                  const std::string& username)
{
    // With no connection module, or with the issuer disconnected, the token is refused even when
    // the cache holds a valid verdict.
    HollowgateConnectionInterface* connection = modules.hollowgateConnection.get();
    const H2LProtocol::PeerId peer(issuer);
    if (connection == nullptr || !connection->isHollowgateConnected(peer))
        return JWT_NOT_VALID;
    // On a miss the issuer is asked. Its answer comes back later through updateJwtValidity, and
    // the caller learns only whether the query went out.
    if (!m_jwtCache.contains(jwtId)) {
        auto query = std::make_unique<H2LProtocol::L2H::JwtValidationQueryRequest>();
        query->setRequestId(requestId);
        query->setTracingGuid(requestGuid);
        query->setJwtId(jwtId);
        return connection->sendJwtValidationQueryRequest(std::move(query), peer) ? JWT_QUERY_SENT
                                                                                  : JWT_QUERY_NOT_SENT;
    }
    // Taken by reference so that the logged flag is saved in the cache entry itself.
    JwtValidity& validity = m_jwtCache.at(jwtId);
    if (validity.valid)
        return JWT_VALID;
    if (!validity.invalidationLogged) {
        AUTH_LOG(LOG_LEVEL_INFO, "Received request with invalidated JWT (guid=%G, username=%s)", &jwtId,
                 username.c_str());
        validity.invalidationLogged = true;
    }
    return JWT_NOT_VALID;
}

void AuthenticationHandlerImpl::updateJwtValidity(const ZqGuid& jwtId, bool valid)
{
    // Adding again resets invalidationLogged, so a repeated verdict logs the next refusal once
    // more.
    m_jwtCache.add(jwtId, JwtValidity{valid, false});
}

std::unique_ptr<AuthenticationHandlerInterface> createAuthenticationHandler()
{
    return std::make_unique<AuthenticationHandlerImpl>();
}

} // namespace Client::Backend
