/*
 * Declares what the call manager sees of the wrapper: a factory, the wrapper, session and object
 * interfaces, the three owner callback interfaces, and two value types. Control runs from
 * rtcp_session_wrapper_create to createSession, then to registerEncoder or registerDecoder. The
 * returned interfaces carry calls into the RTCP session. Events come back through the owner
 * interfaces, most of them from processChanges. The interface destructors are protected, so
 * lifetimes end only through Destroy or Deregister.
 */
#pragma once
// The thread-safe face of the RTCP stack for the call manager: one wrapper
// per program, one wrapped session per RTP/RTCP port pair, one wrapped object
// per registered encoder or decoder. Calls into a session are serialised;
// events come back either at once (a few small ones) or as pending changes
// that the owner's thread collects with processChanges.

#include "common/session_description/media_description.h"
#include "protocols/rtcp/rtcp_types.h"

#include <cstddef>
#include <cstdint>
#include <set>

class MemoryAllocator;
class LoggingInterface;
class ZqMutex;

// Summary of feedback about SSRCs that belong to no encoder.
struct RtcpSessionWrapperFeedback
{
    // count, the two consistency flags and the format/ssrc values make up one summary. reset()
    // puts them back to zero count, with both flags true.
    uint32_t count = 0;
    bool formatConsistent = true;
    uint8_t format = 0;
    bool ssrcConsistent = true;
    uint32_t ssrc = 0;

    // Assigning a default-built value resets every field at once.
    void reset() { *this = RtcpSessionWrapperFeedback(); }
};

// The Lync profile-specific extension elements of a report.
struct RtcpSessionWrapperLyncExtensionData
{
    // Received padding is counted up to this many bytes, so that every
    // element still fits one 256-byte extension.
    static constexpr uint16_t MAX_PADDING_LENGTH = 200;

    // Each Present flag says whether the values that follow it hold received data. The values are
    // meaningful only when their flag is true.
    bool element5Present = false;
    uint16_t element5First = 0;
    uint16_t element5Second = 0;
    bool element1Present = false;
    uint32_t element1First = 0;
    uint32_t element1Second = 0;
    bool element12Present = false;
    uint32_t element12Values[3] = {};
    bool element4Present = false;
    uint16_t element4Value = 0;
    bool paddingPresent = false;
    uint16_t paddingLength = 0;

    bool equalTo(const RtcpSessionWrapperLyncExtensionData& other) const;
    void merge(const RtcpSessionWrapperLyncExtensionData& other);
    // Accumulates the elements found; always true.
    bool readFromBuffer(const uint8_t* data, size_t length);
    // Elements 1, 5, padding and 12, each only when present and only whole
    // elements that fit; returns the bytes written.
    size_t writeToBuffer(uint8_t* buffer, size_t capacity) const;
};

// Its only method is the wake-up; the wrapped object's ensurePending calls it when an object is
// first queued.
class RtcpSessionWrapperInterfaceOwner
{
public:
    virtual ~RtcpSessionWrapperInterfaceOwner() = default;
    // Called under the wrapper's locks: only wake the thread that calls processChanges.
    virtual void rtcpSessionWrapperChangesPending() = 0;
};

// Every callback has an empty default, and the xPli default returns false, so an owner overrides
// only what it needs. processSession delivers the lync and the four unmatched-feedback callbacks.
// The unmatched ones carry no details; those are read through getUnmatchedRtpFeedbackInfo and
// getUnmatchedPsFeedbackInfo.
class RtcpSessionWrappedInterfaceOwner
{
public:
    virtual ~RtcpSessionWrappedInterfaceOwner() = default;
    virtual void rtcpSessionWrapped_lyncDataReceived(const RtcpSessionWrapperLyncExtensionData*) {}
    virtual bool rtcpSessionWrapped_xPliReceived(const Rtcp::LyncPliFci*, uint32_t) { return false; }
    virtual void rtcpSessionWrapped_unmatchedFirReceived() {}
    virtual void rtcpSessionWrapped_unmatchedPliReceived() {}
    virtual void rtcpSessionWrapped_unmatchedRtpFeedbackReceived() {}
    virtual void rtcpSessionWrapped_unmatchedPsFeedbackReceived() {}
    virtual void rtcpSessionWrapped_unmatchedAppFeedbackReceived(const uint8_t*, uint32_t) {}
};

// All callbacks default to no-ops. processObject delivers FIR, PLI, SLI, TMMBR, sender and
// receiver reports, VSR, DSH, bandwidth and the new receive estimate, in that order. Pointer
// arguments from processObject point to copies that are valid only during the call.
class RtcpSessionWrappedObjectOwner
{
public:
    virtual ~RtcpSessionWrappedObjectOwner() = default;
    virtual void rtcpObjectFirRequested() {}
    virtual void rtcpObjectPliRequested() {}
    virtual void rtcpObjectXPliRequested(const Rtcp::LyncPliFci*) {}
    virtual void rtcpObjectSliRequested(const Rtcp::SliData*) {}
    virtual void rtcpObjectTmmbrRequested(const Rtcp::FciData*) {}
    virtual void rtcpObjectGenericNackReceived(const uint8_t*, uint32_t) {}
    virtual void rtcpObjectSenderReportReceived(const Rtcp::SenderReport*) {}
    virtual void rtcpObjectReceiverReportReceived(const Rtcp::ReceiverReport*) {}
    virtual void rtcpObjectAppFeedbackReceived(const uint8_t*, uint32_t) {}
    virtual void rtcpObjectLyncVsrReceived(const Rtcp::LyncVsrData*) {}
    virtual void rtcpObjectLyncDshReceived(const Rtcp::LyncDshData*) {}
    virtual void rtcpObjectBandwidthEstimation(uint32_t) {}
    virtual void rtcpObjectNewRxBandwidthEstimate(uint64_t, uint64_t) {}
    virtual void rtcpObjectUnknownRtpFeedback(uint8_t, const uint8_t*, size_t) {}
};

// Installed on a session with setSessionApplicationOwner.
class RtcpSessionWrappedSessionApplicationOwner
{
public:
    virtual ~RtcpSessionWrappedSessionApplicationOwner() = default;
    virtual void rtcpSessionApplicationPacketReceived(uint32_t, uint32_t, uint8_t, const uint8_t*, size_t) {}
};

// An object is either an encoder or a decoder. The encoder and decoder report methods and
// setDecoderRange do nothing on the other kind. The destructor is protected, and after Deregister
// the pointer must not be used.
class RtcpSessionWrappedObjectInterface
{
public:
    virtual void Deregister() = 0;
    virtual void processEncoderReport(const Rtcp::SenderReport* report) = 0;
    virtual void processEncoderReport(const Rtcp::SenderReport* report,
                                      const RtcpSessionWrapperLyncExtensionData* lync, uint8_t index) = 0;
    virtual void processDecoderReport(const Rtcp::DecoderReport* report) = 0;
    virtual void processDecoderReport(const Rtcp::DecoderReport* report,
                                      const RtcpSessionWrapperLyncExtensionData* lync, uint8_t index) = 0;
    virtual void setDecoderRange(uint32_t low, uint32_t high) = 0;
    virtual void requestFir(uint32_t ssrc, uint8_t seq, uint8_t index) = 0;
    virtual void requestPli(uint32_t mediaSsrc, uint8_t index) = 0;
    virtual void requestLyncPli(uint32_t mediaSsrc, uint8_t index, const Rtcp::LyncPliFci* fci) = 0;
    virtual void requestTmmbr(uint32_t ssrc, const Rtcp::FciData* entries, size_t count) = 0;
    virtual void sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length) = 0;
    virtual void sendRtpFeedback(uint32_t mediaSsrc, uint8_t index, uint8_t fmt, const uint8_t* data,
                                 size_t length) = 0;
    virtual void sendLyncVSR(uint8_t index, const Rtcp::LyncVsrData* vsr) = 0;
    virtual void sendLyncVSRbySsrc(uint32_t ssrc, const Rtcp::LyncVsrData* vsr) = 0;
    virtual void sendBandwidthEstimate(uint32_t bitsPerSecond, uint8_t index,
                                       const std::set<uint32_t>& decoderIndices) = 0;
    virtual void sendGenericNack(uint32_t mediaSsrc, uint8_t index, uint32_t packetId, uint32_t bitmask) = 0;

protected:
    virtual ~RtcpSessionWrappedObjectInterface() = default;
};

// The transmitter of a session's messages; null drops them.
typedef void (*RtcpSessionTransmitter)(void* user, uint32_t tag, const uint8_t* data, uint32_t length);

// The destructor is protected, so a session ends only through Destroy.
class RtcpSessionWrappedInterface
{
public:
    virtual void Destroy() = 0;
    virtual void dataReceived(const uint8_t* data, uint32_t length, uint64_t receiveTime) = 0;
    virtual uint32_t getNumDataReceived() = 0;
    virtual uint32_t getNumGenericNackReceived() = 0;
    virtual void setTransmitter(RtcpSessionTransmitter transmitter, void* user, uint32_t tag) = 0;
    virtual RtcpSessionWrappedObjectInterface* registerEncoder(RtcpSessionWrappedObjectOwner* owner,
                                                               uint8_t index) = 0;
    virtual RtcpSessionWrappedObjectInterface* registerDecoder(RtcpSessionWrappedObjectOwner* owner,
                                                               uint8_t index) = 0;
    virtual void setSsrc(uint8_t index, uint32_t ssrc) = 0;
    virtual void setSsrcRange(uint8_t index, uint32_t ssrc, uint32_t rangeEnd) = 0;
    virtual void setRudCsrc(uint8_t index, uint32_t csrc) = 0;
    virtual void closeSsrc(uint8_t index) = 0;
    virtual void setCname(uint8_t index, const char* cname) = 0;
    virtual void getFailureCounts(uint32_t* auth, uint32_t* replay, uint32_t* crypto) = 0;
    virtual void getXPliInfo(uint32_t* count, Rtcp::LyncPliFci* last) = 0;
    virtual void getUnmatchedRtpFeedbackInfo(RtcpSessionWrapperFeedback* out, bool reset) = 0;
    virtual void getUnmatchedPsFeedbackInfo(RtcpSessionWrapperFeedback* out, bool reset) = 0;
    virtual void setUnmatchedFeedbackReporting(bool on) = 0;
    virtual void enablePrependChannelData(uint16_t channel) = 0;
    virtual void disablePrependChannelData() = 0;
    virtual void setFastRtcpMode(bool on) = 0;
    virtual void sendLyncProbes(uint8_t index, bool on) = 0;
    virtual void setLyncRtcpMode(bool on) = 0;
    virtual void setMsEvtInSdes(bool on) = 0;
    virtual void setByeGeneration(bool on) = 0;
    virtual void setSessionApplicationOwner(RtcpSessionWrappedSessionApplicationOwner* owner) = 0;
    virtual void setTxEncryption(const MediaDescription::CryptoLine* line) = 0;
    virtual void setRxEncryption(const MediaDescription::CryptoLine* line) = 0;
    virtual void configureDecryptionFailureOutput(bool on) = 0;
    virtual void sendApplicationDefined(uint8_t index, uint32_t name, uint8_t subtype, const uint8_t* data,
                                        size_t length, bool alreadyLocked) = 0;
    virtual void sendProfileSpecific(uint8_t index, const uint8_t* data, size_t length) = 0;
    virtual void sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length) = 0;
    // Gives out the wrapper's single call-in mutex, which is shared by every session of that
    // wrapper; it sits after m_mutex in the lock order.
    virtual ZqMutex* getCallInMutex() = 0;
    virtual void setDumpPackets(bool sent, bool received) = 0;

protected:
    virtual ~RtcpSessionWrappedInterface() = default;
};

class RtcpSessionWrapperInterface
{
public:
    virtual void Destroy() = 0;
    virtual RtcpSessionWrappedInterface* createSession(RtcpSessionWrappedInterfaceOwner* owner) = 0;
    // Delivers pending changes; the caller holds the application lock.
    virtual void processChanges() = 0;
    // The number of queued sessions plus queued objects; it can change as soon as it has been
    // read.
    virtual unsigned getPendingOperationCount() = 0;

protected:
    virtual ~RtcpSessionWrapperInterface() = default;
};

// Null when the allocation or one of the mutexes fails.
RtcpSessionWrapperInterface* rtcp_session_wrapper_create(MemoryAllocator* allocator, LoggingInterface* logger,
                                                         RtcpSessionWrapperInterfaceOwner* owner);
