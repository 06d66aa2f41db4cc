/*
 * Tests the ownership and copying rules of SessionDescription and MediaDescription. It checks what
 * a fresh record holds, how the allocation counters move on free and clone, and how deep clone
 * goes. It also covers how setProtocol resets the per-protocol block, how codec lists are edited
 * through visitors and looked up, and how codecs and crypto settings are taken from another
 * session's first audio description. A session owns its media descriptions and each of those owns
 * its codec list, so one session free releases everything added to it. The last test alters
 * m_canary to show that free and clone stop the process when a record lacks the expected marker.
 */
#include "common/session_description/session_description.h"

#include "common/text_utils/zq_string_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
// Allocates an unlinked media description; setProtocol is called so the protocol's block starts
// from its defaults.
MediaDescription* makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE type,
                            MediaDescription::MEDIA_DESCRIPTION_PROTOCOL protocol, uint16_t port = 5000)
{
    MediaDescription* media = MediaDescription::allocate();
    media->mediaType = type;
    media->setProtocol(protocol);
    media->port = port;
    return media;
}

// Walks the codec list through next and returns the payload types in list order, the form most
// tests compare against.
std::vector<uint8_t> payloadTypes(const MediaDescription* media)
{
    std::vector<uint8_t> result;
    for (const MediaCodec* codec = media->codecs; codec != nullptr; codec = codec->next)
        result.push_back(codec->payloadType);
    return result;
}

// Compares the whole counter struct byte for byte, so any counter that moved makes the two differ.
bool countersEqual(const SessionDescriptionAllocationDebug& a, const SessionDescriptionAllocationDebug& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}
}  // namespace

TEST(SessionDescription, FreshSessionHasDefaults)
{
    SessionDescription* session = SessionDescription::allocate();
    // A fresh session has an empty user name but "-" as its session name, and m_canary already
    // holds the value that free and clone check.
    EXPECT_STREQ(session->originUserName, "");
    EXPECT_STREQ(session->sessionName, "-");
    EXPECT_FALSE(ipAddressIsValid(&session->originAddress));
    EXPECT_EQ(session->mediaDescriptions, nullptr);
    EXPECT_EQ(session->bandwidth, 0u);
    EXPECT_EQ(session->m_canary, 0xBEEFu);
    EXPECT_EQ(session->getFirstAudioMediaDescription(), nullptr);
    // With no media, ICE is not reported as supported.
    EXPECT_FALSE(session->iceSupported());
    SessionDescription::free(session);

    MediaDescription* media = MediaDescription::allocate();
    EXPECT_FALSE(ipAddressIsValid(&media->connectionAddress));
    // A fresh media description starts with a cryptoscale lifetime of 48 and no crypto lines or
    // codecs.
    EXPECT_EQ(media->cryptoscaleLine.lifetime, 48);
    EXPECT_EQ(media->numCryptoLines, 0);
    EXPECT_EQ(media->codecs, nullptr);
    MediaDescription::free(media);
}

TEST(SessionDescription, FreeingNullCountsOnlyThatType)
{
    // Each case pairs a call that frees a null record with a pointer to the counter that call must
    // bump.
    struct Case
    {
        void (*freeNull)();
        uint64_t SessionDescriptionAllocationDebug::*counter;
    };
    const Case cases[] = {
        {[] { SessionDescription::free(nullptr); }, &SessionDescriptionAllocationDebug::sessionDescriptionsFreed},
        {[] { MediaDescription::free(nullptr); }, &SessionDescriptionAllocationDebug::mediaDescriptionsFreed},
        {[] { MediaCodec::free(nullptr); }, &SessionDescriptionAllocationDebug::mediaCodecsFreed},
    };
    for (const Case& c : cases)
    {
        SessionDescriptionAllocationDebug before = getSessionDescriptionAllocationDebug();
        c.freeNull();
        SessionDescriptionAllocationDebug after = getSessionDescriptionAllocationDebug();
        // Freeing null still counts as one free of that type.
        EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
        // Undoing the expected increment lets one memcmp prove that no other counter changed.
        after.*c.counter -= 1;
        EXPECT_TRUE(countersEqual(before, after));
    }
}

TEST(SessionDescription, FreeingASessionCountsEveryOwnedRecord)
{
    // The counters are global and cumulative, so the test compares differences, not absolute
    // values.
    SessionDescriptionAllocationDebug before = getSessionDescriptionAllocationDebug();
    SessionDescription* session = SessionDescription::allocate();
    for (int i = 0; i < 2; ++i)
    {
        MediaDescription* media = makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO,
                                            MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
        media->addMediaCodec(MediaCodec::allocate(0));
        media->addMediaCodec(MediaCodec::allocate(8));
        session->addMediaDescription(media);
    }
    // The clone copies both media descriptions and their codecs.
    SessionDescription* copy = session->clone();
    SessionDescription::free(session);
    SessionDescription::free(copy);
    SessionDescriptionAllocationDebug after = getSessionDescriptionAllocationDebug();
    // Expected totals are 2 sessions (original and clone), 2 media each for 4, and 2 codecs per
    // media for 8. Each session free releases its whole tree, so every freed count equals its
    // allocated count.
    EXPECT_EQ(after.sessionDescriptionsAllocated - before.sessionDescriptionsAllocated, 2u);
    EXPECT_EQ(after.sessionDescriptionsFreed - before.sessionDescriptionsFreed, 2u);
    EXPECT_EQ(after.mediaDescriptionsAllocated - before.mediaDescriptionsAllocated, 4u);
    EXPECT_EQ(after.mediaDescriptionsFreed - before.mediaDescriptionsFreed, 4u);
    EXPECT_EQ(after.mediaCodecsAllocated - before.mediaCodecsAllocated, 8u);
    EXPECT_EQ(after.mediaCodecsFreed - before.mediaCodecsFreed, 8u);
}

TEST(SessionDescription, CloneIsDeepAndIndependent)
{
    SessionDescription* session = SessionDescription::allocate();
    zq_string_copy(session->originUserName, sizeof(session->originUserName), "alice");
    session->sessionId = 42;
    session->bundle = true;
    MediaDescription* audio =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    audio->rtpProperties.rtcpMux = true;
    audio->numCandidates = 1;
    audio->candidates[0].port = 1234;
    zq_string_copy(audio->iceUfrag, sizeof(audio->iceUfrag), "ufrag");
    audio->addMediaCodec(MediaCodec::allocate(0));
    session->addMediaDescription(audio);
    session->addMediaDescription(
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP));

    SessionDescription* copy = session->clone();
    EXPECT_STREQ(copy->originUserName, "alice");
    EXPECT_EQ(copy->sessionId, 42u);
    EXPECT_TRUE(copy->bundle);
    ASSERT_NE(copy->mediaDescriptions, nullptr);
    const MediaDescription* copiedAudio = copy->mediaDescriptions;
    // The media description and codec have new addresses, so the lists are copied node by node,
    // not shared.
    EXPECT_NE(copiedAudio, audio);
    EXPECT_TRUE(copiedAudio->rtpProperties.rtcpMux);
    EXPECT_EQ(copiedAudio->candidates[0].port, 1234);
    EXPECT_STREQ(copiedAudio->iceUfrag, "ufrag");
    // The copy carries a valid marker of its own, so it can be freed.
    EXPECT_EQ(copiedAudio->m_canary, 0xBEEFu);
    ASSERT_NE(copiedAudio->codecs, nullptr);
    EXPECT_NE(copiedAudio->codecs, audio->codecs);
    ASSERT_NE(copiedAudio->next, nullptr);
    EXPECT_EQ(copiedAudio->next->mediaType, MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO);
    // The audio-then-video order is kept, and the copied list ends after two entries.
    EXPECT_EQ(copiedAudio->next->next, nullptr);
    // The copied ufrag and candidate make the copy report ICE support, unlike a fresh session.
    EXPECT_TRUE(copy->iceSupported());

    // The original is untouched by changes to the copy.
    copy->mediaDescriptions->port = 9;
    EXPECT_EQ(audio->port, 5000);
    SessionDescription::free(session);
    SessionDescription::free(copy);
}

TEST(MediaDescription, CloneCopiesAllOrOnlyTheFirstCodec)
{
    MediaDescription* media =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    media->addMediaCodec(MediaCodec::allocate(0));
    media->addMediaCodec(MediaCodec::allocate(8));
    media->addMediaCodec(MediaCodec::allocate(9));

    // clone(true) keeps only the head codec and clone(false) keeps the whole list in order;
    // neither copy is linked to the source's siblings.
    MediaDescription* first = media->clone(true);
    MediaDescription* all = media->clone(false);
    EXPECT_EQ(payloadTypes(first), (std::vector<uint8_t>{0}));
    EXPECT_EQ(payloadTypes(all), (std::vector<uint8_t>{0, 8, 9}));
    EXPECT_EQ(all->next, nullptr);
    MediaDescription::free(first);
    MediaDescription::free(all);
    MediaDescription::free(media);
}

TEST(MediaDescription, CloneCopiesOnlyTheSelectedProtocolBlock)
{
    MediaDescription* bfcp =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_APPLICATION, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP);
    bfcp->bfcpProperties.tcp = true;
    bfcp->bfcpProperties.confId = 77;
    // The block selected by the protocol, here BFCP, must arrive in the copy; tcp and confId show
    // that it did.
    MediaDescription* copy = bfcp->clone(false);
    EXPECT_TRUE(copy->bfcpProperties.tcp);
    EXPECT_EQ(copy->bfcpProperties.confId, 77u);
    MediaDescription::free(copy);
    MediaDescription::free(bfcp);
}

TEST(MediaDescription, SetProtocolClearsTheBlock)
{
    MediaDescription* media =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    media->rtpProperties.send = false;
    media->rtpProperties.rtcpMux = true;
    media->rtpProperties.numSsrcs = 2;
    // Selecting RTP again while already RTP still resets the block: send and receive go back to
    // true, rtcpMux goes off and the SSRC count goes to zero.
    media->setProtocol(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    EXPECT_TRUE(media->rtpProperties.send);
    EXPECT_TRUE(media->rtpProperties.receive);
    EXPECT_FALSE(media->rtpProperties.rtcpMux);
    EXPECT_EQ(media->rtpProperties.numSsrcs, 0);

    // Application sharing also sets mid to "1" and role to 0.
    media->setProtocol(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING);
    EXPECT_STREQ(media->mid, "1");
    EXPECT_EQ(media->applicationSharingProperties.role, 0u);

    // A value outside the table is stored and clears nothing.
    media->setProtocol(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP);
    media->bfcpProperties.confId = 5;
    media->setProtocol(static_cast<MediaDescription::MEDIA_DESCRIPTION_PROTOCOL>(9));
    EXPECT_EQ(media->protocol, 9u);
    EXPECT_EQ(media->bfcpProperties.confId, 5u);
    MediaDescription::free(media);
}

TEST(MediaDescription, HeaderExtensionsAreBoundedAndRtpOnly)
{
    MediaDescription* media =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    using Line = MediaDescription::HeaderExtensionLine;
    // Eight extensions fill the table with ids 1 to 8; all are audio level except i == 3, which is
    // abs-send-time with id 4.
    for (uint32_t i = 0; i < 8; ++i)
    {
        Line line{i + 1, true, true, i == 3 ? Line::HEADER_EXTENSION_TYPE_ABS_SEND_TIME
                                             : Line::HEADER_EXTENSION_TYPE_SSRC_AUDIO_LEVEL};
        EXPECT_TRUE(media->addHeaderExtension(line));
    }
    // A ninth extension is refused and the count stays at 8.
    EXPECT_FALSE(media->addHeaderExtension(Line{9, true, true, Line::HEADER_EXTENSION_TYPE_VIRTUAL_ID}));
    EXPECT_EQ(media->rtpProperties.numHeaderExtensions, 8);
    // Lookup is by type, so the single abs-send-time entry is found with id 4, and a type never
    // added gives null.
    const Line* found = media->findHeaderExtension(Line::HEADER_EXTENSION_TYPE_ABS_SEND_TIME);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 4u);
    EXPECT_EQ(media->findHeaderExtension(Line::HEADER_EXTENSION_TYPE_VIRTUAL_ID), nullptr);

    // Another protocol's block is never written through the RTP view.
    media->setProtocol(MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP);
    // The RTP extensions added earlier are no longer visible once the protocol is not RTP.
    EXPECT_EQ(media->findHeaderExtension(Line::HEADER_EXTENSION_TYPE_SSRC_AUDIO_LEVEL), nullptr);
    EXPECT_FALSE(media->addHeaderExtension(Line{1, true, true, Line::HEADER_EXTENSION_TYPE_SSRC_AUDIO_LEVEL}));
    // numSctpMaps is still 0, so the refused add wrote nothing into the DTLS-SCTP block.
    EXPECT_EQ(media->dtlsSctpProperties.numSctpMaps, 0);
    MediaDescription::free(media);
}

namespace
{
// Visitor whose visit result is the removal decision: each codec for which the test function
// returns true is removed.
struct RemoveIf : ModifyingMediaCodecVisitor
{
    explicit RemoveIf(bool (*test)(const MediaCodec*)) : m_test(test) {}
    bool visit(MediaCodec* codec) override { return m_test(codec); }
    bool (*m_test)(const MediaCodec*);
};

// Read-only visitor that records payload types in visiting order.
struct CollectTypes : MediaCodecVisitor
{
    void visit(const MediaCodec* codec) override { seen.push_back(codec->payloadType); }
    std::vector<uint8_t> seen;
};
}  // namespace

TEST(MediaDescription, ModifyingCodecVisitorRemovesAndCounts)
{
    MediaDescription* media =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    for (uint8_t pt : {0, 8, 9, 18})
        media->addMediaCodec(MediaCodec::allocate(pt));

    // Removes 0, 8 and 18 and keeps 9; the returned 4 counts every codec visited, removed or not.
    RemoveIf removeEven([](const MediaCodec* c) { return c->payloadType % 2 == 0 && c->payloadType != 9; });
    EXPECT_EQ(media->enumerateMediaCodecs(&removeEven), 4u);
    EXPECT_EQ(payloadTypes(media), (std::vector<uint8_t>{9}));

    // addMediaCodecToFront puts 0 before 9 and addMediaCodec appends 8, giving 0, 9, 8.
    media->addMediaCodecToFront(MediaCodec::allocate(0));
    media->addMediaCodec(MediaCodec::allocate(8));
    CollectTypes collect;
    EXPECT_EQ(media->enumerateMediaCodecs(&collect), 3u);
    EXPECT_EQ(collect.seen, (std::vector<uint8_t>{0, 9, 8}));
    // A null visitor still walks the list and returns its length.
    EXPECT_EQ(media->enumerateMediaCodecs(static_cast<MediaCodecVisitor*>(nullptr)), 3u);

    uint64_t freedBefore = getSessionDescriptionAllocationDebug().mediaCodecsFreed;
    RemoveIf removeAll([](const MediaCodec*) { return true; });
    EXPECT_EQ(media->enumerateMediaCodecs(&removeAll), 3u);
    EXPECT_EQ(media->codecs, nullptr);
    // Removal frees each codec, as the freed counter shows with 3 more.
    EXPECT_EQ(getSessionDescriptionAllocationDebug().mediaCodecsFreed - freedBefore, 3u);
    MediaDescription::free(media);
}

TEST(MediaDescription, CodecLookups)
{
    MediaDescription* media =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    // Two H264 codecs differ only in packetization mode; the first is left at its default.
    MediaCodec* mode0 = MediaCodec::allocate(96);
    mode0->setCodec("H264", 4);
    MediaCodec* mode1 = MediaCodec::allocate(97);
    mode1->setCodec("H264", 4);
    mode1->setParameter("packetization-mode", 18, "1", 1);
    media->addMediaCodec(mode0);
    media->addMediaCodec(mode1);
    media->addMediaCodec(MediaCodec::allocate(34));

    EXPECT_EQ(media->lookupMediaCodecByPayloadType(97), mode1);
    EXPECT_EQ(media->lookupMediaCodecByPayloadType(100), nullptr);
    // With a clock rate of 0 the first H264 entry in list order wins, while a rate that no entry
    // has gives null.
    EXPECT_EQ(media->lookupMediaCodec(MediaCodec::MEDIA_CODEC_H264, 0), mode0);  // default clock rate 90000
    EXPECT_EQ(media->lookupMediaCodec(MediaCodec::MEDIA_CODEC_H264, 8000), nullptr);

    MediaCodec* wanted = MediaCodec::allocate(120);
    wanted->setCodec("H264", 4);
    wanted->setParameter("packetization-mode", 18, "1", 1);
    // Matching by codec compares parameters, not payload type: wanted has type 120, which no entry
    // has, yet it finds mode1 by packetization mode and passes over mode0 ahead of it.
    EXPECT_EQ(media->lookupMediaCodec(wanted), mode1);
    MediaCodec* h263 = MediaCodec::allocate(34);
    // A static codec matches the list entry of the same type.
    EXPECT_EQ(media->lookupMediaCodec(h263)->payloadType, 34);
    MediaCodec::free(wanted);
    MediaCodec::free(h263);
    MediaDescription::free(media);
}

TEST(SessionDescription, FirstAudioDescription)
{
    // Non-audio entries are skipped: the result is null with no media or with only video, then the
    // audio description once one is appended after the video.
    SessionDescription* empty = SessionDescription::allocate();
    EXPECT_EQ(empty->getFirstAudioMediaDescription(), nullptr);

    SessionDescription* videoOnly = SessionDescription::allocate();
    videoOnly->addMediaDescription(
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_VIDEO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP));
    EXPECT_EQ(videoOnly->getFirstAudioMediaDescription(), nullptr);

    MediaDescription* audio =
        makeMedia(MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO, MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    videoOnly->addMediaDescription(audio);
    EXPECT_EQ(videoOnly->getFirstAudioMediaDescription(), audio);
    SessionDescription::free(empty);
    SessionDescription::free(videoOnly);
}

TEST(SessionDescription, RemoveBfcpKeepsTheOthersInOrder)
{
    SessionDescription* session = SessionDescription::allocate();
    using M = MediaDescription;
    session->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_AUDIO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP));
    session->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_APPLICATION, M::MEDIA_DESCRIPTION_PROTOCOL_BFCP));
    session->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_VIDEO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP));
    session->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_APPLICATION, M::MEDIA_DESCRIPTION_PROTOCOL_BFCP));
    uint64_t freedBefore = getSessionDescriptionAllocationDebug().mediaDescriptionsFreed;
    // Both BFCP descriptions are unlinked and freed, leaving audio then video in their first
    // order.
    session->removeBfcpMediaDescription();
    EXPECT_EQ(getSessionDescriptionAllocationDebug().mediaDescriptionsFreed - freedBefore, 2u);
    // A null visitor only counts; two descriptions remain.
    EXPECT_EQ(session->enumerateMediaDescriptions(static_cast<MediaDescriptionVisitor*>(nullptr)), 2u);
    EXPECT_EQ(session->mediaDescriptions->mediaType, M::MEDIA_DESCRIPTION_TYPE_AUDIO);
    EXPECT_EQ(session->mediaDescriptions->next->mediaType, M::MEDIA_DESCRIPTION_TYPE_VIDEO);
    SessionDescription::free(session);
}

TEST(SessionDescription, CopyFirstAudioCodec)
{
    using M = MediaDescription;
    SessionDescription* local = SessionDescription::allocate();
    M* localAudio = makeMedia(M::MEDIA_DESCRIPTION_TYPE_AUDIO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    localAudio->addMediaCodec(MediaCodec::allocate(0));
    localAudio->addMediaCodec(MediaCodec::allocate(8));
    local->addMediaDescription(localAudio);

    SessionDescription* other = SessionDescription::allocate();
    // local keeps both codecs when other has no audio description, when other is null, and when
    // other's audio has no codecs.
    local->copyFirstAudioCodec(other);  // no audio there: nothing happens
    local->copyFirstAudioCodec(nullptr);
    EXPECT_EQ(payloadTypes(localAudio), (std::vector<uint8_t>{0, 8}));

    M* otherAudio = makeMedia(M::MEDIA_DESCRIPTION_TYPE_AUDIO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    other->addMediaDescription(otherAudio);
    local->copyFirstAudioCodec(other);  // other's audio has no codec: nothing happens
    EXPECT_EQ(payloadTypes(localAudio), (std::vector<uint8_t>{0, 8}));

    otherAudio->addMediaCodec(MediaCodec::allocate(9));
    otherAudio->addMediaCodec(MediaCodec::allocate(18));
    // local's audio codec list is replaced by a copy of only other's first audio codec, 9; 18 is
    // not taken, and 0 and 8 are gone.
    local->copyFirstAudioCodec(other);
    EXPECT_EQ(payloadTypes(localAudio), (std::vector<uint8_t>{9}));
    // Different head pointers show a copy, not a shared node.
    EXPECT_NE(localAudio->codecs, otherAudio->codecs);

    // From itself: the first codec stays alone, not read after it was freed.
    other->copyFirstAudioCodec(other);
    EXPECT_EQ(payloadTypes(otherAudio), (std::vector<uint8_t>{9}));
    SessionDescription::free(local);
    SessionDescription::free(other);
}

TEST(SessionDescription, CopyCryptoParamsFromTheFirstAudio)
{
    using M = MediaDescription;
    SessionDescription* source = SessionDescription::allocate();
    // The source's first description is video, so the crypto state must come from the audio one
    // after it.
    source->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_VIDEO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP));
    M* sourceAudio = makeMedia(M::MEDIA_DESCRIPTION_TYPE_AUDIO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP);
    sourceAudio->numCryptoLines = 2;
    sourceAudio->cryptoLines[1].tag = 7;
    sourceAudio->cryptoLines[1].profile = srtp_profile_aes128_cm_sha1_32;
    sourceAudio->secure = true;
    sourceAudio->setup = M::SETUP_ACTPASS;
    sourceAudio->fingerprintHash = 2;
    sourceAudio->fingerprint[31] = 0xAB;
    sourceAudio->cryptoscaleType = M::SSRTP_CRYPTOSCALE_TYPE_SERVER;
    source->addMediaDescription(sourceAudio);

    SessionDescription* target = SessionDescription::allocate();
    target->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_AUDIO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP));
    target->addMediaDescription(makeMedia(M::MEDIA_DESCRIPTION_TYPE_VIDEO, M::MEDIA_DESCRIPTION_PROTOCOL_RTP));
    // Every target description, the video one included, receives the crypto lines, secure flag,
    // setup, fingerprint and cryptoscale type from that audio.
    target->copyCryptoParams(source);
    for (const M* media = target->mediaDescriptions; media != nullptr; media = media->next)
    {
        EXPECT_EQ(media->numCryptoLines, 2);
        EXPECT_EQ(media->cryptoLines[1].tag, 7u);
        EXPECT_TRUE(media->secure);
        EXPECT_EQ(media->setup, M::SETUP_ACTPASS);
        EXPECT_EQ(media->fingerprintHash, 2u);
        EXPECT_EQ(media->fingerprint[31], 0xAB);
        EXPECT_EQ(media->cryptoscaleType, M::SSRTP_CRYPTOSCALE_TYPE_SERVER);
        EXPECT_EQ(media->port, 5000);  // not a crypto parameter
    }
    SessionDescription* noAudio = SessionDescription::allocate();
    // A source with no audio, or a null one, leaves the values already copied in place.
    target->copyCryptoParams(noAudio);
    target->copyCryptoParams(nullptr);
    EXPECT_EQ(target->mediaDescriptions->numCryptoLines, 2);
    SessionDescription::free(source);
    SessionDescription::free(target);
    SessionDescription::free(noAudio);
}

using SessionDescriptionDeathTest = testing::Test;

TEST_F(SessionDescriptionDeathTest, ForeignRecordsStopTheProcess)
{
    // The threadsafe style re-runs the test binary for each death statement instead of forking the
    // current process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each statement breaks the marker and then frees or clones, and an assertion failure naming
    // m_canary is expected; the first pattern also pins the source file and the marker as spelled
    // in its assertion text.
    EXPECT_DEATH(
        {
            MediaCodec* codec = MediaCodec::allocate(0);
            codec->m_canary = 0;
            MediaCodec::free(codec);
        },
        "media_codec\\.cpp:[0-9]+: .*Assertion `m_canary == 0XBEEF' failed");
    EXPECT_DEATH(
        {
            MediaCodec* codec = MediaCodec::allocate(0);
            codec->m_canary = 0xDEAD;
            codec->clone();
        },
        "m_canary == 0xBEEF");
    EXPECT_DEATH(
        {
            SessionDescription* session = SessionDescription::allocate();
            session->m_canary = 0xDEAD;
            SessionDescription::free(session);
        },
        "m_canary == 0xBEEF");
    EXPECT_DEATH(
        {
            MediaDescription* media = MediaDescription::allocate();
            media->m_canary = 0;
            media->clone(false);
        },
        "m_canary == 0xBEEF");
}
