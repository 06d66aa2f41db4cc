// The web configuration that conference servers push: public, protected and
// private parts, the switches read from them and the texts served to browsers.
#pragma once

#include <nlohmann/json.hpp>

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

class ConfigurationImpl : public ConfigurationInterface
{
public:
    void stop() override;
    bool setConfiguration(std::string publicPart, std::string protectedPart, std::string privatePart,
                          const H2LProtocol::PeerId& sender) override;
    bool isSet() const override { return m_set; }
    const std::string& getPublicConfiguration() const override { return m_publicText; }
    const std::string& getProtectedConfiguration() const override { return m_protectedText; }
    bool getConfigValue(const char* key, bool defaultValue) const override;
    nlohmann::json getIvrNumbers() const override;
    void refreshSSOEnabled() override;

private:
    void notifyCustomisation(const nlohmann::json& privatePart, const H2LProtocol::PeerId& sender);

    bool m_set = false;
    std::string m_publicText;
    std::string m_protectedText;
    nlohmann::json m_configuration;
};

std::unique_ptr<ConfigurationInterface> createConfiguration();

} // namespace Client::Backend
