// The H2L wire class: a TLV whose value is a run of child TLVs, with the
// value codecs every message is written and read with.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_utils/zq_guid.h"

struct IpAddress;
namespace Ssl
{
class X509Wrapper;
}

namespace H2LProtocol::Messages
{
using Type = uint16_t;
using Length = uint16_t;
using ByteVector = std::vector<uint8_t>;
using JsonObject = nlohmann::json;

constexpr size_t TLV_HEADER_SIZE = 4;
// The 16-bit length field bounds every value, root or nested.
constexpr size_t MAX_VALUE_LENGTH = 65535;
// Largest certificate the X.509 writer sends.
constexpr size_t MAX_X509_DER_LENGTH = 65530;

// Whole-child sizes of the integer children, header included.
constexpr size_t SERIALISED_SIZE_UINT8 = 5;
constexpr size_t SERIALISED_SIZE_UINT16 = 6;
constexpr size_t SERIALISED_SIZE_UINT32 = 8;
constexpr size_t SERIALISED_SIZE_UINT64 = 12;

class TLV
{
public:
    enum class RootTlv : Type
    {
        Identification = 1,
        HealthCheckRequest = 2,
        HealthCheckResponse = 3,
        AuthenticationRequest = 4,
        AuthenticationResponse = 5,
        CertificatePush = 6,
        ApiRequest = 7,
        ApiResponse = 8,
        JoinFailResponse = 9,
        JoinSuccessResponse = 10,
        JoinRedirectResponse = 11,
        GuestJoinRequest = 12,
        VisitorJoinRequest = 13,
        MemberJoinRequest = 14,
        WebSocketDataMessageInternal = 15,
        WebSocketUnroutableMessageInternal = 16,
        WebSocketDownMessageInternal = 17,
        WebSocketUpMessageInternal = 18,
        ConferenceLookupRequest = 19,
        ConferenceLookupSuccess = 20,
        ConferenceLookupFailure = 21,
        CallPubsubSubscribe = 22,
        CallPubsubUnsubscribe = 23,
        PubsubConfigure = 24,
        PubsubItem = 25,
        PubsubItemRemoved = 26,
        ConfigurationPush = 27,
        WebSocketActivationStatusMessageInternal = 28,
        FileRequest = 29,
        FileUpload = 30,
        ServiceRegistration = 31,
        JwtValidationQueryRequest = 32,
        JwtInvalidationRequest = 33,
        JwtInvalidateAllRequest = 34,
        JwtValidationQueryResponse = 35,
        JwtInvalidationResponse = 36,
        InvalidatedJwtsNotification = 37,
    };
    static constexpr Type LAST_ROOT_TLV = 37;

    virtual ~TLV();
    virtual RootTlv getRootType() const = 0;
    // Length of the value serialiseValue writes; LengthExceeded when it
    // would not fit the 16-bit length field.
    virtual Length getSerialisedSize() const = 0;
    virtual void serialiseValue(ByteVector& out) const = 0;
    // Compact JSON of toJson, credentials redacted; throws the JSON
    // library's error on text that is not UTF-8.
    virtual operator std::string() const;
    virtual JsonObject toJson() const = 0;
    virtual void deserialiseDispatch(const uint8_t* value, Type tag, Length length) = 0;

    // Splits a value into its children and dispatches each.
    void deserialiseValue(const uint8_t* value, size_t length);

    // ---- writers: append to `out`; a value over 65535 bytes throws
    // LengthExceeded before anything is appended ----
    static void serialise_uint8_t(ByteVector& out, Type tag, uint8_t value);
    static void serialise_uint16_t(ByteVector& out, Type tag, uint16_t value);
    static void serialise_uint32_t(ByteVector& out, Type tag, uint32_t value);
    static void serialise_uint64_t(ByteVector& out, Type tag, uint64_t value);
    // Bare value bytes, big-endian, no header.
    static void serialise_uint8_t(ByteVector& out, uint8_t value);
    static void serialise_uint16_t(ByteVector& out, uint16_t value);
    static void serialise_uint32_t(ByteVector& out, uint32_t value);
    static void serialise_uint64_t(ByteVector& out, uint64_t value);
    static void serialiseEnum(ByteVector& out, Type tag, uint16_t value);
    static void serialiseBool(ByteVector& out, Type tag, bool value);
    static void serialiseString(ByteVector& out, Type tag, const std::string& value);
    // A text child left out altogether when empty.
    static void serialiseOptionalString(ByteVector& out, Type tag, const std::string& value);
    static void serialiseGuid(ByteVector& out, Type tag, const ZqGuid& value);
    static void serialiseIpAddress(ByteVector& out, Type tag, const IpAddress& value);
    // LengthExceeded for DER over 65530 bytes; MalformedMessage for an
    // empty wrapper or a certificate that does not encode.
    static void serialiseX509(ByteVector& out, Type tag, const Ssl::X509Wrapper& value);
    static void serialiseChild(ByteVector& out, Type tag, const TLV& child);

    // ---- whole-child sizes, header included ----
    static size_t getSerialisedSizeString(const std::string& value) { return TLV_HEADER_SIZE + value.size(); }
    static size_t getSerialisedSizeOptionalString(const std::string& value)
    {
        return value.empty() ? 0 : getSerialisedSizeString(value);
    }
    static constexpr size_t getSerialisedSizeEnum() { return 5; }
    static constexpr size_t getSerialisedSizeBool() { return 5; }
    static constexpr size_t getSerialisedSizeGuid() { return 20; }
    static size_t getSerialisedSizeIpAddress(const IpAddress& value);
    static size_t getSerialisedSizeX509(const Ssl::X509Wrapper& value);
    static size_t getSerialisedSizeChild(const TLV& child);

    // ---- readers: one child's value bytes and its length ----
    static uint8_t deserialise_uint8_t(const uint8_t* value, Length length, uint32_t* position = nullptr);
    static uint16_t deserialise_uint16_t(const uint8_t* value, Length length, uint32_t* position = nullptr);
    static uint32_t deserialise_uint32_t(const uint8_t* value, Length length, uint32_t* position = nullptr);
    static uint64_t deserialise_uint64_t(const uint8_t* value, Length length, uint32_t* position = nullptr);
    static uint16_t deserialiseEnum(const uint8_t* value, Length length);
    static bool deserialiseBool(const uint8_t* value, Length length, const char* fieldName);
    // maximum 0: no limit.
    static std::string deserialiseString(const uint8_t* value, Length length, size_t maximum, const char* fieldName);
    static ZqGuid deserialiseGuid(const uint8_t* value, Length length);
    // Any length but 4 or 16 gives an invalid address.
    static IpAddress deserialiseIpAddress(const uint8_t* value, Length length);
    // Bytes that do not parse give an empty wrapper.
    static Ssl::X509Wrapper deserialiseX509(const uint8_t* value, Length length, const char* fieldName);

    // Root header from the message's own size.
    static void serialiseHeader(ByteVector& out, RootTlv type, const TLV& message);

protected:
    // A value's total size checked against the 16-bit length field.
    static Length checkedLength(size_t total);
};

// Appends the whole root TLV: header, then the children.
void serialiseMessage(const TLV& message, ByteVector& out);
// Appends a 4-byte header; only the low 16 bits of the length are written.
void serialiseHeader(ByteVector& out, Type type, uint64_t length);
// Reads a header at `position` and advances it by 4; std::out_of_range when
// fewer than 4 bytes remain.
void deserialiseHeader(const ByteVector& in, Type& type, Length& length, uint32_t& position);
} // namespace H2LProtocol::Messages
