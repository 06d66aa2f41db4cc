// SIPp scenarios against the answering harness over TCP, one table: what the
// peer sends, what it must get back, and what the application must hear.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace
{

using namespace std::chrono_literals;
using SipTesting::RecordingCallControl;

// SDP offer with one PCMU audio stream; the bracketed keywords are filled in by SIPp for each
// call, so the same text serves every INVITE and UPDATE.
const char* kSdp = "v=0\n"
                   "o=user1 53655765 2353687637 IN IP4 [local_ip]\n"
                   "s=-\n"
                   "c=IN IP4 [media_ip]\n"
                   "t=0 0\n"
                   "m=audio [media_port] RTP/AVP 0\n"
                   "a=rtpmap:0 PCMU/8000\n";

// One request of the scenario; "to" is empty for an initial request and
// "[peer_tag_param]" inside the dialog.
std::string send(const std::string& method, int cseq, const std::string& extra = "", const std::string& body = "",
                 const std::string& via = "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]",
                 const std::string& toTag = "[peer_tag_param]", const std::string& callId = "[call_id]",
                 const std::string& cseqMethod = "")
{
    // An empty body gets no Content-Type at all. A body starting with '<' is taken as the XML
    // media-control document and anything else as SDP; for example, kMediaControl begins with
    // "<?xml" and selects application/media_control+xml.
    std::string contentType = body.empty() ? "" : body[0] == '<' ? "Content-Type: application/media_control+xml\n"
                                                                  : "Content-Type: application/sdp\n";
    // The request goes inside CDATA so that SIPp sends it as written, only replacing its keywords.
    // The toTag text is glued straight after the To URI, so it must carry its own leading ";tag="
    // (which [peer_tag_param] does) or be empty. Each header in extra must end with a newline.
    // cseqMethod lets a request carry another method in its CSeq, and [len] makes SIPp compute the
    // body length.
    return "<send><![CDATA[\n" + method + " sip:service@[remote_ip]:[remote_port] SIP/2.0\nVia: " + via +
           "\nFrom: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
           "To: <sip:service@[remote_ip]:[remote_port]>" +
           toTag + "\nCall-ID: " + callId + "\nCSeq: " + std::to_string(cseq) + " " +
           (cseqMethod.empty() ? method : cseqMethod) +
           "\nContact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n" + extra +
           contentType + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

// An optional recv lets SIPp move on when a later message arrives instead, as with provisional
// responses that may be skipped. Any actions passed in go inside the element; for example,
// recv("200", check("application/sdp", 1)) yields a recv element wrapping one action.
std::string recv(const std::string& code, const std::string& inner = "", bool optional = false)
{
    std::string attributes = "response=\"" + code + "\"" + (optional ? " optional=\"true\"" : "");
    if (inner.empty())
        return "<recv " + attributes + "/>\n";
    return "<recv " + attributes + ">" + inner + "</recv>\n";
}

// Fails the scenario unless the received message matches.
std::string check(const std::string& regexp, int variable)
{
    // With check_it set, SIPp fails the call when the regexp finds nothing in the message. The
    // match is stored in the numbered variable, which scenario() then declares as referenced.
    return "<action><ereg regexp=\"" + regexp + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" +
           std::to_string(variable) + "\"/></action>";
}

// Keeps SIPp in the call for a while after its last step. The 300 ms after a bodiless ACK gives
// the harness time to end the call, and the 4000 ms keeps calls ringing while other callers
// arrive.
std::string pause(int ms)
{
    return "<pause milliseconds=\"" + std::to_string(ms) + "\"/>\n";
}

std::string scenario(const std::string& body)
{
    // Checked matches are only stored: name them as used.
    std::string used = body.find("assign_to=\"2\"") != std::string::npos   ? "<Reference variables=\"1,2\"/>\n"
                       : body.find("assign_to=\"1\"") != std::string::npos ? "<Reference variables=\"1\"/>\n"
                                                                            : "";
    // Only variables 1 and 2 are ever assigned by the cases. If variable 2 appears, both are
    // declared, since every case using 2 also uses 1, as reinvite_and_update does.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"zq\">\n" + body + used +
           "</scenario>\n";
}

// An answered call up to its ACK.
std::string establish()
{
    // The INVITE has an empty To tag because no dialog exists yet. 100 and 180 may be skipped but
    // 200 must arrive. The ACK reuses CSeq 1 and the peer's tag, so the next request in the dialog
    // must use CSeq 2 or higher.
    return send("INVITE", 1, "", kSdp, "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
           recv("100", "", true) + recv("180", "", true) + recv("200", "", false) + send("ACK", 1);
}

// The caller passes the next free CSeq of the dialog, for example 4 after an UPDATE sent with 3.
std::string hangUp(int cseq)
{
    return send("BYE", cseq) + recv("200");
}

// Asks for a picture fast update. Its leading '<' makes send() label it as media control rather
// than SDP.
const char* kMediaControl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder>"
                            "<picture_fast_update/></to_encoder></vc_primitive></media_control>";

// One row of the table, run against its own harness.
struct Case
{
    // Used as the trace label and as the base name of the .xml, .err and .out files, so it must be
    // unique within the table and usable as a file name.
    const char* name;
    // The scenario body only; scenario() wraps it in the XML document at run time.
    std::string xml;
    // Harness policy. false leaves the INVITE ringing, so a CANCEL or a second INVITE arrives
    // before any answer.
    bool answer = true;
    // Set on the stack before SIPp starts. options_quiescent relies on it to get 503 instead of
    // 200.
    bool quiescent = false;
    // What the application heard, checked once SIPp succeeded.
    std::function<bool(RecordingCallControl&)> heard;
};

class SippScenarioTest : public SipStackTest::StackFixture
{
protected:
    // Removes the scratch directory with every scenario and log before the base fixture is torn
    // down.
    void TearDown() override
    {
        PeerTest::run("rm -rf " + directory);
        StackFixture::TearDown();
    }

    // Create can return null, so each caller asserts on the result. Capacity defaults to 16 calls;
    // the two-call test passes 2.
    std::unique_ptr<SipTesting::AnsweringHarness> start(bool answer, uint16_t calls = 16)
    {
        SipTesting::AnsweringHarness::Options options;
        options.calls = calls;
        options.policy.answer = answer;
        return SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
    }

    // Runs one SIPp call of the scenario; its exit status (0: every step passed).
    int sipp(SipTesting::AnsweringHarness* harness, const std::string& xml, const std::string& name)
    {
        // Each call gets its own file, so the logs of a failed case are not overwritten by the
        // next case.
        std::string file = directory + "/" + name + ".xml";
        FILE* out = fopen(file.c_str(), "w");
        fputs(xml.c_str(), out);
        fclose(out);
        // timeout bounds a hung scenario to 60 s and gives a non-zero status. -t t1 uses one TCP
        // connection, and -m 1 makes SIPp exit after a single call. The errors and output are
        // written under the case name, where failure() reads them back.
        std::string command = "cd " + directory + " && timeout 60 sipp -sf " + file + " -t t1 127.0.0.1:" +
                              std::to_string(harness->tcpPort()) + " -i 127.0.0.1 -p " +
                              std::to_string(PeerTest::freePort()) + " -m 1 -nostdin -trace_err -error_file " +
                              directory + "/" + name + ".err > " + directory + "/" + name + ".out 2>&1";
        return PeerTest::run(command);
    }
    // The error trace first, then SIPp's console output, as the message attached to a failed
    // assertion.
    std::string failure(const std::string& name)
    {
        return PeerTest::readFile(directory + "/" + name + ".err") + PeerTest::readFile(directory + "/" + name + ".out");
    }

    // One scratch directory per test instance, shared by all the cases that test runs.
    std::string directory = PeerTest::scratchDirectory();
};

TEST_F(SippScenarioTest, EachScenarioIsAnsweredAsADialogNeeds)
{
    // [last_Via:] takes the Via of the last response received, which carries the INVITE's branch.
    // This ACK therefore matches the INVITE transaction that ended with a non-2xx final response.
    const std::string ack487 = send("ACK", 1, "", "", "[last_Via:]", "[peer_tag_param]", "[call_id]");
    const Case cases[] = {
        {"cancel_before_answer",
         send("INVITE", 1, "", kSdp, "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
             recv("100", "", true) + recv("180") +
             send("CANCEL", 1, "", "", "[last_Via:]", "") + recv("487") + recv("200") + ack487,
         false, false,
         [](RecordingCallControl& c) { return c.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_CANCEL) == 1; }},
        {"reinvite_and_update",
         establish() + send("INVITE", 2, "", kSdp) + recv("100", "", true) +
             recv("200", check("application/sdp", 1)) + send("ACK", 2) + send("UPDATE", 3, "", kSdp) +
             recv("200", check("application/sdp", 2)) + hangUp(4),
         true, false,
         [](RecordingCallControl& c) {
             // The re-INVITE (CSeq 2) and the UPDATE (CSeq 3) must each be heard once. Only the
             // re-INVITE is completed by an ACK, so only value 2 is expected for
             // sessionDescriptionAccepted.
             return c.count("newSessionDescription", 2) == 1 && c.count("newSessionDescription", 3) == 1 &&
                    c.count("sessionDescriptionAccepted", 2) == 1 &&
                    c.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_BYE) == 1;
         }},
        {"session_interval_too_small",
         send("INVITE", 1, "Supported: timer\nSession-Expires: 60\n", kSdp,
              "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
             recv("422", check("Min-SE: 90", 1)) + ack487,
         true, false, [](RecordingCallControl& c) { return c.count("incomingCall") == 0; }},
        {"invite_while_first_unanswered",
         send("INVITE", 1, "", kSdp, "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
             recv("100", "", true) + recv("180") + send("INVITE", 2, "", kSdp) + recv("500") +
             send("ACK", 2, "", "", "[last_Via:]"),
         false, false, [](RecordingCallControl& c) { return c.count("incomingCall") == 1; }},
        {"info_media_control",
         establish() + send("INFO", 2, "", kMediaControl) + recv("200") + hangUp(3), true, false,
         [](RecordingCallControl& c) { return c.count("mediaControlDataReceived", 1) == 1; }},
        {"options", send("OPTIONS", 1, "", "", "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
                        recv("200"),
         true, false, nullptr},
        {"options_quiescent",
         send("OPTIONS", 1, "", "", "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
             recv("503"),
         true, true, nullptr},
        {"unknown_method_and_register",
         send("FROB", 1, "", "", "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") + recv("405") +
             send("REGISTER", 2, "", "", "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
             recv("405"),
         true, false, nullptr},
        {"bye_unknown_call",
         send("BYE", 1, "", "", "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]") + recv("481"), true,
         false, nullptr},
        {"invite_and_ack_without_sdp",
         send("INVITE", 1, "", "", "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
             recv("100", "", true) + recv("180", "", true) + recv("200", check("application/sdp", 1)) +
             send("ACK", 1) + pause(300),
         true, false,
         [](RecordingCallControl& c) {
             // The INVITE had no offer, so the SDP must come in the ACK. A bodiless ACK makes the
             // stack end the call with this reason, and the pause keeps SIPp connected while it
             // does.
             return c.count("callEnded", Sip::CALL_DISCONNECT_REASON_LATE_OFFER_ACK_WITHOUT_SDP) == 1;
         }},
    };
    // Each case builds a fresh harness, so calls and recorded events never carry over from one
    // case to the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto harness = start(k.answer);
        ASSERT_NE(harness, nullptr);
        // Set before SIPp runs so that the very first request already meets the chosen mode.
        harness->stack()->setQuiescentMode(k.quiescent);
        ASSERT_EQ(sipp(harness.get(), scenario(k.xml), k.name), 0) << failure(k.name);
        // A null heard means only SIPp's exchange is checked. Otherwise the events are polled for
        // up to 20 s after SIPp exits, since the application can hear them after SIPp is done; on
        // failure the event count is printed.
        if (k.heard)
            EXPECT_TRUE(RecordingCallControl::waitFor([&] { return k.heard(harness->control()); }, 20s))
                << testing::PrintToString(harness->control().events().size());
    }
}

TEST_F(SippScenarioTest, ATwoCallStackRefusesTheThirdWithTheCallCount)
{
    // Two slots, and no answer, so each ringing caller holds its slot until it cancels.
    auto harness = start(false, 2);
    ASSERT_NE(harness, nullptr);
    // Each caller rings, holds its slot through a 4 s pause, then cancels and expects 487 before
    // the CANCEL's 200, and finally ACKs the 487.
    const std::string waiting =
        scenario(send("INVITE", 1, "", kSdp, "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
                 recv("100", "", true) + recv("180") + pause(4000) +
                 send("CANCEL", 1, "", "", "[last_Via:]", "") +
                 recv("487") + recv("200") + send("ACK", 1, "", "", "[last_Via:]"));
    // One caller after the other: two SIPp processes started at once can pick the same free port.
    std::thread first([&] { EXPECT_EQ(sipp(harness.get(), waiting, "first"), 0) << failure("first"); });
    // The second caller starts only once the first is heard.
    EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->control().count("incomingCall") == 1; }, 20s));
    std::thread second([&] { EXPECT_EQ(sipp(harness.get(), waiting, "second"), 0) << failure("second"); });
    // Both slots are taken while the callers are still in their 4 s pauses; the third INVITE must
    // arrive within that window.
    ASSERT_TRUE(RecordingCallControl::waitFor([&] { return harness->control().count("incomingCall") == 2; }, 20s));
    // The refusal's reason phrase must name the limit, 2.
    const std::string third = scenario(
        send("INVITE", 1, "", kSdp, "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]", "") +
        recv("486", check("SIP/2.0 486 maximum number of SIP calls reached: 2", 1)) +
        send("ACK", 1, "", "", "[last_Via:]"));
    // Runs on this thread while both callers are still ringing.
    EXPECT_EQ(sipp(harness.get(), third, "third"), 0) << failure("third");
    first.join();
    second.join();
    // The refused third call is never reported to the application.
    EXPECT_EQ(harness->control().count("incomingCall"), 2u);
    // Both slots return only after the CANCELs complete, hence the long wait.
    EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 40s));
}

} // namespace
