#include "clients/backend/modules/backend_modules.h"

#include "common/logging/logging_interface.h"

namespace Client::Backend {

const char* const TRACE_HEADER_NAME = "Zul_Trace";
const char* const SSO_LOGIN_COOKIE_NAME = "ZUL_SSO_LOGIN_JWT";

BackendModules::~BackendModules()
{
    // Reverse member order: a module may still reach an earlier one while it goes.
    samlManager.reset();
    fileStore.reset();
    configuration.reset();
    pubsub.reset();
    hollowgateConnection.reset();
    websocket.reset();
    fastCgi.reset();
    authenticationHandler.reset();
    logging.reset();
}

BackendModules modules;
std::shared_ptr<::LoggingInterface> logger;

} // namespace Client::Backend
