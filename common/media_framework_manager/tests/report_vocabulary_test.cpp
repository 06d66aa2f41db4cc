// Report texts into owner calls: one table per report family (text, then the
// fields the owner is handed), value rules across texts, and what happens to
// bad values, unknown names and keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "common/zq_timer/zq_timer.h"

#include "common/media_framework_manager/tests/report_owner.h"

using namespace mfm_test;

namespace {

// One table case: the report text, the owner calls it must produce in order, and an optional check
// of the fields the owner was handed.
struct row
{
    const char* text;
    std::vector<std::string> calls;  // what the delivery loop calls, in order
    std::function<void(const RecordingOwner&)> check;
};

// Each row gets its own ReportBench, so no stored value or pending state carries over from one row
// to the next; SCOPED_TRACE names the text of a failing row.
void run_table(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        ReportBench b;
        b.report(r.text);
        b.deliver();
        // take returns the calls recorded since the last take; an empty list means the text made
        // nothing pending.
        EXPECT_EQ(b.owner.take(), r.calls);
        if (r.check)
            r.check(b.owner);
    }
}

// The unknown-token counter is process-wide and other tests also raise it, so tests compare
// differences, never absolute values.
uint32_t unknown_total()
{
    return __atomic_load_n(&media_framework_mf_status_unknown_tokens, __ATOMIC_ACQUIRE);
}

TEST(ReportVocabulary, SmallReports)
{
    // In a Fir the SSRC is hex (abc is 2748) and Prid is passed through; without them the owner
    // gets 0 and -1, and Timestamp is not passed on. The BlobHandle of 18446744073709551615
    // arrives intact as a 64-bit value, and a WhiteboardMixerReport produces no owner call.
    run_table({
        {"Fir\nPayloadType 96\nSSRC abc\nPrid 2\n", {"keyframeNeeded 96 2748 2"}, nullptr},
        {"Fir PayloadType 96 Timestamp 77 OutOfSyncDurationMs 5", {"keyframeNeeded 96 0 -1"}, nullptr},
        // The video decoder object's plea as it writes it ("Ssrc" in its own case, hexadecimal).
        {"Fir\nPayloadType 96\nSsrc 1a2b3c4d\nOutOfSyncDurationMs 1250\n", {"keyframeNeeded 96 439041101 -1"},
         nullptr},
        {"DecoderRFC2833\nEvent 5\nVolume 10\nDuration 160\nTimestamp 4000\n", {"rfc2833Event 5 10 160 4000"},
         nullptr},
        {"DecoderDTMFDetected Event 11", {"dtmfEvent 11"}, nullptr},
        {"AudioStreamerFinishedReport BlobHandle 18446744073709551615",
         {"audioStreamerPlayFinished 18446744073709551615"}, nullptr},
        {"DecoderUsageInfoReport\nBitrate 500000\nWidth x\nHeight 720\n", {"decoderUsageReport"},
         [](const RecordingOwner& o) {
             // Bitrate and height are stored, while "x" is not a number, so width keeps its
             // default.
             EXPECT_EQ(o.usage.bitrate, 500000u);
             EXPECT_EQ(o.usage.width, 0xFFFFFFFFu);  // a bad value is ignored; unreported stays all ones
             EXPECT_EQ(o.usage.height, 720u);
             // Consumers never appears in the text, so it keeps the all-ones default of an
             // unreported field.
             EXPECT_EQ(o.usage.consumers, 0xFFFFFFFFu);
         }},
        {"SyncPipeReport\nReportCount 3\nPipeWriteError 1\nAudioFifoAvgFullness 25\nVideoFifoAvgFullness 50\n"
         "SurfacesAdded 7\nSurfacesSent 6\nSurfacesDropped 1\nSurfaceSsrc DeadBeef\nReportWidth 1280\n"
         "ReportHeight 720\nFramePeriod 333333\nVideoBytesSent 9000\nAudioTime 48000\nAudioBytesSent 1920\n"
         "AudioFramesDropped 2\n",
         {"syncPipeReport"},
         [](const RecordingOwner& o) {
             // The values follow the text's order; SurfaceSsrc DeadBeef is read as hex whatever
             // its letter case, giving 0xDEADBEEF.
             const MediaFrameworkManagerSyncPipeReport e = {3, 1, 25, 50, 7, 6, 1, 0xDEADBEEF,
                                                            1280, 720, 333333, 9000, 48000, 1920, 2};
             // memcmp checks the delivered struct as a whole, so any field that differs fails.
             EXPECT_EQ(memcmp(&o.sync_pipe, &e, sizeof(e)), 0);
         }},
        {"RDPReceiverReport ReceiverOk no ReportPeriod -5 CropH 9 PixelsUpdated 5000000000", {"rdpReceiverReport"},
         [](const RecordingOwner& o) {
             // "no" reads as false, ReportPeriod keeps its minus sign, and PixelsUpdated, which
             // needs more than 32 bits, is held in full.
             EXPECT_FALSE(o.rdp_receiver.receiver_ok);
             EXPECT_EQ(o.rdp_receiver.report_period, -5);
             EXPECT_EQ(o.rdp_receiver.crop_height, 9);
             EXPECT_EQ(o.rdp_receiver.pixels_updated, 5000000000ull);
         }},
        {"RDPVideoEncoderReport FramesIn 30 OutputHeight 1080", {"rdpEncoderReport"},
         [](const RecordingOwner& o) {
             EXPECT_EQ(o.rdp_encoder.frames_in, 30);
             EXPECT_EQ(o.rdp_encoder.output_height, 1080);
         }},
        {"WhiteboardDecoderReport PacketsDropped 4\nWhiteboardEncoderReport OctetsSent 99",
         {"whiteboardDecoderReport"},  // the second name is a key of the first report, unknown to it
         [](const RecordingOwner& o) { EXPECT_EQ(o.wb_decoder.packets_dropped, 4u); }},
        {"WhiteboardEncoderReport PacketsSent 3 OctetsSent 99", {"whiteboardEncoderReport"},
         [](const RecordingOwner& o) {
             // This family needs its own text: as the row above shows, inside a whiteboard decoder
             // report WhiteboardEncoderReport is read as an unknown key and ends nothing.
             EXPECT_EQ(o.wb_encoder.packets_sent, 3u);
             EXPECT_EQ(o.wb_encoder.octets_sent, 99u);
         }},
        {"WhiteboardMixerReport Clients 3", {}, nullptr},
        {"TulnEncoderReport ReportPeriod 1000 RtxMaxLateness 12 PacketIndex 7", {"tulnEncoderReport"},
         [](const RecordingOwner& o) {
             EXPECT_EQ(o.tuln_encoder.report_period, 1000u);
             EXPECT_EQ(o.tuln_encoder.rtx_max_lateness, 12u);
             // PacketIndex sets a presence flag beside its value, so an index of 0 can be told
             // apart from none.
             EXPECT_TRUE(o.tuln_encoder.packet_index_present);
             EXPECT_EQ(o.tuln_encoder.packet_index, 7u);
         }},
        {"TulnDecoderReport\nProcessedTulnRtpPackets 1 2 3\nRecoveredPackets 4\n", {"tulnDecoderReport"},
         [](const RecordingOwner& o) { EXPECT_EQ(o.tuln_decoder.recovered_packets, 4u); }},
        {"common_receiver_report\ncounterssrc ff\nlastseqnumber 12\nrollovercounter 1\n", {"commonReceiverReport"},
         [](const RecordingOwner& o) {
             // counterssrc is read as hex, so ff gives 255; this family's names and keys are all
             // lowercase.
             EXPECT_EQ(o.common.counter_ssrc, 255u);
             EXPECT_EQ(o.common.last_sequence_number, 12u);
             EXPECT_EQ(o.common.rollover_counter, 1u);
         }},
        {"rtpmuxerreport\nReportPeriod 1000\nSsrc a\nActive YES\nPacketsSent 5\nRtpTimestampSent ff\nSsrc b\n"
         "Active maybe\nOctetsSent 7\n",
         {"rtpMuxerReport"},
         [](const RecordingOwner& o) {
             // Each Ssrc starts a new substream, whose following keys fill it. The ssrc values a
             // and b are hex, so 10 and 11, and RtpTimestampSent ff is 255. "YES" counts as active
             // but "maybe" does not.
             EXPECT_EQ(o.muxer.report_period, 1000u);
             ASSERT_EQ(o.muxer.substream_count, 2u);
             EXPECT_EQ(o.muxer.substreams[0].ssrc, 10u);
             EXPECT_TRUE(o.muxer.substreams[0].active);
             EXPECT_EQ(o.muxer.substreams[0].packets_sent, 5u);
             EXPECT_EQ(o.muxer.substreams[0].rtp_timestamp_sent, 255u);
             EXPECT_EQ(o.muxer.substreams[1].ssrc, 11u);
             EXPECT_FALSE(o.muxer.substreams[1].active);
             EXPECT_EQ(o.muxer.substreams[1].octets_sent, 7u);
         }},
        // Substream values alone do not make the report pending.
        {"RTPMuxerReport Ssrc a PacketsSent 5", {}, nullptr},
    });
}

TEST(ReportVocabulary, SenderReport)
{
    run_table({
        {"EncoderReport\nSSRC 1a2b\nLipSyncNTP 0000000100000002\nLipSyncRTP 10\nPacketsSent 10\nOctetsSent 1200\n"
         "SrtpROC 3\nAvgLatency -4\nMaxLatency 9\nLipSyncUncompensatedDelay -70\nLargestPacketSent 1100\n"
         "EncodedMinEnergy --12.34\nEncodedMaxEnergy -5\nEncoderMode \"fast\"\n"
         "PassthroughFailureReason \"no key frame\"\nZqMediaControlFeatures a  b c\nIFrameReasonFur 3 and more\n"
         "FramesDecoded 7 words\nTxPacingTunedRate x\nFramesSent 8\n",
         {"senderReport"},
         [](const RecordingOwner& o) {
             const MediaFrameworkManagerSenderReport& s = o.sender;
             // SSRC 1a2b is read as hex.
             EXPECT_EQ(s.ssrc, 0x1a2bu);
             // The 16 hex digits of LipSyncNTP split into a high and a low 32-bit word: 00000001
             // and 00000002.
             EXPECT_EQ(s.ntp_high, 1u);
             EXPECT_EQ(s.ntp_low, 2u);
             // LipSyncRTP is hex too: 10 gives 16.
             EXPECT_EQ(s.rtp_time, 16u);
             EXPECT_EQ(s.packets_sent, 10u);
             EXPECT_EQ(s.octets_sent, 1200u);
             EXPECT_TRUE(s.srtp_roc_present);
             EXPECT_EQ(s.srtp_roc, 3u);
             EXPECT_EQ(s.average_latency, 0);  // negative: ignored
             EXPECT_EQ(s.maximum_latency, 9);
             // Unlike the latencies, the uncompensated delay keeps a negative value.
             EXPECT_EQ(s.lip_sync_uncompensated_delay, -70);
             EXPECT_EQ(s.largest_packet_sent, 1100u);
             EXPECT_EQ(s.encoded_min_energy, 123);  // two minus signs cancel; extra digits ignored
             // Energies are held in tenths: -5 gives -50, and 12.34 gives 123.
             EXPECT_EQ(s.encoded_max_energy, -50);
             // The quotes are stripped from the stored word.
             EXPECT_STREQ(s.encoder_mode, "fast");
             EXPECT_STREQ(s.passthrough_failure_reason, "no key frame");  // a quoted word keeps its spaces
             // The double space between a and b shrinks to one when the words are joined.
             EXPECT_STREQ(s.media_control_features, "a b c");
             // "x" is not a number, so the rate stays 0.
             EXPECT_EQ(s.tx_pacing_tuned_rate, 0u);
             // FramesSent is still read after the trailing words of IFrameReasonFur and the
             // unknown FramesDecoded line, so those lines did not stop the parse.
             EXPECT_EQ(s.frames_sent, 8u);
         }},
    });
}

TEST(ReportVocabulary, ReceiverReport)
{
    run_table({
        {"DecoderReport\nSSRC 5\nCsrc 1\nCsrc 2\nPayloadType 111\nFramesDecoded 0\nUniqueFrames 4\n"
         "PacketsReceived -2\nPacketsDropped 3\nInBandFECPacketsReceived -1\nDecodedPar 16 9 *\n"
         "RtpTimestampFixup 1 2 3\nDecoderLink main 1f -3\nAGCGaindB +-2.5\nSceneAnalysisEnabled whatever\n"
         "BurstDensity 1.5\nZqMediaControlFeatures x y\nLastLatency 1 2\nSharpnessHint 4\nCodecFramesOK -1\n",
         {"receiverReport"},
         [](const RecordingOwner& o) {
             const MediaFrameworkManagerReceiverReport& r = o.receiver;
             EXPECT_TRUE(r.ssrc_present);
             EXPECT_EQ(r.ssrc, 5u);
             // Each Csrc line appends one entry and raises the count.
             ASSERT_EQ(r.csrc_count, 2u);
             EXPECT_EQ(r.csrcs[1], 2u);
             EXPECT_TRUE(r.payload_type_present);
             EXPECT_EQ(r.payload_type, 111);
             // A reported 0 is stored and still counts as a value.
             EXPECT_EQ(r.frames_decoded, 0u);
             EXPECT_EQ(r.unique_frames, 4u);
             // Negative counts such as -2 and -1 are stored as 0.
             EXPECT_EQ(r.packets_received, 0u);
             EXPECT_EQ(r.packets_dropped, 3u);
             EXPECT_EQ(r.in_band_fec_packets_received, 0u);
             EXPECT_EQ(r.decoded_par_numerator, 16u);
             EXPECT_EQ(r.decoded_par_denominator, 9u);
             // The trailing "*" after the two aspect numbers sets the flag.
             EXPECT_TRUE(r.decoded_par_flag);
             EXPECT_TRUE(r.rtp_timestamp_fixup_present);
             EXPECT_EQ(r.rtp_timestamp_fixup[2], 3u);
             EXPECT_STREQ(r.decoder_link_name, "main");
             // The link id 1f is hex (31); the value keeps its sign.
             EXPECT_EQ(r.decoder_link_id, 31u);
             EXPECT_EQ(r.decoder_link_value, -3);
             // "+-2.5" is read as -2.5 dB and held in tenths, so -25.
             EXPECT_EQ(r.agc_gain_applied, -25);
             // The non-numeric word "whatever" reads as true here.
             EXPECT_TRUE(r.scene_analysis_enabled);
             // Burst density is held in hundredths: 1.5 gives 150.
             EXPECT_EQ(r.burst_density, 150u);
             EXPECT_STREQ(r.media_control_features, "x y");
             EXPECT_EQ(r.sharpness_hint, 4);
         }},
        // A longer word after the two aspect numbers is the next key.
        {"DecoderReport DecodedPar 4 3 HighestSeq 9", {"receiverReport"},
         [](const RecordingOwner& o) {
             // HighestSeq is longer than one character, so it is read as the next key and the
             // aspect flag stays false.
             EXPECT_FALSE(o.receiver.decoded_par_flag);
             EXPECT_TRUE(o.receiver.highest_sequence_present);
             EXPECT_EQ(o.receiver.highest_sequence, 9u);
         }},
        // Nine CSRCs: the ninth is dropped.
        {"DecoderReport Csrc 1 Csrc 2 Csrc 3 Csrc 4 Csrc 5 Csrc 6 Csrc 7 Csrc 8 Csrc 9", {"receiverReport"},
         [](const RecordingOwner& o) {
             // At most eight CSRCs are kept; the ninth is dropped and the count stops at 8.
             EXPECT_EQ(o.receiver.csrc_count, 8u);
             EXPECT_EQ(o.receiver.csrcs[7], 8u);
         }},
        // A negative counter stores nothing and makes nothing pending.
        {"DecoderReport PacketsDropped -3", {}, nullptr},
        // A skew that is not a number is waited past, across lines.
        {"DecoderReport LipSyncSkewMs soon\nlater -40\n", {"receiverReport"},
         [](const RecordingOwner& o) { EXPECT_EQ(o.receiver.lip_sync_skew_ms, -40); }},
    });
}

TEST(ReportVocabulary, TheReceiverReportIsStampedAtTheEndOfAPendingText)
{
    ReportBench b;
    // The timer must run and have moved past zero, since an update_time of 0 means "not stamped".
    zq_timer_init();
    while (zq_timer_now() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t before = zq_timer_now();
    b.report("DecoderReport PacketsDropped -1");  // nothing pending: no stamp
    // A text that makes nothing pending leaves the stamp at 0.
    EXPECT_EQ(b.proxy->m_reports.receiver.update_time, 0u);
    b.report("DecoderReport PacketsDropped 1");
    const uint64_t after = zq_timer_now();
    // The stamp falls between the readings taken around report(), so it is set when the text is
    // parsed, not at delivery.
    EXPECT_GE(b.proxy->m_reports.receiver.update_time, before);
    EXPECT_LE(b.proxy->m_reports.receiver.update_time, after);
}

TEST(ReportVocabulary, DecoderPeers)
{
    ReportBench b;
    std::string text = "DecoderPeerReport\nTimeSinceLastReportMs 5\n";
    // Seventeen peers, one more than the 16 allowed: each id is i+1 with ff as its second part,
    // and InSync cycles through 0, 1 and 2.
    for (int i = 0; i < 17; i++)
        text += "SlavePeer " + std::to_string(i + 1) + "/ff\nInSync " + std::to_string(i % 3) + "\n";
    text += "UsageHintSize 640x360\nConsumingStream yes\n";
    b.report(text.c_str());
    const auto lines = logger().take();
    // The overflow is logged once for the report, not once per extra key.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DecoderPeerReport has 17 peers, only allow 16"), 1);
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"decoderPeerReport"});
    const MediaFrameworkManagerDecoderPeerReport& p = b.owner.peers;
    // The count says 17 even though only 16 entries are stored.
    EXPECT_EQ(p.peer_count, 17u);
    EXPECT_EQ(p.peers[0].id_first, 1u);
    EXPECT_EQ(p.peers[0].id_second, 255u);
    EXPECT_EQ(p.peers[0].time_since_last_report_ms, 0);  // given before the first peer: dropped
    EXPECT_FALSE(p.peers[0].in_sync);
    EXPECT_TRUE(p.peers[2].in_sync);  // 2 counts as true
    // The 16th peer's id text "16" is read as hex, so 0x16.
    EXPECT_EQ(p.peers[15].id_first, 0x16u);  // hex
    EXPECT_EQ(p.peers[15].usage_hint_width, 0xFFFFFFFFu);  // the 17th peer's values are dropped

    // An empty peer report is pending too, and starts from the defaults.
    b.report("DecoderPeerReport");
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"decoderPeerReport"});
    EXPECT_EQ(b.owner.peers.peer_count, 0u);
    EXPECT_EQ(b.owner.peers.peers[0].id_first, 0u);
}

TEST(ReportVocabulary, MixerReports)
{
    ReportBench b;
    // Four mixer entries must be configured first; without them a MixerReport fails at its first
    // value, as the next test shows.
    ASSERT_TRUE(b.proxy->configureAudioMixer(4));
    // The RFifo words are gathered across the line break and joined with single spaces.
    b.report("MixerReport\nIndex 2\nAvgDelay 10\nUnderruns 3\nDelayAdjust up 2 down 1\nRFifo a b\nc\nIndex 9\n"
             "DelayAdjust up 5\nMixerReportEnd\n");
    b.report("MixerInputStatusReport Index 1 IsMuted IsSpeaking Index 3 BadAudio MixerInputStatusReportEnd");
    b.report("MixerLoudestSpeaker Index 3 Volume -20 LocalIndex 1 AllIndex 2 AllVolume 7");
    b.deliver();
    // Delivery follows a fixed order, loudest speaker first, then the mixer and input updates,
    // whatever the order of the texts. The extended call has 0 where LocalVolume was not given.
    EXPECT_EQ(b.owner.take(), (std::vector<std::string>{"mixerLoudestSpeaker 3 -20",
                                                        "mixerLoudestSpeakerExtended 1 0 2 7", "mixerReportUpdate",
                                                        "mixerInputStatusUpdate"}));
    ASSERT_EQ(b.owner.mixer.size(), 4u);
    EXPECT_EQ(b.owner.mixer[2].average_delay, 10u);
    EXPECT_EQ(b.owner.mixer[2].underruns, 3u);
    EXPECT_EQ(b.owner.mixer[2].delay_adjustments_up, 2);
    EXPECT_EQ(b.owner.mixer[2].delay_adjustments_down, 1);
    EXPECT_STREQ(b.owner.mixer[2].rfifo, "a b c");
    ASSERT_EQ(b.owner.inputs.size(), 4u);
    EXPECT_TRUE(b.owner.inputs[1].muted && b.owner.inputs[1].speaking && !b.owner.inputs[1].bad_audio);
    EXPECT_TRUE(b.owner.inputs[3].bad_audio);
    // The entries were zeroed after delivery.
    MediaFrameworkManagerMixerReport after{};
    ASSERT_TRUE(b.proxy->getMixerReport(&after, 2));
    EXPECT_EQ(after.average_delay, 0u);
    EXPECT_STREQ(after.rfifo, "");

    // A negative index leaves the loudest speaker pending with its previous
    // values and ends the report.
    b.report("MixerLoudestSpeaker Index -1 Volume 5");
    EXPECT_TRUE(logger().has("invalid MixerLoudestSpeaker index \"-1\""));
    b.deliver();
    // The bad index ends the report before Volume 5 is stored, so the previous speaker values are
    // delivered again.
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"mixerLoudestSpeaker 3 -20"});

    // Index 2 with a value sets "not supplied" and stores the value.
    b.report("MixerReport Index 2 AvgDelay 10");
    ASSERT_TRUE(b.proxy->getMixerReport(&after, 2));
    EXPECT_EQ(after.average_delay, 10u);
    // With no RFifo given, a stored value sets the text "not supplied".
    EXPECT_STREQ(after.rfifo, "not supplied");
}

TEST(ReportVocabulary, MixerReportWithoutArraysIsAParseErrorAtTheDelay)
{
    ReportBench b;
    b.report("MixerReport Index 2 AvgDelay 10");
    // The state number packs three parts into bytes: (2<<16)|(5<<8)|1 is 132353.
    EXPECT_TRUE(logger().has("unexpected media framework status token \"10\" in state " +
                             std::to_string((2u << 16) | (5u << 8) | 1u) + " for " +
                             std::to_string(b.proxy->getHandle())));
    // The failed report makes nothing pending.
    EXPECT_FALSE(b.pending());
}

TEST(ReportVocabulary, ComposeReports)
{
    ReportBench b;
    // Zero passed here still gives twenty cells and locations, as the sizes checked below show.
    ASSERT_TRUE(b.proxy->configureComposeReport(0));
    b.report("ComposeReport\nComposeWidth 1280\nComposePar 16 9\n*\nComposeAvgLatency -5\nBMF: a b\nIndex 1\n"
             "AvgDelay -4\nMaxDelay 30\nDelayAdjust up 2\nIndex 99\nMinDelay 5\n");
    // Entries for indices past the configured range, such as 40 here, do not appear among those
    // checked.
    b.report("ComposePaneLocationReport ComposeSurfaceWidth 1920 Index 0 PaneWindowX 10 Blanked Index 40 "
             "PaneWindowY 3");
    // Three comma-separated pairs: the checks cover the first pair's 3 and 4, a flag of 1 on the
    // second pair, whose separator differs, and 7 as the third pair's second number.
    b.report("ComposePaneTextReport PaneIndex 0 PaneTextLength 12 PaneTextLines 3n4,5w6,7");
    b.deliver();
    EXPECT_EQ(b.owner.take(),
              (std::vector<std::string>{"composeUpdate", "composeCellLocationUpdate", "composeCellTextUpdate"}));
    EXPECT_EQ(b.owner.compose.width, 1280u);
    EXPECT_EQ(b.owner.compose.par_numerator, 16u);
    EXPECT_EQ(b.owner.compose.par_denominator, 9u);
    EXPECT_TRUE(b.owner.compose.par_flag);
    // A negative average latency is stored as 0.
    EXPECT_EQ(b.owner.compose.average_latency, 0);
    ASSERT_EQ(b.owner.cells.size(), 20u);
    EXPECT_EQ(b.owner.cells[1].average_delay, 0);  // negative stored as 0
    EXPECT_EQ(b.owner.cells[1].maximum_delay, 30);
    EXPECT_EQ(b.owner.cells[1].delay_adjustments_up, 2);
    EXPECT_EQ(b.owner.surface_width, 1920u);
    ASSERT_EQ(b.owner.locations.size(), 20u);
    EXPECT_TRUE(b.owner.locations[0].valid && b.owner.locations[0].blanked);
    EXPECT_EQ(b.owner.locations[0].window_x, 10);
    ASSERT_EQ(b.owner.texts.size(), 1u);
    const MediaFrameworkManagerComposeCellText& t = b.owner.texts[0];
    EXPECT_EQ(t.text_length, 12u);
    EXPECT_EQ(t.number_of_lines, 3u);
    EXPECT_EQ(t.line_first[0], 3u);
    EXPECT_EQ(t.line_second[0], 4u);
    EXPECT_EQ(t.line_flag[1], 1u);
    EXPECT_EQ(t.line_second[2], 7u);

    // A text that repeats unchanged "change" values queues nothing, but after
    // the reset the same width is a change again.
    b.report("ComposeReport ComposeWidth 1280");
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"composeUpdate"});
    b.report("ComposeReport ComposeWidth 1280");
    // The second identical text before delivery changes nothing, so still only one update is
    // queued.
    b.report("ComposeReport ComposeWidth 1280");
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"composeUpdate"});
}

TEST(ReportVocabulary, ComposeReportWithoutStateChangesNothing)
{
    ReportBench b;
    // Without configureComposeReport there is nowhere to store the values, so nothing is queued.
    b.report("ComposeReport ComposePar 16 9 * ComposeWidth 5");
    b.deliver();
    EXPECT_TRUE(b.owner.take().empty());
}

TEST(ReportVocabulary, ValueRulesAcrossTexts)
{
    ReportBench b;
    b.report("EncoderReport SSRC 1a2b PacketsSent 10 LargestPacketSent 900");
    b.report("EncoderReport PacketsSent 5 LargestPacketSent 800");
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"senderReport"});
    EXPECT_EQ(b.owner.sender.ssrc, 0x1a2bu);
    // PacketsSent adds up across texts (10 + 5), while LargestPacketSent keeps the maximum, 900
    // rather than 800.
    EXPECT_EQ(b.owner.sender.packets_sent, 15u);
    EXPECT_EQ(b.owner.sender.largest_packet_sent, 900u);

    b.report("DecoderReport AvgLatency 40");
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"receiverReport"});
    EXPECT_EQ(b.owner.receiver.average_latency, 40u);
    // After the delivery the value is 0 again: the same text is a change...
    b.report("DecoderReport AvgLatency 40");
    // ...and a second identical text before the next delivery is not.
    b.report("DecoderReport AvgLatency 40");
    // Latency is not summed: two identical texts still leave 40.
    EXPECT_EQ(b.proxy->m_reports.receiver.average_latency, 40u);
    b.deliver();
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"receiverReport"});
    // Delivery restores the defaults, and -1 is the default of the sharpness hint.
    EXPECT_EQ(b.proxy->m_reports.receiver.sharpness_hint, -1);
}

// The texts do not say which stream a decoder carries; its owner is told by
// the report's stream value, negative for an audio decoder's.
TEST(ReportVocabulary, ReceiverReportsSayWhetherTheDecoderIsAudio)
{
    // An audio decoder gets stream -1 and a video decoder stream 0, though the texts are the same.
    for (const auto& [type, stream] : {std::pair<const char*, int32_t>{"audio_decoder", -1}, {"video_decoder", 0}}) {
        SCOPED_TRACE(type);
        ReportBench b(nullptr, type);
        b.report("DecoderReport PacketsReceived 50 PacketsDroppedDecryptionFailed 50");
        b.deliver();
        EXPECT_EQ(b.owner.take(), std::vector<std::string>{"receiverReport"});
        EXPECT_EQ(b.owner.receiver.stream, stream);
        EXPECT_EQ(b.owner.receiver.packets_received, 50u);
        EXPECT_EQ(b.owner.receiver.packets_dropped_decryption_failed, 50u);
    }
}

TEST(ReportVocabulary, ProfileSetsTheUtilization)
{
    ReportBench b;
    b.report("Profile Utilization 12.5");
    // Utilization is held in hundredths: 12.5 gives 1250.
    EXPECT_EQ(b.proxy->getUtilization(), 1250u);
    // A bad value keeps the machine on the value.
    b.report("Profile Utilization oops 3");
    // "oops" is skipped and the parser keeps waiting for a number, so 3 becomes 300.
    EXPECT_EQ(b.proxy->getUtilization(), 300u);
    // Profile texts set a value on the proxy but queue no owner call.
    EXPECT_FALSE(b.pending());
}

TEST(ReportVocabulary, ParseErrorsAndUnknownTokens)
{
    ReportBench b;
    const uint32_t before = unknown_total();
    // A report that fails to parse is printed to stdout, so stdout is captured to check it.
    testing::internal::CaptureStdout();
    b.report("DecoderReport\nFramesDecoded many\nUniqueFrames 4\n");
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string handle = std::to_string(b.proxy->getHandle());
    const auto lines = logger().take();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    // The state for FramesDecoded packs 2, 4 and 10 into bytes: (2<<16)|(4<<8)|10 is 132106.
    EXPECT_TRUE(has("unexpected media framework status token \"many\" in state " +
                    std::to_string((2u << 16) | (4u << 8) | 10u) + " for " + handle));
    // The rest of the report is tried as report names.
    EXPECT_TRUE(has("unexpected media framework status token \"UniqueFrames\" in state 0 for " + handle));
    EXPECT_TRUE(has("unexpected media framework status token \"4\" in state 0 for " + handle));
    EXPECT_TRUE(has("MediaFrameworkObject::statusMessage 5 for " + handle + ":"));
    EXPECT_EQ(printed, "DecoderReport\nFramesDecoded many\nUniqueFrames 4\n");
    // Three tokens are logged, but the unknown counter grows by only two.
    EXPECT_EQ(unknown_total() - before, 2u);

    // Unknown keys: counted; the encoder skips the rest of the line, the
    // muxer logs and stays on its keys; neither prints the text.
    testing::internal::CaptureStdout();
    // In the encoder report the unknown FramesDecoded skips the rest of its line, so PacketsSent 1
    // is never stored.
    b.report("EncoderReport\nFramesDecoded 7 PacketsSent 1\nRTPMuxerReport\n");
    b.report("RTPMuxerReport\nReportCount 2\nTxPacingTunedRate 50000\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logger().has("unhandled RTPMuxerReport token \"TxPacingTunedRate\""));
    // FramesDecoded and RTPMuxerReport (a key to the encoder report), then
    // TxPacingTunedRate and its value, tried as a key.
    EXPECT_EQ(unknown_total() - before, 2u + 2u + 2u);
    b.deliver();
    // The encoder report stored nothing: only the muxer report is delivered.
    EXPECT_EQ(b.owner.take(), std::vector<std::string>{"rtpMuxerReport"});
    EXPECT_EQ(b.owner.muxer.report_count, 2u);

    // Types other than information, plea and report are not parsed.
    logger().take();
    // Status type 8 is logged as not parsed and stores nothing.
    b.report("SyncPipeReport ReportCount 1", mf_status_t(8));
    EXPECT_TRUE(logger().has("MediaFrameworkObject::statusMessage(8) not parsed for " + handle));
    EXPECT_FALSE(b.pending());
}

} // namespace
