/*
 * Encodes, decodes and renders as JSON the two fields that health check requests and responses
 * share, and builds a response from a request. Both fields are always written, each under its own
 * tag. Decoding fills whichever of the two tags arrive and ignores any others.
 */
#include "protocols/h2l/msgs/msg_health_check.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_TIMESTAMP = 1;
constexpr Type TAG_LOCAL_WALL_CLOCK = 2;
} // namespace

Length HealthCheckBase::getSerialisedSize() const
{
    // The size is fixed at one 64-bit and one 32-bit field, whatever their values.
    return checkedLength(SERIALISED_SIZE_UINT64 + SERIALISED_SIZE_UINT32);
}

void HealthCheckBase::serialiseValue(ByteVector& out) const
{
    serialise_uint64_t(out, TAG_REQUEST_TIMESTAMP, m_requestTimestamp);
    // The cast keeps only the low 32 bits: a wall clock of 4294967301 (2^32 + 5) goes out as 5.
    serialise_uint32_t(out, TAG_LOCAL_WALL_CLOCK, static_cast<uint32_t>(m_localWallClock));
}

JsonObject HealthCheckBase::toJson() const
{
    JsonObject out = JsonObject::object();
    out["localWallClock"] = decimalJson(m_localWallClock);
    out["requestTimestamp"] = decimalJson(m_requestTimestamp);
    return out;
}

void HealthCheckBase::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_TIMESTAMP:
        m_requestTimestamp = deserialise_uint64_t(value, length);
        break;
    case TAG_LOCAL_WALL_CLOCK:
        // No sign extension: the 32 bits read as they are.
        m_localWallClock = deserialise_uint32_t(value, length);
        break;
    default:
        break;
    }
}

std::unique_ptr<HealthCheckResponse> HealthCheckRequest::createResponseMessage() const
{
    auto response = std::make_unique<HealthCheckResponse>();
    response->setRequestTimestamp(getRequestTimestamp());
    // The responder fills the wall clock in later. The timestamp is copied so the requester gets
    // its own value back.
    response->setLocalWallClock(0);
    return response;
}
} // namespace H2LProtocol::Messages
