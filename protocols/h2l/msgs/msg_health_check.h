// Root types 2 and 3: liveness, round trip and clock offset of a peer. The
// request and the response share fields, encoding and JSON form.
#pragma once

#include <memory>

#include "protocols/h2l/msgs/msg_tlv.h"

namespace H2LProtocol::Messages
{
class HealthCheckBase : public TLV
{
public:
    // The requester's monotonic milliseconds, carried back unchanged.
    void setRequestTimestamp(uint64_t timestamp) { m_requestTimestamp = timestamp; }
    uint64_t getRequestTimestamp() const { return m_requestTimestamp; }
    // The sender's wall clock in seconds; only the low 32 bits travel.
    void setLocalWallClock(int64_t seconds) { m_localWallClock = seconds; }
    int64_t getLocalWallClock() const { return m_localWallClock; }

    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

private:
    uint64_t m_requestTimestamp = 0;
    int64_t m_localWallClock = 0;
};

class HealthCheckResponse : public HealthCheckBase
{
public:
    RootTlv getRootType() const override { return RootTlv::HealthCheckResponse; }
};

class HealthCheckRequest : public HealthCheckBase
{
public:
    RootTlv getRootType() const override { return RootTlv::HealthCheckRequest; }
    // The request's timestamp and a wall clock of 0 for the responder to set.
    std::unique_ptr<HealthCheckResponse> createResponseMessage() const;
};
} // namespace H2LProtocol::Messages
