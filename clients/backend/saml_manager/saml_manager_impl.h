// The SAML manager; single sign-on stays off until the manager is built.
#pragma once

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

class SamlManagerImpl : public SamlManagerInterface
{
public:
    void stop() override {}
    void configure(const std::string& /*directory*/) override {}
    bool isSSOEnabled() const override { return false; }
    bool isSSOConfiguredSuccessfully() const override { return false; }
    std::string getDebug() override { return "{}"; }
};

std::unique_ptr<SamlManagerInterface> createSamlManager();

} // namespace Client::Backend
