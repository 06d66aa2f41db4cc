/*
 * The H2L TLV codec. Every child is a 4-byte header (a 16-bit tag and a 16-bit length, both
 * big-endian) followed by the value bytes. Writers append to a ByteVector and check lengths
 * against the 16-bit field. Readers take one child's value pointer and length, and check that the
 * length fits the type. deserialiseValue walks a value child by child into the subclass's
 * deserialiseDispatch. serialiseMessage writes the root header from getSerialisedSize and then
 * calls serialiseValue, so those two overrides must agree byte for byte.
 */
#include "protocols/h2l/msgs/msg_tlv.h"

#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "common/ip_address/ip_address.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_message.h"

namespace H2LProtocol::Messages
{
namespace
{
// Emits the most significant byte first. For a uint32_t of 0x01020304 the shift runs 24, 16, 8, 0
// and appends 01 02 03 04.
template <typename T>
void appendBigEndian(ByteVector& out, T value)
{
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
    {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The child length must equal sizeof(T) exactly, so a uint32_t child of 3 or 5 bytes throws. With
// a position pointer, reading starts at that offset and the pointer advances by sizeof(T).
template <typename T>
T readBigEndian(const uint8_t* value, Length length, uint32_t* position)
{
    if (length != sizeof(T))
    {
        throw H2LExceptions::MalformedMessage("Serialised type of invalid length: " + std::to_string(length) +
                                              " != " + std::to_string(sizeof(T)));
    }
    const uint32_t start = position != nullptr ? *position : 0;
    T result = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
    {
        result = static_cast<T>((result << 8) | value[start + i]);
    }
    if (position != nullptr)
    {
        *position += sizeof(T);
    }
    return result;
}

// The limit is inclusive: 65535 bytes pass and 65536 throw.
void checkValueLength(size_t length)
{
    if (length > MAX_VALUE_LENGTH)
    {
        throw H2LExceptions::LengthExceeded("Serialised value of " + std::to_string(length) +
                                            " bytes cannot exceed " + std::to_string(MAX_VALUE_LENGTH) + " bytes");
    }
}

// The cast keeps only the low 16 bits, so the length must have been checked before this call.
void appendChildHeader(ByteVector& out, Type tag, size_t length)
{
    appendBigEndian<uint16_t>(out, tag);
    appendBigEndian<uint16_t>(out, static_cast<uint16_t>(length));
}

// DER length of a certificate; -1 when it does not encode.
int derLength(const Ssl::X509Wrapper& certificate)
{
    // With a null output pointer, i2d_X509 only measures the DER encoding. It returns a negative
    // value when encoding fails.
    return certificate ? i2d_X509(certificate.get(), nullptr) : -1;
}
} // namespace

TLV::~TLV() = default;

TLV::operator std::string() const
{
    // Redaction works on this local copy, so toJson itself still returns the fields unredacted.
    JsonObject value = toJson();
    redactCredentials(value);
    return value.dump();
}

// Every getSerialisedSize override ends here, so an oversized message throws the first time its
// size is asked.
Length TLV::checkedLength(size_t total)
{
    checkValueLength(total);
    return static_cast<Length>(total);
}

// For the bytes 00 02 00 03 'a' 'b' 'c', tag 2 with length 3 is dispatched with value + 4, and the
// offset reaches 7, which ends the loop. An empty value dispatches nothing.
void TLV::deserialiseValue(const uint8_t* value, size_t length)
{
    size_t offset = 0;
    while (offset < length)
    {
        if (length - offset < TLV_HEADER_SIZE)
        {
            throw H2LExceptions::MalformedMessage("Not a TLV header's worth of data left");
        }
        const Type tag = static_cast<Type>((value[offset] << 8) | value[offset + 1]);
        const Length childLength = static_cast<Length>((value[offset + 2] << 8) | value[offset + 3]);
        offset += TLV_HEADER_SIZE;
        // The check is against what remains after the header. A child claiming 10 bytes with only
        // 6 left throws instead of reading past the end.
        if (childLength > length - offset)
        {
            throw H2LExceptions::MalformedMessage("Less than the supposed length of this TLV left");
        }
        // Children are dispatched in wire order, so for a repeated tag the later child is handled
        // last.
        deserialiseDispatch(value + offset, tag, childLength);
        offset += childLength;
    }
}

void TLV::serialise_uint8_t(ByteVector& out, Type tag, uint8_t value)
{
    appendChildHeader(out, tag, 1);
    out.push_back(value);
}

void TLV::serialise_uint16_t(ByteVector& out, Type tag, uint16_t value)
{
    appendChildHeader(out, tag, 2);
    appendBigEndian(out, value);
}

void TLV::serialise_uint32_t(ByteVector& out, Type tag, uint32_t value)
{
    appendChildHeader(out, tag, 4);
    appendBigEndian(out, value);
}

void TLV::serialise_uint64_t(ByteVector& out, Type tag, uint64_t value)
{
    appendChildHeader(out, tag, 8);
    appendBigEndian(out, value);
}

void TLV::serialise_uint8_t(ByteVector& out, uint8_t value)
{
    out.push_back(value);
}

void TLV::serialise_uint16_t(ByteVector& out, uint16_t value)
{
    appendBigEndian(out, value);
}

void TLV::serialise_uint32_t(ByteVector& out, uint32_t value)
{
    appendBigEndian(out, value);
}

void TLV::serialise_uint64_t(ByteVector& out, uint64_t value)
{
    appendBigEndian(out, value);
}

// Only the low byte is written, as a 1-byte child: 0x0102 goes out as 0x02, and deserialiseEnum
// reads one byte back.
void TLV::serialiseEnum(ByteVector& out, Type tag, uint16_t value)
{
    serialise_uint8_t(out, tag, static_cast<uint8_t>(value & 0xff));
}

// True becomes 1 and false becomes 0. deserialiseBool rejects any other byte.
void TLV::serialiseBool(ByteVector& out, Type tag, bool value)
{
    serialise_uint8_t(out, tag, value ? 1 : 0);
}

void TLV::serialiseString(ByteVector& out, Type tag, const std::string& value)
{
    // The check runs before the header is appended, so an over-long string leaves out unchanged.
    // An empty string still writes a 4-byte child of length 0.
    checkValueLength(value.size());
    appendChildHeader(out, tag, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void TLV::serialiseOptionalString(ByteVector& out, Type tag, const std::string& value)
{
    if (!value.empty())
    {
        serialiseString(out, tag, value);
    }
}

// The GUID's bytes are copied raw. With the header this matches getSerialisedSizeGuid's 20.
void TLV::serialiseGuid(ByteVector& out, Type tag, const ZqGuid& value)
{
    appendChildHeader(out, tag, sizeof(value.bytes));
    out.insert(out.end(), value.bytes, value.bytes + sizeof(value.bytes));
}

// Four value bytes for IPv4, 16 for IPv6, and none for any other type, so an invalid address
// becomes an empty child.
size_t TLV::getSerialisedSizeIpAddress(const IpAddress& value)
{
    switch (value.type)
    {
    case IpAddress::IP_ADDRESS_V4:
        return TLV_HEADER_SIZE + 4;
    case IpAddress::IP_ADDRESS_V6:
        return TLV_HEADER_SIZE + 16;
    default:
        return TLV_HEADER_SIZE;
    }
}

void TLV::serialiseIpAddress(ByteVector& out, Type tag, const IpAddress& value)
{
    // The length is derived from the size function so that the two always agree. For IPv4 only the
    // first 4 bytes of address are copied.
    const size_t length = getSerialisedSizeIpAddress(value) - TLV_HEADER_SIZE;
    appendChildHeader(out, tag, length);
    out.insert(out.end(), value.address, value.address + length);
}

size_t TLV::getSerialisedSizeX509(const Ssl::X509Wrapper& value)
{
    // An empty wrapper, or a certificate that fails to encode, counts as a header only.
    const int length = derLength(value);
    return TLV_HEADER_SIZE + (length > 0 ? static_cast<size_t>(length) : 0);
}

void TLV::serialiseX509(ByteVector& out, Type tag, const Ssl::X509Wrapper& value)
{
    const int length = derLength(value);
    if (length < 0)
    {
        throw H2LExceptions::MalformedMessage("Certificate cannot be encoded as DER");
    }
    if (static_cast<size_t>(length) > MAX_X509_DER_LENGTH)
    {
        throw H2LExceptions::LengthExceeded("Certificate of " + std::to_string(length) +
                                            " DER bytes cannot exceed " + std::to_string(MAX_X509_DER_LENGTH) +
                                            " bytes");
    }
    // Remembers where the child starts, so a failed encode can be rolled back.
    const size_t start = out.size();
    appendChildHeader(out, tag, static_cast<size_t>(length));
    // Space is reserved first. i2d_X509 then writes the DER straight into it through cursor, which
    // it advances.
    out.resize(out.size() + static_cast<size_t>(length));
    unsigned char* cursor = out.data() + start + TLV_HEADER_SIZE;
    if (i2d_X509(value.get(), &cursor) != length)
    {
        // A length that differs from the measured one would leave the reserved bytes wrong, so the
        // whole child is cut off and out returns to its earlier size.
        out.resize(start);
        throw H2LExceptions::MalformedMessage("Certificate cannot be encoded as DER");
    }
}

size_t TLV::getSerialisedSizeChild(const TLV& child)
{
    // child.getSerialisedSize already throws when the child's value exceeds 65535 bytes.
    return TLV_HEADER_SIZE + child.getSerialisedSize();
}

void TLV::serialiseChild(ByteVector& out, Type tag, const TLV& child)
{
    // The header length comes from getSerialisedSize, so the child's serialiseValue must append
    // exactly that many bytes.
    const Length length = child.getSerialisedSize();
    appendChildHeader(out, tag, length);
    child.serialiseValue(out);
}

uint8_t TLV::deserialise_uint8_t(const uint8_t* value, Length length, uint32_t* position)
{
    return readBigEndian<uint8_t>(value, length, position);
}

uint16_t TLV::deserialise_uint16_t(const uint8_t* value, Length length, uint32_t* position)
{
    return readBigEndian<uint16_t>(value, length, position);
}

uint32_t TLV::deserialise_uint32_t(const uint8_t* value, Length length, uint32_t* position)
{
    return readBigEndian<uint32_t>(value, length, position);
}

uint64_t TLV::deserialise_uint64_t(const uint8_t* value, Length length, uint32_t* position)
{
    return readBigEndian<uint64_t>(value, length, position);
}

uint16_t TLV::deserialiseEnum(const uint8_t* value, Length length)
{
    // Accepts only a 1-byte child. Any other length throws inside readBigEndian.
    return deserialise_uint8_t(value, length);
}

bool TLV::deserialiseBool(const uint8_t* value, Length length, const char* /*fieldName*/)
{
    // Exactly one byte of 0 or 1 is accepted. A length of 0 or 2, or a byte of 2, throws
    // MalformedMessage.
    if (length != 1)
    {
        throw H2LExceptions::MalformedMessage("Not enough data to deserialise bool");
    }
    if (value[0] > 1)
    {
        throw H2LExceptions::MalformedMessage("Not valid value used to serialise a bool");
    }
    return value[0] == 1;
}

std::string TLV::deserialiseString(const uint8_t* value, Length length, size_t maximum, const char* fieldName)
{
    // An over-limit length throws before any string is built. With maximum 0, the 16-bit length is
    // the only bound.
    if (maximum != 0 && length > maximum)
    {
        throw H2LExceptions::LengthExceeded(
            Message::lengthText(fieldName, length, maximum));
    }
    // Bytes are copied as they are, embedded zero bytes included.
    return std::string(reinterpret_cast<const char*>(value), length);
}

ZqGuid TLV::deserialiseGuid(const uint8_t* value, Length length)
{
    ZqGuid guid;
    if (length != sizeof(guid.bytes))
    {
        throw H2LExceptions::MalformedMessage("Length of serialised GUID is " + std::to_string(length) + " != 16");
    }
    memcpy(guid.bytes, value, sizeof(guid.bytes));
    return guid;
}

IpAddress TLV::deserialiseIpAddress(const uint8_t* value, Length length)
{
    IpAddress address;
    // Starting from an invalid address means any length other than 4 or 16, including 0, returns
    // it as is instead of throwing.
    ipAddressMakeInvalid(&address);
    if (length == 4 || length == 16)
    {
        memcpy(address.address, value, length);
        address.type = length == 4 ? IpAddress::IP_ADDRESS_V4 : IpAddress::IP_ADDRESS_V6;
    }
    return address;
}

Ssl::X509Wrapper TLV::deserialiseX509(const uint8_t* value, Length length, const char* /*fieldName*/)
{
    const unsigned char* cursor = value;
    // Unparseable bytes give d2i_X509's null, held as an empty wrapper. Nothing is thrown, so
    // callers must test the result.
    return Ssl::X509Wrapper(d2i_X509(nullptr, &cursor, length));
}

void TLV::serialiseHeader(ByteVector& out, RootTlv type, const TLV& message)
{
    // getSerialisedSize runs before any header byte is written, so a too-long message throws with
    // out untouched.
    Messages::serialiseHeader(out, static_cast<Type>(type), message.getSerialisedSize());
}

void serialiseMessage(const TLV& message, ByteVector& out)
{
    // The size is asked first: a message too long to frame throws before
    // anything is appended.
    const TLV::RootTlv type = message.getRootType();
    TLV::serialiseHeader(out, type, message);
    message.serialiseValue(out);
}

void serialiseHeader(ByteVector& out, Type type, uint64_t length)
{
    appendBigEndian<uint16_t>(out, type);
    appendBigEndian<uint16_t>(out, static_cast<uint16_t>(length));
}

void deserialiseHeader(const ByteVector& in, Type& type, Length& length, uint32_t& position)
{
    // Testing position > size first keeps the unsigned subtraction from wrapping when position is
    // already past the end.
    if (position > in.size() || in.size() - position < TLV_HEADER_SIZE)
    {
        throw std::out_of_range("Not enough data left for a TLV header");
    }
    type = static_cast<Type>((in[position] << 8) | in[position + 1]);
    length = static_cast<Length>((in[position + 2] << 8) | in[position + 3]);
    position += TLV_HEADER_SIZE;
}
} // namespace H2LProtocol::Messages
