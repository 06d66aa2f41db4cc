/*
 * Holds the concrete classes behind the interfaces and the state they share. The wrapper owns the
 * allocator, the three mutexes and two pending lists. A session owns an Rtcp::RtcpSession, acts as
 * its network sender and event handler, and registers objects under their addresses as ids.
 * Per-object and per-session events are stored in pending fields and queued for the wrapper's
 * processChanges. The fields are public so the three classes can reach each other's state
 * directly.
 */
#pragma once
// Implementation classes of the RTCP session wrapper.
//
// Lock order: application lock -> m_mutex -> m_rtcp_call_in_mutex ->
// m_rtcp_call_up_mutex -> locks of owners' synchronous callbacks.

#include "common/include/linked_list/linked_list.h"
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"
#include "protocols/rtcp/rtcp_session.h"

#include <atomic>

class RtcpSessionWrapped;
class RtcpSessionWrappedObject;

// m_mutex covers creation, deregistration and delivery, and call-in covers calls into the RTCP
// sessions. Call-up covers the pending lists and the objects' pending fields, and sessions read
// and clear their pending flags under it as well.
class RtcpSessionWrapper : public RtcpSessionWrapperInterface
{
public:
    static RtcpSessionWrapper* Create(MemoryAllocator* allocator, LoggingInterface* logger,
                                      RtcpSessionWrapperInterfaceOwner* owner);
    void Destroy() override;
    RtcpSessionWrappedInterface* createSession(RtcpSessionWrappedInterfaceOwner* owner) override;
    void processChanges() override;
    unsigned getPendingOperationCount() override;

    MemoryAllocator* m_allocator;
    LoggingInterface* m_logger;
    RtcpSessionWrapperInterfaceOwner* m_owner;
    // All three stay null until Create succeeds in making them.
    ZqMutex* m_mutex = nullptr;
    ZqMutex* m_rtcp_call_up_mutex = nullptr;
    ZqMutex* m_rtcp_call_in_mutex = nullptr;
    // Items are added at the end and removed from the start. ensurePending keeps an object on the
    // list at most once.
    LinkedList<RtcpSessionWrappedObject> m_pending_objects;
    LinkedList<RtcpSessionWrapped> m_pending_sessions;

private:
    RtcpSessionWrapper(MemoryAllocator* allocator, LoggingInterface* logger, RtcpSessionWrapperInterfaceOwner* owner);
    ~RtcpSessionWrapper() override;
    // Both are entered with the call-up mutex held and return with it released.
    void processSession(RtcpSessionWrapped* session);
    void processObject(RtcpSessionWrappedObject* object);
};

class RtcpSessionWrapped : public RtcpSessionWrappedInterface, public Rtcp::NetworkSender, public Rtcp::EventHandler
{
public:
    // The caller holds wrapper->m_mutex.
    static RtcpSessionWrapped* Create(RtcpSessionWrapper* wrapper, RtcpSessionWrappedInterfaceOwner* owner);

    void Destroy() override;
    void dataReceived(const uint8_t* data, uint32_t length, uint64_t receiveTime) override;
    uint32_t getNumDataReceived() override;
    uint32_t getNumGenericNackReceived() override;
    void setTransmitter(RtcpSessionTransmitter transmitter, void* user, uint32_t tag) override;
    RtcpSessionWrappedObjectInterface* registerEncoder(RtcpSessionWrappedObjectOwner* owner, uint8_t index) override;
    RtcpSessionWrappedObjectInterface* registerDecoder(RtcpSessionWrappedObjectOwner* owner, uint8_t index) override;
    void setSsrc(uint8_t index, uint32_t ssrc) override;
    void setSsrcRange(uint8_t index, uint32_t ssrc, uint32_t rangeEnd) override;
    void setRudCsrc(uint8_t index, uint32_t csrc) override;
    void closeSsrc(uint8_t index) override;
    void setCname(uint8_t index, const char* cname) override;
    void getFailureCounts(uint32_t* auth, uint32_t* replay, uint32_t* crypto) override;
    void getXPliInfo(uint32_t* count, Rtcp::LyncPliFci* last) override;
    void getUnmatchedRtpFeedbackInfo(RtcpSessionWrapperFeedback* out, bool reset) override;
    void getUnmatchedPsFeedbackInfo(RtcpSessionWrapperFeedback* out, bool reset) override;
    void setUnmatchedFeedbackReporting(bool on) override;
    void enablePrependChannelData(uint16_t channel) override;
    void disablePrependChannelData() override;
    void setFastRtcpMode(bool on) override;
    void sendLyncProbes(uint8_t index, bool on) override;
    void setLyncRtcpMode(bool on) override;
    void setMsEvtInSdes(bool on) override;
    void setByeGeneration(bool on) override;
    void setSessionApplicationOwner(RtcpSessionWrappedSessionApplicationOwner* owner) override;
    void setTxEncryption(const MediaDescription::CryptoLine* line) override;
    void setRxEncryption(const MediaDescription::CryptoLine* line) override;
    void configureDecryptionFailureOutput(bool on) override;
    void sendApplicationDefined(uint8_t index, uint32_t name, uint8_t subtype, const uint8_t* data, size_t length,
                                bool alreadyLocked) override;
    void sendProfileSpecific(uint8_t index, const uint8_t* data, size_t length) override;
    void sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length) override;
    ZqMutex* getCallInMutex() override;
    void setDumpPackets(bool sent, bool received) override;

    // Rtcp::NetworkSender
    bool sendMessage(const uint8_t* data, size_t length) override;
    // Rtcp::EventHandler
    void firRequested(uint64_t id) override;
    void sliRequested(uint64_t id, const Rtcp::SliData* sli) override;
    void pliRequested(uint64_t id) override;
    bool xPliRequested(uint64_t id, const Rtcp::LyncPliFci* fci, uint32_t mediaSsrc) override;
    void genericNack(uint64_t id, const uint8_t* fci, uint32_t count) override;
    void tmmbrReceived(uint64_t id, const Rtcp::FciData* entries, uint32_t count) override;
    void appFeedbackReceived(uint64_t id, const uint8_t* data, size_t length) override;
    void senderReportReceived(uint64_t id, const Rtcp::SenderReport* report) override;
    void receiverReportReceived(uint64_t id, const Rtcp::ReceiverReport* report) override;
    void bandwidthEstimation(uint64_t id, uint32_t bitsPerSecond) override;
    void lyncVsrReceived(uint64_t id, const Rtcp::LyncVsrData* vsr) override;
    void lyncDshReceived(uint64_t id, const Rtcp::LyncDshData* dsh) override;
    void newBandwidthEstimate(uint64_t id, uint64_t interval, uint64_t bytes) override;
    void unknownRtpFeedback(uint64_t id, uint8_t fmt, const uint8_t* fci, size_t length) override;
    bool rtpFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc) override;
    bool psFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc) override;
    void applicationDefinedReceived(uint32_t ssrc, uint32_t name, uint8_t subtype, const uint8_t* data,
                                    size_t length) override;
    void senderReportProfileSpecificExtension(uint32_t ssrc, const uint8_t* data, size_t length) override;
    void receiverReportProfileSpecificExtension(uint32_t ssrc, const uint8_t* data, size_t length) override;

    // Queues the session for processChanges; the caller holds the call-up mutex.
    void ensurePending();

    RtcpSessionWrapper* m_wrapper;
    // Links the session into the wrapper's m_pending_sessions.
    LinkedListLink<RtcpSessionWrapped> m_link{this};
    Rtcp::RtcpSession m_session;
    RtcpSessionWrappedInterfaceOwner* m_owner;
    RtcpSessionWrappedSessionApplicationOwner* m_application_owner = nullptr;
    RtcpSessionTransmitter m_transmitter = nullptr;
    void* m_transmitter_user = nullptr;
    uint32_t m_transmitter_tag = 0;
    uint32_t m_data_received = 0;
    // The only atomic counter in the session.
    std::atomic<uint32_t> m_generic_nacks{0};
    uint32_t m_xpli_count = 0;
    Rtcp::LyncPliFci m_last_xpli;
    bool m_lync_rtcp_mode = false;
    // processSession reads and clears this data and the five pending flags under the call-up
    // mutex.
    RtcpSessionWrapperLyncExtensionData m_lync_data;
    bool m_pending_lync_data = false;
    bool m_pending_unmatched_fir = false;
    bool m_pending_unmatched_pli = false;
    bool m_pending_unmatched_rtpfb = false;
    bool m_pending_unmatched_psfb = false;
    RtcpSessionWrapperFeedback m_rtpfb_summary;
    RtcpSessionWrapperFeedback m_psfb_summary;
    // Unmatched-feedback reporting starts switched on.
    bool m_unmatched_reporting = true;

private:
    RtcpSessionWrapped(RtcpSessionWrapper* wrapper, RtcpSessionWrappedInterfaceOwner* owner);
    ~RtcpSessionWrapped() override;
    void lockIn();
    void unlockIn();
    void lockUp();
    void unlockUp();
    void reportProfileSpecificExtension(const uint8_t* data, size_t length);
    bool unknownEncoder(RtcpSessionWrapperFeedback* summary, bool* pending, uint8_t fmt, uint32_t ssrc);
    void logRefusal(const char* direction, bool refused);
};

// An encoder or decoder registered with one session. Its address is the RTCP id, its link queues
// it on the wrapper, and its pending fields are delivered by processObject.
class RtcpSessionWrappedObject : public RtcpSessionWrappedObjectInterface
{
public:
    // The caller holds session->m_wrapper->m_mutex.
    static RtcpSessionWrappedObject* Create(RtcpSessionWrapped* session, RtcpSessionWrappedObjectOwner* owner,
                                            uint8_t index, bool encoder);

    void Deregister() override;
    void processEncoderReport(const Rtcp::SenderReport* report) override;
    void processEncoderReport(const Rtcp::SenderReport* report, const RtcpSessionWrapperLyncExtensionData* lync,
                              uint8_t index) override;
    void processDecoderReport(const Rtcp::DecoderReport* report) override;
    void processDecoderReport(const Rtcp::DecoderReport* report, const RtcpSessionWrapperLyncExtensionData* lync,
                              uint8_t index) override;
    void setDecoderRange(uint32_t low, uint32_t high) override;
    void requestFir(uint32_t ssrc, uint8_t seq, uint8_t index) override;
    void requestPli(uint32_t mediaSsrc, uint8_t index) override;
    void requestLyncPli(uint32_t mediaSsrc, uint8_t index, const Rtcp::LyncPliFci* fci) override;
    void requestTmmbr(uint32_t ssrc, const Rtcp::FciData* entries, size_t count) override;
    void sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length) override;
    void sendRtpFeedback(uint32_t mediaSsrc, uint8_t index, uint8_t fmt, const uint8_t* data,
                         size_t length) override;
    void sendLyncVSR(uint8_t index, const Rtcp::LyncVsrData* vsr) override;
    void sendLyncVSRbySsrc(uint32_t ssrc, const Rtcp::LyncVsrData* vsr) override;
    void sendBandwidthEstimate(uint32_t bitsPerSecond, uint8_t index,
                               const std::set<uint32_t>& decoderIndices) override;
    void sendGenericNack(uint32_t mediaSsrc, uint8_t index, uint32_t packetId, uint32_t bitmask) override;

    // Queues the object for processChanges; the caller holds the call-up mutex.
    void ensurePending();
    // Unlinks and frees an object already out of its session; the caller holds m_mutex.
    void release();

    RtcpSessionWrapped* m_session;
    RtcpSessionWrappedObjectOwner* m_owner;
    // The same wrapper as m_session->m_wrapper, copied so that release() does not go through the
    // session.
    RtcpSessionWrapper* m_wrapper;
    // Links the object into the wrapper's m_pending_objects; a non-null list means the object is
    // queued.
    LinkedListLink<RtcpSessionWrappedObject> m_link{this};
    // Each pending flag pairs with the value after it. processObject reads and clears them
    // together under the call-up mutex.
    bool m_pending_fir = false;
    bool m_pending_pli = false;
    bool m_pending_sli = false;
    Rtcp::SliData m_sli;
    bool m_pending_tmmbr = false;
    Rtcp::FciData m_tmmbr;
    bool m_pending_sr = false;
    Rtcp::SenderReport m_sr;
    bool m_pending_rr = false;
    Rtcp::ReceiverReport m_rr;
    bool m_pending_bandwidth = false;
    uint32_t m_bandwidth = 0;
    bool m_pending_vsr = false;
    Rtcp::LyncVsrData m_vsr;
    bool m_pending_dsh = false;
    Rtcp::LyncDshData m_dsh;
    bool m_pending_estimate = false;
    uint64_t m_estimate_interval = 0;
    uint64_t m_estimate_bytes = 0;
    // After a successful Create exactly one of these is non-null; Deregister sets both to null.
    Rtcp::RtcpSession::EncoderState* m_encoder = nullptr;
    Rtcp::RtcpSession::DecoderState* m_decoder = nullptr;

private:
    RtcpSessionWrappedObject(RtcpSessionWrapped* session, RtcpSessionWrappedObjectOwner* owner);
    // Private, so the object is destroyed only on Create's failure path and in release().
    ~RtcpSessionWrappedObject() override = default;
    void lockIn();
    void unlockIn();
    size_t encodeLync(const RtcpSessionWrapperLyncExtensionData* lync, uint8_t* buffer, size_t size);
};
