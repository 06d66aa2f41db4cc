// Public SDP bodies from many kinds of peer (browsers, conference servers,
// AES67, BFCP, ICE, simulcast), kept in tests/data/conformance: each reads the
// same whole and byte by byte, and what we write reads back to a text that
// writes the same again.

#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "zq_test_paths.h"

namespace
{
// Their source and licence are in the folder's SOURCE.txt.
const std::string kCases = std::string(ZQ_TEST_DATA_DIR) + "/conformance";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> caseNames()
{
    std::vector<std::string> names;
    DIR* directory = opendir(kCases.c_str());
    if (directory == nullptr)
        return names;
    while (dirent* entry = readdir(directory))
    {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sdp") == 0)
            names.push_back(name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

struct WriterForm
{
    const char* name;
    SessionDescriptionWriterParams params;
};

std::vector<WriterForm> writerForms()
{
    WriterForm plain{"plain", {}};
    WriterForm sip{"sip", {}};
    sip.params.hoistSetupAndFingerprint = true;
    WriterForm text{"text", {}};
    text.params.hoistIceCredentials = true;
    text.params.hoistSetupAndFingerprint = true;
    WriterForm simplified{"simplified", {}};
    simplified.params.simplifiedForm = true;
    simplified.params.tcpTypeCandidates = true;
    return {plain, sip, text, simplified};
}

TEST(SdpConformance, EveryBodyReadsTheSameInPiecesAndWritesAFixedPoint)
{
    const std::vector<std::string> names = caseNames();
    ASSERT_GE(names.size(), 20u) << "no SDP cases under " << kCases;
    for (const std::string& name : names)
    {
        if (name == "invalid.sdp")
            continue;  // refused on purpose; its own test below
        SCOPED_TRACE(name);
        const std::string body = readFile(kCases + "/" + name);
        Parsed whole;
        parseSdp(&whole, body);
        ASSERT_TRUE(whole.ok) << body;
        ASSERT_NE(whole.description, nullptr);
        EXPECT_GE(mediaCount(whole.description), 1u);
        Parsed bytewise;
        parseSdp(&bytewise, body, 1);
        ASSERT_TRUE(bytewise.ok);
        EXPECT_EQ(modelDifferences(whole.description, bytewise.description), "");
        EXPECT_EQ(whole.logger.messages, bytewise.logger.messages);

        for (const WriterForm& form : writerForms())
        {
            SCOPED_TRACE(form.name);
            const std::string first = writeSdpText(whole.description, form.params);
            ASSERT_FALSE(first.empty());
            Parsed again;
            parseSdp(&again, first);
            ASSERT_TRUE(again.ok) << first;
            // What we write is read back without a single complaint.
            EXPECT_TRUE(again.logger.messages.empty()) << again.logger.messages[0] << "\n" << first;
            const std::string second = writeSdpText(again.description, form.params);
            EXPECT_EQ(second, first);
        }
    }
}

// A line of an unknown type ("f=") is a broken structure: the body is
// refused at that line, the same way in any piece size, with what came
// before it kept for the owner to discard; a reset parser then reads the
// next body normally.
TEST(SdpConformance, InvalidBodyIsRefusedAtItsUnknownLine)
{
    const std::string body = readFile(kCases + "/invalid.sdp");
    ASSERT_NE(body.find("f=invalid:yes"), std::string::npos);
    Parsed whole;
    parseSdp(&whole, body);
    EXPECT_FALSE(whole.ok);
    EXPECT_TRUE(whole.logger.saw("Bad type f (102) at session level"));
    Parsed bytewise;
    parseSdp(&bytewise, body, 1);
    EXPECT_FALSE(bytewise.ok);
    EXPECT_EQ(whole.logger.messages, bytewise.logger.messages);
    ASSERT_NE(whole.description, nullptr);
    EXPECT_EQ(modelDifferences(whole.description, bytewise.description), "");
    // The lines before it were read: the section, its PCMU codec and its odd a=rtcp value.
    ASSERT_EQ(mediaCount(whole.description), 1u);
    const MediaDescription* audio = whole.description->mediaDescriptions;
    EXPECT_EQ(audio->port, 1);
    EXPECT_EQ(audio->codecs->codec, MediaCodec::MEDIA_CODEC_PCMU);
    EXPECT_EQ(audio->rtpProperties.rtcpPort, 1);

    char scratch[4096];
    RecordingLogger logger;
    SdpParser parser(scratch, sizeof(scratch), &logger);
    EXPECT_FALSE(parser.writeData(body.data(), body.size()));
    parser.reset();
    const std::string next = readFile(kCases + "/normal.sdp");
    EXPECT_TRUE(parser.writeData(next.data(), next.size()));
    SessionDescription* description = parser.getSessionDescription();
    Parsed fresh;
    parseSdp(&fresh, next);
    EXPECT_EQ(modelDifferences(fresh.description, description), "");
    SessionDescription::free(description);
}
}  // namespace
