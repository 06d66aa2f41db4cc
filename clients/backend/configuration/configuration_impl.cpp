#include "clients/backend/configuration/configuration_impl.h"

namespace Client::Backend {

std::unique_ptr<ConfigurationInterface> createConfiguration()
{
    return std::make_unique<ConfigurationImpl>();
}

} // namespace Client::Backend
