// Feeds arbitrary bytes to a connection's read loop exactly as the framework
// would: each read completes with the count asked for. Whatever arrives, the
// connection must neither crash nor read after it has closed, and everything
// it answers must be a whole message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/make_shared.hpp>

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/h2l/h2l_con_base/h2l_connection_base.h"

namespace
{
using namespace H2LProtocol;

class QuietLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

class Transport : public async_comm::Connection
{
public:
    void setDelegate(std::weak_ptr<async_comm::ConnectionDelegate>) override {}
    void readMessage(async_comm::ByteVectorPtr buffer, size_t count) override
    {
        if (readBuffer || closed)
        {
            abort(); // a second outstanding read, or one after the close
        }
        readBuffer = std::move(buffer);
        wanted = count;
    }
    void writeMessage(async_comm::ByteVectorPtr buffer) override { writeBuffer = std::move(buffer); }
    void close() override { closed = true; }

    async_comm::ByteVectorPtr readBuffer;
    async_comm::ByteVectorPtr writeBuffer;
    size_t wanted = 0;
    bool closed = false;
};

class Owner : public ConnectionEventHandler
{
public:
    void connectionFailed(ConnectionPtr) override {}
    void enqueueMessage(ConnectionPtr connection, std::unique_ptr<Messages::TLV> message) override
    {
        connection->pushOutgoingMessage(std::move(message));
        connection->writeNextMessage();
    }
    LoggingInterface* logger() override { return &log; }
    QuietLogger log;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
        return true;
    }();
    (void)ready;

    Owner owner;
    auto connection = std::make_shared<ConnectionBase>(owner, 1000);
    auto transport = boost::make_shared<Transport>();
    connection->setAsyncCon(transport);
    connection->connectionEstablished(transport);
    size_t offset = 0;
    while (transport->readBuffer && !transport->closed)
    {
        const size_t count = transport->wanted;
        if (count > size - offset)
        {
            break;
        }
        async_comm::ByteVectorPtr buffer = std::move(transport->readBuffer);
        buffer->insert(buffer->end(), data + offset, data + offset + count);
        offset += count;
        connection->messageRead(transport, std::move(buffer));
        if (transport->writeBuffer)
        {
            // Health-check answers: one whole HealthCheckResponse each.
            if (transport->writeBuffer->size() != 24 || (*transport->writeBuffer)[1] != 3)
            {
                abort();
            }
            connection->messageWritten(transport, std::move(transport->writeBuffer));
        }
    }
    connection->disconnect(false);
    return 0;
}
