// Report delivery: the fixed order on the manager thread, operations an owner
// does not override, the five operations called at once on the framework
// thread, proxies without owners, mixer slot states, and no allocation.
#include <gtest/gtest.h>

#include <thread>

#include "common/media_framework_manager/media_framework_object_owner_calls.h"
#include "common/media_framework_manager/tests/report_owner.h"

using namespace mfm_test;

namespace {

// One text of every queued report kind, in reverse delivery order.
const char* const kQueuedReports[] = {
    "DecoderDTMFDetected Event 4",
    "DecoderRFC2833 Event 1 Volume 2 Duration 3 Timestamp 4",
    "AudioStreamerFinishedReport BlobHandle 77",
    "ComposePaneTextReport PaneIndex 0 PaneTextLength 3",
    "ComposePaneLocationReport Index 0 PaneWindowX 1",
    "ComposeReport ComposeWidth 640",
    "MixerInputStatusReport Index 0 IsMuted",
    "MixerReport Index 1 AvgDelay 3",
    "common_receiver_report lastseqnumber 5",
    "TulnDecoderReport ReceivedPackets 2",
    "TulnEncoderReport ReceivedPackets 1",
    "MixerLoudestSpeaker LocalIndex 1 LocalVolume 2 AllIndex 3 AllVolume 4",
    "MixerLoudestSpeaker Index 2 Volume 9",
    "WhiteboardEncoderReport PacketsSent 1",
    "WhiteboardDecoderReport PacketsReceived 1",
    "SyncPipeReport SurfacesAdded 1",
    "RDPVideoEncoderReport FramesIn 1",
    "RDPReceiverReport FramesOutput 1",
    "DecoderPeerReport SlavePeer 1/2",
    "RTPMuxerReport ReportCount 1",
    "DecoderUsageInfoReport Width 320",
    "DecoderReport FramesDecoded 1",
    "EncoderReport PacketsSent 1",
    "Fir PayloadType 96 SSRC 1 Prid 3",
};

// Sends the texts in array order, which is the reverse of delivery order, so the expected list
// shows that delivery order is fixed by kind and not by arrival.
void every_report(ReportBench& b)
{
    for (const char* t : kQueuedReports)
        b.report(t);
}

TEST(ReportDelivery, EveryKindInItsFixedOrder)
{
    ReportBench b;
    // The proxy is configured for an audio mixer and a compose report so the mixer and compose
    // texts in the list have state on the proxy.
    ASSERT_TRUE(b.proxy->configureAudioMixer(2));
    ASSERT_TRUE(b.proxy->configureComposeReport(0));
    every_report(b);
    EXPECT_TRUE(b.owner.take().empty());  // nothing before the delivery loop
    // Delivery runs act_on_changes on this thread, as the manager thread would.
    b.deliver();
    // "Fir PayloadType 96 SSRC 1 Prid 3" arrives as keyframeNeeded(96, 1, 3), and the two
    // MixerLoudestSpeaker forms go to two different operations.
    EXPECT_EQ(b.owner.take(),
              (std::vector<std::string>{"keyframeNeeded 96 1 3", "senderReport", "receiverReport",
                                        "decoderUsageReport", "rtpMuxerReport", "decoderPeerReport",
                                        "rdpReceiverReport", "rdpEncoderReport", "syncPipeReport",
                                        "whiteboardDecoderReport", "whiteboardEncoderReport",
                                        "mixerLoudestSpeaker 2 9", "mixerLoudestSpeakerExtended 1 2 3 4",
                                        "tulnEncoderReport", "tulnDecoderReport", "commonReceiverReport",
                                        "mixerReportUpdate", "mixerInputStatusUpdate", "composeUpdate",
                                        "composeCellLocationUpdate", "composeCellTextUpdate",
                                        "audioStreamerPlayFinished 77", "rfc2833Event 1 2 3 4", "dtmfEvent 4"}));
    EXPECT_FALSE(b.pending());
    // Everything went back to idle: the next loop calls nothing, and the
    // request id is -1 again.
    b.deliver();
    EXPECT_TRUE(b.owner.take().empty());
    // After delivery the request id returns to -1 while the payload type keeps its last value of
    // 96.
    EXPECT_EQ(b.proxy->m_reports.fir_request_id, -1);
    EXPECT_EQ(b.proxy->m_reports.fir_payload_type, 96u);
}

// Overrides one operation only.
struct DtmfOnly final : MediaFrameworkObjectOwner
{
    // The only operation this owner overrides.
    void dtmfEvent(uint32_t e) override { events.push_back(e); }
    std::vector<uint32_t> events;
};

// An owner that also derives from another class, so its operations reach the
// manager through an adjusted pointer.
struct Base
{
    virtual ~Base() = default;
    int filler = 0;
};
struct Mixed final : Base, MediaFrameworkObjectOwner
{
    // The only operation this owner overrides; each other operation keeps the base version.
    void senderReport(MediaFrameworkManagerSenderReport*) override {}
};

TEST(ReportDelivery, OnlyOverriddenOperationsAreCalledAndEveryPartIsReset)
{
    DtmfOnly dtmf;
    Mixed mixed;
    // media_framework_owner_overrides tells whether an owner's class replaces the given operation;
    // DtmfOnly replaces neither the queued nor the synchronous sender report.
    EXPECT_TRUE(media_framework_owner_overrides(&dtmf, &MediaFrameworkObjectOwner::dtmfEvent));
    EXPECT_FALSE(media_framework_owner_overrides(&dtmf, &MediaFrameworkObjectOwner::senderReport));
    EXPECT_FALSE(media_framework_owner_overrides(&dtmf, &MediaFrameworkObjectOwner::senderReportSynchronous));
    // The static_cast passes the pointer to the owner base inside Mixed, which differs from
    // &mixed.
    EXPECT_TRUE(media_framework_owner_overrides(static_cast<MediaFrameworkObjectOwner*>(&mixed),
                                                &MediaFrameworkObjectOwner::senderReport));
    EXPECT_FALSE(media_framework_owner_overrides(static_cast<MediaFrameworkObjectOwner*>(&mixed),
                                                 &MediaFrameworkObjectOwner::receiverReport));

    // The bench's own RecordingOwner is unused here; the proxy belongs to dtmf.
    ReportBench b(&dtmf);
    ASSERT_TRUE(b.proxy->configureAudioMixer(2));
    ASSERT_TRUE(b.proxy->configureComposeReport(0));
    every_report(b);
    // SharpnessHint gives the receiver record a value to be reset, so the check below that it is
    // -1 again means something.
    b.report("DecoderReport FramesDecoded 1 SharpnessHint 7");
    b.deliver();
    // Only the overridden operation is called, yet every part below is reset as if it had been
    // delivered.
    EXPECT_EQ(dtmf.events, std::vector<uint32_t>{4});
    const MediaFrameworkObjectReports& r = b.proxy->m_reports;
    EXPECT_EQ(r.fir_request_id, -1);
    EXPECT_EQ(r.sender.packets_sent, 0u);
    EXPECT_EQ(r.receiver.frames_decoded, 0u);
    EXPECT_EQ(r.receiver.sharpness_hint, -1);
    // The reset value of the decoder usage width is all ones, not zero.
    EXPECT_EQ(r.decoder_usage.width, 0xFFFFFFFFu);
    EXPECT_EQ(r.rtp_muxer.report_count, 0u);
    EXPECT_EQ(r.sync_pipe.surfaces_added, 0u);
    EXPECT_EQ(r.rdp_encoder.frames_in, 0);
    EXPECT_EQ(b.proxy->m_compose_state->m_report->width, 0u);
    EXPECT_EQ(b.proxy->m_compose_state->m_locations[0].window_x, 0);
    EXPECT_FALSE(b.proxy->m_mixer_reports_pending);
    EXPECT_FALSE(b.pending());
}

TEST(ReportDelivery, AProxyWithoutOwnerKeepsItsDataAndLosesItsFlags)
{
    ReportBench b;
    // The owner is removed directly from the proxy, without any API call.
    b.proxy->m_owner = nullptr;
    MediaFrameworkManagerDiagnostics before, after;
    media_framework_manager_get_diagnostics(&before);
    b.report("EncoderReport PacketsSent 3");
    EXPECT_TRUE(b.pending());
    b.deliver();
    media_framework_manager_get_diagnostics(&after);
    // An ownerless delivery is counted and clears the pending flag but keeps the summed data, so
    // packets_sent stays 3.
    EXPECT_EQ(after.ownerless_drops, before.ownerless_drops + 1);
    EXPECT_FALSE(b.proxy->m_reports.sender_pending);
    EXPECT_EQ(b.proxy->m_reports.sender.packets_sent, 3u);
    EXPECT_FALSE(b.pending());
}

TEST(ReportDelivery, AtOnceOperationsRunOnTheCallingThreadUnderTheMutex)
{
    ReportBench b;
    drain_semaphore();
    // DecoderLossMask is handled inside the status call itself: the owner runs on this thread with
    // the object-entity mutex held, nothing is queued and nothing is posted. Values are hex: Ssrc
    // 10, BaseSeq 20 and Mask ff arrive as 16, 32 and 255.
    b.report("DecoderLossMask Ssrc 10 BaseSeq 20 Mask ff");
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"decoderLossMask 16 32 255"});
    EXPECT_EQ(b.owner.sync_thread, std::this_thread::get_id());
    EXPECT_TRUE(b.owner.sync_mutex_held);
    EXPECT_FALSE(b.pending());
    EXPECT_FALSE(media_framework_manager_wait_for_changes(0));  // nothing posted

    // Ssrc a and Timestamp 1f are hex, 10 and 31; Seq zz is invalid, so it arrives as 0 and is
    // logged.
    b.report("DecoderFrameReport Ssrc a Seq zz Timestamp 1f");
    // With no fields given every value arrives as 0.
    b.report("DecoderLossMask");
    // Numbers here are decimal and x is skipped; only eight sequence numbers are passed, so 1 to 8
    // arrive while 9 and the second line's 10 are dropped.
    b.report("lost_packets_report ssrc 5 nack_seqs 1 2 x 3 4 5 6 7 8 9\nnack_seqs 10");
    EXPECT_EQ(b.owner.take(), (std::vector<std::string>{"decoderFrameReport 10 0 31", "decoderLossMask 0 0 0",
                                                        "lostPacketsReport 5 8 1 2 3 4 5 6 7 8"}));
    // The logged state is (2 << 16) | (14 << 8) | 1 = 131072 + 3584 + 1 = 134657.
    EXPECT_TRUE(logger().has("invalid DecoderFrameReport value \"zz\" in state " +
                             std::to_string((2u << 16) | (14u << 8) | 1u)));
    EXPECT_FALSE(b.pending());
}

TEST(ReportDelivery, SynchronousSenderAndReceiverReports)
{
    ReportBench b;
    drain_semaphore();
    // When senderReportSynchronous returns true the report is consumed: nothing is queued or
    // posted, and the record is reset afterwards.
    b.owner.consume_sender = true;
    b.report("EncoderReport PacketsSent 3");
    EXPECT_EQ(b.owner.sync_calls, std::vector<std::string>{"senderReportSynchronous"});
    EXPECT_EQ(b.owner.sync_sender.packets_sent, 3u);
    EXPECT_EQ(b.owner.sync_thread, std::this_thread::get_id());
    EXPECT_TRUE(b.owner.sync_mutex_held);
    EXPECT_FALSE(b.pending());
    EXPECT_FALSE(media_framework_manager_wait_for_changes(0));
    b.report("EncoderReport PacketsSent 2");
    // The second report carries 2 and not 3 + 2 = 5, because the consumed record was reset.
    EXPECT_EQ(b.owner.sync_sender.packets_sent, 2u);  // consumed and reset, not summed
    b.deliver();
    EXPECT_TRUE(b.owner.take().empty());

    // Not consumed: the report is queued and keeps summing.
    b.owner.sync_calls.clear();
    // Returning false still calls the synchronous operation for each report, but the report is
    // also queued and summed, 4 + 5 = 9, and a post is made.
    b.report("DecoderReport FramesDecoded 4");
    b.report("DecoderReport FramesDecoded 5");
    EXPECT_EQ(b.owner.sync_calls, (std::vector<std::string>{"receiverReportSynchronous", "receiverReportSynchronous"}));
    EXPECT_TRUE(b.pending());
    EXPECT_TRUE(media_framework_manager_wait_for_changes(0));
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"receiverReport"});
    EXPECT_EQ(b.owner.receiver.frames_decoded, 9u);

    // A consumed receiver report leaves other parts of the proxy queued.
    b.owner.consume_receiver = true;
    // The Fir keeps the proxy pending even though the receiver report is consumed;
    // keyframeNeeded(1, 0, -1) shows that the SSRC and request id were not set.
    b.report("Fir PayloadType 1");
    b.report("DecoderReport FramesDecoded 1");
    EXPECT_TRUE(b.pending());
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"keyframeNeeded 1 0 -1"});
}

TEST(ReportDelivery, ASlotsNextProxyInheritsNoWaitingReports)
{
    ReportBench b;
    RecordingOwner first;
    // The old proxy queues mixer reports and is then destroyed before any delivery.
    auto* old = static_cast<MediaFrameworkObjectImplementation*>(b.entity->createObject("audio_mixer", &first, nullptr));
    ASSERT_TRUE(old->configureAudioMixer(2));
    status(kReportFramework, old->getHandle(), MF_STATUS_REPORT, "MixerReport Index 0 AvgDelay 3");
    status(kReportFramework, old->getHandle(), MF_STATUS_REPORT, "MixerInputStatusReport Index 0 IsMuted");
    // The slot is the low 16 bits of the handle.
    const uint32_t slot = uint32_t(old->getHandle() & 0xFFFF);
    old->Destroy();
    RecordingOwner second;
    auto* next = static_cast<MediaFrameworkObjectImplementation*>(b.entity->createObject("audio_mixer", &second, nullptr));
    // The next proxy must land in the same slot for the test to mean anything; it should receive
    // only its own Fir.
    ASSERT_EQ(uint32_t(next->getHandle() & 0xFFFF), slot);
    ASSERT_TRUE(next->configureAudioMixer(2));
    status(kReportFramework, next->getHandle(), MF_STATUS_REPORT, "Fir PayloadType 1");
    b.deliver();
    EXPECT_TRUE(first.take().empty());
    EXPECT_EQ(second.take(), std::vector<std::string>{"keyframeNeeded 1 0 -1"});
    next->Destroy();
}

struct SlotOwner final : MediaFrameworkMixerInputOwner
{
    // Both operations copy their record, because the pointer is only valid during the call.
    void mixerSlotReportUpdate(const MediaFrameworkManagerMixerReport* r) override { reports.push_back(*r); }
    void mixerSlotInputStatusUpdate(const MediaFrameworkManagerMixerInputStatus* s) override { inputs.push_back(*s); }
    std::vector<MediaFrameworkManagerMixerReport> reports;
    std::vector<MediaFrameworkManagerMixerInputStatus> inputs;
};

TEST(ReportDelivery, ClosedMixerEntriesReachTheirSlotStateWhenChanged)
{
    ReportBench b;
    // Twenty mixer entries, so the slot index must be below 20 to land in the proxy's array.
    ASSERT_TRUE(b.proxy->configureAudioMixer(20));
    // Generations advance at each allocation: take one whose index falls in the proxy's array.
    MediaFrameworkMixerSlotState* s = nullptr;
    // Up to 64 tries; each state whose index is 20 or more is released and another one is taken.
    for (int i = 0; i < 64 && s == nullptr; i++) {
        s = media_framework_manager_allocate_mixer_slot_state();
        ASSERT_NE(s, nullptr);
        if (s->mediaFrameworkMixerSlotState_getSlotIndex() >= 20) {
            s->mediaFrameworkMixerSlotState_Release();
            s = nullptr;
        }
    }
    ASSERT_NE(s, nullptr);
    SlotOwner slot_owner;
    // Activating the input with an owner makes MixerReport entries for this index go to
    // slot_owner.
    s->mediaFrameworkMixerSlotState_activateInput(&slot_owner);
    const std::string text =
        "MixerReport Index " + std::to_string(s->mediaFrameworkMixerSlotState_getSlotIndex()) + " AvgDelay 5 Underruns 2";
    b.report(text.c_str());
    b.deliver();
    ASSERT_EQ(slot_owner.reports.size(), 1u);
    EXPECT_EQ(slot_owner.reports[0].average_delay, 5u);
    EXPECT_EQ(slot_owner.reports[0].underruns, 2u);
    // The same entry again: the collected record equals what the slot state
    // holds, so nothing is queued for it.
    b.report(text.c_str());
    b.deliver();
    EXPECT_EQ(slot_owner.reports.size(), 1u);
    // A changed entry is copied and queued again.
    b.report((text + " DelayAdjust down 1").c_str());
    b.deliver();
    ASSERT_EQ(slot_owner.reports.size(), 2u);
    // "DelayAdjust down 1" arrives as delay_adjustments_down.
    EXPECT_EQ(slot_owner.reports[1].delay_adjustments_down, 1);
    s->mediaFrameworkMixerSlotState_Release();
}

TEST(ReportDelivery, ParsingAndDeliveryAllocateNothing)
{
    ReportBench b;
    // The twenty entries cover the extra MixerReport texts' Index 16 and 17.
    ASSERT_TRUE(b.proxy->configureAudioMixer(20));
    ASSERT_TRUE(b.proxy->configureComposeReport(0));
    // Adds the texts handled at once, multi-line texts and other kinds to the queued ones, all
    // well formed.
    const char* const extra[] = {
        "DecoderLossMask Ssrc 1 BaseSeq 2 Mask 3",
        "DecoderFrameReport Ssrc 1 Seq 2 Timestamp 3",
        "lost_packets_report ssrc 1 nack_seqs 1 2 3",
        "Profile Utilization 1.5",
        "WhiteboardMixerReport Clients 2",
        "EncoderReport SSRC 1 PacketsSent 3 ZqMediaControlFeatures a b c\nEncoderMode m LastNoisy 1",
        "DecoderReport SSRC 1 Csrc 2 DecodedPar 1 1 * ZqMediaControlFeatures x\nAGCGaindB -1.5",
        "MixerReport Index 16 AvgDelay 1 RFifo a b c\nIndex 17",
        "ComposePaneTextReport PaneIndex 0 PaneTextLines 1n2,3w4",
    };
    // Round i sends text i mod 33 (24 queued kinds, then 9 extras), so i = 24 sends extra[0];
    // every 64th report triggers a delivery.
    auto round = [&](uint32_t i) {
        const uint32_t n = sizeof(kQueuedReports) / sizeof(kQueuedReports[0]);
        const uint32_t m = sizeof(extra) / sizeof(extra[0]);
        b.report(i % (n + m) < n ? kQueuedReports[i % (n + m)] : extra[i % (n + m) - n]);
        if (i % 64 == 63)
            b.deliver();
    };
    for (uint32_t i = 0; i < 1000; i++)
        round(i);  // warm up the runtime's lock records
    logger().take();
    // Only allocations made after this snapshot count against the test.
    const uint64_t before = counting_allocator()->count();
    // Every kind many times over and 150 deliveries: any allocation per report or
    // per delivery shows; more rounds only outlast the time-out under ASan on a loaded machine.
    for (uint32_t i = 0; i < 10000; i++)
        round(i);
    // A final delivery flushes whatever the last partial batch left queued.
    b.deliver();
    EXPECT_EQ(counting_allocator()->count(), before);
    EXPECT_TRUE(logger().take().empty());  // only well-formed texts were sent
}

} // namespace
