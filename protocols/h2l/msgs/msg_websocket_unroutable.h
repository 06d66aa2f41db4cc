// Root type 16: the sender has no relay for the participant.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_websocket_base.h"

namespace H2LProtocol::H2L
{
// H2L form of root type 16. Like its L2H twin it adds nothing to the shared base and differs only
// in the type name it reports.
class WebSocketUnroutableMessage : public Message, public Messages::WebSocketUnroutableMessageBase
{
public:
    const char* getMessageType() const override { return "H2L::WebSocketUnroutableMessage"; }
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::L2H
{
class WebSocketUnroutableMessage : public Message, public Messages::WebSocketUnroutableMessageBase
{
public:
    const char* getMessageType() const override { return "L2H::WebSocketUnroutableMessage"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// Templated on the direction-neutral base, so one TLV class writes and reads both forms. Their
// value is only the participant GUID at tag 1.
class WebSocketUnroutableMessageInternal : public WebSocketMessageBase<WebSocketUnroutableMessageBase>
{
public:
    using WebSocketMessageBase::WebSocketMessageBase;

    RootTlv getRootType() const override { return RootTlv::WebSocketUnroutableMessageInternal; }
};
} // namespace H2LProtocol::Messages
