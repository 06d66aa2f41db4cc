// Real traffic taken with `tshark -i lo` (tests/data/capture_sip.sh): every
// message of every capture, parsed whole and one byte per call, gives the
// same record, and its fields equal what the network analyser reads.

#include "capture_reader.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_message/multipart_parser.h"
#include "protocols/sip/sip_message/sip_peer_identification.h"
#include "common/session_description/session_description.h"
#include "sip_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "zq_test_paths.h"

using namespace Sip;

namespace
{

// Each capture must yield at least one message, and exactly as many as tshark lists under its sip
// filter.
const char* const kCaptures[] = {"sipp_udp.pcap", "sipp_tcp.pcap", "baresip.pcap", "linphone.pcap", "multipart.pcap"};

std::string dataPath(const std::string& name)
{
    return std::string(ZQ_TEST_DATA_DIR) + "/" + name;
}

// Runs tshark over a capture and returns one row per SIP message, with ten '|'-separated fields in
// the order of the -e options. A failed popen gives no rows, and the size check then fails.
std::vector<std::vector<std::string>> analyserFields(const std::string& path)
{
    const std::string command = "tshark -r '" + path +
                                "' -Y sip -T fields -E separator='|' -e sip.Method -e sip.Status-Code -e sip.Call-ID "
                                "-e sip.CSeq.seq -e sip.CSeq.method -e sip.from.tag -e sip.to.tag -e sip.Via.branch "
                                "-e sip.contact.uri -e sip.Content-Length 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return rows;
    char line[8192];
    while (fgets(line, sizeof(line), pipe))
    {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::vector<std::string> fields;
        std::stringstream stream(text);
        std::string field;
        while (std::getline(stream, field, '|'))
            fields.push_back(field);
        // getline yields nothing for an empty last field, so every row is padded back to ten
        // fields to match ourFields.
        fields.resize(10);
        rows.push_back(fields);
    }
    pclose(pipe);
    return rows;
}

// Upper-cases the CSeq method name from getMethodName before it is compared with tshark's field.
std::string upper(const char* text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

// Builds the parser's view of the same ten fields in the same order. A request leaves the status
// empty and a response leaves the method empty. Every Via branch found is joined with commas, and
// so is every stored Contact URI.
std::vector<std::string> ourFields(const MessageData& m)
{
    std::string branches;
    for (uint32_t i = 0; i < m.viaCount; ++i)
    {
        const char* branch = nullptr;
        unsigned long length = 0;
        if (getBranchFromVia(&branch, &length, &m.via[i]))
            branches += (branches.empty() ? "" : ",") + std::string(branch, length);
    }
    std::string contacts;
    for (uint16_t i = 0; i < m.contactCount; ++i)
        contacts += (contacts.empty() ? "" : ",") + std::string(m.contacts[i].uri);
    const bool response = m.method == METHOD_RESPONSE;
    return {response ? "" : std::string(m.methodName, m.methodNameLength),
            response ? std::to_string(m.statusCode) : "",
            m.callId,
            std::to_string(m.cseqNumber),
            upper(getMethodName(m.cseqMethod)),
            std::string(m.fromTag, m.fromTagLength),
            std::string(m.toTag, m.toTagLength),
            branches,
            contacts,
            std::to_string(m.contentLength)};
}

// The header block only: parse stops at the empty line.
std::string bodyOf(const std::string& message)
{
    // Returns the text after the first blank line, the part the SIP parser leaves unconsumed.
    return message.substr(message.find("\r\n\r\n") + 4);
}

} // namespace

// Every message is parsed whole and also one byte per call, and the two records must agree. The
// whole parse must consume exactly the header block, log nothing and print nothing, and its fields
// must equal tshark's row at the same index.
TEST(CapturedTraffic, EveryMessageMatchesTheAnalyserWholeAndBytewise)
{
    size_t total = 0;
    for (const char* name : kCaptures)
    {
        SCOPED_TRACE(name);
        const auto messages = capture::readSipMessages(dataPath(name));
        const auto rows = analyserFields(dataPath(name));
        ASSERT_FALSE(messages.empty());
        ASSERT_EQ(messages.size(), rows.size());
        for (size_t i = 0; i < messages.size(); ++i)
        {
            SCOPED_TRACE(messages[i].substr(0, messages[i].find("\r\n")));
            auto whole = parseSip(messages[i]);
            auto bytewise = parseSip(messages[i], 1);
            ASSERT_TRUE(whole->ok);
            ASSERT_TRUE(whole->complete);
            EXPECT_EQ(whole->consumed, messages[i].size() - bodyOf(messages[i]).size());
            // lines[0] is streamed only when the expectation fails, that is, only when a line
            // exists.
            EXPECT_TRUE(whole->logger.lines.empty()) << whole->logger.lines[0];
            EXPECT_TRUE(whole->printed.empty()) << whole->printed;
            expectSameRecord(*whole->message, *bytewise->message);
            EXPECT_EQ(ourFields(*whole->message), rows[i]);

            // None of these agents is a peer the stack treats specially.
            CallEndpointType type = CALL_ENDPOINT_TYPE_QTB;
            // type starts at a value other than OTHER, so the check fails unless identifyEndpoint
            // writes OTHER itself.
            char agent[256];
            identifyEndpoint(whole->message.get(), true, agent, sizeof(agent), &type, whole->message->method);
            EXPECT_EQ(type, CALL_ENDPOINT_TYPE_OTHER) << agent;
            ++total;
        }
    }
    // All five captures together must hold at least 29 messages, so a capture that shrinks is
    // noticed.
    EXPECT_GE(total, 29u);
}

// Per-agent details. The first agent sends an empty Supported header, which sets no option flag,
// and its User-Agent is stored whole. The second offers replaces and carries an SDP body, which is
// parsed here on its own.
TEST(CapturedTraffic, AgentPeculiarities)
{
    const auto baresip = capture::readSipMessages(dataPath("baresip.pcap"));
    ASSERT_FALSE(baresip.empty());
    ASSERT_NE(baresip[0].find("\r\nSupported:\r\n"), std::string::npos);
    auto invite = parseSip(baresip[0]);
    EXPECT_EQ(invite->message->method, METHOD_INVITE);
    EXPECT_FALSE(invite->message->supportedTimer || invite->message->supported100rel ||
                 invite->message->supportedReplaces);
    EXPECT_EQ(invite->message->bodyType, BODY_SDP);
    EXPECT_STREQ(invite->message->userAgent, "baresip v1.0.0 (x86_64/linux)");

    const auto linphone = capture::readSipMessages(dataPath("linphone.pcap"));
    ASSERT_FALSE(linphone.empty());
    auto offer = parseSip(linphone[0]);
    EXPECT_TRUE(offer->message->supportedReplaces);
    EXPECT_EQ(offer->message->bodyType, BODY_SDP);
    char scratch[4096];
    SdpParser sdp(scratch, sizeof(scratch), nullptr);
    const std::string body = bodyOf(linphone[0]);
    // The body handed to the SDP parser is exactly Content-Length bytes long.
    ASSERT_EQ(body.size(), offer->message->contentLength);
    EXPECT_TRUE(sdp.writeData(body.data(), body.size()));
    SessionDescription* description = sdp.getSessionDescription();
    ASSERT_NE(description, nullptr);
    unsigned crypto = 0;
    // Sums the crypto lines over the media descriptions' linked list.
    for (const MediaDescription* media = description->mediaDescriptions; media; media = media->next)
        crypto += media->numCryptoLines;
    // Four crypto lines offered; the SDP layer keeps the suites it knows.
    size_t offered = 0;
    for (size_t at = body.find("a=crypto:"); at != std::string::npos; at = body.find("a=crypto:", at + 1))
        ++offered;
    EXPECT_EQ(offered, 4u);
    EXPECT_EQ(crypto, 2u);
    SessionDescription::free(description);
}

namespace
{

// Lends both multipart states an SdpParser that works in the object's own 4096-byte scratch
// buffer.
struct SdpOwner : MultipartStateOwner
{
    SdpOwner() : parser(scratch, sizeof(scratch), nullptr) {}
    SdpParser* multipartStateOwner_getSdpParser() override { return &parser; }
    char scratch[4096];
    SdpParser parser;
};

// The session name of the description a multipart body yields.
std::string multipartOffer(const MessageData& m, const std::string& body, size_t piece)
{
    SdpOwner owner;
    MultipartMixedState mixed(&owner);
    MultipartAlternativeState alternative(&owner);
    MultipartParser parser;
    parser.setBoundary(m.multipartBoundary, m.multipartBoundaryLength);
    parser.setOwner(m.bodyType == BODY_MULTIPART_MIXED ? static_cast<MultipartParserOwner*>(&mixed)
                                                       : static_cast<MultipartParserOwner*>(&alternative));
    for (size_t i = 0; i < body.size(); i += piece)
        EXPECT_TRUE(parser.processData(body.data() + i, std::min(piece, body.size() - i), i + piece >= body.size()));
    EXPECT_EQ(parser.state(), MultipartParser::Complete);
    const SessionDescription* d =
        m.bodyType == BODY_MULTIPART_MIXED ? mixed.sessionDescription() : alternative.sessionDescription();
    return d ? std::string(d->sessionName) + "/" + std::to_string(d->mediaDescriptions ? d->mediaDescriptions->port : 0)
             : "none";
}

} // namespace

TEST(CapturedTraffic, MultipartOffersWholeAndBytewise)
{
    const auto messages = capture::readSipMessages(dataPath("multipart.pcap"));
    std::vector<MESSAGE_BODY_TYPE> kinds;
    for (const std::string& message : messages)
    {
        auto parsed = parseSip(message);
        const MessageData& m = *parsed->message;
        if (m.method != METHOD_INVITE)
            continue;
        kinds.push_back(m.bodyType);
        // The stored boundary includes the two leading dashes that the delimiter lines carry.
        EXPECT_EQ(str(m.multipartBoundary, m.multipartBoundaryLength), "--zq-boundary-1");
        const std::string body = bodyOf(message);
        ASSERT_EQ(body.size(), m.contentLength);
        // Mixed: the resource list first never reaches the SDP parser, the
        // SDP part second is kept. Alternative: two offers, the last kept.
        const std::string whole = multipartOffer(m, body, body.size());
        EXPECT_EQ(whole.substr(0, 7), "second/");
        // Pieces of 1 and 7 bytes must keep the same description as a single call.
        EXPECT_EQ(multipartOffer(m, body, 1), whole);
        EXPECT_EQ(multipartOffer(m, body, 7), whole);
    }
    // The capture holds one INVITE of each multipart kind, with mixed first.
    EXPECT_EQ(kinds, (std::vector<MESSAGE_BODY_TYPE>{BODY_MULTIPART_MIXED, BODY_MULTIPART_ALTERNATIVE}));
}
