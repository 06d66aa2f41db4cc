// Received bytes through a connection's read path with SIP tracing on: chunks of
// up to one receive buffer, recorded by the socket callback and handled by the
// deferred processing that traces them and hands them to the stack's side.
#include "server/common/sip_network_connection_provider/server_sip_network_connection_internal.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket_async/async_service.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

class QuietLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
    }
};

class StackSide : public Sip::NetworkConnectionImplementation
{
public:
    void connectionClosed() override {}
    void outgoingConnectionSuccess(const IpAddress*, unsigned short) override {}
    void outgoingConnectionFailed() override {}
    void dataReceived(const char* data, unsigned long length) override { received.append(data, length); }
    void dataTransmitted(unsigned long) override {}
    void destroy() override {}
    std::string received;
};

struct Setup
{
    HeapAllocator allocator;
    QuietLogger logger;
    StackSide stack;
    ServerSipNetworkConnectionProviderImplementation* provider = nullptr;
    boost::shared_ptr<async_network::AsyncSocketState> state;
    ServerSipConnection* connection = nullptr;

    Setup()
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(&allocator, true);
        zq_environment_initialise_mutex_debug(true, false);
        zq_timer_init();
        server_sip_traffic_trace_enabled = true;
        ServerSipNetworkConnectionProviderParameters parameters;
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.num_connections = 1;
        parameters.tx_buffer_num = 1;
        parameters.tx_buffer_size = 1200;
        provider = static_cast<ServerSipNetworkConnectionProviderImplementation*>(
            ServerSipNetworkConnectionProvider::Create(&parameters));
        auto* component = provider->addComponent(false, async_network::create_async_service(false));
        state = component->newIncomingConnectionState(nullptr);
        connection = static_cast<ServerSipConnectionAsync*>(state.get())->m_connection;
        connection->m_state = ServerSipConnectionState_Active; // as after an accept
        connection->m_stack_connection = &stack;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* setup = new Setup;
    ServerSipConnection* connection = setup->connection;
    setup->stack.received.clear();
    // Held for the whole input so the component's own thread stays out of the way.
    zq_mutex_lock(setup->provider->m_mutex, __FILE__, __LINE__);
    size_t offset = 0;
    while (offset < size) {
        const size_t chunk = std::min<size_t>(size - offset, 1 + data[offset] % ServerSipConnection::kReceiveBufferSize);
        const size_t length = std::min(chunk, size - offset);
        memcpy(connection->m_receive_buffer, data + offset, length);
        setup->state->read_cb(nullptr, 0, connection->m_receive_buffer, length);
        connection->performDeferredProcessing();
        offset += length;
    }
    zq_mutex_unlock(setup->provider->m_mutex, __FILE__, __LINE__);
    if (setup->stack.received != std::string(reinterpret_cast<const char*>(data), size))
        abort(); // every byte reaches the stack, in order
    return 0;
}
