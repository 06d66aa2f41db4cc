// Root type 27: a conference server pushes its public, protected and
// private configuration texts.
#pragma once

#include <string>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
// Plain record of three independent texts; nothing links them, and any of them may be empty. Each
// text has the same trio of setter, const getter and take.
class Configuration : public Message
{
public:
    const char* getMessageType() const override { return "H2L::Configuration"; }

    void setPublicConfiguration(std::string text) { m_publicConfiguration = std::move(text); }
    const std::string& getPublicConfiguration() const { return m_publicConfiguration; }
    // Returns a mutable reference, so a caller can std::move the text out without copying it; the
    // record's string is then valid but unspecified, so read it before taking it.
    std::string& takePublicConfiguration() { return m_publicConfiguration; }

    void setProtectedConfiguration(std::string text) { m_protectedConfiguration = std::move(text); }
    const std::string& getProtectedConfiguration() const { return m_protectedConfiguration; }
    std::string& takeProtectedConfiguration() { return m_protectedConfiguration; }

    void setPrivateConfiguration(std::string text) { m_privateConfiguration = std::move(text); }
    const std::string& getPrivateConfiguration() const { return m_privateConfiguration; }
    std::string& takePrivateConfiguration() { return m_privateConfiguration; }

private:
    std::string m_publicConfiguration;
    std::string m_protectedConfiguration;
    std::string m_privateConfiguration;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The factory wraps outgoing Configuration records in this class, and the handler builds it for
// root type ConfigurationPush and delivers only the decoded record.
class ConfigurationPush : public RecordTlv<H2L::Configuration>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::ConfigurationPush; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
