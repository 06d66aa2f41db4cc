/*
 * Tests endpoint-kind identification and the Via helpers. identifyEndpoint reads a parsed record's
 * headers, its User-Agent and, when invite checks are asked for, its session description, then
 * writes a kind and a copy of the User-Agent text. The identify helper checks on every call that
 * this copy matches the record. getRemoteAddressFromVia and getBranchFromVia work on a ViaLine
 * filled straight from a string, without the parser.
 */
#include "protocols/sip/sip_message/sip_peer_identification.h"

#include "common/session_description/session_description.h"
#include "sip_test_support.h"

#include <gtest/gtest.h>

using namespace Sip;

namespace
{

std::unique_ptr<ParsedMessage> message(const std::string& method, const std::string& block)
{
    // The block ends in CRLF, and the extra CRLF added here forms the blank line that completes
    // the message.
    auto p = parseSip(method + " sip:a@h SIP/2.0\r\n" + block + "\r\n");
    EXPECT_TRUE(p->ok);
    return p;
}

CallEndpointType identify(const MessageData& m, bool inviteCheck, MESSAGE_METHOD method)
{
    // The type starts as CALL_ENDPOINT_TYPE_QTB, so a case that expects this kind also passes if
    // identifyEndpoint leaves the type unchanged.
    CallEndpointType type = CALL_ENDPOINT_TYPE_QTB;
    char agent[256];
    identifyEndpoint(&m, inviteCheck, agent, sizeof(agent), &type, method);
    EXPECT_EQ(std::string(agent), std::string(m.userAgent, m.userAgentLength));
    return type;
}

} // namespace

TEST(PeerIdentification, Kinds)
{
    struct Case
    {
        std::string method;
        std::string headers;
        bool inviteCheck;
        CallEndpointType type;
    };
    // The inviteCheck flag and the method both matter here. The same User-Agent gives a different
    // kind with inviteCheck false, or on a BYE. For the x-vexin-rud Contact parameter, only its
    // presence in the first Contact header changes the result.
    const Case cases[] = {
        {"INVITE", "User-Agent: Avaya CM\r\nMs-Conversation-ID: AbC\r\n", true, CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "User-Agent: x\r\nms-trunking-peer: skype.example\r\n", false, CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "ms-edge-proxy-message-trust: ms-source-type=x;ms-source-network=publiccloud\r\n", false,
         CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "ms-asserted-verification-level: ms-source-verified-user=verified\r\n", false,
         CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "User-Agent: AV-MCU RTCC/6.0\r\n", true, CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "User-Agent: AV-MCU RTCC/6.0\r\n", false, CALL_ENDPOINT_TYPE_OTHER},
        {"BYE", "User-Agent: AV-MCU RTCC/6.0\r\n", true, CALL_ENDPOINT_TYPE_OTHER},
        {"INVITE", "User-Agent: UCCAPI Lync 2013\r\nx-nt-e164-clid: 1\r\n", false, CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "User-Agent: Skype for Business Avaya\r\n", false, CALL_ENDPOINT_TYPE_MICROSOFT},
        {"INVITE", "User-Agent: Nortel SIP GW\r\nContact: <sip:c@h;x-vexin-rud>\r\n", false,
         CALL_ENDPOINT_TYPE_NORTEL_SIP_GW},
        {"INVITE", "Supported: x-nortel-sipvc\r\nUser-Agent: Avaya\r\n", false, CALL_ENDPOINT_TYPE_NORTEL_SIP_GW},
        {"INVITE", "x-nt-e164-clid: +15551234\r\n", false, CALL_ENDPOINT_TYPE_NORTEL_SIP_GW},
        {"INVITE", "User-Agent: Nortel SIP\r\n", false, CALL_ENDPOINT_TYPE_OTHER},
        {"INVITE", "User-Agent: Avaya one-X\r\n", false, CALL_ENDPOINT_TYPE_AVAYA},
        {"INVITE", "Contact: <sip:c@h;x-vexin-rud>\r\nContact: <sip:d@h>\r\n", false, CALL_ENDPOINT_TYPE_QTB},
        {"INVITE", "Contact: <sip:d@h>\r\nContact: <sip:c@h;x-vexin-rud>\r\n", false, CALL_ENDPOINT_TYPE_OTHER},
        {"INVITE", "User-Agent: lync\r\n", false, CALL_ENDPOINT_TYPE_OTHER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.method + " " + c.headers);
        auto p = message(c.method, c.headers);
        EXPECT_EQ(identify(*p->message, c.inviteCheck, p->message->method), c.type);
    }

    // "RTCC/" or "UCWA/" count only for a SUBSCRIBE named by the caller.
    auto ucwa = message("SUBSCRIBE", "User-Agent: UCWA/6.0 client\r\n");
    // The record is a SUBSCRIBE in both calls; only the method argument differs, and it alone
    // changes the outcome.
    EXPECT_EQ(identify(*ucwa->message, false, METHOD_SUBSCRIBE), CALL_ENDPOINT_TYPE_MICROSOFT);
    EXPECT_EQ(identify(*ucwa->message, false, METHOD_INVITE), CALL_ENDPOINT_TYPE_OTHER);
    EXPECT_TRUE(messageIdentifiedAsRtccUcwa(ucwa->message.get()));
    // A UCWA user agent counts for messageIdentifiedAsRtccUcwa but not for
    // messageIdentifiedAsLync, even with invite checks on.
    EXPECT_FALSE(messageIdentifiedAsLync(ucwa->message.get(), true));
}

TEST(PeerIdentification, ServerCryptoscaleOfferCountsOnlyWithInviteChecks)
{
    auto p = message("INVITE", "User-Agent: some UA\r\n");
    MessageData& m = *p->message;
    SessionDescription* session = SessionDescription::allocate();
    MediaDescription* media = MediaDescription::allocate();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(media, nullptr);
    // A server cryptoscale type on one media description is the only change from a record that
    // otherwise identifies as CALL_ENDPOINT_TYPE_OTHER.
    media->cryptoscaleType = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER;
    session->addMediaDescription(media);
    m.sessionDescription = session;
    EXPECT_EQ(identify(m, true, METHOD_INVITE), CALL_ENDPOINT_TYPE_MICROSOFT);
    EXPECT_EQ(identify(m, false, METHOD_INVITE), CALL_ENDPOINT_TYPE_OTHER);
    EXPECT_TRUE(messageIdentifiedAsLync(&m, true));
    EXPECT_FALSE(messageIdentifiedAsLync(&m, false));
    // The media object stays owned by the session, so its cryptoscale type can be changed in place
    // and seen by the next call.
    media->cryptoscaleType = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT;
    EXPECT_EQ(identify(m, true, METHOD_INVITE), CALL_ENDPOINT_TYPE_OTHER);
    // The pointer is cleared after freeing, so the record holds no pointer to freed memory when it
    // is destroyed.
    SessionDescription::free(session);
    m.sessionDescription = nullptr;
}

TEST(PeerIdentification, UserAgentCopyIsCut)
{
    auto p = message("INVITE", "User-Agent: 0123456789\r\n");
    CallEndpointType type;
    char agent[5];
    identifyEndpoint(p->message.get(), false, agent, sizeof(agent), &type, METHOD_INVITE);
    // A 5-byte buffer holds 4 characters plus the terminator, so "0123456789" is cut to "0123".
    EXPECT_STREQ(agent, "0123");
    // With no buffer and size 0, no copy is made, but the kind is still written.
    identifyEndpoint(p->message.get(), false, nullptr, 0, &type, METHOD_INVITE);
    EXPECT_EQ(type, CALL_ENDPOINT_TYPE_OTHER);
}

TEST(ViaHelpers, RemoteAddress)
{
    using P = NetworkProvider;
    struct Case
    {
        std::string via;
        P::NETWORK_PROVIDER_TYPE transport;
        uint32_t result;
        std::string address;
        unsigned short port;
    };
    // Each Via is paired with the transport of the connection it arrived on. Only result 1 fills
    // the address and port. Without a port, TLS defaults to 5061 and UDP to 5060.
    const Case cases[] = {
        {"SIP/2.0/TCP 192.0.2.1:5070;branch=z9hG4bK1", P::NETWORK_PROVIDER_TYPE_TCP, 1, "192.0.2.1", 5070},
        {"SIP/2.0/TCP 192.0.2.1:5070;branch=z9hG4bK1", P::NETWORK_PROVIDER_TYPE_TLS, 5, "", 0},
        {"SIP/2.0/TLS [2001:db8::1];branch=x", P::NETWORK_PROVIDER_TYPE_TLS, 1, "2001:db8::1", 5061},
        {"SIP/2.0/TLS [2001:db8::1]:5081;branch=x", P::NETWORK_PROVIDER_TYPE_TLS, 1, "2001:db8::1", 5081},
        {"SIP/2.0/UDP 10.0.0.1;rport", P::NETWORK_PROVIDER_TYPE_UDP, 1, "10.0.0.1", 5060},
        {"SIP / 2.0 / UDP  10.0.0.1 ;rport", P::NETWORK_PROVIDER_TYPE_UDP, 1, "10.0.0.1", 5060},
        {"SIP/2.0/UDP 10.0.0.1;rport", P::NETWORK_PROVIDER_TYPE_TCP, 4, "", 0},
        {"SIP/2.0/TLS 10.0.0.1;rport", P::NETWORK_PROVIDER_TYPE_TCP, 6, "", 0},
        {"SIP/2.0/SCTP 10.0.0.1;rport", P::NETWORK_PROVIDER_TYPE_TCP, 7, "", 0},
        {"SIP/2.0/TCP proxy.example.com;branch=x", P::NETWORK_PROVIDER_TYPE_TCP, 8, "", 0},
        {"SIP/2.0/TCP 192.0.2.1", P::NETWORK_PROVIDER_TYPE_TCP, 3, "", 0},
        {"SIP/3.1/TCP 192.0.2.1;branch=x", P::NETWORK_PROVIDER_TYPE_TCP, 3, "", 0},
        {"XIP/2.0/TCP 192.0.2.1;branch=x", P::NETWORK_PROVIDER_TYPE_TCP, 3, "", 0},
        {" SIP/2.0/TCP 192.0.2.1;branch=x", P::NETWORK_PROVIDER_TYPE_TCP, 3, "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.via);
        ViaLine via{};
        // ViaLine via{} zeroes the whole struct, so the copied text is followed by zero bytes.
        // length gives the real size.
        memcpy(via.text, c.via.data(), c.via.size());
        via.length = c.via.size();
        IpAddress address;
        ipAddressMakeInvalid(&address);
        unsigned short port = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(getRemoteAddressFromVia(&address, &port, &via, c.transport), c.result);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Only the host-name case, result 8, prints to standard output; every other case must
        // print nothing.
        EXPECT_EQ(printed, c.result == 8 ? "Todo: cope with domain names in via lines\n" : "");
        if (c.result == 1)
        {
            IpAddress expected;
            ASSERT_TRUE(ipAddressFromString(&expected, c.address));
            EXPECT_TRUE(ipAddressesEqual(&address, &expected));
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(ViaHelpers, Branch)
{
    // The last branch parameter wins ("c"). "branch=" at the very start of the text is not found,
    // while "xbranch=" is found with an empty value.
    struct Case
    {
        std::string via;
        bool found;
        std::string branch;
    } cases[] = {
        {"SIP/2.0/TCP h;branch=a;received=b;branch=c", true, "c"},
        {"SIP/2.0/TCP h;branch=z9hG4bK-1;rport", true, "z9hG4bK-1"},
        {"SIP/2.0/TCP h;rport", false, ""},
        {"branch=", false, ""},
        {"xbranch=", true, ""},
    };
    for (const Case& c : cases)
    {
        ViaLine via{};
        memcpy(via.text, c.via.data(), c.via.size());
        via.length = c.via.size();
        const char* branch = nullptr;
        unsigned long length = 0;
        EXPECT_EQ(getBranchFromVia(&branch, &length, &via), c.found) << c.via;
        if (c.found)
            EXPECT_EQ(std::string(branch, length), c.branch);
    }
}
