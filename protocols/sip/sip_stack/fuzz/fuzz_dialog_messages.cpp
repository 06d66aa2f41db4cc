// A peer's messages on one connection to a stack whose application accepts
// every call: new INVITEs, requests and responses inside the dialog, CANCEL
// and BYE in any order and form must be answered or dropped without harm,
// and the stack must still end every call and go cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/session_description.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace
{

// Sends every dynamic and static block straight to malloc and releases dynamic blocks with free;
// static blocks have no release path here.
class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// Takes every call and every description it is given.
class Provider : public Sip::CallControlProvider
{
public:
    // Uses the stack's handle as the application's own value, frees the offered description at
    // once, and records the handle so the entry point can act on it later; returning true accepts
    // the call.
    bool incomingCall(uint64_t handle, uint64_t* user, const Sip::IncomingCallInformation* information) override
    {
        *user = handle;
        SessionDescription::free(information->offer);
        std::lock_guard<std::mutex> guard(mutex);
        handles.push_back(handle);
        return true;
    }
    // Each description handed to the application is freed inside its callback, so the application
    // holds none of them afterwards.
    void callAccepted(uint64_t, SessionDescription* d) override { SessionDescription::free(d); }
    bool newSessionDescription(uint64_t, SessionDescription* d, const Sip::NewSessionDescriptionParameters*) override
    {
        SessionDescription::free(d);
        return true;
    }
    void sessionDescriptionAccepted(uint64_t, unsigned int, SessionDescription* d) override
    {
        SessionDescription::free(d);
    }
    void callInformationChanged(uint64_t) override {}
    void callRinging(uint64_t) override {}
    void callEnded(uint64_t, Sip::CALL_DISCONNECT_REASON) override {}
    // Guards handles between the callbacks that append to it and the copies taken in the entry
    // point.
    std::mutex mutex;
    std::vector<uint64_t> handles;
};

// Sends report success, and destroy requests are ignored because the entry point destroys the
// connection itself.
class Transport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char*, unsigned long) override { return true; }
    void requestDestroy() override {}
};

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

// Sets up the environment and timer only once, with an allocator made by new that is never freed,
// so it stays valid for the new stack that each input builds.
HeapAllocator* runtime()
{
    static HeapAllocator* allocator = [] {
        auto* made = new HeapAllocator;
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(made, true);
        zq_environment_initialise_mutex_debug(false, false);
        zq_timer_init();
        return made;
    }();
    return allocator;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HeapAllocator* allocator = runtime();
    // The provider, network provider and transport live on this frame, so the stack is destroyed
    // at the end before they go out of scope.
    Provider provider;
    Tcp tcp;
    Transport transport;
    Sip::SipStackParameters stackParameters{};
    stackParameters.allocator = allocator;
    stackParameters.callCount = 4;
    stackParameters.semaphoreCount = 4;
    Sip::SipStack* stack = Sip::SipStack::Create(&provider, &stackParameters);
    if (stack == nullptr)
        return 0;
    // TCP is the only network provider given; the other two slots are null.
    stack->setNetworkProviders(&tcp, nullptr, nullptr);
    Sip::NetworkConnectionIncomingParameters parameters{};
    parameters.remoteAddress.type = IpAddress::IP_ADDRESS_V4;
    parameters.remoteAddress.address[0] = 127;
    parameters.remoteAddress.address[3] = 1;
    parameters.remotePort = 40000;
    parameters.localAddress = parameters.remoteAddress;
    parameters.localPort = 5060;
    Sip::NetworkConnection* connection = stack->newIncomingConnection(&tcp, &transport, &parameters);
    if (connection != nullptr) {
        // The application answers what it was offered between the peer's messages.
        size_t half = size / 2;
        connection->dataReceived(reinterpret_cast<const char*>(data), half);
        std::vector<uint64_t> handles;
        {
            std::lock_guard<std::mutex> guard(provider.mutex);
            // The list is copied under the lock and the stack is called on the copy, so the mutex
            // is not held while the stack runs and callbacks that add handles do not disturb the
            // loop.
            handles = provider.handles;
        }
        for (uint64_t handle : handles) {
            // Every call accepted from the first batch is given ringing and capabilities before
            // the second batch arrives, so the peer's later messages meet calls the application
            // has already acted on.
            stack->transmitRinging(handle);
            stack->setCapabilities(handle, nullptr, 1);
        }
        connection->dataReceived(reinterpret_cast<const char*>(data) + half, size - half);
        {
            std::lock_guard<std::mutex> guard(provider.mutex);
            // The list is read again because the second batch may have started more calls.
            handles = provider.handles;
        }
        for (uint64_t handle : handles)
            stack->endCall(handle, Sip::CALL_END_REASON_NONE);
        connection->connectionClosed();
        connection->destroy();
    }
    stack->Destroy();
    return 0;
}
