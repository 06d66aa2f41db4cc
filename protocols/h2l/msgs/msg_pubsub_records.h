// Record parts shared by the publish-subscribe messages.
#pragma once

#include <string>

#include "common/text_utils/zq_guid.h"

namespace H2LProtocol::Messages
{
// Every publish-subscribe record names its call.
class PubsubMessage
{
public:
    PubsubMessage();
    virtual ~PubsubMessage();

    void setCallGuid(const ZqGuid& guid) { m_callGuid = guid; }
    const ZqGuid& getCallGuid() const { return m_callGuid; }

private:
    ZqGuid m_callGuid;
};
} // namespace H2LProtocol::Messages

namespace H2LProtocol::H2L
{
// The records a conference server sends also name a node by its path.
class PubsubMessage : public Messages::PubsubMessage
{
public:
    static constexpr size_t MAX_PATH_LENGTH = 128;

    // LengthExceeded over 128 bytes; the path is kept then.
    void setPath(std::string path);
    const std::string& getPath() const { return m_path; }

private:
    std::string m_path;
};
} // namespace H2LProtocol::H2L
