// Root type 34: invalidate every token of one user.
#pragma once

#include <string>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
class JwtInvalidateAllRequest : public Message, public Messages::RequestResponseMessage
{
public:
    const char* getMessageType() const override { return "L2H::JwtInvalidateAllRequest"; }

    // No limit of its own; the writer refuses a message too long to frame.
    void setUsername(std::string username) { m_username = std::move(username); }
    const std::string& getUsername() const { return m_username; }

private:
    std::string m_username;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
class JwtInvalidateAllRequest : public RecordTlv<L2H::JwtInvalidateAllRequest>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::JwtInvalidateAllRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
