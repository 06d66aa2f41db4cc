/*
 * Keeps, per (conference server, call) pair that browser relays register for, the pubsub nodes the
 * server configured, and sends every item PUT or DELETE to all of that call's relays. PubsubImpl
 * looks a call up by CallKey and hands the work to CallPubsubs. CallPubsubs walks its relay set
 * and passes the item on to the PubsubNode of its path. A caching node keeps the latest text per
 * item id and replays it to one relay on registration or refresh. The first registration for a
 * call sends a subscribe, the last deregistration sends an unsubscribe, and a server disconnection
 * drops that server's calls without sending anything.
 */
#include "clients/backend/pubsub/pubsub_impl.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/logging/logging_interface.h"

namespace Client::Backend {

namespace Pubsub {

namespace {

// Shared by every PubsubImpl in the process; it is null before start, after stop, or when no
// logging module is installed, and warn then drops the message.
std::shared_ptr<::LoggingInterface> s_logger;

template <class... Args>
void warn(const char* format, Args... args)
{
    if (s_logger)
        s_logger->messageLog(LOG_LEVEL_WARNING, format, args...);
}

// The relay path of an item, e.g. node "roster" and item "p1" give "roster/p1".
std::string itemPath(const std::string& path, const std::string& itemId)
{
    return path + "/" + itemId;
}

} // namespace

void PubsubNode::pubsubItemReceived(const std::string& itemId, std::string&& text)
{
    // A later item under the same id replaces the stored text, so only the latest is replayed; a
    // non-caching node stores nothing.
    if (m_cacheMessages)
        m_items[itemId] = std::move(text);
}

void PubsubNode::pubsubItemDeleted(const std::string& itemId)
{
    // Erasing an id that was never stored, or on a non-caching node, changes nothing.
    m_items.erase(itemId);
}

void PubsubNode::refreshConnection(PubsubRelayInterface* relay) const
{
    // Each cached item goes out as a PUT to this one relay, in the unordered map's order, which is
    // unspecified.
    for (const auto& [itemId, text] : m_items)
        relay->sendPubsubData(itemPath(m_path, itemId), "PUT", text);
}

void CallPubsubs::registerConnection(const RelayPtr& relay)
{
    m_connections.insert(relay);
}

bool CallPubsubs::deregisterConnection(const RelayPtr& relay)
{
    // erase returns 0 for a relay that is not in the set, and the caller logs that case.
    return m_connections.erase(relay) > 0;
}

void CallPubsubs::refreshConnection(const RelayPtr& relay) const
{
    for (const auto& [path, node] : m_nodes)
        node.refreshConnection(relay.get());
}

void CallPubsubs::sendPubsubData(const std::string& path, const char* method, const std::string& data) const
{
    // A connection may close its WebSocket (and so deregister) while it is
    // written to: walk a copy, holding each one for its own call.
    const std::vector<RelayPtr> connections(m_connections.begin(), m_connections.end());
    for (const RelayPtr& relay : connections)
        relay->sendPubsubData(path, method, data);
}

void CallPubsubs::pubsubConfigureReceived(const std::string& path, bool cacheMessages)
{
    // A node keeps its first configuration.
    m_nodes.try_emplace(path, path, cacheMessages);
}

bool CallPubsubs::pubsubItemReceived(const std::string& path, const std::string& itemId, std::string&& text)
{
    auto node = m_nodes.find(path);
    if (node == m_nodes.end())
        return false;
    // The fan-out comes before the move into the node: text is intact here, and after the move it
    // would be left in an unspecified state.
    sendPubsubData(itemPath(path, itemId), "PUT", text);
    node->second.pubsubItemReceived(itemId, std::move(text));
    return true;
}

bool CallPubsubs::pubsubItemDeleted(const std::string& path, const std::string& itemId)
{
    auto node = m_nodes.find(path);
    if (node == m_nodes.end())
        return false;
    // Every relay gets the removal with empty data, even when the item was never stored or the
    // node does not cache.
    sendPubsubData(itemPath(path, itemId), "DELETE", std::string());
    node->second.pubsubItemDeleted(itemId);
    return true;
}

size_t CallKeyHash::operator()(const CallKey& key) const
{
    size_t seed = H2LProtocol::hashGuidBytes(key.hollowgate);
    // Mixes the call guid's hash into the server guid's hash in the hash_combine manner, so both
    // guids decide the bucket.
    seed ^= H2LProtocol::hashGuidBytes(key.call) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed;
}

void PubsubImpl::start()
{
    if (modules.logging)
        s_logger = modules.logging->createLogger("Pubsub");
}

void PubsubImpl::stop()
{
    s_logger.reset();
}

CallPubsubs* PubsubImpl::find(const ZqGuid& hollowgate, const ZqGuid& callGuid)
{
    auto call = m_calls.find(CallKey{hollowgate, callGuid});
    return call == m_calls.end() ? nullptr : &call->second;
}

void PubsubImpl::registerForCall(RelayPtr relay, const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid)
{
    // try_emplace creates an empty CallPubsubs only for a new key, so one subscribe goes out per
    // call however many relays register; with no connection module none goes out, but the relay is
    // still registered.
    const bool created = m_calls.try_emplace(CallKey{hollowgate, callGuid}).second;
    if (created && modules.hollowgateConnection)
        modules.hollowgateConnection->subscribeToPubsubs(hollowgate, callGuid);
    // The subscription send may have ended in a disconnection that dropped the entry.
    CallPubsubs* call = find(hollowgate, callGuid);
    if (!call)
        return;
    // Registering a relay that is already present leaves the set unchanged, but it still gets the
    // full replay.
    call->registerConnection(relay);
    call->refreshConnection(relay);
}

void PubsubImpl::requestRefresh(RelayPtr relay, const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid)
{
    if (CallPubsubs* call = find(hollowgate, callGuid))
        call->refreshConnection(relay);
}

void PubsubImpl::deregisterFromCall(RelayPtr relay, const H2LProtocol::PeerId& hollowgate, const ZqGuid& callGuid)
{
    CallPubsubs* call = find(hollowgate, callGuid);
    if (!call) {
        warn("Failed to find callPubsub to deregister, call: %s", zq_guid_to_std_string(&callGuid).c_str());
        return;
    }
    // An unknown relay is logged, and the call then survives only if other relays remain.
    if (!call->deregisterConnection(relay))
        warn("Failed to find connection to deregister");
    if (call->hasConnections())
        return;
    // The unsubscribe is sent only after the last relay has left, and before the entry is erased.
    if (modules.hollowgateConnection)
        modules.hollowgateConnection->unsubscribeFromPubsubs(hollowgate, callGuid);
    m_calls.erase(CallKey{hollowgate, callGuid});
}

void PubsubImpl::pubsubConfigureReceived(const ZqGuid& hollowgate, const ZqGuid& callGuid, const std::string& path,
                                         bool cacheMessages)
{
    CallPubsubs* call = find(hollowgate, callGuid);
    if (!call) {
        warn("Failed to find CallPubsubs for pubsubConfigureReceived, call: %s",
             zq_guid_to_std_string(&callGuid).c_str());
        return;
    }
    call->pubsubConfigureReceived(path, cacheMessages);
}

void PubsubImpl::pubsubItemReceived(const ZqGuid& hollowgate, const ZqGuid& callGuid, const std::string& path,
                                    const std::string& itemId, std::string&& itemInfo)
{
    CallPubsubs* call = find(hollowgate, callGuid);
    if (!call) {
        warn("Failed to find CallPubsubs for pubsubItemReceived, call: %G", &callGuid);
        return;
    }
    if (!call->pubsubItemReceived(path, itemId, std::move(itemInfo)))
        warn("Failed to find pubsub node %s for pubsubItemReceived in call", path.c_str());
}

void PubsubImpl::pubsubItemDeleted(const ZqGuid& hollowgate, const ZqGuid& callGuid, const std::string& path,
                                   const std::string& itemId)
{
    CallPubsubs* call = find(hollowgate, callGuid);
    if (!call) {
        warn("Failed to find CallPubsubs for pubsubItemDeleted, call: %s", zq_guid_to_std_string(&callGuid).c_str());
        return;
    }
    if (!call->pubsubItemDeleted(path, itemId))
        warn("Failed to find pubsub node %s for pubsubItemDeleted in call", path.c_str());
}

void PubsubImpl::hollowgateDisconnected(const ZqGuid& hollowgate)
{
    // Drops every call of that server without sending an unsubscribe; relays that deregister later
    // find nothing and are logged.
    const size_t erased = std::erase_if(
        m_calls, [&](const auto& entry) { return zq_guids_equal(&entry.first.hollowgate, &hollowgate); });
    // A log line is written only when something was erased, so a repeated disconnection writes
    // nothing.
    if (erased > 0)
        warn("Destroyed local pubsub information for hollowgate %G", &hollowgate);
}

std::string PubsubImpl::getDebug()
{
    nlohmann::json pubsubs = nlohmann::json::object();
    for (const auto& [key, call] : m_calls) {
        // operator[] creates each server's entry on first use, grouping its calls, e.g. two calls
        // of one server give one key with a two-element array.
        nlohmann::json& calls = pubsubs[zq_guid_to_std_string(&key.hollowgate)];
        calls.push_back({{"callId", zq_guid_to_std_string(&key.call)}, {"connections", call.connectionCount()}});
    }
    // Printed with a four-space indent; with no calls the result is {"pubsubs": {}} over three
    // lines.
    return nlohmann::json{{"pubsubs", pubsubs}}.dump(4);
}

} // namespace Pubsub

std::unique_ptr<PubsubInterface> createPubsub()
{
    return std::make_unique<Pubsub::PubsubImpl>();
}

} // namespace Client::Backend
