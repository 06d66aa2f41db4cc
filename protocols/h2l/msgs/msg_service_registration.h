// Root type 31: the services a conference server offers.
#pragma once

#include <set>
#include <string>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
// The registration record: two service flags plus a set of named services.
class ServiceRegistration : public Message
{
public:
    // Applied only when reading a tag 3 child. addService and setServices take names of any
    // length.
    static constexpr size_t MAX_SERVICE_NAME_LENGTH = 64;

    const char* getMessageType() const override { return "H2L::ServiceRegistration"; }

    void setAuthentication(bool offered) { m_authentication = offered; }
    bool getAuthentication() const { return m_authentication; }
    void setConferencing(bool offered) { m_conferencing = offered; }
    bool getConferencing() const { return m_conferencing; }

    // A name already present is ignored.
    void addService(std::string name) { m_services.insert(std::move(name)); }
    // Replaces the whole set, dropping any names added earlier.
    void setServices(const std::set<std::string>& services) { m_services = services; }
    const std::set<std::string>& getServices() const { return m_services; }

private:
    // Both flags stay false when the matching child is absent from the received message.
    bool m_authentication = false;
    bool m_conferencing = false;
    // A std::set keeps the names unique and sorted, and that sorted order fixes the order of the
    // tag 3 children.
    std::set<std::string> m_services;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// Owns its H2L::ServiceRegistration through RecordTlv. The default constructor gives an empty
// record for the reading side to fill.
class ServiceRegistration : public RecordTlv<H2L::ServiceRegistration>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::ServiceRegistration; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
