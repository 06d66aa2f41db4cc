// Bytes a peer sends on an accepted connection, in chunks the input chooses:
// the connection's receive path (counting, framing, body parsers, stamping
// and hand-off) must take anything, and the connection must still close and
// go cleanly afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace
{

// Sends every dynamic and static block straight to malloc and releases dynamic blocks with free,
// so the stack's memory is ordinary heap memory that sanitizers can track; static blocks have no
// release path here.
class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// Refuses every incoming call by returning false from incomingCall and ignores every other event,
// so no bytes received here can start a call in the application.
class Provider : public Sip::CallControlProvider
{
public:
    bool incomingCall(uint64_t, uint64_t*, const Sip::IncomingCallInformation*) override { return false; }
    void callAccepted(uint64_t, SessionDescription*) override {}
    void sessionDescriptionAccepted(uint64_t, unsigned int, SessionDescription*) override {}
    void callInformationChanged(uint64_t) override {}
    void callRinging(uint64_t) override {}
    void callEnded(uint64_t, Sip::CALL_DISCONNECT_REASON) override {}
};

// Sends report success without going anywhere; requested records whether the connection asked its
// transport to be destroyed, which the entry point checks after closing.
class Transport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char*, unsigned long) override { return true; }
    void requestDestroy() override { requested = true; }
    bool requested = false;
};

// Reports itself as TCP, and createConnection returns null, so no outgoing connection can be
// opened through this provider.
class Tcp : public Sip::NetworkConnectionProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TCP; }
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation*,
                                                      const Sip::NetworkConnectionCreateParameters*) override
    {
        return nullptr;
    }
    void newIncomingConnection(Sip::SipStack*) override {}
};

// On the first call this sets up the environment, mutex debugging and timer, then builds one
// stack; every later input gets the same stack, so its state carries over from one input to the
// next.
Sip::SipStack* stack()
{
    static HeapAllocator allocator;
    static Provider provider;
    static Sip::SipStack* instance = [] {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(&allocator, true);
        zq_environment_initialise_mutex_debug(false, false);
        zq_timer_init();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.callCount = 2;
        parameters.semaphoreCount = 2;
        return Sip::SipStack::Create(&provider, &parameters);
    }();
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Tcp tcp;
    Transport transport;
    Sip::NetworkConnectionIncomingParameters parameters{};
    parameters.remoteAddress.type = IpAddress::IP_ADDRESS_V4;
    parameters.remoteAddress.address[0] = 127;
    parameters.remoteAddress.address[3] = 1;
    parameters.remotePort = 40000;
    parameters.localAddress = parameters.remoteAddress;
    parameters.localPort = 5060;
    Sip::NetworkConnection* connection = stack()->newIncomingConnection(&tcp, &transport, &parameters);
    if (connection == nullptr)
        return 0;
    // The first byte is the chunk size and the rest is the data: input 03 41 42 43 44 45 gives
    // chunk 3 and length 5, so dataReceived gets "ABC" and then "DE".
    size_t chunk = size > 0 ? data[0] : 0;
    const char* bytes = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
    size_t length = size > 0 ? size - 1 : 0;
    // A first byte of 0 delivers all remaining bytes in one call; with no remaining bytes the
    // chunk becomes 1 only so the loop step is never zero, and the loop body never runs.
    if (chunk == 0)
        chunk = length ? length : 1;
    // The last piece is cut down to what is left, so no call reads past the end of the input.
    for (size_t at = 0; at < length; at += chunk)
        connection->dataReceived(bytes + at, length - at < chunk ? length - at : chunk);
    // The close comes before the check and before destroy; a closed connection is expected to have
    // called requestDestroy on its transport by now, and the abort below enforces that.
    connection->connectionClosed();
    if (!transport.requested)
        abort(); // an unused closed connection must be released
    // Releasing the connection here means each input starts with a new connection on the shared
    // stack.
    connection->destroy();
    return 0;
}
