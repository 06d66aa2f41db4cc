// A registrar's gssapi-data for the second and third handshake legs: the
// base64 text itself, or arbitrary TLS records encoded for it, must be taken
// or refused without faults or leaks, and never key the association from an
// unfinished handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/ssl.h>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/session_description/session_description.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tls_dsk_security_association.h"

namespace
{

class QuietLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// The stack needs an application; no call ever reaches it here.
class Provider : public Sip::CallControlProvider
{
public:
    bool incomingCall(uint64_t, uint64_t*, const Sip::IncomingCallInformation* information) override
    {
        SessionDescription::free(information->offer);
        return false;
    }
    void callAccepted(uint64_t, SessionDescription* d) override { SessionDescription::free(d); }
    bool newSessionDescription(uint64_t, SessionDescription* d, const Sip::NewSessionDescriptionParameters*) override
    {
        SessionDescription::free(d);
        return false;
    }
    void sessionDescriptionAccepted(uint64_t, unsigned int, SessionDescription* d) override
    {
        SessionDescription::free(d);
    }
    void callInformationChanged(uint64_t) override {}
    void callRinging(uint64_t) override {}
    void callEnded(uint64_t, Sip::CALL_DISCONNECT_REASON) override {}
};

// The leg's gssapi-data: the bytes as text, or the bytes base64-encoded so
// that they reach the TLS record layer.
void putLeg(Sip::AuthenticationInformation* information, const uint8_t* bytes, size_t count, bool encode)
{
    size_t capacity = sizeof(information->gssapiData) - 1;
    size_t length = 0;
    if (encode) {
        length = writeBase64ByteArray(information->gssapiData, capacity, bytes, count, false);
    } else {
        length = count < capacity ? count : capacity;
        memcpy(information->gssapiData, bytes, length);
    }
    information->gssapiData[length] = '\0';
    information->gssapiDataLength = length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietLogger logger;
    static HeapAllocator allocator;
    static Provider provider;
    static Sip::SipStack* stack = nullptr;
    static Sip::CallData* call = nullptr;
    if (stack == nullptr) {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(&allocator, true);
        zq_environment_initialise_mutex_debug(false, false);
        zq_timer_init();
        Ssl::initialise(true, nullptr, false);
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = 1;
        parameters.semaphoreCount = 4;
        stack = Sip::SipStack::Create(&provider, &parameters);
        if (stack == nullptr)
            abort();
        call = stack->createCall(Sip::METHOD_INVITE);
        if (call == nullptr)
            abort();
    }
    if (size < 2)
        return 0;
    // First byte: bit 0 encodes the second leg, bit 1 the third; second
    // byte: where the second leg ends, as a share of the rest.
    bool encodeHello = (data[0] & 1) != 0;
    bool encodeResponse = (data[0] & 2) != 0;
    const uint8_t* rest = data + 2;
    size_t length = size - 2;
    size_t split = length * data[1] / 255;

    Sip::TlsDskSecurityAssociation* association = Sip::TlsDskSecurityAssociation::Create(stack, call);
    if (association == nullptr)
        return 0;
    Sip::AuthenticationInformation information{};
    strcpy(information.realm, "SIP Communications Service");
    strcpy(information.targetName, "registrar.test");
    if (association->processAuthenticationInformation(&information)) {
        putLeg(&information, rest, split, encodeHello);
        if (association->processAuthenticationInformation(&information)) {
            putLeg(&information, rest + split, length - split, encodeResponse);
            bool keyed = association->processAuthenticationInformation(&information);
            // No server can finish a handshake whose certificate nobody trusts.
            if (keyed || association->getState() == Sip::TlsDskSecurityAssociation::STATE_KEYED)
                abort();
        }
    }
    association->destroy();
    return 0;
}
