#pragma once

// The call manager: owns the calls, admits or refuses each incoming SIP call,
// keeps the call limit and the usage lines, and serves calls, RTP sessions and
// consumers with the shared services (allocator, media data layer, RTCP
// sessions, media frameworks, trace switches, vimb status fields). Every
// delivery into a call runs under m_mutex, the application lock.

#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/child_process_manager.h"
#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "apps/quenda/cmgr/writer_starts.h"
#include "common/include/linked_list/linked_list.h"
#include "common/media_framework_manager/media_framework_manager.h"
#include "common/rtcp_session_wrapper/rtcp_session_wrapper.h"
#include "protocols/sip/sip_stack/call_control_provider.h"  // completes the handler header
#include "server/common/sip_handler/server_sip_handler.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

class MemoryAllocator;
class MediaFrameworkObjectLinkSource;
class ZqMutex;
class ZqNetworkDataLayer;

namespace async_network {
class AsyncSocketState;
}

namespace Quenda::Cmgr {

// What the program's entry sees of the call manager.
class Interface
{
public:
    // Null when any part cannot be made. The record must outlive the call manager.
    static Interface* Create(const Parameters* parameters);
    // The same, owned by a shared pointer whose deleter calls Abort.
    static std::shared_ptr<Interface> CreateShared(const Parameters* parameters);

    virtual uint32_t cmgr_numMediaFrameworkActive() = 0;
    // Per-connection state for a socket a SIP listener has just accepted; empty when none.
    // The state of a SIP connection just accepted from the peer (null when unknown).
    virtual boost::shared_ptr<async_network::AsyncSocketState> cmgr_newSipTcpConnection(bool tls, const IpAddress* peer,
                                                                                         uint16_t peerPort) = 0;
    virtual void cmgr_teardownAll() = 0;
    // Refuses every later call and tears down all calls.
    virtual void cmgr_shutdown() = 0;
    virtual const Parameters* cmgr_getParameters() = 0;
    virtual uint32_t cmgr_getNumCalls() = 0;
    // For callers holding m_mutex.
    virtual LinkedList<Call>* cmgr_getCalls() = 0;
    virtual LinkedList<MediaFramework>* cmgr_getMediaFrameworks() = 0;
    virtual void cmgr_setMaxCalls(int32_t maxCalls) = 0;
    virtual int32_t cmgr_getMaxCalls() = 0;
    virtual bool callTraceEnabled() = 0;
    virtual bool mediaTraceEnabled() = 0;
    // Destroys the call manager; its call and framework lists must be empty.
    virtual void Abort() = 0;

protected:
    virtual ~Interface() = default;
};

// The whole call manager as calls, RTP sessions, consumers and the framework
// binding see it.
class Cmgr : public Interface,
             public CallManagerServices,
             public ServerSipHandlerChangeHandler,
             public MediaFrameworkManagerChangeNotifier,
             public RtcpSessionWrapperInterfaceOwner,
             public ChildProcessManager
{
public:
    static Cmgr* Create(const Parameters* parameters);
    static std::shared_ptr<Cmgr> CreateShared(const Parameters* parameters);

    // Both lists and the parameters are the same for either base.
    const Parameters* cmgr_getParameters() override = 0;
    LinkedList<Call>* cmgr_getCalls() override = 0;
    LinkedList<MediaFramework>* cmgr_getMediaFrameworks() override = 0;
    bool callTraceEnabled() override = 0;
    bool mediaTraceEnabled() override = 0;

    // A new source of the object-link manager; null in streamer mode.
    virtual MediaFrameworkObjectLinkSource* createFrameworkSource() = 0;

    // The application lock and the lock for up-calls from media threads into calls.
    ZqMutex* m_mutex = nullptr;
    ZqMutex* m_call_up_mutex = nullptr;

    std::atomic<uint32_t> m_calls_created{0};
    std::atomic<uint32_t> m_calls_destroyed{0};
    // Recordings whose writer has not started: new calls wait for them.
    WriterStarts m_writer_starts;

protected:
    ~Cmgr() override = default;
};

}  // namespace Quenda::Cmgr
