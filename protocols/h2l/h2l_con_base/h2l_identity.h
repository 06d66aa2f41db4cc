// The 16-byte identities of one H2L connection and of one conference server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text_utils/zq_guid.h"

namespace H2LProtocol
{
// boost::hash_range over the 16 bytes, seed 0.
inline size_t hashGuidBytes(const ZqGuid& guid)
{
    size_t seed = 0;
    for (uint8_t byte : guid.bytes)
    {
        seed ^= static_cast<size_t>(byte) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
    return seed;
}

// Names one connection; random at creation.
struct ConnectionId : ZqGuid
{
    ConnectionId() { zq_guid_clear(this); }
    explicit ConnectionId(const ZqGuid& guid) : ZqGuid(guid) {}
    bool operator==(const ConnectionId& other) const { return zq_guids_equal(this, &other); }
};

// Names one conference server; the null value means "none yet" on a
// connection and "any peer" when sending.
struct PeerId : ZqGuid
{
    PeerId() { zq_guid_clear(this); }
    explicit PeerId(const ZqGuid& guid) : ZqGuid(guid) {}
    bool operator==(const PeerId& other) const { return zq_guids_equal(this, &other); }
    bool isNull() const { return zq_guid_null(this); }
};

struct ConnectionIdHash
{
    size_t operator()(const ConnectionId& id) const { return hashGuidBytes(id); }
};

struct PeerIdHash
{
    size_t operator()(const PeerId& id) const { return hashGuidBytes(id); }
};
} // namespace H2LProtocol
