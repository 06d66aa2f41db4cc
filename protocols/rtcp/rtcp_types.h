#pragma once
// The report and feedback records that cross the RTCP session's boundary, and
// the two interfaces through which a session sends and reports. Host byte order.

#include <cstddef>
#include <cstdint>

class LoggingInterface;

namespace Rtcp
{

// Set by enableLogging; the stack writes its lines and packet dumps only then.
extern LoggingInterface* logger;
void enableLogging(LoggingInterface* log);

struct SenderReport
{
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;

    void clear();
    // Same SSRC: counts add up and the times are taken; else a copy of other.
    void aggregate(const SenderReport& other);
};

struct DecoderReport
{
    uint32_t ssrc = 0;
    int32_t lost = 0;
    int32_t received = 0;
    uint32_t extendedHighestSequence = 0;
    uint32_t jitter = 0;
    uint16_t maximum = 0;

    void clear();
    void aggregate(const DecoderReport& other);
};

struct ReceiverReport
{
    uint32_t ssrc = 0;  // the reportee
    uint8_t fractionLost = 0;
    uint32_t cumulativeLost = 0;  // low 24 bits
    uint32_t extendedHighestSequence = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
    int32_t roundTripTime = 0;  // ms, 0 = unknown

    void clear();
};

struct LyncPliFci
{
    uint16_t requestId = 0;
    uint8_t data[8] = {};
};

// One TMMBR entry.
struct FciData
{
    uint32_t ssrc = 0;
    uint8_t exponent = 0;
    uint32_t mantissa = 0;  // 17 bits
    uint16_t overhead = 0;  // 9 bits
};

struct LyncVsrEntry
{
    uint8_t payloadType = 0;
    uint8_t mode = 0;
    uint8_t flags = 0;
    uint8_t aspectRatioMask = 0;
    uint16_t maxWidth = 0;
    uint16_t maxHeight = 0;
    uint32_t minBitRate = 0;
    uint32_t frameRateMask = 0;
    uint16_t mustInstances = 0;
    uint16_t mayInstances = 0;
    uint32_t maxPixels = 0;
};

struct LyncVsrData
{
    static constexpr uint32_t MAX_ENTRIES = 20;
    uint32_t requestedMediaSourceId = 0;
    uint16_t requestId = 0;
    uint8_t keyFrame = 0;
    uint8_t numEntries = 0;
    LyncVsrEntry entries[MAX_ENTRIES];
};

struct LyncDshData
{
    static constexpr uint32_t MAX_SOURCES = 9;
    uint32_t mediaSourceId = 0;
    uint8_t count = 0;
    uint32_t sources[MAX_SOURCES] = {};
};

// A slice loss indication; its fields are not parsed.
struct SliData
{
};

class NetworkSender
{
public:
    virtual ~NetworkSender() = default;
    // True when the message was handed to the network.
    virtual bool sendMessage(const uint8_t* data, size_t length) = 0;
};

// Events of received RTCP. id is the value an encoder or decoder was added
// with, 0 where no state matched. The bool operations answer false when the
// event was not handled.
class EventHandler
{
public:
    virtual ~EventHandler() = default;
    virtual void firRequested(uint64_t id) { (void)id; }
    virtual void pliRequested(uint64_t id) { (void)id; }
    virtual void msyncRequested(uint64_t id, uint32_t value, bool flag)
    {
        (void)id;
        (void)value;
        (void)flag;
    }
    virtual bool xPliRequested(uint64_t id, const LyncPliFci* fci, uint32_t mediaSsrc)
    {
        (void)id;
        (void)fci;
        (void)mediaSsrc;
        return false;
    }
    virtual void sliRequested(uint64_t id, const SliData* sli)
    {
        (void)id;
        (void)sli;
    }
    virtual void genericNack(uint64_t id, const uint8_t* fci, uint32_t count)
    {
        (void)id;
        (void)fci;
        (void)count;
    }
    virtual void tmmbrReceived(uint64_t id, const FciData* entries, uint32_t count)
    {
        (void)id;
        (void)entries;
        (void)count;
    }
    virtual void appFeedbackReceived(uint64_t id, const uint8_t* data, size_t length)
    {
        (void)id;
        (void)data;
        (void)length;
    }
    virtual void receiverReportReceived(uint64_t id, const ReceiverReport* report)
    {
        (void)id;
        (void)report;
    }
    virtual void bandwidthEstimation(uint64_t id, uint32_t bitsPerSecond)
    {
        (void)id;
        (void)bitsPerSecond;
    }
    virtual void unknownRtpFeedback(uint64_t id, uint8_t fmt, const uint8_t* fci, size_t length)
    {
        (void)id;
        (void)fmt;
        (void)fci;
        (void)length;
    }
    virtual bool rtpFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc)
    {
        (void)fmt;
        (void)ssrc;
        return false;
    }
    virtual bool psFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc)
    {
        (void)fmt;
        (void)ssrc;
        return false;
    }
    virtual void senderReportReceived(uint64_t id, const SenderReport* report)
    {
        (void)id;
        (void)report;
    }
    virtual void applicationDefinedReceived(uint32_t ssrc, uint32_t name, uint8_t subtype, const uint8_t* data,
                                            size_t length)
    {
        (void)ssrc;
        (void)name;
        (void)subtype;
        (void)data;
        (void)length;
    }
    virtual void senderReportProfileSpecificExtension(uint32_t ssrc, const uint8_t* data, size_t length)
    {
        (void)ssrc;
        (void)data;
        (void)length;
    }
    virtual void receiverReportProfileSpecificExtension(uint32_t ssrc, const uint8_t* data, size_t length)
    {
        (void)ssrc;
        (void)data;
        (void)length;
    }
    virtual void lyncVsrReceived(uint64_t id, const LyncVsrData* vsr)
    {
        (void)id;
        (void)vsr;
    }
    virtual void lyncDshReceived(uint64_t id, const LyncDshData* dsh)
    {
        (void)id;
        (void)dsh;
    }
    virtual void newBandwidthEstimate(uint64_t id, uint64_t interval, uint64_t bytes)
    {
        (void)id;
        (void)interval;
        (void)bytes;
    }
};

}  // namespace Rtcp

// Switches of the whole stack; nothing in the program changes them.
extern uint8_t rtcp_bye_enabled;           // 1: BYE packets are sent
extern uint8_t rtcp_encryption_disabled;   // 1: every SRTCP request means "no encryption"
extern uint8_t rtcp_sleep_on_rx;           // 1: wait 100 ms before decrypting a received message
