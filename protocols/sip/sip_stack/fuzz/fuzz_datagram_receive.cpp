// Any datagram from a peer: parsing, the SDP and media-control bodies and
// the hand-off must hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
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

// Refuses every incoming call and ignores every other event, so a datagram can never start a call
// in the application.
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

// Sends report success without sending anything, and getLocalAddress always fails, so any path
// that asks for the local address takes its failure branch.
class Udp : public Sip::NetworkDatagramProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_UDP; }
    bool sendMessage(const IpAddress*, const IpAddress*, unsigned short, const char*, unsigned long) override
    {
        return true;
    }
    bool getLocalAddress(IpAddress*, unsigned short*, const IpAddress*, unsigned short) override { return false; }
};

// Sets up the environment and timer and creates the stack on the first call only; later inputs
// reuse the same stack and whatever state it kept.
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
    // Kept static so that the same provider object is passed with every input.
    static Udp udp;
    IpAddress address{};
    address.type = IpAddress::IP_ADDRESS_V4;
    address.address[0] = 127;
    address.address[3] = 1;
    stack()->dataReceived(&udp, &address, 5062, &address, 5060, reinterpret_cast<const char*>(data), size);
    return 0;
}
