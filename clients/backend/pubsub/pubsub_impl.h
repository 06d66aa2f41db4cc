// The publish-subscribe relay: the calls subscribed on behalf of their browser
// connections, each call's nodes with the items of the caching ones, and the
// fan-out of every change to the call's connections.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend {

namespace Pubsub {

using RelayPtr = std::shared_ptr<PubsubRelayInterface>;

// One configured path of a call: its caching flag is fixed at construction, and when it caches it
// holds the latest text per item id.
class PubsubNode
{
public:
    PubsubNode(std::string path, bool cacheMessages) : m_path(std::move(path)), m_cacheMessages(cacheMessages) {}
    // Keeps the text only on a caching node.
    void pubsubItemReceived(const std::string& itemId, std::string&& text);
    void pubsubItemDeleted(const std::string& itemId);
    // Sends each stored item to the given relay, which is only borrowed for the duration of the
    // call.
    void refreshConnection(PubsubRelayInterface* relay) const;
    bool cachesMessages() const { return m_cacheMessages; }

private:
    std::string m_path;
    bool m_cacheMessages;
    // Item id to latest text; stays empty on a non-caching node.
    std::unordered_map<std::string, std::string> m_items;
};

// One call's relays and nodes: live items go to all of its relays, while a replay goes to a single
// relay.
class CallPubsubs
{
public:
    void registerConnection(const RelayPtr& relay);
    // False when the relay was not registered.
    bool deregisterConnection(const RelayPtr& relay);
    bool hasConnections() const { return !m_connections.empty(); }
    size_t connectionCount() const { return m_connections.size(); }
    // Replays the cache of every node to this relay only.
    void refreshConnection(const RelayPtr& relay) const;
    // Sends to each registered relay, walking a copy of the set.
    void sendPubsubData(const std::string& path, const char* method, const std::string& data) const;
    // Creates the node on the first configuration of a path; later configurations are ignored.
    void pubsubConfigureReceived(const std::string& path, bool cacheMessages);
    // False when the node was never configured.
    bool pubsubItemReceived(const std::string& path, const std::string& itemId, std::string&& text);
    // False when the node was never configured; the removal is then sent to nobody.
    bool pubsubItemDeleted(const std::string& path, const std::string& itemId);

private:
    // Path to node; only paths that have been configured accept items.
    std::unordered_map<std::string, PubsubNode> m_nodes;
    // Ordered by pointer value, so registering the same relay twice keeps one entry.
    std::set<RelayPtr> m_connections;
};

// A call as (conference server, call).
struct CallKey
{
    ZqGuid hollowgate;
    ZqGuid call;
    // Both guids must match; the map uses this together with CallKeyHash.
    bool operator==(const CallKey& other) const
    {
        return zq_guids_equal(&hollowgate, &other.hollowgate) && zq_guids_equal(&call, &other.call);
    }
};

struct CallKeyHash
{
    size_t operator()(const CallKey& key) const;
};

class PubsubImpl : public PubsubInterface
{
public:
    void start() override;
    void stop() override;
    std::string getDebug() override;
    void registerForCall(RelayPtr relay, const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid) override;
    void requestRefresh(RelayPtr relay, const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid) override;
    void deregisterFromCall(RelayPtr relay, const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid) override;
    void pubsubConfigureReceived(const ZqGuid& hollowgate, const ZqGuid& callGuid, const std::string& path,
                                 bool cacheMessages) override;
    void pubsubItemReceived(const ZqGuid& hollowgate, const ZqGuid& callGuid, const std::string& path,
                            const std::string& itemId, std::string&& itemInfo) override;
    void pubsubItemDeleted(const ZqGuid& hollowgate, const ZqGuid& callGuid, const std::string& path,
                           const std::string& itemId) override;
    void hollowgateDisconnected(const ZqGuid& hollowgate) override;

private:
    // Returns a pointer into m_calls that stays valid until that entry is erased, so callers must
    // look the call up again after anything that may erase entries.
    CallPubsubs* find(const ZqGuid& hollowgate, const ZqGuid& callGuid);

    // One entry per registered (server, call); registerForCall creates it, and the last
    // deregistration or a server disconnection erases it.
    std::unordered_map<CallKey, CallPubsubs, CallKeyHash> m_calls;
};

} // namespace Pubsub

// Returns a new PubsubImpl behind the interface.
std::unique_ptr<PubsubInterface> createPubsub();

} // namespace Client::Backend
