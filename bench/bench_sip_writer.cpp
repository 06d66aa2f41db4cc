// Composing a 200 OK with SDP and an INVITE with SDP from their transactions,
// beside GNU oSIP's osip_message_to_str of the same messages. Each case
// reports the allocations per message (the goal is none for ours).

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

#include "bench/bench_allocation_counter.h"

#include <benchmark/benchmark.h>

#include <osipparser2/osip_parser.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace
{

// One audio and one video section with SRTP crypto lines; Setup::parseSdp parses it twice, so the
// INVITE and the 200 OK each carry their own SessionDescription.
const char* const kSdp = "v=0\r\n"
                         "o=- 4006161567 4006161567 IN IP4 192.0.2.2\r\n"
                         "s=-\r\n"
                         "c=IN IP4 192.0.2.2\r\n"
                         "t=0 0\r\n"
                         "m=audio 36030 RTP/SAVP 0 8 101\r\n"
                         "a=rtpmap:0 PCMU/8000\r\n"
                         "a=rtpmap:8 PCMA/8000\r\n"
                         "a=rtpmap:101 telephone-event/8000\r\n"
                         "a=fmtp:101 0-15\r\n"
                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n"
                         "m=video 36032 RTP/SAVP 97\r\n"
                         "a=rtpmap:97 H264/90000\r\n"
                         "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n"
                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";

// Static and dynamic blocks both come from malloc, and only dynamic ones are handed back; the
// environment and the SIP stack are both set up on this allocator.
class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return std::malloc(size); }
    void releaseDynamic(void* block) override { std::free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return std::malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// Call-control callbacks that do nothing: incomingCall answers false and the others ignore their
// arguments, because these cases only compose messages and never run a call.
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

// Reports the TLS type to the transactions it is handed to; no other NetworkProvider method is
// overridden.
class Tls : public Sip::NetworkProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TLS; }
};

struct Setup
{
    Setup()
    {
        // The environment, multithreading, mutex and timer set-up all run before SipStack::Create,
        // which is given the same allocator; the stack is asked for four calls and four
        // semaphores, more than the one call made below.
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(&allocator, true);
        zq_environment_initialise_mutex_debug(false, false);
        zq_timer_init();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.callCount = 4;
        parameters.semaphoreCount = 4;
        stack = Sip::SipStack::Create(&provider, &parameters);
        stack->configureUserAgent("quenda/1.0");
        stack->setListenPorts(5060, 5061);
        // Both transactions share this one call, so the INVITE and the 200 OK are composed from
        // the same identifiers, tags, contact and session timer.
        call = stack->createCall("bench-call@rec.example", Sip::METHOD_INVITE, true);
        call->setLocalUriLine("sip:quenda@rec.example");
        call->setRemoteUriLine("sip:focus@conf.example");
        call->setRemoteTag("peer-tag-1", "");
        call->setContactUri("sip:quenda@192.0.2.5:5061");
        call->setGlobalSessionId("0123456789abcdef0123456789abcdef");
        call->setSessionTimer(1800, 90, true, false, true);
        IpAddress local{};
        ipAddressFromString(&local, "192.0.2.5", 9);

        // generateRequest and setState run once here, outside any timed loop, which then calls
        // only writeTransactionToBuffer.
        invite = Sip::Transaction::Create(stack, call, &tls, nullptr);
        invite->setMethod(Sip::METHOD_INVITE);
        invite->setLocalViaAddress(&local);
        invite->generateRequest();
        invite->setState(Sip::TRANSACTION_STATE_CALLING, "bench", __LINE__);
        invite->setSessionDescription(parseSdp());

        // A received INVITE built by hand: clear() empties it before the fields are filled, and
        // the From and Via texts get explicit lengths from strlen after each copy.
        Sip::MessageData request;
        request.clear();
        request.method = Sip::METHOD_INVITE;
        request.cseqNumber = 77;
        strcpy(request.callId, "bench-call@rec.example");
        strcpy(request.toUri, "sip:quenda@rec.example");
        strcpy(request.fromUntouched, "<sip:focus@conf.example>;tag=peer-tag-1");
        request.fromUntouchedLength = strlen(request.fromUntouched);
        const char* via = "SIP/2.0/TLS 192.0.2.9:5061;branch=z9hG4bKserverbranch";
        strcpy(request.via[0].text, via);
        request.via[0].length = strlen(via);
        request.viaCount = 1;
        // The answering transaction takes the hand-built request, then status 200 and its own
        // parsed SDP, so writing it yields a 200 OK to that INVITE.
        ok = Sip::Transaction::Create(stack, call, &tls, nullptr);
        ok->setRequest(&request);
        ok->setResponseCode(200);
        ok->setSessionDescription(parseSdp());
        // oSIP's parser is initialised once here, before composeOsip parses any message.
        parser_init();
    }

    static SessionDescription* parseSdp()
    {
        // Static, so the buffer outlives the parser; both calls from the constructor use this same
        // buffer.
        static char scratch[4096];
        SdpParser parser(scratch, sizeof(scratch), nullptr);
        parser.writeData(kSdp, strlen(kSdp));
        return parser.getSessionDescription();
    }

    // Our composed text for a transaction, copied out of the shared buffer so oSIP can parse it;
    // it is only called before composeOsip's timed loop.
    std::string compose(Sip::Transaction* t)
    {
        TextBuffer<char> out(buffer, sizeof(buffer));
        t->writeTransactionToBuffer(&out);
        return std::string(buffer, out.getUsed());
    }

    HeapAllocator allocator;
    Provider provider;
    Tls tls;
    Sip::SipStack* stack = nullptr;
    Sip::CallData* call = nullptr;
    Sip::Transaction* invite = nullptr;
    Sip::Transaction* ok = nullptr;
    // Output memory shared by compose and composeOurs; each TextBuffer wraps it anew, so getUsed
    // counts only that call's output.
    char buffer[16384];
};

Setup& setup()
{
    // Built on first use and never deleted, so the stack and both transactions stay alive across
    // all four benchmarks.
    static Setup* instance = new Setup;
    return *instance;
}

void composeOurs(benchmark::State& state, Sip::Transaction* t)
{
    Setup& s = setup();
    ZqBench::AllocationCounter allocations(state, "allocs/msg");
    size_t bytes = 0;
    // Each iteration writes into a fresh TextBuffer over the same memory; the bytes written add up
    // for SetBytesProcessed, and the result goes through DoNotOptimize so the call is kept.
    for (auto _ : state) {
        TextBuffer<char> out(s.buffer, sizeof(s.buffer));
        bool written = t->writeTransactionToBuffer(&out);
        benchmark::DoNotOptimize(written);
        bytes += out.getUsed();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void composeOsip(benchmark::State& state, Sip::Transaction* t)
{
    Setup& s = setup();
    // oSIP is given our own composed text for the same transaction and parses it once, outside the
    // timing; if the parse fails, the case is skipped and the message freed.
    std::string text = s.compose(t);
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    if (osip_message_parse(message, text.data(), text.size()) != 0) {
        state.SkipWithError("osip could not parse the message");
        osip_message_free(message);
        return;
    }
    ZqBench::AllocationCounter allocations(state, "allocs/msg");
    size_t bytes = 0;
    for (auto _ : state) {
        char* out = nullptr;
        size_t length = 0;
        // Marks the message as changed, so osip_message_to_str builds the text again on every
        // iteration instead of returning text it already holds.
        osip_message_force_update(message);
        osip_message_to_str(message, &out, &length);
        benchmark::DoNotOptimize(out);
        bytes += length;
        // Freed every iteration, so each pass both allocates and releases its output string.
        osip_free(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
    osip_message_free(message);
}

void BM_Ours_Ok200WithSdp(benchmark::State& state)
{
    composeOurs(state, setup().ok);
}
void BM_Osip_Ok200WithSdp(benchmark::State& state)
{
    composeOsip(state, setup().ok);
}
void BM_Ours_InviteWithSdp(benchmark::State& state)
{
    composeOurs(state, setup().invite);
}
void BM_Osip_InviteWithSdp(benchmark::State& state)
{
    composeOsip(state, setup().invite);
}

} // namespace

// Each message is measured with our composer and then with oSIP, the 200 OK first.
BENCHMARK(BM_Ours_Ok200WithSdp);
BENCHMARK(BM_Osip_Ok200WithSdp);
BENCHMARK(BM_Ours_InviteWithSdp);
BENCHMARK(BM_Osip_InviteWithSdp);
