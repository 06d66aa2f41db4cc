// Root type 32: the gateway asks whether a token is still valid.
#pragma once

#include "protocols/h2l/msgs/msg_jwt_id_request.h"

namespace H2LProtocol::L2H
{
class JwtValidationQueryRequest : public JwtIdRequest
{
public:
    const char* getMessageType() const override { return "L2H::JwtValidationQueryRequest"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
class JwtValidationQueryRequest
    : public JwtIdRequestMessage<L2H::JwtValidationQueryRequest, TLV::RootTlv::JwtValidationQueryRequest>
{
public:
    using JwtIdRequestMessage::JwtIdRequestMessage;
};
} // namespace H2LProtocol::Messages
