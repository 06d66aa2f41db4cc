// Root type 1: each end of a new connection names itself.
#pragma once

#include <string>

#include "protocols/h2l/msgs/msg_tlv.h"

namespace H2LProtocol::Messages
{
// Holds its two texts directly rather than through a separate record, and is itself the TLV that
// encodes them.
class Identification : public TLV
{
public:
    // This limit applies to both identifier and name, both when setting them and when reading them
    // from the wire.
    static constexpr size_t MAX_FIELD_LENGTH = 64;

    void setIdentifier(std::string identifier);
    const std::string& getIdentifier() const { return m_identifier; }
    void setName(std::string name);
    const std::string& getName() const { return m_name; }

    RootTlv getRootType() const override { return RootTlv::Identification; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

private:
    std::string m_identifier;
    std::string m_name;
};
} // namespace H2LProtocol::Messages
