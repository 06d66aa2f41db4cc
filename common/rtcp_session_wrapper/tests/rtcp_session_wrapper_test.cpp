// The session wrapper: which events reach owners at once and which wait for
// processChanges, how pending changes combine, teardown, allocation failure
// and every lock assertion.
#include "wrapper_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace wrapper_test;
using Lines = std::vector<std::string>;

namespace
{

// Builds one wrapper with one session, an encoder and a decoder on index 0, and tears them down in
// reverse order. TearDown expects the allocator's live count to return to zero, so every test in
// this fixture also checks that nothing it did leaked an allocation.
class WrapperTest : public ::testing::Test
{
protected:
    TestAllocator allocator;
    WrapperOwner wrapperOwner;
    Log log;
    SessionOwner sessionOwner{&log, "session"};
    ObjectOwner encoderOwner{&log, "encoder"};
    ObjectOwner decoderOwner{&log, "decoder"};
    Transmitter transmitter;
    // A test that releases one of these objects itself sets its pointer to nullptr, so TearDown
    // skips it instead of releasing it twice.
    RtcpSessionWrapperInterface* wrapper = nullptr;
    RtcpSessionWrappedInterface* session = nullptr;
    RtcpSessionWrappedObjectInterface* encoder = nullptr;
    RtcpSessionWrappedObjectInterface* decoder = nullptr;

    void SetUp() override
    {
        initialiseRuntime();
        // No logger is passed here; only the crypto-line test below supplies one.
        wrapper = rtcp_session_wrapper_create(&allocator, nullptr, &wrapperOwner);
        ASSERT_NE(wrapper, nullptr);
        session = wrapper->createSession(&sessionOwner);
        ASSERT_NE(session, nullptr);
        session->setTransmitter(&Transmitter::send, &transmitter, 7);
        session->setSessionApplicationOwner(&sessionOwner);
        // Index 0 now carries SSRC 0x1000. Feedback naming media SSRC 0x1000 is matched to the
        // encoder on index 0, and any other media SSRC counts as unmatched.
        session->setSsrc(0, 0x1000);
        session->setCname(0, "rec@quenda");
        encoder = session->registerEncoder(&encoderOwner, 0);
        decoder = session->registerDecoder(&decoderOwner, 0);
        ASSERT_NE(encoder, nullptr);
        ASSERT_NE(decoder, nullptr);
        // Sender reports from 0x5001, as the tests send them, fall inside this range and so are
        // matched to the decoder.
        decoder->setDecoderRange(0x5000, 0x5fff);
        // Each test starts after the encoder has handed the session one sender report of its own,
        // with a packet count of 1.
        Rtcp::SenderReport sr;
        sr.ssrc = 0x1000;
        sr.packetCount = 1;
        encoder->processEncoderReport(&sr);
    }

    void TearDown() override
    {
        if (encoder != nullptr)
            encoder->Deregister();
        if (decoder != nullptr)
            decoder->Deregister();
        if (session != nullptr)
            session->Destroy();
        if (wrapper != nullptr)
            wrapper->Destroy();
        // TearDown still runs after a failed ASSERT, so a test that ends early also gets this leak
        // check.
        EXPECT_EQ(allocator.live.load(), 0);
    }

    // Feeds one whole compound message to the session as if it had just arrived; the length is
    // narrowed to 32 bits.
    void receive(const Bytes& message) { session->dataReceived(message.data(), uint32_t(message.size()), 0); }
};

// Returns one four-byte word written with Rtcp::put32; the tests build their FCI payloads from
// these words.
Bytes word(uint32_t v)
{
    Bytes b(4);
    Rtcp::put32(b.data(), v);
    return b;
}

// Takes a by value, so the caller's bytes stay untouched and the joined copy is returned.
Bytes join(Bytes a, const Bytes& b)
{
    appendBytes(a, b);
    return a;
}

}  // namespace

// The allocator records one name per successful allocation, so this checks both the count and the
// order of SetUp's four allocations: wrapper, session, then the encoder and decoder objects.
TEST_F(WrapperTest, AllocationsAreNamed)
{
    EXPECT_EQ(allocator.names, (Lines{"RtcpSessionWrapper", "RtcpSessionWrapped", "RtcpSessionWrappedObject",
                                      "RtcpSessionWrappedObject"}));
}

// senderReport writes an octet count of 100 per packet, so the two reports carry 10 packets/1000
// octets and 5/500. A single delivery of 15 packets and 1500 octets shows that the second report
// was added into the pending change rather than queued separately.
TEST_F(WrapperTest, TwoSenderReportsBeforeProcessingCombine)
{
    receive(senderReport(0x5001, 10));
    receive(senderReport(0x5001, 5));
    EXPECT_TRUE(log.take().empty()) << "reports wait for processChanges";
    EXPECT_EQ(wrapper->getPendingOperationCount(), 1u);
    // Two reports arrive but only one wakeup is expected: the second arrival, made while a change
    // was already pending, did not wake the owner again.
    EXPECT_EQ(wrapperOwner.wakeups.load(), 1);
    wrapper->processChanges();
    EXPECT_EQ(log.take(), Lines{"decoder sr 15"});
    EXPECT_EQ(decoderOwner.lastSr.octetCount, 1500u);
    EXPECT_EQ(wrapper->getPendingOperationCount(), 0u);
    // A second pass with nothing pending must deliver nothing, so delivered changes must have been
    // cleared.
    wrapper->processChanges();
    EXPECT_TRUE(log.take().empty());
}

// Type 206 is payload-specific feedback. Format 1 is a picture loss indication and format 4 a full
// intra request; here the FCI names 0x7777 followed by a zero word.
TEST_F(WrapperTest, UnmatchedPliOncePerDelivery)
{
    // Five PLIs for the unknown SSRC 0x7777 collapse into a single unmatched-pli callback at the
    // next processChanges.
    for (int i = 0; i < 5; ++i)
        receive(feedback(206, 1, 0x7777, {}));
    wrapper->processChanges();
    EXPECT_EQ(log.take(), Lines{"session unmatched-pli"});
    receive(feedback(206, 1, 0x1000, {}));
    receive(feedback(206, 4, 0, join(word(0x7777), word(0))));
    wrapper->processChanges();
    // The session's unmatched FIR is expected before the encoder's PLI, although the PLI arrived
    // first.
    EXPECT_EQ(log.take(), (Lines{"session unmatched-fir", "encoder pli"}));
}

// Type 205 is transport-layer feedback, and format 1 is a generic NACK. The media SSRC alternates
// between 0x7777 and 0x8888, so the ten unmatched packets share a format but not an SSRC.
TEST_F(WrapperTest, UnmatchedFeedbackSummary)
{
    for (uint32_t i = 0; i < 10; ++i)
        receive(feedback(205, 1, i % 2 == 0 ? 0x7777 : 0x8888, word(0x00010000)));
    RtcpSessionWrapperFeedback summary;
    session->getUnmatchedRtpFeedbackInfo(&summary, true);
    EXPECT_EQ(summary.count, 10u);
    EXPECT_TRUE(summary.formatConsistent);
    EXPECT_EQ(summary.format, 1);
    EXPECT_FALSE(summary.ssrcConsistent);
    // The earlier read with true emptied the summary: this read with false finds a count of 0 and
    // both consistency flags back to true.
    session->getUnmatchedRtpFeedbackInfo(&summary, false);
    EXPECT_EQ(summary.count, 0u);
    EXPECT_TRUE(summary.formatConsistent);
    EXPECT_TRUE(summary.ssrcConsistent);
    wrapper->processChanges();
    EXPECT_EQ(log.take(), Lines{"session unmatched-rtpfb"});

    // With reporting off, an unmatched payload-specific feedback (format 2 here) raises no
    // callback, yet the summary still counts it.
    session->setUnmatchedFeedbackReporting(false);
    receive(feedback(206, 2, 0x7777, word(0)));
    wrapper->processChanges();
    EXPECT_TRUE(log.take().empty());
    session->getUnmatchedPsFeedbackInfo(&summary, false);
    EXPECT_EQ(summary.count, 1u);
}

TEST_F(WrapperTest, SynchronousEvents)
{
    // Generic NACK, transport feedback of other formats, application feedback
    // and APP packets reach their owners while the message is handled.
    receive(feedback(205, 1, 0x1000, join(word(0x00640003), word(0x00c80000))));
    // The NACK just before carries two FCI words, hence "nack 2". This transport format 15 with
    // one word reaches the encoder as "rtpfb 15 4", where 4 is the FCI length in bytes.
    receive(feedback(205, 15, 0x1000, word(1)));
    // Two application-feedback messages, each with an 8-byte FCI. The first identifier is
    // delivered to the encoder; the second goes to the session as unmatched and is printed from
    // its first four FCI bytes.
    receive(feedback(206, 15, 0x1000, join(word(0x41424344), word(5))));
    receive(feedback(206, 15, 0x1000, join(word(0x4d535452), word(0x00310000))));  // "MSTR"
    // A 20-byte APP packet. The first byte 0x81 is version 2 with subtype 1, then type 204, length
    // field 4 for five words, sender SSRC 0x5001, a four-byte name and 8 data bytes; the owner
    // logs these as subtype 1 and length 8.
    Bytes app(20, 0);
    app[0] = 0x81;
    app[1] = 204;
    Rtcp::put16(&app[2], 4);
    Rtcp::put32(&app[4], 0x5001);
    std::memcpy(&app[8], "vimb", 4);
    receive(app);
    EXPECT_EQ(log.take(), (Lines{"encoder nack 2", "encoder rtpfb 15 4", "encoder afb 8",
                                 "session unmatched-afb MSTR 8", "session app 5001 76696d62 1 8"}));
    // getNumDataReceived counts all five receive calls, while only the first message counts as a
    // generic NACK.
    EXPECT_EQ(session->getNumGenericNackReceived(), 1u);
    EXPECT_EQ(session->getNumDataReceived(), 5u);
    // Nothing was queued: all five messages were delivered while they were being handled.
    EXPECT_EQ(wrapper->getPendingOperationCount(), 0u);
}

// Format 1 with a 12-byte FCI is read as an extended PLI; the byte at index 1 is what getXPliInfo
// reports as requestId 42.
TEST_F(WrapperTest, ExtendedPli)
{
    Bytes fci(12, 0);
    fci[1] = 42;
    receive(feedback(206, 1, 0x1000, fci));
    uint32_t count = 0;
    Rtcp::LyncPliFci last;
    session->getXPliInfo(&count, &last);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(last.requestId, 42);
    // The owner's answer to the first extended PLI was false; with this one answered true, the
    // expected log holds one "encoder pli" after both xpli callbacks.
    sessionOwner.xPliAnswer = true;
    receive(feedback(206, 1, 0x1000, fci));
    wrapper->processChanges();
    EXPECT_EQ(log.take(), (Lines{"session xpli 42 1000", "session xpli 42 1000", "encoder pli"}));
}

// A second encoder, on index 1 with SSRC 0x2000, lets the test interleave changes for two objects
// and the session in one processing pass.
TEST_F(WrapperTest, DeliveryOrderSessionsFirstThenObjectsAsQueued)
{
    ObjectOwner secondOwner{&log, "second"};
    RtcpSessionWrappedObjectInterface* second = session->registerEncoder(&secondOwner, 1);
    session->setSsrc(1, 0x2000);
    receive(feedback(206, 1, 0x2000, {}));
    receive(feedback(206, 4, 0, join(word(0x1000), word(0))));
    receive(feedback(206, 1, 0x7777, {}));
    // The repeated PLI for 0x2000 joins the one already pending, so "second pli" appears only
    // once.
    receive(feedback(206, 1, 0x2000, {}));
    // The second word packs a count of 1 in its top byte, exponent 5 at bit 18 and mantissa 1000.
    // That gives 1000 × 2^5 = 32000, which object 0x2000 receives as "second remb 32000".
    const Bytes remb = join(join(word(0x52454d42), word(0x01000000 | (5u << 18) | 1000u)), word(0x2000));
    receive(feedback(206, 15, 0, remb));
    // The TMMBR FCI is SSRC 0x1000, then exponent 2 in the top six bits and mantissa 77 from bit
    // 9; the owner logs the mantissa only.
    Bytes tmmbr = join(word(0x1000), word((2u << 26) | (77u << 9)));
    receive(feedback(205, 3, 0, tmmbr));
    // The session's unmatched PLI is expected first. Each object follows in the order of its first
    // queued change, with all of that object's changes together, so second's REMB comes before the
    // encoder's FIR that arrived earlier.
    wrapper->processChanges();
    EXPECT_EQ(log.take(), (Lines{"session unmatched-pli", "second pli", "second remb 32000", "encoder fir",
                                 "encoder tmmbr 77"}));
    // TearDown does not know this object, so it is released here.
    second->Deregister();
}

TEST_F(WrapperTest, DeregisterDropsPendingChanges)
{
    receive(feedback(206, 1, 0x1000, {}));
    receive(senderReport(0x5001, 3));
    // One pending change is the encoder's PLI and the other the decoder's sender report.
    EXPECT_EQ(wrapper->getPendingOperationCount(), 2u);
    // Deregistering drops the encoder's queued PLI, so only the decoder's report is delivered.
    encoder->Deregister();
    encoder = nullptr;
    wrapper->processChanges();
    EXPECT_EQ(log.take(), Lines{"decoder sr 3"});
    receive(feedback(206, 1, 0x1000, {}));
    wrapper->processChanges();
    EXPECT_EQ(log.take(), Lines{"session unmatched-pli"}) << "the SSRC belongs to no encoder now";

    // A destroyed session's pending changes go with it.
    decoder->Deregister();
    decoder = nullptr;
    // With both objects gone, this unmatched PLI is the session's only pending change.
    receive(feedback(206, 1, 0x7777, {}));
    EXPECT_EQ(wrapper->getPendingOperationCount(), 1u);
    session->Destroy();
    session = nullptr;
    EXPECT_EQ(wrapper->getPendingOperationCount(), 0u);
    wrapper->processChanges();
    EXPECT_TRUE(log.take().empty());
}

TEST_F(WrapperTest, LyncExtensionDataBothWays)
{
    // With this mode on, the encoder's report carries the extension and received extensions reach
    // the session owner. With it off, as below, the same bytes deliver nothing.
    session->setLyncRtcpMode(true);
    RtcpSessionWrapperLyncExtensionData lync;
    lync.element1Present = true;
    lync.element1First = 11;
    lync.element1Second = 22;
    lync.element12Present = true;
    lync.element12Values[2] = 33;
    Rtcp::SenderReport sr;
    sr.ssrc = 0x1000;
    sr.packetCount = 2;
    transmitter.messages.clear();
    // The extension data and the trailing 0 are passed with a sender report of 2 packets; the
    // transmitter's first message is expected to be that SR.
    encoder->processEncoderReport(&sr, &lync, 0);
    ASSERT_FALSE(transmitter.messages.empty());
    const Bytes& m = transmitter.messages[0];
    ASSERT_EQ(m[1], 200);
    // The length is in words minus one: 28 bytes of SR without report blocks, plus a 12-byte
    // element 1 and a 20-byte element 12, make 60 bytes, so 14.
    ASSERT_EQ(Rtcp::get16(&m[2]), (28 + 12 + 20) / 4 - 1) << "SR with both elements";
    // Element 1 starts right after the SR at byte 28, its second value sits at byte 36, and
    // element 12 starts at byte 40.
    EXPECT_EQ(Rtcp::get16(&m[28]), 1);
    EXPECT_EQ(Rtcp::get32(&m[36]), 22u);
    EXPECT_EQ(Rtcp::get16(&m[40]), 12);

    // The same bytes received are read back and delivered to the session owner.
    receive(Bytes(m.begin(), m.begin() + 28 + 32));
    wrapper->processChanges();
    EXPECT_EQ(log.take(), Lines{"session lync"});
    EXPECT_TRUE(sessionOwner.lastLync.element1Present);
    EXPECT_EQ(sessionOwner.lastLync.element1Second, 22u);
    EXPECT_EQ(sessionOwner.lastLync.element12Values[2], 33u);

    session->setLyncRtcpMode(false);
    receive(Bytes(m.begin(), m.begin() + 28 + 32));
    wrapper->processChanges();
    EXPECT_TRUE(log.take().empty());
}

// With no transmitter set, the reports given to the decoder are expected to be kept and sent once
// a transmitter exists.
TEST_F(WrapperTest, WithoutTransmitterBlocksStayPending)
{
    session->setTransmitter(nullptr, nullptr, 0);
    Rtcp::DecoderReport report;
    report.ssrc = 0x5001;
    report.received = 4;
    decoder->processDecoderReport(&report);
    // Fast mode is switched on between the two reports, before any transmitter exists.
    session->setFastRtcpMode(true);
    decoder->processDecoderReport(&report);
    session->setTransmitter(&Transmitter::send, &transmitter, 7);
    transmitter.messages.clear();
    report.received = 0;
    decoder->processDecoderReport(&report);
    ASSERT_FALSE(transmitter.messages.empty());
    bool blockFound = false;
    // blockFound keeps the verdict of the last RR (type 201) that has one report block for 0x5001.
    // In the standard receiver-report layout, byte 12 is the fraction lost and bytes 16 to 19 the
    // extended highest sequence number; both are expected to be 0.
    for (const Bytes& m : transmitter.messages)
        if (m[1] == 201 && (m[0] & 0x1f) == 1 && Rtcp::get32(&m[8]) == 0x5001)
            blockFound = Rtcp::get32(&m[16]) == 0 && m[12] == 0;
    EXPECT_TRUE(blockFound) << "the block of 8 received packets went out once a transmitter was set";
}

// Each send request here is expected to produce exactly one message, five in all.
TEST_F(WrapperTest, SendOperationsReachTheTransmitter)
{
    transmitter.messages.clear();
    encoder->requestPli(0x5001, 0);
    encoder->requestFir(0x5001, 1, 0);
    // The NACK FCI word takes the low 16 bits of each argument: 0x10064 and 0x10003 give 0x0064
    // and 0x0003, so the last word reads 0x00640003.
    encoder->sendGenericNack(0x5001, 0, 0x10064, 0x10003);
    session->sendApplicationDefined(0, Rtcp::get32(reinterpret_cast<const uint8_t*>("vimb")), 1, nullptr, 0, false);
    // The variant with true as its last argument asserts that the call-in mutex is held (see the
    // death test), so it is called under that lock.
    zq_mutex_lock(session->getCallInMutex(), __FILE__, __LINE__);
    session->sendApplicationDefined(0, 1, 2, nullptr, 0, true);
    zq_mutex_unlock(session->getCallInMutex(), __FILE__, __LINE__);
    ASSERT_EQ(transmitter.count(), 5u);
    const Bytes& nack = transmitter.messages[2];
    EXPECT_EQ(Rtcp::get32(&nack[nack.size() - 4]), 0x00640003u);
}

// A crypto line left as initCryptoLine made it is expected to leave RTCP unencrypted, so the PLI
// goes out as one plain 44-byte message.
TEST(RtcpSessionWrapper, UnprotectedLineMeansNoSrtcp)
{
    initialiseRuntime();
    TestAllocator allocator;
    WrapperOwner owner;
    Log log;
    SessionOwner sessionOwner{&log, "session"};
    Transmitter transmitter;
    RtcpSessionWrapperInterface* wrapper = rtcp_session_wrapper_create(&allocator, nullptr, &owner);
    RtcpSessionWrappedInterface* session = wrapper->createSession(&sessionOwner);
    session->setTransmitter(&Transmitter::send, &transmitter, 0);
    MediaDescription::CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    session->setTxEncryption(&line);
    session->closeSsrc(0);
    ObjectOwner objectOwner{&log, "encoder"};
    auto* encoder = session->registerEncoder(&objectOwner, 0);
    encoder->requestPli(1, 0);
    ASSERT_EQ(transmitter.count(), 1u);
    EXPECT_EQ(transmitter.messages[0].size(), 44u) << "in the clear";
    encoder->Deregister();
    session->Destroy();
    wrapper->Destroy();
}

// refuseAfter counts the successful allocations left. A value of 0 refuses the wrapper's own
// allocation; 1 lets the wrapper through and refuses the session; the next 1 lets the session
// through and refuses both objects.
TEST(RtcpSessionWrapper, AllocationFailures)
{
    initialiseRuntime();
    TestAllocator allocator;
    WrapperOwner owner;
    allocator.refuseAfter = 0;
    EXPECT_EQ(rtcp_session_wrapper_create(&allocator, nullptr, &owner), nullptr);
    allocator.refuseAfter = 1;
    RtcpSessionWrapperInterface* wrapper = rtcp_session_wrapper_create(&allocator, nullptr, &owner);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->createSession(nullptr), nullptr);
    allocator.refuseAfter = 1;
    RtcpSessionWrappedInterface* session = wrapper->createSession(nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->registerEncoder(nullptr, 0), nullptr);
    EXPECT_EQ(session->registerDecoder(nullptr, 0), nullptr);
    session->Destroy();
    wrapper->Destroy();
    // Each refused path must have released whatever it had already allocated.
    EXPECT_EQ(allocator.live.load(), 0);
}

// Each element has a 16-bit type followed by a 16-bit length that spans the whole element. Two
// type-6 elements of 16 bytes add up to 32 bytes of padding.
TEST(RtcpSessionWrapperLyncData, ReadWriteAndBounds)
{
    RtcpSessionWrapperLyncExtensionData data;
    Bytes two(32, 0);
    Rtcp::put16(&two[0], 6);
    Rtcp::put16(&two[2], 16);
    Rtcp::put16(&two[16], 6);
    Rtcp::put16(&two[18], 16);
    EXPECT_TRUE(data.readFromBuffer(two.data(), two.size()));
    EXPECT_TRUE(data.paddingPresent);
    EXPECT_EQ(data.paddingLength, 32);
    uint8_t buffer[256];
    // The padding is written back as one type-6 element whose length field, 36, is four more than
    // the stored padding length of 32.
    ASSERT_EQ(data.writeToBuffer(buffer, sizeof(buffer)), 36u);
    EXPECT_EQ(Rtcp::get16(buffer), 6);
    EXPECT_EQ(Rtcp::get16(buffer + 2), 36);

    // Elements stop at a zero or overlong length; short elements are skipped.
    Bytes mixed = {0, 4, 0, 8, 0, 0, 0x12, 0x34, 0, 5, 0, 8, 0, 0, 0, 0, 0, 1, 0, 0};
    // In mixed, element 4 (length 8) holds 0x1234 and element 5 with length 8 is skipped. The next
    // header has type 1 and length 0, which ends the read before element 1 is taken.
    RtcpSessionWrapperLyncExtensionData other;
    other.readFromBuffer(mixed.data(), mixed.size());
    EXPECT_TRUE(other.element4Present);
    EXPECT_EQ(other.element4Value, 0x1234);
    EXPECT_FALSE(other.element5Present);
    EXPECT_FALSE(other.element1Present);
    EXPECT_EQ(other.writeToBuffer(buffer, sizeof(buffer)), 0u) << "element 4 is never written";

    // Padding from many received reports stays within one 256-byte extension.
    RtcpSessionWrapperLyncExtensionData full;
    full.element1Present = full.element5Present = full.element12Present = true;
    for (int i = 0; i < 100; ++i)
        full.readFromBuffer(two.data(), two.size());
    // One hundred reads would add 3200 bytes of padding; the total is capped at
    // MAX_PADDING_LENGTH.
    EXPECT_EQ(full.paddingLength, RtcpSessionWrapperLyncExtensionData::MAX_PADDING_LENGTH);
    // With that cap and elements 1, 5 and 12, the whole extension comes to exactly 256 bytes.
    EXPECT_EQ(full.writeToBuffer(buffer, sizeof(buffer)), 256u);
    // Only whole elements that fit are written.
    EXPECT_EQ(full.writeToBuffer(buffer, 40), 32u);

    // An odd padding length is written as whole words.
    Bytes odd(13, 0);
    Rtcp::put16(&odd[0], 6);
    Rtcp::put16(&odd[2], 13);
    RtcpSessionWrapperLyncExtensionData rounded;
    rounded.readFromBuffer(odd.data(), odd.size());
    // The 13 padding bytes are written as 16 plus 4, the same four extra bytes as in the 32-to-36
    // case above.
    EXPECT_EQ(rounded.writeToBuffer(buffer, sizeof(buffer)), 20u);

    // A default object differs from data until merge copies data's elements in; merging other then
    // adds element 4, which data lacks.
    RtcpSessionWrapperLyncExtensionData merged;
    EXPECT_FALSE(merged.equalTo(data));
    merged.merge(data);
    EXPECT_TRUE(merged.equalTo(data));
    merged.merge(other);
    EXPECT_TRUE(merged.element4Present);
    EXPECT_FALSE(merged.equalTo(data));
}

// Each lock the wrapper relies on is checked where it must be held.
TEST(RtcpSessionWrapperDeathTest, LockAssertions)
{
    initialiseRuntime();
    TestAllocator allocator;
    WrapperOwner owner;
    // The static_casts to the implementation types reach methods that are not on the interfaces.
    // No fixture is used here, so everything is released by hand at the end.
    auto* wrapper = static_cast<RtcpSessionWrapper*>(rtcp_session_wrapper_create(&allocator, nullptr, &owner));
    auto* session = static_cast<RtcpSessionWrapped*>(wrapper->createSession(nullptr));
    auto* object = static_cast<RtcpSessionWrappedObject*>(session->registerEncoder(nullptr, 0));
    const uint8_t byte = 0;
    // Each EXPECT_DEATH runs its statement in a child process, so the calls that die leave these
    // objects untouched for the releases below.
    EXPECT_DEATH(session->sendMessage(&byte, 1),
                 "zq_mutex_get_status\\(m_wrapper->m_rtcp_call_in_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    EXPECT_DEATH(session->sendApplicationDefined(0, 1, 2, nullptr, 0, true),
                 "zq_mutex_get_status\\(m_wrapper->m_rtcp_call_in_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    EXPECT_DEATH(session->ensurePending(),
                 "zq_mutex_get_status\\(m_wrapper->m_rtcp_call_up_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    EXPECT_DEATH(object->ensurePending(),
                 "zq_mutex_get_status\\(m_wrapper->m_rtcp_call_up_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    EXPECT_DEATH(RtcpSessionWrapped::Create(wrapper, nullptr),
                 "zq_mutex_get_status\\(wrapper->m_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    EXPECT_DEATH(RtcpSessionWrappedObject::Create(session, nullptr, 0, true),
                 "zq_mutex_get_status\\(session->m_wrapper->m_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    EXPECT_DEATH(object->release(),
                 "zq_mutex_get_status\\(m_wrapper->m_mutex\\) != ZqMutexStatus_DefinitelyNotLocked");
    object->Deregister();
    session->Destroy();
    wrapper->Destroy();
}

namespace
{
struct CaptureLogger : LoggingInterface
{
    std::vector<std::string> lines;
    // Formats each message into a 512-byte buffer, truncating longer text, and keeps it as one
    // line.
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        lines.emplace_back(text);
    }
};
}  // namespace

// A crypto line from the far end that cannot be used is refused with a log
// line; the direction then carries nothing, rather than falling back to the clear.
TEST(RtcpSessionWrapper, RefusedCryptoLineIsLoggedAndNothingGoesOutInTheClear)
{
    initialiseRuntime();
    // A function-local static calls srtp_init once per process, and the test stops if that call
    // failed.
    static const bool srtpReady = srtp_init() == srtp_err_status_ok;
    ASSERT_TRUE(srtpReady);
    TestAllocator allocator;
    WrapperOwner owner;
    CaptureLogger logger;
    Log log;
    Transmitter transmitter;
    RtcpSessionWrapperInterface* wrapper = rtcp_session_wrapper_create(&allocator, &logger, &owner);
    RtcpSessionWrappedInterface* session = wrapper->createSession(nullptr);
    session->setTransmitter(&Transmitter::send, &transmitter, 0);
    ObjectOwner objectOwner{&log, "encoder"};
    auto* encoder = session->registerEncoder(&objectOwner, 0);
    session->setSsrc(0, 0x1000);

    MediaDescription::CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.tag = 1;
    line.profile = srtp_profile_aead_aes_128_gcm;
    // An AEAD GCM profile with unencrypted SRTCP requested is the combination this test expects to
    // be refused, even though the line reports itself protected.
    line.unencryptedSrtcp = true;
    ASSERT_TRUE(line.isProtected());
    session->setTxEncryption(&line);
    session->setRxEncryption(&line);
    // One log line per direction, send first, matching the order of the two calls above.
    ASSERT_EQ(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines[0], "RTCP send encryption refused: the crypto line cannot be used");
    EXPECT_EQ(logger.lines[1], "RTCP receive encryption refused: the crypto line cannot be used");
    encoder->requestPli(1, 0);
    // The refused send direction drops the PLI instead of sending it unencrypted.
    EXPECT_EQ(transmitter.count(), 0u);
    const Bytes pli = feedback(206, 1, 0x1000, {});
    // The receive direction is refused too, so a PLI aimed at the encoder's SSRC reaches no owner.
    session->dataReceived(pli.data(), uint32_t(pli.size()), 0);
    wrapper->processChanges();
    EXPECT_TRUE(log.take().empty());
    encoder->Deregister();
    session->Destroy();
    wrapper->Destroy();
}
