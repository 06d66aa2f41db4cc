// The SAML manager: the identity providers found in the custom directory and
// the two browser sign-on steps served with them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/saml_manager/saml_sso_instance.h"
#include "clients/backend/saml_manager/sso_request_registry.h"

namespace opensaml::saml2p {
class Response;
}

namespace Client::Backend {

// The token request's answer when the outstanding sign-on requests are at a cap.
constexpr const char* TOO_MANY_SSO_REQUESTS = "Too many sign-on requests outstanding";

class SamlManagerImpl : public SamlManagerInterface
{
public:
    SamlManagerImpl() = default;
    ~SamlManagerImpl() override;

    void stop() override;
    void configure(const std::string& directory) override;
    bool isSSOEnabled() const override { return !m_instances.empty(); }
    bool isSSOConfiguredSuccessfully() const override { return m_ssoConfiguredSuccessfully; }
    std::string getDebug() override;
    void generateSAMLToken(const SSORequest& request, SSOResponse& response) override;
    void handleSSOResponse(const SSORequest& request, SSOResponse& response) override;

    bool helperVerifyConfiguration(SSOResponse& response);
    std::pair<std::shared_ptr<opensaml::saml2p::Response>, std::string>
    helperParseSSOResponse(const SSORequest& request, SSOResponse& response);

    const std::map<std::string, std::unique_ptr<SamlSSOInstance>>& instances() const { return m_instances; }
    SsoRequestRegistry& requestRegistry() { return m_requests; }

private:
    // The first configured instance (in name order) serving the domain key.
    std::map<std::string, std::unique_ptr<SamlSSOInstance>>::iterator findInstance(const std::string& domainKey);

    std::map<std::string, std::unique_ptr<SamlSSOInstance>> m_instances;
    bool m_ssoConfiguredSuccessfully = false;
    SsoRequestRegistry m_requests;
    bool m_libraryInitialised = false;
    friend std::unique_ptr<SamlManagerInterface> createSamlManager();
};

// Initialises the SAML libraries and takes the "SamlManager" logger.
std::unique_ptr<SamlManagerInterface> createSamlManager();

} // namespace Client::Backend
