// Decides whether a token that a conference server issued is acceptable: its
// claims, its signature against the certificate its issuer pushed, and the
// issuer's own verdict on its validity.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/util/fifo_cache.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend {

struct JwtValidity
{
    bool valid = false;
    // Set once a request with this invalidated token has been logged.
    bool invalidationLogged = false;
};

struct GuidHash
{
    size_t operator()(const ZqGuid& guid) const { return H2LProtocol::hashGuidBytes(guid); }
};

struct GuidEqual
{
    bool operator()(const ZqGuid& a, const ZqGuid& b) const { return zq_guids_equal(&a, &b); }
};

class AuthenticationHandlerImpl : public AuthenticationHandlerInterface
{
public:
    static constexpr size_t JWT_CACHE_SIZE = 10000;

    AuthenticationHandlerImpl();

    void addHollowgateCertificate(const H2LProtocol::PeerId& peer, Ssl::X509Wrapper certificate) override;
    std::string getPeerFingerprint(const H2LProtocol::PeerId& peer) override;
    bool verifyIdentity(std::string* username, Jwt::Jwt& jwt) override;
    JwtVerificationStatus checkJwtValidity(const ZqGuid& jwtId, const ZqGuid& issuer, const ZqGuid& requestGuid,
                                           uint32_t requestId, const std::string& username) override;
    void updateJwtValidity(const ZqGuid& jwtId, bool valid) override;

    std::optional<Ssl::X509Wrapper> findHollowgateCertificateAndRemoveIfExpired(const std::string& fingerprint);

private:
    struct CacheKey : ZqGuid
    {
        CacheKey(const ZqGuid& guid) : ZqGuid(guid) {}
        bool operator==(const CacheKey& other) const { return zq_guids_equal(this, &other); }
    };

    Util::FifoCache<CacheKey, JwtValidity, GuidHash> m_jwtCache;
    std::unordered_map<std::string, Ssl::X509Wrapper> m_certificates;
    std::unordered_map<H2LProtocol::PeerId, std::string, H2LProtocol::PeerIdHash> m_peerFingerprints;
    // Which conference servers pushed each certificate: a token's issuer must be one.
    std::unordered_map<std::string, std::unordered_set<H2LProtocol::PeerId, H2LProtocol::PeerIdHash>>
        m_certificatePushers;
    std::shared_ptr<::LoggingInterface> m_logger;
};

std::unique_ptr<AuthenticationHandlerInterface> createAuthenticationHandler();

} // namespace Client::Backend
