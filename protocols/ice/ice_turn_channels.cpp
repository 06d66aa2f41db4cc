// TURN channels: numbering, ChannelBind (or the MS-TURN Send request that opens a path),
// the 100-second re-bind pass, and the answers to both kinds of request.
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_allocation.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"
#include "protocols/ice/ice_transaction.h"

#include <cstring>
#include <new>

namespace Ice {

bool Channel::isMsEdgeServer() const
{
    return m_allocation->isMsEdgeServer();
}

// Records the transaction's id and marks the channel pending, because findChannelByTransaction
// matches answers only against pending channels. A later call replaces the id, so an answer to the
// earlier request no longer finds this channel.
void Channel::setTransaction(const Transaction* transaction)
{
    transaction->getId(&m_pending_id);
    m_pending = true;
}

// Unlinks the channel from its allocation's list before the destructor runs and the memory goes
// back to the allocator. This pairs with the placement new in createChannel, and it keeps later
// walks of m_channels from reaching freed memory.
void Channel::destroy()
{
    m_link.remove();
    this->~Channel();
    ice_allocator->releaseDynamic(this);
}

// The MS edge path sends an empty Send request. Plain TCP sends nothing, returns true at once and
// leaves m_created and m_last_request untouched. Every other case sends a ChannelBind. The result
// is false only when no transaction could be built, and findOrBindChannel then destroys the
// channel.
bool Channel::bind()
{
    ComponentImplementation* component = m_allocation->m_component;
    const bool ms = isMsEdgeServer();
    Transaction* transaction = nullptr;
    if (ms) {
        transaction = component->createSendRequest(this, nullptr, 0);
        // The Send request opens the path at once, whatever its answer.
        m_usable_time = zq_timer_now();
    } else if (m_allocation->isTcpTransport()) {
        m_usable_time = zq_timer_now();
        return true;
    } else {
        transaction = component->createChannelBind(this);
    }
    if (transaction == nullptr) {
        component->traceMessage("failed to create channel bind transaction (msEdge:%u)", ms);
        return false;
    }
    // m_last_request feeds the earliest time in refreshChannelPermissions, so the next re-bind is
    // due CHANNEL_REFRESH_MS after this moment.
    m_created = zq_timer_now();
    m_last_request = m_created;
    setTransaction(transaction);
    component->traceMessage("created channel %X to receive from %I:%u", m_number, &m_peer, m_peer_port);
    transaction->sendData(false);
    return true;
}

// Numbers count up from 0x4000; past 0x4FFF the lowest number no live channel holds is
// taken, so the receive side (0x4000-0x4FFF) always recognises them.
Channel* Allocation::createChannel(const IpAddress* peer, uint16_t port)
{
    // m_next_channel stops growing once it passes CHANNEL_LAST, so every later creation scans. For
    // example, if 0x4000 was destroyed and 0x4001 is still live, the scan returns 0x4000. Zero
    // works as the not-found marker because candidates start at CHANNEL_FIRST.
    uint16_t number = m_next_channel;
    if (number > CHANNEL_LAST) {
        number = 0;
        // The candidate is 32-bit, so the <= bound ends the loop without wrapping.
        for (uint32_t candidate = CHANNEL_FIRST; candidate <= CHANNEL_LAST && number == 0; candidate++)
            if (findChannelByNumber(uint16_t(candidate)) == nullptr)
                number = uint16_t(candidate);
        if (number == 0) {
            m_component->traceMessage("no free channel number for %I:%u", peer, port);
            return nullptr;
        }
    } else {
        m_next_channel++;
    }
    void* memory = ice_allocator->allocateDynamic(sizeof(Channel), "Allocation::Channel");
    if (memory == nullptr)
        return nullptr;
    // Placement new into allocator memory. Channel::destroy runs the matching destructor and
    // releases it.
    Channel* channel = new (memory) Channel();
    channel->m_number = number;
    channel->m_peer = *peer;
    channel->m_peer_port = port;
    channel->m_allocation = this;
    // Channels are appended in order, so each find below returns the earliest matching channel.
    channel->m_link.addToEnd(&m_channels);
    return channel;
}

Channel* Allocation::findChannel(const IpAddress* peer, uint16_t port) const
{
    for (Channel* channel : m_channels)
        if (channel->m_peer_port == port && ipAddressesEqual(&channel->m_peer, peer))
            return channel;
    return nullptr;
}

Channel* Allocation::findChannelByNumber(uint16_t number) const
{
    for (Channel* channel : m_channels)
        if (channel->m_number == number)
            return channel;
    return nullptr;
}

// Only pending channels match. Once an answer clears m_pending, a repeated answer to the same
// transaction finds nothing and is ignored.
Channel* Allocation::findChannelByTransaction(const Transaction* transaction) const
{
    for (Channel* channel : m_channels)
        if (channel->m_pending && transaction->matchesId(channel->m_pending_id))
            return channel;
    return nullptr;
}

// An existing channel is returned whether or not its bind has succeeded yet. A new channel whose
// bind fails is destroyed, so it never stays in the list unbound.
Channel* Allocation::findOrBindChannel(const IpAddress* peer, uint16_t port)
{
    Channel* channel = findChannel(peer, port);
    if (channel != nullptr)
        return channel;
    channel = createChannel(peer, port);
    if (channel == nullptr)
        return nullptr;
    if (!channel->bind()) {
        channel->destroy();
        return nullptr;
    }
    return channel;
}

void Allocation::destroyChannels()
{
    // Always takes the head, because destroy unlinks it; a range loop would step through an
    // element that was just removed.
    while (Channel* channel = m_channels.getStart())
        channel->destroy();
}

void Allocation::refreshChannelPermissions()
{
    // Plain TCP channels sent no bind in the first place, so there is nothing to renew.
    if (isTcpTransport() && !isMsEdgeServer())
        return;
    // Takes the smallest non-zero m_last_success or m_last_request over all channels, with zero
    // meaning "never". If no channel has either time, no timer is set.
    uint64_t earliest = 0;
    for (Channel* channel : m_channels)
        for (uint64_t t : {channel->m_last_success, channel->m_last_request})
            if (t != 0 && (earliest == 0 || t < earliest))
                earliest = t;
    if (earliest == 0)
        return;
    const uint64_t now = zq_timer_now();
    uint64_t next = earliest + CHANNEL_REFRESH_MS;
    // A channel is re-bound only when both its times are at least one interval old. With
    // CHANNEL_REFRESH_MS at 100000, a success at 10000 and a request at 10000 make the channel due
    // at now = 110000. Re-binding always uses ChannelBind, even on an MS edge server.
    if (next <= now) {
        bool all = true;
        for (Channel* channel : m_channels) {
            if (channel->m_last_success + CHANNEL_REFRESH_MS > now || channel->m_last_request + CHANNEL_REFRESH_MS > now)
                continue;
            Transaction* transaction = m_component->createChannelBind(channel);
            if (transaction == nullptr) {
                all = false;
                continue;
            }
            channel->setTransaction(transaction);
            channel->m_last_request = now;
            channel->m_created = now;
            transaction->sendData(false);
        }
        // If any due channel got no transaction, next stays at earliest + interval, a time already
        // reached.
        if (all)
            next = now + CHANNEL_REFRESH_MS;
    }
    m_permission_timer->set(next, permissionTimerFn, this);
}

void Allocation::handleChannelBindResponse(const Stun::Message* response, const Transaction* transaction)
{
    Channel* channel = findChannelByTransaction(transaction);
    if (channel == nullptr) {
        m_component->traceMessage("channel bind response for unknown channel - ignoring...");
        return;
    }
    // Cleared before the class is checked, so a failed answer also stops matching this
    // transaction.
    channel->m_pending = false;
    if (response->getClass() == Stun::ClassError) {
        uint16_t code = 0;
        char reason[256] = {};
        if (!response->findAttributeError(&code, reason, sizeof(reason))) {
            if (ice_logger != nullptr)
                ice_logger->messageInfo("no error code attribute (%s)", "handleChannelBindResponse");
            return;
        }
        // 400 is dropped without a retry.
        if (code == 400)
            return;
        // 438 resends only if storeText accepts the response. The new request is built from the
        // allocation's realm and nonce as they are now.
        if (code == 438) {
            if (!storeText(response, false, " for channel bind"))
                return;
            Transaction* again = m_component->createChannelBind(channel);
            if (again == nullptr) {
                if (ice_logger != nullptr)
                    ice_logger->messageInfo("unable to create replacement channel bind transaction");
                return;
            }
            channel->setTransaction(again);
            channel->m_last_request = zq_timer_now();
            channel->m_created = channel->m_last_request;
            again->sendData(false);
            return;
        }
        if (ice_logger != nullptr)
            ice_logger->messageInfo("unhandled error code %d (%s)", int(code), "handleChannelBindResponse");
        return;
    }
    m_component->debugMessage("Channel Bind succeeded for remote transport %I:%u", &channel->m_peer,
                              channel->m_peer_port);
    // m_last_success is zero only before the first success, so the owner is told once per channel.
    const bool first = channel->m_last_success == 0;
    channel->m_usable_time = zq_timer_now();
    channel->m_last_success = channel->m_usable_time;
    if (first && m_component->m_owner != nullptr)
        m_component->m_owner->remoteAddressBindSuccess();
    refreshChannelPermissions();
}

// Unlike a ChannelBind answer, errors here are only logged, with no retry, and success does not
// notify the owner.
void Allocation::handleCreatePermissionResponse(const Stun::Message* response, const Transaction* transaction)
{
    Channel* channel = findChannelByTransaction(transaction);
    if (channel == nullptr) {
        m_component->traceMessage("create permission response for unknown channel - ignoring...");
        return;
    }
    channel->m_pending = false;
    if (response->getClass() == Stun::ClassError) {
        uint16_t code = 0;
        char reason[256] = {};
        if (ice_logger != nullptr) {
            if (response->findAttributeError(&code, reason, sizeof(reason)))
                ice_logger->messageInfo("unhandled STUN error code %d (%s) - ignoring...", int(code),
                                        "handleCreatePermissionResponse");
            else
                ice_logger->messageInfo("no error code attribute in STUN error response (%s)",
                                        "handleCreatePermissionResponse");
        }
        return;
    }
    m_component->debugMessage("create permission succeeded for remote transport %I:%u", &channel->m_peer,
                              channel->m_peer_port);
    channel->m_usable_time = zq_timer_now();
    channel->m_last_success = channel->m_usable_time;
    refreshChannelPermissions();
}

} // namespace Ice
