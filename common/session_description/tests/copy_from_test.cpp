// Copying a description into an existing one gives what a clone gives, and
// reuses the records the target already has.
#include "common/session_description/session_description.h"
#include "common/session_description/tests/fmtp_text.h"
#include "common/text_utils/zq_string_utils.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Media = MediaDescription;

// One media line of a test shape: protocol and the payload types of its codecs.
struct MediaShape
{
    Media::MEDIA_DESCRIPTION_PROTOCOL protocol;
    // Payload types 96 and 98 get extra setup in makeSession; any other value stays a bare codec.
    std::vector<uint8_t> payloadTypes;
};

// The user text decides several fields, so target and source differ everywhere. For "source",
// sessionId is 6 (its length) and bundle is true because 6 is even. Ports start at 4002 and step
// by 2 per media line. Only RTP lines fill the RTP block, so a copy between RTP and BFCP lines
// shows any stale block bytes.
SessionDescription* makeSession(const std::vector<MediaShape>& shape, const char* user)
{
    SessionDescription* session = SessionDescription::allocate();
    zq_string_copy(session->originUserName, sizeof(session->originUserName), user);
    session->sessionId = std::strlen(user);
    session->bundle = std::strlen(user) % 2 == 0;
    uint16_t port = 4000;
    for (const MediaShape& line : shape)
    {
        Media* media = Media::allocate();
        media->mediaType = Media::MEDIA_DESCRIPTION_TYPE_AUDIO;
        media->setProtocol(line.protocol);
        // The port is advanced before it is stored, so the first line gets 4002, not 4000.
        media->port = port += 2;
        zq_string_copy(media->iceUfrag, sizeof(media->iceUfrag), user);
        if (line.protocol == Media::MEDIA_DESCRIPTION_PROTOCOL_RTP)
        {
            media->rtpProperties.rtcpMux = true;
            media->rtpProperties.bandwidth = 64000 + port;
            zq_string_copy(media->rtpProperties.sourceId, sizeof(media->rtpProperties.sourceId), user);
        }
        for (uint8_t pt : line.payloadTypes)
        {
            MediaCodec* codec = MediaCodec::allocate(pt);
            // 96 becomes H264 with packetization mode 1 and NACK feedback; 98 becomes rtx with
            // kept rtpmap and fmtp text, and the kept rtpmap holds the user name so the target's
            // text differs from the source's.
            if (pt == 96)
            {
                codec->setCodec("H264", 4);
                codec->setParameter("packetization-mode", 18, "1", 1);
                codec->feedback = MediaCodec::FEEDBACK_NACK;
            }
            else if (pt == 98)
            {
                // A name the table does not know keeps its text.
                codec->setCodec("rtx", 3);
                codec->keptRtpmap = std::string("rtx/90000 kept by ") + user;
                codec->keptFmtp = "apt=96";
            }
            media->addMediaCodec(codec);
        }
        session->addMediaDescription(media);
    }
    return session;
}

// Everything a clone copies, as text, so that two descriptions compare whole.
std::string describe(const SessionDescription* session)
{
    // Copies the raw bytes of the session up to mediaDescriptions and of each media up to next, so
    // every field before those pointers, padding included, must match byte for byte. Codecs are
    // compared field by field and through fmtpOf, because they hold text members. The count of
    // pendingParameters is included, so leftovers in the target must be cleared by the copy.
    std::string out(reinterpret_cast<const char*>(session), offsetof(SessionDescription, mediaDescriptions));
    for (const Media* media = session->mediaDescriptions; media != nullptr; media = media->next)
    {
        out += "|m";
        out.append(reinterpret_cast<const char*>(media), offsetof(Media, next));
        for (const MediaCodec* codec = media->codecs; codec != nullptr; codec = codec->next)
        {
            out += "|c" + std::to_string(codec->payloadType) + "/" + std::to_string(codec->codec) + "/" +
                   std::to_string(codec->clockRate) + "/" + std::to_string(codec->channels) + "/" +
                   std::to_string(codec->feedback) + "/" + std::to_string(codec->numXCaps) + "/" +
                   codec->keptRtpmap + "/" + codec->keptFmtp + "/" + fmtpOf(codec) + "/" +
                   std::to_string(codec->pendingParameters.size());
        }
    }
    return out;
}

const Media::MEDIA_DESCRIPTION_PROTOCOL kRtp = Media::MEDIA_DESCRIPTION_PROTOCOL_RTP;
const Media::MEDIA_DESCRIPTION_PROTOCOL kBfcp = Media::MEDIA_DESCRIPTION_PROTOCOL_BFCP;
}  // namespace

// The target's user name is longer than "source", so a text field copied without clearing its old
// tail would show in describe. A pending parameter is added to the first target codec, because a
// clone never carries one. The canary must read 0xBEEF after the copy, the same value as
// SESSION_DESCRIPTION_CANARY_LIVE.
TEST(SessionDescriptionCopyFrom, GivesWhatACloneGivesWhateverTheTargetHeld)
{
    struct Case
    {
        const char* name;
        std::vector<MediaShape> target;
        std::vector<MediaShape> source;
    };
    const Case cases[] = {
        {"empty target", {}, {{kRtp, {0, 8, 96}}, {kBfcp, {}}}},
        {"same shape", {{kRtp, {0, 8}}}, {{kRtp, {18, 101}}}},
        {"more codecs and media", {{kRtp, {0}}}, {{kRtp, {96, 98, 0}}, {kRtp, {8}}}},
        {"fewer codecs and media", {{kRtp, {96, 98, 0}}, {kRtp, {8}}, {kBfcp, {}}}, {{kRtp, {0}}}},
        {"empty source", {{kRtp, {0, 8}}}, {}},
        // An RTP block must not leave its bytes in a BFCP line, nor the reverse.
        {"protocols swap", {{kRtp, {0}}, {kBfcp, {}}}, {{kBfcp, {}}, {kRtp, {98}}}},
        {"kept texts replaced", {{kRtp, {98}}}, {{kRtp, {98}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionDescription* target = makeSession(c.target, "target-with-a-longer-name-than-the-source");
        // Left over from a parse: a clone never has these.
        if (target->mediaDescriptions != nullptr && target->mediaDescriptions->codecs != nullptr)
            target->mediaDescriptions->codecs->pendingParameters.emplace_back("a", "b");
        SessionDescription* source = makeSession(c.source, "source");
        SessionDescription* clone = source->clone();

        target->copyFrom(source);
        EXPECT_EQ(describe(target), describe(clone));
        EXPECT_EQ(target->m_canary, 0xBEEFu);
        // The copy is its own: changing it leaves the source alone.
        if (target->mediaDescriptions != nullptr)
        {
            // Distinct pointers and an independent port change show the target holds its own media
            // records rather than the source's.
            EXPECT_NE(target->mediaDescriptions, source->mediaDescriptions);
            target->mediaDescriptions->port = 1;
            EXPECT_NE(source->mediaDescriptions->port, 1);
        }
        SessionDescription::free(clone);
        SessionDescription::free(source);
        SessionDescription::free(target);
    }
}

// With equal shapes the copy makes and frees nothing: all six counters compare equal and the first
// media and codec records stay at the same addresses. Copying a one-line, one-codec description
// then frees one media record and three codecs. Two are the surplus codecs of the first line (3
// down to 1), and one goes with the second line.
TEST(SessionDescriptionCopyFrom, ReusesTheTargetsRecordsAndFreesWhatIsLeftOver)
{
    SessionDescription* target = makeSession({{kRtp, {0, 8, 96}}, {kRtp, {8}}}, "target");
    SessionDescription* source = makeSession({{kRtp, {18, 101, 96}}, {kRtp, {0}}}, "source");
    const Media* firstMedia = target->mediaDescriptions;
    const MediaCodec* firstCodec = firstMedia->codecs;

    SessionDescriptionAllocationDebug before = getSessionDescriptionAllocationDebug();
    target->copyFrom(source);
    SessionDescriptionAllocationDebug after = getSessionDescriptionAllocationDebug();
    // The whole struct is compared at once, so all six counters must be unchanged.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "same shape: no record made or freed";
    EXPECT_EQ(target->mediaDescriptions, firstMedia);
    EXPECT_EQ(target->mediaDescriptions->codecs, firstCodec);

    SessionDescription* smaller = makeSession({{kRtp, {0}}}, "smaller");
    before = getSessionDescriptionAllocationDebug();
    target->copyFrom(smaller);
    after = getSessionDescriptionAllocationDebug();
    EXPECT_EQ(after.mediaDescriptionsAllocated, before.mediaDescriptionsAllocated);
    EXPECT_EQ(after.mediaCodecsAllocated, before.mediaCodecsAllocated);
    EXPECT_EQ(after.mediaDescriptionsFreed - before.mediaDescriptionsFreed, 1u);
    // Two surplus codecs of the first line, one of the second line's (freed with it).
    EXPECT_EQ(after.mediaCodecsFreed - before.mediaCodecsFreed, 3u);
    EXPECT_EQ(target->mediaDescriptions->next, nullptr);
    EXPECT_EQ(target->mediaDescriptions->codecs->next, nullptr);

    // Copying onto itself changes nothing.
    const std::string was = describe(target);
    // Copying a description onto itself must leave every compared byte as it was.
    target->copyFrom(target);
    EXPECT_EQ(describe(target), was);

    SessionDescription::free(smaller);
    SessionDescription::free(source);
    SessionDescription::free(target);
}
