// One registered encoder or decoder of a wrapped session. Its address is the
// id under which the RTCP session knows it, so every event names it directly.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper_impl.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <new>

// Element count of a real array; given a pointer instead of an array it would give a wrong count.
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// m_wrapper is copied from the session so that release() and Deregister() can reach the allocator
// and the mutexes directly.
RtcpSessionWrappedObject::RtcpSessionWrappedObject(RtcpSessionWrapped* session, RtcpSessionWrappedObjectOwner* owner)
    : m_session(session), m_owner(owner), m_wrapper(session->m_wrapper)
{
}

// Allocates the object from the wrapper's allocator and registers it with the RTCP session as
// either an encoder or a decoder. It returns null if the allocation fails or if the session gives
// back no state. On success exactly one of m_encoder and m_decoder is non-null.
RtcpSessionWrappedObject* RtcpSessionWrappedObject::Create(RtcpSessionWrapped* session,
                                                           RtcpSessionWrappedObjectOwner* owner, uint8_t index,
                                                           bool encoder)
{
    // This fails only when the mutex is definitely not locked. It catches a caller that forgot the
    // lock, but it does not prove that this thread holds it.
    ZQ_FATAL_ASSERT(zq_mutex_get_status(session->m_wrapper->m_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    void* memory =
        session->m_wrapper->m_allocator->allocateDynamic(sizeof(RtcpSessionWrappedObject), "RtcpSessionWrappedObject");
    if (memory == nullptr)
        return nullptr;
    RtcpSessionWrappedObject* object = new (memory) RtcpSessionWrappedObject(session, owner);
    // The session reports every event under this id. The object therefore has to stay alive until
    // Deregister has removed it from the session.
    const uint64_t id = reinterpret_cast<uint64_t>(object);
    // Registration changes the RTCP session, and every other call into a session is made under the
    // call-in mutex.
    object->lockIn();
    if (encoder)
        object->m_encoder = session->m_session.addEncoder(id, index);
    else
        object->m_decoder = session->m_session.addDecoder(id, index);
    object->unlockIn();
    // Both pointers are null only when the session refused the registration. The object was never
    // queued, so it is destroyed and freed here directly rather than through release().
    if (object->m_encoder == nullptr && object->m_decoder == nullptr)
    {
        object->~RtcpSessionWrappedObject();
        session->m_wrapper->m_allocator->releaseDynamic(memory);
        return nullptr;
    }
    return object;
}

// There is one call-in mutex per wrapper, so calls into all of its sessions are serialised, not
// just calls into this object's session.
void RtcpSessionWrappedObject::lockIn() { zq_mutex_lock(m_wrapper->m_rtcp_call_in_mutex, __FILE__, __LINE__); }
void RtcpSessionWrappedObject::unlockIn() { zq_mutex_unlock(m_wrapper->m_rtcp_call_in_mutex, __FILE__, __LINE__); }

// Takes the locks in the documented order: m_mutex, then call-in, then call-up inside release().
// The object is freed before this returns, so the caller must drop its pointer.
void RtcpSessionWrappedObject::Deregister()
{
    // Copied to a local because release() destroys this, and m_mutex must still be unlocked
    // afterwards.
    RtcpSessionWrapper* wrapper = m_wrapper;
    zq_mutex_lock(wrapper->m_mutex, __FILE__, __LINE__);
    // Once out of the session no event names the object.
    lockIn();
    if (m_encoder != nullptr)
        m_session->m_session.removeEncoder(m_encoder);
    if (m_decoder != nullptr)
        m_session->m_session.removeDecoder(m_decoder);
    m_encoder = nullptr;
    m_decoder = nullptr;
    unlockIn();
    // Runs while m_mutex is still held. processChanges holds m_mutex for its whole pass, so an
    // object it has dequeued cannot be freed in the middle of delivery.
    release();
    zq_mutex_unlock(wrapper->m_mutex, __FILE__, __LINE__);
}

// Unlinking takes the call-up mutex, because the pending list is changed under that mutex (see
// ensurePending).
void RtcpSessionWrappedObject::release()
{
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_wrapper->m_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    // Kept in a local because the destructor runs before the memory is handed back to the
    // allocator.
    RtcpSessionWrapper* wrapper = m_wrapper;
    zq_mutex_lock(wrapper->m_rtcp_call_up_mutex, __FILE__, __LINE__);
    m_link.remove();
    zq_mutex_unlock(wrapper->m_rtcp_call_up_mutex, __FILE__, __LINE__);
    this->~RtcpSessionWrappedObject();
    wrapper->m_allocator->releaseDynamic(this);
}

// A non-null list means the object is already queued. This keeps each object on the list at most
// once and wakes the owner only when the object goes from unqueued to queued. Several events
// before the next processChanges therefore cause one wake-up. The owner is called with the call-up
// mutex held.
void RtcpSessionWrappedObject::ensurePending()
{
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_wrapper->m_rtcp_call_up_mutex) != ZqMutexStatus_DefinitelyNotLocked);
    if (m_link.getList() != nullptr)
        return;
    m_link.addToEnd(&m_wrapper->m_pending_objects);
    m_wrapper->m_owner->rtcpSessionWrapperChangesPending();
}

// A null lync gives zero bytes, so empty extension data is set for the index.
size_t RtcpSessionWrappedObject::encodeLync(const RtcpSessionWrapperLyncExtensionData* lync, uint8_t* buffer,
                                            size_t size)
{
    if (lync == nullptr)
        return 0;
    return lync->writeToBuffer(buffer, size);
}

// Does nothing when the object is a decoder. The report is added and sent within one hold of the
// call-in mutex.
void RtcpSessionWrappedObject::processEncoderReport(const Rtcp::SenderReport* report)
{
    if (m_encoder == nullptr)
        return;
    lockIn();
    m_session->m_session.addSenderReport(m_encoder, report);
    m_session->m_session.sendReports(false);
    unlockIn();
}

// The extension data is encoded before the lock is taken, so the call-in mutex covers only the
// session calls. Setting the data, adding the report and sending all happen within that one hold,
// so no other call into the session can come between them.
void RtcpSessionWrappedObject::processEncoderReport(const Rtcp::SenderReport* report,
                                                    const RtcpSessionWrapperLyncExtensionData* lync, uint8_t index)
{
    if (m_encoder == nullptr)
        return;
    // 256 bytes matches the header's limit of one 256-byte extension.
    uint8_t lync_extension_data_buffer[256];
    const size_t lync_extension_data_size =
        encodeLync(lync, lync_extension_data_buffer, sizeof(lync_extension_data_buffer));
    // Stops the program if writeToBuffer ever reports more bytes than the buffer it was given.
    ZQ_FATAL_ASSERT(lync_extension_data_size <= ARRAY_SIZE(lync_extension_data_buffer));
    lockIn();
    m_session->m_session.setProfileSpecificExtensionData(index, lync_extension_data_buffer, lync_extension_data_size);
    m_session->m_session.addSenderReport(m_encoder, report);
    m_session->m_session.sendReports(false);
    unlockIn();
}

// Does nothing when the object is an encoder.
void RtcpSessionWrappedObject::processDecoderReport(const Rtcp::DecoderReport* report)
{
    if (m_decoder == nullptr)
        return;
    lockIn();
    m_session->m_session.addDecoderReport(m_decoder, report);
    m_session->m_session.sendReports(false);
    unlockIn();
}

void RtcpSessionWrappedObject::processDecoderReport(const Rtcp::DecoderReport* report,
                                                    const RtcpSessionWrapperLyncExtensionData* lync, uint8_t index)
{
    if (m_decoder == nullptr)
        return;
    uint8_t lync_extension_data_buffer[256];
    const size_t lync_extension_data_size =
        encodeLync(lync, lync_extension_data_buffer, sizeof(lync_extension_data_buffer));
    ZQ_FATAL_ASSERT(lync_extension_data_size <= ARRAY_SIZE(lync_extension_data_buffer));
    lockIn();
    m_session->m_session.addDecoderReport(m_decoder, report);
    m_session->m_session.setProfileSpecificExtensionData(index, lync_extension_data_buffer, lync_extension_data_size);
    m_session->m_session.sendReports(false);
    unlockIn();
}

// Does nothing for encoder objects.
void RtcpSessionWrappedObject::setDecoderRange(uint32_t low, uint32_t high)
{
    if (m_decoder == nullptr)
        return;
    lockIn();
    m_session->m_session.setDecoderRange(m_decoder, low, high);
    unlockIn();
}

// Wraps a single RTCP session call in lockIn/unlockIn. The do/while(0) makes the macro one
// statement. The methods below that use it make no encoder or decoder check, so they forward for
// either kind.
#define OBJECT_CALL_IN(expression) \
    do                             \
    {                              \
        lockIn();                  \
        m_session->m_session.expression; \
        unlockIn();                \
    } while (0)

void RtcpSessionWrappedObject::requestFir(uint32_t ssrc, uint8_t seq, uint8_t index)
{
    OBJECT_CALL_IN(requestFir(ssrc, seq, index));
}
void RtcpSessionWrappedObject::requestPli(uint32_t mediaSsrc, uint8_t index) { OBJECT_CALL_IN(requestPli(mediaSsrc, index)); }
void RtcpSessionWrappedObject::requestLyncPli(uint32_t mediaSsrc, uint8_t index, const Rtcp::LyncPliFci* fci)
{
    OBJECT_CALL_IN(requestLyncPli(mediaSsrc, index, fci));
}
void RtcpSessionWrappedObject::requestTmmbr(uint32_t ssrc, const Rtcp::FciData* entries, size_t count)
{
    OBJECT_CALL_IN(requestTmmbr(ssrc, entries, count));
}
void RtcpSessionWrappedObject::sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length)
{
    OBJECT_CALL_IN(sendAppFeedback(mediaSsrc, index, data, length));
}
void RtcpSessionWrappedObject::sendRtpFeedback(uint32_t mediaSsrc, uint8_t index, uint8_t fmt, const uint8_t* data,
                                               size_t length)
{
    OBJECT_CALL_IN(sendRtpFeedback(mediaSsrc, index, fmt, data, length));
}
void RtcpSessionWrappedObject::sendLyncVSR(uint8_t index, const Rtcp::LyncVsrData* vsr)
{
    OBJECT_CALL_IN(sendLyncVSR(index, vsr));
}
void RtcpSessionWrappedObject::sendLyncVSRbySsrc(uint32_t ssrc, const Rtcp::LyncVsrData* vsr)
{
    OBJECT_CALL_IN(sendLyncVSRbySsrc(ssrc, vsr));
}
void RtcpSessionWrappedObject::sendBandwidthEstimate(uint32_t bitsPerSecond, uint8_t index,
                                                     const std::set<uint32_t>& decoderIndices)
{
    OBJECT_CALL_IN(sendBandwidthEstimate(bitsPerSecond, index, decoderIndices));
}
// Sends a single NACK entry. Both values are cut to their low 16 bits: packetId 0x12345 becomes
// 0x2345, and bitmask 0x1FFFF becomes 0xFFFF.
void RtcpSessionWrappedObject::sendGenericNack(uint32_t mediaSsrc, uint8_t index, uint32_t packetId, uint32_t bitmask)
{
    Rtcp::RtcpSession::GenericNack nack;
    nack.packetId = uint16_t(packetId);
    nack.bitmask = uint16_t(bitmask);
    OBJECT_CALL_IN(sendGenericNack(mediaSsrc, index, &nack, 1));
}
