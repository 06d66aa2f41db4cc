#include "clients/backend/authentication/authentication_handler_impl.h"

namespace Client::Backend {

std::unique_ptr<AuthenticationHandlerInterface> createAuthenticationHandler()
{
    return std::make_unique<AuthenticationHandlerImpl>();
}

} // namespace Client::Backend
