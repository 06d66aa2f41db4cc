// Writer rules beyond the layouts: routing, CSeq method, Contact variants,
// body failures (never sent), escaping of outside texts and unknown codes.
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <cstring>
#include <string>

#include "common/session_description/session_description.h"
#include "common/text_utils/text_writer.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_stack/transaction.h"

using namespace SipStackTest;
using Sip::CallData;
using Sip::Transaction;

namespace {

// Reports only the transport type it was built with. The tests pass a TCP or a TLS instance to
// choose the transport the writer sees for a transaction.
class Provider : public Sip::NetworkProvider
{
public:
    explicit Provider(NETWORK_PROVIDER_TYPE type) : m_type(type) {}
    NETWORK_PROVIDER_TYPE getType() const override { return m_type; }

private:
    NETWORK_PROVIDER_TYPE m_type;
};

// Keeps each user value passed to serviceRequestFailure, in call order. A test can then check how
// many failure notices were sent and what value each one carried.
class RecordingProvider : public MinimalProvider
{
public:
    void serviceRequestFailure(uint64_t user) override { failures.push_back(user); }
    std::vector<uint64_t> failures;
};

// Each test gets a fresh stack and one INVITE call that already has local, remote and contact URIs
// and a remote tag. The writer fills From, To and Contact from this call.
class WriterRules : public StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = 4;
        parameters.semaphoreCount = 4;
        // The stack reports service request failures to recording, so its failures vector collects
        // them for the C3P test.
        stack = Sip::SipStack::Create(&recording, &parameters);
        ASSERT_NE(stack, nullptr);
        call = stack->createCall("rules@x", Sip::METHOD_INVITE, true);
        call->setLocalUriLine("sip:me@x");
        call->setRemoteUriLine("sip:you@y");
        call->setRemoteTag("rt", "");
        call->setContactUri("sip:me@10.0.0.1");
        // 4242 is the value that UnwritableC3pFailsTheMessageAndTellsServiceClients expects to
        // find in recording.failures.
        call->setUserPointer(4242);
    }
    void TearDown() override
    {
        // Transactions that the tests created on the call are released through the call before the
        // call itself is deleted.
        call->destroyAllTransactions();
        stack->deleteCall(call);
        StackFixture::TearDown();
    }

    // Creates a client transaction, over tcp unless another provider is given. The method must be
    // set before generateRequest, because generateRequest builds the request from the call and
    // that method.
    Transaction* client(Sip::MESSAGE_METHOD method, Sip::NetworkProvider* provider = nullptr)
    {
        Transaction* t = Transaction::Create(stack, call, provider != nullptr ? provider : &tcp, nullptr);
        t->setMethod(method);
        t->generateRequest();
        return t;
    }

    // Writes t into one shared static buffer, limited to capacity bytes. It returns whatever the
    // writer put there, even when the writer reported failure, and ok receives the writer's
    // result. The buffer is reused on every call, so each returned string is a copy taken before
    // the next compose overwrites it.
    std::string compose(Transaction* t, bool* ok = nullptr, uint32_t capacity = 32768)
    {
        static char buffer[32768];
        TextBuffer<char> out(buffer, capacity);
        bool written = t->writeTransactionToBuffer(&out);
        if (ok != nullptr)
            *ok = written;
        return std::string(buffer, out.getUsed());
    }

    // Returns the whole header line, name included, for the first header with this name, or an
    // empty string when there is none. Requiring a CRLF before the name keeps the start line from
    // matching. For example, "...\r\nRoute: <a>\r\n" searched with "Route" gives "Route: <a>".
    static std::string line(const std::string& message, const std::string& name)
    {
        size_t at = message.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        size_t start = at + 2;
        return message.substr(start, message.find("\r\n", start) - start);
    }

    RecordingProvider recording;
    Provider tcp{Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TCP};
    Provider tls{Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TLS};
    CallData* call = nullptr;
};

// The first route has no lr flag, so it becomes the request URI ("BYE <sip:p1@proxy>") and only
// the remaining route is listed. When every route is loose, the request URI is the remote contact
// and all routes are listed in their order. The lengths are the sizes of the texts:
// "<sip:p1@proxy>" has 14 characters and ";lr" adds 3.
TEST_F(WriterRules, StrictAndLooseRouteSets)
{
    Sip::RecordRouteList routes{};
    routes.append("<sip:p1@proxy>", 14, false);
    routes.append("<sip:p2@proxy;lr>", 17, true);
    call->setRouteSet(&routes);
    std::string strict = compose(client(Sip::METHOD_BYE));
    EXPECT_EQ(strict.substr(0, strict.find("\r\n")), "BYE <sip:p1@proxy> SIP/2.0");
    EXPECT_EQ(line(strict, "Route"), "Route: <sip:p2@proxy;lr>");
    EXPECT_EQ(strict.find("Route: <sip:p1@proxy>"), std::string::npos);

    Sip::RecordRouteList loose{};
    loose.append("<sip:p1@proxy;lr>", 17, true);
    loose.append("<sip:p2@proxy;lr>", 17, true);
    call->setRouteSet(&loose);
    call->setRemoteContactUri("sip:you@10.0.0.2");
    std::string message = compose(client(Sip::METHOD_BYE));
    EXPECT_EQ(message.substr(0, message.find("\r\n")), "BYE sip:you@10.0.0.2 SIP/2.0");
    EXPECT_NE(message.find("Route: <sip:p1@proxy;lr>\r\nRoute: <sip:p2@proxy;lr>\r\n"), std::string::npos);
    // Clears both lists before they go out of scope, since the call was handed their addresses.
    routes.clear();
    loose.clear();
}

// The transaction and its CSeq number stay the same throughout. While the state is calling, the
// CSeq line names INVITE; after the state moves to completed, it names ACK.
TEST_F(WriterRules, InviteCseqNamesAckOnceItLeftCalling)
{
    Transaction* invite = client(Sip::METHOD_INVITE);
    invite->setState(Sip::TRANSACTION_STATE_CALLING, "test", __LINE__);
    EXPECT_NE(compose(invite).find("CSeq: " + std::to_string(invite->getCSeq()) + " INVITE\r\n"), std::string::npos);
    invite->setState(Sip::TRANSACTION_STATE_COMPLETED, "test", __LINE__);
    EXPECT_NE(compose(invite).find("CSeq: " + std::to_string(invite->getCSeq()) + " ACK\r\n"), std::string::npos);
}

// Each block below changes one input to the Contact line (the contact parameters, the transport,
// the instance GUID or the URI length) and compares the whole line.
TEST_F(WriterRules, ContactVariants)
{
    Sip::ContactLineParameters both{};
    strcpy(both.recordingParameters, "rec/path");
    strcpy(both.streamingParameters, "rtmp://stream");
    both.isFocus = true;
    call->setContactParameters(&both);
    std::string message = compose(client(Sip::METHOD_INFO, &tls));
    // Recording and streaming parameters are both set, yet only the recording parameter is
    // written, after isFocus.
    EXPECT_EQ(line(message, "Contact"), "Contact: <sip:me@10.0.0.1;transport=tls>;isFocus;x-vexin-rec=\"rec/path\"");

    Sip::ContactLineParameters stream{};
    strcpy(stream.streamingParameters, "rtmp://stream");
    call->setContactParameters(&stream);
    // With only streaming set and the call marked as a rud endpoint, the expected line gains the
    // audio, video, rud and multiple-screen tags followed by the stream parameter.
    call->setRudEndpoint(true);
    Transaction* t = client(Sip::METHOD_INFO, &tcp);
    // The call's secure-signalling flag asks for TLS even on TCP.
    EXPECT_EQ(line(compose(t), "Contact"),
              "Contact: <sip:me@10.0.0.1;transport=tls>;audio;video;x-vexin-rud;x-vexin-multiple-screen=3"
              ";x-vexin-stream=\"rtmp://stream\"");
    // Clearing secure signalling lets the TCP provider show through as transport=tcp.
    call->callInformation()->secureSignalling = false;
    ZqGuid guid;
    // Bytes 0xa0 to 0xaf appear as upper-case hex in the instance URN, grouped 4-2-2-2-6 bytes.
    // After this change and the previous one, the expected line no longer has the audio, video or
    // rud tags.
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = uint8_t(0xa0 + i);
    t->setInstanceGuid(guid);
    EXPECT_EQ(line(compose(t), "Contact"),
              "Contact: <sip:me@10.0.0.1;transport=tcp>;+sip.instance=\"<urn:uuid:A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF>\""
              ";x-vexin-stream=\"rtmp://stream\"");

    // Over 256 characters: written whole and reported.
    std::string longUri = "sip:" + std::string(300, 'c') + "@x";
    call->setContactUri(longUri.c_str());
    std::string longContact = line(compose(t), "Contact");
    EXPECT_NE(longContact.find(longUri), std::string::npos);
    // The logged length is the length of the whole line as read back, "Contact: " prefix included.
    std::string expected = "4 : Contact line length > 256 (" + std::to_string(longContact.size()) +
                           "), truncation may occur";
    EXPECT_TRUE(logger.contains(expected)) << expected;
}

TEST_F(WriterRules, TruncatedSdpIsNeverSent)
{
    // 400 audio sections of 47 bytes each (25 for the m= line plus 22 for the rtpmap) follow the
    // session lines, 18800 bytes in all. This gives a description the writer truncates, and the
    // message must then fail instead of going out with part of a body.
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n";
    for (int i = 0; i < 400; ++i)
        sdp += "m=audio " + std::to_string(40000 + 2 * i) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    static char scratch[65536];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    parser.writeData(sdp.data(), sdp.size());
    SessionDescription* description = parser.getSessionDescription();
    ASSERT_NE(description, nullptr);
    Transaction* invite = client(Sip::METHOD_INVITE);
    invite->setState(Sip::TRANSACTION_STATE_CALLING, "test", __LINE__);
    invite->setSessionDescription(description);
    bool ok = true;
    std::string message = compose(invite, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(invite->getMessageSendState(), Transaction::MESSAGE_SEND_STATE_FAILED);
    // Not even the first media section may appear in the output, so no part of the truncated body
    // is written.
    EXPECT_EQ(message.find("m=audio"), std::string::npos);
    bool logged = false;
    for (const auto& l : logger.lines())
        logged = logged || l.find("1 SIP INVITE session description truncated to ") == 0;
    EXPECT_TRUE(logged);
}

TEST_F(WriterRules, UnwritableC3pFailsTheMessageAndTellsServiceClients)
{
    // Every field is zero except type and method, so the role stays empty.
    C3p::Message bad;
    memset(&bad, 0, sizeof(bad));
    bad.type = C3p::TYPE_REQUEST;
    bad.method = C3p::METHOD_ADD_USER; // no role: the writer refuses
    // Each of INVITE, INFO and SERVICE must fail to compose when it carries the unwritable C3P
    // message.
    for (auto method : {Sip::METHOD_INVITE, Sip::METHOD_INFO, Sip::METHOD_SERVICE}) {
        Transaction* t = client(method);
        t->setState(Sip::TRANSACTION_STATE_CALLING, "test", __LINE__);
        t->setC3pMessage(&bad);
        bool ok = true;
        compose(t, &ok);
        EXPECT_FALSE(ok) << Sip::getMethodName(method);
    }
    // Three failed composes lead to exactly one failure notice, and it carries the call's user
    // pointer 4242.
    EXPECT_EQ(recording.failures, std::vector<uint64_t>{4242});
    EXPECT_TRUE(logger.contains("1 $RED$failed to write c3p message into SERVICE body"));
    EXPECT_TRUE(logger.contains("1 $RED$failed to write c3p message into INFO body"));
}

TEST_F(WriterRules, OutsideTextsInXmlBodiesAreEscaped)
{
    // The accepted content type selects the PIDF presence body for the NOTIFY below.
    call->setAcceptedContent("application/pidf+xml");
    Transaction* notify = client(Sip::METHOD_NOTIFY);
    Sip::PresenceMsRtc presence{};
    strcpy(presence.entityUri, "sip:a\"b@x");
    strcpy(presence.note, "<b>&");
    presence.activityAggregate = 400;
    notify->setPresence(&presence);
    std::string message = compose(notify);
    EXPECT_NE(message.find("entity=\"sip:a&quot;b@x\""), std::string::npos) << message;
    EXPECT_NE(message.find("<note>&lt;b&gt;&amp;</note>"), std::string::npos);
    EXPECT_EQ(message.find("ep:activities"), std::string::npos); // 400 has no activity word

    // The remote URI is written into the to attribute of the MRAS body, so its quotes and angle
    // brackets must be escaped there as well.
    call->setRemoteUriLine("sip:you@y;p=\"<x>\"");
    Transaction* service = client(Sip::METHOD_SERVICE);
    Sip::MrasRequestData mras{};
    mras.duration = 480;
    mras.location = Sip::MRAS_LOCATION_INTERNET;
    strcpy(mras.identity, "a&b");
    service->setMrasRequest(&mras);
    message = compose(service);
    EXPECT_NE(message.find("to=\"sip:you@y;p=&quot;&lt;x&gt;&quot;\""), std::string::npos) << message;
    EXPECT_NE(message.find("<identity>a&amp;b</identity><location>internet</location>"), std::string::npos);
    // Clean texts are written unchanged.
    EXPECT_NE(message.find("from=\"sip:me@x\""), std::string::npos);
}

TEST_F(WriterRules, ResponsesWithoutPhraseAndTruncatedBuffers)
{
    Sip::MessageData request;
    request.clear();
    request.method = Sip::METHOD_INVITE;
    strcpy(request.toUri, "sip:me@x");
    Transaction* t = Transaction::Create(stack, call, &tcp, nullptr);
    t->setRequest(&request);
    t->setResponseCode(301);
    // An unknown code is reported on stdout, not through the logger, and gets an empty reason
    // phrase. "SIP/2.0 301 " keeps its trailing space before the CRLF, which makes 14 characters.
    testing::internal::CaptureStdout();
    std::string message = compose(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trying to send unknown response code 301\n");
    EXPECT_EQ(message.substr(0, 14), "SIP/2.0 301 \r\n");

    t->setResponseCode(486);
    bool ok = true;
    // A 64-byte limit is too small for a 486 response. The writer must return false and log the
    // code together with the attempted length.
    compose(t, &ok, 64);
    EXPECT_FALSE(ok);
    bool logged = false;
    for (const auto& l : logger.lines())
        logged = logged || l.find("1 $RED$attempted to send truncated response (486) (") == 0;
    EXPECT_TRUE(logged);
}

TEST_F(WriterRules, MethodsWithoutWriterWriteNothing)
{
    // REFER, NEGOTIATE and NONE have no request layout. For each of them nothing is written and
    // the result is false.
    for (auto method : {Sip::METHOD_REFER, Sip::METHOD_NEGOTIATE, Sip::METHOD_NONE}) {
        Transaction* t = client(method);
        bool ok = true;
        EXPECT_EQ(compose(t, &ok), "");
        EXPECT_FALSE(ok);
    }
}

TEST_F(WriterRules, SubscriptionStateTexts)
{
    // Subscription state values 0, 1 and 2 map to pending, active and terminated with reason
    // noresource.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "Subscription-State: pending"},
        {1, "Subscription-State: active"},
        {2, "Subscription-State: terminated;reason=noresource"},
    };
    for (const auto& [state, text] : cases) {
        Transaction* t = client(Sip::METHOD_NOTIFY);
        t->setSubscriptionState(true, state);
        EXPECT_EQ(line(compose(t), "Subscription-State"), text);
    }
}

TEST_F(WriterRules, OkToAnOfferedInviteCarriesTheDisplayName)
{
    // The quotes in the display name come out backslash-escaped inside the quoted display name of
    // To.
    call->setDisplayName("Rec \"1\"");
    // In offered state, the 200 to the INVITE puts the call's display name and its local tag into
    // To.
    call->setState(Sip::CALL_STATE_OFFERED);
    Sip::MessageData request;
    request.clear();
    request.method = Sip::METHOD_INVITE;
    strcpy(request.toUri, "sip:me@x");
    Transaction* t = Transaction::Create(stack, call, &tcp, nullptr);
    t->setRequest(&request);
    t->setResponseCode(200);
    call->setSessionTimer(1800, 90, false, false, false);
    std::string message = compose(t);
    EXPECT_EQ(line(message, "To"), std::string("To: \"Rec \\\"1\\\"\" <sip:me@x>;tag=") + call->getLocalTag());
    EXPECT_EQ(line(message, "Require"), ""); // the peer did not announce session timers
    EXPECT_EQ(line(message, "Session-Expires"), "Session-Expires: 1800");
}

} // namespace
