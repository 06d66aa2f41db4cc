// The conference-server connection: the H2L server on which conference
// servers connect over mutual TLS, the choice of server for each request and
// the tables of requests waiting for a conference server's reply.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_service.h"

namespace Client::Backend {

namespace HollowgateConnection {

class HollowgateConnectionImpl;

// Events of the H2L service, handled on receipt on the loop thread.
class H2LHandler : public H2LProtocol::Lanthorne::Events::Handler
{
public:
    explicit H2LHandler(HollowgateConnectionImpl* connection) : m_connection(connection) {}

    void operator()(H2LProtocol::Lanthorne::Events::ClientDisconnected event) override;
    void operator()(H2LProtocol::Lanthorne::Events::ApiResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::AuthResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::CertificateReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::ConfigurationReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::ServiceRegistrationReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::ConferenceLookupSuccessReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::ConferenceLookupFailureReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::JoinFailResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::JoinRedirectResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::JoinSuccessResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::JwtValidationQueryResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::JwtInvalidationResponseReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::InvalidatedJwtsNotificationReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::FileUploadReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::WebSocketDataMessageReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::WebSocketUnroutableMessageReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::WebSocketActivationStatusMessageReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::PubsubConfigureReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::PubsubItemReceived event) override;
    void operator()(H2LProtocol::Lanthorne::Events::PubsubItemRemovedReceived event) override;

private:
    void handleApiResponse(H2LProtocol::Lanthorne::Events::ApiResponseReceived& event);
    void handleAuthResponse(H2LProtocol::Lanthorne::Events::AuthResponseReceived& event);
    void handleJoinSuccess(H2LProtocol::Lanthorne::Events::JoinSuccessResponseReceived& event);
    void handleJoinRedirect(H2LProtocol::Lanthorne::Events::JoinRedirectResponseReceived& event);
    void handleJwtValidation(H2LProtocol::Lanthorne::Events::JwtValidationQueryResponseReceived& event);
    // Any failure inside one event answers its browser request 500 and goes no further.
    template <class Fn>
    void guarded(uint32_t requestId, Fn&& fn);

    HollowgateConnectionImpl* m_connection;
};

// The TLS settings of the H2L server: TLS 1.2 only, a client certificate that
// must verify against the trust bundle.
async_network::SSLContext makeServerSslContext(const SslConfig& sslConfig);

struct PeerIdLess
{
    bool operator()(const H2LProtocol::PeerId& a, const H2LProtocol::PeerId& b) const;
};

struct ActivePeer
{
    bool authentication = false;
    bool conferencing = false;
    std::set<std::string> services;
};

class HollowgateConnectionImpl : public HollowgateConnectionInterface
{
public:
    // A kept join may be redirected this often; the next redirect is refused.
    static constexpr uint32_t MAX_JOIN_REDIRECTS = 5;

    ~HollowgateConnectionImpl() override;
    bool startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId,
                     const SslConfig& sslConfig) override;
    void stop() override;
    void resetState() override;
    std::string getDebug() override;
    std::string getDebug(const std::string& name) override;
    bool anyHollowgates() const override;
    bool isHollowgateConnected(const H2LProtocol::PeerId& peer) const override;
    bool sendJwtValidationQueryRequest(std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> request,
                                       const H2LProtocol::PeerId& peer) override;
    bool hasSeenService(const std::string& service) const override;
    bool forwardApiRequest(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request, const std::string& service,
                           std::string* unused) override;
    bool sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest> request, std::string* unused) override;
    bool sendConferenceLookupRequest(std::unique_ptr<H2LProtocol::L2H::ConferenceLookupRequest> request,
                                     std::string* unused) override;
    bool forwardJoinRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::JoinRequest> request,
                            std::string* unused) override;
    bool sendJwtInvalidationRequest(std::unique_ptr<H2LProtocol::L2H::JwtInvalidationRequest> request,
                                    const H2LProtocol::PeerId& peer) override;
    bool websocketOpened(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid, const ZqGuid& participantGuid,
                         int requestId, bool tracing) override;
    bool websocketDataReceived(const H2LProtocol::PeerId& peer, const ZqGuid& participantGuid, std::string&& data,
                               bool tracing) override;
    void websocketClosed(const H2LProtocol::PeerId& peer, const ZqGuid& participantGuid, bool tracing) override;
    bool subscribeToPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid) override;
    bool unsubscribeFromPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid) override;
    bool requestFile(const H2LProtocol::PeerId& peer, const std::string& fileName) override;

    // The path of every record that expects a reply.
    bool forwardRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::Message> message,
                        const H2LProtocol::PeerId& peer);
    bool forwardRequestToService(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request, const std::string& service);
    bool forwardRequestToNamedPeer(const char* kind, std::unique_ptr<H2LProtocol::L2H::Message> message,
                                   const std::string& peer);

    // The request ids waiting for the verdict on a token id; removes them.
    std::vector<uint32_t> takeJwtWaiters(const ZqGuid& jwtId);
    // Forgets the queries outstanding towards peer and hands back their waiters.
    std::vector<uint32_t> dropJwtQueriesOf(const H2LProtocol::PeerId& peer);

    // For tests: a service stand-in instead of the listening one.
    void useServiceForTesting(std::shared_ptr<H2LProtocol::Lanthorne::Service> service);
    std::shared_ptr<H2LHandler> handlerForTesting() const { return m_handler; }

private:
    friend class H2LHandler;

    struct GuidKey : ZqGuid
    {
        GuidKey(const ZqGuid& guid) : ZqGuid(guid) {}
        bool operator==(const GuidKey& other) const { return zq_guids_equal(this, &other); }
    };
    struct GuidKeyHash
    {
        size_t operator()(const GuidKey& key) const { return H2LProtocol::hashGuidBytes(key); }
    };
    struct JwtQuery
    {
        ZqGuid jwtId;
        H2LProtocol::PeerId peer;
    };
    struct ApiRequestAwaitingAuthorization
    {
        std::unique_ptr<H2LProtocol::L2H::ApiRequest> request;
        std::string service;
    };
    struct PendingJoin
    {
        std::unique_ptr<H2LProtocol::L2H::JoinRequest> request;
        uint32_t redirects = 0;
    };

    // Sends a record that expects no reply straight to the named peer; the
    // failure text is logged with the exception's text.
    bool sendDirect(std::unique_ptr<H2LProtocol::L2H::Message> message, const H2LProtocol::PeerId& peer,
                    const char* failure, const ZqGuid* tracing, H2LProtocol::PeerId* used = nullptr);

    // The lowest peer that offers what the predicate asks, or none.
    template <class Predicate>
    std::optional<H2LProtocol::PeerId> firstPeer(Predicate&& offers) const;

    bool m_initialised = false;
    std::shared_ptr<H2LProtocol::Lanthorne::Service> m_service;
    std::shared_ptr<H2LHandler> m_handler;
    std::shared_ptr<::LoggingInterface> m_logger;

    std::map<H2LProtocol::PeerId, ActivePeer, PeerIdLess> m_peers;
    std::set<std::string> m_seenServices;
    std::unordered_map<uint32_t, ApiRequestAwaitingAuthorization> m_awaitingAuthorization;
    std::unordered_map<uint32_t, PendingJoin> m_pendingJoins;
    std::unordered_map<uint32_t, JwtQuery> m_jwtQueries;
    std::unordered_multimap<GuidKey, uint32_t, GuidKeyHash> m_jwtWaiters;
    // The peer whose disconnection is being handled: the service still lists
    // it, but nothing may be sent to it any more.
    std::optional<H2LProtocol::PeerId> m_departing;
};

// The kind of a join record ("GUEST_JOIN", "MEMBER_JOIN", "VISITOR_JOIN") and
// a copy of it with every member, request id and tracing GUID included.
const char* joinKind(const H2LProtocol::L2H::JoinRequest& request);
std::unique_ptr<H2LProtocol::L2H::JoinRequest> copyJoin(const H2LProtocol::L2H::JoinRequest& request);

} // namespace HollowgateConnection

std::unique_ptr<HollowgateConnectionInterface> createHollowgateConnection();

} // namespace Client::Backend
