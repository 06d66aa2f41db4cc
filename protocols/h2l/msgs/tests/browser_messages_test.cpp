// API calls, logins, joins and lookups: golden bytes, limits and texts,
// presence rules and the JSON rendering.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/tests/h2l_test_support.h"

namespace
{
using namespace h2l_test;
namespace M = H2LProtocol::Messages;
namespace H2L = H2LProtocol::H2L;
namespace L2H = H2LProtocol::L2H;
using nlohmann::json;

// Text form of the GUID used as a tracing id; the JSON checks expect exactly this text back.
const char* const GUID_A = "00112233-4455-6677-8899-aabbccddeeff";

// Reads a bare TLV value into a freshly constructed TLV of the given class, so tests can feed
// hand-built children without any root header.
template <typename TlvClass>
std::unique_ptr<TlvClass> readValue(const ByteVector& value)
{
    auto tlv = std::make_unique<TlvClass>();
    tlv->deserialiseValue(value.data(), value.size());
    return tlv;
}

// The value of a whole root TLV.
ByteVector valueOf(const ByteVector& root)
{
    // Drops the 2-byte type and the 2-byte length of the root header. For the 63-byte apiResponse
    // this leaves the 59-byte value that deserialiseValue expects.
    return ByteVector(root.begin() + 4, root.end());
}

TEST(H2LBrowserGoldenBytes, TablesWorkedExamples)
{
    const std::string CONTENT_TYPE = "application/json; charset=utf-8";
    // No content type is set on this record, so the default one must appear in full under tag 5 of
    // the reply.
    auto* response = new H2L::ApiResponse();
    response->setRequestId(7);
    response->setResponseCode(200);
    response->setResponseBody("{}");
    const ByteVector apiResponse = serialise(M::ApiResponse(response));
    // Root type 8 with length 0x3b = 59 holds one child, tag 1, of length 0x37 = 55. Inside it are
    // request id 7 (8 bytes), code 200 as 00c8 (6), body {} (6) and the 31-byte content type with
    // its header (35): 8 + 6 + 6 + 35 = 55.
    EXPECT_EQ(toHex(apiResponse), toHex(hex("0008003b" "00010037" "0001000400000007" "0003000200c8" "000400027b7d"
                                            "0005001f" + toHex(ByteVector(CONTENT_TYPE.begin(), CONTENT_TYPE.end())))));
    EXPECT_EQ(apiResponse.size(), 63u);

    auto* guest = new L2H::GuestJoinRequest();
    guest->setRequestId(7);
    const ByteVector guestJoin = serialise(M::GuestJoinRequest(guest));
    // Root type 12, length 21: request id (8), an empty tag 3 (4), and a 5-byte tag 4 (4 + 5) that
    // holds only a one-byte tag 6 of value 0.
    EXPECT_EQ(toHex(guestJoin), "000c0015" "0001000400000007" "00030000" "00040005" "0006000100");

    auto* success = new H2L::JoinSuccessResponse();
    success->setRequestId(1);
    success->addTurnServer(H2L::JoinSuccessResponse::TurnServer());
    const ByteVector joinSuccess = serialise(M::JoinSuccessResponse(success));
    // Root type 10, length 40: request id (8), empty tag 3 (4), then the one default TURN server
    // as a 24-byte tag 4. Its children are empty strings or two-byte zeros: 4 + 6 + 6 + 4 + 4 =
    // 24.
    EXPECT_EQ(toHex(joinSuccess), "000a0028" "0001000400000001" "00030000" "00040018"
                                  "00010000" "000500020000" "000200020000" "00030000" "00040000");

    auto* lookup = new H2L::ConferenceLookupSuccess();
    lookup->setRequestId(7);
    const ByteVector lookupSuccess = serialise(M::ConferenceLookupSuccess(lookup));
    // Root type 20, length 17: request id (8), empty tag 3 (4), and tag 8 with value 1 (5), which
    // reads back as passcodeOptional true.
    EXPECT_EQ(toHex(lookupSuccess), "00140011" "0001000400000007" "00030000" "0008000101");

    // Each reads back into the record it came from.
    auto readResponse = readValue<M::ApiResponse>(valueOf(apiResponse));
    const auto& r = *readResponse->getExternalMessage();
    EXPECT_EQ(r.getRequestId(), 7u);
    EXPECT_EQ(r.getResponseCode(), 200);
    EXPECT_EQ(r.getResponseBody(), "{}");
    EXPECT_EQ(r.getResponseContentType(), "application/json; charset=utf-8");
    auto readSuccess = readValue<M::JoinSuccessResponse>(valueOf(joinSuccess));
    EXPECT_EQ(readSuccess->getExternalMessage()->getTurnServers(),
              std::vector<H2L::JoinSuccessResponse::TurnServer>(1));
    auto readLookup = readValue<M::ConferenceLookupSuccess>(valueOf(lookupSuccess));
    EXPECT_TRUE(readLookup->getExternalMessage()->getPasscodeOptional());
}

// One setter and one reader per limited field, at the limit and one over.
TEST(H2LBrowserLimits, SettersAndReadersNameTheirFields)
{
    // Each field is named twice, once as its setter reports it and once as its reader reports it,
    // and the two names need not match.
    struct Case
    {
        const char* field;
        size_t limit;
        std::function<void(std::string)> set;
        std::function<void(const ByteVector&)> read; // null: the setter's check serves reading too
        const char* readName;
    };
    L2H::ApiRequest api;
    H2L::ApiResponse apiResponse;
    L2H::AuthRequest auth;
    H2L::AuthResponse authResponse;
    L2H::GuestJoinRequest guest;
    L2H::MemberJoinRequest member;
    H2L::JoinSuccessResponse::TurnServer turn;
    H2L::JoinSuccessResponse success;
    H2L::JoinRedirectResponse redirect;
    H2L::ConferenceLookupSuccess lookup;
    H2L::JoinFailResponse fail;
    // Builds a reader that wraps the text as one root-level child. The TLV argument carries only
    // its type, and the tag is captured by value so each case keeps its own.
    auto rootReader = [](auto tlvTag, uint16_t tag) {
        return [tag](const ByteVector& text) { readValue<decltype(tlvTag)>(child(tag, text)); };
    };
    // Same as rootReader, but the text is placed inside an outer child, for fields that live in a
    // nested record such as the reply or a TURN server.
    auto nested = [](auto tlvTag, uint16_t outer, uint16_t tag) {
        return [outer, tag](const ByteVector& text) { readValue<decltype(tlvTag)>(child(outer, child(tag, text))); };
    };
    // ApiRequest and MemberJoinRequest both report their username setter as
    // AuthenticatedMessage::username. The BaseNonMemberJoinRequest fields are read through both
    // guest and visitor requests, since both nest them under tag 4.
    const std::vector<Case> cases = {
        {"AuthenticatedMessage::username", 200, [&](std::string v) { api.setUsername(v); },
         rootReader(M::ApiRequest(), 3), "ApiRequest::username"},
        {"ApiRequest::requestUri", 200, [&](std::string v) { api.setRequestUri(v); }, rootReader(M::ApiRequest(), 5),
         "ApiRequest::uri"},
        {"ApiRequest::requestBody", 63487, [&](std::string v) { api.setRequestBody(v); },
         rootReader(M::ApiRequest(), 6), "ApiRequest::body"},
        {"ApiRequest::contentType", 64, [&](std::string v) { api.setRequestContentType(v); },
         rootReader(M::ApiRequest(), 7), "ApiRequest::contentType"},
        {"ApiRequest::requestQueryString", 512, [&](std::string v) { api.setRequestQueryString(v); },
         rootReader(M::ApiRequest(), 8), "ApiRequest::queryString"},
        {"ApiRequest::authorizationUri", 200, [&](std::string v) { api.setAuthorizationUri(v); },
         rootReader(M::ApiRequest(), 9), "ApiRequest::authorizationUri"},
        {"ApiResponse::responseBody", 63487, [&](std::string v) { apiResponse.setResponseBody(v); },
         nested(M::ApiResponse(), 1, 4), "ApiResponse::body"},
        {"ApiResponse::responseContentType", 64, [&](std::string v) { apiResponse.setResponseContentType(v); },
         nested(M::ApiResponse(), 1, 5), "ApiResponse::contentType"},
        {"JoinFailResponse::responseBody", 63487, [&](std::string v) { fail.setResponseBody(v); },
         nested(M::JoinFailResponse(), 2, 4), "JoinFailResponse::body"},
        {"AuthRequest::username", 200, [&](std::string v) { auth.setUsername(v); },
         rootReader(M::AuthenticationRequest(), 3), "AuthRequest::username"},
        {"AuthRequest::remoteDomain", 200, [&](std::string v) { auth.setRemoteDomain(v); },
         rootReader(M::AuthenticationRequest(), 7), "AuthRequest::remote_domain"},
        {"AuthRequest::authenticationId", 200, [&](std::string v) { auth.setAuthenticationId(v); },
         rootReader(M::AuthenticationRequest(), 8), "AuthRequest::authenticationId"},
        {"AuthRequest::jwt", 2056, [&](std::string v) { authResponse.setJwt(v); },
         rootReader(M::AuthenticationResponse(), 3), "AuthRequest::jwt"},
        {"GuestJoinRequest::displayName", 200, [&](std::string v) { guest.setDisplayName(v); },
         rootReader(M::GuestJoinRequest(), 3), "GuestJoinRequest::displayname"},
        {"BaseNonMemberJoinRequest::uri", 200, [&](std::string v) { guest.setUri(v); },
         nested(M::GuestJoinRequest(), 4, 2), "BaseNonMemberJoinRequest::uri"},
        {"BaseNonMemberJoinRequest::secret", 200, [&](std::string v) { guest.setSecret(v); },
         nested(M::VisitorJoinRequest(), 4, 5), "BaseNonMemberJoinRequest::secret"},
        {"MemberJoinRequest::useragentstring", 200, [&](std::string v) { member.setUserAgentString(v); },
         rootReader(M::MemberJoinRequest(), 5), "MemberJoinRequest::userAgentString"},
        {"TurnServer::address", 200, [&](std::string v) { turn.setAddress(v); }, nested(M::JoinSuccessResponse(), 4, 1),
         "TurnServer::address"},
        {"TurnServer::password", 200, [&](std::string v) { turn.setPassword(v); },
         nested(M::JoinSuccessResponse(), 4, 4), "TurnServer::password"},
        {"JoinSuccessResponse::jwt", 2056, [&](std::string v) { success.setJwt(v); },
         rootReader(M::JoinSuccessResponse(), 3), "JoinSuccessResponse::jwt"},
        {"JoinRedirectResponse::ChosenHollowgate", 200, [&](std::string v) { redirect.setChosenHollowgate(v); },
         rootReader(M::JoinRedirectResponse(), 3), "JoinRedirectResponse::ChosenHollowgate"},
        {"ConferenceLookupSuccess::name", 200, [&](std::string v) { lookup.setName(v); },
         rootReader(M::ConferenceLookupSuccess(), 3), "ConferenceLookupSuccess::name"},
        {"ConferenceLookupSuccess::passcode", 200, [&](std::string v) { lookup.setPasscode(v); },
         rootReader(M::ConferenceLookupSuccess(), 6), "ConferenceLookupSuccess::passcode"},
        {"AuthenticatedMessage::username", 200, [&](std::string v) { member.setUsername(v); },
         rootReader(M::ConferenceLookupRequest(), 3), "ConferenceLookupRequest::username"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.field);
        // At the limit, for example 200 'a' for a username, the setter accepts the value.
        EXPECT_NO_THROW(c.set(std::string(c.limit, 'a')));
        // One byte over, 201 for that same field, the LengthExceeded text is built from the
        // setter's field name, the refused size and the limit.
        EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { c.set(std::string(c.limit + 1, 'b')); }),
                  M::Message::lengthText(c.field, c.limit + 1, c.limit));
        // The reader must enforce the same limit, but its text uses readName.
        EXPECT_NO_THROW(c.read(ByteVector(c.limit, 'a')));
        EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { c.read(ByteVector(c.limit + 1, 'b')); }),
                  M::Message::lengthText(c.readName, c.limit + 1, c.limit));
    }
    // The refused setters left their fields at the values of the limit.
    EXPECT_EQ(api.getRequestBody(), std::string(63487, 'a'));
    EXPECT_EQ(turn.getAddress(), std::string(200, 'a'));

    // The password's texts carry neither its length nor the password.
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { auth.setPassword(std::string(201, 'p')); }),
              "AuthRequest::password: \"password\" cannot exceed MAX_PASSWORD_LEN bytes");
    // Exactly 200 bytes is still accepted, so the password limit is 200 even though the text does
    // not say so.
    EXPECT_NO_THROW(auth.setPassword(std::string(200, 'p')));
    // On reading, root-level tag 4 is the password, and it has a shorter text of its own.
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>(
                  [&] { readValue<M::AuthenticationRequest>(child(4, std::string(201, 'p'))); }),
              "AuthenticationRequest::password is too large");
}

TEST(H2LBrowserLimits, NumericIdsAreDigitsOnly)
{
    L2H::GuestJoinRequest guest;
    // A letter and an inner space each fail, and the whole expected text is compared character for
    // character.
    for (const char* bad : {"12a", "12 34"})
    {
        EXPECT_EQ(thrownText<H2LExceptions::IllegalCharacters>([&] { guest.setNumericId(bad); }),
                  std::string("BaseNonMemberJoinRequest::numericid has illgal characters in ") + bad +
                      ". BaseNonMemberJoinRequest::numericidshould be numeric only");
    }
    // Digits-only ids still have the 200-byte limit, which is reported as LengthExceeded rather
    // than IllegalCharacters.
    EXPECT_NO_THROW(guest.setNumericId(std::string(200, '9')));
    EXPECT_THROW(guest.setNumericId(std::string(201, '9')), H2LExceptions::LengthExceeded);
    EXPECT_NO_THROW(guest.setNumericId(""));
    // Reading applies the same digit rule to tag 3 inside the nested tag 4 child.
    EXPECT_THROW(readValue<M::GuestJoinRequest>(child(4, child(3, std::string("1x")))),
                 H2LExceptions::IllegalCharacters);
    H2L::ConferenceLookupSuccess lookup;
    EXPECT_THROW(lookup.setNumericId("7-"), H2LExceptions::IllegalCharacters);
    // ConferenceLookupSuccess keeps its numeric id at root tag 5 and checks it on reading as well.
    EXPECT_THROW(readValue<M::ConferenceLookupSuccess>(child(5, std::string("12 34"))),
                 H2LExceptions::IllegalCharacters);
}

TEST(H2LApiRequest, MethodsPresenceAndJson)
{
    auto* record = new L2H::ApiRequest();
    record->setRequestId(3);
    // The method has no default, so reading it before any set throws instead of returning a value.
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([&] { (void)record->getRequestMethod(); }),
              "Trying to get request http method when it hasn't yet been set");
    // 0, 3, 255 and 256 are each refused, with the refused number shown in the text.
    for (uint32_t bad : {0u, 3u, 255u, 256u})
    {
        EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>(
                      [&] { record->setRequestMethod(static_cast<ZqHttpMethod::HttpMethod>(bad)); }),
                  "Trying to set request http method to " + std::to_string(bad) + " which is invalid");
    }
    M::ApiRequest unset(record);
    ByteVector out;
    // Without a method the message cannot be framed: serialiseMessage throws before appending any
    // bytes, and toJson throws as well.
    EXPECT_THROW(M::serialiseMessage(unset, out), H2LExceptions::MalformedMessage);
    EXPECT_TRUE(out.empty()) << "nothing is written for a request without a method";
    EXPECT_THROW((void)unset.toJson(), H2LExceptions::MalformedMessage);
}

TEST(H2LApiRequest, OptionalChildrenAndReadingBack)
{
    auto* record = new L2H::ApiRequest();
    record->setRequestId(3);
    record->setRequestMethod(ZqHttpMethod::HTTP_METHOD_TRACE);
    record->setRequestUri("/x");
    const ByteVector bytes = serialise(M::ApiRequest(record));
    // Root type 7, length 27: request id (8), empty tag 3 (4), TRACE as byte 0x80 under tag 4 (5),
    // "/x" under tag 5 (6), and an empty body at tag 6 (4). Tags 7, 8 and 9 are unset and left
    // out.
    EXPECT_EQ(toHex(bytes), "0007001b" "0001000400000003" "00030000" "0004000180" "00050002" "2f78" "00060000");

    auto back = readValue<M::ApiRequest>(valueOf(bytes));
    EXPECT_EQ(back->getExternalMessage()->getRequestMethod(), ZqHttpMethod::HTTP_METHOD_TRACE);
    // Raw bytes 00 and ff under tag 4 are refused with their decimal values, 0 and 255, which are
    // parsed here from the hex text.
    for (const char* method : {"00", "ff"})
    {
        const std::string value = method;
        EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([&] { readValue<M::ApiRequest>(child(4, hex(value))); }),
                  "Trying to set request http method to " + std::to_string(std::stoi(value, nullptr, 16)) +
                      " which is invalid");
    }
    // Read without tag 4: fine, but it cannot be written or rendered.
    auto noMethod = readValue<M::ApiRequest>(child(5, std::string("/y")));
    EXPECT_EQ(noMethod->getExternalMessage()->getRequestUri(), "/y");
    EXPECT_THROW((void)noMethod->getSerialisedSize(), H2LExceptions::MalformedMessage);

    // Further edits go to the record that back owns, so its JSON and bytes below include them.
    record = back->getExternalMessage().get();
    record->setRequestContentType("text/plain");
    record->setRequestQueryString("a=1");
    record->setAuthorizationUri("/auth");
    record->setTracingGuid(guidFromText(GUID_A));
    const json j = back->toJson();
    // The request id renders as a JSON string, and the method renders by name.
    EXPECT_EQ(j, json::parse(R"({"requestId":"3","username":"","method":"TRACE","uri":"/x","queryString":"a=1",
        "contentType":"text/plain","authorizationUri":"/auth","body":"","tracingId":")" + std::string(GUID_A) +
                             "\"}"));
    // Writing and reading again must give the same JSON, which covers optional tags 7, 8 and 9 and
    // the tracing GUID.
    const ByteVector full = serialise(*back);
    auto again = readValue<M::ApiRequest>(valueOf(full));
    EXPECT_EQ(again->toJson(), j);
}

TEST(H2LApiResponse, DefaultsAndJson)
{
    auto* record = new H2L::ApiResponse();
    // Sets an empty content type and 65535, the largest value the two-byte code field can hold.
    record->setResponseContentType("");
    record->setResponseCode(65535);
    const ByteVector bytes = serialise(M::ApiResponse(record));
    auto back = readValue<M::ApiResponse>(valueOf(bytes));
    EXPECT_EQ(back->getExternalMessage()->getResponseContentType(), "application/json; charset=utf-8");
    EXPECT_EQ(back->toJson(), json::parse(R"({"requestId":"0","responseCode":"65535",
        "contentType":"application/json; charset=utf-8","body":""})"));
    // A response with no reply child has the initial values.
    auto empty = readValue<M::ApiResponse>(child(2, std::string("x")));
    EXPECT_EQ(empty->getExternalMessage()->getResponseCode(), 0);
    // A join failure reads its reply at tag 2 only; a lookup failure at 1.
    const ByteVector reply = valueOf(bytes);
    // reply still begins with the tag 1 reply child. A join failure skips that child, so its code
    // stays 0.
    auto failAtOne = readValue<M::JoinFailResponse>(reply);
    EXPECT_EQ(failAtOne->getExternalMessage()->getResponseCode(), 0);
    // valueOf(reply) strips the tag 1 header, and child(2, ...) rewraps the same children under
    // tag 2.
    auto failAtTwo = readValue<M::JoinFailResponse>(child(2, valueOf(reply)));
    EXPECT_EQ(failAtTwo->getExternalMessage()->getResponseCode(), 65535);
    // Byte 5 is the low byte of the first child's tag, so the value 2 shows that the reply is the
    // first child written.
    EXPECT_EQ(serialise(*failAtTwo)[4 + 1], 2) << "a join failure writes its reply at tag 2";
    auto lookupFail = readValue<M::ConferenceLookupFailure>(reply);
    EXPECT_EQ(lookupFail->getExternalMessage()->getResponseCode(), 65535);
    EXPECT_STREQ(lookupFail->getExternalMessage()->getMessageType(), "H2L::ConferenceLookupFailure");
    EXPECT_THROW((void)M::BaseApiResponse("x", nullptr).getRootType(), H2LExceptions::InvalidRootTLV);
}

TEST(H2LAuthentication, LoginsAddressesAndRedactedJson)
{
    auto* record = new L2H::AuthRequest();
    record->setRequestId(1);
    record->setUsername("u");
    record->setPassword("secret-pw");
    const ByteVector bytes = serialise(M::AuthenticationRequest(record)); // the TLV took the record
    // Root type 4, length 43: request id (8), username "u" (5), the 9-byte password (13), login
    // type 1 at tag 5 (5), and empty tags 6, 7 and 8 (4 each): 8 + 5 + 13 + 5 + 12 = 43.
    EXPECT_EQ(toHex(bytes), "0004002b" "0001000400000001" "0003000175" "00040009" "7365637265742d7077"
                                "0005000101" "00060000" "00070000" "00080000");
    auto back = readValue<M::AuthenticationRequest>(valueOf(bytes));
    const auto& r = *back->getExternalMessage();
    EXPECT_EQ(r.getPassword(), "secret-pw");
    // An empty tag 6 reads as an invalid address, which JSON renders as -.
    EXPECT_EQ(r.getRemoteAddress().type, IpAddress::IP_ADDRESS_INVALID);
    const json j = back->toJson();
    EXPECT_EQ(j["password"], "<redacted>");
    EXPECT_EQ(j["remoteAddress"], "-");
    EXPECT_EQ(j["loginType"], "LOGIN_NORMAL");
    EXPECT_EQ(std::string(*back).find("secret-pw"), std::string::npos);

    // Login type 7 is kept in the record but has no name, so JSON leaves its key out. Four bytes
    // under tag 6 render as a dotted IPv4 address.
    auto odd = readValue<M::AuthenticationRequest>(concat({child(5, hex("07")), child(6, hex("7f000001"))}));
    EXPECT_EQ(odd->getExternalMessage()->getLoginType(), 7u);
    EXPECT_FALSE(odd->toJson().contains("loginType"));
    EXPECT_EQ(odd->toJson()["remoteAddress"], "127.0.0.1");
    // Login type 2 renders as LOGIN_SSO, just as the default 1 renders as LOGIN_NORMAL.
    auto sso = readValue<M::AuthenticationRequest>(child(5, hex("02")));
    EXPECT_EQ(sso->toJson()["loginType"], "LOGIN_SSO");

    auto* response = new H2L::AuthResponse();
    response->setJwt("a.b.c");
    M::AuthenticationResponse tlv(response);
    EXPECT_EQ(tlv.toJson(), json::parse(R"({"requestId":"0","jwt":"<redacted>"})"));
    auto emptyToken = readValue<M::AuthenticationResponse>(valueOf(serialise(M::AuthenticationResponse())));
    EXPECT_EQ(emptyToken->getExternalMessage()->getJwt(), "");
}

TEST(H2LJoinRequests, PasscodeRulesAndJson)
{
    auto* record = new L2H::GuestJoinRequest();
    // The passcode is set, but the provided flag is left false.
    record->setUri("meet").setPasscode("1234");
    const ByteVector notProvided = serialise(M::GuestJoinRequest(record));
    auto back = readValue<M::GuestJoinRequest>(valueOf(notProvided));
    EXPECT_EQ(back->getExternalMessage()->getPasscode(), "") << "no flag, no passcode on the wire";
    EXPECT_EQ(back->toJson()["baseJoinRequest"], json::parse(R"({"passcodeProvided":false,"uri":"meet"})"));

    // With the flag on, even an empty passcode is written and rendered, while the secret is still
    // redacted.
    back->getExternalMessage()->setPasscodeProvided(true).setPasscode("").setSecret("s");
    auto provided = readValue<M::GuestJoinRequest>(valueOf(serialise(*back)));
    EXPECT_TRUE(provided->getExternalMessage()->getPasscodeProvided());
    EXPECT_EQ(provided->toJson()["baseJoinRequest"],
              json::parse(R"({"passcodeProvided":true,"uri":"meet","passcode":"","secret":"<redacted>"})"));

    // A repeated meeting child keeps what an earlier one set; a passcode
    // child alone does not set the flag.
    auto twice = readValue<M::VisitorJoinRequest>(
        concat({child(4, child(2, std::string("a"))), child(4, child(4, std::string("p"))), child(9, hex("00"))}));
    EXPECT_EQ(twice->getExternalMessage()->getUri(), "a");
    EXPECT_EQ(twice->getExternalMessage()->getPasscode(), "p");
    EXPECT_FALSE(twice->getExternalMessage()->getPasscodeProvided());

    M::MemberJoinRequest member;
    // Root type 14, length 36: request id 0 (8), empty tag 3 (4), a cleared 16-byte GUID under tag
    // 4 (20), and an empty tag 5 (4).
    EXPECT_EQ(toHex(serialise(member)), "000e0024" "0001000400000000" "00030000" "00040010"
                                        "00000000000000000000000000000000" "00050000");
    EXPECT_EQ(member.toJson()["guid"], "00000000-0000-0000-0000-000000000000");
    // This base only occurs as the nested tag 4 child of a join request, so asking it for a root
    // type throws with this text.
    M::BaseNonMemberJoinRequest nestedOnly(nullptr);
    EXPECT_EQ(thrownText<H2LExceptions::InvalidRootTLV>([&] { (void)nestedOnly.getRootType(); }),
              "Can't create BaseNonMemberJoinRequest as root TLV");
}

TEST(H2LJoinResponses, TurnServersRedirectsAndJson)
{
    auto* record = new H2L::JoinSuccessResponse();
    using Turn = H2L::JoinSuccessResponse::TurnServer;
    // Three servers with distinct values show that their order and every field survive the round
    // trip.
    const std::vector<Turn> servers = {Turn("a", 1, 2, "u1", "p1"), Turn("b", 3, 4, "u2", "p2"),
                                       Turn("c", 5, 6, "u3", "p3")};
    record->setTurnServers(servers).setJwt("tok");
    record->setTracingGuid(guidFromText(GUID_A));
    M::JoinSuccessResponse tlv(record);
    auto back = readValue<M::JoinSuccessResponse>(valueOf(serialise(tlv)));
    EXPECT_EQ(back->getExternalMessage()->getTurnServers(), servers);
    const json j = back->toJson();
    EXPECT_EQ(j["jwt"], "<redacted>");
    EXPECT_EQ(j["tracingId"], GUID_A);
    ASSERT_EQ(j["turnServers"].size(), 3u);
    // The server password is redacted, while its ports stay JSON numbers, unlike the string
    // request id.
    EXPECT_EQ(j["turnServers"][1], json::parse(R"({"address":"b","tcpPort":3,"udpPort":4,"username":"u2",
        "password":"<redacted>"})"));
    EXPECT_EQ(M::JoinSuccessResponse().toJson()["turnServers"], json::array());

    M::JoinRedirectResponse redirect;
    // Root type 11, length 12: request id (8) and an empty ChosenHollowgate string at tag 3 (4).
    EXPECT_EQ(toHex(serialise(redirect)), "000b000c" "0001000400000000" "00030000");
    EXPECT_EQ(redirect.toJson(), json::parse(R"({"requestId":"0","chosenHollowgate":""})"));

    // Too many TURN servers to frame: refused before anything is written.
    auto* many = new H2L::JoinSuccessResponse();
    // Each server carries 600 bytes of text, so 120 servers carry at least 72000 bytes. That is
    // beyond the 65535 a two-byte length can express.
    for (int i = 0; i < 120; ++i)
    {
        many->addTurnServer(Turn(std::string(200, 'a'), 1, 2, std::string(200, 'u'), std::string(200, 'p')));
    }
    ByteVector out;
    EXPECT_THROW(M::serialiseMessage(M::JoinSuccessResponse(many), out), H2LExceptions::LengthExceeded);
    EXPECT_TRUE(out.empty());
}

TEST(H2LConferenceLookup, PresenceAndJson)
{
    auto* request = new L2H::ConferenceLookupRequest();
    request->setNumericId("42");
    // The TLV keeps using this record, so setting a username afterwards changes the next
    // serialisation.
    M::ConferenceLookupRequest anonymous(request);
    // Root type 19, length 23: request id (8), then an 11-byte tag 4 (4 + 11) holding "42" at tag
    // 3 (6) and a one-byte tag 6 of 0 (5). No root tag 3 username is written.
    EXPECT_EQ(toHex(serialise(anonymous)), "00130017" "0001000400000000" "0004000b" "000300023432" "0006000100");
    EXPECT_FALSE(anonymous.toJson().contains("username"));
    request->setUsername("bob");
    // The username adds a 7-byte tag 3, so the length grows from 23 to 30 (0x1e).
    EXPECT_EQ(toHex(serialise(anonymous)), "0013001e" "0001000400000000" "00030003626f62" "0004000b"
                                           "000300023432" "0006000100");

    auto noFlag = readValue<M::ConferenceLookupSuccess>(concat({child(7, hex("00")), child(3, std::string("n"))}));
    // Without tag 8, passcodeOptional defaults to true, and an explicit tag 8 of 0 is needed to
    // turn it off.
    EXPECT_TRUE(noFlag->getExternalMessage()->getPasscodeOptional());
    EXPECT_EQ(noFlag->toJson(), json::parse(R"({"requestId":"0","name":"n","uri":"","numericId":"","passcode":"",
        "passcodeOptional":true})"));
    auto flagOff = readValue<M::ConferenceLookupSuccess>(child(8, hex("00")));
    EXPECT_FALSE(flagOff->getExternalMessage()->getPasscodeOptional());
}
} // namespace
