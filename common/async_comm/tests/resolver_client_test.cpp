// The order of resolver news that the resolver's threads can produce, replayed
// by hand: only the service thread decides, and the first address settles it.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "common/async_comm/connection_impl.h"
#include "common/async_comm/resolver_client.h"
#include "common/async_comm/tests/comm_test_support.h"

using namespace comm_test;

namespace {

struct ResolverNews : ::testing::Test
{
    ServiceThread loop;
    std::shared_ptr<Acceptor<StreamDelegate>> acceptor = std::make_shared<Acceptor<StreamDelegate>>();
    std::unique_ptr<async_comm::server::Server> server;
    uint16_t port = 0;
    std::shared_ptr<StreamDelegate> delegate = std::make_shared<StreamDelegate>();
    boost::shared_ptr<async_comm::ConnectionImpl> connection = boost::make_shared<async_comm::ConnectionImpl>(false);
    // Never dereferenced: no resolver runs in this suite, so nothing is cancelled.
    Dns::DnsLookup* const handle = reinterpret_cast<Dns::DnsLookup*>(0x10);

    void SetUp() override
    {
        environment();
        ASSERT_EQ(Dns::getResolver(), nullptr);
        // The accepted side reads, so that it sees the client's close and ends too.
        acceptor->setup = [](StreamDelegate& d) {
            d.onEstablished = [](ConnectionPtr c) { c->readMessage(std::make_unique<ByteVector>(), 1); };
        };
        IpAddress ip = loopback();
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            port = free_port();
            on_loop(loop.service, [&]() {
                server = async_comm::server::startServer(loop.service, acceptor, nullptr, port, AF_INET, nullptr,
                                                         nullptr, &ip);
                return true;
            });
        }
        ASSERT_TRUE(server);
        connection->setDelegate(delegate);
        delegate->onEstablished = [](ConnectionPtr c) { c->close(); };
    }
    void TearDown() override
    {
        on_loop(loop.service, [&]() {
            async_comm::shutdown();
            server.reset();
            acceptor->connections.clear();
            return true;
        });
    }
    // Enters a client for the connection, as a started lookup would.
    async_comm::ResolverClient* track()
    {
        async_comm::ResolverClient* client = nullptr;
        on_loop(loop.service, [&]() {
            auto owned = std::make_unique<async_comm::ResolverClient>(connection, loop.service, port, nullptr);
            owned->m_lookup = handle;
            client = owned.get();
            async_comm::m_resolveClients[handle] = std::move(owned);
            return true;
        });
        return client;
    }
};

TEST_F(ResolverNews, ATimeOutAfterTheFirstAddressChangesNothing)
{
    async_comm::ResolverClient* client = track();
    IpAddress first = loopback();
    IpAddress second;
    ipAddressFromString(&second, "127.0.0.2", 9);
    // All of it before the service thread sees any: as the resolver's threads may.
    on_loop(loop.service, [&]() {
        client->result(&first);
        client->result(&second);
        client->timeout();
        client->lookupComplete();
        return true;
    });
    ASSERT_TRUE(delegate->events.wait_event("closed", 20000ms));
    EXPECT_EQ(delegate->events.events(), (std::vector<std::string>{"established", "closed"}));
    EXPECT_TRUE(on_loop(loop.service, [&]() { return async_comm::m_resolveClients.empty(); }));
    // One connection reached the server, from the first address.
    std::shared_ptr<StreamDelegate> accepted;
    ASSERT_TRUE(on_loop_until(loop.service, [&]() {
        if (acceptor->delegates.size() != 1)
            return false;
        accepted = acceptor->delegates[0];
        return true;
    }));
    EXPECT_TRUE(accepted->events.wait_event("closed", 20000ms));
}

TEST_F(ResolverNews, AnEndWithoutAddressesFailsOnceAndShutdownSilencesWhatIsLeft)
{
    async_comm::ResolverClient* client = track();
    on_loop(loop.service, [&]() {
        client->lookupComplete();
        client->timeout();
        return true;
    });
    ASSERT_TRUE(delegate->events.wait_event("resolutionFailed", 20000ms));
    EXPECT_TRUE(on_loop(loop.service, [&]() { return async_comm::m_resolveClients.empty(); }));
    EXPECT_EQ(delegate->events.events(), std::vector<std::string>{"resolutionFailed"});

    client = track();
    IpAddress first = loopback();
    on_loop(loop.service, [&]() {
        client->result(&first);
        async_comm::shutdown();
        return true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(on_loop(loop.service, [&]() { return acceptor->connections.empty(); }));
    EXPECT_EQ(delegate->events.events(), std::vector<std::string>{"resolutionFailed"});
}

} // namespace
