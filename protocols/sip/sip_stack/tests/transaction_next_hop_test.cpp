// The next hop of a client transaction: literal addresses at once, the target
// chosen by precedence (proxy, Record-Route, remote target), and against
// dnsmasq the look-up sequence per transport, one look-up per query.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/dns_resolver/tests/dns_test_support.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

using Sip::NetworkProvider;
using Sip::Transaction;
using namespace std::chrono_literals;

// Reports only the transport type it was built with. The tests hand the same object to
// Transaction::Create and to getRemoteAddressFromUri, so both see one transport.
class Provider : public NetworkProvider
{
public:
    explicit Provider(NETWORK_PROVIDER_TYPE type) : m_type(type) {}
    NETWORK_PROVIDER_TYPE getType() const override { return m_type; }

private:
    NETWORK_PROVIDER_TYPE m_type;
};

std::string text(const IpAddress& a)
{
    return ipAddressToStdString(&a);
}

class NextHopTest : public SipStackTest::StackFixture
{
protected:
    // dnsmasq gets one SRV record, _sip._tcp.srv.t.example to h1.t.example:5070, plus A records
    // for h1 and h. The resolver forwards to it. s_started holds both outcomes, and SetUp asserts
    // it so every test fails rather than runs without DNS.
    static void SetUpTestSuite()
    {
        SipStackTest::initialiseRuntimeOnce();
        s_server = new DnsmasqServer;
        s_started = s_server->start({"--srv-host=_sip._tcp.srv.t.example,h1.t.example,5070,10,10",
                                     "--host-record=h1.t.example,127.0.0.2", "--host-record=h.t.example,127.0.0.4"}) &&
                    Dns::startResolver(nullptr, s_server->forwarder().c_str());
    }
    // The resolver is stopped before the server it forwards to is deleted.
    static void TearDownTestSuite()
    {
        Dns::stopResolver();
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_TRUE(s_started);
        ASSERT_NE(makeStack(2), nullptr);
        call = stack->createCall("hop-call", Sip::METHOD_INVITE, false); // held throughout
        ASSERT_NE(call, nullptr);
    }
    void TearDown() override
    {
        call->destroyAllTransactions();
        stack->deleteCall(call);
        StackFixture::TearDown();
    }
    // Uses EXPECT_NE, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The method is set to INVITE for every transaction made here.
    Transaction* make(Provider* provider)
    {
        Transaction* t = Transaction::Create(stack, call, provider, nullptr);
        EXPECT_NE(t, nullptr);
        t->setMethod(Sip::METHOD_INVITE);
        return t;
    }
    // Waits until the look-up of the current state has finished, then clears the mark.
    bool finished(Transaction* t)
    {
        // Polls every 5 ms for up to 20 s. takeDnsUpdatePending returns the mark and clears it, so
        // the next resolve in a sequence waits on a fresh mark. false means the look-up never
        // completed in time.
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!t->dnsUpdatePending() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return t->takeDnsUpdatePending();
    }
    Sip::RemoteAddressResultCode resolve(Transaction* t, const char* uri, Provider* provider, IpAddress* address,
                                         uint16_t* port)
    {
        // The SRV switches come from the transaction itself, so the look-up order follows its own
        // settings. strlen needs uri to be NUL-terminated.
        Sip::DnsRemoteAddressProperties properties{t->useInternalTlsDnsSrv(), t->useFederationTlsDnsSrv(),
                                                   t->useSipsTcpSrv()};
        return t->getRemoteAddressFromUri(address, port, uri, strlen(uri), provider->getType(), &properties);
    }

    static DnsmasqServer* s_server;
    static bool s_started;
    Sip::CallData* call = nullptr;
    // One provider per transport. A case picks the one whose look-up sequence it checks.
    Provider tcp{NetworkProvider::NETWORK_PROVIDER_TYPE_TCP};
    Provider tls{NetworkProvider::NETWORK_PROVIDER_TYPE_TLS};
    Provider udp{NetworkProvider::NETWORK_PROVIDER_TYPE_UDP};
};

DnsmasqServer* NextHopTest::s_server = nullptr;
bool NextHopTest::s_started = false;

TEST_F(NextHopTest, LiteralAddressesResolveAtOnce)
{
    struct Case
    {
        const char* uri;
        bool overTls;
        const char* address;
        uint16_t port;
    };
    // The cases cover an explicit port and transport, a bracketed IPv6 address under sips taking
    // 5061, a name-addr with a display name taking 5060, and surrounding spaces being trimmed.
    const Case cases[] = {
        {"sip:alice@10.1.2.3:5070;transport=tcp", false, "10.1.2.3", 5070},
        {"sips:bob@[2001:db8::1]", true, "2001:db8::1", 5061},
        {"\"Carol\" <sip:10.0.0.9>", false, "10.0.0.9", 5060},
        {"  sip:10.0.0.10  ", false, "10.0.0.10", 5060},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.uri);
        Provider* provider = k.overTls ? &tls : &tcp;
        Transaction* t = make(provider);
        IpAddress address{};
        uint16_t port = 0;
        ASSERT_EQ(resolve(t, k.uri, provider, &address, &port), Sip::REMOTE_ADDRESS_KNOWN);
        EXPECT_EQ(text(address), k.address);
        EXPECT_EQ(port, k.port);
        // A literal address needs no look-up, so the DNS state never leaves idle.
        EXPECT_EQ(t->getDnsState(), Sip::DNS_STATE_IDLE);
    }
}

TEST_F(NextHopTest, EachTransportWalksItsLookUpSequence)
{
    struct Case
    {
        const char* name;
        Provider* provider;
        std::vector<uint32_t> states;
    };
    // h.t.example has no SRV records, so each SRV look-up fails. The next resolve then starts the
    // following state: two steps for TCP and TLS, three for UDP.
    const Case cases[] = {
        {"tcp", &tcp, {Sip::DNS_STATE_RESOLVING_SIP_TCP, Sip::DNS_STATE_RESOLVING_HOSTNAME}},
        {"udp", &udp,
         {Sip::DNS_STATE_RESOLVING_SIP_TCP, Sip::DNS_STATE_RESOLVING_SIP_UDP, Sip::DNS_STATE_RESOLVING_HOSTNAME}},
        {"tls", &tls, {Sip::DNS_STATE_RESOLVING_SIPS_TCP, Sip::DNS_STATE_RESOLVING_HOSTNAME}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Transaction* t = make(k.provider);
        IpAddress address{};
        uint16_t port = 0;
        // Each resolve starts exactly one look-up, the next in the sequence, and it must finish
        // before the following resolve.
        for (uint32_t state : k.states) {
            ASSERT_EQ(resolve(t, "sip:u@h.t.example:5090", k.provider, &address, &port),
                      Sip::REMOTE_ADDRESS_LOOKUP_STARTED);
            EXPECT_EQ(t->getDnsState(), state) << t->dnsStateToString();
            EXPECT_TRUE(t->dnsStateIsResolving());
            ASSERT_TRUE(finished(t));
        }
        // Only the host look-up found something, with the port from the name.
        ASSERT_TRUE(t->dnsClient(Sip::DNS_STATE_RESOLVING_HOSTNAME)->getHostnameAddressPort(&address, &port, nullptr, 0));
        EXPECT_EQ(text(address), "127.0.0.4");
        EXPECT_EQ(port, 5090);
        // The sequence is used up until the clients are reset.
        EXPECT_EQ(resolve(t, "sip:u@h.t.example:5090", k.provider, &address, &port), Sip::REMOTE_ADDRESS_FAILED);
        // After the reset the sequence begins again at its first state. The final finished call
        // clears the mark before the next case.
        t->resetDnsClients();
        EXPECT_EQ(resolve(t, "sip:u@h.t.example:5090", k.provider, &address, &port),
                  Sip::REMOTE_ADDRESS_LOOKUP_STARTED);
        ASSERT_TRUE(finished(t));
    }
}

TEST_F(NextHopTest, SrvAnswerEndsTheSequenceEarly)
{
    Transaction* t = make(&tcp);
    IpAddress address{};
    uint16_t port = 0;
    ASSERT_EQ(resolve(t, "sip:u@srv.t.example", &tcp, &address, &port), Sip::REMOTE_ADDRESS_LOOKUP_STARTED);
    ASSERT_TRUE(finished(t));
    ASSERT_TRUE(t->dnsClient(Sip::DNS_STATE_RESOLVING_SIP_TCP)->getSrvRecordAddressPort(&address, &port));
    EXPECT_EQ(text(address), "127.0.0.2");
    EXPECT_EQ(port, 5070);
}

TEST_F(NextHopTest, TargetPrecedenceRouteThenProxyThenRemoteTarget)
{
    Transaction* t = make(&tcp);
    IpAddress address{};
    uint16_t port = 0;
    // Only the remote target.
    call->setRemoteContactUri("<sip:peer@10.0.0.5:5065>");
    // The contact is a literal address, so the answer is known at once, with port 5065 from the
    // URI.
    ASSERT_EQ(t->clientGetRemoteAddress(&address, &port, false), Sip::REMOTE_ADDRESS_KNOWN);
    EXPECT_EQ(text(address), "10.0.0.5");
    EXPECT_EQ(port, 5065);

    // A Record-Route set wins; the entry for this transport first, its ms-fe name taken.
    Sip::RecordRouteList routes{};
    const char first[] = "<sip:10.0.0.6;lr;transport=udp>";
    const char second[] = "<sip:edge.example;lr;ms-fe=10.0.0.7;transport=TCP>";
    routes.append(first, strlen(first), true);
    routes.append(second, strlen(second), true);
    call->setRouteSet(&routes);
    char host[256] = {};
    ASSERT_TRUE(t->getRemoteAddressFromCallRecordRoute(host, sizeof(host), NetworkProvider::NETWORK_PROVIDER_TYPE_TCP));
    EXPECT_STREQ(host, "10.0.0.7");
    ASSERT_TRUE(t->getRemoteAddressFromCallRecordRoute(host, sizeof(host), NetworkProvider::NETWORK_PROVIDER_TYPE_TLS));
    EXPECT_STREQ(host, "sip:10.0.0.6"); // nothing for TLS: the first entry
    const char proxy[] = "sip:10.0.0.8:5090";
    // The proxy is set while routes still exist, so the next lookup shows the route set chosen
    // over it.
    call->setProxyAddress(proxy, uint32_t(strlen(proxy)));
    ASSERT_EQ(t->clientGetRemoteAddress(&address, &port, false), Sip::REMOTE_ADDRESS_KNOWN);
    EXPECT_EQ(text(address), "10.0.0.7"); // the route set wins over the outbound proxy
    EXPECT_FALSE(t->destinationIsCallProxy());

    // Without routes the call's outbound proxy wins over the remote target and is kept on the call.
    Sip::RecordRouteList none{};
    call->setRouteSet(&none);
    ASSERT_EQ(t->clientGetRemoteAddress(&address, &port, false), Sip::REMOTE_ADDRESS_KNOWN);
    EXPECT_EQ(text(address), "10.0.0.8");
    EXPECT_EQ(port, 5090);
    EXPECT_TRUE(t->destinationIsCallProxy());
    routes.clear();
}

} // namespace
