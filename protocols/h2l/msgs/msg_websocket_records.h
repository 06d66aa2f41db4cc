// Record parts shared by the WebSocket relay messages.
#pragma once

#include <string>

#include "common/text_utils/zq_guid.h"

namespace H2LProtocol::Messages
{
// Every relay record names the participant it concerns.
class WebSocketMessage
{
public:
    WebSocketMessage();
    virtual ~WebSocketMessage();

    void setParticipantGuid(const ZqGuid& guid) { m_participantGuid = guid; }
    const ZqGuid& getParticipantGuid() const { return m_participantGuid; }

private:
    ZqGuid m_participantGuid;
};

// Direction-neutral content of root type 15: what the reading side makes.
class WebSocketDataMessageBase : public WebSocketMessage
{
public:
    static constexpr size_t MAX_DATA_LENGTH = 64511;

    // LengthExceeded over 64511 bytes; the payload is kept then.
    void setData(std::string data);
    const std::string& getData() const { return m_data; }
    std::string& takeData() { return m_data; }

private:
    std::string m_data;
};

// Direction-neutral content of root type 16.
class WebSocketUnroutableMessageBase : public WebSocketMessage
{
};
} // namespace H2LProtocol::Messages
