/*
 * Declares the session class with its nested per-slot, per-encoder and per-decoder records, kept
 * in three intrusive lists that the session owns. SSRC slots are keyed by a small index, and each
 * encoder and decoder names a slot through the same index; the find methods follow it to reach
 * that slot's SSRC or rudCsrc. Outgoing messages are built by the static writers into a buffer
 * with PREFIX_ROOM before and TRAILER_ROOM after, then passed to sendMessage. Each direction's
 * encryption is held as a libsrtp session, its policy, the line it was built from and a refused
 * flag.
 */
#pragma once
// The RTCP endpoint of one RTP/RTCP port pair: local SSRCs with their SDES
// items, registered encoders and decoders with the statistics the media side
// hands in, report rounds, feedback on request, SRTCP both ways and the
// parser of received compound messages. Not thread-safe: the user serialises
// every call (the session wrapper holds one mutex around them).

#include "common/include/linked_list/linked_list.h"
#include "common/session_description/media_description.h"
#include "protocols/rtcp/rtcp_types.h"

#include <srtp2/srtp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>

namespace Rtcp
{

class RtcpSession
{
public:
    // Initial ssrc and range end of every new SsrcState.
    static constexpr uint32_t PLACEHOLDER_SSRC = 0xdeadbeef;
    // When passed to findEncoderStateBySsrc, it matches the encoder at the list's start, whatever
    // the SSRCs are.
    static constexpr uint32_t FIRST_ENCODER_SSRC = 0xfffffffe;
    // Payload part of m_decryptionBuffer, which adds TRAILER_ROOM to it.
    static constexpr size_t DECRYPTION_BUFFER_SIZE = 1600;
    static constexpr uint32_t MAX_REPORT_BLOCKS = 15;
    static constexpr uint64_t SENDER_INTERVAL_MS = 2500;
    static constexpr uint64_t RECEIVER_INTERVAL_MS = 5000;
    // Room around every message: the ChannelData prefix before it, the
    // SRTCP index and tag after it.
    static constexpr size_t PREFIX_ROOM = 4;
    static constexpr size_t TRAILER_ROOM = 4 + SRTP_MAX_TRAILER_LEN;
    static constexpr size_t REPORT_CAPACITY = 2030;
    // Message room of the goodbye buffer that setSsrc builds on its stack.
    static constexpr size_t BYE_CAPACITY = 494;
    static constexpr size_t FEEDBACK_CAPACITY = 1006;
    static constexpr size_t LARGE_FEEDBACK_CAPACITY = 1382;

    struct GenericNack
    {
        uint16_t packetId = 0;
        uint16_t bitmask = 0;
    };

    struct SsrcState
    {
        // One SDES item in a singly linked list. data is owned and freed with the item, and length
        // fits a uint8_t because an item holds at most 255 bytes.
        struct SdesItem
        {
            uint8_t type = 0;
            uint8_t* data = nullptr;
            uint8_t length = 0;
            SdesItem* next = nullptr;
        };

        // One local SSRC slot, created on first use of its index. It owns its SDES item list and
        // its extension bytes, and the destructor frees both.
        explicit SsrcState(uint8_t slot) : index(slot) {}
        LinkedListLink<SsrcState> link{this};
        uint8_t index;
        SdesItem* items = nullptr;
        // An owned copy set by setProfileSpecificExtensionData; it is null with length 0 when
        // unset.
        uint8_t* extension = nullptr;
        size_t extensionLength = 0;
        bool lyncProbes = false;
        // Packs two 4-bit positions, bits 4 to 7 for transmit and bits 0 to 3 for receive; 0 means
        // unset.
        uint32_t rudCsrc = 0;
        uint32_t ssrc = PLACEHOLDER_SSRC;
        // Inclusive end of the SSRC range; it equals ssrc for a single SSRC.
        uint32_t ssrcRangeEnd = PLACEHOLDER_SSRC;
        // Cleared whenever setSsrc changes the SSRC or the range end. A BYE for the old SSRC is
        // sent only when this was set.
        bool sent = false;
    };

    struct DecoderState
    {
        // Statistics of one remote source, fed by addDecoderReport; index ties the decoder to a
        // local SSRC slot.
        DecoderState(uint64_t decoderId, uint8_t slot) : id(decoderId), index(slot) {}
        LinkedListLink<DecoderState> link{this};
        uint64_t id;
        uint8_t index;
        uint32_t ssrc = 0;
        int32_t lost = 0;
        int32_t received = 0;
        uint32_t extendedHighestSequence = 0;
        uint32_t jitter = 0;
        uint16_t maximum = 0;
        uint32_t lastSr = 0;
        uint64_t srReceiveTime = 0;
        // Keeps growing across SSRC changes, while lost and received restart.
        int32_t cumulativeLost = 0;
        // When set, any SSRC from rangeLow to rangeHigh inclusive selects this decoder.
        bool ranged = false;
        uint32_t rangeLow = 0;
        uint32_t rangeHigh = 0;
    };

    struct SendSlot
    {
        uint64_t time = 0;
        uint32_t compactNtp = 0;
        uint32_t alternativeNtp = 0;
    };

    struct EncoderState
    {
        // One local sender. index ties it to an SSRC slot, and senderReport accumulates what
        // addSenderReport hands in.
        EncoderState(uint64_t encoderId, uint8_t slot) : id(encoderId), index(slot) {}
        LinkedListLink<EncoderState> link{this};
        uint64_t id;
        uint8_t index;
        SenderReport senderReport;
        // addSenderReport sets it to the timer reading and bumps a reading of 0 to 1, so a nonzero
        // value marks a pending report.
        uint64_t srPendingTime = 0;
        SendSlot slots[2];
        uint64_t lastRrTime = 0;
    };

    struct ReceiverReportBlock
    {
        bool sent = false;
        DecoderState* decoder = nullptr;
        uint32_t ssrc = 0;
        uint8_t fractionLost = 0;
        uint32_t cumulativeLost = 0;
        uint32_t extendedHighestSequence = 0;
        uint32_t jitter = 0;
        uint32_t lsr = 0;
        uint32_t dlsr = 0;
    };

    // The destructor deletes neither the sender nor the handler.
    RtcpSession(NetworkSender* sender, EventHandler* handler);
    ~RtcpSession();
    RtcpSession(const RtcpSession&) = delete;
    RtcpSession& operator=(const RtcpSession&) = delete;

    // Configuration
    void setDumpPackets(bool sent, bool received);
    void configureDecryptionFailureOutput(bool on);
    // Channel 0 switches the prefix off, just like disablePrependChannelData.
    void enablePrependChannelData(uint16_t channel);
    void disablePrependChannelData();
    void setReducedSizeRtcp(bool on);
    void setFastSending(bool on);
    void setProcessLyncRtcp(bool on);
    void setByeGeneration(bool on);
    // Each SSRC state carries the status item once while on, not at all while off.
    void setMsEvtInSdes(bool on);
    void getFailureCounts(uint32_t* auth, uint32_t* replay, uint32_t* crypto) const;

    // SSRC slots
    void setSsrc(uint8_t index, uint32_t ssrc);
    // Creates the slot if needed; changing its SSRC may send a BYE for the old one.
    void setSsrc(uint8_t index, uint32_t ssrc, uint32_t rangeEnd);
    // Moves the slot to its SSRC plus one, which says goodbye to the old SSRC.
    void closeSsrc(uint8_t index);
    void setCname(uint8_t index, const char* cname);
    void setRudCsrc(uint8_t index, uint32_t csrc);
    void sendLyncProbes(uint8_t index, bool on);
    void setProfileSpecificExtensionData(uint8_t index, const uint8_t* data, size_t length);
    void addSdesPrivateItem(uint8_t index, const char* prefix, const uint8_t* data, size_t length);
    // Returns null only when a new state cannot be allocated.
    SsrcState* findOrCreateSsrcState(uint8_t index);
    SsrcState* findSsrcStateByIndex(uint8_t index) const;

    // Encoders and decoders
    EncoderState* addEncoder(uint64_t id, uint8_t index);
    void removeEncoder(EncoderState* encoder);
    DecoderState* addDecoder(uint64_t id, uint8_t index);
    void removeDecoder(DecoderState* decoder);
    // decoder must not be null; low and high are inclusive.
    void setDecoderRange(DecoderState* decoder, uint32_t low, uint32_t high);
    // Reports with a packet count of 0 are ignored; any other report forces a report round.
    void addSenderReport(EncoderState* encoder, const SenderReport* report);
    void addDecoderReport(DecoderState* decoder, const DecoderReport* report);
    void sendReports(bool force);
    // Returns the encoder at the list's start when given FIRST_ENCODER_SSRC.
    EncoderState* findEncoderStateBySsrc(uint32_t ssrc) const;
    EncoderState* findEncoderStateByRudTxPosition(uint32_t position) const;
    DecoderState* findDecoderStateBySsrc(uint32_t ssrc) const;
    DecoderState* findDecoderStateByRudRxPosition(uint32_t position) const;

    // Feedback and application messages
    void requestFir(const uint32_t* ssrcs, const uint8_t* seqs, uint8_t count, uint8_t index);
    void requestFir(uint32_t ssrc, uint8_t seq, uint8_t index);
    void requestPli(uint32_t mediaSsrc, uint8_t index);
    void requestLyncPli(uint32_t mediaSsrc, uint8_t index, const LyncPliFci* fci);
    void requestMsync(uint32_t mediaSsrc, uint32_t value, bool flag, uint8_t index);
    void sendGenericNack(uint32_t mediaSsrc, uint8_t index, const GenericNack* nacks, unsigned count);
    void sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length);
    void sendRtpFeedback(uint32_t mediaSsrc, uint8_t index, uint8_t fmt, const uint8_t* data, size_t length);
    void sendApplicationDefined(uint8_t index, uint32_t name, uint8_t subtype, const uint8_t* data, size_t length);
    void sendApplicationDefined(EncoderState* encoder, uint32_t name, uint8_t subtype, const uint8_t* data,
                                size_t length);
    void sendBandwidthEstimate(uint32_t bitsPerSecond, uint8_t index, const std::set<uint32_t>& decoderIndices);
    void requestTmmbr(uint32_t ssrc, const FciData* entries, size_t count);
    void sendLyncVSR(uint8_t index, const LyncVsrData* vsr);
    void sendLyncVSRbySsrc(uint32_t ssrc, const LyncVsrData* vsr);
    void sendTulnFeedback(const uint8_t* data, size_t length);

    // Encryption and sending. A line that cannot be made into a session is
    // refused: that direction then neither accepts nor sends anything.
    void setTxEncryption(const MediaDescription::CryptoLine* line);
    // A null line, or rtcp_encryption_disabled, switches the direction to the clear. A line equal
    // to the stored one keeps the current session.
    void setRxEncryption(const MediaDescription::CryptoLine* line);
    // A refused direction stays refused until clearEncryption runs or a new line succeeds.
    bool isTxRefused() const { return m_txRefused; }
    bool isRxRefused() const { return m_rxRefused; }
    // message needs PREFIX_ROOM writable bytes before it and TRAILER_ROOM after length.
    bool sendMessage(uint8_t* message, size_t length);

    // Receiving
    bool handleRtcpMessage(const uint8_t* data, size_t length, uint64_t receiveTime);
    bool handleRtcpMessage(uint8_t* data, size_t length);
    // SRTCP unprotect with failure accounting; false when the message is not authentic.
    bool decryptRtcpMessage(uint8_t* data, int* length);
    void parseRtcpMessage(const uint8_t* data, size_t length);
    void senderReportReceived(const uint8_t* data, size_t length);
    void receiverReportReceived(const uint8_t* data, size_t length);
    void appReceived(const uint8_t* data, size_t length);
    void rtpfbReceived(const uint8_t* data, size_t length);
    void psfbReceived(const uint8_t* data, size_t length);
    void sdesReceived(const uint8_t* data, size_t length);
    void byeReceived(const uint8_t* data, size_t length);
    void receiverReportBlockReceived(ReceiverReport* report, const uint8_t* block);
    void notifyReceiverReports(const ReceiverReport* reports, unsigned count);
    void mirrorRtcpMessage(const uint8_t* data, size_t length, bool (*fn)(uint8_t*, size_t));
    // 204 is the RFC 3550 APP packet type.
    static bool isPayloadTypeApp(uint8_t type) { return type == 204; }

    // Packet writers: each returns the bytes written, 0 when the packet does not fit.
    static size_t writeReport(uint8_t* buffer, size_t capacity, uint32_t ssrc, const SenderReport* sr,
                              const ReceiverReportBlock* blocks, uint8_t count, const uint8_t* extension,
                              size_t extensionLength);
    static size_t writeSdes(uint8_t* buffer, size_t capacity, uint32_t ssrc, const SsrcState::SdesItem* items);
    static size_t writeBye(uint8_t* buffer, size_t capacity, const uint32_t* ssrcs, uint8_t count);
    static size_t writePli(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc);
    static size_t writeLyncPliFci(uint8_t* buffer, size_t capacity, const LyncPliFci* fci);
    static size_t writeFir(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, const uint32_t* ssrcs,
                           const uint8_t* seqs, size_t count);
    static size_t writeMsync(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                             uint32_t value, bool flag);
    static size_t writeGenericNack(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                                   const GenericNack* nacks, size_t count);
    static size_t writeAppFeedback(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                                   const uint8_t* data, size_t length);
    static size_t writeLyncVSR(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, const LyncVsrData* vsr);
    static size_t writeTmmbr(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, const FciData* entries,
                             size_t count);
    static size_t writeRtpFeedback(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                                   uint8_t format, const uint8_t* data, size_t length);
    static size_t writeAppDefined(uint8_t* buffer, size_t capacity, uint32_t ssrc, uint32_t name, uint8_t subtype,
                                  const uint8_t* data, size_t length);

    static const char* const DEFAULT_CNAME;   // "Tallowmere"
    static const char* const MS_EVT_TEXT;     // the multistream status item
    // RFC 3550 SDES item types.
    static constexpr uint8_t SDES_CNAME = 1;
    static constexpr uint8_t SDES_PRIV = 8;

private:
    // The same path that sendReports uses.
    void sendPendingReports(bool force);
    size_t writeIdleReport(uint8_t* buffer, size_t capacity, const SsrcState* state);
    void sendProbe(uint32_t ssrc, const SenderReport* sr);
    // The RR and SDES that lead a feedback message; 0 in reduced-size mode.
    size_t writeFeedbackPrefix(uint8_t* buffer, size_t capacity, const SsrcState* state);
    void sendFeedback(uint8_t* message, size_t length, SsrcState* state);
    void freeExtension(SsrcState* state);
    bool configureEncryption(bool tx, const MediaDescription::CryptoLine* line);
    // Frees the direction's policy and session, resets its stored line and lifts a refusal.
    void clearEncryption(bool tx);
    bool receiveProtected(uint8_t* buffer, size_t length);
    void deliverPendingEstimate(uint64_t id);
    void logWarning(const char* format, ...) const;

    LinkedList<SsrcState> m_ssrcStates;
    LinkedList<DecoderState> m_decoders;
    LinkedList<EncoderState> m_encoders;

    // libsrtp context for received messages, or null while the receive direction has none.
    srtp_t m_rxSession = nullptr;
    srtp_policy_t* m_rxPolicy = nullptr;
    // The line that the receive session was built from; an equal new line skips the rebuild.
    MediaDescription::CryptoLine m_rxLine;
    bool m_rxRefused = false;
    // Has TRAILER_ROOM beyond the payload size for the SRTCP index and tag.
    uint8_t m_decryptionBuffer[DECRYPTION_BUFFER_SIZE + TRAILER_ROOM];
    uint64_t m_lastReportTime = 0;
    srtp_t m_txSession = nullptr;
    srtp_policy_t* m_txPolicy = nullptr;
    // The line that the transmit session was built from, compared in the same way as m_rxLine.
    MediaDescription::CryptoLine m_txLine;
    bool m_txRefused = false;

    bool m_dumpSent = false;
    bool m_dumpReceived = false;
    bool m_decryptionFailureOutput = true;
    // Nonzero makes sendMessage put a 4-byte ChannelData header before each message.
    uint16_t m_channel = 0;
    NetworkSender* m_sender;
    EventHandler* m_handler;
    bool m_reducedSize = false;
    bool m_fastSending = false;
    bool m_processLyncRtcp = false;
    // On by default; rtcp_bye_enabled must also be nonzero for setSsrc to send a BYE.
    bool m_byeGeneration = true;
    bool m_msEvtInSdes = false;
    // Set by addSenderReport before it forces a report round.
    bool m_senderReportAdded = false;
    // getFailureCounts reads these with atomic loads.
    std::atomic<uint32_t> m_authFailures{0};
    std::atomic<uint32_t> m_replayFailures{0};
    std::atomic<uint32_t> m_cryptoFailures{0};

    bool m_firstProbeSeen = false;
    bool m_estimatePending = false;
    uint64_t m_firstProbeTime = 0;
    uint64_t m_secondProbeTime = 0;
    uint64_t m_currentReceiveTime = 0;
    uint64_t m_secondProbeBytes = 0;
};

}  // namespace Rtcp
