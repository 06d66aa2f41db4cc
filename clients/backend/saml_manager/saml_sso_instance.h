// One identity provider, set up from one "sso_*.zip" archive: its settings,
// metadata, signing certificates and the gateway's optional keys, and the
// sign-on work done with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/archive/zq_archive.h"

class XSECCryptoKey;
namespace xmltooling {
class CredentialResolver;
class SignatureTrustEngine;
} // namespace xmltooling
namespace xmlsignature {
class Signature;
}
namespace opensaml {
namespace saml2 {
class Assertion;
}
namespace saml2p {
class Response;
}
namespace saml2md {
class MetadataProvider;
class EntityDescriptor;
class MetadataCredentialCriteria;
} // namespace saml2md
} // namespace opensaml

namespace Client::Backend {

class SSOResponse;
class SsoRequestRegistry;

enum SamlSSOInstanceState : uint32_t
{
    SAML_SSO_INTERNAL_ERROR = 0,
    SAML_SSO_CONFIG_JSON_MISSING = 1,
    SAML_SSO_IDP_CONFIG_MISSING = 2,
    SAML_SSO_METADATA_FAILED = 3,
    SAML_SSO_CERTIFICATES_INVALID = 4,
    SAML_SSO_NO_HTTP_POST_SERVICE = 5,
    SAML_SSO_BAD_SIGNING_KEY = 6,
    SAML_SSO_BAD_ENCRYPTION_KEY = 7,
    SAML_SSO_MISSING_FIELD = 8,
    SAML_SSO_EMPTY_FIELD = 9,
    SAML_SSO_CONFIGURED = 10,
};

const char* samlSSOInstanceStateToString(SamlSSOInstanceState state);

// Answers an identity-provider step with the failure document (status 200,
// {"error", "statusCode"}); logs the text at ERROR unless silent.
void sendIdpResponseFailure(SSOResponse& response, const char* text, unsigned short status, bool silent);

class SamlSSOInstance : public ZqArchive::ArchiveFileVisitor
{
public:
    void file(const ZqArchive::ArchiveFile* file) override;
    SamlSSOInstance() = default;
    ~SamlSSOInstance() override;
    SamlSSOInstance(const SamlSSOInstance&) = delete;
    SamlSSOInstance& operator=(const SamlSSOInstance&) = delete;

    void configure(const std::string& archivePath);
    void reset();
    bool extractArchive(const std::string& archivePath);
    bool checkExtractedFileExists(const std::string& name, bool log);
    bool loadJsonConfig();
    bool loadXMLMetadata();
    bool loadKeys();

    SamlSSOInstanceState getState() const { return m_state; }
    bool isConfigured() const { return m_state == SAML_SSO_CONFIGURED; }
    bool supportsDomain(const std::string& domainKey) const { return m_supportedDomains.count(domainKey) > 0; }
    const std::set<std::string>& getSupportedDomains() const { return m_supportedDomains; }
    nlohmann::json getDebug() const;

    // Where the identity provider posts its Response.
    std::string assertionConsumerUrl() const;

    // The token request: {"body", "destination"}, and the new request's ID; empty
    // when it has answered a failure.
    std::optional<nlohmann::json> generateSAMLToken(SSOResponse& response, std::string* requestId);

    // What the server remembered of the request the Response answers.
    struct ExpectedResponse
    {
        std::string inResponseTo;
        SsoRequestRegistry* registry = nullptr; // refuses assertions accepted before
    };
    // The user's authentication identifier; empty when it has answered a failure.
    std::optional<std::string> processSSOResponse(std::shared_ptr<opensaml::saml2p::Response> samlResponse,
                                                  SSOResponse& response, const ExpectedResponse& expected);

private:
    std::vector<std::shared_ptr<opensaml::saml2::Assertion>>
    helperGetVerifiedSamlAssertions(SSOResponse& response, std::shared_ptr<opensaml::saml2p::Response> samlResponse,
                                    const ExpectedResponse& expected);
    bool helperValidateSignature(xmlsignature::Signature* signature) const;
    // The Response or assertion is addressed to us and answers our request.
    bool checkSubjectConfirmation(const opensaml::saml2::Assertion& assertion, const ExpectedResponse& expected) const;
    template <class T>
    bool samlObjectToString(T* object, std::string& out, bool sign);

    SamlSSOInstanceState m_state = SAML_SSO_INTERNAL_ERROR;
    std::shared_ptr<xmltooling::CredentialResolver> m_signingResolver;
    std::shared_ptr<xmltooling::CredentialResolver> m_decryptionResolver;
    std::shared_ptr<opensaml::saml2md::MetadataProvider> m_metadataProvider;
    const opensaml::saml2md::EntityDescriptor* m_entityDescriptor = nullptr;
    std::shared_ptr<opensaml::saml2md::MetadataCredentialCriteria> m_credentialCriteria;
    std::shared_ptr<xmltooling::SignatureTrustEngine> m_trustEngine;
    std::vector<XSECCryptoKey*> m_idpSigningKeys;
    std::string m_ssoRequestAddress;
    std::string m_entityId;
    std::string m_ssoServiceProviderAddress;
    std::set<std::string> m_supportedDomains;
    std::string m_authenticationIdMapping;
    std::string m_extractionDirectory;
};

} // namespace Client::Backend
