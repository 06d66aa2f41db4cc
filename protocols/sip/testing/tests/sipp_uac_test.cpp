// SIPp's built-in caller against the answering harness over TCP: every call
// is set up, answered with our SDP and hung up, and our answers are formed as
// a dialog needs them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <thread>
#include <string>

#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace
{

using namespace std::chrono_literals;

class SippUacTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        SipTesting::AnsweringHarness::Options options;
        harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
        ASSERT_NE(harness, nullptr);
        directory = PeerTest::scratchDirectory();
    }
    void TearDown() override
    {
        harness.reset();
        PeerTest::run("rm -rf " + directory);
        StackFixture::TearDown();
    }
    std::unique_ptr<SipTesting::AnsweringHarness> harness;
    std::string directory;
};

// The calls whose INVITE has a 200 among tshark's fields of our responses: per frame,
// tab-separated lists of status codes, CSeq methods and Call-IDs, one entry per
// message (our side sends only responses, so the lists line up).
size_t answeredInvites(const std::string& fields)
{
    auto split = [](const std::string& text, char separator) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
            parts.push_back(text.substr(start, end - start));
        parts.push_back(text.substr(start));
        return parts;
    };
    std::set<std::string> calls;
    for (const std::string& line : split(fields, '\n')) {
        std::vector<std::string> columns = split(line, '\t');
        if (columns.size() != 3)
            continue;
        std::vector<std::string> codes = split(columns[0], ' '), methods = split(columns[1], ' '),
                                 ids = split(columns[2], ' ');
        for (size_t i = 0; i < codes.size() && i < methods.size() && i < ids.size(); ++i)
            if (codes[i] == "200" && methods[i] == "INVITE")
                calls.insert(ids[i]);
    }
    return calls.size();
}

TEST_F(SippUacTest, EveryCallSucceedsAndOurAnswersKeepTheDialog)
{
    // The connection goes when its last call goes (unless the peer probes it
    // with OPTIONS), so calls overlap for the whole run: each lasts 2.5 s.
    std::string messages = directory + "/messages.log";
    // The network analyser records the run on loopback for its SIP dissector.
    const std::string capture = directory + "/run.pcap";
    // A large capture buffer, so that a loaded machine loses no packet of the run.
    auto recorder = std::make_unique<PeerTest::Background>("tshark -q -B 64 -i lo -f 'tcp port " +
                                                           std::to_string(harness->tcpPort()) + "' -w " + capture);
    ASSERT_TRUE(SipTesting::RecordingCallControl::waitFor(
        [&] { return PeerTest::run("test -s " + capture) == 0; }, 20s));
    std::string command = "cd " + directory + " && timeout 120 sipp -sn uac -t t1 127.0.0.1:" +
                          std::to_string(harness->tcpPort()) + " -i 127.0.0.1 -p " +
                          std::to_string(PeerTest::freePort()) +
                          " -m 200 -l 50 -r 20 -d 2500 -nostdin -trace_msg -message_file " + messages +
                          " -trace_err -error_file " + directory + "/errors.log > " + directory + "/sipp.out 2>&1";
    ASSERT_EQ(PeerTest::run(command), 0) << PeerTest::readFile(directory + "/errors.log")
                                         << PeerTest::readFile(directory + "/sipp.out");

    auto& control = harness->control();
    EXPECT_EQ(control.count("incomingCall"), 200u);
    std::this_thread::sleep_for(1s); // the last packets reach the file
    recorder.reset();
    // Every INVITE was answered 200 in the dissector's eyes, and nothing is malformed.
    // All calls share one connection, so under load one segment may carry several of
    // our responses (and a 200 may be repeated until its ACK): the dissector's
    // messages are counted, not frames, as the calls they answer.
    std::string counted = directory + "/counted.txt";
    PeerTest::run("tshark -r " + capture + " -Y 'tcp.srcport == " + std::to_string(harness->tcpPort()) +
                  " && sip' -T fields -E occurrence=a -E aggregator=/s -e sip.Status-Code -e sip.CSeq.method"
                  " -e sip.Call-ID 2>/dev/null > " + counted);
    EXPECT_EQ(answeredInvites(PeerTest::readFile(counted)), 200u) << PeerTest::readFile(counted);
    PeerTest::run("tshark -r " + capture + " -Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null | wc -l > " + counted);
    EXPECT_EQ(std::stoi(PeerTest::readFile(counted)), 0);
    EXPECT_EQ(control.count("callAccepted"), 200u);
    EXPECT_EQ(control.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_BYE), 200u);
    // Every call goes back to the pool once the peer's BYE and our end are done.
    EXPECT_TRUE(SipTesting::RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 30s))
        << harness->callsInUse();

    // Our 180 and 200 to each INVITE keep its branch and carry our To tag.
    auto traced = PeerTest::tracedMessages(PeerTest::readFile(messages));
    size_t ringing = 0, ok = 0;
    std::map<std::string, std::string> inviteBranch; // by Call-ID
    for (const std::string& m : traced) {
        std::string cseq = PeerTest::header(m, "CSeq");
        std::string callId = PeerTest::header(m, "Call-ID");
        if (m.rfind("INVITE ", 0) == 0) {
            std::string via = PeerTest::header(m, "Via");
            inviteBranch[callId] = via.substr(via.find("branch="));
            continue;
        }
        bool to180 = m.rfind("SIP/2.0 180", 0) == 0;
        bool to200 = m.rfind("SIP/2.0 200", 0) == 0 && cseq.find("INVITE") != std::string::npos;
        if (!to180 && !to200)
            continue;
        SCOPED_TRACE(m);
        ASSERT_EQ(inviteBranch.count(callId), 1u);
        EXPECT_NE(PeerTest::header(m, "Via").find(inviteBranch[callId]), std::string::npos);
        EXPECT_NE(PeerTest::header(m, "To").find(";tag="), std::string::npos);
        if (to180) {
            ++ringing;
            EXPECT_EQ(PeerTest::header(m, "Contact"), "");
        } else {
            ++ok;
            EXPECT_NE(PeerTest::header(m, "Contact"), "");
            EXPECT_NE(PeerTest::header(m, "Session-Expires"), "");
            EXPECT_NE(PeerTest::header(m, "Min-SE"), "");
            EXPECT_EQ(PeerTest::header(m, "Content-Type"), "application/sdp");
        }
    }
    EXPECT_EQ(ringing, 200u);
    EXPECT_EQ(ok, 200u);
}

} // namespace
