// Browser request bodies through the join, lookup, forwarding and login
// handlers: the first byte picks the handler, method and identity, the rest
// is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/backend/configuration/configuration_impl.h"
#include "clients/backend/fastcgi/join_api.h"
#include "clients/backend/fastcgi/login_api.h"
#include "clients/backend/fastcgi/lookup_forwarding_api.h"
#include "clients/backend/fastcgi/tests/recording_connection.h"

using namespace Client::Backend;
namespace Api = Client::Backend::FastCgi;

namespace {

// Runs once per process. Installs a recording hollowgate connection offering the service svc, and
// a configuration with every listed option set to true.
bool setUp()
{
    auto connection = std::make_unique<Testing::RecordingConnection>();
    connection->services = {"svc"};
    modules.hollowgateConnection = std::move(connection);
    modules.configuration = createConfiguration();
    modules.configuration->setConfiguration(
        R"({"allowUnauthenticatedGuests":true,"resolveVestryUris":true,"allowSecrets":true,
            "resolveVestryCallIds":true,"allowPasscodes":true,"userPortalEnabled":true})",
        "{}", "{}", H2LProtocol::PeerId());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The function-local static runs setUp only on the first input.
    static const bool ready = setUp();
    (void)ready;
    if (size == 0)
        return 0;
    static const char* const methods[] = {"POST", "GET", "PUT", "DELETE"};
    // Bits 0-1 choose handler and path, bits 2-3 the method, 0x10 a username, 0x20 guest and 0x40
    // a trace id. For example, 0x35 gives lookup, GET, username and guest, with no trace id.
    const uint8_t selector = data[0];
    ::FastCgi::Request request(methods[(selector >> 2) & 3], {});
    // The body is every byte after the selector and may be empty.
    request.m_body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    auto headerData = std::make_unique<Api::ClientBackendHeaderData>();
    if (selector & 0x10)
        headerData->m_username = "alice";
    headerData->m_guest = (selector & 0x20) != 0;
    if (selector & 0x40)
        zq_guid_generate(&headerData->m_traceGuid);
    request.m_headerData = std::move(headerData);
    request.m_contentType = "application/json";

    Api::ForwardingJoinCallHandler join;
    Api::ConferenceLookupApiHandler lookup;
    Api::ForwardingApiHandler forwarding;
    Api::AuthenticationApiHandler auth;
    ::FastCgi::ApiHandler* handlers[] = {&join, &lookup, &forwarding, &auth};
    static const char* const paths[] = {"join", "lookup", "svc", "auth"};
    // Each path token is the one its handler's check expects; svc is the service the recording
    // connection offers.
    request.m_uriComponents = {paths[selector & 3]};
    ::FastCgi::Response response;
    ::FastCgi::ApiHandler* handler = handlers[selector & 3];
    // The request reaches the handler only if it accepts it; the response is never inspected.
    if (handler->handlesThisRequest(request))
        handler->handleRequest(request, 1, &response);
    return 0;
}
