// The wrapper: its three mutexes, session creation and the delivery of
// pending changes on the owner's thread.
#include "common/rtcp_session_wrapper/rtcp_session_wrapper_impl.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <new>

// Returns null when the allocator is null, when the allocation fails, or when any of the three
// mutexes cannot be created.
RtcpSessionWrapperInterface* rtcp_session_wrapper_create(MemoryAllocator* allocator, LoggingInterface* logger,
                                                         RtcpSessionWrapperInterfaceOwner* owner)
{
    return RtcpSessionWrapper::Create(allocator, logger, owner);
}

// The constructor leaves all three mutexes null; Create fills them in afterwards.
RtcpSessionWrapper::RtcpSessionWrapper(MemoryAllocator* allocator, LoggingInterface* logger,
                                       RtcpSessionWrapperInterfaceOwner* owner)
    : m_allocator(allocator), m_logger(logger), m_owner(owner)
{
}

// The null checks let this run after a Create that failed part-way, destroying only the mutexes
// that were made.
RtcpSessionWrapper::~RtcpSessionWrapper()
{
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
    if (m_rtcp_call_up_mutex != nullptr)
        zq_mutex_destroy(m_rtcp_call_up_mutex, __FILE__, __LINE__);
    if (m_rtcp_call_in_mutex != nullptr)
        zq_mutex_destroy(m_rtcp_call_in_mutex, __FILE__, __LINE__);
}

RtcpSessionWrapper* RtcpSessionWrapper::Create(MemoryAllocator* allocator, LoggingInterface* logger,
                                               RtcpSessionWrapperInterfaceOwner* owner)
{
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(RtcpSessionWrapper), "RtcpSessionWrapper");
    if (memory == nullptr)
        return nullptr;
    RtcpSessionWrapper* wrapper = new (memory) RtcpSessionWrapper(allocator, logger, owner);
    wrapper->m_mutex = zq_mutex_create("wrapper->m_mutex", __FILE__, __LINE__);
    wrapper->m_rtcp_call_up_mutex = zq_mutex_create("wrapper->m_rtcp_call_up_mutex", __FILE__, __LINE__);
    wrapper->m_rtcp_call_in_mutex = zq_mutex_create("wrapper->m_rtcp_call_in_mutex", __FILE__, __LINE__);
    // If any mutex fails, Destroy frees the ones that were created and the memory.
    if (wrapper->m_mutex == nullptr || wrapper->m_rtcp_call_up_mutex == nullptr ||
        wrapper->m_rtcp_call_in_mutex == nullptr)
    {
        wrapper->Destroy();
        return nullptr;
    }
    return wrapper;
}

// The allocator is read before the destructor runs, because the object's members are not used once
// it has been destroyed.
void RtcpSessionWrapper::Destroy()
{
    MemoryAllocator* allocator = m_allocator;
    this->~RtcpSessionWrapper();
    allocator->releaseDynamic(this);
}

// m_mutex is held because RtcpSessionWrapped::Create requires its caller to hold it.
RtcpSessionWrappedInterface* RtcpSessionWrapper::createSession(RtcpSessionWrappedInterfaceOwner* owner)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    RtcpSessionWrapped* session = RtcpSessionWrapped::Create(this, owner);
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return session;
}

// Locks in the documented order. The count can be out of date as soon as the locks are released,
// because event handlers keep queuing items.
unsigned RtcpSessionWrapper::getPendingOperationCount()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    zq_mutex_lock(m_rtcp_call_up_mutex, __FILE__, __LINE__);
    const unsigned count = m_pending_objects.getLength() + m_pending_sessions.getLength();
    zq_mutex_unlock(m_rtcp_call_up_mutex, __FILE__, __LINE__);
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return count;
}

// m_mutex is held for the whole pass, so Deregister, which needs m_mutex, cannot free an object
// while it is being delivered. Each dequeue re-takes the call-up mutex, and
// processSession/processObject release it before calling owners. Items queued during callbacks are
// therefore picked up in the same loop. Sessions queued while the object loop runs wait for the
// next call.
void RtcpSessionWrapper::processChanges()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    for (;;)
    {
        zq_mutex_lock(m_rtcp_call_up_mutex, __FILE__, __LINE__);
        RtcpSessionWrapped* session = m_pending_sessions.removeStart();
        if (session == nullptr)
        {
            zq_mutex_unlock(m_rtcp_call_up_mutex, __FILE__, __LINE__);
            break;
        }
        processSession(session);  // releases the call-up mutex
    }
    for (;;)
    {
        zq_mutex_lock(m_rtcp_call_up_mutex, __FILE__, __LINE__);
        RtcpSessionWrappedObject* object = m_pending_objects.removeStart();
        if (object == nullptr)
        {
            zq_mutex_unlock(m_rtcp_call_up_mutex, __FILE__, __LINE__);
            break;
        }
        processObject(object);  // releases the call-up mutex
    }
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

// Entered with the call-up mutex held. The flags and the lync data are copied and cleared under
// that lock, and the owner is called only after unlocking. Events that arrive meanwhile set the
// flags again for a later pass.
void RtcpSessionWrapper::processSession(RtcpSessionWrapped* session)
{
    const bool lync = session->m_pending_lync_data;
    const RtcpSessionWrapperLyncExtensionData lyncData = session->m_lync_data;
    const bool fir = session->m_pending_unmatched_fir;
    const bool pli = session->m_pending_unmatched_pli;
    const bool rtpfb = session->m_pending_unmatched_rtpfb;
    const bool psfb = session->m_pending_unmatched_psfb;
    // The stored lync data is reset only when it was pending, so the next batch starts from the
    // defaults.
    if (lync)
        session->m_lync_data = RtcpSessionWrapperLyncExtensionData();
    session->m_pending_lync_data = false;
    session->m_pending_unmatched_fir = false;
    session->m_pending_unmatched_pli = false;
    session->m_pending_unmatched_rtpfb = false;
    session->m_pending_unmatched_psfb = false;
    zq_mutex_unlock(m_rtcp_call_up_mutex, __FILE__, __LINE__);

    RtcpSessionWrappedInterfaceOwner* owner = session->m_owner;
    // With no owner the flags are already cleared, so these events are dropped.
    if (owner == nullptr)
        return;
    // Callbacks always run in this fixed order, whatever order the events arrived in.
    if (lync)
        owner->rtcpSessionWrapped_lyncDataReceived(&lyncData);
    if (fir)
        owner->rtcpSessionWrapped_unmatchedFirReceived();
    if (pli)
        owner->rtcpSessionWrapped_unmatchedPliReceived();
    if (rtpfb)
        owner->rtcpSessionWrapped_unmatchedRtpFeedbackReceived();
    if (psfb)
        owner->rtcpSessionWrapped_unmatchedPsFeedbackReceived();
}

// Entered with the call-up mutex held, like processSession. The object holds one stored value per
// event kind, so each kind gives at most one callback per pass. The owner pointer is read before
// the unlock. The callbacks get pointers to local copies that are valid only during the call.
void RtcpSessionWrapper::processObject(RtcpSessionWrappedObject* object)
{
    struct Snapshot
    {
        bool fir, pli, sli, tmmbr, sr, rr, vsr, dsh, bandwidth, estimate;
    } pending = {object->m_pending_fir, object->m_pending_pli,  object->m_pending_sli, object->m_pending_tmmbr,
                 object->m_pending_sr,  object->m_pending_rr,   object->m_pending_vsr, object->m_pending_dsh,
                 object->m_pending_bandwidth, object->m_pending_estimate};
    const Rtcp::SliData sli = object->m_sli;
    const Rtcp::FciData tmmbr = object->m_tmmbr;
    const Rtcp::SenderReport sr = object->m_sr;
    const Rtcp::ReceiverReport rr = object->m_rr;
    const uint32_t bandwidth = object->m_bandwidth;
    const uint64_t interval = object->m_estimate_interval;
    const uint64_t bytes = object->m_estimate_bytes;
    // The two largest records are copied only when pending.
    Rtcp::LyncVsrData vsr;
    Rtcp::LyncDshData dsh;
    if (pending.vsr)
        vsr = object->m_vsr;
    if (pending.dsh)
        dsh = object->m_dsh;
    object->m_pending_fir = object->m_pending_pli = object->m_pending_sli = object->m_pending_tmmbr = false;
    object->m_pending_sr = object->m_pending_rr = object->m_pending_vsr = object->m_pending_dsh = false;
    object->m_pending_bandwidth = object->m_pending_estimate = false;
    RtcpSessionWrappedObjectOwner* owner = object->m_owner;
    // After this point the object's fields may change again; only the snapshot is used.
    zq_mutex_unlock(m_rtcp_call_up_mutex, __FILE__, __LINE__);

    if (owner == nullptr)
        return;
    if (pending.fir)
        owner->rtcpObjectFirRequested();
    if (pending.pli)
        owner->rtcpObjectPliRequested();
    if (pending.sli)
        owner->rtcpObjectSliRequested(&sli);
    if (pending.tmmbr)
        owner->rtcpObjectTmmbrRequested(&tmmbr);
    if (pending.sr)
        owner->rtcpObjectSenderReportReceived(&sr);
    if (pending.rr)
        owner->rtcpObjectReceiverReportReceived(&rr);
    if (pending.vsr)
        owner->rtcpObjectLyncVsrReceived(&vsr);
    if (pending.dsh)
        owner->rtcpObjectLyncDshReceived(&dsh);
    if (pending.bandwidth)
        owner->rtcpObjectBandwidthEstimation(bandwidth);
    if (pending.estimate)
        owner->rtcpObjectNewRxBandwidthEstimate(interval, bytes);
}
