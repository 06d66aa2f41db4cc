// The configuration that conference servers push.
#pragma once

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

class ConfigurationImpl : public ConfigurationInterface
{
public:
    void stop() override {}
};

std::unique_ptr<ConfigurationInterface> createConfiguration();

} // namespace Client::Backend
