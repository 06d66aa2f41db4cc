/*
 * Builds and tears down a SIP stack that answers calls. Create makes the recording call control
 * first and builds the stack around it. It then wires in a TCP transport, plus TLS and UDP
 * transports when asked, as the stack's network providers, and starts the control last. The
 * destructor runs in reverse: the control stops, live connections drain, the transports go, and
 * then the stack.
 */
#include "protocols/sip/testing/sip_answering_harness.h"

#include <chrono>
#include <thread>

#include "protocols/sip/sip_stack/sip_stack.h"

namespace SipTesting
{

std::unique_ptr<AnsweringHarness> AnsweringHarness::Create(const Options& options, MemoryAllocator* allocator,
                                                           LoggingInterface* logger)
{
    std::unique_ptr<AnsweringHarness> harness(new AnsweringHarness);
    harness->m_control = std::make_unique<RecordingCallControl>(options.policy);
    Sip::SipStackParameters parameters{};
    parameters.allocator = allocator;
    parameters.logger = logger;
    // One count, 500 by default, sizes both the calls and the semaphores.
    parameters.callCount = options.calls;
    parameters.semaphoreCount = options.calls;
    // The control is the stack's call control provider, so it must outlive the stack; as a member
    // declared first, it is destroyed after the destructor body has destroyed the stack.
    harness->m_stack = Sip::SipStack::Create(harness->m_control.get(), &parameters);
    // Each early return drops the partly built harness, and its destructor cleans up whatever was
    // made so far.
    if (harness->m_stack == nullptr)
        return nullptr;
    harness->m_stack->configureUserAgent("zq-answering-harness");
    harness->m_tcp = RealStreamTransport::Create(harness->m_stack, false, options.certificateFile,
                                                 options.privateKeyFile);
    if (!harness->m_tcp)
        return nullptr;
    if (options.tls) {
        harness->m_tls = RealStreamTransport::Create(harness->m_stack, true, options.certificateFile,
                                                     options.privateKeyFile);
        if (!harness->m_tls)
            return nullptr;
    }
    if (options.udp) {
        harness->m_udp = RealDatagramTransport::Create(harness->m_stack, allocator, options.address);
        if (!harness->m_udp)
            return nullptr;
    }
    // TCP is always present; UDP and TLS are passed as null when they were not requested.
    harness->m_stack->setNetworkProviders(harness->m_tcp->provider(), harness->m_udp ? harness->m_udp->provider() : nullptr,
                                          harness->m_tls ? harness->m_tls->provider() : nullptr);
    // tlsPort() gives 0 when there is no TLS transport.
    harness->m_stack->setListenPorts(harness->tcpPort(), harness->tlsPort());
    // Started only once the stack is fully wired, since its worker acts on the stack.
    harness->m_control->start(harness->m_stack);
    return harness;
}

AnsweringHarness::~AnsweringHarness()
{
    // Stopping the control first keeps its worker from calling into the stack during teardown.
    if (m_control)
        m_control->stop();
    // The stack lets go of every connection before the transports go.
    for (int i = 0; i < 1000 && m_stack != nullptr; ++i) {
        Sip::SipStack::NetworkCounters counters{};
        m_stack->getNetworkCounters(&counters);
        if (counters.active == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Transports first: their connections hand themselves back to the stack.
    m_udp.reset();
    m_tls.reset();
    m_tcp.reset();
    if (m_stack != nullptr)
        m_stack->Destroy();
}

// Needs a non-null stack, which every harness returned by Create has.
uint32_t AnsweringHarness::callsInUse()
{
    Sip::Stats stats{};
    m_stack->getStats(&stats);
    return stats.callsInUse;
}

} // namespace SipTesting
