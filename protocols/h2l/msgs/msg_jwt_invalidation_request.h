// Root type 33: the gateway asks a conference server to invalidate one token.
#pragma once

#include "protocols/h2l/msgs/msg_jwt_id_request.h"

namespace H2LProtocol::L2H
{
class JwtInvalidationRequest : public JwtIdRequest
{
public:
    const char* getMessageType() const override { return "L2H::JwtInvalidationRequest"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
class JwtInvalidationRequest
    : public JwtIdRequestMessage<L2H::JwtInvalidationRequest, TLV::RootTlv::JwtInvalidationRequest>
{
public:
    using JwtIdRequestMessage::JwtIdRequestMessage;
};
} // namespace H2LProtocol::Messages
