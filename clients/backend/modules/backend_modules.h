// The back end's nine modules and the record through which they reach one
// another. Every module runs on the one thread of the asynchronous service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include "clients/backend/modules/sso_interfaces.h"
#include "common/text_utils/zq_guid.h"

class LoggingInterface;
class MemoryAllocator;
namespace Jwt {
class Jwt;
}
namespace Ssl {
class X509Wrapper;
}
namespace H2LProtocol {
struct PeerId;
namespace L2H {
class JwtValidationQueryRequest;
class JwtInvalidationRequest;
class ApiRequest;
class AuthRequest;
class ConferenceLookupRequest;
class JoinRequest;
} // namespace L2H
namespace H2L {
class ApiResponse;
class AuthResponse;
class JoinSuccessResponse;
class JoinFailResponse;
class ConferenceLookupSuccess;
class ConferenceLookupFailure;
class JwtInvalidationResponse;
} // namespace H2L
} // namespace H2LProtocol
namespace async_network {
class AsyncService;
}

namespace Client::Backend {

using AsyncServicePtr = boost::shared_ptr<async_network::AsyncService>;

// Name of the response header that carries tracing information.
extern const char* const TRACE_HEADER_NAME;     // "Zul_Trace"
// Name of the cookie that carries the single sign-on login token.
extern const char* const SSO_LOGIN_COOKIE_NAME; // "ZUL_SSO_LOGIN_JWT"

class LoggingInterface
{
public:
    virtual ~LoggingInterface() = default;
    virtual void start(std::shared_ptr<MemoryAllocator> allocator, bool printToConsole) = 0;
    virtual void stop() = 0;
    virtual std::shared_ptr<::LoggingInterface> createLogger(const char* name) = 0;
};

// The answer of a token validity check.
enum JwtVerificationStatus : uint32_t
{
    JWT_VALID = 0,
    JWT_NOT_VALID = 1,
    JWT_QUERY_SENT = 2,
    JWT_QUERY_NOT_SENT = 3,
};

class AuthenticationHandlerInterface
{
public:
    virtual ~AuthenticationHandlerInterface() = default;
    virtual void addHollowgateCertificate(const H2LProtocol::PeerId& peer, Ssl::X509Wrapper certificate) = 0;
    virtual std::string getPeerFingerprint(const H2LProtocol::PeerId& peer) = 0;
    // On success writes the token's subject into username when it is not null.
    virtual bool verifyIdentity(std::string* username, Jwt::Jwt& jwt) = 0;
    virtual JwtVerificationStatus checkJwtValidity(const ZqGuid& jwtId, const ZqGuid& issuer,
                                                   const ZqGuid& requestGuid, uint32_t requestId,
                                                   const std::string& username) = 0;
    virtual void updateJwtValidity(const ZqGuid& jwtId, bool valid) = 0;
};

// Extra (name, value) headers of an answer.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

class FastCgiInterface
{
public:
    virtual ~FastCgiInterface() = default;
    virtual bool startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId) = 0;
    virtual void stop() = 0;
    virtual void setDebugInfo(uint32_t requestId, const std::string& text) = 0;
    // Answers the parked request 500 "Internal server error".
    virtual bool sendServerFailure(uint32_t requestId) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ApiResponse> reply,
                              const ResponseHeaders& headers) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::AuthResponse> reply,
                              const ResponseHeaders& headers) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinSuccessResponse> reply,
                              const ResponseHeaders& headers) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinFailResponse> reply,
                              const ResponseHeaders& headers) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupSuccess> reply,
                              const ResponseHeaders& headers) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupFailure> reply,
                              const ResponseHeaders& headers) = 0;
    virtual bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JwtInvalidationResponse> reply,
                              const ResponseHeaders& headers) = 0;
    virtual void reprocessRequest(uint32_t requestId) = 0;
    // Answers a parked request with a plain-text status and message.
    virtual bool sendPlainResponse(uint32_t requestId, uint16_t code, const char* text) = 0;
};

class WebSocketInterface
{
public:
    virtual ~WebSocketInterface() = default;
    virtual bool startServer(AsyncServicePtr service, uint16_t port) = 0;
    virtual void stop() = 0;
    virtual std::string getDebug() = 0;
    virtual uint32_t getWebsocketCount() const = 0;
    virtual uint32_t getWebsocketPeak() const = 0;
    virtual uint64_t getWebsocketTotal() const = 0;
    // WebSockets accepted and not yet logged in.
    virtual uint32_t getWebsocketPending() const { return 0; }
    // True when the participant's browser WebSocket took the data.
    virtual bool forwardData(const ZqGuid& participant, std::string&& data) = 0;
    virtual void websocketUnroutable(const ZqGuid& participant) = 0;
    virtual void websocketActivationState(const ZqGuid& participant, bool activated) = 0;
    virtual void hollowgateDisconnected(const H2LProtocol::PeerId& peer) = 0;
};

namespace HollowgateConnection {
// Paths of the H2L server's private key, certificate and trust bundle.
struct SslConfig
{
    std::string keyFile;
    std::string certificateFile;
    std::string trustBundle;
};
} // namespace HollowgateConnection

class HollowgateConnectionInterface
{
public:
    virtual ~HollowgateConnectionInterface() = default;
    virtual bool startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId,
                             const HollowgateConnection::SslConfig& sslConfig) = 0;
    virtual void stop() = 0;
    virtual void resetState() = 0;
    virtual std::string getDebug() = 0;
    virtual std::string getDebug(const std::string& name) = 0;
    virtual bool anyHollowgates() const = 0;
    virtual bool isHollowgateConnected(const H2LProtocol::PeerId& peer) const = 0;
    // At most one query per token id is outstanding; later callers wait for its answer.
    virtual bool sendJwtValidationQueryRequest(std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> request,
                                               const H2LProtocol::PeerId& peer) = 0;
    virtual bool hasSeenService(const std::string& service) const = 0;
    virtual bool forwardApiRequest(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request,
                                   const std::string& service, std::string* unused) = 0;
    virtual bool sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest> request, std::string* unused) = 0;
    virtual bool sendConferenceLookupRequest(std::unique_ptr<H2LProtocol::L2H::ConferenceLookupRequest> request,
                                             std::string* unused) = 0;
    virtual bool forwardJoinRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::JoinRequest> request,
                                    std::string* unused) = 0;
    virtual bool sendJwtInvalidationRequest(std::unique_ptr<H2LProtocol::L2H::JwtInvalidationRequest> request,
                                            const H2LProtocol::PeerId& peer) = 0;
    virtual bool websocketOpened(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid,
                                 const ZqGuid& participantGuid, int requestId, bool tracing) = 0;
    virtual bool websocketDataReceived(const H2LProtocol::PeerId& peer, const ZqGuid& participantGuid,
                                       std::string&& data, bool tracing) = 0;
    virtual void websocketClosed(const H2LProtocol::PeerId& peer, const ZqGuid& participantGuid, bool tracing) = 0;
    virtual bool subscribeToPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid) = 0;
    virtual bool unsubscribeFromPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid) = 0;
    virtual bool requestFile(const H2LProtocol::PeerId& peer, const std::string& fileName) = 0;
};

// What a browser connection offers the publish-subscribe relay.
class PubsubRelayInterface
{
public:
    virtual ~PubsubRelayInterface() = default;
    virtual void sendPubsubData(const std::string& path, const char* method, const std::string& data) = 0;
};

class PubsubInterface
{
public:
    virtual ~PubsubInterface() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual std::string getDebug() = 0;
    // The first registration of a call subscribes to it; the last deregistration unsubscribes.
    virtual void registerForCall(std::shared_ptr<PubsubRelayInterface> relay, const H2LProtocol::PeerId& hollowgate,
                                 const ZqGuid& callGuid) = 0;
    // Replays the call's cached items to this relay.
    virtual void requestRefresh(std::shared_ptr<PubsubRelayInterface> relay, const H2LProtocol::PeerId& hollowgate,
                                const ZqGuid& callGuid) = 0;
    virtual void deregisterFromCall(std::shared_ptr<PubsubRelayInterface> relay,
                                    const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid) = 0;
    virtual void pubsubConfigureReceived(const ZqGuid& peer, const ZqGuid& callGuid, const std::string& path,
                                         bool cacheMessages) = 0;
    virtual void pubsubItemReceived(const ZqGuid& peer, const ZqGuid& callGuid, const std::string& path,
                                    const std::string& itemId, std::string&& itemInfo) = 0;
    virtual void pubsubItemDeleted(const ZqGuid& peer, const ZqGuid& callGuid, const std::string& path,
                                   const std::string& itemId) = 0;
    virtual void hollowgateDisconnected(const ZqGuid& peer) = 0;
};

class ConfigurationInterface
{
public:
    virtual ~ConfigurationInterface() = default;
    virtual void stop() = 0;
    // True when all three parts were taken in.
    virtual bool setConfiguration(std::string publicPart, std::string protectedPart, std::string privatePart,
                                  const H2LProtocol::PeerId& sender) = 0;
    virtual bool isSet() const = 0;
    virtual const std::string& getPublicConfiguration() const = 0;
    virtual const std::string& getProtectedConfiguration() const = 0;
    virtual bool getConfigValue(const char* key, bool defaultValue) const = 0;
    virtual nlohmann::json getIvrNumbers() const = 0;
    virtual void refreshSSOEnabled() = 0;
};

class FileStoreInterface
{
public:
    virtual ~FileStoreInterface() = default;
    virtual void stop() = 0;
    // A customisation file that a conference server's configuration lists.
    virtual void fileNotified(const std::string& fileName, const std::string& sha256, uint64_t fileSize,
                              const H2LProtocol::PeerId& sender) = 0;
    // The download buffer of an expected file and its length (the announced size).
    struct FileUploadBuffer
    {
        uint8_t* data = nullptr;
        uint64_t length = 0;
    };
    virtual std::optional<FileUploadBuffer> getFileUpload(const std::string& fileName,
                                                          const H2LProtocol::PeerId& sender) = 0;
    virtual void fileUploadComplete(const std::string& fileName, const H2LProtocol::PeerId& sender) = 0;
    virtual bool saveFile(const std::string& name, const std::vector<uint8_t>& bytes) = 0;
};

class SamlManagerInterface
{
public:
    virtual ~SamlManagerInterface() = default;
    virtual void stop() = 0;
    virtual void configure(const std::string& directory) = 0;
    virtual bool isSSOEnabled() const = 0;
    virtual bool isSSOConfiguredSuccessfully() const = 0;
    virtual std::string getDebug() = 0;
    // The two sign-on steps; reached only while isSSOEnabled() is true, so a
    // manager without identity providers refuses them.
    virtual void generateSAMLToken(const SSORequest& /*request*/, SSOResponse& response)
    {
        response.setResponse(403, "Feature not enabled");
    }
    virtual void handleSSOResponse(const SSORequest& /*request*/, SSOResponse& response)
    {
        response.setResponse(403, "Feature not enabled");
    }
};

// Owning pointers in creation order; destroyed in reverse member order.
struct BackendModules
{
    std::unique_ptr<LoggingInterface> logging;
    std::unique_ptr<AuthenticationHandlerInterface> authenticationHandler;
    std::unique_ptr<FastCgiInterface> fastCgi;
    std::unique_ptr<WebSocketInterface> websocket;
    std::unique_ptr<HollowgateConnectionInterface> hollowgateConnection;
    std::unique_ptr<PubsubInterface> pubsub;
    std::unique_ptr<ConfigurationInterface> configuration;
    std::unique_ptr<FileStoreInterface> fileStore;
    std::unique_ptr<SamlManagerInterface> samlManager;

    BackendModules() = default;
    BackendModules(const BackendModules&) = delete;
    BackendModules& operator=(const BackendModules&) = delete;
    ~BackendModules();
};

extern BackendModules modules;
// The "GENERAL" logger of the back end.
extern std::shared_ptr<::LoggingInterface> logger;

} // namespace Client::Backend
