// Wraps an outgoing record into the TLV object that writes it.
#pragma once

#include <memory>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_tlv.h"

class LoggingInterface;

namespace H2LProtocol::Messages
{
// On success the TLV object owns the record and `record` is left empty; for
// null or a record of no known class the error is logged (when `logger` is
// set), null is returned and the record stays with the caller.
std::unique_ptr<TLV> generateInternalMessage(std::unique_ptr<Message>& record,
                                             const std::shared_ptr<LoggingInterface>& logger);
} // namespace H2LProtocol::Messages
