// One wrapped RTCP session: calls in under the call-in mutex, events out
// under the call-up mutex, at once or as pending changes.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper_impl.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/rtcp/vexin_multistream.h"

#include <new>

RtcpSessionWrapped::RtcpSessionWrapped(RtcpSessionWrapper* wrapper, RtcpSessionWrappedInterfaceOwner* owner)
    : m_wrapper(wrapper), m_session(this, this), m_owner(owner)
{
}

RtcpSessionWrapped::~RtcpSessionWrapped() = default;

RtcpSessionWrapped* RtcpSessionWrapped::Create(RtcpSessionWrapper* wrapper, RtcpSessionWrappedInterfaceOwner* owner)
{
    // The caller must already hold the wrapper's main mutex.
    ZQ_FATAL_ASSERT(zq_mutex_get_status(wrapper->m_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    // Memory comes from the wrapper's allocator and the object is built in place, so it is torn
    // down by Destroy rather than delete.
    void* memory = wrapper->m_allocator->allocateDynamic(sizeof(RtcpSessionWrapped), "RtcpSessionWrapped");
    if (memory == nullptr)
        return nullptr;
    return new (memory) RtcpSessionWrapped(wrapper, owner);
}

void RtcpSessionWrapped::lockIn() { zq_mutex_lock(m_wrapper->m_rtcp_call_in_mutex, __FILE__, __LINE__); }
void RtcpSessionWrapped::unlockIn() { zq_mutex_unlock(m_wrapper->m_rtcp_call_in_mutex, __FILE__, __LINE__); }
void RtcpSessionWrapped::lockUp() { zq_mutex_lock(m_wrapper->m_rtcp_call_up_mutex, __FILE__, __LINE__); }
void RtcpSessionWrapped::unlockUp() { zq_mutex_unlock(m_wrapper->m_rtcp_call_up_mutex, __FILE__, __LINE__); }

void RtcpSessionWrapped::Destroy()
{
    // m_wrapper is copied first because the mutexes and allocator are still needed after the
    // destructor has run.
    RtcpSessionWrapper* wrapper = m_wrapper;
    // Locks are taken main, then call-in, then call-up; removing m_link under call-up takes the
    // session off the wrapper's pending list.
    zq_mutex_lock(wrapper->m_mutex, __FILE__, __LINE__);
    // No event can queue the session again once the call-in mutex is held.
    lockIn();
    lockUp();
    m_link.remove();
    unlockUp();
    this->~RtcpSessionWrapped();
    // The call-in mutex is released through the saved wrapper because unlockIn would read a member
    // of the destroyed object.
    zq_mutex_unlock(wrapper->m_rtcp_call_in_mutex, __FILE__, __LINE__);
    wrapper->m_allocator->releaseDynamic(this);
    zq_mutex_unlock(wrapper->m_mutex, __FILE__, __LINE__);
}

void RtcpSessionWrapped::dataReceived(const uint8_t* data, uint32_t length, uint64_t receiveTime)
{
    lockIn();
    ++m_data_received;
    // m_session was built with this as both of its callback targets, so the callbacks in this file
    // may run during this call while call-in is held; those that lock take call-up inside it, the
    // same order Destroy uses.
    m_session.handleRtcpMessage(data, length, receiveTime);
    unlockIn();
}

uint32_t RtcpSessionWrapped::getNumDataReceived()
{
    lockIn();
    const uint32_t count = m_data_received;
    unlockIn();
    return count;
}

// The counter is atomic, so it is read without any mutex.
uint32_t RtcpSessionWrapped::getNumGenericNackReceived() { return m_generic_nacks.load(); }

// Transmitter fields are written under call-in, the mutex sendMessage asserts before using them.
void RtcpSessionWrapped::setTransmitter(RtcpSessionTransmitter transmitter, void* user, uint32_t tag)
{
    lockIn();
    m_transmitter = transmitter;
    m_transmitter_user = user;
    m_transmitter_tag = tag;
    unlockIn();
}

RtcpSessionWrappedObjectInterface* RtcpSessionWrapped::registerEncoder(RtcpSessionWrappedObjectOwner* owner,
                                                                       uint8_t index)
{
    // Object creation runs under the wrapper's main mutex, as does Destroy.
    zq_mutex_lock(m_wrapper->m_mutex, __FILE__, __LINE__);
    RtcpSessionWrappedObject* object = RtcpSessionWrappedObject::Create(this, owner, index, true);
    zq_mutex_unlock(m_wrapper->m_mutex, __FILE__, __LINE__);
    return object;
}

RtcpSessionWrappedObjectInterface* RtcpSessionWrapped::registerDecoder(RtcpSessionWrappedObjectOwner* owner,
                                                                       uint8_t index)
{
    zq_mutex_lock(m_wrapper->m_mutex, __FILE__, __LINE__);
    RtcpSessionWrappedObject* object = RtcpSessionWrappedObject::Create(this, owner, index, false);
    zq_mutex_unlock(m_wrapper->m_mutex, __FILE__, __LINE__);
    return object;
}

// The do-while(0) makes the macro a single statement; the argument may hold several statements, as
// in sendProfileSpecific, all run under one lock.
#define CALL_IN(expression) \
    do                      \
    {                       \
        lockIn();           \
        expression;         \
        unlockIn();         \
    } while (0)

void RtcpSessionWrapped::setSsrc(uint8_t index, uint32_t ssrc) { CALL_IN(m_session.setSsrc(index, ssrc)); }
void RtcpSessionWrapped::setSsrcRange(uint8_t index, uint32_t ssrc, uint32_t rangeEnd)
{
    CALL_IN(m_session.setSsrc(index, ssrc, rangeEnd));
}
void RtcpSessionWrapped::setRudCsrc(uint8_t index, uint32_t csrc) { CALL_IN(m_session.setRudCsrc(index, csrc)); }
void RtcpSessionWrapped::closeSsrc(uint8_t index) { CALL_IN(m_session.closeSsrc(index)); }
void RtcpSessionWrapped::setCname(uint8_t index, const char* cname) { CALL_IN(m_session.setCname(index, cname)); }
void RtcpSessionWrapped::getFailureCounts(uint32_t* auth, uint32_t* replay, uint32_t* crypto)
{
    CALL_IN(m_session.getFailureCounts(auth, replay, crypto));
}
void RtcpSessionWrapped::enablePrependChannelData(uint16_t channel)
{
    CALL_IN(m_session.enablePrependChannelData(channel));
}
void RtcpSessionWrapped::disablePrependChannelData() { CALL_IN(m_session.disablePrependChannelData()); }
void RtcpSessionWrapped::setFastRtcpMode(bool on) { CALL_IN(m_session.setFastSending(on)); }
void RtcpSessionWrapped::sendLyncProbes(uint8_t index, bool on) { CALL_IN(m_session.sendLyncProbes(index, on)); }
void RtcpSessionWrapped::setMsEvtInSdes(bool on) { CALL_IN(m_session.setMsEvtInSdes(on)); }
void RtcpSessionWrapped::setByeGeneration(bool on) { CALL_IN(m_session.setByeGeneration(on)); }
void RtcpSessionWrapped::configureDecryptionFailureOutput(bool on)
{
    CALL_IN(m_session.configureDecryptionFailureOutput(on));
}
void RtcpSessionWrapped::sendProfileSpecific(uint8_t index, const uint8_t* data, size_t length)
{
    // The extension data is stored and reports sent under one hold of call-in.
    CALL_IN(m_session.setProfileSpecificExtensionData(index, data, length); m_session.sendReports(false));
}
void RtcpSessionWrapped::sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length)
{
    CALL_IN(m_session.sendAppFeedback(mediaSsrc, index, data, length));
}
void RtcpSessionWrapped::setDumpPackets(bool sent, bool received) { CALL_IN(m_session.setDumpPackets(sent, received)); }

ZqMutex* RtcpSessionWrapped::getCallInMutex() { return m_wrapper->m_rtcp_call_in_mutex; }

void RtcpSessionWrapped::getXPliInfo(uint32_t* count, Rtcp::LyncPliFci* last)
{
    lockUp();
    if (count != nullptr)
        *count = m_xpli_count;
    // last is only written once at least one xPLI has arrived.
    if (last != nullptr && m_xpli_count != 0)
        *last = m_last_xpli;
    unlockUp();
}

void RtcpSessionWrapped::getUnmatchedRtpFeedbackInfo(RtcpSessionWrapperFeedback* out, bool reset)
{
    lockUp();
    // Copying and resetting under one hold of call-up means no feedback counted in between is
    // lost.
    if (out != nullptr)
        *out = m_rtpfb_summary;
    if (reset)
        m_rtpfb_summary.reset();
    unlockUp();
}

void RtcpSessionWrapped::getUnmatchedPsFeedbackInfo(RtcpSessionWrapperFeedback* out, bool reset)
{
    lockUp();
    if (out != nullptr)
        *out = m_psfb_summary;
    if (reset)
        m_psfb_summary.reset();
    unlockUp();
}

void RtcpSessionWrapped::setUnmatchedFeedbackReporting(bool on)
{
    lockUp();
    m_unmatched_reporting = on;
    unlockUp();
}

void RtcpSessionWrapped::setLyncRtcpMode(bool on)
{
    // The flag, read by reportProfileSpecificExtension, is guarded by call-up, while the session
    // setting is guarded by call-in; the two locks are taken one after the other, never nested.
    lockUp();
    m_lync_rtcp_mode = on;
    unlockUp();
    CALL_IN(m_session.setProcessLyncRtcp(on));
}

void RtcpSessionWrapped::setSessionApplicationOwner(RtcpSessionWrappedSessionApplicationOwner* owner)
{
    lockUp();
    m_application_owner = owner;
    unlockUp();
}

// Crypto lines come from the far end's SDP; one the session cannot use is
// refused, and that direction then carries nothing.
void RtcpSessionWrapped::logRefusal(const char* direction, bool refused)
{
    if (refused && m_wrapper->m_logger != nullptr)
        m_wrapper->m_logger->messageError("RTCP %s encryption refused: the crypto line cannot be used", direction);
}

void RtcpSessionWrapped::setTxEncryption(const MediaDescription::CryptoLine* line)
{
    // A line that is not protected is passed on as no line at all.
    if (line != nullptr && !line->isProtected())
        line = nullptr;
    lockIn();
    m_session.setTxEncryption(line);
    // The refusal is read inside the lock and logged after release.
    const bool refused = m_session.isTxRefused();
    unlockIn();
    logRefusal("send", refused);
}

void RtcpSessionWrapped::setRxEncryption(const MediaDescription::CryptoLine* line)
{
    if (line != nullptr && !line->isProtected())
        line = nullptr;
    lockIn();
    m_session.setRxEncryption(line);
    const bool refused = m_session.isRxRefused();
    unlockIn();
    logRefusal("receive", refused);
}

void RtcpSessionWrapped::sendApplicationDefined(uint8_t index, uint32_t name, uint8_t subtype, const uint8_t* data,
                                                size_t length, bool alreadyLocked)
{
    // With alreadyLocked the caller must hold call-in, which the assertion checks instead of
    // locking again.
    if (alreadyLocked)
    {
        ZQ_FATAL_ASSERT(zq_mutex_get_status(m_wrapper->m_rtcp_call_in_mutex) != ZqMutexStatus_DefinitelyNotLocked);
        m_session.sendApplicationDefined(index, name, subtype, data, length);
        return;
    }
    CALL_IN(m_session.sendApplicationDefined(index, name, subtype, data, length));
}

bool RtcpSessionWrapped::sendMessage(const uint8_t* data, size_t length)
{
    // Called with call-in held, the lock under which setTransmitter writes the transmitter fields.
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_wrapper->m_rtcp_call_in_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    // Without a transmitter nothing was sent: report blocks stay pending.
    if (m_transmitter == nullptr)
        return false;
    // The length is narrowed to 32 bits for the transmitter.
    m_transmitter(m_transmitter_user, m_transmitter_tag, data, uint32_t(length));
    return true;
}

// Queues the session on the wrapper's pending list and tells the wrapper's owner, under call-up.
void RtcpSessionWrapped::ensurePending()
{
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_wrapper->m_rtcp_call_up_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    // A link already in a list means the session is queued, so further changes add nothing and the
    // owner is told only once per queuing.
    if (m_link.getList() != nullptr)
        return;
    m_link.addToEnd(&m_wrapper->m_pending_sessions);
    m_wrapper->m_owner->rtcpSessionWrapperChangesPending();
}

namespace
{
// An id is the address of the matching object; 0 means no object matched.
RtcpSessionWrappedObject* objectOf(uint64_t id) { return reinterpret_cast<RtcpSessionWrappedObject*>(id); }
}  // namespace

void RtcpSessionWrapped::genericNack(uint64_t id, const uint8_t* fci, uint32_t count)
{
    lockUp();
    // Every generic NACK is counted, including those with no matching object.
    if (id != 0 && objectOf(id)->m_owner != nullptr)
        objectOf(id)->m_owner->rtcpObjectGenericNackReceived(fci, count);
    m_generic_nacks.fetch_add(1);
    unlockUp();
}

void RtcpSessionWrapped::unknownRtpFeedback(uint64_t id, uint8_t fmt, const uint8_t* fci, size_t length)
{
    if (id == 0)
        return;
    lockUp();
    if (objectOf(id)->m_owner != nullptr)
        objectOf(id)->m_owner->rtcpObjectUnknownRtpFeedback(fmt, fci, length);
    unlockUp();
}

bool RtcpSessionWrapped::xPliRequested(uint64_t, const Rtcp::LyncPliFci* fci, uint32_t mediaSsrc)
{
    lockUp();
    ++m_xpli_count;
    // fci is dereferenced, so it must not be null; count and copy are updated before the owner is
    // asked.
    m_last_xpli = *fci;
    // Returns whether the owner handled it, and false without an owner.
    const bool handled = m_owner != nullptr && m_owner->rtcpSessionWrapped_xPliReceived(fci, mediaSsrc);
    unlockUp();
    return handled;
}

void RtcpSessionWrapped::appFeedbackReceived(uint64_t id, const uint8_t* data, size_t length)
{
    lockUp();
    // A multistream header goes to the session owner even when an object matched.
    if (id != 0 && !VexinMultistream::isMultistreamHeader(data, uint32_t(length)))
    {
        if (objectOf(id)->m_owner != nullptr)
            objectOf(id)->m_owner->rtcpObjectAppFeedbackReceived(data, uint32_t(length));
    }
    else if (m_owner != nullptr)
        m_owner->rtcpSessionWrapped_unmatchedAppFeedbackReceived(data, uint32_t(length));
    unlockUp();
}

void RtcpSessionWrapped::applicationDefinedReceived(uint32_t ssrc, uint32_t name, uint8_t subtype,
                                                    const uint8_t* data, size_t length)
{
    lockUp();
    if (m_application_owner != nullptr)
        m_application_owner->rtcpSessionApplicationPacketReceived(ssrc, name, subtype, data, length);
    unlockUp();
}

void RtcpSessionWrapped::firRequested(uint64_t id)
{
    lockUp();
    if (id != 0)
    {
        // The request is held as a pending flag on the object, for the wrapper to pick up later.
        objectOf(id)->m_pending_fir = true;
        objectOf(id)->ensurePending();
    }
    else
    {
        // With no matching object the request is kept at session level.
        m_pending_unmatched_fir = true;
        ensurePending();
    }
    unlockUp();
}

void RtcpSessionWrapped::pliRequested(uint64_t id)
{
    lockUp();
    if (id != 0)
    {
        objectOf(id)->m_pending_pli = true;
        objectOf(id)->ensurePending();
    }
    else
    {
        m_pending_unmatched_pli = true;
        ensurePending();
    }
    unlockUp();
}

void RtcpSessionWrapped::sliRequested(uint64_t id, const Rtcp::SliData* sli)
{
    if (id == 0)
        return;
    lockUp();
    objectOf(id)->m_sli = *sli;
    objectOf(id)->m_pending_sli = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::tmmbrReceived(uint64_t id, const Rtcp::FciData* entries, uint32_t count)
{
    if (id == 0 || count == 0)
        return;
    lockUp();
    // Only the first entry is kept; an empty list is ignored before locking.
    objectOf(id)->m_tmmbr = entries[0];
    objectOf(id)->m_pending_tmmbr = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::senderReportReceived(uint64_t id, const Rtcp::SenderReport* report)
{
    if (id == 0)
        return;
    lockUp();
    RtcpSessionWrappedObject* object = objectOf(id);
    // A report not yet consumed is aggregated with the new one rather than replaced.
    if (object->m_pending_sr)
        object->m_sr.aggregate(*report);
    else
        object->m_sr = *report;
    object->m_pending_sr = true;
    object->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::receiverReportReceived(uint64_t id, const Rtcp::ReceiverReport* report)
{
    if (id == 0)
        return;
    lockUp();
    // Unlike sender reports, a newer receiver report simply replaces an unconsumed one.
    objectOf(id)->m_rr = *report;
    objectOf(id)->m_pending_rr = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::bandwidthEstimation(uint64_t id, uint32_t bitsPerSecond)
{
    if (id == 0)
        return;
    lockUp();
    objectOf(id)->m_bandwidth = bitsPerSecond;
    objectOf(id)->m_pending_bandwidth = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::lyncVsrReceived(uint64_t id, const Rtcp::LyncVsrData* vsr)
{
    if (id == 0)
        return;
    lockUp();
    objectOf(id)->m_vsr = *vsr;
    objectOf(id)->m_pending_vsr = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::lyncDshReceived(uint64_t id, const Rtcp::LyncDshData* dsh)
{
    if (id == 0)
        return;
    lockUp();
    objectOf(id)->m_dsh = *dsh;
    objectOf(id)->m_pending_dsh = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

void RtcpSessionWrapped::newBandwidthEstimate(uint64_t id, uint64_t interval, uint64_t bytes)
{
    if (id == 0)
        return;
    lockUp();
    objectOf(id)->m_estimate_interval = interval;
    objectOf(id)->m_estimate_bytes = bytes;
    objectOf(id)->m_pending_estimate = true;
    objectOf(id)->ensurePending();
    unlockUp();
}

bool RtcpSessionWrapped::unknownEncoder(RtcpSessionWrapperFeedback* summary, bool* pending, uint8_t fmt,
                                        uint32_t ssrc)
{
    lockUp();
    // A zero count marks a fresh summary: the first report fixes format and SSRC. After fmt 1 with
    // SSRC A, fmt 1 with SSRC B gives count 2 with ssrcConsistent false.
    if (summary->count == 0)
    {
        summary->reset();
        summary->format = fmt;
        summary->ssrc = ssrc;
    }
    else
    {
        if (summary->format != fmt)
            summary->formatConsistent = false;
        if (summary->ssrc != ssrc)
            summary->ssrcConsistent = false;
    }
    summary->count++;
    // The pending flag limits notification to once until it is cleared; nothing is queued while
    // reporting is off, though counting continues.
    if (m_unmatched_reporting && !*pending)
    {
        *pending = true;
        ensurePending();
    }
    unlockUp();
    // Always true.
    return true;
}

bool RtcpSessionWrapped::rtpFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc)
{
    return unknownEncoder(&m_rtpfb_summary, &m_pending_unmatched_rtpfb, fmt, ssrc);
}

bool RtcpSessionWrapped::psFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc)
{
    return unknownEncoder(&m_psfb_summary, &m_pending_unmatched_psfb, fmt, ssrc);
}

void RtcpSessionWrapped::reportProfileSpecificExtension(const uint8_t* data, size_t length)
{
    lockUp();
    if (m_lync_rtcp_mode)
    {
        // readFromBuffer adds to the stored data, so extensions from several reports combine until
        // consumed; outside Lync mode they are dropped.
        m_lync_data.readFromBuffer(data, length);
        m_pending_lync_data = true;
        ensurePending();
    }
    unlockUp();
}

void RtcpSessionWrapped::senderReportProfileSpecificExtension(uint32_t, const uint8_t* data, size_t length)
{
    reportProfileSpecificExtension(data, length);
}

void RtcpSessionWrapped::receiverReportProfileSpecificExtension(uint32_t, const uint8_t* data, size_t length)
{
    reportProfileSpecificExtension(data, length);
}
