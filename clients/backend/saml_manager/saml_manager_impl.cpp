#include "clients/backend/saml_manager/saml_manager_impl.h"

namespace Client::Backend {

std::unique_ptr<SamlManagerInterface> createSamlManager()
{
    return std::make_unique<SamlManagerImpl>();
}

} // namespace Client::Backend
