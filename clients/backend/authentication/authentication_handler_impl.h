// Verifies the bearer tokens that conference servers issue.
#pragma once

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

class AuthenticationHandlerImpl : public AuthenticationHandlerInterface
{
};

std::unique_ptr<AuthenticationHandlerInterface> createAuthenticationHandler();

} // namespace Client::Backend
