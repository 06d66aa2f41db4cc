// A received request (any bytes our parser accepts) taken over by a server
// transaction and answered with each response layout: composing must stay
// within the buffer and never read past the request's texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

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

// Refuses every incoming call and ignores every other event; no call reaches the application in
// this run.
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

// Only reports TCP as its type; every transaction below is created with it as its network
// provider.
class Tcp : public Sip::NetworkProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TCP; }
};

// Creates the stack once and sets its user agent text before the first input uses it; later inputs
// share this stack.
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
        Sip::SipStack* created = Sip::SipStack::Create(&provider, &parameters);
        created->configureUserAgent("fuzz");
        return created;
    }();
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Tcp tcp;
    Sip::SipStack* sipStack = stack();
    Sip::MessageData message;
    // The parser gets this 4096-byte area along with message, and both stay alive until the
    // function returns, across all the transactions that use message.
    char scratch[4096];
    Sip::SipParser parser(nullptr, scratch, sizeof(scratch), &message);
    size_t consumed = 0;
    bool complete = false;
    // Only input that parses as one complete request goes on; parse failures, partial input and
    // responses end the run.
    if (!parser.parse(reinterpret_cast<const char*>(data), size, &consumed, &complete) || !complete ||
        !Sip::messageIsRequest(message.method))
        return 0;
    // One call is shared by all eight transactions and is deleted after the last of them.
    Sip::CallData* call = sipStack->createCall("fuzz-call", Sip::METHOD_INVITE, false);
    if (call == nullptr)
        return 0;
    // Provisional, success, redirect and error codes, each written as a response to the same
    // request.
    static const uint32_t kCodes[] = {100, 180, 200, 401, 422, 423, 486, 301};
    // The same 8192-byte buffer is used for every code; a new TextBuffer over it starts each
    // response from an empty state.
    static char buffer[8192];
    for (uint32_t code : kCodes) {
        Sip::Transaction* transaction = Sip::Transaction::Create(sipStack, call, &tcp, nullptr);
        transaction->setRequest(&message);
        transaction->setResponseCode(code);
        TextBuffer<char> out(buffer, sizeof(buffer));
        transaction->writeTransactionToBuffer(&out);
        // A used count that reaches the buffer size counts as an overrun: 8192 used bytes aborts,
        // while 8191 passes.
        if (out.getUsed() >= sizeof(buffer))
            abort();
        // Each transaction is destroyed before the next one is created.
        transaction->destroy(__FILE__, __LINE__);
    }
    sipStack->deleteCall(call);
    return 0;
}
