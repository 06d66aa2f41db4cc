// Every request and response layout composed from transactions set up
// directly: the header line order of each layout (one table), and each
// message read back by our parser, GNU oSIP, libre and tshark, with the XML
// bodies checked by lxml.
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/session_description/session_description.h"
#include "common/text_utils/text_writer.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_stack/tests/peer_parsers.h"
#include "protocols/sip/sip_stack/transaction.h"

using namespace SipStackTest;
using Sip::CallData;
using Sip::Transaction;

namespace {

// A minimal session description with one PCMU audio section. makeSdp parses it for each case that
// carries SDP.
const char* const kSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
                         "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Reports only the transport type it was built with. The fixture uses a TLS instance for every
// transaction.
class Provider : public Sip::NetworkProvider
{
public:
    explicit Provider(NETWORK_PROVIDER_TYPE type) : m_type(type) {}
    NETWORK_PROVIDER_TYPE getType() const override { return m_type; }

private:
    NETWORK_PROVIDER_TYPE m_type;
};

// Parses kSdp with a fresh parser. The EXPECT records a parse failure against the case being built
// but does not stop that case.
SessionDescription* makeSdp()
{
    char scratch[4096];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    EXPECT_TRUE(parser.writeData(kSdp, strlen(kSdp)));
    return parser.getSessionDescription();
}

// Builds a DELETE_CONFERENCE request with id 9 and to and from filled in. The memset first zeroes
// every other field, so anything not set here stays empty.
C3p::Message makeC3p()
{
    C3p::Message message;
    memset(&message, 0, sizeof(message));
    message.type = C3p::TYPE_REQUEST;
    message.method = C3p::METHOD_DELETE_CONFERENCE;
    message.requestId = 9;
    strcpy(message.to, "sip:focus@conf.example;gruu");
    strcpy(message.from, "sip:quenda@rec.example");
    return message;
}

// A capture (raw IPv4 link type) with each message as the one segment of a
// TCP connection from its own loopback source port to 5060.
bool writeTcpCapture(const std::string& path, const std::vector<std::string>& messages)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    auto u16 = [](std::string& b, unsigned v) {
        b += char(v >> 8);
        b += char(v & 0xff);
    };
    auto u32le = [](std::string& b, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b += char((v >> (8 * i)) & 0xff);
    };
    // The global header fields are written little-endian in pcap order, and a magic written in the
    // same order tells readers that byte order. The packet fields below use the big-endian u16
    // that network headers require.
    std::string out;
    u32le(out, 0xa1b2c3d4);
    u32le(out, 0x00040002);  // version 2.4
    u32le(out, 0);
    u32le(out, 0);
    u32le(out, 65535);
    u32le(out, 101);  // LINKTYPE_RAW
    for (size_t i = 0; i < messages.size(); ++i) {
        // The IPv4 header built here is 20 bytes (2, 2, 2 and 14), and the TCP header is 20 bytes
        // (two 2-byte ports and 16 bytes). That is why the total length is 40 plus the size of the
        // message.
        std::string packet = {char(0x45), char(0)};
        u16(packet, unsigned(40 + messages[i].size()));
        u16(packet, unsigned(i + 1));
        packet += std::string("\x40\x00\x40\x06\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 14);
        // Source port 40000 + i gives each message its own connection, so tshark never joins two
        // messages into one stream.
        u16(packet, unsigned(40000 + i));
        u16(packet, 5060);
        packet += std::string("\x00\x00\x00\x01\x00\x00\x00\x00\x50\x18\xff\xff\x00\x00\x00\x00", 16);
        packet += messages[i];
        // The record header holds seconds i+1, zero microseconds, and the full packet size as both
        // captured and original length.
        u32le(out, uint32_t(i + 1));
        u32le(out, 0);
        u32le(out, uint32_t(packet.size()));
        u32le(out, uint32_t(packet.size()));
        out += packet;
    }
    // Succeeds only if every byte was written and the file then closed without error.
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && ok;
}

// Runs the command through the shell and returns all of its standard output, or an empty string if
// the pipe cannot be opened. The exit status is discarded, so callers judge success from the
// output alone.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

// The header names in order; the start line stands as "<start>".
std::vector<std::string> lineNames(const std::string& message)
{
    std::vector<std::string> names{"<start>"};
    size_t pos = message.find("\r\n");
    // Each pass takes the text between two CRLFs. It stops at the empty line that ends the headers
    // (next == pos + 2) or when no CRLF follows. For example, "BYE x SIP/2.0\r\nVia: a\r\nTo:
    // b\r\n\r\n" gives <start>, Via, To.
    while (pos != std::string::npos) {
        size_t next = message.find("\r\n", pos + 2);
        if (next == std::string::npos || next == pos + 2)
            break;
        std::string line = message.substr(pos + 2, next - pos - 2);
        // The name is the text before the first colon, and a line without a colon is kept whole.
        names.push_back(line.substr(0, line.find(':')));
        pos = next;
    }
    return names;
}

// Returns everything after the first blank line, or an empty string when there is none. The result
// feeds the Content-Length check and the lxml check.
std::string bodyOf(const std::string& message)
{
    size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? "" : message.substr(end + 4);
}

// What every reader must find in a message.
struct Model
{
    std::string method; // empty for a response
    // 0 for a request, which the tshark row shows as an empty column.
    unsigned status = 0;
    std::string callId;
    unsigned cseq = 0;
    std::string cseqMethod;
    std::string fromTag;
    std::string toTag;
    // branch, contactUri, sessionExpires and minSe are compared only with tshark's row. The other
    // fields are also checked against our parser or the peer parsers.
    std::string branch;
    std::string contactUri;
    // The byte size of the body found by bodyOf.
    unsigned contentLength = 0;
    std::string sessionExpires;
    std::string minSe;
};

// One layout to check. build makes the transaction and lines lists the expected header names in
// order. xmlBody sends the body to lxml, and contentType, when set, must appear as a whole
// Content-Type line.
struct Case
{
    const char* name;
    std::function<Transaction*()> build;
    std::vector<std::string> lines;
    bool xmlBody = false;
    const char* contentType = nullptr;
};

class MessageWriter : public StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        // The ASSERT stops the test here if the stack cannot be created.
        ASSERT_NE(makeStack(4), nullptr);
        stack->configureUserAgent("quenda/1.0");
        stack->setListenPorts(5060, 5061);
        // Every layout table below assumes this call setup, so changing a setting here can add or
        // drop lines in many cases at once.
        call = stack->createCall("writer-call@rec.example", Sip::METHOD_INVITE, true);
        call->setLocalUriLine("sip:quenda@rec.example");
        call->setRemoteUriLine("sip:focus@conf.example");
        call->setRemoteTag("peer-tag-1", "");
        call->setContactUri("sip:quenda@10.0.0.5:5061");
        call->setDisplayName("Recorder");
        call->setGlobalSessionId("0123456789abcdef0123456789abcdef");
        call->setResourcePriority("q735.2");
        call->setAssertedVerificationHeader(true);
        call->setRegistrationDomain("rec.example");
        call->setAcceptedContent("application/pidf+xml");
        // The address each client transaction puts in its Via.
        ipAddressFromString(&local, "10.0.0.5", 8);
    }
    void TearDown() override
    {
        call->destroyAllTransactions();
        stack->deleteCall(call);
        StackFixture::TearDown();
    }

    // Creates a client transaction over TLS with the fixture's Via address. An INVITE is moved to
    // calling so that its CSeq names INVITE and not ACK, as the rules test shows.
    Transaction* client(Sip::MESSAGE_METHOD method)
    {
        Transaction* t = Transaction::Create(stack, call, &tls, nullptr);
        t->setMethod(method);
        t->setLocalViaAddress(&local);
        t->generateRequest();
        if (method == Sip::METHOD_INVITE)
            t->setState(Sip::TRANSACTION_STATE_CALLING, "test", __LINE__);
        return t;
    }

    // Builds a received request by hand: CSeq 77, the call's Call-ID, a From with tag peer-tag-1
    // (10 characters) and one Via with a fixed branch. It then creates a server transaction that
    // answers with code. modelOf expects the response to echo these values.
    Transaction* server(Sip::MESSAGE_METHOD method, uint32_t code)
    {
        Sip::MessageData request;
        request.clear();
        request.method = method;
        request.cseqMethod = method;
        request.cseqNumber = 77;
        strcpy(request.callId, "writer-call@rec.example");
        strcpy(request.toUri, "sip:quenda@rec.example");
        strcpy(request.fromUntouched, "<sip:focus@conf.example>;tag=peer-tag-1");
        request.fromUntouchedLength = strlen(request.fromUntouched);
        strcpy(request.fromTag, "peer-tag-1");
        request.fromTagLength = 10;
        const char* via = "SIP/2.0/TLS 10.0.0.9:5061;branch=z9hG4bKserverbranch";
        strcpy(request.via[0].text, via);
        request.via[0].length = strlen(via);
        request.viaCount = 1;
        Transaction* t = Transaction::Create(stack, call, &tls, nullptr);
        t->setRequest(&request);
        t->setResponseCode(code);
        return t;
    }

    // Same scheme as the rules test, always at the full 32768-byte capacity. The static buffer is
    // overwritten by the next call.
    std::string compose(Transaction* t, bool* ok = nullptr)
    {
        static char buffer[32768];
        TextBuffer<char> out(buffer, sizeof(buffer));
        bool written = t->writeTransactionToBuffer(&out);
        if (ok != nullptr)
            *ok = written;
        return std::string(buffer, out.getUsed());
    }

    // Tags, branch, Call-ID and CSeq number come from the transaction and the call. The status,
    // the request method, the contact URI, the body length and the two timer headers are read from
    // the composed text.
    Model modelOf(Transaction* t, const std::string& message)
    {
        Model model;
        model.callId = "writer-call@rec.example";
        model.cseq = t->getCSeq();
        if (t->isServer()) {
            // "SIP/2.0 " is 8 characters, so atoi starts at the status code.
            model.status = unsigned(atoi(message.c_str() + 8));
            // The CSeq method of a response is the request method's name in upper case.
            model.cseqMethod = Sip::getMethodName(t->getMethod());
            for (auto& c : model.cseqMethod)
                c = char(toupper(c));
            model.fromTag = "peer-tag-1";
            model.toTag = call->getLocalTag();
            model.branch = "z9hG4bKserverbranch";
        } else {
            model.method = message.substr(0, message.find(' '));
            model.cseqMethod = model.method;
            model.fromTag = call->getLocalTag();
            // A CANCEL carries no To tag, while every other request is sent in the dialog with the
            // peer's tag.
            model.toTag = t->getMethod() == Sip::METHOD_CANCEL ? "" : "peer-tag-1";
            char hex[33];
            // Each of the 16 branch bytes becomes two lower-case hex digits after z9hG4bK, 39
            // characters in all.
            for (int i = 0; i < 16; ++i)
                snprintf(hex + 2 * i, 3, "%02x", t->getBranch()[i]);
            model.branch = std::string("z9hG4bK") + hex;
        }
        size_t contact = message.find("\r\nContact: <");
        if (contact != std::string::npos) {
            // 12 is the length of "\r\nContact: <", so the URI runs from there up to the closing
            // angle bracket.
            size_t start = contact + 12;
            model.contactUri = message.substr(start, message.find('>', start) - start);
        }
        model.contentLength = unsigned(bodyOf(message).size());
        auto header = [&](const char* name) {
            size_t at = message.find(std::string("\r\n") + name + ": ");
            if (at == std::string::npos)
                return std::string();
            // Skips the CRLF, the name and ": " (for Min-SE that is 4 + 6). The lambda returns an
            // empty string when the header is absent.
            size_t start = at + 4 + strlen(name);
            return message.substr(start, message.find("\r\n", start) - start);
        };
        model.sessionExpires = header("Session-Expires");
        model.minSe = header("Min-SE");
        return model;
    }

    std::vector<Case> cases();

    Provider tls{Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TLS};
    IpAddress local{};
    CallData* call = nullptr;
};

using Lines = std::vector<std::string>;

// Builds each case's transaction lazily and pairs it with its expected header order. The cases run
// in list order and share one call, so settings a build makes on the call carry over to the cases
// after it.
std::vector<Case> MessageWriter::cases()
{
    const Lines inviteHead = {"<start>",    "Via",     "Call-ID",           "Session-ID", "CSeq",
                              "Max-Forwards", "Contact", "Resource-Priority", "To",         "From",
                              "ms-asserted-verification-level",              "Allow",      "Supported",
                              "Session-Expires", "Min-SE", "User-Agent"};
    // head is taken by value, so appending the tail leaves the shared head tables unchanged for
    // later cases.
    auto with = [](Lines head, Lines tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Lines subscribeHead = {"<start>", "Via", "Call-ID", "CSeq", "Contact", "To", "From",
                                 "ms-asserted-verification-level", "Max-Forwards", "User-Agent", "Resource-Priority"};
    const Lines notifyHead = {"<start>",   "Via",        "Call-ID",           "CSeq",  "Max-Forwards",
                              "To",        "From",       "Allow",             "User-Agent",
                              "Resource-Priority",       "Event",             "Subscription-State"};
    const Lines serviceHead = {"<start>", "Via", "Call-ID", "Contact", "CSeq", "To", "From",
                               "ms-asserted-verification-level", "Max-Forwards", "User-Agent"};
    const Lines infoHead = {"<start>", "Via", "Call-ID", "CSeq", "Contact", "To", "From",
                            "ms-asserted-verification-level", "Allow", "Supported", "Max-Forwards", "User-Agent",
                            "Resource-Priority"};
    // Used by responses that have no code-specific lines.
    const Lines genericResponse = {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Max-Forwards", "To", "From",
                                   "Allow", "Server", "Content-Length"};
    std::vector<Case> all;
    // The [&] lambdas reach the fixture only through this, which outlives cases(), so they can run
    // after cases() has returned.
    all.push_back({"INVITE with SDP",
                   [&] {
                       Transaction* t = client(Sip::METHOD_INVITE);
                       t->setSessionDescription(makeSdp());
                       return t;
                   },
                   with(inviteHead, {"Content-Type", "Content-Length"}), false, "application/sdp"});
    all.push_back({"INVITE with C3P",
                   [&] {
                       Transaction* t = client(Sip::METHOD_INVITE);
                       C3p::Message m = makeC3p();
                       t->setC3pMessage(&m);
                       return t;
                   },
                   with(inviteHead, {"Content-Type", "Content-Length"}), true, "application/cccp+xml"});
    all.push_back({"INVITE without body", [&] { return client(Sip::METHOD_INVITE); },
                   with(inviteHead, {"Content-Length"})});
    // The ACK is generated from an INVITE in calling state. Its layout moves Max-Forwards after
    // Resource-Priority and adds body headers for the SDP.
    all.push_back({"ACK with SDP",
                   [&] {
                       Transaction* invite = client(Sip::METHOD_INVITE);
                       Transaction* t = Transaction::Create(stack, call, &tls, nullptr);
                       t->setLocalViaAddress(&local);
                       t->generateRequest(invite, Sip::METHOD_ACK);
                       t->setSessionDescription(makeSdp());
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "To", "From", "ms-asserted-verification-level",
                    "Resource-Priority", "Max-Forwards", "User-Agent", "Content-Type", "Content-Length"},
                   false, "application/sdp"});
    // The CANCEL is generated from an INVITE as well. It has no Session-ID, and modelOf expects no
    // To tag for it.
    all.push_back({"CANCEL",
                   [&] {
                       Transaction* invite = client(Sip::METHOD_INVITE);
                       Transaction* t = Transaction::Create(stack, call, &tls, nullptr);
                       t->setLocalViaAddress(&local);
                       t->generateRequest(invite, Sip::METHOD_CANCEL);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "CSeq", "Max-Forwards", "To", "From",
                    "ms-asserted-verification-level", "Allow", "User-Agent", "Content-Length"}});
    all.push_back({"BYE", [&] { return client(Sip::METHOD_BYE); },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Max-Forwards", "To", "From",
                    "ms-asserted-verification-level", "Allow", "User-Agent", "Content-Length"}});
    // The event and expiry set here become the Event and Expires lines between Max-Forwards and
    // Supported.
    all.push_back({"REGISTER",
                   [&] {
                       Transaction* t = client(Sip::METHOD_REGISTER);
                       t->setEvent("registration");
                       t->setExpires(true, 3600);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "CSeq", "To", "From", "Max-Forwards", "Event", "Expires", "Supported",
                    "Contact", "User-Agent", "Content-Length"}});
    all.push_back({"OPTIONS", [&] { return client(Sip::METHOD_OPTIONS); },
                   {"<start>", "Via", "Call-ID", "CSeq", "To", "From", "Max-Forwards", "User-Agent", "Resource-Priority",
                    "Content-Length"}});
    all.push_back({"SUBSCRIBE plain", [&] { return client(Sip::METHOD_SUBSCRIBE); },
                   with(subscribeHead, {"Content-Length"})});
    all.push_back({"SUBSCRIBE provisioning",
                   [&] {
                       Transaction* t = client(Sip::METHOD_SUBSCRIBE);
                       Sip::MicrosoftProvisioningV2RequestData request{};
                       ipAddressFromString(&request.subnet, "10.0.0.0", 8);
                       t->setProvisioningRequest(&request);
                       return t;
                   },
                   with(subscribeHead, {"Allow", "Supported", "Event", "Accept", "Expires", "Supported", "Content-Type",
                                        "Content-Length"}),
                   true, "application/vnd-microsoft-roaming-provisioning-v2+xml"});
    all.push_back({"SUBSCRIBE conference",
                   [&] {
                       Transaction* t = client(Sip::METHOD_SUBSCRIBE);
                       t->setConferenceSubscription(true);
                       t->setExpires(true, 600);
                       return t;
                   },
                   with(subscribeHead, {"Expires", "Supported", "Event", "Accept", "Supported", "Supported",
                                        "Supported", "Proxy-Require", "Content-Length"})});
    all.push_back({"SERVICE MRAS",
                   [&] {
                       Transaction* t = client(Sip::METHOD_SERVICE);
                       Sip::MrasRequestData request{};
                       request.duration = 480;
                       // The identity holds all five XML special characters, and lxml must accept
                       // the body once they are escaped.
                       strcpy(request.identity, "id<&>\"'");
                       request.location = Sip::MRAS_LOCATION_INTRANET;
                       t->setMrasRequest(&request);
                       return t;
                   },
                   with(serviceHead, {"Content-Type", "Content-Length"}), true,
                   "application/msrtc-media-relay-auth+xml"});
    all.push_back({"SERVICE C3P",
                   [&] {
                       Transaction* t = client(Sip::METHOD_SERVICE);
                       C3p::Message m = makeC3p();
                       t->setC3pMessage(&m);
                       return t;
                   },
                   with(serviceHead, {"Content-Type", "Content-Length"}), true, "application/cccp+xml"});
    all.push_back({"SERVICE plain", [&] { return client(Sip::METHOD_SERVICE); },
                   with(serviceHead, {"Content-Length"})});
    all.push_back({"MESSAGE",
                   [&] {
                       Transaction* t = client(Sip::METHOD_MESSAGE);
                       Sip::OutboundInstantMessageData message{};
                       strcpy(message.text, "hello there");
                       t->setInstantMessage(&message);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "CSeq", "To", "From", "ms-asserted-verification-level",
                    "Max-Forwards", "User-Agent", "Resource-Priority", "Content-Type", "Content-Length"},
                   false, "text/plain"});
    // Sets the accepted content before building, so the two NOTIFY cases differ only in the PIDF
    // flavour. The entity URI, display name and note all carry XML special characters.
    auto presence = [&](const char* accept) {
        call->setAcceptedContent(accept);
        Transaction* t = client(Sip::METHOD_NOTIFY);
        t->setEvent("presence");
        t->setSubscriptionState(true, 1);
        Sip::PresenceMsRtc p{};
        strcpy(p.entityUri, "sip:quenda@rec.example;x=\"<&>\"");
        strcpy(p.displayName, "Rec & Co");
        strcpy(p.email, "rec@example.com");
        strcpy(p.note, "in <a> meeting");
        p.activityAggregate = 600;
        p.availabilityAggregate = 3500;
        t->setPresence(&p);
        return t;
    };
    // [=] copies presence into each case, because presence is a local of cases() and build runs
    // after cases() has returned.
    all.push_back({"NOTIFY PIDF", [=] { return presence("application/pidf+xml"); },
                   with(notifyHead, {"Content-Type", "Content-Length"}), true, "application/pidf+xml"});
    all.push_back({"NOTIFY msrtc PIDF", [=] { return presence("text/xml+msrtc.pidf"); },
                   with(notifyHead, {"Content-Type", "Content-Length"}), true, "text/xml+msrtc.pidf"});
    all.push_back({"NOTIFY conference information",
                   [&] {
                       Transaction* t = client(Sip::METHOD_NOTIFY);
                       t->setEvent("conference");
                       t->setSubscriptionState(true, 1);
                       t->setConferenceInformation(true, 1);
                       return t;
                   },
                   with(notifyHead, {"Content-Type", "Content-Length"}), false, "application/conference-info+xml"});
    all.push_back({"NOTIFY sipfrag",
                   [&] {
                       Transaction* t = client(Sip::METHOD_NOTIFY);
                       t->setEvent("refer");
                       // State 2 with response code 180 gives the NOTIFY a message/sipfrag body.
                       t->setSubscriptionState(true, 2);
                       t->setResponseCode(180);
                       return t;
                   },
                   with(notifyHead, {"Content-Type", "Content-Length"}), false, "message/sipfrag"});
    all.push_back({"BENOTIFY",
                   [&] {
                       Transaction* t = client(Sip::METHOD_BENOTIFY);
                       t->setEvent("conference");
                       t->setSubscriptionState(true, 1);
                       t->setConferenceInformation(true, 1);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "CSeq", "Max-Forwards", "To", "From",
                    "ms-asserted-verification-level", "Allow", "User-Agent", "Event", "Subscription-State",
                    "Content-Type", "Content-Length"},
                   false, "application/conference-info+xml"});
    all.push_back({"INFO media control",
                   [&] {
                       Transaction* t = client(Sip::METHOD_INFO);
                       t->setPictureFastUpdate(true);
                       return t;
                   },
                   with(infoHead, {"Content-Type", "Content-Length"}), true, "application/media_control+xml"});
    all.push_back({"INFO C3P",
                   [&] {
                       Transaction* t = client(Sip::METHOD_INFO);
                       C3p::Message m = makeC3p();
                       t->setC3pMessage(&m);
                       return t;
                   },
                   with(infoHead, {"Content-Type", "Content-Length"}), true, "application/cccp+xml"});
    all.push_back({"UPDATE",
                   [&] {
                       // Sets the session timer on the shared call before building, so every case
                       // after this one composes with it too.
                       call->setSessionTimer(1800, 90, true, true, true);
                       return client(Sip::METHOD_UPDATE);
                   },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Contact", "To", "From",
                    "ms-asserted-verification-level", "Max-Forwards", "Allow", "Resource-Priority", "Supported",
                    "Session-Expires", "Min-SE", "User-Agent", "Content-Length"}});
    all.push_back({"PRACK", [&] { return client(Sip::METHOD_PRACK); },
                   {"<start>", "Via", "Call-ID", "CSeq", "Max-Forwards", "To", "From", "Allow", "User-Agent",
                    "Content-Length"}});

    // Responses.
    all.push_back({"200 OK to INVITE with SDP",
                   [&] {
                       // Resets the session timer for this response. The expected layout includes
                       // Require together with Session-Expires and Min-SE.
                       call->setSessionTimer(1800, 90, true, false, true);
                       Transaction* t = server(Sip::METHOD_INVITE, 200);
                       t->setSessionDescription(makeSdp());
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Max-Forwards", "Server", "Contact", "To", "From",
                    "Allow", "Supported", "Require", "Session-Expires", "Min-SE", "Content-Type", "Content-Length"},
                   false, "application/sdp"});
    all.push_back({"200 OK to REGISTER",
                   [&] {
                       Transaction* t = server(Sip::METHOD_REGISTER, 200);
                       Sip::ContactLine contact{};
                       strcpy(contact.uri, "sip:device@10.0.0.7:5061;transport=tls");
                       t->setRegisteredContact(contact);
                       t->setRegisteredExpiresValue(300);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Max-Forwards", "Server", "Contact", "To", "From",
                    "Allow", "Supported", "Content-Length"}});
    all.push_back({"200 OK to SUBSCRIBE",
                   [&] {
                       Transaction* t = server(Sip::METHOD_SUBSCRIBE, 200);
                       t->setExpires(true, 900);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Max-Forwards", "Server", "Expires", "To", "From",
                    "Allow", "Supported", "Content-Length"}});
    all.push_back({"401",
                   [&] {
                       Transaction* t = server(Sip::METHOD_REGISTER, 401);
                       t->setChallenge("rec.example", "abcdef", "0f0f");
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "CSeq", "Max-Forwards", "To", "From", "Allow", "Server",
                    "WWW-Authenticate", "Content-Length"}});
    // A 422 puts Min-SE directly after Via, ahead of Call-ID.
    all.push_back({"422", [&] { return server(Sip::METHOD_INVITE, 422); },
                   {"<start>", "Via", "Min-SE", "Call-ID", "CSeq", "Max-Forwards", "To", "From", "Allow", "Server",
                    "Content-Length"}});
    all.push_back({"423 interval too brief",
                   [&] {
                       Transaction* t = server(Sip::METHOD_REGISTER, 423);
                       t->setIntervalTooBrief(true, 60);
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "CSeq", "Min-Expires", "Max-Forwards", "To", "From", "Allow", "Server",
                    "Content-Length"}});
    // Without setIntervalTooBrief there is no Min-Expires line, and this 423 uses the generic
    // layout.
    all.push_back({"423 subscription too brief", [&] { return server(Sip::METHOD_SUBSCRIBE, 423); },
                   genericResponse});
    all.push_back({"180 Ringing", [&] { return server(Sip::METHOD_INVITE, 180); }, genericResponse});
    // A custom reason phrase, a warning and a reason line. Warning and Reason appear between Allow
    // and Server.
    all.push_back({"403 with warning, reason and override",
                   [&] {
                       Transaction* t = server(Sip::METHOD_INVITE, 403);
                       t->setResponseString("Call Rejected");
                       t->setWarningLine("399 quenda \"limit\"");
                       t->setReasonLine("SIP;cause=403");
                       return t;
                   },
                   {"<start>", "Via", "Call-ID", "Session-ID", "CSeq", "Max-Forwards", "To", "From", "Allow", "Warning",
                    "Reason", "Server", "Content-Length"}});
    return all;
}

TEST_F(MessageWriter, EveryLayoutReadsBackEverywhere)
{
    std::vector<Case> all = cases();
    std::vector<std::string> messages;
    std::vector<Model> models;
    std::vector<std::string> xmlBodies;
    for (Case& c : all) {
        SCOPED_TRACE(c.name);
        Transaction* t = c.build();
        // Stdout is captured and dropped so the writer's printouts stay out of the test output. ok
        // must be true before the layout is compared.
        testing::internal::CaptureStdout();
        bool ok = false;
        std::string message = compose(t, &ok);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(lineNames(message), c.lines) << message;
        Model model = modelOf(t, message);
        if (c.contentType != nullptr)
            EXPECT_NE(message.find(std::string("\r\nContent-Type: ") + c.contentType + "\r\n"), std::string::npos);
        if (c.xmlBody)
            xmlBodies.push_back(bodyOf(message));

        // Our own parser.
        Sip::MessageData parsed;
        char scratch[4096];
        Sip::SipParser parser(stack, scratch, sizeof(scratch), &parsed);
        size_t consumed = 0;
        bool complete = false;
        // Our parser stops after the headers, so consumed plus the body length must equal the
        // whole message.
        ASSERT_TRUE(parser.parse(message.data(), message.size(), &consumed, &complete));
        ASSERT_TRUE(complete);
        EXPECT_EQ(parsed.callId, model.callId);
        EXPECT_EQ(parsed.cseqNumber, model.cseq);
        EXPECT_EQ(parsed.contentLength, model.contentLength);
        EXPECT_EQ(std::string(parsed.fromTag, parsed.fromTagLength), model.fromTag);
        EXPECT_EQ(std::string(parsed.toTag, parsed.toTagLength), model.toTag);
        EXPECT_EQ(consumed + model.contentLength, message.size());
        if (model.status != 0)
            EXPECT_EQ(parsed.statusCode, model.status);

        // GNU oSIP and libre.
        for (const PeerRecord& peer : {parseWithOsip(message), parseWithLibre(message)}) {
            ASSERT_TRUE(peer.ok) << peer.error << "\n" << message;
            EXPECT_EQ(peer.method, model.method);
            EXPECT_EQ(peer.status, model.status);
            EXPECT_EQ(peer.callId, model.callId);
            EXPECT_EQ(peer.cseq, model.cseq);
            EXPECT_EQ(peer.cseqMethod, model.cseqMethod);
            EXPECT_EQ(peer.fromTag, model.fromTag);
            EXPECT_EQ(peer.toTag, model.toTag);
            EXPECT_EQ(peer.contentLength, model.contentLength);
        }
        // messages and models stay index-aligned with all, which the tshark rows rely on.
        messages.push_back(message);
        models.push_back(model);
    }

    // tshark over all messages: one capture, each message a segment of its
    // own TCP connection (its own source port), so one tshark run reads each
    // message apart from the others.
    char dir[] = "/tmp/zq_sip_writer_XXXXXX";
    // mkdtemp replaces the XXXXXX in dir and creates the directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base(dir);
    const std::string pcap = base + "/messages.pcap";
    ASSERT_TRUE(writeTcpCapture(pcap, messages));
    // occurrence=f keeps the first value of each field, and | separates the fields. tshark prints
    // one row per packet in capture order, so row i belongs to messages[i].
    const std::string fields = run("tshark -r " + pcap +
                                   " -T fields -E separator='|' -E occurrence=f -e sip.Method -e sip.Status-Code"
                                   " -e sip.Call-ID -e sip.CSeq.seq -e sip.CSeq.method -e sip.from.tag -e sip.to.tag"
                                   " -e sip.Via.branch -e sip.contact.uri -e sip.Content-Length -e sip.Session-Expires"
                                   " -e sip.Min-SE 2>/dev/null");
    std::istringstream lines(fields);
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string line;
        std::getline(lines, line);
        const Model& m = models[i];
        std::ostringstream expected;
        // Columns are empty for the method of a response, the status of a request (0 is printed as
        // empty) and any header the message lacks.
        expected << m.method << '|' << (m.status ? std::to_string(m.status) : "") << '|' << m.callId << '|' << m.cseq
                 << '|' << m.cseqMethod << '|' << m.fromTag << '|' << m.toTag << '|' << m.branch << '|' << m.contactUri
                 << '|' << m.contentLength << '|' << m.sessionExpires << '|' << m.minSe;
        EXPECT_EQ(line, expected.str()) << all[i].name;
    }
    std::string rest;
    // No extra row may follow the last message.
    EXPECT_FALSE(std::getline(lines, rest)) << rest;

    // Every XML body is well-formed to lxml.
    for (size_t i = 0; i < xmlBodies.size(); ++i) {
        std::string file = base + "/x" + std::to_string(i) + ".xml";
        FILE* f = fopen(file.c_str(), "wb");
        fwrite(xmlBodies[i].data(), 1, xmlBodies[i].size(), f);
        fclose(f);
    }
    // The Python script parses every x*.xml file with lxml. A parse error raises, and 2>&1 puts
    // the traceback into the output, so the result equals "ok N" only if all N files parsed.
    std::string result = run("/usr/bin/python3 -c \"import sys,glob\nfrom lxml import etree\n"
                             "for p in sorted(glob.glob(sys.argv[1] + '/x*.xml')):\n"
                             "    etree.fromstring(open(p,'rb').read())\nprint('ok', len(glob.glob(sys.argv[1] + "
                             "'/x*.xml')))\" " +
                             base + " 2>&1");
    EXPECT_EQ(result, "ok " + std::to_string(xmlBodies.size()) + "\n");
    // Removes the temporary directory together with the capture and the XML files.
    run("rm -rf " + base);
}

} // namespace
