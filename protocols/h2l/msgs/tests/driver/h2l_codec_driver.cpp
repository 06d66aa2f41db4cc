// Test driver between the H2L codec and the independent Python codec.
//
//   h2l_codec_driver streams   stdin: repeated [4-byte big-endian length][byte stream]
//                              stdout per stream: one JSON line per delivered record
//                              ({"type":N,"fields":{...}}), or an error line
//                              ({"error":class,"text":what}), then {"end":true}
//   h2l_codec_driver write     stdin: one {"type":N,"fields":{...}} per line
//                              stdout per line: {"hex":root TLV} or an error line
//
// Strings, byte arrays and GUIDs travel as lower-case hex.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/msg_call_pubsub_subscription.h"
#include "protocols/h2l/msgs/msg_certificate_push.h"
#include "protocols/h2l/msgs/msg_configuration_push.h"
#include "protocols/h2l/msgs/msg_factory.h"
#include "protocols/h2l/msgs/msg_file_request.h"
#include "protocols/h2l/msgs/msg_file_upload.h"
#include "protocols/h2l/msgs/msg_handler.h"
#include "protocols/h2l/msgs/msg_health_check.h"
#include "protocols/h2l/msgs/msg_identification.h"
#include "protocols/h2l/msgs/msg_invalidated_jwts_notification.h"
#include "protocols/h2l/msgs/msg_jwt_invalidate_all_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_response.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_response.h"
#include "protocols/h2l/msgs/msg_pubsub_configure.h"
#include "protocols/h2l/msgs/msg_pubsub_item.h"
#include "protocols/h2l/msgs/msg_pubsub_item_removed.h"
#include "protocols/h2l/msgs/msg_service_registration.h"
#include "protocols/h2l/msgs/msg_websocket_activation_status.h"
#include "protocols/h2l/msgs/msg_websocket_data.h"
#include "protocols/h2l/msgs/msg_websocket_down.h"
#include "protocols/h2l/msgs/msg_websocket_unroutable.h"
#include "protocols/h2l/msgs/msg_websocket_up.h"

namespace
{
using nlohmann::json;
namespace M = H2LProtocol::Messages;
namespace H2L = H2LProtocol::H2L;
namespace L2H = H2LProtocol::L2H;

// Two lower-case digits per byte, high nibble first: byte 0x3a becomes "3a". Every string, byte
// array and GUID uses this encoding on both input and output lines.
std::string toHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Hex of the string's bytes as stored, with no character conversion.
std::string toHex(const std::string& text)
{
    return toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// All bytes of the GUID, in storage order.
std::string toHex(const ZqGuid& guid)
{
    return toHex(guid.bytes, sizeof(guid.bytes));
}

// Inverse of toHex for well-formed input: each pair of digits becomes one byte, and an odd
// trailing digit is dropped, so "41f" gives "A". std::stoi throws for a pair it cannot parse at
// all, which write mode reports as an error line.
std::string fromHex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
    {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Hex shorter than the GUID leaves the remaining bytes as zq_guid_clear set them; longer hex is
// cut to the GUID's size.
ZqGuid guidFromHex(const std::string& text)
{
    ZqGuid guid;
    const std::string bytes = fromHex(text);
    zq_guid_clear(&guid);
    memcpy(guid.bytes, bytes.data(), std::min(bytes.size(), sizeof(guid.bytes)));
    return guid;
}

// Maps an exception to the class name the peer codec compares. The first matching cast wins. Any
// other codec exception is reported as "Exception", and anything outside the codec's hierarchy,
// such as a JSON or std::invalid_argument error from the writer, as "Foreign".
json errorLine(const std::exception& e)
{
    const char* name = "Exception";
    if (dynamic_cast<const H2LExceptions::NotEnoughData*>(&e))
        name = "NotEnoughData";
    else if (dynamic_cast<const H2LExceptions::LengthExceeded*>(&e))
        name = "LengthExceeded";
    else if (dynamic_cast<const H2LExceptions::MalformedMessage*>(&e))
        name = "MalformedMessage";
    else if (dynamic_cast<const H2LExceptions::IllegalCharacters*>(&e))
        name = "IllegalCharacters";
    else if (dynamic_cast<const H2LExceptions::InvalidRootTLV*>(&e))
        name = "InvalidRootTLV";
    else if (!dynamic_cast<const H2LExceptions::Exception*>(&e))
        name = "Foreign";
    json line{{"error", name}, {"text", e.what()}};
    // nlohmann::json throws on dump when a string is not valid UTF-8, so one trial dump here
    // catches that before printLine would fail.
    try
    {
        (void)line.dump();
    }
    catch (const json::exception&)
    {
        // A text quoting received bytes that are not UTF-8.
        line["text"] = "hex:" + toHex(std::string(e.what()));
    }
    return line;
}

// One JSON document per output line, since the peer reads output line by line.
void printLine(const json& line)
{
    std::cout << line.dump() << "\n";
}

// Every delivered record prints as {"type":N,"fields":{...}}, with the same N and field names that
// build() reads back in write mode.
void printRecord(int type, json fields)
{
    printLine(json{{"type", type}, {"fields", std::move(fields)}});
}

// Request id and tracing GUID, shared by all request/response records.
json requestResponse(const M::RequestResponseMessage& m)
{
    return {{"requestId", m.getRequestId()}, {"tracingGuid", toHex(m.getTracingGuid())}};
}

// Fields common to the three reply types: API response, join failure and conference lookup
// failure.
json reply(const H2L::BaseApiResponse& m)
{
    json f = requestResponse(m);
    f["responseCode"] = m.getResponseCode();
    f["contentType"] = toHex(m.getResponseContentType());
    f["body"] = toHex(m.getResponseBody());
    return f;
}

// Meeting fields shared by guest, visitor and conference-lookup requests; fillMeeting reads the
// same keys.
void addMeeting(json& f, const L2H::BaseNonMemberJoinRequest& m)
{
    f["userAgentString"] = toHex(m.getUserAgentString());
    f["uri"] = toHex(m.getUri());
    f["numericId"] = toHex(m.getNumericId());
    f["passcode"] = toHex(m.getPasscode());
    f["passcodeProvided"] = m.getPasscodeProvided();
    f["secret"] = toHex(m.getSecret());
}

// Only v4 and v6 addresses carry bytes (4 or 16); any other type prints as an empty string, which
// buildBrowser turns back into an invalid address.
std::string addressHex(const IpAddress& address)
{
    switch (address.type)
    {
    case IpAddress::IP_ADDRESS_V4:
        return toHex(address.address, 4);
    case IpAddress::IP_ADDRESS_V6:
        return toHex(address.address, 16);
    default:
        return "";
    }
}

// Receives each record the codec delivers, through the overload for its C++ type, and prints it as
// one JSON line. The numeric type in each line is the driver's own label and equals the case
// number build() uses for that record.
class PrintingHandler : public M::Handler
{
public:
    void operator()(std::unique_ptr<L2H::AuthRequest> m) override
    {
        json f = requestResponse(*m);
        f["username"] = toHex(m->getUsername());
        f["password"] = toHex(m->getPassword());
        f["loginType"] = static_cast<uint32_t>(m->getLoginType());
        f["remoteAddress"] = addressHex(m->getRemoteAddress());
        f["remoteDomain"] = toHex(m->getRemoteDomain());
        f["authenticationId"] = toHex(m->getAuthenticationId());
        printRecord(4, f);
    }
    void operator()(std::unique_ptr<H2L::AuthResponse> m) override
    {
        json f = requestResponse(*m);
        f["jwt"] = toHex(m->getJwt());
        printRecord(5, f);
    }
    void operator()(std::unique_ptr<L2H::ApiRequest> m) override
    {
        json f = requestResponse(*m);
        f["username"] = toHex(m->getUsername());
        // The method getter throws MalformedMessage when the record was read without a method;
        // that case prints as method 0 instead of ending the stream.
        uint32_t method = 0;
        try
        {
            method = m->getRequestMethod();
        }
        catch (const H2LExceptions::MalformedMessage&)
        {
            // a request read without its method
        }
        f["method"] = method;
        f["uri"] = toHex(m->getRequestUri());
        f["body"] = toHex(m->getRequestBody());
        f["contentType"] = toHex(m->getRequestContentType());
        f["queryString"] = toHex(m->getRequestQueryString());
        f["authorizationUri"] = toHex(m->getAuthorizationUri());
        printRecord(7, f);
    }
    void operator()(std::unique_ptr<H2L::ApiResponse> m) override { printRecord(8, reply(*m)); }
    void operator()(std::unique_ptr<H2L::JoinFailResponse> m) override { printRecord(9, reply(*m)); }
    void operator()(std::unique_ptr<H2L::ConferenceLookupFailure> m) override { printRecord(21, reply(*m)); }
    void operator()(std::unique_ptr<H2L::JoinSuccessResponse> m) override
    {
        json f = requestResponse(*m);
        f["jwt"] = toHex(m->getJwt());
        json servers = json::array();
        for (const auto& t : m->getTurnServers())
        {
            servers.push_back({{"address", toHex(t.getAddress())},
                               {"tcpPort", t.getTcpPort()},
                               {"udpPort", t.getUdpPort()},
                               {"username", toHex(t.getUsername())},
                               {"password", toHex(t.getPassword())}});
        }
        f["turnServers"] = servers;
        printRecord(10, f);
    }
    void operator()(std::unique_ptr<H2L::JoinRedirectResponse> m) override
    {
        json f = requestResponse(*m);
        f["chosenHollowgate"] = toHex(m->getChosenHollowgate());
        printRecord(11, f);
    }
    void operator()(std::unique_ptr<L2H::GuestJoinRequest> m) override
    {
        json f = requestResponse(*m);
        f["displayName"] = toHex(m->getDisplayName());
        addMeeting(f, *m);
        printRecord(12, f);
    }
    void operator()(std::unique_ptr<L2H::VisitorJoinRequest> m) override
    {
        json f = requestResponse(*m);
        f["username"] = toHex(m->getUsername());
        addMeeting(f, *m);
        printRecord(13, f);
    }
    void operator()(std::unique_ptr<L2H::MemberJoinRequest> m) override
    {
        json f = requestResponse(*m);
        f["username"] = toHex(m->getUsername());
        f["guid"] = toHex(m->getGuid());
        f["userAgentString"] = toHex(m->getUserAgentString());
        printRecord(14, f);
    }
    void operator()(std::unique_ptr<L2H::ConferenceLookupRequest> m) override
    {
        json f = requestResponse(*m);
        f["username"] = toHex(m->getUsername());
        addMeeting(f, *m);
        printRecord(19, f);
    }
    void operator()(std::unique_ptr<H2L::ConferenceLookupSuccess> m) override
    {
        json f = requestResponse(*m);
        f["name"] = toHex(m->getName());
        f["uri"] = toHex(m->getUri());
        f["numericId"] = toHex(m->getNumericId());
        f["passcode"] = toHex(m->getPasscode());
        f["passcodeOptional"] = m->getPasscodeOptional();
        printRecord(20, f);
    }
    void operator()(std::unique_ptr<M::Identification> m) override
    {
        printRecord(1, {{"identifier", toHex(m->getIdentifier())}, {"name", toHex(m->getName())}});
    }
    void operator()(std::unique_ptr<M::HealthCheckRequest> m) override { health(2, *m); }
    void operator()(std::unique_ptr<M::HealthCheckResponse> m) override { health(3, *m); }
    void operator()(std::unique_ptr<H2L::Certificate> m) override
    {
        // A certificate that failed to parse prints as JSON null rather than hex.
        json certificate = nullptr;
        if (auto wrapper = m->getX509Wrapper())
        {
            unsigned char* der = nullptr;
            // With a null output pointer, i2d_X509 allocates the DER buffer itself, which must
            // then be released with OPENSSL_free.
            const int length = i2d_X509(wrapper.get(), &der);
            certificate = toHex(der, static_cast<size_t>(length));
            OPENSSL_free(der);
        }
        printRecord(6, {{"certificate", certificate}});
    }
    // Takes the base type, so data records of either direction print as type 15; build() writes
    // type 15 as the L2H variant.
    void operator()(std::unique_ptr<M::WebSocketDataMessageBase> m) override
    {
        printRecord(15, {{"participantGuid", toHex(m->getParticipantGuid())}, {"data", toHex(m->getData())}});
    }
    // Base type again: unroutable records of either direction print as 16, while build() writes
    // the H2L variant.
    void operator()(std::unique_ptr<M::WebSocketUnroutableMessageBase> m) override
    {
        printRecord(16, {{"participantGuid", toHex(m->getParticipantGuid())}});
    }
    void operator()(std::unique_ptr<L2H::WebSocketDownMessage> m) override
    {
        printRecord(17, {{"participantGuid", toHex(m->getParticipantGuid())}});
    }
    // The only WebSocket record carrying a request id and tracing GUID, printed inline rather than
    // through requestResponse.
    void operator()(std::unique_ptr<L2H::WebSocketUpMessage> m) override
    {
        printRecord(18, {{"participantGuid", toHex(m->getParticipantGuid())},
                         {"callGuid", toHex(m->getCallGuid())},
                         {"requestId", m->getRequestId()},
                         {"tracingGuid", toHex(m->getTracingGuid())}});
    }
    void operator()(std::unique_ptr<L2H::CallPubsubSubscribe> m) override
    {
        printRecord(22, {{"callGuid", toHex(m->getCallGuid())}});
    }
    void operator()(std::unique_ptr<L2H::CallPubsubUnsubscribe> m) override
    {
        printRecord(23, {{"callGuid", toHex(m->getCallGuid())}});
    }
    void operator()(std::unique_ptr<H2L::PubsubConfigure> m) override
    {
        printRecord(24, {{"callGuid", toHex(m->getCallGuid())},
                         {"path", toHex(m->getPath())},
                         {"cacheMessages", m->getCacheMessages()}});
    }
    void operator()(std::unique_ptr<H2L::PubsubItem> m) override
    {
        printRecord(25, {{"callGuid", toHex(m->getCallGuid())},
                         {"path", toHex(m->getPath())},
                         {"itemId", toHex(m->getItemId())},
                         {"itemInfo", toHex(m->getItemInfo())}});
    }
    void operator()(std::unique_ptr<H2L::PubsubItemRemoved> m) override
    {
        printRecord(26, {{"callGuid", toHex(m->getCallGuid())},
                         {"path", toHex(m->getPath())},
                         {"itemId", toHex(m->getItemId())}});
    }
    void operator()(std::unique_ptr<H2L::Configuration> m) override
    {
        printRecord(27, {{"private", toHex(m->getPrivateConfiguration())},
                         {"public", toHex(m->getPublicConfiguration())},
                         {"protected", toHex(m->getProtectedConfiguration())}});
    }
    void operator()(std::unique_ptr<H2L::WebSocketActivationStatusMessage> m) override
    {
        printRecord(28, {{"participantGuid", toHex(m->getParticipantGuid())}, {"activated", m->getActivated()}});
    }
    // File names keep their received order, each in hex.
    void operator()(std::unique_ptr<L2H::FileRequest> m) override
    {
        json files = json::array();
        for (const auto& name : m->getFiles())
            files.push_back(toHex(name));
        printRecord(29, {{"files", files}});
    }
    void operator()(std::unique_ptr<H2L::FileUpload> m) override
    {
        printRecord(30, {{"fileName", toHex(m->getFileName())},
                         {"fileSize", m->getFileSize()},
                         {"position", m->getPosition()},
                         {"data", toHex(m->getDataPointer(), m->getDataSize())},
                         {"lastChunk", m->getLastChunk()}});
    }
    void operator()(std::unique_ptr<H2L::ServiceRegistration> m) override
    {
        json services = json::array();
        for (const auto& name : m->getServices())
            services.push_back(toHex(name));
        printRecord(31, {{"authentication", m->getAuthentication()},
                         {"conferencing", m->getConferencing()},
                         {"services", services}});
    }
    void operator()(std::unique_ptr<L2H::JwtValidationQueryRequest> m) override
    {
        printRecord(32, {{"requestId", m->getRequestId()}, {"jwtId", toHex(m->getJwtId())}});
    }
    void operator()(std::unique_ptr<L2H::JwtInvalidationRequest> m) override
    {
        printRecord(33, {{"requestId", m->getRequestId()}, {"jwtId", toHex(m->getJwtId())}});
    }
    void operator()(std::unique_ptr<L2H::JwtInvalidateAllRequest> m) override
    {
        printRecord(34, {{"requestId", m->getRequestId()}, {"username", toHex(m->getUsername())}});
    }
    void operator()(std::unique_ptr<H2L::JwtValidationQueryResponse> m) override
    {
        printRecord(35, {{"requestId", m->getRequestId()}, {"jwtValid", m->getJwtValid()}});
    }
    void operator()(std::unique_ptr<H2L::JwtInvalidationResponse> m) override
    {
        printRecord(36, {{"requestId", m->getRequestId()}, {"jwtInvalidated", m->getJwtInvalidated()}});
    }
    void operator()(std::unique_ptr<H2L::InvalidatedJwtsNotification> m) override
    {
        json ids = json::array();
        for (const auto& id : m->getInvalidatedJwtIds())
            ids.push_back(toHex(id));
        printRecord(37, {{"invalidatedJwtIds", ids}});
    }

private:
    // Shared by request and response health checks, which differ only in type number.
    void health(int type, const M::HealthCheckBase& m)
    {
        printRecord(type, {{"requestTimestamp", m.getRequestTimestamp()}, {"localWallClock", m.getLocalWallClock()}});
    }
};

// Feeds one stream the way a connection reads: exactly what the handler asks.
void readStream(const std::string& stream)
{
    // Reads one stream the way a live connection would. The handler names how many bytes it needs
    // next, at most that many are appended from the stream, and the buffer is handed back to
    // deserialise. The loop tracks whether the next read is a value: a read outside a value that
    // leaves the buffer empty means a header was consumed, and any read inside a value returns to
    // header reading.
    PrintingHandler handler;
    M::ByteVector buffer;
    size_t offset = 0;
    bool inValue = false;
    try
    {
        // Called once with the empty buffer before the first read size is asked for.
        handler.deserialise(buffer);
        for (;;)
        {
            const uint64_t want = handler.getNextReadSize();
            // Capped by what is left, so a short stream yields a smaller final take.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(want, stream.size() - offset));
            // No bytes left while more are wanted. Inside a value, the short buffer is passed on
            // so the codec raises its own error. A partly read header prints a Truncated line, and
            // an empty buffer is a clean end between records.
            if (take == 0 && want > 0)
            {
                if (inValue)
                {
                    handler.deserialise(buffer); // a value cut short: NotEnoughData
                }
                else if (!buffer.empty())
                {
                    printLine(json{{"error", "Truncated"}, {"text", "partial header"}});
                }
                break;
            }
            buffer.insert(buffer.end(), stream.begin() + static_cast<long>(offset),
                          stream.begin() + static_cast<long>(offset + take));
            offset += take;
            const bool wasValue = inValue;
            handler.deserialise(buffer);
            // Example: a header read that empties the buffer sets inValue; the following value
            // read clears it whether or not the buffer is then empty.
            inValue = !wasValue && buffer.empty();
        }
    }
    catch (const std::exception& e)
    {
        // Any exception ends this stream with one error line; later streams still run, each with a
        // fresh handler.
        printLine(errorLine(e));
    }
    // Printed on every path, so the reader can always split output per stream.
    printLine(json{{"end", true}});
}

// Reads all of stdin, then splits it into length-prefixed streams; prefix bytes 00 00 01 02 give a
// 258-byte stream. A prefix claiming more bytes than remain stops with exit code 2. Fewer than
// four trailing bytes are ignored, and the exit code is 0.
int runStreams()
{
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    size_t offset = 0;
    while (input.size() - offset >= 4)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(input.data() + offset);
        const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        offset += 4;
        if (length > input.size() - offset)
        {
            return 2;
        }
        readStream(input.substr(offset, length));
        offset += length;
    }
    return 0;
}

template <typename Record>
std::unique_ptr<M::Message> record()
{
    return std::make_unique<Record>();
}

// at() throws json::out_of_range for a missing key, which runWrite reports as a Foreign error
// line.
std::string str(const json& fields, const char* key)
{
    return fromHex(fields.at(key).get<std::string>());
}

// Same missing-key behaviour as str; the value then passes through guidFromHex.
ZqGuid guid(const json& fields, const char* key)
{
    return guidFromHex(fields.at(key).get<std::string>());
}

// Counterpart of requestResponse when writing.
void fillRequestResponse(M::RequestResponseMessage& m, const json& f)
{
    m.setRequestId(f.at("requestId").get<uint32_t>());
    m.setTracingGuid(guid(f, "tracingGuid"));
}

// Counterpart of reply: the shared request fields first, then code, content type and body.
void fillReply(H2L::BaseApiResponse& m, const json& f)
{
    fillRequestResponse(m, f);
    m.setResponseCode(f.at("responseCode").get<uint16_t>());
    m.setResponseContentType(str(f, "contentType"));
    m.setResponseBody(str(f, "body"));
}

void fillMeeting(L2H::BaseNonMemberJoinRequest& m, const json& f)
{
    m.setUserAgentString(str(f, "userAgentString"))
        .setUri(str(f, "uri"))
        .setNumericId(str(f, "numericId"))
        .setPasscode(str(f, "passcode"))
        .setPasscodeProvided(f.at("passcodeProvided").get<bool>())
        .setSecret(str(f, "secret"));
}

// Browser-flow records, or null for other types.
std::unique_ptr<M::Message> buildBrowser(int type, const json& f)
{
    // Returns null for any type not listed, so build() can try its remaining writers.
    switch (type)
    {
    case 4: {
        auto m = std::make_unique<L2H::AuthRequest>();
        fillRequestResponse(*m, f);
        m->setUsername(str(f, "username"));
        m->setPassword(str(f, "password"));
        m->setLoginType(static_cast<L2H::AuthRequest::LOGIN_TYPE>(f.at("loginType").get<uint32_t>()));
        const std::string address = str(f, "remoteAddress");
        IpAddress ip;
        ipAddressMakeInvalid(&ip);
        // Only 4- or 16-byte addresses become v4 or v6. Any other length, including empty, stays
        // invalid, matching what addressHex prints for such addresses.
        if (address.size() == 4 || address.size() == 16)
        {
            memcpy(ip.address, address.data(), address.size());
            ip.type = address.size() == 4 ? IpAddress::IP_ADDRESS_V4 : IpAddress::IP_ADDRESS_V6;
        }
        m->setRemoteAddress(ip);
        m->setRemoteDomain(str(f, "remoteDomain"));
        m->setAuthenticationId(str(f, "authenticationId"));
        return m;
    }
    case 5: {
        auto m = std::make_unique<H2L::AuthResponse>();
        fillRequestResponse(*m, f);
        m->setJwt(str(f, "jwt"));
        return m;
    }
    case 7: {
        auto m = std::make_unique<L2H::ApiRequest>();
        fillRequestResponse(*m, f);
        m->setUsername(str(f, "username"));
        m->setRequestMethod(static_cast<ZqHttpMethod::HttpMethod>(f.at("method").get<uint32_t>()));
        m->setRequestUri(str(f, "uri"));
        m->setRequestBody(str(f, "body"));
        m->setRequestContentType(str(f, "contentType"));
        m->setRequestQueryString(str(f, "queryString"));
        m->setAuthorizationUri(str(f, "authorizationUri"));
        return m;
    }
    case 8: {
        auto m = std::make_unique<H2L::ApiResponse>();
        fillReply(*m, f);
        return m;
    }
    case 9: {
        auto m = std::make_unique<H2L::JoinFailResponse>();
        fillReply(*m, f);
        return m;
    }
    case 21: {
        auto m = std::make_unique<H2L::ConferenceLookupFailure>();
        fillReply(*m, f);
        return m;
    }
    case 10: {
        auto m = std::make_unique<H2L::JoinSuccessResponse>();
        fillRequestResponse(*m, f);
        m->setJwt(str(f, "jwt"));
        // Servers are added in array order.
        for (const auto& t : f.at("turnServers"))
        {
            H2L::JoinSuccessResponse::TurnServer server;
            server.setAddress(str(t, "address"))
                .setTcpPort(t.at("tcpPort").get<uint16_t>())
                .setUdpPort(t.at("udpPort").get<uint16_t>())
                .setUsername(str(t, "username"))
                .setPassword(str(t, "password"));
            m->addTurnServer(server);
        }
        return m;
    }
    case 11: {
        auto m = std::make_unique<H2L::JoinRedirectResponse>();
        fillRequestResponse(*m, f);
        m->setChosenHollowgate(str(f, "chosenHollowgate"));
        return m;
    }
    case 12: {
        auto m = std::make_unique<L2H::GuestJoinRequest>();
        fillRequestResponse(*m, f);
        fillMeeting(*m, f);
        m->setDisplayName(str(f, "displayName"));
        return m;
    }
    case 13: {
        auto m = std::make_unique<L2H::VisitorJoinRequest>();
        fillRequestResponse(*m, f);
        fillMeeting(*m, f);
        m->setUsername(str(f, "username"));
        return m;
    }
    case 14: {
        auto m = std::make_unique<L2H::MemberJoinRequest>();
        fillRequestResponse(*m, f);
        m->setUsername(str(f, "username"));
        m->setGuid(guid(f, "guid")).setUserAgentString(str(f, "userAgentString"));
        return m;
    }
    case 19: {
        auto m = std::make_unique<L2H::ConferenceLookupRequest>();
        fillRequestResponse(*m, f);
        fillMeeting(*m, f);
        m->setUsername(str(f, "username"));
        return m;
    }
    case 20: {
        auto m = std::make_unique<H2L::ConferenceLookupSuccess>();
        fillRequestResponse(*m, f);
        m->setName(str(f, "name"))
            .setUri(str(f, "uri"))
            .setNumericId(str(f, "numericId"))
            .setPasscode(str(f, "passcode"))
            .setPasscodeOptional(f.at("passcodeOptional").get<bool>());
        return m;
    }
    default:
        return nullptr;
    }
}

// Call GUID and path shared by the three pubsub records.
void fillPubsub(H2L::PubsubMessage& m, const json& f)
{
    m.setCallGuid(guid(f, "callGuid"));
    m.setPath(str(f, "path"));
}

// Builds the TLV object of a described record through the setters.
std::unique_ptr<M::TLV> build(int type, const json& f)
{
    // Identification and health checks are built directly as TLVs here; all other types are built
    // as messages and wrapped once at the end.
    switch (type)
    {
    case 1: {
        auto m = std::make_unique<M::Identification>();
        m->setIdentifier(str(f, "identifier"));
        m->setName(str(f, "name"));
        return m;
    }
    case 2:
    // Both health-check directions carry the same two fields, so one base pointer is filled for
    // either.
    case 3: {
        std::unique_ptr<M::HealthCheckBase> m;
        if (type == 2)
            m = std::make_unique<M::HealthCheckRequest>();
        else
            m = std::make_unique<M::HealthCheckResponse>();
        m->setRequestTimestamp(f.at("requestTimestamp").get<uint64_t>());
        m->setLocalWallClock(f.at("localWallClock").get<int64_t>());
        return m;
    }
    default:
        break;
    }
    std::unique_ptr<M::Message> r = buildBrowser(type, f);
    // A record from buildBrowser selects case 0 and skips the rest; otherwise the type chooses a
    // writer. An unknown type throws std::invalid_argument, which is reported as Foreign.
    switch (r ? 0 : type)
    {
    case 0:
        break;
    case 15: {
        // Data is written as the L2H variant; the reading side prints either direction as type 15.
        auto m = std::make_unique<L2H::WebSocketDataMessage>();
        m->setParticipantGuid(guid(f, "participantGuid"));
        m->setData(str(f, "data"));
        r = std::move(m);
        break;
    }
    case 16: {
        auto m = std::make_unique<H2L::WebSocketUnroutableMessage>();
        m->setParticipantGuid(guid(f, "participantGuid"));
        r = std::move(m);
        break;
    }
    case 17: {
        auto m = std::make_unique<L2H::WebSocketDownMessage>();
        m->setParticipantGuid(guid(f, "participantGuid"));
        r = std::move(m);
        break;
    }
    case 18: {
        auto m = std::make_unique<L2H::WebSocketUpMessage>();
        m->setParticipantGuid(guid(f, "participantGuid"));
        m->setCallGuid(guid(f, "callGuid"));
        m->setRequestId(f.at("requestId").get<uint32_t>());
        m->setTracingGuid(guid(f, "tracingGuid"));
        r = std::move(m);
        break;
    }
    case 22: {
        auto m = std::make_unique<L2H::CallPubsubSubscribe>();
        m->setCallGuid(guid(f, "callGuid"));
        r = std::move(m);
        break;
    }
    case 23: {
        auto m = std::make_unique<L2H::CallPubsubUnsubscribe>();
        m->setCallGuid(guid(f, "callGuid"));
        r = std::move(m);
        break;
    }
    case 24: {
        auto m = std::make_unique<H2L::PubsubConfigure>();
        fillPubsub(*m, f);
        m->setCacheMessages(f.at("cacheMessages").get<bool>());
        r = std::move(m);
        break;
    }
    case 25: {
        auto m = std::make_unique<H2L::PubsubItem>();
        fillPubsub(*m, f);
        m->setItemId(str(f, "itemId"));
        m->setItemInfo(str(f, "itemInfo"));
        r = std::move(m);
        break;
    }
    case 26: {
        auto m = std::make_unique<H2L::PubsubItemRemoved>();
        fillPubsub(*m, f);
        m->setItemId(str(f, "itemId"));
        r = std::move(m);
        break;
    }
    case 27: {
        auto m = std::make_unique<H2L::Configuration>();
        m->setPrivateConfiguration(str(f, "private"));
        m->setPublicConfiguration(str(f, "public"));
        m->setProtectedConfiguration(str(f, "protected"));
        r = std::move(m);
        break;
    }
    case 28: {
        auto m = std::make_unique<H2L::WebSocketActivationStatusMessage>();
        m->setParticipantGuid(guid(f, "participantGuid"));
        m->setActivated(f.at("activated").get<bool>());
        r = std::move(m);
        break;
    }
    case 29: {
        auto m = std::make_unique<L2H::FileRequest>();
        for (const auto& name : f.at("files"))
            m->addFile(fromHex(name.get<std::string>()));
        r = std::move(m);
        break;
    }
    case 30: {
        // File name and size go to the constructor; the chunk's bytes are set afterwards with
        // setDataOnly.
        auto m = std::make_unique<H2L::FileUpload>(str(f, "fileName"), f.at("fileSize").get<uint64_t>());
        m->setPosition(f.at("position").get<uint64_t>());
        m->setLastChunk(f.at("lastChunk").get<bool>());
        const std::string data = str(f, "data");
        m->setDataOnly(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        r = std::move(m);
        break;
    }
    case 31: {
        auto m = std::make_unique<H2L::ServiceRegistration>();
        m->setAuthentication(f.at("authentication").get<bool>());
        m->setConferencing(f.at("conferencing").get<bool>());
        for (const auto& name : f.at("services"))
            m->addService(fromHex(name.get<std::string>()));
        r = std::move(m);
        break;
    }
    case 32:
    case 33: {
        if (type == 32)
        {
            auto m = std::make_unique<L2H::JwtValidationQueryRequest>();
            m->setRequestId(f.at("requestId").get<uint32_t>());
            m->setJwtId(guid(f, "jwtId"));
            r = std::move(m);
        }
        else
        {
            auto m = std::make_unique<L2H::JwtInvalidationRequest>();
            m->setRequestId(f.at("requestId").get<uint32_t>());
            m->setJwtId(guid(f, "jwtId"));
            r = std::move(m);
        }
        break;
    }
    case 34: {
        auto m = std::make_unique<L2H::JwtInvalidateAllRequest>();
        m->setRequestId(f.at("requestId").get<uint32_t>());
        m->setUsername(str(f, "username"));
        r = std::move(m);
        break;
    }
    case 35: {
        auto m = std::make_unique<H2L::JwtValidationQueryResponse>();
        m->setRequestId(f.at("requestId").get<uint32_t>());
        m->setJwtValid(f.at("jwtValid").get<bool>());
        r = std::move(m);
        break;
    }
    case 36: {
        auto m = std::make_unique<H2L::JwtInvalidationResponse>();
        m->setRequestId(f.at("requestId").get<uint32_t>());
        m->setJwtInvalidated(f.at("jwtInvalidated").get<bool>());
        r = std::move(m);
        break;
    }
    case 37: {
        auto m = std::make_unique<H2L::InvalidatedJwtsNotification>();
        // IDs are added in array order, each through guidFromHex, so short hex keeps the cleared
        // GUID bytes.
        for (const auto& id : f.at("invalidatedJwtIds"))
            m->addInvalidatedJwtId(guidFromHex(id.get<std::string>()));
        r = std::move(m);
        break;
    }
    default:
        throw std::invalid_argument("no writer for type " + std::to_string(type));
    }
    // Wraps the built message into the TLV that serialiseMessage encodes.
    return M::generateInternalMessage(r, nullptr);
}

// Handles one JSON request per line, skipping blank ones, and answers each with the root TLV in
// hex or an error line.
int runWrite()
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line.empty())
            continue;
        const json request = json::parse(line);
        try
        {
            // A missing type or fields key also throws here and prints as a Foreign error line.
            auto tlv = build(request.at("type").get<int>(), request.at("fields"));
            M::ByteVector out;
            // Size limits such as LengthExceeded surface from here and print with their own class
            // name.
            M::serialiseMessage(*tlv, out);
            printLine(json{{"hex", toHex(out.data(), out.size())}});
        }
        catch (const std::exception& e)
        {
            printLine(errorLine(e));
        }
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Unsynced iostreams are faster for long hex lines; only the usage path below writes through
    // stdio.
    std::ios::sync_with_stdio(false);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "streams")
        return runStreams();
    if (mode == "write")
        return runWrite();
    // An unknown mode exits with 2, the same code as a bad stream prefix.
    fprintf(stderr, "usage: %s streams|write\n", argv[0]);
    return 2;
}
