#pragma once
// One peer transport reached through a TURN allocation: the channel number used in
// ChannelData frames to and from that peer, and the state of the request that installs
// it (ChannelBind, or on an MS edge server an empty Send request). Used only under the
// agent lock.

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"

#include <cstdint>

namespace Ice {

class Allocation;
class Transaction;

constexpr uint16_t CHANNEL_FIRST = 0x4000;
constexpr uint16_t CHANNEL_LAST = 0x4FFF;
constexpr uint64_t CHANNEL_REFRESH_MS = 100000;

class Channel
{
public:
    // Installs the channel; false when no request could be created.
    bool bind();
    void setTransaction(const Transaction* transaction);
    bool isMsEdgeServer() const;
    bool usable() const { return m_usable_time != 0; }
    void destroy();

    uint16_t m_number = 0;
    IpAddress m_peer{};
    uint16_t m_peer_port = 0;
    uint64_t m_last_success = 0;
    uint64_t m_last_request = 0;
    uint64_t m_created = 0;
    uint64_t m_usable_time = 0;
    Allocation* m_allocation = nullptr;
    LinkedListLink<Channel> m_link{this};
    bool m_pending = false;
    uint8_t m_pending_id[16] = {};

private:
    friend class Allocation;
    Channel() = default;
    ~Channel() = default;
};

} // namespace Ice
