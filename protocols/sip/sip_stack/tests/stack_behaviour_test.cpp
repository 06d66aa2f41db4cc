// Finding calls for received messages, reason codes, call data setters,
// operations by handle and the stack's dump.
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"

using namespace SipStackTest;
using Sip::CallData;

namespace {

// Only getType is overridden, and a message carrying a provider of this type makes its new call
// encrypted.
class TlsProvider : public Sip::NetworkProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TLS; }
};

class FindOrCreate : public StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(4), nullptr);
    }

    // Resets the message, then sets only what findOrCreateCall matches on: Call-ID, method and To
    // tag. snprintf cuts and terminates the Call-ID. The To tag is copied without a terminator,
    // with its length kept in toTagLength, so it must fit the field.
    void fill(Sip::MessageData* message, const char* callId, Sip::MESSAGE_METHOD method, const char* toTag)
    {
        message->clear();
        snprintf(message->callId, sizeof(message->callId), "%s", callId);
        message->method = method;
        message->toTagLength = strlen(toTag);
        memcpy(message->toTag, toTag, message->toTagLength);
    }
};

// Each case registers one call with Call-ID cid-1, either local or incoming. It then feeds a
// message with that Call-ID and checks whether the registered call, a new call or nothing comes
// back.
TEST_F(FindOrCreate, OneRegisteredCall)
{
    struct Case
    {
        const char* name;
        bool existingLocal;
        Sip::MESSAGE_METHOD method;
        const char* toTag;
        enum { Existing, New, None } expect;
    };
    // An INVITE for an incoming call's Call-ID is refused. An INVITE that reuses a local call's
    // Call-ID gets a separate call that is not marked outgoing.
    const Case cases[] = {
        {"response to a local call", true, Sip::METHOD_RESPONSE, "t", Case::Existing},
        {"CANCEL", false, Sip::METHOD_CANCEL, "", Case::Existing},
        {"in-dialog BYE", false, Sip::METHOD_BYE, "tag", Case::Existing},
        {"second INVITE of an incoming call", false, Sip::METHOD_INVITE, "", Case::None},
        {"INVITE reusing a local Call-ID", true, Sip::METHOD_INVITE, "", Case::New},
        {"out-of-dialog OPTIONS", false, Sip::METHOD_OPTIONS, "", Case::None},
    };
    for (const Case& c : cases) {
        // createCall returns the call held, and it is released so that findOrCreateCall can take
        // it.
        CallData* existing = stack->createCall("cid-1", Sip::METHOD_INVITE, c.existingLocal);
        stack->releaseCall(existing);
        Sip::MessageData message;
        fill(&message, "cid-1", c.method, c.toTag);
        CallData* found = stack->findOrCreateCall(&message);
        switch (c.expect) {
        case Case::Existing:
            EXPECT_EQ(found, existing) << c.name;
            break;
        case Case::New:
            EXPECT_NE(found, nullptr) << c.name;
            EXPECT_NE(found, existing) << c.name;
            EXPECT_FALSE(found != nullptr && found->isCreatedOutgoing()) << c.name;
            break;
        case Case::None:
            EXPECT_EQ(found, nullptr) << c.name;
            break;
        }
        // A new call is deleted outright. The registered call, held again by the lookup, is only
        // released, so the next line can fetch and delete it by handle.
        if (found != nullptr && found != existing)
            stack->deleteCall(found);
        else if (found != nullptr)
            stack->releaseCall(found);
        // deleteCall is always given a held call, so the registered call is first held again
        // through getCall.
        stack->deleteCall(stack->getCall(existing->getHandle()));
        Sip::Stats stats;
        stack->getStats(&stats);
        // ASSERT ends the loop when a call is left in use, since that leftover would change the
        // pool for later cases.
        ASSERT_EQ(stats.callsInUse, 0u) << c.name;
    }
}

// An INVITE with an unknown Call-ID creates a call that takes encryption from the provider type
// and traversal from the message flag. A BYE with an unknown Call-ID creates nothing.
TEST_F(FindOrCreate, NewCallsTakeTraversalAndEncryptionFromTheMessage)
{
    TlsProvider tls;
    Sip::MessageData message;
    fill(&message, "fresh", Sip::METHOD_INVITE, "");
    message.provider = &tls;
    message.traversal = true;
    CallData* call = stack->findOrCreateCall(&message);
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->isEncrypted());
    EXPECT_TRUE(call->isEncryptedMedia());
    EXPECT_TRUE(call->getTraversal());
    EXPECT_FALSE(call->isCreatedOutgoing());
    stack->deleteCall(call);

    fill(&message, "fresh2", Sip::METHOD_BYE, "x");
    EXPECT_EQ(stack->findOrCreateCall(&message), nullptr); // not dialog-creating
}

// Two calls share the Call-ID "both": a local call, and an incoming call made by the second
// INVITE. A To tag equal to the incoming call's local tag selects the incoming call, and a To tag
// matching neither falls back to the local call.
TEST_F(FindOrCreate, LaterMessagesGoToTheNewerCallFirst)
{
    CallData* local = stack->createCall("both", Sip::METHOD_INVITE, true);
    stack->releaseCall(local);
    Sip::MessageData message;
    fill(&message, "both", Sip::METHOD_INVITE, "");
    CallData* incoming = stack->findOrCreateCall(&message);
    ASSERT_NE(incoming, nullptr);
    std::string incomingTag = incoming->getLocalTag();
    stack->releaseCall(incoming);

    fill(&message, "both", Sip::METHOD_ACK, incomingTag.c_str());
    CallData* found = stack->findOrCreateCall(&message);
    EXPECT_EQ(found, incoming);
    stack->releaseCall(found);
    fill(&message, "both", Sip::METHOD_BYE, "someone-else");
    found = stack->findOrCreateCall(&message);
    EXPECT_EQ(found, local);
    stack->releaseCall(found);
    stack->deleteCall(stack->getCall(incoming->getHandle()));
    stack->deleteCall(stack->getCall(local->getHandle()));
}

// Index r is the disconnect reason value. codes[r] is the response code expected from
// getResponseCode, with 0 for none, and local[r] says whether the disconnect counts as locally
// initiated. Value 40, beyond the tables, gives 0 and false.
TEST(DisconnectReasons, ResponseCodesAndLocalInitiation)
{
    const unsigned codes[35] = {0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                0,   0,   0,   400, 486, 403, 603, 404, 488, 403, 0,   408,
                                480, 481, 500, 502, 504, 0,   0,   0,   0,   0,   0};
    const bool local[35] = {false, false, false, true,  true,  true,  true,  true,  true,
                            true,  false, false, true,  true,  false, false, false, false,
                            false, false, false, false, false, false, false, false, false,
                            false, false, true,  true,  true,  true,  true,  true};
    for (uint32_t r = 0; r < 35; ++r) {
        EXPECT_EQ(Sip::SipStack::getResponseCode(Sip::CALL_DISCONNECT_REASON(r)), codes[r]) << r;
        EXPECT_EQ(Sip::disconnectLocallyInitiated(Sip::CALL_DISCONNECT_REASON(r)), local[r]) << r;
    }
    // The free function Sip::getResponseCode is checked here as well as the SipStack member.
    EXPECT_EQ(Sip::getResponseCode(Sip::CALL_DISCONNECT_REASON(40)), 0u);
    EXPECT_FALSE(Sip::disconnectLocallyInitiated(Sip::CALL_DISCONNECT_REASON(40)));
}

TEST(MethodHelpers, RequestAndDialogCreating)
{
    for (uint32_t m = 0; m <= 18; ++m) {
        auto method = Sip::MESSAGE_METHOD(m);
        // Values 1 to 16 are requests and 0, 17 and 18 are not. Only 2, 9, 12, 14 and 16 create
        // dialogs.
        EXPECT_EQ(Sip::messageIsRequest(method), m >= 1 && m <= 16) << m;
        EXPECT_EQ(Sip::messageIsDialogCreating(method), m == 2 || m == 9 || m == 12 || m == 14 || m == 16) << m;
    }
}

// Fixture with a two-call stack and one incoming call, "data-call", released after creation so
// tests reach it by handle. TearDown deletes it only if the handle still resolves, because some
// tests delete it themselves.
class CallDataTest : public StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(2), nullptr);
        call = stack->createCall("data-call", Sip::METHOD_INVITE, false);
        handle = call->getHandle();
        stack->releaseCall(call);
    }
    void TearDown() override
    {
        // getCall returns null for a deleted handle, which skips the delete here.
        if (CallData* held = stack->getCall(handle))
            stack->deleteCall(held);
        StackFixture::TearDown();
    }
    // Kept for pointer comparisons and the dump's address; it is not held between SetUp and the
    // tests.
    CallData* call = nullptr;
    uint64_t handle = 0;
};

TEST_F(CallDataTest, OperationsByHandleActOnlyOnLiveCalls)
{
    EXPECT_TRUE(stack->setDisplayName(handle, "Ann \"Q\" \\ Lee"));
    EXPECT_TRUE(stack->setTracingName(handle, "trace"));
    Sip::ContactLineParameters parameters{};
    EXPECT_TRUE(stack->getRemoteContactParameters(handle, &parameters));
    char callId[128];
    ASSERT_TRUE(stack->getSipCallId(handle, callId, sizeof(callId)));
    EXPECT_STREQ(callId, "data-call");
    Sip::CallInformation information;
    ASSERT_TRUE(stack->getCallInformation(handle, &information));
    EXPECT_STREQ(information.callId, "data-call");
    EXPECT_EQ(strlen(information.localTag), 16u);
    EXPECT_TRUE(information.secureSignalling);
    EXPECT_EQ(information.peerSecurityStatus, 3u);

    // XOR with 0x01000000 flips one bit of the handle's tag byte, so the handle no longer matches
    // the live call.
    const uint64_t dead[] = {0, handle ^ 0x01000000u};
    for (uint64_t h : dead) {
        EXPECT_FALSE(stack->setDisplayName(h, "x"));
        EXPECT_FALSE(stack->getSipCallId(h, callId, sizeof(callId)));
        EXPECT_FALSE(stack->getCallInformation(h, &information));
        EXPECT_FALSE(stack->getTraversal(h));
    }
}

TEST_F(CallDataTest, DisplayNamesAreEscapedAndCut)
{
    CallData* held = stack->getCall(handle);
    held->setDisplayName("a\"b\\c");
    // Each quote and backslash gains a backslash, so the 5 characters a"b\c become 7.
    EXPECT_STREQ(held->getDisplayName(), "a\\\"b\\\\c");
    // 126 characters and an escaped quote would need 128: the pair is dropped whole.
    held->setDisplayName(std::string(126, 'n').append("\"x").c_str());
    EXPECT_EQ(std::string(held->getDisplayName()), std::string(126, 'n'));
    // Without escapes, a 200-character name is cut to 127 characters.
    held->setDisplayName(std::string(200, 'm').c_str());
    EXPECT_EQ(strlen(held->getDisplayName()), 127u);
    stack->releaseCall(held);
}

TEST_F(CallDataTest, PastAddressesStopAtEightAndRefuseDuplicates)
{
    CallData* held = stack->getCall(handle);
    for (int i = 0; i < 10; ++i) {
        IpAddress address{};
        // The length given excludes the terminator and matches the text built for the address.
        ASSERT_TRUE(ipAddressFromString(&address, ("10.0.0." + std::to_string(i % 9)).c_str(),
                                        uint32_t(("10.0.0." + std::to_string(i % 9)).size())));
        held->storePastRemoteIpAddress(&address);
    }
    EXPECT_EQ(held->getPastAddressCount(), 8u);
    IpAddress ninth{};
    ipAddressFromString(&ninth, "10.0.0.8", 8);
    EXPECT_FALSE(held->isPastRemoteIpAddress(&ninth));
    stack->releaseCall(held);
}

TEST_F(CallDataTest, DnsRuleIsRefusedAfterEnd)
{
    CallData* held = stack->getCall(handle);
    held->setEndRequested();
    held->setDnsResolutionRule(Sip::DnsResolutionRule(2));
    stack->releaseCall(held);
    // The leading 1 is the log level, which RecordingLogger writes before each line.
    EXPECT_TRUE(logger.contains("1 trying to set DNS resolution rule after requesting call end"));
}

// The whole writeDebug output is compared byte for byte, so any change to the dump's wording,
// order or spacing must be made here as well. Each "Free ... 1" count comes from two calls with
// one in use.
TEST_F(CallDataTest, StackDumpGolden)
{
    CallData* held = stack->getCall(handle);
    held->setContactUri("sip:me@host");
    // 13 is the length of "proxy.example".
    held->setProxyAddress("proxy.example", 13);
    stack->releaseCall(held);
    char buffer[8192];
    TextBuffer<char> out(buffer, sizeof(buffer));
    stack->writeDebug(&out);
    char h[32], c[32];
    // Pointers are printed with zq_sprintf's %p so they match the stack's own output.
    zq_sprintf(h, sizeof(h), "%p", reinterpret_cast<void*>(handle)); // the stack's own %p form
    zq_sprintf(c, sizeof(c), "%p", static_cast<void*>(call));
    std::string expected = std::string("--= Call IDs =--\n") + "In use:\n" + "\tID data-call: call identifier " + h +
                           "\n" + "\t\tCall " + c + "\n" + "Free call ID objects: 1\n" + "--=   Calls  =--\n" +
                           "In use:\n" + "\t" + c + "\n" + "    Call ID: data-call; identifier " + h +
                           " (created by invite)\n" + "    State: 0   Descriptions: everSet:0 everReceived:0\n" +
                           "    Created outgoing: 0\n" + "    Endpoint Type: 0\n" + "    Network traffic UDP : 0\n" +
                           "    Past communication addresses : 0\n" + "\n" + "    Dns rule : 0\n" +
                           "    Timer: refresher:0 set:0 secs:1800 supported:true remoteSupperted:0\n" +
                           "    ms_to_expiry:0" + "    Local URI: ; contact URI: sip:me@host\n" +
                           "    Remote URI: ; contact URI: \n" + "    Proxy address in use: proxy.example\n" +
                           "Free calls: 1\n" + "--= Ms-Conversation-Id map (0) =--\n" + "\n";
    EXPECT_EQ(std::string(buffer, out.getUsed()), expected);
}

} // namespace

namespace {

// referCallFailed stores a REFER response code chosen by reason. The cases run in order on one
// call, so the 503 expected for reason 40 is the code left by reason 34.
TEST_F(CallDataTest, ReferAnswersByReason)
{
    struct Case
    {
        uint32_t reason;
        uint32_t code;
    };
    // 40 sets nothing: the earlier answer stays.
    const Case cases[] = {{0, 403},  {5, 403},  {6, 503},  {13, 503}, {14, 403}, {15, 403}, {16, 486},
                          {17, 403}, {18, 603}, {19, 481}, {20, 403}, {23, 403}, {24, 480}, {25, 481},
                          {26, 500}, {27, 502}, {28, 504}, {29, 503}, {34, 503}, {40, 503}};
    for (const Case& c : cases) {
        EXPECT_TRUE(stack->referCallFailed(handle, Sip::CALL_DISCONNECT_REASON(c.reason))) << c.reason;
        CallData* held = stack->getCall(handle);
        EXPECT_EQ(held->getReferResponseCode(), c.code) << c.reason;
        stack->releaseCall(held);
    }
    // REFER codes differ from disconnect response codes. Reason 19 answers a REFER with 481 but
    // gives 404 from getResponseCode, and reasons with no response code, such as 0, still give 403
    // or 503 for a REFER.
    EXPECT_EQ(Sip::SipStack::getResponseCode(Sip::CALL_DISCONNECT_REASON(19)), 404u);
    EXPECT_EQ(Sip::SipStack::getResponseCode(Sip::CALL_DISCONNECT_REASON(22)), 0u);
    EXPECT_TRUE(stack->referCallAccepted(handle));
    CallData* held = stack->getCall(handle);
    EXPECT_EQ(held->getReferResponseCode(), 200u);
    stack->releaseCall(held);
    // Handle 0 is refused, so nothing is stored and false is returned.
    EXPECT_FALSE(stack->referCallFailed(0, Sip::CALL_DISCONNECT_REASON(16)));
}

// Map entries carry a reference count. Deleting a call that carries the generated id drops one
// reference, and the entry is erased when the count reaches zero.
TEST_F(CallDataTest, SharedConversationIdLeavesTheMapWithItsLastCall)
{
    CallData* second = stack->createCall("data-call-2", Sip::METHOD_INVITE, false);
    ASSERT_NE(second, nullptr);
    {
        auto* map = stack->conversationIdMap();
        // The entry is written under the stack's map mutex, with a count of 2 for the two calls
        // that are about to carry the id.
        zq_mutex_lock(stack->conversationIdMapMutex(), __FILE__, __LINE__);
        (*map)["0123456789012345678901234567890123456789"] = {"ms-conv-1", 2};
        zq_mutex_unlock(stack->conversationIdMapMutex(), __FILE__, __LINE__);
    }
    second->setGeneratedConversationId("0123456789012345678901234567890123456789");
    CallData* first = stack->getCall(handle);
    first->setGeneratedConversationId("0123456789012345678901234567890123456789");
    stack->deleteCall(first);
    EXPECT_EQ(stack->conversationIdMap()->size(), 1u);
    EXPECT_EQ(stack->conversationIdMap()->begin()->second.references, 1u);
    stack->deleteCall(second);
    EXPECT_TRUE(stack->conversationIdMap()->empty());

    // A call whose id is missing from the map only warns.
    CallData* third = stack->createCall("data-call-3", Sip::METHOD_INVITE, false);
    third->setGeneratedConversationId("ffff");
    stack->deleteCall(third);
    // The leading 3 is the log level of the warning.
    EXPECT_TRUE(logger.contains("3 SIP: generated conversation id not found in interop map - continuing..."));
}

TEST_F(CallDataTest, CallInfoCarriesTheDialogState)
{
    CallData* held = stack->getCall(handle);
    held->setRemoteTag("their-tag", "");
    held->setRemoteContactUri("sip:peer@10.1.1.1");
    Sip::RecordRouteList routes{};
    // 11 is the length of each route line, such as "<sip:r1;lr>".
    routes.append("<sip:r1;lr>", 11, true);
    routes.append("<sip:r2;lr>", 11, true);
    held->setRouteSet(&routes);
    // Clearing the list after setRouteSet shows that the call keeps its own copy, since both
    // routes are still reported.
    routes.clear();
    stack->releaseCall(held);
    Sip::CallInformation info;
    ASSERT_TRUE(stack->getCallInformation(handle, &info));
    EXPECT_STREQ(info.remoteTag, "their-tag");
    EXPECT_STREQ(info.remoteContactUri, "sip:peer@10.1.1.1");
    ASSERT_EQ(info.routeSet.size(), 2u);
    EXPECT_STREQ(info.routeSet[0].line, "<sip:r1;lr>");
    EXPECT_STREQ(info.routeSet[1].line, "<sip:r2;lr>");
}

} // namespace

namespace {

// Turns variadic arguments into the va_list that transmissionTrace takes.
void transmission(Sip::SipStack* stack, const char* text, unsigned width, unsigned cseq, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    stack->transmissionTrace(text, width, cseq, format, arguments);
    va_end(arguments);
}

// With both logs off nothing is recorded. Once they are on, both lines are logged at level 4, and
// width 3 cuts "INVITE" to "INV".
TEST_F(CallDataTest, TraceHelpersLogOnlyWhenSwitchedOn)
{
    transmission(stack, "INVITE", 6, 5, "sent %u bytes", 100u);
    stack->dnsTrace("looked up %s", "example.com");
    EXPECT_TRUE(logger.lines().empty());
    stack->enableTransactionTransmissionLogging(true);
    stack->enableDnsLogging(true);
    transmission(stack, "INVITE", 3, 5, "sent %u bytes", 100u);
    stack->dnsTrace("looked up %s", "example.com");
    EXPECT_TRUE(logger.contains("4 SIP transmission (cseq 5): \"INV\", sent 100 bytes"));
    EXPECT_TRUE(logger.contains("4 DNS trace: looked up example.com"));
}

// Handle 0, a deleted call's handle, and a handle with changed tag bits are each refused by every
// operation that takes a handle. setTraceEnabled returns nothing, so it is only checked by the
// live call staying intact.
TEST_F(CallDataTest, EveryOperationByHandleRefusesUnknownHandles)
{
    CallData* doomed = stack->createCall("doomed", Sip::METHOD_INVITE, false);
    uint64_t deleted = doomed->getHandle();
    stack->deleteCall(doomed);
    Sip::ContactLineParameters parameters{};
    Sip::CallInformation information;
    char text[64];
    char dump[256];
    TextBuffer<char> out(dump, sizeof(dump));
    for (uint64_t h : {uint64_t(0), deleted, handle ^ 0x7f000000u}) {
        EXPECT_FALSE(stack->setContactUri(h, "sip:x"));
        EXPECT_FALSE(stack->setContactParameters(h, &parameters));
        EXPECT_FALSE(stack->setOrvelNatProxyAddress(h, "nat"));
        EXPECT_FALSE(stack->setDisplayName(h, "n"));
        EXPECT_FALSE(stack->setDnsResolutionRule(h, Sip::DnsResolutionRule(1)));
        EXPECT_FALSE(stack->setGlobalSessionId(h, "g"));
        EXPECT_FALSE(stack->setResourcePriority(h, "r"));
        EXPECT_FALSE(stack->setVexinCallInfoSupported(h, false));
        EXPECT_FALSE(stack->setVexinCallSecurityStatus(h, Sip::VEXIN_CALL_SECURITY_ENCRYPTED));
        EXPECT_FALSE(stack->setTracingName(h, "t"));
        EXPECT_FALSE(stack->getRemoteContactParameters(h, &parameters));
        EXPECT_FALSE(stack->getSipCallId(h, text, sizeof(text)));
        EXPECT_FALSE(stack->getCallInformation(h, &information));
        EXPECT_FALSE(stack->writeDebug(h, &out));
        EXPECT_FALSE(stack->getTraversal(h));
        EXPECT_FALSE(stack->referCallAccepted(h));
        stack->setTraceEnabled(h, true);
    }
    // The buffer staying empty shows that writeDebug wrote nothing for any refused handle.
    EXPECT_EQ(out.getUsed(), 0u);
    // The live call is untouched.
    char callId[64];
    ASSERT_TRUE(stack->getSipCallId(handle, callId, sizeof(callId)));
    EXPECT_STREQ(callId, "data-call");
}

} // namespace

namespace {

// While this test holds the call, the dump reports it as busy instead of printing its details.
TEST_F(CallDataTest, StackDumpReportsABusyCall)
{
    CallData* held = stack->getCall(handle);
    char buffer[8192];
    TextBuffer<char> out(buffer, sizeof(buffer));
    stack->writeDebug(&out);
    std::string dump(buffer, out.getUsed());
    EXPECT_NE(dump.find("\t\tCall exists, but currently busy\n"), std::string::npos) << dump;
    stack->releaseCall(held);
}

// Create returns null when callCount is 0, when the provider is null, or when the allocator is
// null, each tried with the other parts valid.
TEST(SipStackCreate, RefusesMissingParts)
{
    initialiseRuntimeOnce();
    MinimalProvider provider;
    HeapAllocator allocator;
    Sip::SipStackParameters parameters{};
    parameters.allocator = &allocator;
    parameters.callCount = 0;
    EXPECT_EQ(Sip::SipStack::Create(&provider, &parameters), nullptr);
    parameters.callCount = 2;
    EXPECT_EQ(Sip::SipStack::Create(nullptr, &parameters), nullptr);
    parameters.allocator = nullptr;
    EXPECT_EQ(Sip::SipStack::Create(&provider, &parameters), nullptr);
}

} // namespace
